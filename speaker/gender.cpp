/*
 * Decides which of two classes the voice in a speaker's evaluated phrase fits better.
 * Speaker_gender validates the model, cuts the phrase into rows with one category per frame, and
 * skips the lead-in and the frames whose category the mask excludes. A remaining frame is extended
 * by scaled products, centred, projected, and scored against both classes by classTerm; the larger
 * sum wins. Extension and centring take place in the model's own work array, so calls sharing a
 * speaker must not overlap in time.
 */
#include "speaker/gender.h"

#include <cmath>
#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "platform/platform.h"
#include "speaker/base/recordings.h"
#include "speaker/features.h"
#include "speaker/matrix.h"
#include "speaker/scoring.h"

namespace kvr {
namespace {

// Units whose frames carry little of the voice's pitch and formants: the
// pause, stops, fricatives, nasals and glides.
constexpr const char* kExcludedUnits[] = {
    ".pau", "b",   "d",   "g",   "p",   "t",   "k",   "p_h", "t_h", "b_c", "d_c", "g_c", "p_c", "t_c",
    "k_c",  "z",   "D",   "v",   "t_(", "s",   "T",   "f",   "h",   "9_0", "w_0", "l_0", "j_0", "m",
    "n",    "ng",  "n_(", "m=",  "n=",  "9=",  "l=",  "h_v", "?",   "S",   "tS",  "dZ", "Z",   "k_h"};
static_assert(sizeof(kExcludedUnits) / sizeof(kExcludedUnits[0]) == 42);

// A model may carry more classes, but only the first two are validated and scored.
constexpr std::uint32_t kClassesDecided = 2;
constexpr float kPairScale = 10000.0f;

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

bool isExcludedName(const char* name) {
  if (!name) return false;
  for (const char* n : kExcludedUnits)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// The product is formed in 64 bits, so 65536 x 65536 cannot wrap to 0 and match an empty matrix.
bool matrixIs(const speaker_sfaMatrix1* m, std::uint32_t rows, std::uint32_t cols) {
  if (!m || m->rowCount != rows || m->colCount != cols || m->shape[0] != rows || m->shape[1] != cols) return false;
  if (std::uint64_t{rows} * cols != m->numElems) return false;
  return m->numElems == 0 || (m->elems && m->rows);
}

// The matrices one frame's quadratic forms need: the centred column z, the
// row z^T P and the 1 x 1 result.
struct QuadraticScratch {
  OwnedMatrix z, zP, d;
  explicit QuadraticScratch(std::uint32_t dim)
      : z(Matrix_create(dim, 1)), zP(Matrix_create(1, static_cast<std::int32_t>(dim))), d(Matrix_create(1, 1)) {}
};

// Log-likelihood contribution of one frame's projection y to class c.
float classTerm(const speaker_sfaTrain1& c, const float* y, std::uint32_t dim, QuadraticScratch& q) {
  const speaker_sfaMatrix1& mean = c.classMean[0];
  // The result is classConst - 0.5 z^T P z with z = y - mean. For one dimension with y = 3, mean
  // 1, precision 2 and constant -1: z = 2, zP = 4, d = 8, result -5.
  for (std::uint32_t r = 0; r < dim; ++r) q.z->rows[r][0] = y[r] - mean.rows[r][0];
  float* zRow = q.z->elems;  // a column's values are also its transpose's one row
  multiply(q.zP.get(), &zRow, 1, dim, &c.classPrec[0]);
  multiply(q.d.get(), q.zP->rows, 1, dim, q.z.get());
  return static_cast<float>(static_cast<double>(c.classConst) - 0.5 * static_cast<double>(q.d->rows[0][0]));
}

}  // namespace

// The mask has a place for each 16-bit value, so a category indexes it without a range check.
// Without names nothing is marked and the caller skips no category.
Owned<std::uint8_t[]> Speaker_genderExcludedCategories(const nn_descript3* names) {
  Owned<std::uint8_t[]> out = ownArray<std::uint8_t>(65536);
  if (!names || !names->phones) return out;
  auto mark = [&](std::uint16_t model) {
    // Frames carry base categories, so a tied model is marked through its source; IDs that resolve
    // to none are left out.
    const std::uint16_t c = resolveModel(model, names);
    if (c != kNoModel) out[c] = 1;
  };
  for (std::uint32_t i = 0; i < names->nPhones; ++i) {
    const nn_triphone& u = names->phones[i];
    if (!isExcludedName(Descript3_unitName(names, u.nameOffset))) continue;
    if (u.leftModels)
      for (std::uint32_t j = 0; j < u.nLeft; ++j) mark(u.leftModels[j]);
    if (u.midModel < names->nBase) mark(u.midModel);
    if (u.rightModels)
      for (std::uint32_t j = 0; j < u.nRight; ++j) mark(u.rightModels[j]);
    if (u.nPositions != 0 && u.table)
      for (std::uint32_t j = 0; j < u.tableLen; ++j) mark(u.table[j]);
  }
  return out;
}

// Later checks lean on earlier ones: the pair count subtracts after baseDim <= extDim holds, and
// pair indices are read after their arrays are known to exist. Example: baseDim 39, extDim 45 and
// projDim 10 need 6 pairs and 450 projection values.
bool sfa_validate(const speaker_sfa1* m, std::uint16_t featDim, char* reason, std::size_t reasonSize) {
  if (!m) return failWithReason(reason, reasonSize, "no gender model");
  if (m->baseDim > m->extDim) return failWithReason(reason, reasonSize, "baseDim %u above extDim %u", m->baseDim, m->extDim);
  // Speaker_gender reads baseDim values from each row, which holds featDim.
  if (m->baseDim > featDim)
    return failWithReason(reason, reasonSize, "baseDim %u above the frame dimension %u", m->baseDim, featDim);
  if (m->numPairs != std::uint32_t{m->extDim} - m->baseDim)
    return failWithReason(reason, reasonSize, "numPairs %u is not extDim - baseDim", m->numPairs);
  if (m->numProj != std::uint32_t{m->projDim} * m->extDim)
    return failWithReason(reason, reasonSize, "numProj %u is not projDim x extDim", m->numProj);
  if ((m->numProj && !m->proj) || (m->extDim && (!m->mean || !m->work)) ||
      (m->numPairs && (!m->pairA || !m->pairB)))
    return failWithReason(reason, reasonSize, "an array is missing");
  for (std::uint32_t i = 0; i < m->numPairs; ++i)
    if (m->pairA[i] >= m->extDim || m->pairB[i] >= m->extDim)
      return failWithReason(reason, reasonSize, "pair %u names a value beyond extDim", i);
  if (m->numClasses < kClassesDecided || !m->classes)
    return failWithReason(reason, reasonSize, "%u classes, two needed", m->numClasses);
  for (std::uint32_t c = 0; c < kClassesDecided; ++c) {
    const speaker_sfaTrain1& k = m->classes[c];
    if (k.numMats < 1 || !k.classMean || !k.classPrec)
      return failWithReason(reason, reasonSize, "class %u has no mean or precision", c);
    if (!matrixIs(&k.classMean[0], m->projDim, 1))
      return failWithReason(reason, reasonSize, "class %u: mean is not a %u x 1 column", c, m->projDim);
    if (!matrixIs(&k.classPrec[0], m->projDim, m->projDim))
      return failWithReason(reason, reasonSize, "class %u: precision is not %u x %u", c, m->projDim, m->projDim);
  }
  return true;
}

int Speaker_gender(speaker_speaker6* speaker, const FastSearch* decoder, std::uint32_t* result) {
  if (!speaker) {
    logInfo("Error: called Speaker_gender with NULL spkr\n");
    return 0;
  }
  if (!speaker->modList || speaker->numModLists == 0) {
    logInfo("Error: called Speaker_gender with no results to evaluate\n");
    return 0;
  }
  speaker_sfa1* model = speaker->numGender ? speaker->genderModel : nullptr;
  if (!model) return 0;
  if (!decoder) {
    logInfo("Error: called Speaker_gender with NULL search\n");
    return 0;
  }
  char why[96];
  if (!sfa_validate(model, speaker->featDim, why, sizeof why)) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_gender: unusable gender model: %s\n", why);
    return 0;
  }
  // Set before the phrase is cut, so a failed cut returns 0 with the other class stored, while the
  // refusals above leave the result untouched.
  if (result) *result = kGenderOtherClass;

