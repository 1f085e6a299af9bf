// Checking a user's enrollment recordings for a user-defined trigger, and
// reading back the values the checks measured.
#include <cstdint>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
#include "core/session.h"
#include "kvr.h"
#include "platform/platform.h"
#include "speaker/base/checkparams.h"
#include "speaker/enroll_checks.h"
#include "speaker/enroll_store.h"
#include "speaker/pronun_quality.h"
#include "udt/udt_object.h"
#include "udt/udt_wave_cache.h"

using namespace kvr;

namespace {

// The first and last keys of the measured values. kvrUdtCheckValueGet subtracts the first to index
// kValueBits, so the table needs one entry for each key in between.
constexpr std::int32_t kFirstValueKey = UDT_ENERGY_MIN;
constexpr std::int32_t kLastValueKey = UDT_VOWEL_DUR;
// The check bit of each value key from 28: bits 0x1 to 0x100, then 0x400 (the
// spot check 0x200 has no key).
constexpr std::uint16_t kValueBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400};

// Its slot count, 65535 + 1, would wrap to 0 in the 16-bit numCachedUsers, and a 16-bit loop up to
// it would not end.
constexpr std::uint16_t kNoUser = 65535;  // a user index the cache cannot count

namespace text {
constexpr const char* kCheckNoUdt = "kvrUdtCheckEnrollments failed: UDT object not found";
constexpr const char* kCheckNoRecog = "kvrUdtCheckEnrollments failed: UDT phoneme recognizer object not found";
constexpr const char* kCheckNoUsers = "kvrUdtCheckEnrollments failed: UDT user object not found";
constexpr const char* kCheckNoEnrollments = "kvrUdtCheckEnrollments failed: No enrollments for user";
constexpr const char* kCheckUserIndex = "kvrUdtCheckEnrollments failed: user index out of range";
constexpr const char* kCheckNoFeatures =
    "kvrUdtCheckEnrollments failed: No feature object available. Perhaps no enrollment audio exists in user_t "
    "structure for current user?";
constexpr const char* kValueNoUdt = "kvrUdtValueGet failed: udt object not found";
constexpr const char* kValueUnavailable =
    "kvrUdtCheckValueGet failed: Feedback check values unavailable; Maybe kvrUdtCheckEnrollments was not called, "
    "failed, or encountered a poor recording?";
constexpr const char* kValueUnknownKey = "kvrUdtCheckValueGet failed: unknown option";
constexpr const char* kValueNoArray = "kvrUdtCheckValueGet failed: value array is NULL";
constexpr const char* kValueTooMany =
    "kvrUdtCheckValueGet failed: count is larger than the number of recordings checked";
}  // namespace text

// The index needs its own start value because 0 would name the first enrollment as chosen;
// negative means none.
speaker_userCache1* newEmptyUser() {
  auto* user = DBNew<speaker_userCache1>();
  user->bestIdx = -1;  // no phone string chosen yet
  return user;
}

// Makes slot u hold a user record: the slot array grows to u + 1 slots (never
// shrinks: a failed load may have made more), each new or empty slot up to u
// getting an empty record.
void ensureUserSlot(UdtObject* udt, std::uint16_t u) {
  // The real number of slots comes from the memory block, not from numCachedUsers, which can be
  // lower.
  const std::uint64_t slots = udt->userCache ? DBMemSize(udt->userCache) / sizeof(speaker_userCache1*) : 0;
  if (slots < std::uint64_t{u} + 1) {
    // With no array and u = 2 this makes 3 slots. The new ones are nulled at once, because the
    // loop below tells an empty slot by its null pointer.
    udt->userCache = static_cast<speaker_userCache1**>(
        DBRealloc(udt->userCache, (std::uint64_t{u} + 1) * sizeof(speaker_userCache1*)));
    for (std::uint64_t i = slots; i <= u; ++i) udt->userCache[i] = nullptr;
  }
  // When u is already counted, just that slot is looked at. Otherwise the fill starts at the first
  // uncounted slot, so every slot below the new count gets a record: with 1 counted user and u =
  // 3, slots 1 to 3.
  const std::uint16_t from = u < udt->numCachedUsers ? u : udt->numCachedUsers;
  for (std::uint16_t i = from; i <= u; ++i)
    if (!udt->userCache[i]) udt->userCache[i] = newEmptyUser();
  // The count never goes down here; u = 0 with 4 counted users leaves it at 4.
  if (u >= udt->numCachedUsers) udt->numCachedUsers = static_cast<std::uint16_t>(u + 1);
}

