/*
 * Supports work on a tune record and on the handle around it, from list keeping to building a
 * decoder. Name lists are reached through a view of pointers into the record, so one set of
 * functions serves both added and deleted fields. For searching, the optimizer reduces the store
 * to a list of results, the best balanced one can be picked, and its parameters are written into a
 * grammar text from which the decoder is built. The results stay on the handle after the first
 * run, and the handle owns them along with its record and search.
 */
#include "udt/tune_object.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/container.h"
#include "core/fixed.h"
#include "core/gstring.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "core/registry.h"
#include "core/session.h"
#include "grammar/search_create.h"
#include "recog/csearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {

void Tune_free(TuneRecord* record) {
  if (record) Obj_delete(nullptr, record);
}

// The view holds addresses of the record's members, not their values, so changes through it land
// in the record and a reallocated array is seen at once. The record must outlive the view.
TuneNameList tuneAddedList(TuneRecord* r) {
  return {&r->nAddedFields, &r->addedFieldOffsets, &r->addedPoolSize, &r->addedPool};
}
TuneNameList tuneDeletedList(TuneRecord* r) {
  return {&r->nDeletedFields, &r->deletedFieldOffsets, &r->deletedPoolSize, &r->deletedPool};
}

// The index is not checked and must be below the count. The text belongs to the pool and is valid
// until the list is next appended to or cleared.
const char* tuneListName(const TuneNameList& l, std::uint16_t i) { return *l.pool + (*l.offsets)[i]; }

// Count and pool size are 16-bit values, and the terminator counts too. With 65530 bytes in use, a
// name of 4 letters still fits (65535), one of 5 does not.
bool tuneListHasRoom(const TuneNameList& l, const char* name) {
  const std::uint64_t len = std::strlen(name) + 1;
  return *l.count < 65535 && *l.poolSize + len <= 65535;
}

// Room is checked before anything changes, so a refusal leaves the list intact. The new offset is
// the pool size before growing: after a pool of 3 bytes, the name c gets offset 3 and the size
// becomes 5. The name must not lie in this list's own pool, which may move before the text is
// copied.
bool tuneListAppend(const TuneNameList& l, const char* name) {
  if (!tuneListHasRoom(l, name)) return false;
  const std::uint16_t len = static_cast<std::uint16_t>(std::strlen(name) + 1);
  *l.offsets = static_cast<std::uint16_t*>(DBRealloc(*l.offsets, (*l.count + 1u) * sizeof(std::uint16_t)));
  (*l.offsets)[*l.count] = *l.poolSize;
  *l.pool = static_cast<char*>(DBRealloc(*l.pool, *l.poolSize + len));
  std::memcpy(*l.pool + *l.poolSize, name, len);
  *l.poolSize = static_cast<std::uint16_t>(*l.poolSize + len);
  ++*l.count;
  return true;
}

void tuneListClear(const TuneNameList& l) {
  DBFreeAndNull(*l.offsets);
  DBFreeAndNull(*l.pool);
  *l.count = 0;
  *l.poolSize = 0;
}

namespace {

// A list's offsets name terminated texts inside its pool.
bool validList(const char* what, std::uint16_t count, const std::uint16_t* offsets, std::uint16_t poolSize,
               const char* pool, char* reason, std::size_t size) {
  if (count && !offsets) return failWithReason(reason, size, "%s: no offsets", what);
  if (poolSize && !pool) return failWithReason(reason, size, "%s: no pool", what);
  for (std::uint32_t i = 0; i < count; ++i) {
    // This also rejects any entry of an empty pool, so the search below does not run on a NULL
    // pool. That search is bounded by the rest of the pool, so an unterminated last name is found
    // without reading past the end.
    if (offsets[i] >= poolSize) return failWithReason(reason, size, "%s %u: offset past the pool", what, i);
    if (!std::memchr(pool + offsets[i], 0, poolSize - offsets[i]))
      return failWithReason(reason, size, "%s %u: name not terminated", what, i);
  }
  return true;
}

}  // namespace

