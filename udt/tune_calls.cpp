// The tune-object calls: create, query, tune, save, load and destroy.
#include <cstring>

#include "core/container.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "udt/tune_object.h"

using namespace kvr;

namespace {

// Implements the calls that make a tune object and turn it into a search. A tune handle wraps a
// record, and the record may carry a store of tuning data; most calls check their arguments, reach
// through the handle to the record or store, and report failures on the session. Creating or
// loading a tune also builds a tuning search on the handle, which the data calls need for
// collecting. Making the final search picks a setting when there is a store, then builds a
// separate search with tuned values. Sync objects are refused where fields or searches are
// concerned.
constexpr const char* kInvalid = "Tune object is invalid";
constexpr const char* kIsSync = "tune object is a sync object";
constexpr const char* kTuneType = "usearch/tuneC3";

// Fills a name list from count texts; false when a text is missing or the
// 16-bit pool would overflow.
bool fillList(const TuneNameList& list, const char* const* texts, std::uint16_t count) {
  // Stops at the first failure and leaves the entries already added, so the caller has to discard
  // the whole record, as kvrTuneCreate does.
  for (std::uint16_t i = 0; i < count; ++i)
    if (!texts[i] || !tuneListAppend(list, texts[i])) return false;
  return true;
}

TuneNameList wordList(TuneRecord* r) { return {&r->nWords, &r->wordOffsets, &r->wordPoolSize, &r->wordPool}; }

// The pronunciation list shares the word count: filled once the words are.
bool fillPronuns(TuneRecord* r, const char* const* pronuns, std::uint16_t count) {
  // A local counter stands in for nWords, which the word list has already brought to its final
  // value. With 3 words, appending through nWords would start at 3 rather than 0 and put the
  // pronunciations out of step with the words.
  std::uint16_t n = 0;
  const TuneNameList list{&n, &r->pronunOffsets, &r->pronunPoolSize, &r->pronunPool};
  return fillList(list, pronuns, count);
}

// The phrases of a record as an array of borrowed texts (DBFree the array);
// NULL when it has none to give.
const char** recordPhrases(const TuneRecord* r, std::uint16_t* count) {
  // The store's phrases take precedence; the single phrase held in the record itself is used only
  // without a store. The texts still belong to the record, so the array must not be used after the
  // record is gone.
  if (const TuneStore* s = tuneStore(r)) {
    *count = s->nPhrases;
    // At least one slot is allocated, so a store with 0 phrases yields an array and a count of 0,
    // while NULL keeps its meaning of nothing to give.
    auto** out = DBAllocArray<const char*>(s->nPhrases ? s->nPhrases : 1);
    for (std::uint16_t i = 0; i < s->nPhrases; ++i) out[i] = s->phrases[i].name;
    return out;
  }
  if (r->phraseSize && r->phrase && r->phrase[0]) {
    *count = 1;
    auto** out = DBAllocArray<const char*>(1);
    out[0] = r->phrase;
    return out;
  }
  return nullptr;
}

// Builds the object's tuning search over its phrases with the collecting values.
bool buildTuningSearch(kvrSession_t* session, const char* operation, TuneHandle* t, RecogObject* recog,
                       pronuns_t* pronun, const char* const* phrases, std::uint16_t n) {
  // No results and kTuneNoResult are passed because nothing has been tuned at this point. The
  // search is kept on the handle, since checkTarget turns away data calls for a tune without one.
  t->search = tuneBuildSearch(session, operation, t, nullptr, 0, n, phrases, recog, pronun, kTuneNoResult, 0, 0,
                              nullptr);
  return t->search != nullptr;
}

}  // namespace

