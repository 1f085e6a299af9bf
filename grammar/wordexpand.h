// Word-to-phone expansion: the grammar compiler's word graph (one node per
// word occurrence) becomes a phone graph in which every word node is replaced
// by a copy of the phone graph of its pronunciation (grammar/word_phones.h),
// wired into the word node's places, and the word survives as a word marker
// named by the phones that end it (or, with placement 1, begin it).
//
// Preconditions: the word graph has ends in nodeCount form and named nodes
// (ids are pool offsets of names "word", "word,instance path" or
// "word%tag"); every pronunciation graph is one buildWord made: phones first,
// the marker last, named after the word.
//
// The result (ends in nodeCount form, lists sorted):
//   - phone nodes copy id, model, flags, minDur, maxDur and score from the
//     pronunciation, garbage, prior and durW from the word node; a phone that
//     names the marker has the word's score instead; weights and mark are 0;
//   - one marker per distinct marker name (kNodeNamed, id = the offset of the
//     name in the pool, no edge lists, other fields 0): every occurrence of a
//     word names the same marker;
//   - markers stand after all phones; the pool starts with the word graph's
//     name (offset 0, the graph's name) and holds the marker names;
//   - shared beginnings (placement 0: phones with equal pasts under a common
//     predecessor) or endings (placement 1) are merged as each word goes in
//     (graph_mergeEquivalentFollowing), so the graph accepts the same
//     (phones, marker) sequences as the word graph with every word spelled out.
//
// Cost: each word occurrence renumbers the graph once (linear in its size)
// and each merge does again, so expansion is quadratic in the word count
// times the graph size; the phone graph may hold at most kMaxPhoneGraphNodes
// nodes. Every walk is iterative.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// Bound on the nodes of an expanded phone graph; past it expansion fails with
// code 7 instead of growing without end.
inline constexpr std::uint32_t kMaxPhoneGraphNodes = 1u << 22;

// A new phone graph of words, or NULL with the status set (cleared first):
//   - code 5 and the word's full name: no pronunciation graph is present,
//     non-empty, of the word node's model and named after the word (its name
//     up to the first "%" or ","), or the chosen one holds no phone;
//   - code 7, empty text: the graph would exceed kMaxPhoneGraphNodes nodes;
//   - code 1, empty text: a NULL word graph or status, or a word node whose
//     id is no pool name.
// The first matching graph in array order is used (entries may be NULL).
// instanceFlag 1: a word name "word%tag" gives its marker the name "tag" (a
// second "%" right after the first is skipped); otherwise, and for
// "word,path", the marker carries the whole name. placement 0 links the
// marker from the word-final phones, 1 from the word-initial phones. The
// word graph and the pronunciation graphs are only read.
usearch_graph5* expandWordsToPhones(const usearch_graph5* words, const usearch_graph5* const* prons,
                                    std::uint32_t count, std::uint16_t instanceFlag, std::uint16_t placement,
                                    ErrorStatus* status);

}  // namespace kvr
