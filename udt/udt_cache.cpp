// The per-user enrollment cache of a trigger object: releasing its records,
// checking records read from a file, and the cache file's object lists.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "core/registry.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "udt/udt_object.h"

using namespace kvr;

namespace {

constexpr const char* kUserCacheType = "speaker/userCache1";
constexpr char kNumUsersKey[] = "numUsers";

namespace text {
constexpr const char* kLoadTooManyUsers =
    "kvrUdtCacheLoadFromFile failed: Cache contains more users than kvrUser_t structure allows. Increase users?";
constexpr const char* kLoadTooManyEnrollments =
    "kvrUdtCacheLoadFromFile failed: Cache contains more enrollments than kvrUser_t structure allows. Increase "
    "enrollments?";
constexpr const char* kLoadUnallocated = "kvrUdtCacheLoadFromFile failed: internal error: udtCache unallocated";
constexpr const char* kLoadUnsupported = "kvrUdtCacheLoadFromFile failed: Unsupported udt cache type";
constexpr const char* kLoadNegativeUsers = "kvrUdtCacheLoadFromFile failed: Cache has a negative number of users";
constexpr const char* kLoadNoUserCount = "kvrUdtCacheLoadFromFile failed: numUsers record holds no value";
constexpr const char* kLoadSecondCount = "kvrUdtCacheLoadFromFile failed: Cache has more than one numUsers record";
constexpr const char* kLoadBeyondCount =
    "kvrUdtCacheLoadFromFile failed: Cache contains more user records than its numUsers value";
constexpr const char* kLoadNoUsers = "kvrUdtCacheLoadFromFile failed: kvrUser_t array is NULL";
constexpr const char* kLoadNoEnrollmentArray = "kvrUdtCacheLoadFromFile failed: kvrUser_t entry has no enrollments";
constexpr const char* kLoadCorrupt = "kvrUdtCacheLoadFromFile failed: Cache record is corrupt: ";
constexpr const char* kSaveNoContainer = "kvrUdtCacheSaveToFile failed: can't find userCache container";
}  // namespace text

// Slots in the cache's slot array: its block's size, which also counts slots
// a failed load made beyond numCachedUsers.
std::uint64_t slotCount(const UdtObject* udt) {
  return udt->userCache ? DBMemSize(udt->userCache) / sizeof(speaker_userCache1*) : 0;
}

void freeFeatures(speaker_featCache1& f) {
  DBFree(f.values);
  DBFree(f.rows);
  DBFree(f.frameInfo);
}

// Frees the record's data and empties it whole: its counts, lengths and spans
// go with the arrays, so that a record whose data was freed is written (and
// read back) as an empty one, never as arrays that are absent.
void freeEnrollmentData(speaker_enrollCache1& e) {
  DBFree(e.pronun);
  DBFree(e.sanitizedPronun);
  freeFeatures(e.cleanFeats);
  freeFeatures(e.noisyFeats);
  DBFree(e.segments.segBegin);
  DBFree(e.segments.segEnd);
  DBFree(e.segments.segCat);
  if (e.search) destroyCompiledSearch(e.search);
  DBFree(e.filteredSamples);
  e = speaker_enrollCache1{};
}

bool terminated(const char* text, std::uint16_t length) { return length == 0 || text[length - 1] == '\0'; }

bool featuresValid(const speaker_featCache1& f, std::uint16_t featDim, bool needInfo, const char* which, char* reason,
                   std::size_t size) {
  const std::uint64_t values = std::uint64_t{f.numFrames} * f.featDim;
  if (f.numValues != values || f.shape[0] != f.numFrames || f.shape[1] != f.featDim)
    return failWithReason(reason, size, "%s features: %u frames of %u values but %u values", which, f.numFrames,
                          f.featDim, f.numValues);
  if (f.numFrames > 0 && featDim != 0 && f.featDim != featDim)
    return failWithReason(reason, size, "%s features of %u values, not %u", which, f.featDim, featDim);
  if (needInfo ? f.numFrameInfo != f.numFrames : f.numFrameInfo != 0 && f.numFrameInfo != f.numFrames)
    return failWithReason(reason, size, "%s features: %u frame values for %u frames", which, f.numFrameInfo,
                          f.numFrames);
  return true;
}

bool enrollmentValid(const speaker_enrollCache1& e, std::uint16_t featDim, std::uint32_t categories, char* reason,
                     std::size_t size) {
  if (!terminated(e.pronun, e.pronunLen) || !terminated(e.sanitizedPronun, e.sanitizedLen))
    return failWithReason(reason, size, "unterminated pronunciation");
  if (e.segmentStart != 0 || e.segmentStartFrame != 0 || e.segmentLength < 0 ||
      !(0 <= e.speechStart && e.speechStart <= e.speechEnd && e.speechEnd <= e.segmentLength))
    return failWithReason(reason, size, "speech span %d..%d outside the segment of %d samples", e.speechStart,
                          e.speechEnd, e.segmentLength);
  if (!featuresValid(e.cleanFeats, featDim, true, "clean", reason, size) ||
      !featuresValid(e.noisyFeats, featDim, false, "noisy", reason, size))
    return false;
  const std::uint32_t frames = e.cleanFeats.numFrames;
  if (e.noisyFeats.numFrames != frames)
    return failWithReason(reason, size, "%u noisy frames for %u clean ones", e.noisyFeats.numFrames, frames);
  if (!(0 <= e.speechStartFrame && e.speechStartFrame <= e.speechEndFrame && e.speechEndFrame <= e.segmentFrames &&
        static_cast<std::uint32_t>(e.segmentFrames) <= frames))
    return failWithReason(reason, size, "speech frames %d..%d outside the %d segment frames of %u", e.speechStartFrame,
                          e.speechEndFrame, e.segmentFrames, frames);
  const speaker_segCache1& g = e.segments;
  for (std::uint32_t i = 0; i < g.numSegments; ++i) {
    if (g.segBegin[i] > g.segEnd[i] || g.segEnd[i] > frames)
      return failWithReason(reason, size, "segment %u spans frames %u..%u of %u", i, g.segBegin[i], g.segEnd[i],
                            frames);
    if (categories != 0 && g.segCat[i] >= categories)
      return failWithReason(reason, size, "segment %u has category %u of %u", i, g.segCat[i], categories);
  }
  if (e.numSearches > 1) return failWithReason(reason, size, "%u searches", e.numSearches);
  if (e.numSearches == 1) {
    char why[96] = "";
    if (!validateCompiledSearch(e.search, why, sizeof why))
      return failWithReason(reason, size, "search: %s", why);
  }
  return true;
}

// The record of the list entry, when it is one of the cache's own.
bool isCacheRecord(const UdtObject* udt, const void* record) {
  for (std::uint64_t i = 0; i < slotCount(udt); ++i)
    if (record && udt->userCache[i] == record) return true;
  return false;
}

ObjHandle* referTo(const TypeEntry* type, void* record) {
  auto* h = DBNew<ObjHandle>();
  h->type = type;
  h->record = record;
  return h;
}

}  // namespace

