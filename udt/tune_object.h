// Tune objects: what callers of the tuning calls hold. A tune object owns its
// tune data record (usearch/tuneC3: the tuning store, the word list the
// tuning grammar is compiled with, the settings, and the names of the fields
// added and deleted since the last synchronisation), the tuning search built
// from a grammar of its phrases, and the results of its last optimisation;
// it borrows the recogniser it was created for.
//
// A sync object is a record marked with kTuneSyncMarker: it carries the
// fields added to a tune object since its last synchronisation and the names
// of those deleted (udt/tune_merge.h). Extracted and sync objects have no
// tuning search and take no data.
//
// Tune files are container files whose first record is a usearch/tuneC3;
// everything in one is checked (validateTuneRecord) before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "udt/frontier.h"
#include "udt/tune_store.h"

struct RecogObject;

// The tune object (kvrTune_t), allocated zeroed.
struct TuneHandle {
  kvr::usearch_tuneC3* record;   // owned
  RecogObject* recog;            // borrowed; NULL for loaded, extracted and sync objects
  kvr::FastSearch* search;       // owned with its compiled search; NULL: the object takes no data
  std::uint16_t resultCount;
  kvr::TuneResult* results;      // owned: the last optimisation's frontier, or NULL
};

namespace kvr {

using TuneRecord = usearch_tuneC3;

// paramA field value that marks a sync object.
inline constexpr std::int16_t kTuneSyncMarker = 32767;
// Result index of tuneBuildSearch meaning "no results: the collecting values".
inline constexpr std::uint16_t kTuneNoResult = 65535;

// ErrorStatus codes of merging and synchronisation.
inline constexpr std::int32_t kTuneStatusIncompatible = 28;  // empty text
inline constexpr std::int32_t kTuneStatusSyncKind = 29;      // "tune is actually a sync" / "sync is actually a tune"

// Frees the record with its store and every table; NULL does nothing.
void Tune_free(TuneRecord* record);

inline bool tuneIsSync(const TuneRecord* r) { return r && r->paramA == kTuneSyncMarker; }
inline TuneStore* tuneStore(const TuneRecord* r) { return r && r->nStores ? r->store : nullptr; }

// Name lists of a record (added fields, deleted fields, words, pronunciations):
// a count, 16-bit offsets into a pool of NUL-terminated names, the pool size.
struct TuneNameList {
  std::uint16_t* count;
  std::uint16_t** offsets;
  std::uint16_t* poolSize;
  char** pool;
};
TuneNameList tuneAddedList(TuneRecord* r);
TuneNameList tuneDeletedList(TuneRecord* r);
// Entry i of a list (the caller keeps i below the count).
const char* tuneListName(const TuneNameList& list, std::uint16_t i);
// Appends a name: false (nothing changes) when the count or the 16-bit pool
// would overflow.
bool tuneListAppend(const TuneNameList& list, const char* name);
// True when the name would fit behind the list.
bool tuneListHasRoom(const TuneNameList& list, const char* name);
// Empties a list.
void tuneListClear(const TuneNameList& list);

// Checks a record read from a file: at most one store (validateTuneStore),
// every name list's offsets inside its pool and each name terminated there,
// the phrase terminated within its size. true, or false with a short reason.
bool validateTuneRecord(const TuneRecord* record, char* reason, std::size_t reasonSize);

// "kvr" + operation + " failed: " + message, into the session.
void tuneSetError(kvrSession_t* session, const char* operation, const char* message);
// The session message of a tuning-engine status (codes 22 to 29); other codes
// write nothing.
void tuneSetErrorFromRecord(kvrSession_t* session, const char* operation, const ErrorStatus* status);

// The tuning grammar of the phrases: "v%d = %s;\n" per phrase, the
// alternation "g = $v0 | ...;\n" ("$v-1" without phrases), then per phrase
// its paramA, paramB and paramC lines. Values: with a store and a result
// index below kTuneNoResult that result's entries; without a store the
// record's own paramA/B/C; with kTuneNoResult 20 (i + 1), -20 (i + 1), 0.
// paramA is printed as paramAOffset + A, saturated to 16 bits. A new heap
// text (DBFree), or NULL when the result index names no result.
char* tuneGrammarText(const TuneRecord* record, const TuneResult* results, std::uint16_t resultCount,
                      std::uint16_t phraseCount, const char* const* phrases, std::uint16_t resultIndex,
                      std::int16_t paramAOffset);

// Compiles the tuning grammar with the record's word list for the recogniser
// through the grammar-search pipeline (pronun, when given, supplies the
// phonology and phone rules; the model's duration model times the phones;
// names, when given, pronounces the words in place of the model's;
// compilerOption marks the plosive phone set) into a phrase-spotting decoder
// over a new compiled search, both owned by the caller (destroyCompiledSearch,
// destroyFastSearch). Sets the recogniser's default spot parameter to 0.05.
// NULL with the session text written ("kvr" + operation + " failed: " for the
// tuning checks, the grammar compiler's own text for a build that fails).
FastSearch* tuneBuildSearch(kvrSession_t* session, const char* operation, const TuneHandle* tune,
                            const TuneResult* results, std::uint16_t resultCount, std::uint16_t phraseCount,
                            const char* const* phrases, RecogObject* recog, pronuns_t* pronun,
                            std::uint16_t resultIndex, std::int16_t paramAOffset, std::uint8_t compilerOption,
                            const nn_descript3* names);

// Optimises the store unless results are cached: one group per phrase, the
// default bounds and point count, the record's delay. 1, or 0 with the
// session text written under "TuneCreateSearch".
int tuneRunOptimize(kvrSession_t* session, TuneHandle* tune);

// The cached result closest to the diagonal FA x 256 = FR x 512 (the first
// of equal distances); 0 without results, -1 when optimisation fails.
// *flag is cleared.
std::int16_t tunePickBestSetting(kvrSession_t* session, TuneHandle* tune, std::uint8_t* flag);

// Distance of one result from the diagonal used by tunePickBestSetting.
std::int64_t tuneSettingDistance(std::uint32_t fa, std::uint32_t fr);

// Drops the cached results.
void tuneFreeResults(TuneHandle* tune);

// A tune object wrapping a record (taken over): no recogniser, search or results.
TuneHandle* tuneHandleWrap(TuneRecord* record);
// Frees the record, the tuning search with its compiled search, the results
// and the object; NULL does nothing.
void tuneHandleDestroy(TuneHandle* tune);

// The record's stored score offset of a caller's offset x: -floor(32x + 0.5)
// (32x in single precision), saturated to 16 bits. x is the tuned search's
// absolute beam in natural-log units, as PS_ABSBEAM takes it: the stored
// value is the floor that beam gives.
std::int16_t tuneScoreOffset(float x);
// paramA offset of a tuned search at a sensitivity: sensitivity x 400 - 800
// (kTuneMaxSensitivity is the largest whose offset fits 16 bits).
inline constexpr std::uint8_t kTuneMaxSensitivity = 83;
inline std::int16_t tuneSensitivityOffset(std::uint8_t sensitivity) {
  return static_cast<std::int16_t>(sensitivity * 400 - 800);
}
// The tuned search's absolute floor: the stored score offset itself. (Taken
// as -32 x the stored value, the floor would be 1024 x: above every entry
// score for any offset of 0 or more, the trigger enrollment's default of
// 1000 included, so that no such search could ever run.)
inline std::int16_t tuneTunedFloor(std::int16_t scoreOffset) { return scoreOffset; }

// kvrTuneCreateSearch with a names object for the grammar compiler in place
// of the recogniser's ("TuneCreateSearchInternal").
kvrSearch_t* kvrTuneCreateSearchInternal(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog,
                                         pronuns_t* pronun, std::uint8_t sensitivity, std::uint8_t option,
                                         const nn_descript3* names);

// kvrTuneAddDataFromDB as the trigger enrollment calls it: the same
// operation, with the same checks and messages.
int privTuneAddDataFromDB(kvrSession_t* session, kvrTune_t* tune, kvrRecog_t* recog, kvrRecog_t* speakerRecog,
                          std::uint32_t chunkIndex, std::uint32_t chunkCount, const char* fieldName,
                          std::uint16_t pronCount, std::uint16_t examplesPerPron, std::uint16_t targetPerPron,
                          const char* phrase);

}  // namespace kvr