// Brings user record u to n enrollment records: new ones empty, surplus ones
// freed and no longer counted.
void resizeEnrollments(UdtObject* udt, std::uint16_t u, std::uint16_t n) {
  speaker_userCache1* user = udt->userCache[u];
  // Shrinking keeps the array's memory and frees just the contents of the surplus records. After
  // going from 5 to 3, a return to 5 starts at old = 3 and zeroes records 3 and 4, so no freed
  // pointer is taken up again.
  if (n > user->numEnrollments) {
    const std::uint16_t old = user->numEnrollments;
    user->enrollments = static_cast<speaker_enrollCache1*>(
        DBRealloc(user->enrollments, std::uint64_t{n} * sizeof(speaker_enrollCache1)));
    std::memset(user->enrollments + old, 0, static_cast<std::size_t>(n - old) * sizeof(speaker_enrollCache1));
  } else {
    for (std::uint16_t k = n; k < user->numEnrollments; ++k) udtCacheFreeEnrollment(udt, u, k);
  }
  // Set after the loop above, which still needs the old count as its end.
  user->numEnrollments = n;
  // A choice pointing at a dropped enrollment is withdrawn, so bestIdx stays below the count or is
  // negative.
  if (user->bestIdx >= n) user->bestIdx = -1;
}

// The sign of index must match the format: 0 or more for one with %i and %s, negative for one with
// %s alone. The scrambled copy is released on return.
void logScrambled(const char* format, int index, const char* text) {
  const Owned<char> scrambled(pronunLogScramble(text ? text : ""));
  if (index >= 0)
    plat_logPrint(kLogInfo, kLogTag, format, index, scrambled.get());
  else
    plat_logPrint(kLogInfo, kLogTag, format, scrambled.get());
}

// The pronunciation summary that debugPrintMode 'a', 'b', 'C' or 'D' asks for,
// every phone string scrambled.
void logPronunciationSummary(const UdtObject* udt, const speaker_userCache1& user) {
  // The letter arrives through key 44 as a number, for instance 97 for 'a' or 68 for 'D'; the
  // default 0 logs nothing.
  const auto mode = static_cast<char>(udt->debugPrintMode);
  if (mode != 'a' && mode != 'b' && mode != 'C' && mode != 'D') return;
  plat_logPrint(kLogInfo, kLogTag, "\nPronunciation Summary:\n");
  // The capital letters add a line per enrollment, and 'D' its sanitized form too. The best entry
  // is logged in all four modes.
  if (mode == 'C' || mode == 'D') {
    for (std::uint16_t k = 0; k < user.numEnrollments; ++k) {
      logScrambled("\tpronun %i: %s\n", k, user.enrollments[k].pronun);
      if (mode == 'D') logScrambled("\tsanitizedPronun %i: %s\n", k, user.enrollments[k].sanitizedPronun);
    }
  }
  // Needs bestIdx to be 0 or more, so kvrUdtCheckEnrollments calls this just when a phone string
  // was chosen.
  const speaker_enrollCache1& best = user.enrollments[user.bestIdx];
  plat_logPrint(kLogInfo, kLogTag, "\tbestIdx: %i\n", user.bestIdx);
  logScrambled("\tbestPronun: %s\n", -1, best.pronun);
  if (mode == 'b') logScrambled("\tbestSanitizedPronun: %s\n", -1, best.sanitizedPronun);
}

}  // namespace

