// The calls that add tuning data to a tune object: ready frames, audio through
// a recogniser's front end, words synthesised from the speaker feature
// database, and chunks of that database as background data.
#include <cstdio>
#include <cstring>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "recog/recog.h"
#include "speaker/featdb.h"
#include "udt/tune_collect.h"
#include "udt/tune_object.h"

using namespace kvr;

namespace {

constexpr const char* kNoTune = "No tune object exists";
constexpr const char* kNoRecog = "No recog object exists";
constexpr const char* kNoFiles =
    "Cannot add files to this tune object.  Perhaps it was extracted from another one or is a sync object?";
constexpr const char* kNoPronun =
    "Cannot add pronunciation to this tune object.  Perhaps it was extracted from another one or is a sync object?";

// The checks every data call makes, in order; true when the call may go on.
bool checkTarget(kvrSession_t* session, const char* op, TuneHandle* tune, RecogObject* recog, const char* noSearch) {
  if (!tune) {
    tuneSetError(session, op, kNoTune);
    return false;
  }
  // The frames are scored with the recogniser's network: without one there is
  // nothing to collect with.
  if (!recog || !recog->runtime || !recog->modelInfo || !recog->frontEnd) {
    tuneSetError(session, op, kNoRecog);
    return false;
  }
  if (!tune->search || !tuneStore(tune->record) || tuneIsSync(tune->record)) {
    tuneSetError(session, op, noSearch);
    return false;
  }
  return true;
}

bool checkTexts(kvrSession_t* session, const char* op, const char* phrase, const char* fieldName) {
  if (!phrase || !fieldName) {
    tuneSetError(session, op, "phrase and field name must not be NULL");
    return false;
  }
  return true;
}

// One field of frames into the store, its name into the added-field list.
// Failures of the collection are reported under `engineOp`.
int addFrames(kvrSession_t* session, const char* op, const char* engineOp, TuneHandle* tune, RecogObject* recog,
              bool resetFrontEnd, std::uint32_t count, const std::int16_t* const* frames, const char* phrase,
              const char* fieldName) {
  TuneRecord* r = tune->record;
  // The name must be recorded for the next synchronisation: refuse before
  // collecting when the list is full.
  if (!tuneListHasRoom(tuneAddedList(r), fieldName)) {
    tuneSetError(session, op, "too many added fields");
    return 0;
  }
  if (count && !frames) {
    tuneSetError(session, op, "frames must not be NULL");
    return 0;
  }
  tuneFreeResults(tune);
  if (resetFrontEnd) Mfcc_resetState(recog->frontEnd, 1);
  ErrorStatus st{};
  Tune_addData(r->store, tune->search, recog->runtime,
               {.name = fieldName, .phrase = phrase, .frameCount = count, .frames = frames, .delayMs = r->delay}, &st);
  if (st.code != 0) {
    tuneSetErrorFromRecord(session, engineOp, &st);
    return 0;
  }
  tuneListAppend(tuneAddedList(r), fieldName);
  return 1;
}

// Rows handed out by the feature database must be as wide as the features
// the network reads.
bool rowsFit(const RecogObject* recog, std::uint32_t count, std::uint16_t dim) {
  return count == 0 || dim == recog->modelInfo->featDim;
}

int addPronunFromDB(kvrSession_t* session, TuneHandle* tune, RecogObject* recog, RecogObject* speakerRecog,
                    const char* pronunciation, const void* a, const void* b, const void* c, const char* phrase,
                    const char* fieldName) {
  constexpr const char* op = "TuneAddPronunFromDB";
  if (!checkTarget(session, op, tune, recog, kNoPronun) || !checkTexts(session, op, phrase, fieldName)) return 0;
  if (!speakerRecog || !speakerRecog->speaker || !speakerRecog->modelInfo) {
    tuneSetError(session, op, "Cannot add pronunciation to this tuning object.  Speaker object has not been initialized");
    return 0;
  }
  std::int16_t** rows = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  if (!pronunciation ||
      !Speaker_generateWord(speakerRecog->speaker, speakerRecog->modelInfo->names, pronunciation, a, b, c, &rows,
                            &count, &dim, nullptr)) {
    tuneSetError(session, op, "Failed to generate features");
    return 0;
  }
  int ok = 0;
  if (!rowsFit(recog, count, dim))
    tuneSetError(session, op, "Failed to generate features");
  else
    ok = addFrames(session, op, op, tune, recog, true, count, rows, phrase, fieldName);
  featDB_freeRows(rows, count);
  return ok;
}

int addDataFromDB(kvrSession_t* session, TuneHandle* tune, RecogObject* recog, RecogObject* speakerRecog,
                  std::uint32_t chunkIndex, std::uint32_t chunkCount, const char* fieldName, std::uint16_t pronCount,
                  std::uint16_t examplesPerPron, std::uint16_t targetPerPron, const char* phrase) {
  constexpr const char* op = "TuneAddDataFromDB";
  if (!checkTarget(session, op, tune, recog, kNoFiles) || !checkTexts(session, op, phrase, fieldName)) return 0;
  TuneRecord* r = tune->record;
  const TuneStore* store = r->store;

  // With one threshold and one garbage value there is nothing to choose, but
  // the optimiser still needs out-of-vocabulary data: one silent frame, as
  // wide as the features of the object's own recogniser. A loaded object has
  // none to size it by.
  if (store->nScoreLevels < 2 && store->nGarbageLevels < 2) {
    const RecogObject* own = tune->recog;
    if (!own || !own->modelInfo) {
      tuneSetError(session, op, "Tune object has no recognizer of its own to size its out-of-vocabulary frame");
      return 0;
    }
    std::int16_t** zero = Mfcc_newVectors(1, own->modelInfo->featDim);
    const int ok = own->modelInfo->featDim == recog->modelInfo->featDim
                       ? addFrames(session, op, "TuneAddFile", tune, recog, true, 1, zero, "", "really OOV")
                       : (tuneSetError(session, op, "recognizers do not match"), 0);
    Mfcc_freeVectors(zero);
    return ok;
  }

  if (!speakerRecog || !speakerRecog->speaker || !speakerRecog->speaker->numFeatDB ||
      !speakerRecog->speaker->featDB) {
    tuneSetError(session, op, "UDT database not found; required for more than one paramA or paramB");
    return 0;
  }

  // In-vocabulary examples: enough per pronunciation to bring the first
  // phrase near the target, at most examplesPerPron each.
  const std::int64_t a = pronCount, c = targetPerPron;
  const std::int64_t v = store->nPhrases ? store->phrases[0].nInVocabFields : 0;
  std::int64_t b = examplesPerPron;
  if (a * c < v + b * a) b = a == 0 ? 0 : (a * c - v > 0 ? a * c - v : 0) / a;
  if (b > 0) {
    const TuneNameList pronuns{&r->nWords, &r->pronunOffsets, &r->pronunPoolSize, &r->pronunPool};
    for (std::uint16_t w = 0; w < r->nWords; ++w) {
      for (std::int64_t j = 0; j < b; ++j) {
        char name[32];
        std::snprintf(name, sizeof name, "IV%lld", static_cast<long long>(b * w + j));
        // Synthesised from the database checked above.
        if (!addPronunFromDB(session, tune, recog, speakerRecog, tuneListName(pronuns, w), nullptr, nullptr, nullptr,
                             phrase, name))
          return 0;
      }
    }
  }

  // Background chunk.
  if (chunkCount == 0) return 1;
  if (chunkIndex >= chunkCount) {
    tuneSetError(session, op, "chunk index >= number of chunks");
    return 0;
  }
  std::int16_t** rows = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  if (!getFeatsDB(speakerRecog->speaker->featDB, chunkIndex, chunkCount, &rows, &count, &dim)) {
    tuneSetError(session, op, "Failed to read the feature database");
    return 0;
  }
  int ok = 0;
  if (!rowsFit(recog, count, dim))
    tuneSetError(session, op, "Failed to read the feature database");
  else
    ok = addFrames(session, op, "TuneAddFile", tune, recog, true, count, rows, "", fieldName);
  featDB_freeRows(rows, count);
  return ok;
}

}  // namespace

