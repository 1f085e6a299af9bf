// Trains the English gender model (models/en/gender.raw) for the English
// acoustic model: the gender-model record (`speaker/sfa1`) that
// kvrSpeakerReadGenderModel installs and kvrSpeakerGender decides with.
//
//   train-en-gender [--quick] [--seed N] [--model PATH] --out PATH
//
// Steps:
//  1. Random streams (en_corpus.h) in the training voices whose variant
//     declares a gender (male-variant and female-variant of
//     tools/en/voices.txt, held-out variants and the anti voices left out),
//     the same number for each gender, drawn from the seed, each at a random
//     level and without noise. Frames are the features a recogniser of the
//     model (--model, by default models/en/acoustic.raw) computes, labelled
//     with the phone part under their centre; the decision scores only the
//     frames of categories the engine does not leave out (vowels and the
//     approximants of the inventory), so only those are kept.
//  2. The model: the frame values as they are (no pair products); a
//     projection onto the principal axes of the within-gender covariance,
//     each axis scaled to unit variance; one Gaussian per gender in that
//     space (mean, full covariance, its inverse and the log-density constant
//     -ln(det)/2). Class 0 is male: kvrSpeakerGender gives 1.0 for male
//     speech, 0.0 for female.
//  3. Separate streams of the same voices check it: the share of single
//     utterances (summed over their frames, as the decision sums them) each
//     gender is decided right for is printed. The file is read back with
//     kvrSpeakerReadGenderModel.
//
// The committed file is the full run with seed 1:
//   build/tools/train-en-gender --out models/en/gender.raw
// --quick trains on a few streams, for CI to see that a seed gives the same
// bytes twice (and another seed other bytes).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/gender.h"
#include "speaker/matrix.h"
#include "support/model_builder.h"

using namespace entrain;