// Works in three stages: cache each recording with its phone string, score them all together, then
// turn the measurements into flags and a quality. A return of 1 means the check ran, not that the
// recordings are good; that is told by summary, flags and quality.
KVR_API int kvrUdtCheckEnrollments(kvrSession_t* session, kvrUdt_t* udt, kvrUser_t* users, uint16_t userIndex,
                                   uint64_t* summary, uint64_t* flags, float* quality) {
  // The outputs get their failure values first, so an early exit leaves all bits set and a quality
  // of 0.5.
  if (summary) *summary = ~std::uint64_t{0};
  if (quality) *quality = 0.5f;
  if (!udt) return udtFail(session, text::kCheckNoUdt);
  RecogObject* r = udt->phonemeRecog;
  if (!r || !r->modelInfo) return udtFail(session, text::kCheckNoRecog);
  if (!users) return udtFail(session, text::kCheckNoUsers);
  if (userIndex == kNoUser) return udtFail(session, text::kCheckUserIndex);
  const kvrUser_t& caller = users[userIndex];
  const std::uint16_t n = caller.numEnrollments;
  if (n == 0) return udtFail(session, text::kCheckNoEnrollments);
  // Flags are ORed into entries that start from 0, whatever the caller left.
  if (flags) std::memset(flags, 0, std::size_t{n} * sizeof(std::uint64_t));

  // The slot must exist before its enrollments are resized, and both must be done before the
  // reference below is taken.
  ensureUserSlot(udt, userIndex);
  resizeEnrollments(udt, userIndex, n);
  speaker_userCache1& user = *udt->userCache[userIndex];
  for (std::uint16_t k = 0; k < n; ++k) {
    if (!kvrCacheWaveAndPronun(session, udt, users, userIndex, k)) return 0;
    // The summary keeps all its bits set on this path, which includes the poor-recording bit, and
    // the scoring is skipped.
    if (!user.enrollments[k].pronun) {
      // No phone string at all: every recording is a poor one.
      if (flags)
        for (std::uint16_t i = 0; i < n; ++i) flags[i] |= kCheckPoorRecordings;
      if (quality) *quality = 0.0f;
      return 1;
    }
  }
  if (!udt->featureObject) return udtFail(session, text::kCheckNoFeatures);

  // The values of the previous check are replaced by one block of kCheckParamCount floats per
  // recording, block k starting at k * kCheckParamCount. kvrUdtCheckValueGet later works out the
  // number of recordings from the size of this memory.
  DBFree(r->checkValues);
  r->checkValues = DBAllocArray<float>(std::uint64_t{n} * kCheckParamCount);
  for (std::uint16_t k = 0; k < n; ++k) checkParams_clear(r->checkValues + std::uint64_t{k} * kCheckParamCount);

  std::uint32_t word = 0;
  // The scoring fills 32-bit results while callers get 64-bit flags, so a scratch array stands
  // between them, made just when flags are wanted.
  const Owned<std::uint32_t[]> scratch(flags ? DBAllocArray<std::uint32_t>(n) : nullptr);
  EnrollmentChecks checks;
  checks.params = r->checkParams;
  checks.values = r->checkValues;
  checks.summary = &word;
  checks.results = scratch.get();
  scorePronunOnWaves(nullptr, &user, udt->featureObject, 0, r->modelInfo->names, r->modelInfo->net,
                     satTrunc<std::int32_t>(udt->paramE), satTrunc<std::int32_t>(udt->paramF),
                     static_cast<std::uint16_t>(udt->sanitize), 0, &checks, r->modelInfo->defaultSpotParam,
                     udt->paramG);

  std::uint64_t result = word;
  // Still no chosen phone string after scoring: the summary and every recording are marked poor,
  // and quality stays at 0.5.
  if (user.bestIdx < 0) {
    result |= kCheckPoorRecordings;
    if (flags)
      for (std::uint16_t i = 0; i < n; ++i) flags[i] |= kCheckPoorRecordings;
  } else {
    if (quality) {
      // With sanitize at 0 no sanitized string is passed, even if the cache has one.
      const char* best = udt->sanitize != 0 ? user.enrollments[user.bestIdx].sanitizedPronun : nullptr;
      *quality = pronunTokenScore(best, &user, udt->samplerate);
    }
    logPronunciationSummary(udt, user);
  }
  if (summary) *summary = result;
  if (flags)
    for (std::uint16_t i = 0; i < n; ++i) flags[i] |= scratch[i];
  return 1;
}

KVR_API int kvrUdtCheckValueGet(kvrSession_t* session, kvrUdt_t* udt, int32_t key, float* values, uint16_t count) {
  if (!session) return 0;
  if (!udt) return udtFail(session, text::kValueNoUdt);
  const RecogObject* r = udt->phonemeRecog;
  if (!r || !r->checkValues) return udtFail(session, text::kValueUnavailable);
  if (key < kFirstValueKey || key > kLastValueKey) return udtFail(session, text::kValueUnknownKey);
  // Asking for nothing succeeds, and is tested before the pointer so that a null array is accepted
  // with a count of 0.
  if (count == 0) return 1;
  if (!values) return udtFail(session, text::kValueNoArray);
  // The blocks were sized by the check that made them.
  const std::uint64_t blocks = DBMemSize(r->checkValues) / (sizeof(float) * kCheckParamCount);
  if (count > blocks) return udtFail(session, text::kValueTooMany);
  // Key 28 takes entry 0, bit 0x1; key 37 takes entry 9, bit 0x400.
  const std::uint16_t bit = kValueBits[key - kFirstValueKey];
  for (std::uint16_t i = 0; i < count; ++i)
    checkParams_get(r->checkValues + std::uint64_t{i} * kCheckParamCount, bit, &values[i]);
  return 1;
}
