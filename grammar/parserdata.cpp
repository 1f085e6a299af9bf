/*
 * Translates word-graph nodes into positions in a list of word ids, and word sequences into
 * positions with names. Creation takes over the list's arrays, sorts the positions by name, looks
 * up each mapped node's id by binary search and then checks that each list position is used. The
 * finished record is what later mapping reads: node number to position, position to offset, offset
 * to text. Results own copies of their names and arrays, so they are freed separately from the
 * record. Text is reached through bounds-checked lookups that give NULL for a bad offset.
 */
#include "grammar/parserdata.h"

#include <algorithm>
#include <cstring>

#include "core/heap.h"
#include "recog/search.h"

namespace kvr {

namespace {

// The text at offset of a pool of size bytes, or NULL when it does not start
// and end inside the pool.
const char* poolText(const char* pool, std::uint64_t size, std::uint64_t offset) {
  if (!pool || offset >= size) return nullptr;
  // The test above keeps size - offset above zero. In a 4-byte pool holding abc and its
  // terminator, offset 3 gives the empty text and offset 4 gives NULL.
  return std::memchr(pool + offset, 0, size - offset) ? pool + offset : nullptr;
}

const char* rightSideId(const char* name) {
  const char* percent = std::strchr(name, '%');
  if (!percent) return name;
  ++percent;
  // Skips at most one further percent sign: x%%%y gives %y, and x% gives an empty id. The result
  // points into name.
  return *percent == '%' ? percent + 1 : percent;
}

const char* listName(const usearch_parserC16_0* r, std::uint32_t position) {
  if (position >= r->idCount || !r->offsets) return nullptr;
  return poolText(r->text, r->textBytes, r->offsets[position]);
}

const char* wordGraphName(const usearch_wordgraph16_1* wg, std::uint32_t node) {
  if (!wg->nodeNameIndex || !wg->nameOffsets) return nullptr;
  // Nodes refer to names by index, then by pool offset. The caller must pass a node below the
  // graph's node count, which is not checked here.
  const std::uint16_t name = wg->nodeNameIndex[node];
  if (name >= wg->nameCount) return nullptr;
  return poolText(wg->namePool, wg->namePoolSize, wg->nameOffsets[name]);
}

usearch_parserC16_0* fail(ErrorStatus* status, usearch_parserC16_0* record, const char* format, const char* text) {
  // The record goes first, so text must not point into it.
  parserData_free(record);
  ErrorStatus_set(status, kStatusWordOrder, format, text);
  return nullptr;
}

// List positions ordered by name, equal names by position, so that a binary
// search finds a name's first position.
std::uint16_t* positionsByName(const usearch_parserC16_0* r) {
  auto* order = DBAllocArray<std::uint16_t>(r->idCount);
  for (std::uint32_t j = 0; j < r->idCount; ++j) order[j] = static_cast<std::uint16_t>(j);
  // Names are compared without a NULL check, so each must have been validated first. std::sort is
  // not stable; the position breaks ties.
  std::sort(order, order + r->idCount, [r](std::uint16_t a, std::uint16_t b) {
    const int c = std::strcmp(listName(r, a), listName(r, b));
    return c != 0 ? c < 0 : a < b;
  });
  return order;
}

// The first position named id, or idCount.
std::uint32_t findPosition(const usearch_parserC16_0* r, const std::uint16_t* order, const char* id) {
  const std::uint16_t* end = order + r->idCount;
  // For the list b, a, b the order is {1, 0, 2}: looking up b gives 0, and c gives 3, the count.
  // The search may stop at a greater name, hence the equality test after it.
  const std::uint16_t* at = std::lower_bound(
      order, end, id, [r](std::uint16_t position, const char* key) { return std::strcmp(listName(r, position), key) < 0; });
  return at != end && std::strcmp(listName(r, *at), id) == 0 ? *at : r->idCount;
}

}  // namespace

void parserData_free(usearch_parserC16_0* record) {
  if (!record) return;
  DBFree(record->nodePositions);
  DBFree(record->offsets);
  DBFree(record->text);
  DBFree(record);
}

usearch_parserC16_0* parserData_create(const usearch_lsearchC16_2* listSearch, WidorderList* widorder,
                                       ErrorStatus* status) {
  ErrorStatus_clear(status);
  const usearch_wordgraph16_1* wg =
      listSearch && listSearch->wordGraphCount > 0 ? listSearch->wordGraph : nullptr;
  if (!wg || !widorder) {
    // The list is consumed on this path too.
    widorder_free(widorder);
    return fail(status, nullptr, "%s", "No parser data structure given");
  }

  auto* r = DBNew<usearch_parserC16_0>();
  // The last node of the word graph is not mapped (an empty graph maps none).
  r->nodeCount = wg->nodeCount > 0 ? static_cast<std::uint16_t>(wg->nodeCount - 1) : 0;
  r->idCount = widorder->count;
  r->textBytes = widorder->charCount;
  r->nodePositions = r->nodeCount ? DBAllocArray<std::uint16_t>(r->nodeCount) : nullptr;
  r->offsets = widorder->offsets;
  r->text = widorder->chars;
  // Its arrays now belong to r, so just the shell is freed; from here parserData_free releases
  // them on failure.
  DBFree(widorder);

  for (std::uint32_t j = 0; j < r->idCount; ++j)
    if (!listName(r, j)) return fail(status, r, "%s", "Widorder list names lie outside its text");

  std::uint16_t* order = positionsByName(r);
  for (std::uint32_t k = 0; k < r->nodeCount; ++k) {
    const char* name = wordGraphName(wg, k);
    if (!name) {
      DBFree(order);
      return fail(status, r, "%s", "Word graph names lie outside its name pool");
    }
    // id points into the word graph's pool, so it outlives the record when the message below is
    // formatted.
    const char* id = rightSideId(name);
    const std::uint32_t position = findPosition(r, order, id);
    if (position >= r->idCount) {
      DBFree(order);
      return fail(status, r, "Right side word id '%s' is not specified in widorder", id);
    }
    r->nodePositions[k] = static_cast<std::uint16_t>(position);
  }
  DBFree(order);

  auto* used = DBAllocArray<std::uint8_t>(r->idCount);
  // Needs the array to start zeroed. Lookups give the first position of a name, so for the list a,
  // a position 1 stays unused and the list is refused.
  for (std::uint32_t k = 0; k < r->nodeCount; ++k) used[r->nodePositions[k]] = 1;
  for (std::uint32_t j = 0; j < r->idCount; ++j)
    if (!used[j]) {
      DBFree(used);
      // The message is formatted before the record (and the name) is freed.
      ErrorStatus_set(status, kStatusWordOrder, "Right side word id '%s' is not used in grammar", listName(r, j));
      parserData_free(r);
      return nullptr;
    }
  DBFree(used);
  return r;
}

int parserData_mapIds(const usearch_parserC16_0* record, const std::uint16_t* nodeIds, std::uint32_t count,
                      std::uint16_t** out, ParserWordResult* result) {
  *out = nullptr;
  // Set even when mapping fails, so on failure the caller holds a count without ids.
  result->count = count;
  if (count == 0) return 1;
  if (!record || !nodeIds || !record->nodePositions) return 0;
  auto* ids = DBAllocArray<std::uint16_t>(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    // The first test guards the index used by the second. A word graph of 5 nodes maps 0 to 3, so
    // node 4 is refused.
    if (nodeIds[k] >= record->nodeCount || record->nodePositions[nodeIds[k]] >= record->idCount) {
      DBFree(ids);
      return 0;
    }
    ids[k] = record->nodePositions[nodeIds[k]];
  }
  *out = ids;
  return 1;
}

void parserWordResult_free(ParserWordResult* result) {
  if (!result) return;
  DBFree(result->carriedA);
  DBFree(result->carriedB);
  DBFree(result->carriedC);
  DBFree(result->ids);
  // count must match the length of names. Entries not yet filled are NULL, so a half-built result
  // can be freed here.
  if (result->names)
    for (std::uint32_t k = 0; k < result->count; ++k) DBFree(result->names[k]);
  DBFree(result->names);
  DBFree(result);
}

ParserWordResult* parserData_makeResult(const usearch_parserC16_0* record, const ParserWordResult* source) {
  if (!record || !source) return nullptr;
  auto* result = DBNew<ParserWordResult>();
  result->carried = source->carried;
  if (!parserData_mapIds(record, source->ids, source->count, &result->ids, result)) {
    result->count = 0;
    parserWordResult_free(result);
    return nullptr;
  }
  const std::uint32_t n = result->count;
  // A missing source array is passed with length 0, since n would claim entries that are not
  // there.
  result->carriedA = DBDupArray(source->carriedA, source->carriedA ? n : 0);
  result->carriedB = DBDupArray(source->carriedB, source->carriedB ? n : 0);
  result->carriedC = DBDupArray(source->carriedC, source->carriedC ? n : 0);
  result->names = n ? DBAllocArray<char*>(n) : nullptr;
  for (std::uint32_t k = 0; k < n; ++k) {
    // ids already holds list positions here, not node numbers.
    const char* name = listName(record, result->ids[k]);
    if (!name) {
      parserWordResult_free(result);
      return nullptr;
    }
    result->names[k] = dupText(name);
  }
  return result;
}

}  // namespace kvr