namespace {

struct Settings {
  std::uint32_t streams;  // per gender, for training
  std::uint32_t checks;   // utterances per gender for the check
  std::uint32_t projDim;
};
constexpr Settings kFull{300, 200, 24};
constexpr Settings kQuick{3, 4, 6};
constexpr std::uint32_t kItems = 3;  // utterances per stream

int usage() {
  std::fprintf(stderr, "usage: train-en-gender [--quick] [--seed N] [--model PATH] --out PATH\n");
  return 2;
}

using Matrix = std::vector<double>;  // n x n, row after row

// Eigenvalues and eigenvectors (columns of vectors) of a symmetric matrix by
// cyclic Jacobi rotations.
void symmetricEigen(Matrix a, std::uint32_t n, std::vector<double>* values, Matrix* vectors) {
  Matrix v(std::size_t{n} * n, 0.0);
  for (std::uint32_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::uint32_t p = 0; p < n; ++p)
      for (std::uint32_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-22) break;
    for (std::uint32_t p = 0; p < n; ++p)
      for (std::uint32_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::uint32_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::uint32_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (std::uint32_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
  }
  values->resize(n);
  for (std::uint32_t i = 0; i < n; ++i) (*values)[i] = a[i * n + i];
  *vectors = v;
}

// Inverse and log-determinant of a symmetric positive definite matrix
// (Cholesky); false when it is not positive definite.
bool inverseAndLogDet(const Matrix& a, std::uint32_t n, Matrix* inverse, double* logDet) {
  Matrix l(std::size_t{n} * n, 0.0);
  *logDet = 0.0;
  for (std::uint32_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::uint32_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
    if (!(d > 0.0)) return false;
    l[j * n + j] = std::sqrt(d);
    *logDet += std::log(d);
    for (std::uint32_t i = j + 1; i < n; ++i) {
      double x = a[i * n + j];
      for (std::uint32_t k = 0; k < j; ++k) x -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = x / l[j * n + j];
    }
  }
  // Columns of the inverse: L L^T x = e_c.
  inverse->assign(std::size_t{n} * n, 0.0);
  std::vector<double> y(n);
  for (std::uint32_t c = 0; c < n; ++c) {
    for (std::uint32_t i = 0; i < n; ++i) {
      double x = i == c ? 1.0 : 0.0;
      for (std::uint32_t k = 0; k < i; ++k) x -= l[i * n + k] * y[k];
      y[i] = x / l[i * n + i];
    }
    for (std::uint32_t i = n; i-- > 0;) {
      double x = y[i];
      for (std::uint32_t k = i + 1; k < n; ++k) x -= l[k * n + i] * (*inverse)[k * n + c];
      (*inverse)[i * n + c] = x / l[i * n + i];
    }
  }
  return true;
}

// Frames of the categories the decision scores, per gender.
struct FrameSets {
  std::uint32_t dim = 0;
  std::vector<double> frames[2];  // [0] male, [1] female; rows of dim
  std::size_t count(int g) const { return frames[g].size() / dim; }
};

struct Synth {
  const VoiceList& voices;
  const std::vector<std::string>& lines;
  const std::vector<std::string>& words;
  const kvr::mfccdd_iconstant5* constants;
  const std::uint8_t* excluded;  // a flag per category
  std::vector<std::string> byGender[2];

  // Stream `index` of gender g: its kept frames, appended to rows.
  bool stream(std::uint32_t seed, std::uint32_t index, int g, std::uint32_t items, std::vector<double>* rows,
              std::string* why) const {
    kvrtest::tone::Random rng(kvrtest::tone::streamSeed(seed, index * 2 + static_cast<std::uint32_t>(g)));
    const std::vector<std::string>& v = byGender[g];
    Utterance u;
    if (!randomStream(rng, v[index % v.size()], items, lines, words, &u, why)) return false;
    Condition c;
    c.levelDb = rng.uniform(-35.0, -20.0);
    if (!applyCondition(u, c, {}, rng.next(), why)) return false;
    Frames f;
    addFrames(f, constants, u, 0);
    for (std::size_t k = 0; k < f.count(); ++k) {
      if (excluded[f.outputs[k]]) continue;
      for (std::uint32_t i = 0; i < f.dim; ++i) rows->push_back(f.features[k * f.dim + i]);
    }
    return true;
  }
};

void setMatrix(kvr::speaker_sfaMatrix1& m, std::uint32_t rows, std::uint32_t cols, const std::vector<double>& values) {
  kvr::Matrix_init(&m, rows, static_cast<std::int32_t>(cols));
  for (std::uint32_t i = 0; i < rows * cols; ++i) m.elems[i] = static_cast<float>(values[i]);
}

// The model record from the frames of both genders; NULL when a covariance
// is singular.
kvr::speaker_sfa1* trainModel(const FrameSets& sets, std::uint32_t projDim) {
  const std::uint32_t d = sets.dim;
  // Mean over both genders weighted alike, within-gender covariance.
  std::vector<double> mean(d, 0.0), classMean[2];
  for (int g = 0; g < 2; ++g) {
    classMean[g].assign(d, 0.0);
    const std::size_t n = sets.count(g);
    for (std::size_t k = 0; k < n; ++k)
      for (std::uint32_t i = 0; i < d; ++i) classMean[g][i] += sets.frames[g][k * d + i] / static_cast<double>(n);
    for (std::uint32_t i = 0; i < d; ++i) mean[i] += 0.5 * classMean[g][i];
  }
  Matrix within(std::size_t{d} * d, 0.0);
  for (int g = 0; g < 2; ++g) {
    const std::size_t n = sets.count(g);
    for (std::size_t k = 0; k < n; ++k) {
      const double* x = &sets.frames[g][k * d];
      for (std::uint32_t i = 0; i < d; ++i)
        for (std::uint32_t j = 0; j <= i; ++j)
          within[i * d + j] += 0.5 * (x[i] - classMean[g][i]) * (x[j] - classMean[g][j]) / static_cast<double>(n);
    }
  }
  for (std::uint32_t i = 0; i < d; ++i)
    for (std::uint32_t j = 0; j < i; ++j) within[j * d + i] = within[i * d + j];
  std::vector<double> values;
  Matrix vectors;
  symmetricEigen(within, d, &values, &vectors);
  std::vector<std::uint32_t> order(d);
  for (std::uint32_t i = 0; i < d; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return values[a] > values[b]; });
  // Rows of the projection: the leading axes, scaled to unit variance.
  std::vector<double> proj(std::size_t{projDim} * d, 0.0);
  for (std::uint32_t r = 0; r < projDim; ++r) {
    const std::uint32_t e = order[r];
    const double scale = values[e] > 0.0 ? 1.0 / std::sqrt(values[e]) : 0.0;
    for (std::uint32_t i = 0; i < d; ++i) proj[std::size_t{r} * d + i] = vectors[std::size_t{i} * d + e] * scale;
  }

  auto* m = kvr::Obj_new<kvr::speaker_sfa1>(nullptr);
  m->baseDim = static_cast<std::uint16_t>(d);
  m->extDim = static_cast<std::uint16_t>(d);
  m->projDim = static_cast<std::uint16_t>(projDim);
  m->numProj = projDim * d;
  m->numPairs = 0;
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::speaker_sfa1>(), m, 0);
  for (std::uint32_t i = 0; i < m->numProj; ++i) m->proj[i] = static_cast<float>(proj[i]);
  for (std::uint32_t i = 0; i < d; ++i) m->mean[i] = static_cast<float>(mean[i]);
  m->numClasses = 2;
  m->classes = kvr::DBAllocArray<kvr::speaker_sfaTrain1>(2);
  bool ok = true;
  for (int g = 0; g < 2; ++g) {
    // The gender's frames in the projected space (from the stored values).
    const std::size_t n = sets.count(g);
    std::vector<double> mu(projDim, 0.0);
    Matrix cov(std::size_t{projDim} * projDim, 0.0);
    std::vector<double> y(projDim), x(d);
    std::vector<std::vector<double>> ys;
    ys.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::uint32_t i = 0; i < d; ++i) x[i] = sets.frames[g][k * d + i] - m->mean[i];
      for (std::uint32_t r = 0; r < projDim; ++r) {
        double s = 0.0;
        for (std::uint32_t i = 0; i < d; ++i) s += m->proj[std::size_t{r} * d + i] * x[i];
        y[r] = s;
        mu[r] += s / static_cast<double>(n);
      }
      ys.push_back(y);
    }
    for (const std::vector<double>& v : ys)
      for (std::uint32_t i = 0; i < projDim; ++i)
        for (std::uint32_t j = 0; j < projDim; ++j)
          cov[i * projDim + j] += (v[i] - mu[i]) * (v[j] - mu[j]) / static_cast<double>(n);
    Matrix prec;
    double logDet = 0.0;
    ok = ok && inverseAndLogDet(cov, projDim, &prec, &logDet);
    kvr::speaker_sfaTrain1& c = m->classes[g];
    c.numMats = 1;
    c.classMean = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    c.classCov = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    c.classPrec = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    setMatrix(c.classMean[0], projDim, 1, mu);
    setMatrix(c.classCov[0], projDim, projDim, cov);
    setMatrix(c.classPrec[0], projDim, projDim, ok ? prec : cov);
    c.classConst = static_cast<float>(-0.5 * logDet);
  }
  if (!ok) {
    kvr::Obj_delete(nullptr, m);
    return nullptr;
  }
  return m;
}