namespace kvr {

void udtCacheFreeEnrollment(UdtObject* udt, std::uint16_t u, std::uint16_t k) {
  if (!udt || !udt->userCache || u >= slotCount(udt)) return;
  speaker_userCache1* user = udt->userCache[u];
  if (!user || k >= user->numEnrollments || !user->enrollments) return;
  freeEnrollmentData(user->enrollments[k]);
}

void udtCacheFreeUser(UdtObject* udt, std::uint16_t u) {
  if (!udt || !udt->userCache || u >= slotCount(udt)) return;
  speaker_userCache1* user = udt->userCache[u];
  if (!user) return;
  if (user->enrollments) {
    for (std::uint16_t k = 0; k < user->numEnrollments; ++k) freeEnrollmentData(user->enrollments[k]);
    DBFree(user->enrollments);
  }
  DBFree(user);
  udt->userCache[u] = nullptr;
}

void udtCacheFreeAll(UdtObject* udt) {
  if (!udt || !udt->userCache) return;
  const std::uint64_t n = slotCount(udt);
  for (std::uint64_t u = 0; u < n; ++u) udtCacheFreeUser(udt, static_cast<std::uint16_t>(u));
  DBFreeAndNull(udt->userCache);
}

int udtUserFullyCached(const kvrUser_t* users, const UdtObject* udt, std::uint16_t u) {
  if (!users || !udt || u >= slotCount(udt) || !udt->userCache[u]) return 0;
  const kvrUser_t& user = users[u];
  const speaker_userCache1* cached = udt->userCache[u];
  if (user.numEnrollments == 0 || !user.enrollments || cached->numEnrollments < user.numEnrollments) return 0;
  for (std::uint16_t k = 0; k < user.numEnrollments; ++k)
    if (user.enrollments[k].audioSignature == 0 || cached->enrollments[k].audioSignature == 0) return 0;
  return 1;
}

char* pronunLogScramble(const char* text) {
  if (!text) return nullptr;
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t n = std::strlen(text);
  auto* out = DBAllocArray<char>(2 * n + 1);
  // Each byte is mixed with its position before it is written out, so the
  // same phone does not give the same digits everywhere.
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ (0x5Bu + 37u * i));
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  out[2 * n] = '\0';
  return out;
}

bool userCache_validate(const speaker_userCache1* user, std::uint16_t featDim, std::uint32_t categories,
                        char* reason, std::size_t size) {
  if (!user) return failWithReason(reason, size, "no record");
  if (user->numEnrollments > 0 && !user->enrollments) return failWithReason(reason, size, "no enrollments");
  if (user->bestIdx < -1 || user->bestIdx >= static_cast<std::int32_t>(user->numEnrollments))
    return failWithReason(reason, size, "best enrollment %d of %u", user->bestIdx, user->numEnrollments);
  char why[160] = "";
  for (std::uint16_t k = 0; k < user->numEnrollments; ++k)
    if (!enrollmentValid(user->enrollments[k], featDim, categories, why, sizeof why))
      return failWithReason(reason, size, "enrollment %u: %s", k, why);
  return true;
}

