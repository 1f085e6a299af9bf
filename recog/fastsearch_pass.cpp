#include "recog/fastsearch_pass.h"

#include "acoustic/simd_level.h"
#include "core/fixed.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"

namespace kvr {

std::int32_t fastSearchFirstPass_c(const FirstPassInputs& inputs, std::uint32_t from, std::uint32_t to,
                                   const FirstPassResult& out, std::int32_t best) {
  // Copies in locals: the byte stores of the kinds could otherwise alias
  // the inputs and make the compiler load them again for every state.
  const FirstPassInputs in = inputs;
  std::uint8_t* const kinds = out.kinds;
  std::int16_t* const scores = out.scores;
  std::uint16_t* const models = out.models;
  const usearch_amodel* const amodels = in.amodels;
  const std::int16_t* const current = in.scores;
  const std::int32_t f = in.frame, g = in.reference, p = in.lastBest;
  for (std::uint32_t s = from; s < to; ++s) {
    const std::uint32_t i = s - from;
    if (in.predCount[s] != kImplicitNeighbour) {
      kinds[i] = kPassInOrder;
      continue;
    }
    const std::int32_t ef = in.entryFrames[s];
    const usearch_amodel a = amodels[in.stateAmodel[s]];
    const bool live = ef <= f;

    // The stay: past its maximum duration a token pays for every frame more,
    // or ends when it is the always-kept unit's.
    std::int32_t v = current[s];
    if (a.maxDur < f + 1 - ef) v = a.model == in.keptModel ? kNoToken : v + in.overstay;

    // The predecessor's offer wins on a better score, or an equal one with a
    // smaller tie key. Its age is taken as 1 frame when it has no token, so
    // that the unused penalty stays in range.
    const std::uint32_t q = s + 1;
    const std::int32_t qf = in.entryFrames[q];
    const usearch_amodel qa = amodels[in.stateAmodel[q]];
    const std::int32_t qs = current[q];
    const bool qLive = qf <= f;
    const std::int32_t early = qa.minDur - (f + 1 - (qLive ? qf : f));
    const bool wordLink = (in.stateLinks[q] & kLinkWordSuccessor) != 0;
    const std::int32_t cand =
        qs + (wordLink && in.garbageRef ? a.score : 0) + (early > 0 ? in.earlyLeave * early : 0) + qa.score;
    const bool better = qLive & ((cand > v) | ((cand == v) & (tieKey(qa) < tieKey(a))));
    v = better ? cand : v;

    const bool tooOld = !better & (f - ef > kMaxTokenAge);
    const bool belowFloor = in.floors && in.floors[s] > v;
    const bool keep = !(tooOld | (v - p < -in.beam) | (v < in.absFloor) | belowFloor);
    // A dropped state stays open while its predecessor is within the beam.
    const bool qBelowFloor = in.floors && in.floors[q] > qs;
    const bool feedable = qLive & !((qs - p < -in.beam) | (qs < in.absFloor) | qBelowFloor);

    const std::int16_t cv = satSym16(std::int64_t{v} + (in.modelScores[a.model] >> 5) - g);
    kinds[i] = !live ? kPassSkip : !keep ? (feedable ? kPassDropFeedable : kPassDrop) : better ? kPassMove : kPassStay;
    scores[i] = cv;
    models[i] = a.model;
    if (live & keep & (cv > best)) best = cv;
  }
  return best;
}

const FirstPassForm* fastSearchFirstPassForms(std::uint32_t* count) {
  static const FirstPassForm kForms[] = {
      {"c", fastSearchFirstPass_c},
#if defined(__x86_64__)
      {"avx2", fastSearchFirstPass_avx2},
#endif
  };
  // The scalar form, then the AVX2 one on a processor with it (level 2).
  const std::uint32_t forms = sizeof kForms / sizeof kForms[0];
#if defined(__x86_64__)
  *count = simdLevel() >= 2 ? forms : 1;
#else
  *count = forms;
#endif
  return kForms;
}

}  // namespace kvr
