// Pronunciation graphs: one pronunciation of one word becomes a small phone
// graph that word-to-phone expansion (grammar/wordexpand.h) splices into a
// word graph in place of the word.
//
// A pronunciation is a grammar expression (grammar/expression.h) without
// repetition groups: blank-separated phone tokens, "|" between alternatives,
// ( ) groups, [ ] optional groups, "\" escaping the next character, as in
// ". w ^1 n .". A phone token is a unit or tied-unit name of the acoustic
// model's names object, optionally followed by a duration override in
// milliseconds: name "," minimum "," maximum (".pau,15,90").
//
// The graph buildWord returns (ends in nodeCount form, graph.h):
//   - nodes 0 .. n-2 are phone nodes (kNodePhone): id = the unit index, or the
//     unit count plus the tied-unit index; minDur and maxDur from the override
//     or the matched record; score and garbage 0; model = the model index;
//   - node n-1 is the word marker (kNodeNamed, id = the word's pool offset,
//     the same model) without edge lists of its own; word-final phones have it
//     as their only successor (a phone that is also followed by other phones
//     is split in two), word-initial phones have the start entry;
//   - equal pasts and equal futures are merged (graph_minimise mode 3) and the
//     phones are in forward order (graph_orderNodes mode 1);
//   - the graph is named after the word and its pool holds no phone names.
//
// Pronunciations are outside input: the parse nests at most
// kMaxExpressionDepth levels and every step here is iterative. Cost: the
// parse, plus graph_minimise (quadratic in the phone count times the path
// length), which is meant for pronunciation-sized graphs.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// The phone graph of one pronunciation of `word` over `names`, every node of
// it carrying `model`. The status is cleared first. Results:
//   - a graph with a clear status: success;
//   - NULL with the parser's status: "(" pronunciation ") " word does not parse
//     in the non-extended notation (grammar_parseExpression), or null-node
//     removal fails (grammar_removeNullNodes);
//   - NULL with code 1: a NULL argument, or a text of 4 GiB or more;
//   - a partly converted graph with code 5 and the token as text: a phone token
//     matches no record, or its duration override is malformed; the caller
//     destroys the graph.
// A pronunciation without a phone token gives a graph of the marker alone.
// A NULL status makes nothing.
usearch_graph5* buildWord(const char* pronunciation, const char* word, const nn_descript3* names,
                          std::uint16_t model, ErrorStatus* status);

// A phone token's unit: the first unit record whose name the token matches
// (grammar_matchName), else the first such tied-unit record. With an override
// the minimum must be 0 to 32767 (1 to 32767 for a tied unit) and the maximum,
// after a second ",", 1 to 65535; numbers read as decimal prefixes. A matched
// record whose override is refused, or a tied-unit index that a phone index
// of 16 bits cannot carry, fails the token. 1 with the phone index and the
// durations (ms), else 0.
int pronun_matchPhoneToken(const nn_descript3* names, const char* token, std::uint32_t* phone,
                           std::uint16_t* minDur, std::uint16_t* maxDur);

}  // namespace kvr
