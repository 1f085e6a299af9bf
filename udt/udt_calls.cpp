// The user-defined-trigger object's calls: creation from the three files,
// destruction, and the integer-keyed settings read and written as floats.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "acoustic/mfcc.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "speaker/base/checkparams.h"
#include "udt/udt_object.h"

using namespace kvr;

namespace {

// The highest key kvrUdtConfigSet accepts, and through kLastKey + 1 the size of kKeys. Raising it
// without adding a row still compiles: the missing row is zero-filled and would act as a kShort
// rule on the field at offset 0.
constexpr std::uint32_t kLastKey = UDT_DEBUG_PRINT_MODE;
// One key short of kLastKey: key 44 can be set, but kvrUdtConfigGet answers it as unknown.
constexpr std::uint32_t kLastReadableKey = UDT_FLOAT_TRAINER;
constexpr float kNotRead = 9223372036854775808.0f;  // 2^63, written before a get looks
// The recognisers of a trigger: pipe buffers up to this many samples, no detector.
constexpr std::uint64_t kRecogBufferSamples = 65535;

namespace text {
constexpr const char* kCreateNoEnrollments =
    "kvrUdtCreate failed: Need at least one enrollment per user, not zero";
constexpr const char* kCreateRate = "kvrUdtCreate failed: Trigger recognizer is incompatible with audio samplerate";
constexpr const char* kSetNoUdt = "kvrUdtConfigSet failed: udt object not found";
constexpr const char* kSetUnknownKey = "kvrUdtConfigSet failed: unknown key";
constexpr const char* kSetNotFinite = "kvrUdtConfigSet failed: value must be a finite number";
constexpr const char* kSetNumParamA = "kvrUdtConfigSet failed: can't set num param A to zero";
constexpr const char* kSetNumParamB = "kvrUdtConfigSet failed: can't set num param B to zero";
constexpr const char* kSetNumChunks = "kvrUdtConfigSet failed: can't set num chunks to zero";
constexpr const char* kSetUshort = "kvrUdtConfigSet failed: value must be in 'ushort' range";
constexpr const char* kSetShort = "kvrUdtConfigSet failed: value must be in 'short' range";
constexpr const char* kSetLong = "kvrUdtConfigSet failed: value must be in 'long' range";
constexpr const char* kSetZeroOne = "kvrUdtConfigSet failed: value must be 0 or 1";
constexpr const char* kSetNotNegative = "kvrUdtConfigSet failed: value must be >= 0";
constexpr const char* kSetAtLeastOne = "kvrUdtConfigSet failed: value must be >= 1";
constexpr const char* kSetPercent = "kvrUdtConfigSet failed: value must be between 0 and 99";
constexpr const char* kSetPoorRecordings =
    "kvrUdtConfigSet failed: POOR_RECORDINGS threshold must be less than 0";
constexpr const char* kGetNoUdt = "kvrUdtConfigGet failed: udt object not found";
constexpr const char* kGetUnknownKey = "kvrUdtConfigGet failed: unknown key";
}  // namespace text

// How a key stores its value.
enum class Rule : std::uint8_t {
  kShort,        // i16, truncated; the value must fit
  kShortNonZero, // i16 that refuses 0 (keys 2 and 5; a fraction truncating to 0 as well)
  kShortAtLeast0,
  kShortAtLeast1,
  kShortZeroOne,
  kShortPercent, // 0 .. 99
  kUshort,       // u16, 0 .. 65535
  kUshortNonZero,
  kUlong,        // u64, not negative
  kLowBits16,    // float of the value truncated to unsigned, low 16 bits kept (key 10)
  kByteZeroOne,  // u8, exactly 0 or 1
  kLowBits8,     // u8, low 8 bits of the unsigned truncation (key 27)
  kDebugLetter,  // u16 holding the low 8 bits (key 44, set only)
  kFloat,
  kFloatAtLeast0,
  kCheck,        // a threshold of the phoneme recogniser's check block
  kCheckNegative,
};

// What the field holding a key's value is.
enum class Storage : std::uint8_t { kI16, kU16, kU64, kU8, kF32, kCheckBlock };

// One row per key. The rule decides what is accepted and which part is kept, the storage decides
// how many bytes are touched and how they are converted. The storage must match the declared type
// of the field, because nothing compares the two.
struct KeyRule {
  Rule rule;
  Storage storage;
  std::size_t offset;       // field in UdtObject (not for check keys)
  std::uint16_t bit;        // check keys: the threshold's bit
  const char* zeroRefusal;  // kShortNonZero / kUshortNonZero
};

// offsetof keeps a row free of object pointers, so the table is a compile-time constant shared by
// all trigger objects.
#define UDT_FIELD(rule, storage, field) {Rule::rule, Storage::storage, offsetof(UdtObject, field), 0, nullptr}
#define UDT_NONZERO(rule, storage, field, text) {Rule::rule, Storage::storage, offsetof(UdtObject, field), 0, text}
#define UDT_CHECK(rule, bit) {Rule::rule, Storage::kCheckBlock, 0, bit, nullptr}

// A key is the index of its row, so the order is part of the interface: moving a row sends
// callers' values to another field. Keys 12 and 33 name the same threshold bit, 0x20, so a value
// set through one is read back through the other.
constexpr KeyRule kKeys[kLastKey + 1] = {
    UDT_FIELD(kShort, kI16, triggerLearnAmount),                            // 0
    UDT_FIELD(kShort, kI16, paramAStart),                                   // 1
    UDT_NONZERO(kShortNonZero, kI16, numParamA, text::kSetNumParamA),       // 2
    UDT_FIELD(kShort, kI16, paramAStep),                                    // 3
    UDT_FIELD(kShort, kI16, paramBStart),                                   // 4
    UDT_NONZERO(kShortNonZero, kI16, numParamB, text::kSetNumParamB),       // 5
    UDT_FIELD(kShort, kI16, paramBStep),                                    // 6
    UDT_FIELD(kUshort, kU16, ivAmount),                                     // 7
    UDT_NONZERO(kUshortNonZero, kU16, numChunks, text::kSetNumChunks),      // 8
    UDT_FIELD(kUlong, kU64, tuneMemoryLimit),                               // 9
    UDT_FIELD(kLowBits16, kF32, tuneScoreOffset),                           // 10
    UDT_FIELD(kByteZeroOne, kU8, requireSilence),                           // 11
    UDT_CHECK(kCheck, 0x20),                                                // 12
    UDT_FIELD(kFloat, kF32, paramE),                                        // 13
    UDT_FIELD(kFloat, kF32, paramF),                                        // 14
    UDT_FIELD(kFloat, kF32, paramG),                                        // 15
    UDT_FIELD(kShortAtLeast0, kI16, crossLearnAmount),                      // 16
    UDT_FIELD(kShortZeroOne, kI16, ignoreType),                             // 17
    UDT_FIELD(kShortPercent, kI16, contrastPercent),                        // 18
    UDT_FIELD(kShortPercent, kI16, builtinFramePercent),                    // 19
    UDT_FIELD(kShort, kI16, phonemeRecSearchType),                          // 20
    UDT_FIELD(kShort, kI16, sanitize),                                      // 21
    UDT_FIELD(kFloat, kF32, durationFactorMin),                             // 22
    UDT_FIELD(kFloat, kF32, durationFactorMax),                             // 23
    UDT_FIELD(kFloat, kF32, popThresh),                                     // 24
    UDT_FIELD(kShort, kI16, dbaFilter),                                     // 25
    UDT_FIELD(kFloat, kF32, targetSNR),                                     // 26
    UDT_FIELD(kLowBits8, kU8, useLeadingFeatures),                          // 27
    UDT_CHECK(kCheck, 0x1),                                                 // 28
    UDT_CHECK(kCheck, 0x2),                                                 // 29
    UDT_CHECK(kCheck, 0x4),                                                 // 30
    UDT_CHECK(kCheck, 0x8),                                                 // 31
    UDT_CHECK(kCheck, 0x10),                                                // 32
    UDT_CHECK(kCheck, 0x20),                                                // 33
    UDT_CHECK(kCheck, 0x40),                                                // 34
    UDT_CHECK(kCheck, 0x80),                                                // 35
    UDT_CHECK(kCheckNegative, 0x100),                                       // 36
    UDT_CHECK(kCheck, 0x400),                                               // 37
    UDT_FIELD(kShortAtLeast1, kI16, finalEpochs),                           // 38
    UDT_FIELD(kShortAtLeast1, kI16, crossEpochs),                           // 39
    UDT_FIELD(kFloatAtLeast0, kF32, finalLearningRate),                     // 40
    UDT_FIELD(kFloatAtLeast0, kF32, crossLearningRate),                     // 41
    UDT_FIELD(kFloatAtLeast0, kF32, crossDropout),                          // 42
    UDT_FIELD(kShortAtLeast0, kI16, floatTrainer),                          // 43
    UDT_FIELD(kDebugLetter, kU16, debugPrintMode),                          // 44
};

#undef UDT_FIELD
#undef UDT_NONZERO
#undef UDT_CHECK

// T has to follow the row's storage; a wider type would also read or overwrite the neighbouring
// field.
template <class T>
T& fieldAt(UdtObject* udt, std::size_t offset) {
  // The step through char* makes the offset count bytes instead of whole UdtObjects.
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(udt) + offset);
}