// The decision of Speaker_gender over frames (rows of dim): true for class 0.
bool decide(const kvr::speaker_sfa1* m, const std::vector<double>& rows, std::uint32_t dim) {
  const std::uint32_t p = m->projDim;
  double score[2] = {0.0, 0.0};
  std::vector<double> x(dim), y(p), z(p);
  for (std::size_t k = 0; k * dim < rows.size(); ++k) {
    for (std::uint32_t i = 0; i < dim; ++i) x[i] = rows[k * dim + i] - m->mean[i];
    for (std::uint32_t r = 0; r < p; ++r) {
      double s = 0.0;
      for (std::uint32_t i = 0; i < dim; ++i) s += m->proj[std::size_t{r} * dim + i] * x[i];
      y[r] = s;
    }
    for (int g = 0; g < 2; ++g) {
      const kvr::speaker_sfaTrain1& c = m->classes[g];
      for (std::uint32_t r = 0; r < p; ++r) z[r] = y[r] - c.classMean[0].elems[r];
      double q = 0.0;
      for (std::uint32_t i = 0; i < p; ++i)
        for (std::uint32_t j = 0; j < p; ++j) q += z[i] * c.classPrec[0].elems[i * p + j] * z[j];
      score[g] += c.classConst - 0.5 * q;
    }
  }
  return score[0] > score[1];
}

}  // namespace

