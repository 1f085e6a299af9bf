// A compiled search turned back into an editable state graph, so that phrases
// can be added to or removed from an existing search, two searches compared
// and the phrases of a search walked.
//
// compiledSearchToGraph inverts what editing needs of compilation: states and
// their arcs, durations, word and phone names, entry and exit states and, for
// phrase-spotting searches, the states' garbage and prior values.
//
// Result layout (S states, N names): node mirrorIndex(i, R, S) for search
// state i (R recurrent states; the others are stored in reverse, so mirroring
// restores the compiler's node order), then node S + w for name w: word
// markers (kNodeNamed) for the words, then phone markers (kNodePhone) for the
// markup names. Markers carry no lists; the states that lead to them name
// them in their successor lists. An entry state has kGraphStart among its
// predecessors, an exit state nodeCount among its successors. The pool starts
// with the graph's own name (nameOffset 0).
//
// Cost: linear in states, names and links, plus sorting the arcs once for the
// consistency check; propagating priors touches each state once per entry
// that reaches it.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "recog/csearch.h"

namespace kvr {

// `prior` of a state node that no entry has reached yet.
inline constexpr std::uint16_t kPriorUnset = 32767;

// x when x < lo or x >= hi, else hi - 1 + lo - x: the reversal of the stored
// range [lo, hi), its own inverse.
constexpr std::uint32_t mirrorIndex(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) {
  return (x < lo || x >= hi) ? x : hi - 1 + lo - x;
}

// A new state graph of the search, or NULL. The search is outside input: it
// must pass validateCompiledSearch, and its predecessor and successor lists
// must describe the same arcs without repeats (the graph's own invariants);
// otherwise NULL with status code kStatusParameter and the reason (status may
// be NULL). name (NULL: an unnamed graph) is the graph's name. names, the
// recogniser's names object or NULL, resolves markup names to unit indices
// (phones, then nPhones + tied unit; an unknown name gives 0); without it a
// phone marker's id is the offset of its name in the pool. *wordCountOut,
// when given, receives the search's word count.
//
// Durations become milliseconds: frames x framePeriod (f32), + 0.5,
// truncated and saturated to 16 bits. With entry scores (a phrase-spotting
// search) every state gets garbage = ceil((score - 1/64) x 100 / -11.512925148010254)
// (ln 1e5 in single precision) from its entry's score, saturated to the signed 16-bit range, and prior =
// kPriorUnset, then each entry's score is propagated from its state (see
// graph_propagatePrior) in entry order; without them both stay 0.
usearch_graph5* compiledSearchToGraph(const searchfC* search, const char* name, const nn_descript3* names,
                                      std::uint16_t* wordCountOut, ErrorStatus* status = nullptr);

// Gives node start the prior value (also when it has one), then every node
// reachable from it along successor lists through nodes whose prior is
// kPriorUnset; each node is visited once, so a node reached from several
// entries keeps the first entry's value. A start that is no node does nothing.
void graph_propagatePrior(usearch_graph5* graph, std::uint32_t start, std::uint16_t value);

}  // namespace kvr
