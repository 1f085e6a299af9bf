// Graph difference: the paths of one graph that another does not accept. It
// is the removing step of incremental search editing. It unites the two
// graphs (graph_union), whose marks tell where each input's paths end, drops
// the ends that B's paths make, trims what no longer lies on a path from a
// start to an end, compacts and orders the rest.
//
// Exactness: merged nodes agree in finality, so a path ends in the result
// where it ended in A and not in B. Where a node of A's path is final and
// B's corresponding node is not (A holds a beginning of a phrase of B as a
// phrase of its own), the paths part there and B's phrase is not removed;
// deterministic inputs without such beginnings give exactly A minus B.
//
// Also: trimming, the ordering of a set operation's result, and dropping the
// phone markers of a state graph made from a compiled search.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "grammar/freenodes.h"

namespace kvr {

// A without the paths of B, or NULL when nothing remains (status code 0) or
// the union refuses its inputs (status set; status may be NULL). Both inputs
// are consumed. Ends are kGraphStart entries, word markers stand at the end,
// flags keep their kind bits only.
usearch_graph5* graph_difference(usearch_graph5* A, usearch_graph5* B, ErrorStatus* status = nullptr);

// Frees onto list every node in use that lies on no path from a start node to
// a final node, except the word markers that kept nodes name; a freed word
// node's name leaves the pool (later names move down). The node count stays.
// Uses `mark` bits 1 (reached from a start) and 2 (reaches an end).
void graph_trim(usearch_graph5* g, FreeList* list);

// Reorders the nodes before the first word node so that every node follows
// its predecessors, kNodeCycleHead nodes first (highest index first); word
// nodes do not move. Every placed node carries kNodeCycleHead afterwards, for
// the caller to clear. Where a cycle holds no flagged node the passes would
// stall: the nodes left are then placed in index order and the result is 0,
// else 1.
int graph_topoSort(usearch_graph5* g);

// Removes the phone markers (kNodePhone without kNodeNamed, standing after
// the word markers as compiledSearchToGraph lays them out) and the entries
// naming them, writes every end entry as kGraphStart and rebuilds the pool
// from the word names in node order. The graph becomes unnamed: its own name
// is not among the words kept.
void graph_dropPhoneMarkers(usearch_graph5* g);

// How much of the smaller graph's state network the other shares: the
// state nodes (those before the first marker) of both are united and
// minimised, and (nA + nB - nUnion) / min(nA, nB) is returned; -1.0 when
// either cannot be copied or the union holds nothing, 0.0 when either has no
// state node. The inputs are only read.
float graph_overlapRatio(const usearch_graph5* A, const usearch_graph5* B);

// Takes out every state node whose third weight is 0.0 (without bridging its
// neighbours: paths through it go), when some state node has a positive one;
// end entries of state nodes become kGraphStart in any case. Returns the
// graph, or NULL when no node remains (it is then released).
usearch_graph5* graph_removeZeroWeightStates(usearch_graph5* g);

// 1 when the graphs differ in structure, 0 when a one-to-one correspondence
// of their nodes keeps every list: corresponding nodes agree in their
// successor and predecessor counts, flags, model, garbage and prior, and in
// their names (named nodes) or ids (others); boundary entries correspond to
// boundary entries. Candidates are narrowed by what their neighbours allow,
// then a correspondence is searched for among those left (the search is
// exhaustive, so the answer is exact for graphs whose candidates stay
// ambiguous, at a cost that can grow quickly for highly symmetric graphs).
// Memory: n x n bits for n nodes. Two NULL graphs are the same; one NULL
// differs.
std::uint8_t graph_compareStructure(const usearch_graph5* A, const usearch_graph5* B);

// Copies the garbage, prior and duration weight of the words of wordGraph
// onto the states of the state graph g that make up each word: every state
// is marked with the word whose marker its path reaches first (states shared
// by several words are split), the word graph is determinised, and a walk
// from every pair of entry nodes hands each word's values to its states,
// going on to the following words where a state leads into its marker. The
// graph is then determinised, minimised and ordered (graph_orderNodes mode
// 0). Precondition: a state graph with its word and phone markers (acoustic
// expansion's or compiledSearchToGraph's), ends in nodeCount form. 1; 0 for a
// missing or empty graph, or when splitting or a determinisation passed its
// bound or the walk's state-word pairs pass 2^30 (the graph is then left
// valid, its states split, not determinised).
int graph_transferWordParams(usearch_graph5* g, const usearch_graph5* wordGraph);

// A names object for the phones that rule sets and pronunciations use: the
// phone names of every given rule set in order (NULL sets skipped, the
// boundary name "#" left out), then every further token of the
// pronunciations; a token is a run of characters other than blank, tab, line
// feed, carriage return, "(", ")", "[", "]" and "|", and a token directly
// followed by "[" or "(" runs on through it to the next of those characters
// (so "x[1]" is the token "x[1"). A name already present adds nothing.
// Every phone is a list-form phone whose middle part is a base model of its
// own name (no contexts, durations 0..0); ".pau" is always a phone, appended
// when nothing names it, and is the default phone; "." is a phone when a set
// names it, otherwise a phone of its own appended last whose model is a tied
// model "." scored as ".pau". No maps and no extra models. The object passes
// Descript3_validate. NULL when more than 65535 phones would be needed.
nn_descript3* names_fromPhoneRules(const usearch_phonrules* const* ruleSets, std::uint16_t ruleSetCount,
                                   const char* const* pronunciations, std::uint16_t pronunciationCount);

}  // namespace kvr