// Truncated toward zero, the value fits an i16.
bool fitsShort(float v) { return v > -32769.0f && v < 32768.0f; }
// The bounds are open because the test is on the truncated value: -0.5 passes and is kept as 0,
// 65535.5 is kept as 65535, while -1 and 65536 are refused.
bool fitsUshort(float v) { return v > -1.0f && v < 65536.0f; }

// The refusal of a value the key's rule does not accept, or NULL.
const char* refusal(const KeyRule& k, float v) {
  // Expects a finite value: kvrUdtConfigSet turns NaN and infinities away first, since rules such
  // as kFloat would let them through.
  switch (k.rule) {
    case Rule::kShort:
      return fitsShort(v) ? nullptr : text::kSetShort;
    case Rule::kShortNonZero:
      // Zero is tested on the truncated value and before the range, so 0.7 and -0.7 get the key's
      // own message about zero, and 40000 gets the one about the range.
      if (satTrunc<std::int32_t>(v) == 0) return k.zeroRefusal;
      return fitsShort(v) ? nullptr : text::kSetShort;
    case Rule::kShortAtLeast0:
      // The sign is tested before truncation: -0.5 is refused although it would have been kept as
      // 0.
      if (v < 0.0f) return text::kSetNotNegative;
      return fitsShort(v) ? nullptr : text::kSetShort;
    case Rule::kShortAtLeast1:
      // 0.9 is refused, while 1.5 passes and is kept as 1.
      if (v < 1.0f) return text::kSetAtLeastOne;
      return fitsShort(v) ? nullptr : text::kSetShort;
    case Rule::kShortZeroOne:
    case Rule::kByteZeroOne:
      // An exact comparison, so 0.5 is refused and not truncated to 0.
      return v == 0.0f || v == 1.0f ? nullptr : text::kSetZeroOne;
    case Rule::kShortPercent:
      // Compared untruncated: 99.5 is refused although its whole part is 99.
      return v >= 0.0f && v <= 99.0f ? nullptr : text::kSetPercent;
    case Rule::kUshortNonZero:
      if (satTrunc<std::int32_t>(v) == 0) return k.zeroRefusal;
      return fitsUshort(v) ? nullptr : text::kSetUshort;
    case Rule::kUshort:
      return fitsUshort(v) ? nullptr : text::kSetUshort;
    case Rule::kUlong:
      // The limit is 2^64, which a float holds exactly. The largest float below it still fits a
      // u64, so the strict comparison is enough to keep the conversion in range.
      return v >= 0.0f && v < 18446744073709551616.0f ? nullptr : text::kSetLong;
    case Rule::kFloatAtLeast0:
      return v >= 0.0f ? nullptr : text::kSetNotNegative;
    case Rule::kCheckNegative:
      // Zero itself is refused here as well as positive values.
      return v < 0.0f ? nullptr : text::kSetPoorRecordings;
    // These five rules take any finite value; the low-bit ones are cut down later, in keptValue.
    case Rule::kLowBits16:
    case Rule::kLowBits8:
    case Rule::kDebugLetter:
    case Rule::kFloat:
    case Rule::kCheck:
      return nullptr;
  }
  return nullptr;
}

