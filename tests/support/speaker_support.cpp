/*
 * Runs the tone model's phrase-spotting alignment over recordings and hands the resulting frames
 * and segments to a speaker object. Each alignment yields rows and a trace: takeRows copies the
 * rows into a Frames and frees them, and the caller destroys the trace once its segments have been
 * read. loadSpottedPhrase passes one phrase to the speaker's frame buffer, while addToneAntiData
 * gathers segments from many synthetic recordings before it adds the first one. The hand-made
 * gender model is independent of the tone model.
 */
#include "support/speaker_support.h"

#include <algorithm>
#include <cstring>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/objects.h"
#include "recog/result.h"
#include "speaker/base/recordings.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/features.h"
#include "speaker/matrix.h"

namespace kvrtest {

const tone::ModelFile& toneModel(std::string* why) {
  static tone::ModelFile model;
  static std::string reason;
  // Initialised after model and reason because it fills both. The file is read on the first call
  // only, so a failure is remembered and later calls report the same reason.
  static const bool read = model.read(tone::committedModelPath(), &reason);
  (void)read;
  if (why) *why = reason;
  return model;
}

ToneAlignSearch::ToneAlignSearch(const tone::ModelFile& model, std::int16_t optimise, const char* pronunciation) {
  // Without a names object nothing is built: result stays 0 and both pointers stay null.
  if (!model.names()) return;
  result = kvr::buildForcedAlignSearch("abc", pronunciation, model.names(), kToneAlignGarbage, 0, &search, &decoder,
                                       optimise, model.constants()->frameShiftMs,
                                       model.value(tone::kEarlyLeaveFactor), model.value(tone::kOverstayFactor));
}

ToneAlignSearch::~ToneAlignSearch() {
  kvr::destroyFastSearch(decoder);
  kvr::destroyCompiledSearch(search);
}

std::vector<const std::int16_t*> Frames::rows() const {
  // The pointers lead into values, so they hold only while this Frames exists and its values are
  // not resized.
  std::vector<const std::int16_t*> out(count);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = row(i);
  return out;
}

Frames takeRows(std::int16_t** rows, std::uint32_t count, std::uint16_t dim) {
  Frames f;
  f.count = count;
  f.dim = dim;
  // The rows lie one after another from rows[0], so one copy takes them all: 3 rows of 39 values
  // are 117 values. With no rows, values stays empty.
  if (rows && count) f.values.assign(rows[0], rows[0] + std::size_t{count} * dim);
  kvr::Mfcc_freeVectors(rows);
  return f;
}

bool loadSpottedPhrase(kvr::speaker_speaker6* speaker, const tone::ModelFile& model, kvr::FastSearch* decoder,
                       const std::vector<std::int16_t>& samples, Frames* phrase) {
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0, startMs = 0;
  std::uint16_t dim = 0;
  kvr::alignTrace* level = nullptr;
  if (kvr::getFeatsFromWaveform(model.constants(), nullptr, model.net(), decoder, kvr::kAlignPhrasespot,
                                samples.data(), static_cast<std::uint32_t>(samples.size()), &rows, &frames, &dim,
                                nullptr, nullptr, &level, &startMs) != 1 ||
      !rows || !level) {
    // A failed call may still have set one of the two, so both are released here.
    kvr::Mfcc_freeVectors(rows);
    kvr::alignTrace_destroy(level);
    return false;
  }
  // The rows are freed from here on; only the trace is left to destroy.
  const Frames f = takeRows(rows, frames, dim);
  std::uint16_t count = 0;
  kvr::speaker_modlist1* list = nullptr;
  // The segment list is made from the trace, so this comes before the trace is destroyed.
  kvr::buildAlignmentRec(&count, &list, level);
  kvr::alignTrace_destroy(level);
  const std::vector<const std::int16_t*> r = f.rows();
  const int loaded = kvr::featBuf_appendFrames(speaker, list, r.data(), frames, dim);
  kvr::modlist_destroy(list);
  // The phrase is handed out even when the buffer refused the frames; the return value tells the
  // two cases apart.
  if (phrase) *phrase = f;
  return loaded == 1;
}

bool addToneAntiData(kvr::speaker_speaker6* speaker, const tone::ModelFile& model, const kvr::nn_descript3* names,
                     const kvr::FastSearch* decoder, const std::vector<double>& voices, std::uint32_t first,
                     std::uint32_t takes) {
  // One aligned segment with its neighbours' categories. It owns copies of its frames because the
  // recording's Frames is gone before the segments are added.
  struct Occurrence {
    std::uint16_t category, left, right;
    std::vector<std::vector<std::int16_t>> frames;
  };
  std::vector<Occurrence> found;
  std::uint16_t dim = 0;
  for (const double voice : voices) {
    for (std::uint32_t seed = first; seed < first + takes; ++seed) {
      const tone::Stream st = voicedRecording(seed, voice);
      std::int16_t** rows = nullptr;
      std::uint32_t frames = 0, startMs = 0;
      kvr::alignTrace* level = nullptr;
      const int r = kvr::getFeatsFromWaveform(model.constants(), nullptr, model.net(), decoder,
                                              kvr::kAlignPhrasespot, st.samples.data(),
                                              static_cast<std::uint32_t>(st.samples.size()), &rows, &frames, &dim,
                                              nullptr, nullptr, &level, &startMs);
      // Taken before the result is looked at, so that the rows are freed on failure too.
      const Frames f = takeRows(rows, frames, dim);
      const bool ok = r == 1 && level && level->count > 0;
      for (std::uint32_t i = 0; ok && i < level->count; ++i) {
        Occurrence o;
        o.category = level->labelIndex[i];
        // Neighbours come from the trace, with silence beyond either end: for segments a, b, c,
        // the left of a and the right of c are kPau.
        o.left = i > 0 ? level->labelIndex[i - 1] : tone::kPau;
        o.right = i + 1 < level->count ? level->labelIndex[i + 1] : tone::kPau;
        // endFrame is exclusive: a segment from 5 to 9 takes frames 5 to 8. The second bound keeps
        // the copy inside the rows received.
        for (std::uint32_t v = level->startFrame[i]; v < level->endFrame[i] && v < f.count; ++v)
          o.frames.emplace_back(f.row(v), f.row(v) + dim);
        // A segment without frames is not added, but it still counts as context for its
        // neighbours.
        if (!o.frames.empty()) found.push_back(std::move(o));
      }
      kvr::alignTrace_destroy(level);
      // Leaves after the trace is freed and before anything has been added to the speaker.
      if (!ok) return false;
    }
  }
  // The data takes the occurrences of one category in a row.
  std::stable_sort(found.begin(), found.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.category < b.category; });
  // The stable sort keeps recording order within a category. If one occurrence is refused, those
  // before it have already been added.
  for (const Occurrence& o : found) {
    std::vector<const std::int16_t*> p;
    for (const auto& row : o.frames) p.push_back(row.data());
    if (kvr::Speaker_addToAntiDataModel(speaker, names, o.category, 0, o.left, o.right, nullptr, 0, p.data(),
                                        static_cast<std::uint16_t>(p.size()), dim) != 1)
      return false;
  }
  return true;
}

