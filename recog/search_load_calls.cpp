// Creating search objects: from search files (through any reader of the
// container format) and from compiled-in tables, checked against the
// recogniser they are made for, with the decoder that runs them.
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/container.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {
namespace {

constexpr const char* kNoRecog = "kvrSearchCreateFromFile failed: Recog object not found.";
constexpr const char* kEmptyFile = "kvrSearchCreateFromFile failed: empty search file";
constexpr const char* kFrameRates = "kvrSearchCreateFromFile failed: Acoustic model and search have different frame rates.";
constexpr float kNoSpotParam = -1.0f;

// What a search file carries, gathered in file order.
struct SearchFile {
  searchfC** searches = nullptr;  // owned until handed on
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  float spotParam = kNoSpotParam;
  bool hasDelay = false;
  std::uint16_t delayMs = 0;
  char** tags = nullptr;  // owned until handed on: tagEntries texts
  std::uint64_t tagEntries = 0;
  std::uint32_t rawSeen = 0;
};

void releaseFile(SearchFile& f) {
  for (std::uint64_t i = 0; i < f.count; ++i) destroyCompiledSearch(f.searches[i]);
  DBFree(f.searches);
  freeTagArray(f.tags, f.tagEntries);
  f = SearchFile{};
}

void keepSearch(SearchFile& f, searchfC* s) {
  if (f.count == f.capacity) {
    f.capacity = f.capacity ? 2 * f.capacity : 4;
    auto* grown = DBAllocArray<searchfC*>(f.capacity);
    if (f.count) std::memcpy(grown, f.searches, f.count * sizeof(searchfC*));
    DBFree(f.searches);
    f.searches = grown;
  }
  f.searches[f.count++] = s;
}

// The tags of a tag record: pieces between line feeds (runs of line feeds
// separate like one, so no tag is empty), within the record's length and
// before any NUL; at most `slots` tags. The array has slots + 1 entries.
char** splitTags(const raw* r, std::uint16_t slots) {
  auto** tags = DBAllocArray<char*>(std::uint64_t{slots} + 1);
  const auto* text = reinterpret_cast<const char*>(r->data);
  std::uint64_t end = 0;
  while (end < r->length && text[end] != '\0') ++end;
  std::uint64_t at = 0;
  std::uint32_t filled = 0;
  while (at < end && filled < slots) {
    while (at < end && text[at] == '\n') ++at;
    std::uint64_t stop = at;
    while (stop < end && text[stop] != '\n') ++stop;
    if (stop == at) break;
    auto* tag = static_cast<char*>(DBMalloc(stop - at + 1));
    std::memcpy(tag, text + at, stop - at);
    tag[stop - at] = '\0';
    tags[filled++] = tag;
    at = stop;
  }
  return tags;
}

// Handles one record of a search file; false with the reason in the session.
bool takeRecord(kvrSession_t* session, ObjHandle* handle, std::uint16_t phrases, SearchFile& f) {
  const char* name = handle->type->name;
  searchfC* kept = nullptr;
  if (std::strcmp(name, "usearch/searchfC12") == 0) {
    auto* old = static_cast<usearch_searchfC12*>(handle->record);
    kept = convertSearchfC12ToC14(old);
  } else if (std::strcmp(name, "usearch/searchfC13") == 0) {
    kept = convertSearchfC13(static_cast<usearch_searchfC13*>(handle->record));
  } else if (std::strcmp(name, "usearch/searchfC14") == 0) {
    auto* s = static_cast<searchfC*>(handle->record);
    if (s->flags >= kSearchFlagsFuture) {
      reportFailure(session, {"kvrSearchCreateFromFile failed: File contains an unsupported (future) version of "
                              "the search object."});
      return false;
    }
    kept = static_cast<searchfC*>(ObjHandle_take(handle));
  } else if (std::strcmp(name, "raw") == 0) {
    const auto* r = static_cast<const raw*>(handle->record);
    if (++f.rawSeen == 1) {
      // Spot parameter, then the delay in ms; the floats are little-endian
      // whatever the host.
      if (r->length < 4 || (r->length > 4 && r->length < 8)) {
        reportFailure(session, {"kvrSearchCreateFromFile failed: Search parameter record too short"});
        return false;
      }
      f.spotParam = getLEf32(r->data);
      if (r->length > 4) {
        f.hasDelay = true;
        f.delayMs = satTrunc<std::uint16_t>(getLEf32(r->data + 4));
      }
    } else if (f.rawSeen == 2) {
      freeTagArray(f.tags, f.tagEntries);
      f.tags = splitTags(r, phrases);
      f.tagEntries = std::uint64_t{phrases} + 1;
    }
    return true;
  } else {
    reportFailure(session, {"kvrSearchCreateFromFile failed: Unsupported search type"});
    return false;
  }
  char reason[160];
  if (!validateCompiledSearch(kept, reason, sizeof reason)) {
    destroyCompiledSearch(kept);
    reportFailure(session, {"kvrSearchCreateFromFile failed: Invalid search object: ", reason});
    return false;
  }
  keepSearch(f, kept);
  return true;
}

bool framePeriodMatches(const RecogObject* r, const searchfC* s) {
  // A recogniser without a front end (a stub) matches no search.
  const mfccdd_iconstant5* fe = r->modelInfo ? r->modelInfo->featConst : nullptr;
  return fe && fe->frameShiftMs == s->framePeriod;
}

std::uint16_t levelBitsFor(const RecogObject* r) { return r->initMode > 2 ? 1 : 0; }

void copyPenalties(SearchObject* s, const RecogModelInfo* m) {
  if (!m) return;
  s->garbagePenalty = m->garbagePenalty;
  s->anyPenalty = m->anyPenalty;
  s->notaPenalty = m->notaPenalty;
}

// Run-time adaptation: the compiled searches become the search's tagged
// sub-searches and the recogniser's adaptation searches; both combined
// decoders are built. False with the reason in the session.
bool makeAdaptationSearch(kvrSession_t* session, RecogObject* r, SearchFile& f, SearchObject* s) {
  const std::uint16_t p = r->modelInfo->numPhrases;
  for (std::uint64_t i = 0; i < f.count; ++i) {
    if (!framePeriodMatches(r, f.searches[i])) {
      reportFailure(session, {kFrameRates});
      return false;
    }
    if (f.searches[i]->entryScoreCount == 0) {
      reportFailure(session, {"kvrSearchCreateFromFile failed: Only phrase spotting searches can be adapted at "
                              "runtime"});
      return false;
    }
  }
  s->numSubSearches = p;
  s->subSearches = f.searches;
  s->tags = f.tags;
  f.searches = nullptr;
  f.count = 0;
  f.tags = nullptr;
  f.tagEntries = 0;

  // The decoders are built over the new phrases, which the recogniser
  // borrows only while they are built: it goes on with the searches of the
  // search bound to it (binding lends these), so that destroying this search
  // unbound leaves it nothing dangling.
  searchfC** bound = r->phraseSearches;
  r->phraseSearches = DBAllocArray<searchfC*>(p);
  for (std::uint32_t i = 0; i < p; ++i) r->phraseSearches[i] = s->subSearches[i];
  r->spotParam = f.spotParam;
  // A failed build leaves the search without a decoder; binding then refuses it.
  s->fast = buildAdaptationDecoder(session, r, 1, "SearchCreateFromFile");
  FastSearch* own = buildAdaptationDecoder(session, r, 0, "SearchCreateFromFile");
  destroyCombinedDecoder(r->rtaDecoder);
  r->rtaDecoder = own;
  DBFree(r->phraseSearches);
  r->phraseSearches = bound;
  r->lastSpotStart = r->lastSpotEnd = -1;
  r->rtaLastSpotEnd = -1;
  r->rtaPendingPhrase = kNoPhrase;
  return true;
}

// One compiled search for a recogniser without adaptation phrases: the
// decoder that runs it. False with the reason in the session.
bool makeSingleSearch(kvrSession_t* session, RecogObject* r, nn_descript3** names, std::uint16_t nbest,
                      SearchFile& f, SearchObject* s) {
  searchfC* compiled = f.searches[0];
  if (!framePeriodMatches(r, compiled)) {
    reportFailure(session, {kFrameRates});
    return false;
  }
  const RecogModelInfo* m = r->modelInfo;
  float spot = f.spotParam;
  if (compiled->entryScoreCount > 0) {
    if (spot < 0) spot = kDefaultSpotParam;
    s->fast = initFastSearch(compiled, names, levelBitsFor(r), 0, r->delayMs, 1.0f, 1000.0f, 1000.0f,
                             m->earlyLeave, spot);
    if (!s->fast) {
      reportFailure(session, {"kvrSearchCreateFromFile failed: Initialization 2: Search incompatible with "
                              "language pack"});
      return false;
    }
    FastSearch_reset(s->fast, 0);
  } else {
    if (spot < 0) spot = m->defaultSpotParam;
    s->general = initGeneralSearch(compiled, names, 0, nbest ? nbest : 1, 0, 1.0f, 500.0f, m->earlyLeave, spot);
    if (!s->general) {
      reportFailure(session, {"kvrSearchCreateFromFile failed: Initialization 1: Search incompatible with "
                              "language pack"});
      return false;
    }
    GeneralSearch_reset(s->general, 0);
  }
  // The decoder runs the compiled search; the search object owns it.
  f.searches[0] = nullptr;
  f.count = 0;
  r->lastSpotStart = r->lastSpotEnd = -1;
  return true;
}

SearchObject* createFromObjects(kvrSession_t* session, RecogObject* r, ObjListNode* list, std::uint16_t nbest) {
  SearchFile f;
  const std::uint16_t p = r->modelInfo ? r->modelInfo->numPhrases : 0;
  bool ok = objListConsume(session, list, [&](ObjHandle* h) { return takeRecord(session, h, p, f); });
  if (!ok) {
    releaseFile(f);
    return nullptr;
  }

  auto* s = DBNew<SearchObject>();
  const std::uint16_t oldDelay = r->delayMs;
  if (f.hasDelay) r->delayMs = f.delayMs;
  if (p > 0 || f.count == 0) {
    if (f.count != p) {
      reportFailure(session, {"kvrSearchCreateFromFile failed: Number of adaptation phrases differs between "
                              "recognizer and search 3"});
      ok = false;
    } else if (p > 0) {
      ok = makeAdaptationSearch(session, r, f, s);
    }
  } else if (f.count == 1) {
    nn_descript3** names = recogNames(r, f.searches[0]->netCount);
    ok = makeSingleSearch(session, r, names, nbest, f, s);
    DBFree(names);
  } else {
    reportFailure(session, {"kvrSearchCreateFromFile failed: Number of adaptation phrases differs between "
                            "recognizer and search 2"});
    ok = false;
  }
  if (!ok) {
    // A refused file leaves the recogniser as it was.
    r->delayMs = oldDelay;
    releaseFile(f);
    kvrSearchDestroy(s);
    return nullptr;
  }
  // The tags of a file for a recogniser without adaptation phrases.
  if (!s->tags && f.tags) {
    s->tags = f.tags;
    f.tags = nullptr;
    f.tagEntries = 0;
  }
  releaseFile(f);
  copyPenalties(s, r->modelInfo);
  return s;
}

}  // namespace
}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrSearch_t* kvrSearchCreateFromFunc(kvrSession_t* session, kvrRecog_t* recog, kvrObjReadFunc_t read,
                                             void* stream, uint16_t nbest) {
  if (!session) return nullptr;
  if (nbest > kMaxNbest) {
    reportFailuref(session, "kvrSearchCreateFromFunc failed: Param nbest(%i) exceeds MAXBEST(%i)", int{nbest},
                   int{kMaxNbest});
    return nullptr;
  }
  if (!recog) {
    reportFailure(session, {kNoRecog});
    return nullptr;
  }
  if (!read) {
    reportFailure(session, {"kvrSearchCreateFromFunc failed: read function must not be NULL"});
    return nullptr;
  }
  // objReadFunc gives NULL for an empty container and for a read failure,
  // which is told apart by the text it writes; a successful call leaves the
  // session's text as it was. An empty container is refused here: as a search
  // without decoder it would bind and fail only at the first pipe call, with
  // nothing to say why.
  char previous[kSessionTextSize];
  std::memcpy(previous, session->lastError, sizeof previous);
  session->lastError[0] = '\0';
  ObjListNode* list = objReadFunc(session, read, stream);
  if (!list) {
    if (session->lastError[0] == '\0') reportFailure(session, {kEmptyFile});
    return nullptr;
  }
  std::memcpy(session->lastError, previous, sizeof previous);
  return createFromObjects(session, recog, list, nbest);
}