extern "C" {

KVR_API int kvrTuneAddFeats(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, uint32_t frameCount,
                            const int16_t* const* frames, const char* phrase, const char* fieldName) {
  if (!session) return 0;
  constexpr const char* op = "TuneAddFeats";
  if (!checkTarget(session, op, tune, recog, kNoFiles) || !checkTexts(session, op, phrase, fieldName)) return 0;
  return addFrames(session, op, "TuneAddFile", tune, recog, true, frameCount, frames, phrase, fieldName);
}

KVR_API int kvrTuneAddFieldFromFeats(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, uint32_t frameCount,
                                     const int16_t* const* frames, const char* phrase, const char* fieldName) {
  if (!session) return 0;
  constexpr const char* op = "TuneAddFieldFromFeats";
  if (!checkTarget(session, op, tune, recog, kNoFiles) || !checkTexts(session, op, phrase, fieldName)) return 0;
  return addFrames(session, op, "TuneAddFileFromFeats", tune, recog, false, frameCount, frames, phrase, fieldName);
}

KVR_API int kvrTuneAddField(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, uint64_t sampleCount,
                            const int16_t* samples, const char* phrase, const char* fieldName) {
  if (!session) return 0;
  constexpr const char* op = "TuneAddField";
  if (!checkTarget(session, op, tune, recog, kNoFiles) || !checkTexts(session, op, phrase, fieldName)) return 0;
  if (sampleCount > 0xFFFFFFFFu || (sampleCount && !samples)) {
    tuneSetError(session, op, "invalid audio");
    return 0;
  }
  const auto n = static_cast<std::uint32_t>(sampleCount);
  // The recording is run through twice first so that the running mean starts
  // adapted to it; a recording too short to give a frame without the flush
  // has nothing to adapt to.
  Mfcc_resetState(recog->frontEnd, 1);
  const int prime = Mfcc_countFrames(recog->frontEnd, n, 0) > 0 ? 1 : 0;
  std::int16_t** rows = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  if (!Mfcc_computeFeatures(recog->frontEnd, recog->modelInfo->featConst, prime, samples, n, &rows, &count, &dim)) {
    tuneSetError(session, op, "Failed to compute features");
    return 0;
  }
  // The front end is already reset with its mean cleared.
  const int ok = addFrames(session, op, "TuneAddFile", tune, recog, false, count, rows, phrase, fieldName);
  Mfcc_freeVectors(rows);
  return ok;
}

KVR_API int kvrTuneAddPronunFromDB(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, kvrRecog_t* speakerRecog,
                                   const char* pronunciation, const void* a, const void* b, const void* c,
                                   const char* phrase, const char* fieldName) {
  if (!session) return 0;
  return addPronunFromDB(session, tune, recog, speakerRecog, pronunciation, a, b, c, phrase, fieldName);
}

KVR_API int kvrTuneAddDataFromDB(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, kvrRecog_t* speakerRecog,
                                 uint32_t chunkIndex, uint32_t chunkCount, const char* fieldName, uint16_t pronCount,
                                 uint16_t examplesPerPron, uint16_t targetPerPron, const char* phrase) {
  return privTuneAddDataFromDB(session, tune, recog, speakerRecog, chunkIndex, chunkCount, fieldName, pronCount,
                               examplesPerPron, targetPerPron, phrase);
}

}  // extern "C"

namespace kvr {

int privTuneAddDataFromDB(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, kvrRecog_t* speakerRecog,
                          std::uint32_t chunkIndex, std::uint32_t chunkCount, const char* fieldName,
                          std::uint16_t pronCount, std::uint16_t examplesPerPron, std::uint16_t targetPerPron,
                          const char* phrase) {
  if (!session) return 0;
  return addDataFromDB(session, tune, recog, speakerRecog, chunkIndex, chunkCount, fieldName, pronCount,
                       examplesPerPron, targetPerPron, phrase);
}

}  // namespace kvr