extern "C" {

KVR_API kvrTune_t* kvrTuneCreate(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun, uint16_t countingMode,
                                 const char* const* phrases, uint16_t phraseCount, const char* const* words,
                                 const char* const* pronuns, uint16_t wordCount, uint16_t levelCount,
                                 const int16_t* levels, uint16_t garbageCount, const uint16_t* garbageValues,
                                 uint16_t delay, int32_t memoryLimit, float scoreOffset) {
  if (!session) return nullptr;
  constexpr const char* op = "TuneCreate";
  // The arguments are checked before anything is allocated, so these early returns have nothing to
  // release. From tuneHandleWrap on, a failure has to destroy the handle.
  if (phraseCount > 0 && !phrases) {
    tuneSetError(session, op, "if N > 0, then phrase must not be NULL");
    return nullptr;
  }
  if (wordCount > 0 && (!words || !pronuns)) {
    tuneSetError(session, op, "if count > 0 then words and mypronun must not be NULL");
    return nullptr;
  }
  if (!recog) {
    tuneSetError(session, op, "Recog object not found.");
    return nullptr;
  }
  for (std::uint16_t i = 0; i < phraseCount; ++i)
    if (!phrases[i]) {
      tuneSetError(session, op, "if N > 0, then phrase must not be NULL");
      return nullptr;
    }
  if ((levelCount && !levels) || (garbageCount && !garbageValues)) {
    tuneSetError(session, op, "score levels and garbage values must not be NULL");
    return nullptr;
  }
  auto* record = Obj_new<TuneRecord>(nullptr);
  TuneHandle* t = tuneHandleWrap(record);
  record->delay = delay;
  record->scoreOffset = tuneScoreOffset(scoreOffset);
  // The order matters: the words set nWords, and the pronunciations are then stored against that
  // same count.
  if (!fillList(wordList(record), words, wordCount) || !fillPronuns(record, pronuns, wordCount)) {
    tuneSetError(session, op, "word list too long");
    tuneHandleDestroy(t);
    return nullptr;
  }
  if (!buildTuningSearch(session, op, t, recog, pronun, phrases, phraseCount)) {
    tuneHandleDestroy(t);
    return nullptr;
  }
  t->search->absFloor = -3200;  // 100 natural-log units below the best path
  const float period = t->search->search->framePeriod;
  ErrorStatus st{};
  // The frame period is passed as fixed point with 10 fractional bits: a period of 10 becomes
  // 10240, and collection shifts it right by 10 to get whole milliseconds again.
  TuneStore* store = Tune_createFromSearch(t->search, satRound<std::int32_t>(1024.0 * period), countingMode,
                                           phraseCount, phrases, levelCount, levels, garbageCount, garbageValues, 0,
                                           0, memoryLimit, 0, &st);
  if (!store) {
    tuneSetErrorFromRecord(session, op, &st);
    tuneHandleDestroy(t);
    return nullptr;
  }
  // The store is attached only once it exists, so the failure paths above destroy a record that
  // has none.
  record->nStores = 1;
  record->store = store;
  // Only the pointer is kept. kvrTuneAddDataFromDB reads it later to size its silent frame, so the
  // recogniser must still be alive then.
  t->recog = recog;
  return t;
}

KVR_API int kvrTuneGetPhrases(kvrSession_t* session, kvrTune_t* tune, uint16_t* count, char*** phrases) {
  if (!session) return 0;
  std::uint16_t n = 0;
  // Missing arguments and a record without phrases end in the same error; the outputs are written
  // only on success.
  const char** texts = tune && count && phrases ? recordPhrases(tune->record, &n) : nullptr;
  if (!texts) {
    tuneSetError(session, "TuneGetPhrases", kInvalid);
    return 0;
  }
  auto** out = DBAllocArray<char*>(n ? n : 1);
  // The caller gets its own copies, which stay valid after the tune is destroyed.
  for (std::uint16_t i = 0; i < n; ++i) out[i] = dupText(texts[i]);
  // Frees the array alone; the texts in it belong to the record.
  DBFree(texts);
  *count = n;
  *phrases = out;
  return 1;
}

KVR_API char** kvrTuneListFields(kvrSession_t* session, kvrTune_t* tune, uint32_t* count) {
  if (!session) return nullptr;
  constexpr const char* op = "TuneListFields";
  if (!tune || !count) {
    tuneSetError(session, op, kInvalid);
    return nullptr;
  }
  if (tuneIsSync(tune->record)) {
    tuneSetError(session, op, kIsSync);
    return nullptr;
  }
  const TuneStore* s = tuneStore(tune->record);
  if (!s) {
    tuneSetError(session, op, kInvalid);
    return nullptr;
  }
  // A store without fields still gives an array with a count of 0, so it can be told apart from
  // the NULL of an error.
  auto** out = DBAllocArray<char*>(s->nFiles ? s->nFiles : 1);
  for (std::uint32_t i = 0; i < s->nFiles; ++i) out[i] = dupText(s->namePool + s->fileNameOffsets[i]);
  *count = s->nFiles;
  return out;
}

KVR_API int kvrTuneDeleteField(kvrSession_t* session, kvrTune_t* tune, const char* name) {
  if (!session) return 0;
  constexpr const char* op = "TuneDeleteField";
  if (!tune || !name) {
    tuneSetError(session, op, kInvalid);
    return 0;
  }
  TuneRecord* r = tune->record;
  if (tuneIsSync(r)) {
    tuneSetError(session, op, kIsSync);
    return 0;
  }
  TuneStore* s = tuneStore(r);
  if (!s) {
    tuneSetError(session, op, kInvalid);
    return 0;
  }
  // The name must be remembered for the next synchronisation; refuse before
  // deleting when the list is full.
  if (!tuneListHasRoom(tuneDeletedList(r), name)) {
    tuneSetError(session, op, "too many deleted fields");
    return 0;
  }
  ErrorStatus st{};
  // If the deletion fails, the name is not added to the deleted list, so the list does not name a
  // field that is still in the store.
  Tune_deleteField(s, name, r->delay, &st);
  if (st.code != 0) {
    tuneSetErrorFromRecord(session, op, &st);
    return 0;
  }
  // The result can be ignored because room for this name was checked before the deletion.
  tuneListAppend(tuneDeletedList(r), name);
  return 1;
}

// Shared by the public and the Internal form, which differ only in the operation name used for
// errors and in the names object.
static kvrSearch_t* tuneCreateSearchImpl(kvrSession_t* session, const char* op, kvrTune_t* tune, kvrRecog_t* recog,
                                         pronuns_t* pronun, uint8_t sensitivity, uint8_t option,
                                         const nn_descript3* names) {
  if (!session) return nullptr;
  if (!tune) {
    tuneSetError(session, op, kInvalid);
    return nullptr;
  }
  if (tuneIsSync(tune->record)) {
    tuneSetError(session, op, kIsSync);
    return nullptr;
  }
  if (!recog) {
    tuneSetError(session, op, "Recog object not found.");
    return nullptr;
  }
  if (sensitivity > kTuneMaxSensitivity) {
    tuneSetError(session, op, "sensitivity out of range");
    return nullptr;
  }
  // Setting 0 stands when the record has no store, as there is then no tuning data to pick from.
  std::int16_t r = 0;
  if (tuneStore(tune->record)) {
    std::uint8_t flag = 0;
    r = tunePickBestSetting(session, tune, &flag);
    // Ending here on a negative pick keeps the later cast to uint16_t valid; -1 would otherwise
    // become setting 65535.
    if (r < 0) return nullptr;
  }
  std::uint16_t n = 0;
  const char** phrases = recordPhrases(tune->record, &n);
  if (!phrases) {
    tuneSetError(session, op, kInvalid);
    return nullptr;
  }
  const std::int16_t offset = tuneSensitivityOffset(sensitivity);
  FastSearch* d = tuneBuildSearch(session, op, tune, tune->results, tune->resultCount, n, phrases, recog, pronun,
                                  static_cast<std::uint16_t>(r), offset, option, names);
  // Freed before the result is checked, so the failing path releases the array too.
  DBFree(phrases);
  if (!d) return nullptr;
  FastSearch_configure(d, 1, 1, 0);  // phone-mark tracking where the search has marks
  // Replaces the fixed floor used while collecting with one derived from the score offset given at
  // creation.
  d->absFloor = tuneTunedFloor(tune->record->scoreOffset);
  // This changes the caller's recogniser, not the search: after searches from tunes with delays
  // 100 and 300 are made on one recogniser, it holds 300.
  recog->delayMs = tune->record->delay;
  auto* search = DBNew<SearchObject>();
  search->fast = d;
  return search;
}

KVR_API kvrSearch_t* kvrTuneCreateSearch(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog,
                                         pronuns_t* pronun, uint8_t sensitivity, uint8_t compilerOption) {
  return tuneCreateSearchImpl(session, "TuneCreateSearch", tune, recog, pronun, sensitivity, compilerOption,
                              nullptr);
}

KVR_API int kvrTuneSaveToFile(kvrSession_t* session, kvrTune_t* tune, const char* path) {
  if (!session || !tune) return 0;
  auto* node = DBNew<ObjListNode>();
  // The two calls signal success in opposite ways: objListStart returns nonzero, kvrObjWrite
  // returns 0. The && also keeps a node that failed to start from being written.
  const int ok = objListStart(session, &node->handle, kTuneType, tune->record) != 0 &&
                 kvrObjWrite(session, node, path) == 0;
  objListDestroy(session, node);
  return ok ? 1 : 0;
}

KVR_API kvrTune_t* kvrTuneCreateFromFile(kvrSession_t* session, kvrRecog_t* recog, pronuns_t* pronun,
                                         const char* path) {
  if (!session) return nullptr;
  constexpr const char* op = "TuneCreateFromFile";
  if (!recog) {
    tuneSetError(session, op, "Recog object not found.");
    return nullptr;
  }
  // A NULL path is handled like a file that cannot be read.
  ObjListNode* list = path ? kvrObjRead(session, path) : nullptr;
  if (!list || !list->handle) {
    objListDestroy(session, list);
    tuneSetError(session, op, "Failed to read tune file.");
    return nullptr;
  }
  // The type name has to match before the cast below, as nothing else tells that the untyped
  // payload is a TuneRecord.
  if (!list->handle->type || std::strcmp(list->handle->type->name, kTuneType) != 0) {
    objListDestroy(session, list);
    tuneSetError(session, op, "Unsupported tune type");
    return nullptr;
  }
  // The record is taken out of its handle before the list is destroyed, because it goes on to live
  // in the tune handle.
  auto* record = static_cast<TuneRecord*>(ObjHandle_take(list->handle));
  objListDestroy(session, list);
  // Validation comes before any use of the record's contents, such as its phrases. No handle wraps
  // the record yet, so it is freed directly.
  if (!validateTuneRecord(record, nullptr, 0)) {
    Tune_free(record);
    tuneSetError(session, op, "Failed to read tune file.");
    return nullptr;
  }
  TuneHandle* t = tuneHandleWrap(record);
  std::uint16_t n = 0;
  const char** phrases = recordPhrases(record, &n);
  if (!phrases) {
    tuneHandleDestroy(t);
    tuneSetError(session, op, kInvalid);
    return nullptr;
  }
  // The tuning search is not taken from the file but built anew for the given recogniser.
  const bool ok = buildTuningSearch(session, op, t, recog, pronun, phrases, n);
  DBFree(phrases);
  if (!ok) {
    tuneHandleDestroy(t);
    return nullptr;
  }
  // The recogniser is not stored on the handle here, unlike in kvrTuneCreate, so
  // kvrTuneAddDataFromDB refuses a loaded tune that has a single score level and a single garbage
  // level.
  return t;
}

KVR_API void kvrTuneDestroy(kvrTune_t* tune) { tuneHandleDestroy(tune); }

}  // extern "C"

namespace kvr {

// The Internal form: a further names object for the grammar compiler.
kvrSearch_t* kvrTuneCreateSearchInternal(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog,
                                         pronuns_t* pronun, std::uint8_t sensitivity, std::uint8_t option,
                                         const nn_descript3* names) {
  return tuneCreateSearchImpl(session, "TuneCreateSearchInternal", tune, recog, pronun, sensitivity, option, names);
}

}  // namespace kvr
