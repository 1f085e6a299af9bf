// Search objects: sub-search storage and tags, cloning, adding, removing,
// saving, the tag and phrase queries and destruction. Loading is
// search_load_calls.cpp.
#include "recog/search.h"

#include <cstring>

#include "core/container.h"
#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "recog/add_sources.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/recog.h"

namespace kvr {

// The copy takes strlen + 1 bytes so the terminating NUL comes along. NULL passes through as NULL,
// which lets callers copy tag arrays with absent entries without testing each one.
char* dupText(const char* text) {
  if (!text) return nullptr;
  const std::uint64_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(DBMalloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

// Every one of the given entries is passed to DBFree, so the count must not exceed what the array
// holds; a NULL array is accepted whatever the count.
void freeTagArray(char** tags, std::uint64_t entries) {
  if (!tags) return;
  for (std::uint64_t i = 0; i < entries; ++i) DBFree(tags[i]);
  DBFree(tags);
}

// The compiled search is freed here without looking at any shared flag, so this is only for
// decoders that own theirs. kvrSearchDestroy handles the decoders a search holds and does test the
// flag.
void destroyCombinedDecoder(FastSearch* decoder) {
  if (!decoder) return;
  // The decoder reads its compiled search while it frees itself.
  auto* compiled = const_cast<searchfC*>(decoder->search);
  destroyFastSearch(decoder);
  destroyCompiledSearch(compiled);
}

// Decoders, sub-searches, tags and the bound recogniser stay zero in the new object. That makes it
// valid input for kvrSearchDestroy at any point while a caller is still filling it.
SearchObject* newSearchLike(const SearchObject* source) {
  auto* s = DBNew<SearchObject>();
  s->garbagePenalty = source->garbagePenalty;
  s->anyPenalty = source->anyPenalty;
  s->notaPenalty = source->notaPenalty;
  s->shared = source->shared;
  return s;
}

// The array is sized to the larger of the network count and the minimum. For a hybrid of 2
// sub-recognisers and a minimum of 3 it has 3 slots: two names objects, then NULL. Only the array
// is new; the names objects still belong to the recognisers' model information. The recogniser
// itself must not be NULL.
nn_descript3** recogNames(const RecogObject* r, std::uint32_t minimum) {
  const std::uint32_t nets = r->numSubRecogs > 1 && r->subRecogs ? r->numSubRecogs : 1;
  auto** names = DBAllocArray<nn_descript3*>(nets > minimum ? nets : minimum);
  if (nets == 1) {
    names[0] = r->modelInfo ? r->modelInfo->names : nullptr;
  } else {
    for (std::uint32_t i = 0; i < nets; ++i) {
      const RecogObject* sub = r->subRecogs[i];
      names[i] = sub && sub->modelInfo ? sub->modelInfo->names : nullptr;
    }
  }
  return names;
}

namespace {

// `use` over the recogniser's names objects, one per network of the search's
// decoder; true at once for searches without a decoder and those of
// run-time adaptation.
template <class Use>
bool withRecogNames(const SearchObject* s, const RecogObject* r, Use use) {
  // Either side can make this an adaptation case: a search with sub-searches, or a recogniser
  // whose model has phrases. Both skip the names check.
  const bool adaptation = s->numSubSearches > 0 || (r->modelInfo && r->modelInfo->numPhrases > 0);
  const searchfC* c = searchCompiled(s);
  if (adaptation || !c) return true;
  // The compiled search's own network count is the minimum, so a decoder with more networks than
  // the recogniser reads NULL slots and not past the end. The array is freed as soon as `use`
  // returns, so `use` must not keep a pointer to the array itself.
  nn_descript3** names = recogNames(r, c->netCount);
  const bool fits = use(names);
  DBFree(names);
  return fits;
}

}  // namespace

bool searchFitsModel(const SearchObject* search, const RecogObject* recog) {
  return withRecogNames(search, recog, [search](const nn_descript3* const* names) {
    return search->general ? GeneralSearch_namesFit(search->general, names) : FastSearch_namesFit(search->fast, names);
  });
}

// Unlike searchFitsModel, this changes the decoder. The lambda picks general before phrase
// spotting, the same order as searchCompiled, so the network count and the names go to the same
// decoder.
bool searchAdoptNames(SearchObject* search, const RecogObject* recog) {
  return withRecogNames(search, recog, [search](const nn_descript3* const* names) {
    return search->general ? GeneralSearch_useNames(search->general, names) : FastSearch_useNames(search->fast, names);
  });
}

const searchfC* searchCompiled(const SearchObject* search) {
  if (!search) return nullptr;
  if (search->general) return search->general->search;
  if (search->fast) return search->fast->search;
  return nullptr;
}

namespace {

bool isTagged(const SearchObject* s) { return s && s->numSubSearches > 0 && s->tags; }

// Whether the recogniser's adaptation searches are sub-searches of s.
bool lendsAdaptationSearches(const SearchObject* s, const RecogObject* r) {
  // A recogniser without model information counts as having no phrases, and one without a
  // phraseSearches array ends the loop at once.
  const std::uint16_t phrases = r->modelInfo ? r->modelInfo->numPhrases : 0;
  // Pointers are compared, not contents: the question is whether the recogniser's array points at
  // the very objects this search is about to free. One match is enough.
  for (std::uint32_t k = 0; r->phraseSearches && k < phrases; ++k)
    for (std::uint32_t i = 0; i < s->numSubSearches; ++i)
      if (r->phraseSearches[k] == s->subSearches[i]) return true;
  return false;
}

// A deep copy through the record's registry type, or NULL.
searchfC* cloneThroughType(kvrSession_t* session, const TypeEntry* type, const searchfC* search) {
  return search ? static_cast<searchfC*>(Obj_clone(session, type, search)) : nullptr;
}

// The registry entry of the current compiled-search layout, or NULL with the
// call's text.
const TypeEntry* searchType(kvrSession_t* session, const char* failure) {
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, "usearch/searchfC14", &type) != 0) {
    reportFailure(session, {failure});
    return nullptr;
  }
  return type;
}

// Appends deep copies of `from`'s sub-searches to `to` from slot `at` on;
// false when a copy fails (the slots filled so far stay, for the caller's
// destroy).
bool copySubSearches(kvrSession_t* session, const TypeEntry* type, SearchObject* to, std::uint32_t at,
                     const SearchObject* from) {
  // Needs `to->subSearches` to have room for `at` plus all of the source's sub-searches. When
  // joining 2 and 3 sub-searches, the second call starts at slot 2 and fills 2 to 4.
  for (std::uint32_t i = 0; i < from->numSubSearches; ++i) {
    to->subSearches[at + i] = cloneThroughType(session, type, from->subSearches[i]);
    if (!to->subSearches[at + i]) return false;
  }
  return true;
}

// A temporary one-sub-search object over a phrase-spotting search, so that
// adding treats every source alike. NULL with the reason in the session.
SearchObject* searchUpgradeForAdd(kvrSession_t* session, const SearchObject* source) {
  // Called only for a source without sub-searches. Such a source can be added only if its sole
  // decoder is a phrase-spotting one, whose compiled search then becomes sub-search 0.
  if (source->general || !source->fast) {
    reportFailure(session, {"kvrSearchAdd failed: Cannot add non-spotting searches"});
    return nullptr;
  }
  if (source->subSearches || source->tags) {
    reportFailure(session, {"kvrSearchAdd failed: Corrupted search object"});
    return nullptr;
  }
  const TypeEntry* type = searchType(session, "kvrSearchAdd failed: Unable to upgrade search object");
  if (!type) return nullptr;
  SearchObject* up = newSearchLike(source);
  up->subSearches = DBAllocArray<searchfC*>(1);
  // A deep copy, so the temporary can be destroyed after joining without touching the source's
  // decoder. The temporary has no tags; its tag has to come from the caller of kvrSearchAdd.
  up->subSearches[0] = cloneThroughType(session, type, source->fast->search);
  up->numSubSearches = 1;
  if (!up->subSearches[0]) {
    kvrSearchDestroy(up);
    reportFailure(session, {"kvrSearchAdd failed: Unable to upgrade search object"});
    return nullptr;
  }
  return up;
}

// Tag i of a source, or the tag given for it (a given tag replaces the
// source's single one).
const char* sourceTag(const SearchObject* s, const char* given, std::uint32_t i) {
  // A given tag is returned for every index, so it suits a source with one sub-search; with more,
  // the copies would collide in the uniqueness check of joinSources.
  if (given) return given;
  return s->tags ? s->tags[i] : nullptr;
}

// The null tests come before each isTagged and count test because either source may be absent. The
// rules themselves are in addSourcesRefused, which gets only these facts and the tags.
bool addRefused(kvrSession_t* session, SearchObject** output, const SearchObject* s1, const char* tag1,
                const SearchObject* s2, const char* tag2) {
  return addSourcesRefused(session, "kvrSearchAdd", output != nullptr,
                           {s1 != nullptr, s1 && isTagged(s1), s1 && s1->numSubSearches >= 2, tag1},
                           {s2 != nullptr, s2 && isTagged(s2), s2 && s2->numSubSearches >= 2, tag2});
}

// Joins the (already upgraded) sources; NULL with the reason in the session.
SearchObject* joinSources(kvrSession_t* session, const SearchObject* a, const char* tagA, const SearchObject* b,
                          const char* tagB) {
  // Both counts are widened to 32 bits so the sum cannot wrap before it is checked: 40000 + 30000
  // gives 70000, which is above 65535 and refused.
  const std::uint32_t na = a->numSubSearches;
  const std::uint32_t nb = b ? b->numSubSearches : 0;
  const TypeEntry* type = searchType(session, "kvrSearchAdd failed: Unable to add searches");
  if (!type) return nullptr;
  // The sum must still fit the 16-bit count.
  if (na + nb > 0xFFFFu) {
    reportFailure(session, {"kvrSearchAdd failed: Unable to add searches"});
    return nullptr;
  }
  SearchObject* r = newSearchLike(a);
  // The count is set before the slots are filled, so that kvrSearchDestroy visits all of them
  // after a partial copy. Slots not reached yet are NULL.
  r->numSubSearches = static_cast<std::uint16_t>(na + nb);
  r->subSearches = DBAllocArray<searchfC*>(na + nb);
  // One entry more than there are sub-searches; the last is never written and stays NULL as the
  // end mark.
  r->tags = DBAllocArray<char*>(std::uint64_t{na} + nb + 1);
  if (!copySubSearches(session, type, r, 0, a) || (b && !copySubSearches(session, type, r, na, b))) {
    kvrSearchDestroy(r);
    reportFailure(session, {"kvrSearchAdd failed: Unable to add searches"});
    return nullptr;
  }
  for (std::uint32_t i = 0; i < na; ++i) r->tags[i] = dupText(sourceTag(a, tagA, i));
  for (std::uint32_t i = 0; i < nb; ++i) r->tags[na + i] = dupText(sourceTag(b, tagB, i));

  // Tags are checked on the joined result, so clashes within one source and between the two are
  // both found. Sources tagged "on", "off" and "on" fail on slots 0 and 2. The first pass must
  // come first: strcmp in the second needs every tag to be present.
  const char* reason = nullptr;
  for (std::uint32_t i = 0; i < na + nb && !reason; ++i)
    if (!r->tags[i]) reason = "kvrSearchAdd failed: all phrases must be tagged";
  for (std::uint32_t i = 0; i < na + nb && !reason; ++i)
    for (std::uint32_t j = i + 1; j < na + nb && !reason; ++j)
      if (std::strcmp(r->tags[i], r->tags[j]) == 0) reason = "kvrSearchAdd failed: all tags must be unique";
  if (reason) {
    kvrSearchDestroy(r);
    reportFailure(session, {reason});
    return nullptr;
  }
  return r;
}

// A `raw` record over the bytes.
raw rawOf(std::uint8_t* data, std::uint32_t length) {
  raw r{};
  r.data = data;
  r.length = length;
  return r;
}

}  // namespace

ObjListNode* appendTagList(kvrSession_t* session, ObjListNode* tail, const char* const* tags, std::uint32_t n) {
  // Starts at 1 for the closing NUL. Tags "on", NULL and "off" need 1 + 3 + 4 = 8 bytes: on, line
  // feed, off, line feed, NUL. The absent tag leaves no empty line, so positions in the text need
  // not match sub-search numbers.
  std::uint64_t length = 1;
  for (std::uint32_t i = 0; i < n; ++i)
    if (tags[i]) length += std::strlen(tags[i]) + 1;
  // The sum is kept in 64 bits because the record's length field has 32; without this test the
  // cast below would cut it.
  if (length > 0xFFFFFFFFu) return nullptr;
  auto* text = static_cast<std::uint8_t*>(DBMalloc(length));
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!tags[i]) continue;
    const std::uint64_t len = std::strlen(tags[i]);
    std::memcpy(text + at, tags[i], len);
    at += len;
    text[at++] = '\n';
  }
  text[at] = '\0';
  const raw r = rawOf(text, static_cast<std::uint32_t>(length));
  ObjListNode* node = objListAppend(session, tail, "raw", &r);
  DBFree(text);
  return node;
}