KVR_API kvrSearch_t* kvrSearchCreateFromFile(kvrSession_t* session, kvrRecog_t* recog, const char* path,
                                             uint16_t nbest) {
  if (!session) return nullptr;
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) {
    reportFailure(session, {"kvrSearchCreateFromFile failed: Could not open file \"", path ? path : "", "\""});
    return nullptr;
  }
  kvrSearch_t* s = kvrSearchCreateFromFunc(session, recog, freadStatus, file, nbest);
  std::fclose(file);
  return s;
}

KVR_API kvrSearch_t* kvrSearchCreateFromStatic(kvrSession_t* session, kvrRecog_t* recog,
                                               const kvrSearchStaticTable_t* table, uint16_t index, uint16_t nbest) {
  if (!session) return nullptr;
  if (!recog) {
    reportFailure(session, {"kvrSearchCreateFromStatic failed: Recog object not found"});
    return nullptr;
  }
  if (nbest > kMaxNbest) {
    reportFailuref(session, "kvrSearchCreateFromStatic failed: Param nbest(%i) exceeds MAXBEST(%i)", int{nbest},
                   int{kMaxNbest});
    return nullptr;
  }
  if (!table || index >= table->count || !table->searches) {
    reportFailure(session, {"kvrSearchCreateFromStatic failed: Search index is out of range"});
    return nullptr;
  }
  // Compiled-in tables are the caller's input too: checked like a file's.
  auto* compiled = const_cast<searchfC*>(table->searches[index]);
  if (!compiled || !validateCompiledSearch(compiled, nullptr, 0)) {
    reportFailure(session, {"kvrSearchCreateFromStatic failed: During initialization"});
    return nullptr;
  }
  auto* s = DBNew<SearchObject>();
  s->shared = 1;
  const RecogModelInfo* m = recog->modelInfo;
  const float earlyLeave = m ? m->earlyLeave : 0.0f;
  if (compiled->entryScoreCount > 0) {
    s->fast = initFastSearch(compiled, nullptr, levelBitsFor(recog), 0, recog->delayMs, 1.0f, 1000.0f, 1000.0f,
                             earlyLeave, kDefaultSpotParam);
    if (s->fast) FastSearch_reset(s->fast, 0);
  } else {
    nn_descript3** names = recogNames(recog, compiled->netCount);
    s->general = initGeneralSearch(compiled, names, levelBitsFor(recog), nbest ? nbest : 1, 0, 1.0f, 500.0f,
                                   earlyLeave, m ? m->defaultSpotParam : 0.0f);
    DBFree(names);
    if (s->general) GeneralSearch_reset(s->general, 0);
  }
  if (!s->fast && !s->general) {
    kvrSearchDestroy(s);
    reportFailure(session, {"kvrSearchCreateFromStatic failed: During initialization"});
    return nullptr;
  }
  recog->lastSpotStart = recog->lastSpotEnd = -1;
  copyPenalties(s, m);
  return s;
}

}  // extern "C"
