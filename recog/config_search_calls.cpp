// Search and phrase-spotting configuration: searchConfigureImpl and
// phrasespotConfigureImpl with the key calls built on them, the garbage, any
// and nota weight mapping, and the sequential buffers of PS_SEQ_BUFFER.
#include <cmath>
#include <cstdint>

#include "core/fixed.h"
#include "core/ring.h"
#include "core/session.h"
#include "recog/config.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {
namespace {

constexpr double kScaleDivisor = -368.4136;  // 32 x ln 10^5, per 1000 on the weight scale
constexpr double kLn1e5 = 11.512925;
constexpr std::uint32_t kSearchKeyCount = 6;
constexpr std::uint32_t kPhrasespotKeyCount = 9;
constexpr std::uint32_t kPhrasespotImplKeys = 5;  // keys 0 to 4 go through phrasespotConfigureImpl

int fail(kvrSession_t* session, const char* text) {
  reportFailure(session, {text});
  return 0;
}

// Values in 1/32 units and back (beams), and the 32 ln x forms of factors.
std::int16_t beam32(float value) { return sat16(scale32(value)); }
float unbeam32(std::int32_t stored) { return static_cast<float>(stored) / 32.0f; }
std::int16_t factorLog32(float value) { return sat16(log32(value > 0.0f ? value : 0.0f)); }
float factorExp32(std::int16_t stored) { return static_cast<float>(std::exp(stored / 32.0)); }

// The decoder whose active target and beam the search keys tune.
struct DecoderTuning {
  std::uint16_t* activeTarget;
  std::int16_t* beam;
};
DecoderTuning searchDecoderTuning(SearchObject* s) {
  if (s->general) return {&s->general->activeTarget, &s->general->beam};
  if (s->fast) return {&s->fast->activeTarget, &s->fast->beam};
  return {nullptr, nullptr};
}

// One weight key: clamp the caller's value to 0..1 (written back), store its
// penalty, then read the weight of the stored penalty.
void configureWeight(bool set, float* weight, std::int16_t* penalty, std::int16_t base) {
  if (!weight) return;
  if (set) {
    *weight = clampTo(*weight, 0.0f, 1.0f);
    if (*weight != *weight) *weight = 0.0f;
    *penalty = penaltyFromWeight(*weight, base);
  }
  *weight = weightFromPenalty(*penalty, base);
}

// Every entry score plus `offset` must stay above `floor`.
bool entriesAbove(const FastSearch* d, std::int64_t offset, std::int64_t floor) {
  const std::uint32_t n = d->search->entryScoreCount;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!(d->entryScores[i] + offset > floor)) return false;
  return true;
}

// PS_SEQ_BUFFER: the sequential rings are rebuilt for `ms` of audio and
// features. 0 with a text when the recogniser has no front end or the rings
// would pass their bounds; the old rings then stay.
int setSequentialBuffer(kvrSession_t* session, RecogObject* r, float ms) {
  const mfccdd_iconstant5* fc = r->modelInfo ? r->modelInfo->featConst : nullptr;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  if (ms > 0.0f) {
    if (!fc || !(fc->frameShiftMs > 0.0f))
      return fail(session, "kvrPhrasespotConfigSet failed: recog object not initialized");
    const double n = std::ceil(static_cast<double>(ms) / fc->frameShiftMs);
    // The bounds keep kvrRecogPrepSeq's pending frames countable and the
    // audio ring far from exhausting the heap.
    if (!(n <= static_cast<double>(kSeqBufferMaxFrames)))
      return fail(session, "kvrPhrasespotConfigSet failed: PS_SEQ_BUFFER is too large");
    frames = satTrunc<std::uint64_t>(n);
    samples = satTrunc<std::uint64_t>(fc->frameShiftMs * static_cast<double>(frames) *
                                      static_cast<double>(r->modelInfo->sampleRate) / 1000.0);
    if (samples > kSeqBufferMaxSamples) return fail(session, "kvrPhrasespotConfigSet failed: PS_SEQ_BUFFER is too large");
  }
  ringDestroy(r->audioRing);
  ringDestroy(r->levelRing);
  ringDestroy(r->featureRing);
  r->audioRing = r->levelRing = r->featureRing = nullptr;
  if (frames == 0) return 1;
  if (r->initMode >= 1 && r->initMode <= 3) r->audioRing = ringCreate(samples, sizeof(std::int16_t), 1);
  r->levelRing = ringCreate(frames, sizeof(std::int16_t), 1);
  r->featureRing = ringCreate(frames, sizeof(std::int16_t) * std::uint64_t{r->modelInfo->featDim}, 1);
  return 1;
}