// For example, 65636 masked with 0xFFFF leaves 100, and 257 masked with 0xFF leaves 1.
std::uint32_t unsignedLowBits(float v, std::uint32_t mask) { return satTrunc<std::uint32_t>(v) & mask; }

// The value as its field keeps it: keys 10, 27 and 44 keep low bits of the
// unsigned truncation, every other integer field the value truncated.
double keptValue(Rule rule, float v) {
  // The result is a double because it holds any float and any 32-bit integer exactly, so nothing
  // is rounded before store converts to the field's type.
  switch (rule) {
    case Rule::kLowBits16:
      return unsignedLowBits(v, 0xFFFF);
    case Rule::kLowBits8:
    case Rule::kDebugLetter:
      return unsignedLowBits(v, 0xFF);
    default:
      // Passed on with its fraction; for integer fields the truncation happens in store.
      return v;
  }
}

// Must run after refusal has accepted the value. Key 18 set to 12.7 passes the percent rule, is
// handed on as 12.7 and ends in the i16 field as 12.
void store(UdtObject* udt, const KeyRule& k, float v) {
  const double kept = keptValue(k.rule, v);
  switch (k.storage) {
    case Storage::kI16:
      fieldAt<std::int16_t>(udt, k.offset) = satTrunc<std::int16_t>(kept);
      break;
    case Storage::kU16:
      fieldAt<std::uint16_t>(udt, k.offset) = satTrunc<std::uint16_t>(kept);
      break;
    case Storage::kU64:
      fieldAt<std::uint64_t>(udt, k.offset) = satTrunc<std::uint64_t>(kept);
      break;
    case Storage::kU8:
      fieldAt<std::uint8_t>(udt, k.offset) = satTrunc<std::uint8_t>(kept);
      break;
    case Storage::kF32:
      // Key 10 also ends here: its masked whole number goes back into a float, so 1000.7 is stored
      // as 1000.0.
      fieldAt<float>(udt, k.offset) = static_cast<float>(kept);
      break;
    // Check rows carry offset 0, so writing through them would overwrite the start of the object;
    // kvrUdtConfigSet sends these keys to the check block instead.
    case Storage::kCheckBlock:
      break;
  }
}