ObjListNode* searchToObjects(kvrSession_t* session, const SearchObject* search, float spotParam, float delayMs) {
  // Sub-searches take precedence: the phrase-spotting decoder's compiled search is written only
  // when there are none. A search with only a general decoder is refused.
  if (!search || (search->numSubSearches == 0 && !search->fast)) {
    reportFailure(session, {"searchToObjects failed: no search data found"});
    return nullptr;
  }
  auto* head = DBNew<ObjListNode>();
  // The head is kept apart from the tail because a failed append sets the tail to NULL; the
  // cleanup below still reaches the whole list through the head.
  ObjListNode* tail = head;
  bool ok = true;
  const std::uint32_t n = search->numSubSearches;
  // Runs once when there are no sub-searches. The first object goes into the head node already
  // allocated, later ones are appended. With 2 tagged sub-searches the list has 4 nodes: two
  // searches, the float pair, the tag list.
  for (std::uint32_t i = 0; i < (n ? n : 1) && ok; ++i) {
    const searchfC* compiled = n ? search->subSearches[i] : search->fast->search;
    if (i == 0)
      ok = objListStart(session, &head->handle, "usearch/searchfC14", compiled) != 0;
    else
      ok = (tail = objListAppend(session, tail, "usearch/searchfC14", compiled)) != nullptr;
  }
  if (ok) {
    // The pair is stored little-endian, as the target writes it.
    std::uint8_t pair[8];
    putLEf32(pair, spotParam);
    putLEf32(pair + 4, delayMs);
    const raw r = rawOf(pair, sizeof pair);
    ok = (tail = objListAppend(session, tail, "raw", &r)) != nullptr;
  }
  if (ok && isTagged(search)) ok = (tail = appendTagList(session, tail, search->tags, n)) != nullptr;
  if (!ok) {
    objListDestroy(session, head);
    return nullptr;
  }
  return head;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

// Writes one object, the compiled search the decoder runs, without the float pair or tag list that
// searchToObjects adds. An adaptation search that has no decoder yet therefore has nothing to save
// here.
KVR_API int kvrSearchSaveToFile(kvrSession_t* session, const kvrSearch_t* search, const char* path) {
  if (!search) return 0;
  const searchfC* compiled = searchCompiled(search);
  if (!compiled) {
    reportFailure(session, {"kvrSearchSaveToFile failed: no search data found"});
    return 0;
  }
  if (!path) {
    reportFailure(session, {"kvrSearchSaveToFile failed: path must not be NULL"});
    return 0;
  }
  auto* node = DBNew<ObjListNode>();
  // The two calls report success differently: objListStart by a nonzero result, kvrObjWrite by 0.
  // Nothing is written if the first fails, and the node is destroyed either way.
  int ok = objListStart(session, &node->handle, "usearch/searchfC14", compiled) != 0 &&
           kvrObjWrite(session, node, path) == 0;
  objListDestroy(session, node);
  return ok ? 1 : 0;
}

// Hands out the search's own array, not a copy: the caller must not free it, and it ends with the
// search. The array may be NULL, and single entries too, even when the count is above 0.
KVR_API int kvrSearchTags(kvrSession_t* session, const kvrSearch_t* search, char*** tags, uint16_t* count) {
  if (!search) {
    reportFailure(session, {"kvrSearchTags failed: recognizer must not be NULL"});
    return 0;
  }
  if (tags) *tags = search->tags;
  if (count) *count = search->numSubSearches;
  return 1;
}

KVR_API int kvrSearchPhrases(kvrSession_t* session, const kvrSearch_t* search, char*** phrases, uint16_t* count) {
  if (!session) return 0;
  if (!search) {
    reportFailure(session, {"kvrSearchPhrases failed: search object not found"});
    return 0;
  }
  const searchfC* s = searchCompiled(search);
  if (!s) {
    reportFailure(session, {"kvrSearchPhrases failed: search not a grammar or spotting variety"});
    return 0;
  }
  const std::uint32_t words = s->wordCount;
  std::uint64_t textBytes = 0;
  for (std::uint32_t k = 0; k < words; ++k) textBytes += std::strlen(s->namePool + s->nameOffsets[k]) + 1;
  // Pointer table and texts share one block, so one free releases the whole list. For "yes" and
  // "no" with 8-byte pointers the table takes 3 * 8 = 24 bytes and the texts 4 + 3 = 7, 31 in all.
  // The table comes first, which keeps the pointers aligned.
  const std::uint64_t table = (std::uint64_t{words} + 1) * sizeof(char*);
  auto* block = static_cast<std::uint8_t*>(DBMalloc(table + textBytes));
  auto** list = reinterpret_cast<char**>(block);
  char* text = reinterpret_cast<char*>(block + table);
  for (std::uint32_t k = 0; k < words; ++k) {
    const char* name = s->namePool + s->nameOffsets[k];
    const std::uint64_t n = std::strlen(name) + 1;
    std::memcpy(text, name, n);
    list[k] = text;
    text += n;
  }
  list[words] = nullptr;
  if (count) *count = static_cast<std::uint16_t>(words);
  if (phrases)
    *phrases = list;
  else
    DBFree(block);
  return 1;
}

// Copies sub-searches, tags, penalties and the shared flag. The clone starts with no decoder and
// no bound recogniser, and *dest is written only on success.
KVR_API int kvrSearchClone(kvrSession_t* session, kvrSearch_t** dest, const kvrSearch_t* src) {
  if (!dest || !src) {
    reportFailure(session, {"kvrSearchClone failed: dest and src must not be NULL"});
    return 0;
  }
  if (src->numSubSearches == 0) {
    reportFailure(session, {"kvrSearchClone failed: currently only supports RTA searches"});
    return 0;
  }
  const TypeEntry* type = searchType(session, "kvrSearchClone failed: Unable to find search container");
  if (!type) return 0;
  SearchObject* c = newSearchLike(src);
  c->numSubSearches = src->numSubSearches;
  c->subSearches = DBAllocArray<searchfC*>(src->numSubSearches);
  if (!copySubSearches(session, type, c, 0, src)) {
    kvrSearchDestroy(c);
    reportFailure(session, {"kvrSearchClone failed: Unable to find search container"});
    return 0;
  }
  if (src->tags) {
    c->tags = DBAllocArray<char*>(std::uint64_t{src->numSubSearches} + 1);
    for (std::uint32_t i = 0; i < src->numSubSearches; ++i) c->tags[i] = dupText(src->tags[i]);
  }
  *dest = c;
  return 1;
}

KVR_API int kvrSearchAdd(kvrSession_t* session, kvrSearch_t** output, const kvrSearch_t* source1, const char* tag1,
                         const kvrSearch_t* source2, const char* tag2) {
  if (addRefused(session, output, source1, tag1, source2, tag2)) return 0;
  // A lone second source moves into first place with its tag, since joinSources requires its first
  // source and takes the penalties from it.
  if (!source1) {
    source1 = source2;
    tag1 = tag2;
    source2 = nullptr;
    tag2 = nullptr;
  }
  SearchObject* temp1 = nullptr;
  SearchObject* temp2 = nullptr;
  SearchObject* result = nullptr;
  bool ok = true;
  // Only sources without sub-searches are wrapped in temporaries. Both temporaries are destroyed
  // on every path from here, which is harmless for the result because joinSources copies deeply,
  // and for NULL because kvrSearchDestroy returns at once.
  if (source1->numSubSearches == 0) ok = (temp1 = searchUpgradeForAdd(session, source1)) != nullptr;
  if (ok && source2 && source2->numSubSearches == 0) ok = (temp2 = searchUpgradeForAdd(session, source2)) != nullptr;
  if (ok)
    result = joinSources(session, temp1 ? temp1 : source1, tag1, source2 ? (temp2 ? temp2 : source2) : nullptr,
                         tag2);
  kvrSearchDestroy(temp1);
  kvrSearchDestroy(temp2);
  if (!result) return 0;
  *output = result;
  return 1;
}

KVR_API int kvrSearchRemove(kvrSession_t* session, kvrSearch_t** output, const kvrSearch_t* source, const char* tag) {
  if (!output || !source) {
    reportFailure(session, {"kvrSearchRemove failed: output and source must not be NULL"});
    return 0;
  }
  const std::uint32_t n = source->numSubSearches;
  // The value n stands for not found. A NULL tag, an untagged source and an unknown tag all leave
  // it there and end in the same message.
  std::uint32_t found = n;
  if (tag && source->tags)
    for (std::uint32_t i = 0; i < n && found == n; ++i)
      if (source->tags[i] && std::strcmp(source->tags[i], tag) == 0) found = i;
  if (found == n) {
    reportFailure(session, {"kvrSearchRemove failed: unable to find requested tag"});
    return 0;
  }
  const TypeEntry* type = searchType(session, "kvrSearchRemove failed: Unable to remove searches");
  if (!type) return 0;
  SearchObject* r = newSearchLike(source);
  // Removing the only sub-search succeeds and gives a search with count 0, no sub-search array and
  // a tag array holding just the closing NULL.
  r->numSubSearches = static_cast<std::uint16_t>(n - 1);
  r->subSearches = n > 1 ? DBAllocArray<searchfC*>(n - 1) : nullptr;
  r->tags = DBAllocArray<char*>(n);
  // Order is not kept: removing B from A, B, C, D gives A, D, C. If the last one is removed, the
  // loop ends before reaching it and nothing moves.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // The last sub-search takes the removed one's place.
    const std::uint32_t from = i == found ? n - 1 : i;
    r->subSearches[i] = cloneThroughType(session, type, source->subSearches[from]);
    r->tags[i] = dupText(source->tags[from]);
    if (!r->subSearches[i]) {
      kvrSearchDestroy(r);
      reportFailure(session, {"kvrSearchRemove failed: Unable to remove searches"});
      return 0;
    }
  }
  *output = r;
  return 1;
}

