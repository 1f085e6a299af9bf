// The files of a user-defined trigger: the enrolled trigger written as an
// ordinary search file and recogniser file (also straight from a speaker
// combination), and the enrollment cache written and read back.
#include <cstdint>

#include "core/container.h"
#include "core/session.h"
#include "kvr.h"
#include "platform/platform.h"
#include "recog/recog.h"
#include "recog/recog_save.h"
#include "recog/search.h"
#include "udt/udt_object.h"

using namespace kvr;

namespace {

namespace text {
constexpr const char* kSaveSearchWrite = "kvrUdtSaveToFile failed: failed to write search to file";
constexpr const char* kSaveRecogWrite = "kvrUdtSaveToFile failed: failed to write recognizer to file";
constexpr const char* kSaveNoSearch = "kvrUdtSaveToFile failed: search object not found";
constexpr const char* kSaveNoRecog = "kvrUdtSaveToFile failed: recog object not found";
constexpr const char* kCombineNoRecog = "kvrSpeakerCombineAndSaveToFile failed: recog object not found";
constexpr const char* kCacheSaveNoUdt = "kvrUdtCacheSaveToFile failed: Udt object not found.";
constexpr const char* kCacheSaveNoUsers = "kvrUdtCacheSaveToFile failed: Number of users cannot be zero";
constexpr const char* kCacheSaveNoFile = "kvrUdtCacheSaveToFile failed: file name is NULL";
constexpr const char* kCacheSaveWrite = "kvrUdtCacheSaveToFile failed: can't open file for writing";
constexpr const char* kLoadNoUdt = "kvrUdtCacheLoadFromFile failed: Udt object not found.";
constexpr const char* kLoadNoFile = "kvrUdtCacheLoadFromFile failed: file name is NULL";
constexpr const char* kLoadRead = "kvrUdtCacheLoadFromFile failed: Failed to read udt cache file.";
constexpr const char* kLoadActive =
    "kvrUdtCacheLoadFromFile failed: User cache is active. It must be empty to load from file.";
}  // namespace text

}  // namespace

KVR_API int kvrUdtSaveToFile(kvrSession_t* session, kvrSearch_t* search, kvrRecog_t* recog, const char* searchFile,
                             const char* recogFile) {
  if (!session) return 0;
  // The search file carries the recogniser's delay and model value, so both
  // are needed for it.
  if (searchFile && !search) return udtFail(session, text::kSaveNoSearch);
  if ((searchFile || recogFile) && (!recog || !recog->modelInfo)) return udtFail(session, text::kSaveNoRecog);
  if (searchFile) {
    ObjListNode* list = searchToObjects(session, search, recog->modelInfo->defaultSpotParam,
                                        static_cast<float>(recog->delayMs));
    // A search that cannot be turned into records is not written as an empty file.
    const bool written = list && kvrObjWrite(session, list, searchFile) == 0;
    objListDestroy(session, list);
    if (!written) return udtFail(session, text::kSaveSearchWrite);
  }
  if (!recogFile) return 1;
  ObjListNode* list = recogToObjects(session, recog, recog->modelInfo->net, search);
  const bool written = list && kvrObjWrite(session, list, recogFile) == 0;
  objListDestroy(session, list);
  if (!written) return udtFail(session, text::kSaveRecogWrite);
  return 1;
}

KVR_API int kvrRecogSearchSaveToFile(kvrSession_t* session, kvrSearch_t* search, kvrRecog_t* recog,
                                     const char* searchFile, const char* recogFile) {
  return kvrUdtSaveToFile(session, search, recog, searchFile, recogFile);
}

KVR_API kvrSearch_t* kvrSpeakerCombineAndSaveToFile(kvrSession_t* session, kvrRecog_t* recog, kvrSearch_t* first,
                                                    kvrSearch_t* second, uint16_t subjectId, const char* searchFile,
                                                    const char* recogFile) {
  if (!session) return nullptr;
  if (!recog) return udtFail(session, text::kCombineNoRecog), nullptr;
  kvrSearch_t* search = nullptr;
  kvrRecog_t* combined = nullptr;
  if (!kvrSpeakerCombine(session, recog, first, second, subjectId, &search, &combined)) return nullptr;
  const int saved = kvrUdtSaveToFile(session, search, combined, searchFile, recogFile);
  kvrRecogDestroy(combined);
  if (saved) return search;
  kvrSearchDestroy(search);
  return nullptr;
}

KVR_API int kvrUdtCacheSaveToFile(kvrSession_t* session, kvrUdt_t* udt, const char* path) {
  if (!session) return 0;
  if (!udt) return udtFail(session, text::kCacheSaveNoUdt);
  if (udt->numCachedUsers == 0) return udtFail(session, text::kCacheSaveNoUsers);
  if (!path) return udtFail(session, text::kCacheSaveNoFile);
  ObjListNode* list = udtCacheToObjects(session, udt);
  if (!list) return 0;
  const int rc = kvrObjWrite(session, list, path);
  udtCacheListRelease(session, udt, list);
  if (rc != 0) {
    plat_logPrint(kLogInfo, kLogTag, "kvrUdtCacheSaveToFile: ERROR=%s\n", kvrGetLastError(session));
    return udtFail(session, text::kCacheSaveWrite);
  }
  return 1;
}

KVR_API int kvrUdtCacheLoadFromFile(kvrSession_t* session, kvrUser_t* users, uint16_t numUsers, kvrUdt_t* udt,
                                    const char* path) {
  if (!session) return 0;
  if (!udt) return udtFail(session, text::kLoadNoUdt);
  if (!path) return udtFail(session, text::kLoadNoFile);
  ObjListNode* list = kvrObjRead(session, path);
  if (!list) return udtFail(session, text::kLoadRead);
  if (udt->userCache) {
    objListDestroy(session, list);
    return udtFail(session, text::kLoadActive);
  }
  return udtCacheLoadFromObjects(session, users, numUsers, udt, list);
}