  const nn_descript3* names = decoder->names ? decoder->names[0] : nullptr;
  const Owned<std::uint8_t[]> excluded = Speaker_genderExcludedCategories(names);

  LinearPhrase p;
  if (!p.cut(speaker)) {
    logInfo("Speaker_assignCategories return NULL\n");
    return 0;
  }

  const float period = decoder->search ? decoder->search->framePeriod : 0.0f;
  const std::uint32_t first = Speaker_leadInFrames(p.categories.get(), p.frames, period);

  const std::uint32_t base = model->baseDim, ext = model->extDim, dim = model->projDim;
  float* x = model->work;
  const Owned<float[]> y = ownArray<float>(dim);
  QuadraticScratch q(dim);
  float score[kClassesDecided] = {0.0f, 0.0f};
  for (std::uint32_t f = first; f < p.frames; ++f) {
    if (excluded[p.categories[f]]) continue;
    const std::int16_t* frame = p.rows[f];
    for (std::uint32_t i = 0; i < base; ++i) x[i] = static_cast<float>(frame[i]);
    // Products use the raw values, so the mean may be subtracted only in the following loop.
    // Values 300 and 200 give 300 x 200 / 10000 = 6.
    for (std::uint32_t i = base; i < ext; ++i) x[i] = x[model->pairA[i - base]] * x[model->pairB[i - base]] / kPairScale;
    for (std::uint32_t i = 0; i < ext; ++i) x[i] -= model->mean[i];
    for (std::uint32_t r = 0; r < dim; ++r) {
      const float* row = model->proj + std::size_t{r} * ext;
      float sum = 0.0f;
      // fmaf rounds once per step; a separate multiply and add could change the last bits of the
      // sums and so a close decision.
      for (std::uint32_t c = 0; c < ext; ++c) sum = std::fmaf(row[c], x[c], sum);
      y[r] = sum;
    }
    for (std::uint32_t c = 0; c < kClassesDecided; ++c) score[c] += classTerm(model->classes[c], y.get(), dim, q);
  }
  // A tie goes to the other class; this includes a phrase with no scored frame, where both sums
  // are still 0.
  if (result) *result = score[0] > score[1] ? kGenderFirstClass : kGenderOtherClass;
  return 1;
}

// The type entry describes the object to Obj_clone; the two copies below work the same way for a
// class and a matrix.
speaker_sfa1* sfa_copy(const speaker_sfa1* model) {
  if (!model) return nullptr;
  return static_cast<speaker_sfa1*>(Obj_clone(nullptr, &typeEntryOf<speaker_sfa1>(), model));
}

speaker_sfaTrain1* sfaTrain_copy(const speaker_sfaTrain1* cls) {
  if (!cls) return nullptr;
  return static_cast<speaker_sfaTrain1*>(Obj_clone(nullptr, &typeEntryOf<speaker_sfaTrain1>(), cls));
}

speaker_sfaMatrix1* sfaMatrix_copy(const speaker_sfaMatrix1* matrix) {
  if (!matrix) return nullptr;
  return static_cast<speaker_sfaMatrix1*>(Obj_clone(nullptr, &typeEntryOf<speaker_sfaMatrix1>(), matrix));
}

}  // namespace kvr
