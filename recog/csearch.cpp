#include "recog/csearch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/reason.h"
#include "kvr.h"

namespace kvr {

namespace {

// Copies every field the two layouts share, by name; arrays get blocks of
// their own. Fields only the destination has stay zero.
template <class D, class S>
void copyShared(D* d, const S* s) {
  d->amodelCount = s->amodelCount;
  d->entryCount = s->entryCount;
  d->exitCount = s->exitCount;
  d->entryScoreCount = s->entryScoreCount;
  d->nameCount = s->nameCount;
  d->wordCount = s->wordCount;
  d->modelCount = s->modelCount;
  d->netCount = s->netCount;
  d->stateCount = s->stateCount;
  d->recurrentCount = s->recurrentCount;
  d->linkCount = s->linkCount;
  d->namePoolSize = s->namePoolSize;
  d->framePeriod = s->framePeriod;
  d->netModelOffsets = DBDupArray(s->netModelOffsets, s->netCount);
  d->namesCrcs = DBDupArray(s->namesCrcs, s->netCount);
  d->amodels = DBDupArray(s->amodels, s->amodelCount);
  d->nameOffsets = DBDupArray(s->nameOffsets, s->nameCount);
  d->namePool = DBDupArray(s->namePool, s->namePoolSize);
  d->stateAmodel = DBDupArray(s->stateAmodel, s->stateCount);
  d->stateSuccCount = DBDupArray(s->stateSuccCount, s->stateCount);
  d->statePredCount = DBDupArray(s->statePredCount, s->stateCount);
  d->stateLinks = DBDupArray(s->stateLinks, s->stateCount);
  d->links = DBDupArray(s->links, s->linkCount);
  d->entryStates = DBDupArray(s->entryStates, s->entryCount);
  d->exitStates = DBDupArray(s->exitStates, s->exitCount);
  d->entryScores = DBDupArray(s->entryScores, s->entryScoreCount);
  d->lmSize = s->lmSize;
  d->lm = DBDupArray(s->lm, s->lmSize);
  if constexpr (requires { d->exitWeights; s->exitWeights; }) {
    d->exitWeightCount = s->exitWeightCount;
    d->exitWeights = DBDupArray(s->exitWeights, s->exitWeightCount);
  }
  if constexpr (requires { d->flags; s->flags; }) {
    d->flags = s->flags;
    d->stateFloorCount = s->stateFloorCount;
    d->stateFloors = DBDupArray(s->stateFloors, s->stateFloorCount);
  }
  if constexpr (requires { d->aux; s->aux; }) {
    d->auxCount = s->auxCount;
    d->aux = DBDupArray(s->aux, s->auxCount);
    d->notaMapCount = s->notaMapCount;
    d->notaMap = DBDupArray(s->notaMap, s->notaMapCount);
  }
}

template <class S>
S* copyAs(const auto* s) {
  if (!s) return nullptr;
  auto* d = DBNew<S>();
  copyShared(d, s);
  return d;
}

// Frees the arrays of any layout, then the record.
template <class S>
void destroyLayout(S* s) {
  if (!s) return;
  DBFree(s->netModelOffsets);
  DBFree(s->namesCrcs);
  DBFree(s->amodels);
  DBFree(s->nameOffsets);
  DBFree(s->namePool);
  DBFree(s->stateAmodel);
  DBFree(s->stateSuccCount);
  DBFree(s->statePredCount);
  DBFree(s->stateLinks);
  DBFree(s->links);
  DBFree(s->entryStates);
  DBFree(s->exitStates);
  DBFree(s->entryScores);
  DBFree(s->lm);
  if constexpr (requires { s->exitWeights; }) DBFree(s->exitWeights);
  if constexpr (requires { s->stateFloors; }) DBFree(s->stateFloors);
  if constexpr (requires { s->aux; }) {
    DBFree(s->aux);
    DBFree(s->notaMap);
  }
  if constexpr (requires { s->legacyArray; }) DBFree(s->legacyArray);
  DBFree(s);
}

std::uint64_t terminatedLimit(const char* pool, std::uint64_t size) {
  if (!pool) return 0;
  for (std::uint64_t i = size; i > 0; --i)
    if (pool[i - 1] == '\0') return i;
  return 0;
}

// Listed entries of a count field (the implicit neighbour is not listed).
std::uint64_t listed(std::uint16_t count) { return count == kImplicitNeighbour ? 0 : count; }

// The length of a name, when its offset is usable.
std::uint64_t nameLength(const searchfC* s, std::uint32_t k) {
  return std::strlen(s->namePool + s->nameOffsets[k]);
}

// Pool bytes that names [from, to) take when appended with a prefix of
// prefixLen bytes. Names may share pool bytes, so this is not namePoolSize.
std::uint64_t appendedBytes(const searchfC* s, std::uint32_t from, std::uint32_t to, std::uint64_t prefixLen) {
  std::uint64_t n = 0;
  for (std::uint32_t k = from; k < to; ++k) n += prefixLen + nameLength(s, k) + 1;
  return n;
}

// Appends prefix + name into a pool sized in advance.
void appendName(searchfC* r, const searchfC* src, std::uint32_t k, const char* prefix) {
  const std::uint64_t plen = prefix ? std::strlen(prefix) : 0;
  const std::uint64_t nlen = nameLength(src, k);
  char* dest = r->namePool + r->namePoolSize;
  if (plen) std::memcpy(dest, prefix, plen);
  std::memcpy(dest + plen, src->namePool + src->nameOffsets[k], nlen);
  dest[plen + nlen] = '\0';
  r->nameOffsets[r->nameCount++] = r->namePoolSize;
  r->namePoolSize += static_cast<std::uint32_t>(plen + nlen + 1);
}

std::uint64_t concatPoolBytes(const searchfC* a, const searchfC* b, const char* prefix1, const char* prefix2) {
  return appendedBytes(a, 0, a->wordCount, prefix1 ? std::strlen(prefix1) : 0) +
         appendedBytes(b, 0, b->wordCount, prefix2 ? std::strlen(prefix2) : 0) +
         appendedBytes(a, a->wordCount, a->nameCount, 0) + appendedBytes(b, b->wordCount, b->nameCount, 0);
}

// A block of at least `bytes`, grown by doubling so that appending one name
// at a time stays linear.
void* grow(void* block, std::uint64_t bytes) {
  const std::uint64_t have = block ? DBMemSize(block) : 0;
  if (bytes <= have) return block;
  return DBRealloc(block, bytes > 2 * have ? bytes : 2 * have);
}

bool refuse(ErrorStatus* status, const char* text) {
  ErrorStatus_set(status, kConcatRefused, "%s", text);
  return false;
}

// The refusals of concatenation, in their order, then the limits of the result.
bool mayConcat(const searchfC* a, const searchfC* b, const char* prefix1, const char* prefix2, ErrorStatus* status) {
  if (((a->flags ^ b->flags) & 25) != 0) return refuse(status, "Search flags do not match");
  if (a->netCount != 1 || b->netCount != 1) return refuse(status, "Hybrid nets are not supported");
  if (a->recurrentCount != 0 || b->recurrentCount != 0) return refuse(status, "Recurrent graphs are not supported");
  if (a->framePeriod != b->framePeriod) return refuse(status, "Frame sizes do not match");
  if (a->lmSize != 0 || b->lmSize != 0) return refuse(status, "Language models not supported");

  char why[128];
  if (!validateCompiledSearch(a, why, sizeof why)) {
    ErrorStatus_set(status, kConcatRefused, "First search is invalid: %s", why);
    return false;
  }
  if (!validateCompiledSearch(b, why, sizeof why)) {
    ErrorStatus_set(status, kConcatRefused, "Second search is invalid: %s", why);
    return false;
  }
  if ((a->entryScoreCount == 0) != (b->entryScoreCount == 0))
    return refuse(status, "Only one search is a phrase spotting search");

  const std::uint64_t limit16 = 0xFFFF;
  const std::uint64_t pool = concatPoolBytes(a, b, prefix1, prefix2);
  const bool tooLarge = std::uint64_t{a->amodelCount} + b->amodelCount > limit16 ||
                        std::uint64_t{a->entryCount} + b->entryCount > limit16 ||
                        std::uint64_t{a->exitCount} + b->exitCount > limit16 ||
                        std::uint64_t{a->wordCount} + b->wordCount > limit16 ||
                        std::uint64_t{a->nameCount} + b->nameCount > limit16 ||
                        std::uint64_t{a->modelCount} + b->modelCount - 3 > limit16 ||
                        std::uint64_t{a->stateCount} + b->stateCount > 0x7FFFFFFFu ||
                        std::uint64_t{a->linkCount} + b->linkCount > kLinkOffsetMask || pool > 0xFFFFFFFFu;
  if (tooLarge) return refuse(status, "Combined search is too large");
  return true;
}

}  // namespace

int addCompiledSearchWordName(searchfC* search, const char* name, const char* prefix) {
  if (!search || !name) return KVR_ESNULLP;
  const std::uint64_t len = (prefix ? std::strlen(prefix) : 0) + std::strlen(name) + 1;
  if (search->nameCount == 0xFFFF || std::uint64_t{search->namePoolSize} + len > 0xFFFFFFFFu) return KVR_ESLEMAX;
  search->nameOffsets = static_cast<std::uint32_t*>(grow(search->nameOffsets, (std::uint64_t{search->nameCount} + 1) * 4));
  search->nameOffsets[search->nameCount] = search->namePoolSize;
  search->namePool = static_cast<char*>(grow(search->namePool, search->namePoolSize + len));
  char* dest = search->namePool + search->namePoolSize;
  int rc = strcpy_s(dest, len, prefix ? prefix : "");
  if (rc == 0) rc = strcat_s(dest, len, name);
  search->nameCount = static_cast<std::uint16_t>(search->nameCount + 1);
  search->namePoolSize = static_cast<std::uint32_t>(search->namePoolSize + len);
  return rc;
}

searchfC* cloneCompiledSearch(const searchfC* search) { return copyAs<searchfC>(search); }

void destroyCompiledSearch(searchfC* search) { destroyLayout(search); }

searchfC* concatSearch(const searchfC* a, const searchfC* b, const char* prefix1, const char* prefix2,
                       ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (!a && !b) return nullptr;
  if (!a) return cloneCompiledSearch(b);
  if (!b) return cloneCompiledSearch(a);
  if (!mayConcat(a, b, prefix1, prefix2, status)) return nullptr;

  auto* r = DBNew<searchfC>();
  const std::uint32_t S1 = a->stateCount, S2 = b->stateCount;
  const std::uint32_t W1 = a->wordCount, W2 = b->wordCount;
  const std::uint32_t N1 = a->nameCount;
  r->amodelCount = static_cast<std::uint16_t>(a->amodelCount + b->amodelCount);
  r->entryCount = static_cast<std::uint16_t>(a->entryCount + b->entryCount);
  r->exitCount = static_cast<std::uint16_t>(a->exitCount + b->exitCount);
  r->entryScoreCount = static_cast<std::uint16_t>(a->entryScoreCount + b->entryScoreCount);
  r->wordCount = static_cast<std::uint16_t>(W1 + W2);
  r->notaMapCount = r->wordCount;
  r->modelCount = static_cast<std::uint16_t>(a->modelCount + b->modelCount - 3);
  r->netCount = 1;
  r->stateCount = S1 + S2;
  r->linkCount = a->linkCount + b->linkCount;
  r->framePeriod = a->framePeriod;
  r->flags = static_cast<std::uint16_t>(a->flags | b->flags);

  // A concatenated search is never checked against a names object.
  r->netModelOffsets = DBAllocArray<std::uint16_t>(1);
  r->namesCrcs = DBAllocArray<std::uint32_t>(1);
  r->namesCrcs[0] = kNoNamesCheck;

  // Acoustic entries. The first search's own garbage, any and nota models move
  // to the combined last three; the second's models all shift past the
  // first's real models, which puts its last three there too.
  const std::uint32_t firstSpecial = a->modelCount - 3u;
  r->amodels = DBAllocArray<usearch_amodel>(r->amodelCount);
  for (std::uint32_t i = 0; i < a->amodelCount; ++i) {
    r->amodels[i] = a->amodels[i];
    if (a->amodels[i].model >= firstSpecial)
      r->amodels[i].model = static_cast<std::uint16_t>(a->amodels[i].model + b->modelCount - 3u);
  }
  for (std::uint32_t i = 0; i < b->amodelCount; ++i) {
    usearch_amodel& e = r->amodels[a->amodelCount + i];
    e = b->amodels[i];
    e.model = static_cast<std::uint16_t>(e.model + firstSpecial);
  }

  // Names: first's words, second's words, first's markup, second's markup.
  const std::uint64_t pool = concatPoolBytes(a, b, prefix1, prefix2);
  const std::uint32_t nameTotal = std::uint32_t{a->nameCount} + b->nameCount;
  r->nameOffsets = nameTotal ? DBAllocArray<std::uint32_t>(nameTotal) : nullptr;
  r->namePool = pool ? DBAllocArray<char>(pool) : nullptr;
  for (std::uint32_t k = 0; k < W1; ++k) appendName(r, a, k, prefix1);
  for (std::uint32_t k = 0; k < W2; ++k) appendName(r, b, k, prefix2);
  for (std::uint32_t k = W1; k < a->nameCount; ++k) appendName(r, a, k, nullptr);
  for (std::uint32_t k = W2; k < b->nameCount; ++k) appendName(r, b, k, nullptr);

  // Per-state arrays: the second's states follow the first's.
  r->stateAmodel = DBAllocArray<std::uint16_t>(r->stateCount);
  r->stateSuccCount = DBAllocArray<std::uint16_t>(r->stateCount);
  r->statePredCount = DBAllocArray<std::uint16_t>(r->stateCount);
  r->stateLinks = DBAllocArray<std::uint32_t>(r->stateCount);
  for (std::uint32_t s = 0; s < S1; ++s) {
    r->stateAmodel[s] = a->stateAmodel[s];
    r->stateSuccCount[s] = a->stateSuccCount[s];
    r->statePredCount[s] = a->statePredCount[s];
    r->stateLinks[s] = a->stateLinks[s];
  }
  for (std::uint32_t s = 0; s < S2; ++s) {
    r->stateAmodel[S1 + s] = static_cast<std::uint16_t>(b->stateAmodel[s] + a->amodelCount);
    r->stateSuccCount[S1 + s] = b->stateSuccCount[s];
    r->statePredCount[S1 + s] = b->statePredCount[s];
    const std::uint32_t v = b->stateLinks[s];
    r->stateLinks[S1 + s] = (v & ~kLinkOffsetMask) | ((v & kLinkOffsetMask) + a->linkCount);
  }

  // Links, renumbered into states, then the names in the order above.
  r->links = r->linkCount ? DBAllocArray<std::uint32_t>(r->linkCount) : nullptr;
  for (std::uint32_t i = 0; i < a->linkCount; ++i) {
    const std::uint32_t v = a->links[i];
    r->links[i] = v < S1 ? v : v < S1 + W1 ? v + S2 : v + S2 + W2;
  }
  for (std::uint32_t i = 0; i < b->linkCount; ++i) {
    const std::uint32_t v = b->links[i];
    r->links[a->linkCount + i] = v < S2 ? v + S1 : v < S2 + W2 ? v + S1 + W1 : v + S1 + N1;
  }

  // Entries: the second's (higher indices) first, keeping the decreasing order.
  r->entryStates = r->entryCount ? DBAllocArray<std::uint32_t>(r->entryCount) : nullptr;
  for (std::uint32_t e = 0; e < b->entryCount; ++e) r->entryStates[e] = b->entryStates[e] + S1;
  for (std::uint32_t e = 0; e < a->entryCount; ++e) r->entryStates[b->entryCount + e] = a->entryStates[e];
  if (r->entryScoreCount) {
    r->entryScores = DBAllocArray<std::int16_t>(r->entryScoreCount);
    for (std::uint32_t e = 0; e < b->entryScoreCount; ++e) r->entryScores[e] = b->entryScores[e];
    for (std::uint32_t e = 0; e < a->entryScoreCount; ++e) r->entryScores[b->entryScoreCount + e] = a->entryScores[e];
  }
  r->exitStates = r->exitCount ? DBAllocArray<std::uint32_t>(r->exitCount) : nullptr;
  for (std::uint32_t e = 0; e < a->exitCount; ++e) r->exitStates[e] = a->exitStates[e];
  for (std::uint32_t e = 0; e < b->exitCount; ++e) r->exitStates[a->exitCount + e] = b->exitStates[e] + S1;

  if ((a->exitWeightCount || b->exitWeightCount) && r->exitCount) {
    r->exitWeightCount = r->exitCount;
    r->exitWeights = DBAllocArray<std::uint16_t>(r->exitCount);
    for (std::uint32_t e = 0; e < a->exitWeightCount; ++e) r->exitWeights[e] = a->exitWeights[e];
    for (std::uint32_t e = 0; e < b->exitWeightCount; ++e) r->exitWeights[a->exitCount + e] = b->exitWeights[e];
  }
  if ((a->stateFloorCount || b->stateFloorCount) && r->stateCount) {
    r->stateFloorCount = r->stateCount;
    r->stateFloors = DBAllocArray<std::int16_t>(r->stateCount);
    for (std::uint32_t s = 0; s < r->stateCount; ++s) r->stateFloors[s] = kNoStateFloor;
    for (std::uint32_t s = 0; s < a->stateFloorCount; ++s) r->stateFloors[s] = a->stateFloors[s];
    for (std::uint32_t s = 0; s < b->stateFloorCount; ++s) r->stateFloors[S1 + s] = b->stateFloors[s];
  }
  // A search without a nota map maps every word to itself.
  if (r->notaMapCount) {
    r->notaMap = DBAllocArray<std::uint16_t>(r->notaMapCount);
    for (std::uint32_t k = 0; k < W1; ++k) r->notaMap[k] = a->notaMapCount ? a->notaMap[k] : static_cast<std::uint16_t>(k);
    for (std::uint32_t k = 0; k < W2; ++k)
      r->notaMap[W1 + k] = static_cast<std::uint16_t>((b->notaMapCount ? b->notaMap[k] : k) + W1);
  }

  char why[128];
  if (!validateCompiledSearch(r, why, sizeof why)) {
    ErrorStatus_set(status, kConcatRefused, "Combined search is invalid: %s", why);
    destroyCompiledSearch(r);
    return nullptr;
  }
  return r;
}

int refreshSearchNamesCrc(searchfC* search, const nn_descript3* const* names, std::uint16_t count) {
  if (!search || !names || count != search->netCount) return 0;
  for (std::uint32_t i = 0; i < search->netCount; ++i)
    if (search->namesCrcs[i] != kNoNamesCheck && names[i]) search->namesCrcs[i] = Descript3_crc(names[i]);
  return 1;
}

std::uint16_t findModelForUnit(const std::uint16_t* netModelOffsets, std::uint16_t netCount, std::uint16_t model) {
  if (netCount < 2 || !netModelOffsets || model < netModelOffsets[1]) return 0;
  for (std::uint16_t k = netCount; k-- > 1;)
    if (netModelOffsets[k] <= model) return k;
  return 0;
}

searchfC* convertSearchfC12ToC14(const usearch_searchfC12* old) {
  searchfC* s = copyAs<searchfC>(old);
  if (!s) return nullptr;
  s->notaMapCount = s->wordCount;
  s->notaMap = s->wordCount ? DBAllocArray<std::uint16_t>(s->wordCount) : nullptr;
  for (std::uint32_t k = 0; k < s->wordCount; ++k) s->notaMap[k] = static_cast<std::uint16_t>(k);
  return s;
}

searchfC* convertSearchfC13ToC14(const usearch_searchfC13* old) { return copyAs<searchfC>(old); }
searchfC* convertSearchfC13(const usearch_searchfC13* old) { return convertSearchfC13ToC14(old); }
searchfC* copySearchfC14(const usearch_searchfC13* old) { return convertSearchfC13ToC14(old); }

searchfC* convertSearchfC13IfAllowed(const usearch_searchfC13* old) {
  if (!old || (old->flags & 8) != 0) return nullptr;
  return convertSearchfC13ToC14(old);
}

usearch_searchfC11* convertSearchfC10ToC11(const usearch_searchfC10* old) {
  return copyAs<usearch_searchfC11>(old);  // flags 0, no floors: the C10 fields in their place are dropped
}

usearch_searchfC12* convertSearchfC11ToC12(const usearch_searchfC11* old) { return copyAs<usearch_searchfC12>(old); }

usearch_searchfC12* convertSearchfC14ToC12(const searchfC* search) {
  if (!search) return nullptr;
  for (std::uint32_t k = 0; k < search->notaMapCount; ++k)
    if (search->notaMap[k] != k) return nullptr;
  return copyAs<usearch_searchfC12>(search);
}

searchfC* convertStoredSearch(const char* typeName, const void* record) {
  if (!typeName || !record) return nullptr;
  if (std::strcmp(typeName, "usearch/searchfC14") == 0) return cloneCompiledSearch(static_cast<const searchfC*>(record));
  if (std::strcmp(typeName, "usearch/searchfC13") == 0)
    return convertSearchfC13(static_cast<const usearch_searchfC13*>(record));
  if (std::strcmp(typeName, "usearch/searchfC12") == 0)
    return convertSearchfC12ToC14(static_cast<const usearch_searchfC12*>(record));
  if (std::strcmp(typeName, "usearch/searchfC11") == 0) {
    usearch_searchfC12* c12 = convertSearchfC11ToC12(static_cast<const usearch_searchfC11*>(record));
    searchfC* s = convertSearchfC12ToC14(c12);
    destroyLayout(c12);
    return s;
  }
  if (std::strcmp(typeName, "usearch/searchfC10") == 0) {
    usearch_searchfC11* c11 = convertSearchfC10ToC11(static_cast<const usearch_searchfC10*>(record));
    usearch_searchfC12* c12 = convertSearchfC11ToC12(c11);
    searchfC* s = convertSearchfC12ToC14(c12);
    destroyLayout(c11);
    destroyLayout(c12);
    return s;
  }
  return nullptr;
}

bool validateCompiledSearch(const searchfC* s, char* reason, std::size_t size) {
  if (!s) return failWithReason(reason, size, "no search");
  const std::uint64_t S = s->stateCount;
  const std::uint64_t targets = S + s->nameCount;

  struct Array {
    const void* p;
    std::uint64_t n;
    const char* what;
  };
  const Array arrays[] = {
      {s->netModelOffsets, s->netCount, "network offsets"}, {s->namesCrcs, s->netCount, "names signatures"},
      {s->amodels, s->amodelCount, "acoustic entries"},     {s->nameOffsets, s->nameCount, "name offsets"},
      {s->namePool, s->namePoolSize, "name pool"},          {s->stateAmodel, S, "state entries"},
      {s->stateSuccCount, S, "successor counts"},           {s->statePredCount, S, "predecessor counts"},
      {s->stateLinks, S, "state links"},                    {s->links, s->linkCount, "links"},
      {s->entryStates, s->entryCount, "entry states"},      {s->exitStates, s->exitCount, "exit states"},
      {s->entryScores, s->entryScoreCount, "entry scores"}, {s->exitWeights, s->exitWeightCount, "exit weights"},
      {s->stateFloors, s->stateFloorCount, "state floors"}, {s->lm, s->lmSize, "language model"},
      {s->aux, s->auxCount, "aux data"},                    {s->notaMap, s->notaMapCount, "nota map"},
  };
  for (const Array& a : arrays)
    if (a.n > 0 && !a.p) return failWithReason(reason, size, "%s missing", a.what);

  if (s->modelCount < 3) return failWithReason(reason, size, "%u models, fewer than garbage, any and nota", s->modelCount);
  for (std::uint32_t i = 0; i < s->amodelCount; ++i)
    if (s->amodels[i].model >= s->modelCount)
      return failWithReason(reason, size, "acoustic entry %u: model %u out of range", i, s->amodels[i].model);
  for (std::uint32_t k = 0; k < s->netCount; ++k) {
    const std::uint16_t off = s->netModelOffsets[k];
    if (off > s->modelCount - 3u || (k > 0 && off < s->netModelOffsets[k - 1]))
      return failWithReason(reason, size, "network %u: model offset %u out of order or range", k, off);
  }
  if (s->recurrentCount > S) return failWithReason(reason, size, "more recurrent states than states");
  if (s->wordCount > s->nameCount) return failWithReason(reason, size, "more words than names");
  if (targets > 0xFFFFFFFFu) return failWithReason(reason, size, "states and names exceed the link index space");

  for (std::uint64_t q = 0; q < S; ++q) {
    if (s->stateAmodel[q] >= s->amodelCount)
      return failWithReason(reason, size, "state %llu: acoustic entry %u out of range", static_cast<unsigned long long>(q),
                  s->stateAmodel[q]);
    const std::uint16_t nPred = s->statePredCount[q], nSucc = s->stateSuccCount[q];
    if (nSucc == kImplicitNeighbour && q == 0) return failWithReason(reason, size, "state 0: implicit successor -1");
    if (nPred == kImplicitNeighbour && q + 1 >= S)
      return failWithReason(reason, size, "state %llu: implicit predecessor past the states", static_cast<unsigned long long>(q));
    const std::uint64_t off = s->stateLinks[q] & kLinkOffsetMask;
    if (off + listed(nPred) + listed(nSucc) > s->linkCount)
      return failWithReason(reason, size, "state %llu: link list outside the link table", static_cast<unsigned long long>(q));
    for (std::uint64_t i = 0; i < listed(nPred); ++i)
      if (s->links[off + i] >= S)
        return failWithReason(reason, size, "state %llu: predecessor %u is not a state", static_cast<unsigned long long>(q),
                    s->links[off + i]);
  }
  for (std::uint64_t i = 0; i < s->linkCount; ++i)
    if (s->links[i] >= targets)
      return failWithReason(reason, size, "link %llu: target %u out of range", static_cast<unsigned long long>(i), s->links[i]);

  for (std::uint32_t e = 0; e < s->entryCount; ++e) {
    if (s->entryStates[e] >= S) return failWithReason(reason, size, "entry %u: state %u out of range", e, s->entryStates[e]);
    if (e > 0 && s->entryStates[e] >= s->entryStates[e - 1])
      return failWithReason(reason, size, "entry states not in decreasing order");
  }
  for (std::uint32_t e = 0; e < s->exitCount; ++e)
    if (s->exitStates[e] >= S) return failWithReason(reason, size, "exit %u: state %u out of range", e, s->exitStates[e]);

  if (s->entryScoreCount != 0 && s->entryScoreCount != s->entryCount)
    return failWithReason(reason, size, "%u entry scores for %u entries", s->entryScoreCount, s->entryCount);
  if (s->exitWeightCount != 0 && s->exitWeightCount != s->exitCount)
    return failWithReason(reason, size, "%u exit weights for %u exits", s->exitWeightCount, s->exitCount);
  if (s->stateFloorCount != 0 && s->stateFloorCount != S)
    return failWithReason(reason, size, "%u state floors for %llu states", s->stateFloorCount, static_cast<unsigned long long>(S));
  if (s->notaMapCount != 0 && s->notaMapCount != s->wordCount)
    return failWithReason(reason, size, "nota map of %u entries for %u words", s->notaMapCount, s->wordCount);
  for (std::uint32_t k = 0; k < s->notaMapCount; ++k)
    if (s->notaMap[k] >= s->wordCount) return failWithReason(reason, size, "nota map entry %u: word %u out of range", k, s->notaMap[k]);

  const std::uint64_t limit = terminatedLimit(s->namePool, s->namePoolSize);
  for (std::uint32_t k = 0; k < s->nameCount; ++k)
    if (s->nameOffsets[k] >= limit)
      return failWithReason(reason, size, "name %u: offset %u outside the name pool", k, s->nameOffsets[k]);
  // Names laid out one after another never take more than the pool; names
  // sharing bytes could make every copy of them (concatenation, phrase lists)
  // far larger than the search. The sum stops growing past the pool size, so
  // this costs at most twice the pool.
  std::uint64_t used = 0;
  for (std::uint32_t k = 0; k < s->nameCount; ++k) {
    used += nameLength(s, k) + 1;
    if (used > s->namePoolSize) return failWithReason(reason, size, "names overrun the name pool");
  }
  return true;
}

}  // namespace kvr