int main(int argc, char** argv) {
  MakerOptions o;
  if (!parseMakerOptions(argc, argv, &o)) return usage();
  const std::uint32_t seed = o.seed;
  const char* out = o.out.c_str();
  const Settings st = o.quick ? kQuick : kFull;

  MakerStart start;
  if (!startMaker(o, &start)) return 1;
  const VoiceList& voices = start.voices;
  kvrSession_t* session = start.session;
  kvrRecog_t* recog = start.recog;
  std::string why;
  const kvr::Owned<std::uint8_t[]> excluded = kvr::Speaker_genderExcludedCategories(recog->modelInfo->names);
  Synth synth{voices, start.lines, start.words, recog->modelInfo->featConst, excluded.get(), {}};
  for (const std::string& base : voices.trainBases)
    for (const std::string& variant : voices.trainVariants) {
      const std::string voice = base + "+" + variant;
      const char g = voices.gender(voice);
      if (g && std::find(voices.anti.begin(), voices.anti.end(), voice) == voices.anti.end())
        synth.byGender[g == 'm' ? 0 : 1].push_back(voice);
    }
  std::printf("seed %u: %zu male and %zu female training voices, %u streams of each\n", seed, synth.byGender[0].size(),
              synth.byGender[1].size(), st.streams);

  FrameSets sets;
  sets.dim = 3u * recog->modelInfo->featConst->numCep;
  int rc = 1;
  for (std::uint32_t i = 0; i < st.streams && rc == 1; ++i)
    for (int g = 0; g < 2; ++g)
      if (!synth.stream(seed, i, g, kItems, &sets.frames[g], &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        rc = 2;
      }
  kvr::speaker_sfa1* m = rc == 1 ? trainModel(sets, st.projDim) : nullptr;
  if (rc == 1 && !m) std::fprintf(stderr, "a gender's covariance is singular\n");
  if (m) {
    std::printf("trained on %zu male and %zu female frames, %u x %u projection\n", sets.count(0), sets.count(1),
                m->projDim, m->extDim);
    std::uint32_t right[2] = {0, 0};
    // Check utterances: stream indices far above the training ones.
    for (std::uint32_t i = 0; i < st.checks && m; ++i)
      for (int g = 0; g < 2; ++g) {
        std::vector<double> rows;
        if (!synth.stream(seed, 1000000 + i, g, 1, &rows, &why)) {
          std::fprintf(stderr, "%s\n", why.c_str());
          kvr::Obj_delete(nullptr, m);
          m = nullptr;
          break;
        }
        right[g] += decide(m, rows, sets.dim) == (g == 0);
      }
    if (m)
      std::printf("check on other utterances of the training voices: %.1f %% of %u male, %.1f %% of %u female right\n",
                  100.0 * right[0] / st.checks, st.checks, 100.0 * right[1] / st.checks, st.checks);
  }
  stopSynth();
  if (m) {
    kvrtest::ModelFile file;
    file.add("speaker/sfa1", m);
    if (!file.write(out)) {
      std::fprintf(stderr, "cannot write %s: %s\n", out, kvrGetLastError(session));
    } else if (!kvrRecogInit(session, recog, nullptr, RECOG_KEEP_WAVE_WORD_PHONEME) ||
               !kvrSpeakerInit(session, recog, 1, 1) || !kvrSpeakerReadGenderModel(session, recog, out)) {
      std::fprintf(stderr, "%s does not load: %s\n", out, kvrGetLastError(session));
    } else {
      std::printf("wrote %s\n", out);
      rc = 0;
    }
  }
  kvrRecogDestroy(recog);
  kvrSessionDestroy(session);
  return rc == 0 ? 0 : 1;
}