// PS_SEQ_SAMPLES: samples the feature ring holds after the last spot's end
// (or start, with PS_SEQ_FROM_SPOT_START).
int sequentialSamples(kvrSession_t* session, const RecogObject* r, float* value) {
  if (!r->levelRing || !r->featureRing)
    return fail(session,
                "kvrPhrasespotConfigGet failed: recognizer is not configured for sequential recognition (set "
                "PS_SEQ_BUFFER > 0)");
  const std::int64_t t = r->countFromSpotStart ? r->lastSpotStart : r->lastSpotEnd;
  const std::uint64_t readPos = ringReadPos(r->featureRing), writePos = ringWritePos(r->featureRing);
  if (t >= 0 && static_cast<std::uint64_t>(t) >= readPos && static_cast<std::uint64_t>(t) <= writePos) {
    const double frames = static_cast<double>(writePos - static_cast<std::uint64_t>(t));
    *value = static_cast<float>(frames * r->modelInfo->featConst->frameShiftMs *
                                static_cast<double>(r->modelInfo->sampleRate) / 1000.0);
    return 1;
  }
  if (!r->tolerateMissing)
    return fail(session,
                "kvrPhrasespotConfigGet failed: data for the last spot in src are not available in the buffer "
                "(increase PS_SEQ_BUFFER size?)");
  *value = 0.0f;
  return 1;
}

int searchKey(kvrSession_t* session, RecogObject* r, SearchObject* s, std::uint32_t key, bool set, float* value) {
  return configureOneKey<kSearchKeyCount>(
      [&](std::uint16_t mask, float** p) {
        return searchConfigureImpl(session, r, s, mask, p[0], p[1], p[2], p[3], p[4], p[5]);
      },
      key, static_cast<std::uint16_t>(1u << key), set, value);
}

int phrasespotKey(kvrSession_t* session, RecogObject* r, SearchObject* s, std::uint32_t key, bool set, float* value) {
  return configureOneKey<kPhrasespotImplKeys>(
      [&](std::uint16_t mask, float** p) {
        return phrasespotConfigureImpl(session, r, s, mask, p[0], p[1], p[2], p[3], p[4]);
      },
      key, static_cast<std::uint16_t>(1u << key), set, value);
}

}  // namespace

std::int32_t weightScaleOfPenalty(std::int32_t penalty) {
  return satRound<std::int32_t>((penalty - 0.5) * 100.0 / kScaleDivisor);
}

std::int16_t penaltyFromWeight(float weight, std::int16_t basePenalty) {
  const double b = weightScaleOfPenalty(basePenalty);
  const double w = weight;
  const double p = w < 0.5 ? 1000.0 + 2.0 * w * (b - 1000.0) : 2.0 * b - 2.0 * b * w;
  return satTrunc<std::int16_t>(std::floor(p + 0.5) * 32.0 * -kLn1e5 / 100.0 + 0.5);
}

float weightFromPenalty(std::int16_t penalty, std::int16_t basePenalty) {
  const double b = weightScaleOfPenalty(basePenalty);
  const double q = weightScaleOfPenalty(penalty);
  const double divisor = b > q ? 2.0 * b : 2.0 * (b - 1000.0);
  if (divisor == 0.0) return 0.5f;
  return static_cast<float>(b > q ? (2.0 * b - q) / divisor : (q - 1000.0) / divisor);
}

int searchConfigureImpl(kvrSession_t* session, RecogObject* r, SearchObject* s, std::uint16_t mask,
                        float* activeTarget, float* beam, float* garbageWeight, float* anyWeight, float* notaWeight,
                        float* overstay) {
  if (!r) return fail(session, "kvrSearchConfigure failed: recog object not found");
  if (!s) return fail(session, "kvrSearchConfigure failed: search object not found");
  if (!searchFitsModel(s, r)) return fail(session, "kvrSearchConfigure failed: search made for another acoustic model");
  const DecoderTuning tuning = searchDecoderTuning(s);
  if (activeTarget && tuning.activeTarget) {
    if (mask & 1) *tuning.activeTarget = satRound<std::uint16_t>(4096.0 * *activeTarget);
    *activeTarget = static_cast<float>(*tuning.activeTarget) / 4096.0f;
  }
  if (beam && tuning.beam) {
    if (mask & 2) *tuning.beam = beam32(*beam);
    *beam = unbeam32(*tuning.beam);
  }
  const RecogModelInfo* info = r->modelInfo;
  configureWeight(mask & 4, garbageWeight, &s->garbagePenalty, info ? info->garbagePenalty : 0);
  configureWeight(mask & 8, anyWeight, &s->anyPenalty, info ? info->anyPenalty : 0);
  configureWeight(mask & 16, notaWeight, &s->notaPenalty, info ? info->notaPenalty : 0);
  if (overstay) {
    if (!s->general) {
      *overstay = 0.0f;
    } else {
      if (mask & 32) s->general->overstayPenalty = factorLog32(*overstay);
      *overstay = factorExp32(s->general->overstayPenalty);
    }
  }
  return 1;
}