// Also the cleanup for half-built searches in this code, so NULL sub-searches, tags and arrays are
// all accepted.
KVR_API void kvrSearchDestroy(kvrSearch_t* search) {
  if (!search) return;
  if (RecogObject* r = search->boundRecog) {
    // The recogniser bound to the search borrows its decoder and, in run-time
    // adaptation, its sub-searches: it keeps neither.
    if (lendsAdaptationSearches(search, r)) DBFreeAndNull(r->phraseSearches);
    // The binding is undone before any decoder is freed, while the recogniser's borrowed pointers
    // are still valid.
    recogUnbind(r);
  }
  // Each decoder goes before its compiled search, which it reads while it
  // frees itself.
  if (search->general) {
    auto* compiled = const_cast<searchfC*>(search->general->search);
    destroyGeneralSearch(search->general);
    if (!search->shared) destroyCompiledSearch(compiled);
  }
  if (search->fast) {
    auto* compiled = const_cast<searchfC*>(search->fast->search);
    destroyFastSearch(search->fast);
    if (!search->shared) destroyCompiledSearch(compiled);
  }
  // Sub-searches are freed whatever the shared flag says, since it covers only the decoders'
  // compiled searches; sub-searches are copies owned by this object.
  for (std::uint32_t i = 0; i < search->numSubSearches; ++i) {
    if (search->subSearches) destroyCompiledSearch(search->subSearches[i]);
    if (search->tags) DBFree(search->tags[i]);
  }
  // The tag array has one entry past the sub-searches, always NULL.
  DBFree(search->tags);
  DBFree(search->subSearches);
  DBFree(search);
}

}  // extern "C"