int udtCacheLoadFromObjects(kvrSession_t* session, kvrUser_t* users, std::uint16_t numUsers, UdtObject* udt,
                            ObjListNode* list) {
  if (!users) {
    objListDestroy(session, list);
    return udtFail(session, text::kLoadNoUsers);
  }
  // What the checks and enrollment will feed the cached frames to.
  std::uint16_t featDim = 0;
  std::uint32_t categories = 0;
  if (udt->phonemeRecog && udt->phonemeRecog->modelInfo) {
    featDim = udt->phonemeRecog->modelInfo->featDim;
    if (const nn_cnnC* net = udt->phonemeRecog->modelInfo->net) categories = net->dims[2];
  }
  std::uint16_t k = 0;
  const char* failure = nullptr;
  char reason[200] = "";
  const bool ok = objListConsume(session, list, [&](ObjHandle* h) {
    const char* type = h->type ? Obj_typeName(h->type) : "";
    if (std::strcmp(type, "keyed/s32") == 0) {
      const auto* keyed = static_cast<const keyed_s32*>(h->record);
      if (!keyed || keyed->one != 1 || keyed->keyLength != sizeof kNumUsersKey ||
          std::memcmp(keyed->key, kNumUsersKey, sizeof kNumUsersKey) != 0)
        return true;
      if (keyed->valueCount == 0) return failure = text::kLoadNoUserCount, false;
      if (udt->userCache) return failure = text::kLoadSecondCount, false;
      const std::int32_t n = keyed->values[0];
      if (n < 0) return failure = text::kLoadNegativeUsers, false;
      if (n > numUsers) return failure = text::kLoadTooManyUsers, false;
      // At least one slot, so that the cache counts as active from here on.
      udt->userCache = DBAllocArray<speaker_userCache1*>(n > 0 ? n : 1);
      return true;
    }
    if (std::strcmp(type, kUserCacheType) == 0) {
      if (!udt->userCache) return failure = text::kLoadUnallocated, false;
      if (k >= slotCount(udt) || k >= numUsers) return failure = text::kLoadBeyondCount, false;
      auto* user = static_cast<speaker_userCache1*>(h->record);
      if (!userCache_validate(user, featDim, categories, reason, sizeof reason))
        return failure = text::kLoadCorrupt, false;
      kvrUser_t& caller = users[k];
      if (caller.numEnrollments < user->numEnrollments) return failure = text::kLoadTooManyEnrollments, false;
      if (user->numEnrollments > 0 && !caller.enrollments) return failure = text::kLoadNoEnrollmentArray, false;
      // An empty record stands for a slot that held nothing when saved.
      if (user->numEnrollments > 0) udt->userCache[k] = static_cast<speaker_userCache1*>(ObjHandle_take(h));
      for (std::uint16_t e = 0; e < user->numEnrollments; ++e)
        caller.enrollments[e].audioSignature = udt->userCache[k]->enrollments[e].audioSignature;
      ++k;
      return true;
    }
    return failure = text::kLoadUnsupported, false;
  });
  if (!ok) {
    if (failure == text::kLoadCorrupt)
      reportFailure(session, {failure, reason});
    else
      reportFailure(session, {failure});
    return 0;
  }
  udt->numCachedUsers = k;
  return 1;
}

ObjListNode* udtCacheToObjects(kvrSession_t* session, UdtObject* udt) {
  keyed_s32 count{};
  char key[sizeof kNumUsersKey];
  std::memcpy(key, kNumUsersKey, sizeof key);
  std::int32_t value = udt->numCachedUsers;
  count.key = key;
  count.values = &value;
  count.one = 1;
  count.keyLength = sizeof key;
  count.valueCount = 1;
  auto* head = DBNew<ObjListNode>();
  // A failed lookup keeps its own text.
  if (!objListStart(session, &head->handle, "keyed/s32", &count)) {
    objListDestroy(session, head);
    return nullptr;
  }
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, kUserCacheType, &type) != 0) {
    objListDestroy(session, head);
    reportFailure(session, {text::kSaveNoContainer});
    return nullptr;
  }
  ObjListNode* tail = head;
  for (std::uint16_t u = 0; u < udt->numCachedUsers; ++u) {
    speaker_userCache1* user = udt->userCache ? udt->userCache[u] : nullptr;
    if (!user) {
      // An empty slot keeps its place: the loader fills slots in file order.
      user = DBNew<speaker_userCache1>();
      user->bestIdx = -1;
    }
    tail->next = DBNew<ObjListNode>();
    tail = tail->next;
    tail->handle = referTo(type, user);
  }
  return head;
}

void udtCacheListRelease(kvrSession_t* session, const UdtObject* udt, ObjListNode* list) {
  for (ObjListNode* n = list; n; n = n->next)
    if (n->handle && isCacheRecord(udt, n->handle->record)) n->handle->record = nullptr;
  objListDestroy(session, list);
}

}  // namespace kvr