// The inverse of store: the same storage tag picks the width, and the result is widened to float.
float load(UdtObject* udt, const KeyRule& k) {
  switch (k.storage) {
    case Storage::kI16:
      return fieldAt<std::int16_t>(udt, k.offset);
    case Storage::kU16:
      return fieldAt<std::uint16_t>(udt, k.offset);
    case Storage::kU64:
      // A float has 24 significant bits, so a large count can be rounded here. A limit set through
      // kvrUdtConfigSet was a float to begin with and comes back as set, apart from a dropped
      // fraction.
      return static_cast<float>(fieldAt<std::uint64_t>(udt, k.offset));
    case Storage::kU8:
      return fieldAt<std::uint8_t>(udt, k.offset);
    // Meant for kF32. Check keys would also land here, at offset 0, so kvrUdtConfigGet has to
    // branch off before calling.
    default:
      return fieldAt<float>(udt, k.offset);
  }
}

// Check thresholds live in the phoneme recogniser, not in UdtObject, so both config calls ask this
// before they use a row's offset.
bool isCheckKey(const KeyRule& k) { return k.storage == Storage::kCheckBlock; }

}  // namespace

namespace kvr {

// For a newly made object: it overwrites the cache and feature pointers without freeing what they
// held. The three engine handles are left to the caller, and the check thresholds are not touched.
void udtSetDefaults(UdtObject* udt, std::uint64_t samplerate) {
  udt->paramAStart = -1100;
  // With one value each for A and B the lists hold just -1100 and 850, the steps have no effect,
  // and udtAddTuneData stops after its first chunk.
  udt->numParamA = 1;
  udt->paramAStep = 20;
  udt->paramBStart = 850;
  udt->numParamB = 1;
  udt->paramBStep = 100;
  udt->ivAmount = 200;
  // Chunks after the first get ivAmount / numChunks, here 200 / 20 = 10.
  udt->numChunks = 20;
  udt->tuneMemoryLimit = 20000000;
  udt->tuneScoreOffset = 1000.0f;
  udt->requireSilence = 0;
  udt->samplerate = samplerate;
  udt->paramE = 800.0f;
  udt->paramF = 500.0f;
  udt->paramG = 0.05f;
  udt->triggerLearnAmount = 512;
  // Above 0, so trainSubject makes two passes by default; 0 would leave the final pass alone.
  udt->crossLearnAmount = 16;
  udt->ignoreType = 1;
  udt->contrastPercent = 10;
  udt->builtinFramePercent = 40;
  udt->finalEpochs = 1;
  udt->crossEpochs = 1;
  udt->finalLearningRate = 0.1640625f;
  udt->crossLearningRate = 0.1640625f;
  udt->crossDropout = 0.0f;
  udt->phonemeRecSearchType = 1;
  udt->sanitize = 5;
  // A minimum not above the maximum is what turns duration adjustment on in userSearch; these
  // defaults do.
  udt->durationFactorMin = 0.5f;
  udt->durationFactorMax = 1.25f;
  udt->popThresh = 10.0f;
  udt->dbaFilter = 1;
  udt->targetSNR = 20.0f;
  // The count and the slot array start empty together, and ensureUserSlot relies on a null array
  // meaning no slots.
  udt->numCachedUsers = 0;
  udt->useLeadingFeatures = 0;
  udt->floatTrainer = 0;
  udt->userCache = nullptr;
  udt->featureObject = nullptr;
  udt->debugPrintMode = 0;
}

}  // namespace kvr

