// Word-order parser data (`usearch/parserC16.0`): ties a list search's word
// graph to the grammar's "widorder" list of right-side word ids, so that a
// recognised word sequence can be reported as list positions and names.
//
// A grammar word written name%id carries the right-side id "id": the text
// after its first "%" (one more "%" directly after it is skipped, so x%%y and
// x%y both give y); a name without "%" is its own id. The record holds, for
// every word-graph node but the last, the list position of the node's id (the
// first position of that name), and takes over the list's names.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "grammar/compile.h"

namespace kvr {

// ErrorStatus code of the word-order data.
inline constexpr std::int32_t kStatusWordOrder = 10;

// A recognised word sequence of a list search. The source form holds
// word-graph node numbers in ids and no names; parserData_makeResult gives the
// result form, with list positions in ids and each position's name.
struct ParserWordResult {
  std::uint32_t count;      // words
  std::uint32_t carried;    // copied unchanged
  std::uint16_t* carriedA;  // count entries, copied unchanged
  std::uint16_t* carriedB;  // count entries, copied unchanged
  std::uint32_t* carriedC;  // count entries, copied unchanged
  void* unused;             // left empty
  std::uint16_t* ids;       // count entries
  char** names;             // count texts (result form only)
};

// A new record for the list search's word graph and the widorder list, or
// NULL with status code kStatusWordOrder: "No parser data structure given"
// (no list search, word graph or list), "Right side word id '<id>' is not
// specified in widorder" (a node's id is not in the list, also when the list is
// empty), "Right side word id '<name>' is not used in grammar" (the first list
// name no node maps to), or a word graph or list whose names lie outside their
// pools. The list is consumed in every case: its arrays pass into the record,
// or everything is freed.
usearch_parserC16_0* parserData_create(const usearch_lsearchC16_2* listSearch, WidorderList* widorder,
                                       ErrorStatus* status);

// Frees the three arrays and the record; NULL does nothing.
void parserData_free(usearch_parserC16_0* record);

// result->count = count and *out = a new array of the list positions of the
// node ids (NULL for count 0): 1, or 0 with *out NULL when an id is not a
// mapped node of the record or its position is not in the list.
int parserData_mapIds(const usearch_parserC16_0* record, const std::uint16_t* nodeIds, std::uint32_t count,
                      std::uint16_t** out, ParserWordResult* result);

// A new result from a source sequence: count and the carried values copied,
// ids mapped to list positions, each position's name copied. NULL when an id
// cannot be mapped or the record's names lie outside its text.
ParserWordResult* parserData_makeResult(const usearch_parserC16_0* record, const ParserWordResult* source);

// Frees every array, text and the result; NULL does nothing.
void parserWordResult_free(ParserWordResult* result);

}  // namespace kvr
