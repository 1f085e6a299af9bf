// Configuration of a recogniser, its search and its phrase spotting: the
// configure calls with one optional in/out pointer per parameter and a mask of
// those to set, on which the key calls (kvrRecogConfigSet/Get and friends)
// are built, and the conversions between the caller's values and the
// engine's units.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "kvr.h"

struct RecogObject;
struct SearchObject;

namespace kvr {

// Mask bits of recogConfigureImpl: parameter i (in argument order, i = 0..9)
// has bit 2 << i, which is also 2 << (recogniser key): keys 0 to 9.
inline constexpr std::uint16_t kRecogMaskLeadIn = 512;
inline constexpr std::uint16_t kRecogMaskOnset = 1024;
inline constexpr int kRecogDetectorParams = 10;

// The detector settings behind recogniser keys 0 to 9 (plus the lead-in and
// onset that kvrRecogConfigure lacks). A duration (ms) becomes u16 toward
// zero, saturated, so 65535 and above only read; fast and background lengths
// of 0 are ignored; thresholds pass as they are (the detector ignores what it
// cannot hold). Every given pointer then receives the stored value. 1, or 0
// with "kvrRecogConfigure failed: ..." for a NULL recogniser or one without
// detector.
int recogConfigureImpl(kvrSession_t* session, RecogObject* recog, std::uint16_t mask, float* noSpeechTimeout,
                       float* trailingSilence, float* maxSpeech, float* minSpeech, float* startThreshold,
                       float* speechThreshold, float* fastLength, float* backgroundLength, float* leadIn,
                       float* onset);

// Recomputes the adjustment-active flag from the score-adjustment settings,
// with the rule of recogniser creation.
void recogUpdateAdjustActive(RecogObject* recog);

// Search keys 0 to 5 (bits 1 << key); see kvrSearchConfigure.
int searchConfigureImpl(kvrSession_t* session, RecogObject* recog, SearchObject* search, std::uint16_t mask,
                        float* activeTarget, float* beam, float* garbageWeight, float* anyWeight, float* notaWeight,
                        float* overstay);

// Phrase-spotting keys 0 to 4 (bits 1 << key); see kvrPhrasespotConfigure.
int phrasespotConfigureImpl(kvrSession_t* session, RecogObject* recog, SearchObject* search, std::uint16_t mask,
                            float* paramA, float* paramB, float* absbeam, float* delay, float* overstay);

// Garbage, any and nota weights. A base penalty B (1/32 log units) sits at
// b = floor((B - 0.5) x 100 / -368.4136 + 0.5) on a 0..1000 scale
// (368.4136 = 32 ln 10^5). Weight 0 gives scale value 1000, 0.5 gives b, 1
// gives 0, linearly in between; the penalty is the scale value back in 1/32
// log units. The weight must already lie in 0..1.
std::int32_t weightScaleOfPenalty(std::int32_t penalty);
std::int16_t penaltyFromWeight(float weight, std::int16_t basePenalty);
// The weight that gives `penalty` for this base; 0.5 where every weight on one
// side of 0.5 gives the base itself (a zero divisor).
float weightFromPenalty(std::int16_t penalty, std::int16_t basePenalty);

// A key call on a configure call: a Set passes the key's one pointer with its
// bit, a Get all N pointers with mask 0. `impl` takes (mask, pointers).
template <int N, class Impl>
int configureOneKey(Impl impl, std::uint32_t index, std::uint16_t bit, bool set, float* value) {
  float v[N] = {};
  float* p[N] = {};
  v[index] = *value;
  for (int i = 0; i < N; ++i)
    if (!set || static_cast<std::uint32_t>(i) == index) p[i] = &v[i];
  if (!impl(set ? bit : std::uint16_t{0}, p)) return 0;
  *value = v[index];
  return 1;
}

// A caller's setting is a finite number: NaN and infinities are refused by
// every configuration call (the saturating conversions are for computed values).
inline bool settingFinite(float value) { return std::isfinite(value); }
// Every pointer whose mask bit is set (pointer i has bit firstBit << i) holds
// a finite number; the others are only written.
inline bool settingsFinite(std::uint16_t mask, std::uint16_t firstBit, std::initializer_list<const float*> values) {
  std::uint32_t bit = firstBit;
  for (const float* v : values) {
    if (v && (mask & bit) && !settingFinite(*v)) return false;
    bit <<= 1;
  }
  return true;
}

// Values the configuration treats specially.
inline constexpr float kParamAOff = 32768.0f;             // paramA value that switches it off
inline constexpr std::uint16_t kParamAOffDelay = 65520;   // delay (ms) forced while paramA is off
inline constexpr std::uint8_t kDecisionNormal = 0;        // spot decision modes
inline constexpr std::uint8_t kDecisionParamAOff = 2;
// The longest sequential buffer, in frames: what kvrRecogPrepSeq hands on as
// pending frames must stay countable in 16 bits.
inline constexpr std::uint64_t kSeqBufferMaxFrames = 65535;
// The largest sequential audio ring, in samples (128 MiB): far more than
// kSeqBufferMaxFrames of any usual front end, and well short of exhausting
// the heap with a front end of very long frames.
inline constexpr std::uint64_t kSeqBufferMaxSamples = std::uint64_t{1} << 26;

}  // namespace kvr