// A record without a store is valid, and so are empty lists. Words and pronunciations are both
// checked against nWords, because they are later read with the same index.
bool validateTuneRecord(const TuneRecord* r, char* reason, std::size_t size) {
  if (!r) return failWithReason(reason, size, "no record");
  if (r->nStores > 1) return failWithReason(reason, size, "%u stores", r->nStores);
  if (r->nStores == 1) {
    if (!r->store) return failWithReason(reason, size, "no store");
    if (!validateTuneStore(r->store, reason, size)) return false;
  }
  if (!validList("added field", r->nAddedFields, r->addedFieldOffsets, r->addedPoolSize, r->addedPool, reason,
                 size) ||
      !validList("deleted field", r->nDeletedFields, r->deletedFieldOffsets, r->deletedPoolSize, r->deletedPool,
                 reason, size) ||
      !validList("word", r->nWords, r->wordOffsets, r->wordPoolSize, r->wordPool, reason, size) ||
      !validList("pronunciation", r->nWords, r->pronunOffsets, r->pronunPoolSize, r->pronunPool, reason, size))
    return false;
  if (r->phraseSize && (!r->phrase || !std::memchr(r->phrase, 0, r->phraseSize)))
    return failWithReason(reason, size, "phrase not terminated");
  return true;
}

void tuneSetError(kvrSession_t* session, const char* operation, const char* message) {
  reportFailure(session, {"kvr", operation, " failed: ", message});
}

// Codes 25, 27 and 29 bring their own complete message, while 22, 23 and 26 have the name in the
// text put into a sentence. A code not listed here reports nothing.
void tuneSetErrorFromRecord(kvrSession_t* session, const char* operation, const ErrorStatus* st) {
  if (!st) return;
  const char* text = st->text;
  switch (st->code) {
    case 22:
      reportFailure(session, {"kvr", operation, " failed: ", "Phrase \"", text, "\" is not in the grammar"});
      break;
    case 23:
      reportFailure(session,
                    {"kvr", operation, " failed: ", "\"Phrase \"", text, "\" exceeds maxFA for all settings"});
      break;
    case 24:
      tuneSetError(session, operation, "Optimization maxFA > tuning maxFA");
      break;
    case 26:
      reportFailure(session, {"kvr", operation, " failed: ", "No such file in tuning object: \"", text, "\""});
      break;
    case 28:
      tuneSetError(session, operation, "Tune objects are incompatible");
      break;
    case 25:
    case 27:
    case 29:
      tuneSetError(session, operation, text);
      break;
    default:
      break;
  }
}

// Writes one rule per phrase, a rule g that joins them as alternatives, and three parameters for
// each. For two phrases g becomes $v0 | $v1. The caller frees the returned text with DBFree; NULL
// means that a store is present but the result index is out of range.
char* tuneGrammarText(const TuneRecord* record, const TuneResult* results, std::uint16_t resultCount,
                      std::uint16_t n, const char* const* phrases, std::uint16_t r, std::int16_t offset) {
  const bool store = tuneStore(record) != nullptr;
  if (store && r != kTuneNoResult && (!results || r >= resultCount)) return nullptr;
  GS_String* s = GS_create();
  for (std::uint16_t i = 0; i < n; ++i) {
    GS_ApfResult(s, "v%d = ", i);
    GS_append(s, phrases[i], ";\n", nullptr);
  }
  GS_append(s, "g = ", nullptr);
  if (n == 0) GS_ApfResult(s, "$v%d", -1);
  for (std::uint16_t i = 0; i < n; ++i) GS_ApfResult(s, i ? " | $v%d" : "$v%d", i);
  GS_append(s, ";\n", nullptr);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::int32_t a, b, c;
    // Without a result, defaults spread by position are used: the first phrase gets 20 and -20,
    // the second 40 and -40. With a store the values come from the chosen result, whose arrays
    // must cover n phrases; otherwise the record's single set applies to every phrase.
    if (r == kTuneNoResult) {
      a = 20 * (i + 1);
      b = -20 * (i + 1);
      c = 0;
    } else if (store) {
      a = results[r].paramA[i];
      b = results[r].paramB[i];
      c = results[r].paramC[i];
    } else {
      a = record->paramA;
      b = record->paramB;
      c = record->paramC;
    }
    // The offset shifts paramA only, and the sum is clamped to 16 bits: 32760 with an offset of 20
    // gives 32767.
    const std::int16_t shown = satNarrow<std::int16_t>(std::int32_t{offset} + a);
    GS_ApfResult(s, "paramA: $v%d %d;\n", i, shown);
    GS_ApfResult(s, "paramB: $v%d %d;\n", i, b);
    GS_ApfResult(s, "paramC: $v%d %d;\n", i, c);
  }
  const std::uint64_t len = std::strlen(s->text);
  char* out = static_cast<char*>(DBMalloc(len + 1));
  std::memcpy(out, s->text, len + 1);
  GS_destroy(s);
  return out;
}

