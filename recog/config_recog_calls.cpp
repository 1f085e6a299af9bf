// Recogniser configuration: the detector settings (recogConfigureImpl,
// kvrRecogConfigure) and the recogniser keys 0 to 44 (kvrRecogConfigSet/Get).
#include <cmath>
#include <cstdint>

#include "acoustic/detector.h"
#include "core/fixed.h"
#include "core/session.h"
#include "recog/config.h"
#include "recog/generalsearch.h"
#include "recog/phonemesearch.h"
#include "recog/pipeline.h"
#include "recog/recog.h"
#include "speaker/base/checkparams.h"

namespace kvr {
namespace {

// The value doubles as the saturation limit of durationMs, so a caller's 70000 and an unset
// parameter reach the detector as the same number.
constexpr std::uint16_t kReadOnlyMs = 65535;  // a detector duration that only reads

// Caller's milliseconds as the detector's u16: toward zero, saturated.
std::uint16_t durationMs(float value) { return satTrunc<std::uint16_t>(value); }

// What a recogniser key does; `arg` is the key's parameter within its kind.
enum class RecogKeyKind : std::uint8_t {
  kDetector,        // detector setting through recogConfigureImpl (arg: its index)
  kBackoff,         // detector lead-in, with the frame buffers resized
  kUseDifference,   // detector comparison by difference or ratio
  kDetectorParam,   // SpeechDetector_setParam/getParam (arg: which)
  kSwitch,          // recogniser switch (arg: kSwitches index)
  kEpqEnable,
  kEpqMin,
  kReadOnly,        // arg: kReadOnlyValues index
  kMethod,          // integer setting (arg: kMethods index)
  kAdjust,          // score-adjustment value (arg: 0..3 SV, 4..7 paramA)
  kPhonemeSequence,
  kUseFeat,
  kCheckParam,      // enrollment-check threshold (arg: its mask bit)
  kEarlyStop,
};

// One table row. The meaning of arg depends on kind: it is an index into an array for some kinds
// and a single mask bit for kCheckParam, so an arg must not be moved from one kind to another.
struct RecogKey {
  RecogKeyKind kind;
  std::uint16_t arg;
};

using K = RecogKeyKind;
// Indexed directly by the public key number, so the position of a row is part of the interface and
// a row inserted in the middle would renumber the keys after it. The args need not follow the key
// order: key 12 reaches detector parameter 2 and key 13 parameter 1. Keys 33 to 43 carry the bits
// 1 to 1024, so key 41 has 1 << 8 = 256.
constexpr RecogKey kRecogKeys[] = {
    {K::kDetector, 0},       {K::kDetector, 1},      {K::kDetector, 2},      {K::kDetector, 3},
    {K::kDetector, 4},       {K::kDetector, 5},      {K::kDetector, 6},      {K::kDetector, 7},
    {K::kBackoff, 8},        {K::kDetector, 9},      {K::kUseDifference, 0}, {K::kDetectorParam, 0},
    {K::kDetectorParam, 2},  {K::kDetectorParam, 1}, {K::kSwitch, 0},        {K::kSwitch, 1},
    {K::kSwitch, 2},         {K::kEpqEnable, 0},     {K::kEpqMin, 0},        {K::kReadOnly, 0},
    {K::kReadOnly, 1},       {K::kMethod, 0},        {K::kAdjust, 0},        {K::kAdjust, 1},
    {K::kAdjust, 2},         {K::kAdjust, 3},        {K::kMethod, 1},        {K::kAdjust, 4},
    {K::kAdjust, 5},         {K::kAdjust, 6},        {K::kAdjust, 7},        {K::kPhonemeSequence, 0},
    {K::kUseFeat, 2},        {K::kCheckParam, 1},    {K::kCheckParam, 2},    {K::kCheckParam, 4},
    {K::kCheckParam, 8},     {K::kCheckParam, 16},   {K::kCheckParam, 32},   {K::kCheckParam, 64},
    {K::kCheckParam, 128},   {K::kCheckParam, 256},  {K::kCheckParam, 512},  {K::kCheckParam, 1024},
    {K::kEarlyStop, 0},
};
constexpr std::uint32_t kRecogKeyCount = sizeof kRecogKeys / sizeof kRecogKeys[0];
// These checks tie the table to the public key constants at compile time; a row added or lost
// breaks the count, and a shifted row breaks one of the spot checks.
static_assert(kRecogKeyCount == 45);
static_assert(kRecogKeys[REC_BACKOFF].kind == K::kBackoff && kRecogKeys[REC_ONSET].arg == 9);
static_assert(kRecogKeys[REC_CHECK_POOR_RECORDINGS].arg == 256 && kRecogKeys[REC_EARLYSTOP_NBEST].kind == K::kEarlyStop);

// Pointers to members let recogSet and recogGet share one case for all three switches. The order
// must match args 0 to 2 of the kSwitch rows, which are keys 14 to 16.
constexpr std::int32_t RecogObject::*kSwitches[] = {&RecogObject::keepDetectorAverages,
                                                    &RecogObject::keepCepstralMean, &RecogObject::skipFrontEndReset};
constexpr std::int32_t RecogObject::*kMethods[] = {&RecogObject::svAdjustMethod, &RecogObject::paramAAdjustMethod};

// Read-only keys with the texts their Set gives; REC_USE_FEAT is the last.
constexpr const char* kReadOnlyTexts[] = {"kvrRecogConfigSet failed: REC_EPQ_SCORE is read-only.",
                                          "kvrRecogConfigSet failed: REC_EPQ_NOISE is read-only.",
                                          "kvrRecogConfigSet failed: REC_USE_FEAT is read-only."};

// Maps args 0 to 7 onto two arrays of four values, so arg 5 is paramAAdjust[1]. It returns a
// reference because recogSet writes through it and recogGet reads through it.
float& adjustValue(RecogObject* r, std::uint16_t arg) { return arg < 4 ? r->svAdjust[arg] : r->paramAAdjust[arg - 4]; }

// 1 when some hidden unit of the recogniser's single network has a non-zero
// weight on input 0 or input 1 (rows of nIn weights, one per hidden unit).
bool networkUsesFirstInputs(const RecogObject* r) {
  // A recogniser without model information, network or weights counts as not using the inputs, so
  // REC_USE_FEAT reads 0 for it instead of failing.
  const nn_cnnC* net = r->modelInfo ? r->modelInfo->net : nullptr;
  if (!net || !net->weights) return false;
  const std::uint64_t nIn = net->dims[0], nHid = net->dims[1];
  // With a single input, index h * nIn + 1 would already be the next hidden unit's weight, or lie
  // past the end for the last unit, so the inner loop is limited to the inputs that exist.
  const std::uint64_t used = nIn < 2 ? nIn : 2;
  for (std::uint64_t h = 0; h < nHid; ++h)
    for (std::uint64_t i = 0; i < used; ++i)
      if (net->weights[h * nIn + i] != 0) return true;
  return false;
}

// Frame-buffer size for a lead-in of leadInMs: the creation rule,
// ceil(bufferSamples x 1000 / sampleRate / frameShiftMs) + leadIn / trunc(frameShiftMs) + 3.
// False when it passes the 16-bit count.
bool frameBufferSize(const RecogObject* r, std::uint16_t leadInMs, std::int16_t* out) {
  const double shift = r->modelInfo->featConst->frameShiftMs;
  const double rate = static_cast<double>(r->modelInfo->sampleRate);
  // Rounds up so that a partly filled frame still gets a place. With 16000 samples per second, 240
  // buffered samples and a 15 ms shift this is 1 frame; a lead-in of 250 ms adds 250 / 15 = 16,
  // and the total with the fixed 3 is 20.
  const double frames = std::ceil(static_cast<double>(r->bufferSamples) * 1000.0 / rate / shift);
  const auto wholeShift = satTrunc<std::int64_t>(shift);
  // A shift below 1 ms truncates to 0, so the test avoids an integer division by zero; the lead-in
  // then adds no margin. A shift of 12.5 ms divides as 12.
  const double margin = wholeShift > 0 ? static_cast<double>(leadInMs / wholeShift) : 0.0;
  const double total = frames + margin + 3.0;
  // Written as a negated comparison so that a NaN total, as 0 samples at rate 0 would give, is
  // refused together with totals that are too large or infinite.
  if (!(total <= 32767.0)) return false;
  *out = satTrunc<std::int16_t>(total);
  return true;
}

// Returns 0 so that a caller can report and fail in one return statement; the Set, Get and
// configure paths all use it.
int failSet(kvrSession_t* session, const char* text) {
  reportFailure(session, {text});
  return 0;
}

// REC_BACKOFF: the frame buffers grow or shrink with the lead-in they must
// hold, then the detector takes the new lead-in.
int setBackoff(kvrSession_t* session, RecogObject* r, float value) {
  if (r->pendingFrames != 0)
    return failSet(session, "kvrRecogConfigSet failed: cannot change REC_BACKOFF after calling kvrRecogPrepSeq.");
  // Checked before the buffers change, so that a refusal leaves everything as it was.
  if (!r->detector) return failSet(session, "kvrRecogConfigure failed: speech detector not found.");
  const std::uint16_t leadIn = durationMs(value);
  const std::uint32_t P = r->detector->framePeriodUs;
  // A lead-in that only reads changes nothing in the detector and needs no limit check; a zero
  // period would divide by zero.
  if (leadIn != kReadOnlyMs && P != 0) {
    // The lead-in in detector frames, rounded to nearest by adding half a period before dividing:
    // 250 ms with a 15000 us period gives (500000 + 15000) / 30000 = 17. The 64-bit arithmetic
    // keeps 2 x P from wrapping.
    const std::uint64_t frames = (std::uint64_t{leadIn} * 2000 + P) / (std::uint64_t{2} * P);
    // The lead-in, the onset and one more frame must together stay within a 16-bit count.
    if (frames + r->detector->onset + 1 > 65535)
      return failSet(session, "kvrRecogConfigSet failed: REC_BACKOFF is too long for the speech detector");
  }
  // Kept in a local until the size is known to fit, so a refusal leaves r->maxFrames and the
  // buffers untouched.
  std::int16_t maxFrames = 0;
  if (!frameBufferSize(r, leadIn, &maxFrames))
    return failSet(session, "kvrRecogConfigSet failed: REC_BACKOFF needs more than 32767 buffered frames");
  // From here on nothing is refused: the call below fails only for a missing recogniser or
  // detector, and both are known to exist.
  r->maxFrames = maxFrames;
  allocFrameBuffers(r, maxFrames);
  float ms = value;
  return recogConfigureImpl(session, r, kRecogMaskLeadIn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &ms, nullptr);
}

// Detector keys 0 to 9 through recogConfigureImpl.
int configureDetectorKey(kvrSession_t* session, RecogObject* r, std::uint16_t index, bool set, float* value) {
  return configureOneKey<kRecogDetectorParams>(
      [&](std::uint16_t mask, float** p) {
        // Spreads the pointer array over the ten arguments. Position, table arg and mask bit must
        // agree: index 8 gives 2 << 8 = 512, which is kRecogMaskLeadIn.
        return recogConfigureImpl(session, r, mask, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
      },
      index, static_cast<std::uint16_t>(2u << index), set, value);
}

// Relies on kvrRecogConfigSet having checked the recogniser, the key range and that value is
// finite. The value is a copy, so what a detector key writes back through its address does not
// reach the caller.
int recogSet(kvrSession_t* session, RecogObject* r, std::uint32_t key, float value) {
  const RecogKey k = kRecogKeys[key];
  switch (k.kind) {
    case K::kDetector:
      return configureDetectorKey(session, r, k.arg, true, &value);
    case K::kBackoff:
      return setBackoff(session, r, value);
    case K::kUseDifference:
      if (!r->detector) return failSet(session, "kvrRecogConfigSet failed: speech detector not found.");
      r->detector->useDifference = value != 0.0f;
      return 1;
    case K::kDetectorParam:
      if (!r->detector) return failSet(session, "kvrRecogConfigGet failed: speech detector not found.");
      // Parameter 0 (key 11) is exempt from the range; keys 12 and 13 accept both end values.
      if (k.arg != 0 && !(value >= -32768.0f && value <= 32767.0f))
        return failSet(session, "kvrRecogConfigSet failed: value must be -32768..32767");
      // The detector's own refusal of a level it cannot hold is not reported.
      SpeechDetector_setParam(r->detector, k.arg, value);
      return 1;
    case K::kSwitch:
      r->*kSwitches[k.arg] = value != 0.0f;
      return 1;
    case K::kEpqEnable:
      // Only a positive value enables this, whereas the switches and useDifference take any
      // non-zero value, negative ones included.
      r->epqEnabled = value > 0.0f;
      return 1;
    case K::kEpqMin:
      r->epqMin = value;
      resetSnrTracker(r);
      return 1;
    case K::kReadOnly:
    // REC_USE_FEAT has its own kind because its Get is computed, but its arg 2 picks the last
    // text, so both kinds share this refusal.
    case K::kUseFeat:
      return failSet(session, kReadOnlyTexts[k.arg]);
    case K::kMethod:
      // Fractions are cut toward zero, so 2.9 is stored as 2 and -2.9 as -2.
      r->*kMethods[k.arg] = satTrunc<std::int32_t>(value);
      return 1;
    case K::kAdjust:
      adjustValue(r, k.arg) = value;
      return 1;
    case K::kPhonemeSequence:
      if (!r->phonemeSearch)
        return failSet(session, "kvrRecogConfigSet failed: recog not a phoneme recognizer or not initialized");
      if (value != 0.0f && value != 1.0f) return failSet(session, "kvrRecogConfigSet failed: value must be 0 or 1");
      r->phonemeSearch->useSequence = value == 1.0f;
      return 1;
    case K::kCheckParam:
      // Only this threshold has a sign rule; 0 itself is refused.
      if (k.arg == 256 && !(value < 0.0f))
        return failSet(session, "kvrRecogConfigSet failed: POOR_RECORDINGS threshold must be less than 0");
      checkParams_set(r->checkParams, k.arg, value);
      return 1;
    case K::kEarlyStop:
      if (!r->boundGeneral)
        return failSet(session,
                       "kvrRecogConfigSet failed: no N-best search associated with this recognizer (call kvrRecogInit()?)");
      // Switching early stop off needs a bound search but skips the conditions on it.
      if (value != 0.0f) {
        if (r->boundGeneral->nbest != 1)
          return failSet(session, "kvrRecogConfigSet failed: REC_EARLYSTOP_NBEST requires nbest == 1");
        if (r->boundGeneral->search->exitCount != 1)
          return failSet(session, "kvrRecogConfigSet failed: REC_EARLYSTOP_NBEST requires a single final state");
      }
      r->earlyStop = value != 0.0f;
      return 1;
  }
  // Each kind returns from its own case; leaving out a default lets the compiler warn when a new
  // kind has none.
  return 0;
}

// The counterpart of recogSet with the same preconditions. On failure *value is left as it was.
int recogGet(kvrSession_t* session, RecogObject* r, std::uint32_t key, float* value) {
  const RecogKey k = kRecogKeys[key];
  switch (k.kind) {
    case K::kDetector:
    // The lead-in row carries arg 8, its detector parameter index, so reading it needs no special
    // path; only a Set has buffers to resize.
    case K::kBackoff:
      return configureDetectorKey(session, r, k.arg, false, value);
    case K::kUseDifference:
      if (!r->detector) return failSet(session, "kvrRecogConfigSet failed: speech detector not found.");
      *value = r->detector->useDifference;
      return 1;
    case K::kDetectorParam:
      if (!r->detector) return failSet(session, "kvrRecogConfigGet failed: speech detector not found.");
      SpeechDetector_getParam(r->detector, k.arg, value);
      return 1;
    case K::kSwitch:
      *value = r->*kSwitches[k.arg] != 0 ? 1.0f : 0.0f;
      return 1;
    case K::kEpqEnable:
      *value = r->epqEnabled != 0 ? 1.0f : 0.0f;
      return 1;
    case K::kEpqMin:
      *value = r->epqMin;
      return 1;
    case K::kReadOnly:
      *value = k.arg == 0 ? r->lastSnr : r->noiseLevel;
      return 1;
    case K::kMethod:
      *value = static_cast<float>(r->*kMethods[k.arg]);
      return 1;
    case K::kAdjust:
      *value = adjustValue(r, k.arg);
      return 1;
    case K::kPhonemeSequence:
      if (!r->phonemeSearch)
        return failSet(session, "kvrRecogConfigGet failed: recog not a phoneme recognizer or not initialized");
      *value = r->phonemeSearch->useSequence != 0 ? 1.0f : 0.0f;
      return 1;
    // Worked out from the weights at each call, stopping at the first non-zero one.
    case K::kUseFeat:
      *value = networkUsesFirstInputs(r) ? 1.0f : 0.0f;
      return 1;
    case K::kCheckParam:
      checkParams_get(r->checkParams, k.arg, value);
      return 1;
    case K::kEarlyStop:
      *value = static_cast<float>(r->earlyStop);
      return 1;
  }
  return 0;
}

}  // namespace

// Must run after a change to epqEnabled, svAdjust or paramAAdjust, as the flag is derived from
// them; kvrRecogConfigSet does this after a successful Set.
void recogUpdateAdjustActive(RecogObject* r) {
  const float* sv = r->svAdjust;
  const float* pa = r->paramAAdjust;
  // Each limit paired with a weight counts only when the limit is off its neutral end and the
  // weight is non-zero. With EPQ off, pa[0] at -4096 and sv = {-1024, 0.5, 1024, 0.5} the flag is
  // 0; raising sv[0] to -10 makes it 1. The paramA group needs both limits above their floors and
  // at least one non-zero weight.
  r->adjustActive = r->epqEnabled != 0 || (sv[0] > -1024.0f && sv[1] != 0.0f) || (sv[2] < 1024.0f && sv[3] != 0.0f) ||
                    (pa[0] > -4096.0f && pa[1] > -1024.0f && (pa[2] != 0.0f || pa[3] != 0.0f));
}

int recogConfigureImpl(kvrSession_t* session, RecogObject* r, std::uint16_t mask, float* noSpeechTimeout,
                       float* trailingSilence, float* maxSpeech, float* minSpeech, float* startThreshold,
                       float* speechThreshold, float* fastLength, float* backgroundLength, float* leadIn,
                       float* onset) {
  if (!r) return failSet(session, "kvrRecogConfigure failed: recog object not found.");
  if (!r->detector) return failSet(session, "kvrRecogConfigure failed: speech detector not found.");

  // Parameter i has bit 2 << i; 4 and 5 are the thresholds, the rest
  // durations. A duration whose bit is clear goes in as 65535 and only reads,
  // as do fast and background lengths of 0; a threshold whose bit is clear
  // goes in as NaN, which the detector ignores.
  float* const p[kRecogDetectorParams] = {noSpeechTimeout, trailingSilence, maxSpeech,        minSpeech, startThreshold,
                                          speechThreshold, fastLength,      backgroundLength, leadIn,    onset};
  std::uint16_t ms[kRecogDetectorParams] = {};
  float threshold[kRecogDetectorParams] = {};
  for (int i = 0; i < kRecogDetectorParams; ++i) {
    // A set bit with a NULL pointer counts as clear, so that parameter is only read.
    const bool set = p[i] && (mask & (2u << i));
    if (i == 4 || i == 5) {
      threshold[i] = set ? *p[i] : NAN;
      continue;
    }
    ms[i] = set ? durationMs(*p[i]) : kReadOnlyMs;
    // The test follows the truncation, so a length of 0.7 ms becomes 0 and is ignored as well.
    if ((i == 6 || i == 7) && ms[i] == 0) ms[i] = kReadOnlyMs;
  }
  // The detector takes its arguments in another order than p: lead-in (8) comes third and onset
  // (9) fifth. The addresses let it put the stored settings back into ms and threshold.
  SpeechDetector_config(r->detector, &ms[0], &ms[1], &ms[8], &ms[2], &ms[9], &ms[3], &threshold[4], &threshold[5],
                        &ms[6], &ms[7]);
  // The mask plays no part here, which is what lets a Get pass mask 0 and still receive the
  // settings.
  for (int i = 0; i < kRecogDetectorParams; ++i)
    if (p[i]) *p[i] = i == 4 || i == 5 ? threshold[i] : ms[i];
  return 1;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API void kvrRecogConfigure(kvrSession_t* session, kvrRecog_t* recog, uint16_t mask, float* noSpeechTimeout,
                               float* trailingSilence, float* maxSpeech, float* minSpeech, float* startThreshold,
                               float* speechThreshold, float* fastLength, float* backgroundLength) {
  if (!session) return;
  // The first bit 2 matches the 2 << i layout. Values whose bit is clear are not checked, since
  // they serve as output only.
  if (!settingsFinite(mask, 2, {noSpeechTimeout, trailingSilence, maxSpeech, minSpeech, startThreshold, speechThreshold,
                                fastLength, backgroundLength})) {
    failSet(session, "kvrRecogConfigure failed: value must be a finite number");
    return;
  }
  // 0x1FE keeps bits 2 to 256, the eight parameters this call has, and drops the lead-in and onset
  // bits, for which it passes no pointers.
  recogConfigureImpl(session, recog, mask & 0x1FE, noSpeechTimeout, trailingSilence, maxSpeech, minSpeech,
                     startThreshold, speechThreshold, fastLength, backgroundLength, nullptr, nullptr);
}

KVR_API int kvrRecogConfigSet(kvrSession_t* session, kvrRecog_t* recog, uint32_t key, float value) {
  if (!session) return 0;
  if (!recog) return failSet(session, "kvrRecogConfigSet failed: recog object not found");
  // Must come before recogSet, which indexes the key table without a check of its own.
  if (key >= kRecogKeyCount) return failSet(session, "kvrRecogConfigSet failed: unknown kvrRecogConfig_t key");
  if (!settingFinite(value)) return failSet(session, "kvrRecogConfigSet failed: value must be a finite number");
  if (!recogSet(session, recog, key, value)) return 0;
  // The early-stop flag is no input of the adjustment rule; for the other keys the flag is simply
  // recomputed, whether or not they feed it.
  if (key != REC_EARLYSTOP_NBEST) recogUpdateAdjustActive(recog);
  return 1;
}

KVR_API int kvrRecogConfigGet(kvrSession_t* session, kvrRecog_t* recog, uint32_t key, float* value) {
  if (!session) return 0;
  if (!recog) return failSet(session, "kvrRecogConfigGet failed: recog object not found");
  if (key >= kRecogKeyCount) return failSet(session, "kvrRecogConfigGet failed: unknown kvrRecogConfig_t key");
  if (!value) return failSet(session, "kvrRecogConfigGet failed: value cannot be NULL");
  return recogGet(session, recog, key, value);
}

}  // extern "C"
