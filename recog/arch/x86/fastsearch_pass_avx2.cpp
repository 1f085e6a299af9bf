#include <immintrin.h>

#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/fastsearch_pass.h"

namespace kvr {

namespace {

// Eight 16-bit entries from p, widened to 32-bit lanes.
inline __m256i loadU16(const std::uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i loadS16(const std::int16_t* p) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The acoustic entries of eight states, read whole (6 bytes each) by two
// 4-byte gathers that stay inside the entry: bytes 0..3 (minDur, maxDur,
// model) and 2..5 (model, score).
struct RawAmodels {
  __m256i low, high;
};
inline RawAmodels gatherAmodels(const usearch_amodel* amodels, const std::uint16_t* stateAmodel) {
  const __m256i index = loadU16(stateAmodel);
  // 6 x index by shifts and an add: a vector multiply has a long latency.
  const __m256i at = _mm256_add_epi32(_mm256_slli_epi32(index, 2), _mm256_slli_epi32(index, 1));
  const char* base = reinterpret_cast<const char*>(amodels);
  return {_mm256_i32gather_epi32(reinterpret_cast<const int*>(base), at, 1),
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(base + 2), at, 1)};
}

// Lanes 1..7 of a, then lane 0 of b: the entries of the next states.
inline __m256i nextLanes(__m256i a, __m256i b) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(a, b, 0x21), a, 4);
}

struct Amodels {
  __m256i minDur, maxDur, model, score, key;
};
inline Amodels fields(const RawAmodels& raw) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  Amodels a;
  a.minDur = _mm256_and_si256(raw.low, byte);
  a.maxDur = _mm256_and_si256(_mm256_srli_epi32(raw.low, 8), byte);
  a.model = _mm256_srli_epi32(raw.low, 16);
  a.score = _mm256_srai_epi32(raw.high, 16);
  // tieKey, with the sign bit flipped so that signed comparisons order it.
  a.key = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(a.maxDur, 24), _mm256_slli_epi32(a.model, 8)), a.minDur);
  a.key = _mm256_xor_si256(a.key, _mm256_set1_epi32(INT32_MIN));
  return a;
}

// modelScores[model] of eight states, sign-extended. A 4-byte gather ending
// at the entry (starting at it for model 0) stays inside the array.
inline __m256i gatherModelScores(const std::int16_t* modelScores, __m256i model) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i first = _mm256_cmpeq_epi32(model, _mm256_setzero_si256());
  const __m256i at = _mm256_sub_epi32(_mm256_max_epi32(model, one), one);
  const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(modelScores), at, 2);
  return _mm256_blendv_epi8(_mm256_srai_epi32(pair, 16), _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16), first);
}

inline __m256i orv(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
inline __m256i gt(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(a, b); }

}  // namespace