FastSearch* tuneBuildSearch(kvrSession_t* session, const char* operation, const TuneHandle* tune,
                            const TuneResult* results, std::uint16_t resultCount, std::uint16_t phraseCount,
                            const char* const* phrases, RecogObject* recog, pronuns_t* pronun,
                            std::uint16_t resultIndex, std::int16_t paramAOffset, std::uint8_t compilerOption,
                            const nn_descript3* names) {
  // The store's frame period comes from the front end: a recogniser without
  // one cannot be tuned with.
  if (!recog || !recog->modelInfo || !recog->modelInfo->featConst) {
    tuneSetError(session, operation, "Recog object not found.");
    return nullptr;
  }
  const TuneRecord* rec = tune->record;
  char* text = tuneGrammarText(rec, results, resultCount, phraseCount, phrases, resultIndex, paramAOffset);
  if (!text) {
    tuneSetError(session, operation, "Tune object is invalid");
    return nullptr;
  }
  // This changes the caller's recogniser and stays in force after the call.
  recog->modelInfo->defaultSpotParam = kDefaultSpotParam;

  // The word list as the grammar compiler takes it: borrowed texts of the pools.
  const std::uint16_t n = rec->nWords;
  auto** words = DBAllocArray<const char*>(n ? n : 1);
  auto** prons = DBAllocArray<const char*>(n ? n : 1);
  for (std::uint16_t w = 0; w < n; ++w) {
    words[w] = rec->wordPool + rec->wordOffsets[w];
    prons[w] = rec->pronunPool + rec->pronunOffsets[w];
  }
  // The whole construction pipeline of a phrase-spotting grammar (phonology
  // and phone rules of the pronunciation object, the model's duration model),
  // recording phone names; only its decoder is kept.
  SearchObject* built = searchCreateFromGrammarCore(session, recog, pronun, text, words, prons, n, 0, 1, kLevelPhones,
                                                    compilerOption, 0, names);
  DBFree(words);
  DBFree(prons);
  DBFree(text);
  if (!built) return nullptr;
  FastSearch* d = built->fast;
  // The decoder is detached before its search object is destroyed, so that it survives and passes
  // to the caller.
  built->fast = nullptr;
  kvrSearchDestroy(built);
  if (!d) tuneSetError(session, operation, "Unable to initialize search");
  return d;
}

void tuneFreeResults(TuneHandle* tune) {
  Tune_freeResults(tune->results, tune->resultCount);
  tune->results = nullptr;
  tune->resultCount = 0;
}