int phrasespotConfigureImpl(kvrSession_t* session, RecogObject* r, SearchObject* s, std::uint16_t mask,
                            float* paramA, float* paramB, float* absbeam, float* delay, float* overstay) {
  if (!r) return fail(session, "kvrPhrasespotConfigure failed: recog object not found");
  if (!s) return fail(session, "kvrPhrasespotConfigure failed: search object not found");
  FastSearch* d = s->fast;
  if (!d) return fail(session, "kvrPhrasespotConfigure failed: search object not configured for phrasespotting");
  if (!searchFitsModel(s, r))
    return fail(session, "kvrPhrasespotConfigure failed: search made for another acoustic model");

  // Every refusal is decided before anything changes.
  const bool setParamA = paramA && (mask & 1);
  const bool paramAOff = setParamA && *paramA == kParamAOff;
  const std::int32_t offset = setParamA && !paramAOff ? satTrunc<std::int32_t>(*paramA) : 0;
  const bool setAbsbeam = absbeam && (mask & 4);
  const std::int16_t floor = setAbsbeam ? sat16(-std::int64_t{scale32(*absbeam)}) : d->absFloor;
  const bool setDelay = delay && (mask & 8);
  std::uint16_t delayMs = r->delayMs;
  if (setDelay) {
    if (*delay < 0.0f) *delay = 0.0f;
    delayMs = satTrunc<std::uint16_t>(*delay);
    if (r->speaker && (delayMs == 0 || delayMs == kPhrasespotDelayAsap))
      return fail(session,
                  "kvrPhrasespotConfigure failed: Delay cannot be 0 or PHRASESPOT_DELAY_ASAP for a "
                  "speaker-verification object");
  }
  if (setParamA && !paramAOff && !entriesAbove(d, offset, d->absFloor))
    return fail(session, "kvrPhrasespotConfigure failed: Absbeam too small for ParamA");
  if (setAbsbeam && !entriesAbove(d, offset, floor))
    return fail(session, "kvrPhrasespotConfigure failed: Absbeam too small for ParamA");

  if (paramAOff) {
    r->spotDecisionMode = kDecisionParamAOff;
  } else if (setParamA) {
    // Out of early-decision mode while the entry scores move, and back in
    // after, so that the bias table is recomputed from the new scores.
    FastSearch_configure(d, 2, 0, 0);
    r->spotDecisionMode = kDecisionNormal;
    for (std::uint32_t i = 0; i < d->search->entryScoreCount; ++i)
      d->entryScores[i] = sat16(std::int64_t{d->entryScores[i]} + offset);
    FastSearch_configure(d, 2, 0, r->delayMs);
  }
  if (paramB) {
    if (mask & 2) d->beam = beam32(*paramB);
    d->currentBeam = d->beam;
  }
  if (setAbsbeam) d->absFloor = floor;
  if (setDelay) r->delayMs = delayMs;
  if (r->spotDecisionMode == kDecisionParamAOff) r->delayMs = kParamAOffDelay;
  if (delay) FastSearch_configure(d, 2, 0, r->delayMs);
  if (overstay && (mask & 16)) d->overstayPenalty = factorLog32(*overstay);

  if (paramA) {
    const bool any = d->search->entryScoreCount > 0 && d->search->entryScores;
    *paramA = any ? static_cast<float>(d->entryScores[0] - d->search->entryScores[0]) : 0.0f;
  }
  if (paramB) *paramB = unbeam32(d->beam);
  if (absbeam) *absbeam = unbeam32(-std::int32_t{d->absFloor});
  if (delay) *delay = r->delayMs;
  if (overstay) *overstay = factorExp32(d->overstayPenalty);
  return 1;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrSearchConfigure(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint16_t mask,
                               float* activeTarget, float* beam, float* garbageWeight, float* anyWeight,
                               float* notaWeight, float* overstay) {
  if (!session) return 0;
  if (!settingsFinite(mask, 1, {activeTarget, beam, garbageWeight, anyWeight, notaWeight, overstay}))
    return fail(session, "kvrSearchConfigure failed: value must be a finite number");
  return searchConfigureImpl(session, recog, search, mask, activeTarget, beam, garbageWeight, anyWeight, notaWeight,
                             overstay);
}

KVR_API int kvrSearchConfigSet(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint32_t key,
                               float value) {
  if (!session) return 0;
  if (key >= kSearchKeyCount) return fail(session, "kvrSearchConfigSet failed: unknown kvrSearchConfig_t key");
  if (!settingFinite(value)) return fail(session, "kvrSearchConfigSet failed: value must be a finite number");
  return searchKey(session, recog, search, key, true, &value);
}

KVR_API int kvrSearchConfigGet(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint32_t key,
                               float* value) {
  if (!session) return 0;
  if (key >= kSearchKeyCount) return fail(session, "kvrSearchConfigGet failed: unknown kvrSearchConfig_t key");
  if (!value) return fail(session, "kvrSearchConfigGet failed: value cannot be NULL");
  return searchKey(session, recog, search, key, false, value);
}

KVR_API int kvrPhrasespotConfigure(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint16_t mask,
                                   float* paramA, float* paramB, float* absbeam, float* delay, float* overstay) {
  if (!session) return 0;
  if (!settingsFinite(mask, 1, {paramA, paramB, absbeam, delay, overstay}))
    return fail(session, "kvrPhrasespotConfigure failed: value must be a finite number");
  return phrasespotConfigureImpl(session, recog, search, mask, paramA, paramB, absbeam, delay, overstay);
}

KVR_API int kvrPhrasespotConfigSet(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint32_t key,
                                   float value) {
  if (!session) return 0;
  if (key >= kPhrasespotKeyCount)
    return fail(session, "kvrPhrasespotConfigSet failed: unknown kvrPhrasespotConfig_t key");
  if (!settingFinite(value)) return fail(session, "kvrPhrasespotConfigSet failed: value must be a finite number");
  if (key < kPhrasespotImplKeys) return phrasespotKey(session, recog, search, key, true, &value);
  if (!recog) return fail(session, "kvrPhrasespotConfigSet failed: recog object not found");
  switch (key) {
    case PS_SEQ_BUFFER:
      return setSequentialBuffer(session, recog, value);
    case PS_SEQ_TOLERATE_MISSING:
    case PS_SEQ_FROM_SPOT_START:
      // The configure call's refusals (and its paramA-off delay) apply; a
      // refusal leaves the switch as it was.
      if (!phrasespotConfigureImpl(session, recog, search, 0, nullptr, nullptr, nullptr, nullptr, nullptr)) return 0;
      (key == PS_SEQ_TOLERATE_MISSING ? recog->tolerateMissing : recog->countFromSpotStart) = value != 0.0f;
      return 1;
    default:
      return fail(session, "kvrPhrasespotConfigSet failed: PS_SEQ_SAMPLES is read-only");
  }
}

KVR_API int kvrPhrasespotConfigGet(kvrSession_t* session, kvrRecog_t* recog, SearchObject* search, uint32_t key,
                                   float* value) {
  if (!session) return 0;
  if (key >= kPhrasespotKeyCount)
    return fail(session, "kvrPhrasespotConfigGet failed: unknown kvrPhrasespotConfig_t key");
  if (!value) return fail(session, "kvrPhrasespotConfigGet failed: value cannot be NULL");
  if (key < kPhrasespotImplKeys) return phrasespotKey(session, recog, search, key, false, value);
  if (!recog) return fail(session, "kvrPhrasespotConfigGet failed: recog object not found");
  switch (key) {
    case PS_SEQ_BUFFER:
      *value = recog->featureRing ? static_cast<float>(ringCapacity(recog->featureRing) *
                                                       static_cast<double>(recog->modelInfo->featConst->frameShiftMs))
                                  : 0.0f;
      return 1;
    case PS_SEQ_TOLERATE_MISSING:
      *value = recog->tolerateMissing != 0 ? 1.0f : 0.0f;
      return 1;
    case PS_SEQ_FROM_SPOT_START:
      *value = recog->countFromSpotStart != 0 ? 1.0f : 0.0f;
      return 1;
    default:
      return sequentialSamples(session, recog, value);
  }
}

}  // extern "C"