// The scalar form's arithmetic, lane for lane (fastsearch_pass.cpp explains
// each step); masks are all-ones lanes.
std::int32_t fastSearchFirstPass_avx2(const FirstPassInputs& inputs, std::uint32_t from, std::uint32_t to,
                                      const FirstPassResult& out, std::int32_t best) {
  const FirstPassInputs in = inputs;  // in locals, as in the scalar form
  const std::int16_t* const current = in.scores;
  std::uint8_t* const kinds = out.kinds;
  std::int16_t* const scores = out.scores;
  std::uint16_t* const models = out.models;
  const __m256i f = _mm256_set1_epi32(in.frame);
  const __m256i f1 = _mm256_set1_epi32(in.frame + 1);
  const __m256i g = _mm256_set1_epi32(in.reference);
  const __m256i p = _mm256_set1_epi32(in.lastBest);
  const __m256i minusBeam = _mm256_set1_epi32(-in.beam);
  const __m256i absFloor = _mm256_set1_epi32(in.absFloor);
  const __m256i earlyLeave = _mm256_set1_epi32(in.earlyLeave);
  const __m256i overstay = _mm256_set1_epi32(in.overstay);
  const __m256i keptModel = _mm256_set1_epi32(in.keptModel);
  const __m256i garbageRef = _mm256_set1_epi32(in.garbageRef ? -1 : 0);
  const __m256i noToken = _mm256_set1_epi32(kNoToken);
  const __m256i maxAge = _mm256_set1_epi32(kMaxTokenAge);
  const __m256i noFloor = _mm256_set1_epi32(INT32_MIN);
  const __m256i implicit = _mm256_set1_epi32(kImplicitNeighbour);
  const __m256i wordLink = _mm256_set1_epi32(static_cast<int>(kLinkWordSuccessor));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i inOrder = _mm256_set1_epi32(kPassInOrder);
  const __m256i scoreMax = _mm256_set1_epi32(32767), scoreMin = _mm256_set1_epi32(-32767);
  __m256i bestv = _mm256_set1_epi32(best);

  // Each round reads the acoustic entries of the next eight states too (its
  // last lane's predecessor is the first of them), which must exist; they
  // serve the next round.
  std::uint32_t s = from;
  const bool rounds = s + 8 <= to && s + 16 <= in.stateCount;
  RawAmodels raw = rounds ? gatherAmodels(in.amodels, in.stateAmodel + s) : RawAmodels{zero, zero};
  for (; s + 8 <= to && s + 16 <= in.stateCount; s += 8) {
    const __m256i laneImplicit = _mm256_cmpeq_epi32(loadU16(in.predCount + s), implicit);
    const __m256i ef = loadU16(in.entryFrames + s);
    const __m256i qf = loadU16(in.entryFrames + s + 1);
    const __m256i qs = loadS16(current + s + 1);
    const RawAmodels after = gatherAmodels(in.amodels, in.stateAmodel + s + 8);
    const Amodels a = fields(raw);
    const Amodels qa = fields({nextLanes(raw.low, after.low), nextLanes(raw.high, after.high)});
    raw = after;
    const __m256i live = gt(f1, ef);

    // The stay.
    __m256i v = loadS16(current + s);
    const __m256i over = gt(_mm256_sub_epi32(f1, ef), a.maxDur);
    const __m256i ended = _mm256_cmpeq_epi32(a.model, keptModel);
    v = _mm256_blendv_epi8(v, _mm256_blendv_epi8(_mm256_add_epi32(v, overstay), noToken, ended), over);

    // The predecessor's offer.
    const __m256i qLive = gt(f1, qf);
    const __m256i early = _mm256_sub_epi32(qa.minDur, _mm256_sub_epi32(f1, _mm256_blendv_epi8(f, qf, qLive)));
    const __m256i penalty = _mm256_and_si256(_mm256_mullo_epi32(earlyLeave, early), gt(early, zero));
    const __m256i links = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.stateLinks + s + 1));
    const __m256i wordLane = _mm256_cmpeq_epi32(_mm256_and_si256(links, wordLink), wordLink);
    const __m256i onWord = _mm256_and_si256(wordLane, garbageRef);
    const __m256i cand = _mm256_add_epi32(_mm256_add_epi32(qs, _mm256_and_si256(a.score, onWord)),
                                          _mm256_add_epi32(penalty, qa.score));
    const __m256i tie = _mm256_and_si256(_mm256_cmpeq_epi32(cand, v), gt(a.key, qa.key));
    const __m256i better = _mm256_and_si256(qLive, orv(gt(cand, v), tie));
    v = _mm256_blendv_epi8(v, cand, better);

    // Beam, floors and age.
    __m256i floor = noFloor, qFloor = noFloor;
    if (in.floors) {
      floor = loadS16(in.floors + s);
      qFloor = loadS16(in.floors + s + 1);
    }
    const __m256i tooOld = _mm256_andnot_si256(better, gt(_mm256_sub_epi32(f, ef), maxAge));
    const __m256i drop = orv(orv(tooOld, gt(minusBeam, _mm256_sub_epi32(v, p))), orv(gt(absFloor, v), gt(floor, v)));
    const __m256i unfed = orv(orv(gt(minusBeam, _mm256_sub_epi32(qs, p)), gt(absFloor, qs)), gt(qFloor, qs));
    const __m256i feedable = _mm256_andnot_si256(unfed, qLive);

    const __m256i acoustic = _mm256_srai_epi32(gatherModelScores(in.modelScores, a.model), 5);
    __m256i cv = _mm256_sub_epi32(_mm256_add_epi32(v, acoustic), g);
    cv = _mm256_max_epi32(_mm256_min_epi32(cv, scoreMax), scoreMin);

    // Kind: 1 stay, 2 move (a mask lane is -1), 3 drop, 4 drop but feedable;
    // 0 without token, 5 for listed predecessors.
    const __m256i keptKind = _mm256_sub_epi32(one, better);
    const __m256i dropKind = _mm256_sub_epi32(three, feedable);
    __m256i kind = _mm256_and_si256(_mm256_blendv_epi8(keptKind, dropKind, drop), live);
    kind = _mm256_blendv_epi8(inOrder, kind, laneImplicit);
    const __m256i counts = _mm256_andnot_si256(drop, _mm256_and_si256(live, laneImplicit));
    bestv = _mm256_max_epi32(bestv, _mm256_blendv_epi8(noFloor, cv, counts));

    const __m128i kind16 = _mm_packs_epi32(_mm256_castsi256_si128(kind), _mm256_extracti128_si256(kind, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(kinds + (s - from)), _mm_packus_epi16(kind16, kind16));
    const __m128i cv16 = _mm_packs_epi32(_mm256_castsi256_si128(cv), _mm256_extracti128_si256(cv, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scores + (s - from)), cv16);
    const __m128i model16 = _mm_packus_epi32(_mm256_castsi256_si128(a.model), _mm256_extracti128_si256(a.model, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(models + (s - from)), model16);
  }
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(bestv), _mm256_extracti128_si256(bestv, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1));
  best = _mm_cvtsi128_si32(m);
  const std::uint32_t done = s - from;
  return fastSearchFirstPass_c(inputs, s, to, {kinds + done, scores + done, models + done}, best);
}

}  // namespace kvr