KVR_API kvrUdt_t* kvrUdtCreate(kvrSession_t* session, const char* modelFile, const char* phonemeSearchFile,
                               const char* speakerFile, uint16_t enrollmentsPerUser, uint64_t sampleRate) {
  // The comma runs udtFail for its message and then yields nullptr. Nothing has been created yet,
  // so no undo is needed.
  if (enrollmentsPerUser == 0) return udtFail(session, text::kCreateNoEnrollments), nullptr;
  RecogObject* phonemeRecog = nullptr;
  PhonemeSearch* phonemeSearch = nullptr;
  RecogObject* triggerRecog = nullptr;
  // Captures by reference, so each early exit destroys what exists at that moment; handles not
  // reached yet are still null.
  auto undo = [&]() -> kvrUdt_t* {
    kvrRecogDestroy(phonemeRecog);
    kvrPhonemeSearchDestroy(phonemeSearch);
    kvrRecogDestroy(triggerRecog);
    return nullptr;
  };
  phonemeRecog = kvrRecogCreateFromFile(session, modelFile, kRecogBufferSamples, 0, 0);
  if (!phonemeRecog) return undo();
  // The search is built from the recogniser and then attached to it by kvrPhonemeRecogInit, which
  // fixes the order of these three steps.
  phonemeSearch = kvrPhonemeSearchCreateFromFile(session, phonemeRecog, phonemeSearchFile, 1);
  if (!phonemeSearch) return undo();
  if (!kvrPhonemeRecogInit(session, phonemeRecog, phonemeSearch)) return undo();
  // A second recogniser from the same model file: the first is tied to the phoneme search, this
  // one receives the speaker engine.
  triggerRecog = kvrRecogCreateFromFile(session, modelFile, kRecogBufferSamples, 0, 0);
  if (!triggerRecog) return undo();
  // The rates must be equal, there is no resampling here: a 16000 Hz model with a sampleRate of
  // 8000 is refused.
  if (kvrRecogGetSampleRate(session, triggerRecog) != sampleRate) {
    udtFail(session, text::kCreateRate);
    return undo();
  }
  // The speaker engine wants the mode kvrRecogInit would store for it.
  triggerRecog->initMode = RECOG_KEEP_WAVE_WORD_PHONEME;
  if (!kvrSpeakerCreateFromFile(session, triggerRecog, enrollmentsPerUser, speakerFile)) return undo();
  // Allocated after the last step that can fail, so undo never has to deal with it. From here the
  // object owns all three handles, and kvrUdtDestroy releases them.
  auto* udt = DBNew<UdtObject>();
  udt->phonemeRecog = phonemeRecog;
  udt->phonemeSearch = phonemeSearch;
  udt->triggerRecog = triggerRecog;
  udtSetDefaults(udt, sampleRate);
  return udt;
}