// Results that are already there are reused. On failure the handle stays without results, so the
// next call runs the optimizer again.
int tuneRunOptimize(kvrSession_t* session, TuneHandle* tune) {
  if (tune->results) return 1;
  TuneStore* store = tuneStore(tune->record);
  if (!store) {
    tuneSetError(session, "TuneCreateSearch", "Tune object is invalid");
    return 0;
  }
  const std::uint16_t n = store->nPhrases;
  auto* sizes = DBAllocArray<std::int32_t>(n ? n : 1);
  auto* ids = DBAllocArray<std::int32_t>(n ? n : 1);
  auto** members = DBAllocArray<const std::int32_t*>(n ? n : 1);
  for (std::uint16_t i = 0; i < n; ++i) {
    // Each phrase forms a group of its own: with three phrases the sizes are 1, 1, 1 and the
    // members point to 0, 1 and 2. The pointers refer to ids, which must live until the optimizer
    // returns.
    sizes[i] = 1;
    ids[i] = i;
    members[i] = &ids[i];
  }
  const TuneStore* stores[1] = {store};
  const FrontierGroups groups{n, sizes, members};
  ErrorStatus st{};
  std::uint16_t count = 0;
  TuneResult* results = nullptr;
  Tune_optimize(nullptr, stores, 1, groups, kFrontierFaBound, kFrontierFrBound, tune->record->delay, 0, &count,
                &results, kFrontierAllPoints, kFrontierAllPoints, &st);
  DBFree(sizes);
  DBFree(ids);
  DBFree(members);
  if (st.code != 0) {
    Tune_freeResults(results, count);
    tuneSetErrorFromRecord(session, "TuneCreateSearch", &st);
    return 0;
  }
  tune->results = results;
  tune->resultCount = count;
  return 1;
}

// Zero where a is twice b: 10 and 5 give 2560 - 2560 = 0, while 10 and 4 give 2560 - 2048 = 512.
// Values above kHuge are replaced by fixed products, and two such values yield the difference of
// those, 0x40000000.
std::int64_t tuneSettingDistance(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kHuge = 0x3FFFFF;
  if (a > kHuge) return b > kHuge ? 0x40000000 : std::llabs(1073741823LL - std::int64_t{b} * 512);
  const std::int64_t target = b > kHuge ? 2147483647LL : std::int64_t{b} * 512;
  return std::llabs(std::int64_t{a} * 256 - target);
}

// Returns -1 if the optimizer fails and 0 if it yields no results, so 0 alone does not prove that
// a result exists. Among equal distances the lowest index wins.
std::int16_t tunePickBestSetting(kvrSession_t* session, TuneHandle* tune, std::uint8_t* flag) {
  if (flag) *flag = 0;
  if (!tuneRunOptimize(session, tune)) return -1;
  if (!tune->results || tune->resultCount == 0) return 0;
  std::uint16_t best = 0;
  std::int64_t bestDistance = 0;
  for (std::uint16_t i = 0; i < tune->resultCount; ++i) {
    const std::int64_t d = tuneSettingDistance(tune->results[i].fa, tune->results[i].fr);
    if (i == 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return static_cast<std::int16_t>(best);
}

// The handle takes over the record, which tuneHandleDestroy later frees; callers must not free it
// themselves.
TuneHandle* tuneHandleWrap(TuneRecord* record) {
  auto* t = DBNew<TuneHandle>();
  t->record = record;
  return t;
}

void tuneHandleDestroy(TuneHandle* tune) {
  if (!tune) return;
  Tune_free(tune->record);
  if (tune->search) {
    // The compiled search is reached through the fast search, so it has to be destroyed first.
    destroyCompiledSearch(const_cast<searchfC*>(tune->search->search));
    destroyFastSearch(tune->search);
  }
  tuneFreeResults(tune);
  DBFree(tune);
}

std::int16_t tuneScoreOffset(float x) {
  const float scaled = x * 32.0f;
  // Clamped a second time because negating -32768 gives 32768, which does not fit 16 bits and
  // becomes 32767. An ordinary value such as 1.5 gives 48 and then -48.
  return satNarrow<std::int16_t>(-std::int32_t{satRound<std::int16_t>(scaled)});
}

}  // namespace kvr