std::vector<tone::Tone> phoneTones(const tone::Scene& scene) {
  std::vector<tone::Tone> out;
  for (const tone::Tone& t : scene.tones)
    if (t.phone != tone::kNoPhone) out.push_back(t);
  return out;
}

namespace {
// values holds rows x cols entries, row after row.
void setMatrix(kvr::speaker_sfaMatrix1& m, std::uint32_t rows, std::uint32_t cols, const std::vector<float>& values) {
  // values must hold exactly rows x cols entries, as the copy below goes by the vector's size and
  // not by the matrix's.
  kvr::Matrix_init(&m, rows, static_cast<std::int32_t>(cols));
  std::memcpy(m.elems, values.data(), values.size() * sizeof(float));
}
}  // namespace

kvr::speaker_sfa1* makeGenderModel(float c1) {
  auto* m = kvr::Obj_new<kvr::speaker_sfa1>(nullptr);
  m->baseDim = 2;
  m->extDim = 3;
  m->projDim = 2;
  m->numProj = 6;
  m->numPairs = 1;
  // The dimensions are set before this call, and proj, pairA and pairB are filled after it. The
  // class array is allocated separately below.
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::speaker_sfa1>(), m, 0);
  // Two rows of three: the first picks x0 and the second x2. Frame (200, 50) extends to (200, 50,
  // 1) and projects to (200, 1).
  const float proj[6] = {1, 0, 0, 0, 0, 1};
  std::memcpy(m->proj, proj, sizeof proj);
  m->pairA[0] = 0;
  m->pairB[0] = 1;
  m->numClasses = 2;
  m->classes = kvr::DBAllocArray<kvr::speaker_sfaTrain1>(2);
  const std::vector<float> means[2] = {{100, 2}, {50, 0}};
  const std::vector<float> precs[2] = {{1, 0, 0, 1}, {2, 1, 1, 3}};
  for (int c = 0; c < 2; ++c) {
    kvr::speaker_sfaTrain1& k = m->classes[c];
    k.numMats = 1;
    k.classMean = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    k.classCov = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    k.classPrec = kvr::DBAllocArray<kvr::speaker_sfaMatrix1>(1);
    setMatrix(k.classMean[0], 2, 1, means[c]);
    setMatrix(k.classCov[0], 2, 2, {1, 2, 3, 4});
    setMatrix(k.classPrec[0], 2, 2, precs[c]);
    k.classSpare = 7 + c;
    // c1 changes class 1 alone, so a test can shift the balance between the classes with it.
    k.classConst = c == 0 ? -1.0f : c1;
  }
  return m;
}

tone::Stream voicedRecording(std::uint32_t seed, double ratio) {
  tone::Random rng(seed);
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 2, tone::Background::kPink, -50.0);
  tone::addItem(scene, rng, "abc", tone::kSampleRate / 2);
  // Only the frequency changes, and for every tone in the scene: a ratio of 1.2 turns 500 Hz into
  // 600 Hz, with timing left alone.
  for (tone::Tone& t : scene.tones) t.hz *= ratio;
  return tone::renderScene(scene, seed + 1);
}

}  // namespace kvrtest