KVR_API void kvrUdtDestroy(kvrUdt_t* udt) {
  if (!udt) return;
  // The phoneme recogniser borrows the phoneme search: it goes first.
  kvrRecogDestroy(udt->phonemeRecog);
  kvrPhonemeSearchDestroy(udt->phonemeSearch);
  kvrRecogDestroy(udt->triggerRecog);
  // Null until a feature object has been made, which creation does not do.
  if (udt->featureObject) Mfcc_destroyState(udt->featureObject);
  // The cache is reached through the object, so it has to go before the object's own memory.
  udtCacheFreeAll(udt);
  DBFree(udt);
}

// The tests run from the general to the particular: key before table lookup, finiteness before the
// rule, the rule before any write. A refused value therefore leaves the old setting in place.
KVR_API int kvrUdtConfigSet(kvrSession_t* session, kvrUdt_t* udt, uint32_t key, float value) {
  if (!session) return 0;
  if (!udt) return udtFail(session, text::kSetNoUdt);
  if (key > kLastKey) return udtFail(session, text::kSetUnknownKey);
  if (!std::isfinite(value)) return udtFail(session, text::kSetNotFinite);
  const KeyRule& k = kKeys[key];
  if (const char* why = refusal(k, value)) return udtFail(session, why);
  if (isCheckKey(k)) {
    // Without a phoneme recogniser there is no block to set.
    if (!udt->phonemeRecog) return udtFail(session, text::kSetNoUdt);
    // The outcome is whatever checkParams_set reports, not a fixed 1.
    return checkParams_set(udt->phonemeRecog->checkParams, k.bit, value);
  }
  store(udt, k, value);
  return 1;
}

KVR_API int kvrUdtConfigGet(kvrSession_t* session, kvrUdt_t* udt, uint32_t key, float* value) {
  // Written before any test, so a failing call with a usable pointer leaves 2^63 there instead of
  // the caller's old content.
  if (value) *value = kNotRead;
  if (!session) return 0;
  if (!udt) return udtFail(session, text::kGetNoUdt);
  if (key > kLastReadableKey) return udtFail(session, text::kGetUnknownKey);
  // Tested after the key, so an unknown key is still reported when value is null; the null pointer
  // itself gives 0 without a message.
  if (!value) return 0;
  const KeyRule& k = kKeys[key];
  if (isCheckKey(k)) {
    if (!udt->phonemeRecog) return udtFail(session, text::kGetNoUdt);
    return checkParams_get(udt->phonemeRecog->checkParams, k.bit, value);
  }
  *value = load(udt, k);
  return 1;
}
