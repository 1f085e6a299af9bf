// Node merging and graph minimisation: shrinks phone and word graphs whose
// parallel paths repeat the same material (alternatives that start with the
// same phones, or end with the same phones before the same word) by merging
// structurally equal nodes.
//
// Preconditions: ends in nodeCount form (graph.h); the comparisons read lists
// position by position, so they expect sorted lists (graph_minimise sorts
// first, and every merge here leaves the lists it touches sorted).
//
// Two nodes are equal on their label: id, model, flags, minDur, maxDur,
// score and the length of the compared list; garbage, prior, durW, weights
// and mark take no part. The start entry equals itself, an end entry equals
// itself, a boundary entry never equals a node.
//
// Guarantees: on an acyclic graph every merge here keeps the set of accepted
// label sequences (equal pasts or equal futures make the merged node's paths
// ones that existed). The careful merges keep both sides of every edge in
// step; graph_minimise unites only the side it did not compare and relies on
// the compared neighbours having been merged before (true when nodes are
// numbered in path order, as the grammar stage builds them).
//
// Cost: the comparisons walk whole paths for every candidate pair, so
// minimisation is quadratic in the node count times the path length; it is
// meant for pronunciation-sized graphs and word graphs of modest size. The
// walks use an explicit stack on the heap, never the call stack.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// 1 when a and b are equal and, position by position, their successors are
// forward-equal. Call with root kGraphStart: the first call takes a as the
// root, and a step that comes back to the root (a cycle to where the
// comparison began) counts as equal; so does a pair met again on the path
// being compared (a cycle after the nodes compared), so every walk ends.
int graph_forwardEqual(const usearch_graph5* g, std::uint32_t a, std::uint32_t b, std::uint32_t root);
// 1 when a and b are equal and, position by position, their predecessors are
// backward-equal and (below an unnamed a) lead to the same word. A node met
// again, or found in `visited` (count entries; may be NULL when 0), makes the
// pair unequal.
int graph_backwardEqual(const usearch_graph5* g, std::uint32_t a, std::uint32_t b, const std::uint32_t* visited,
                        std::uint32_t visitedCount);
// 1 when the first successor of a that is a named node is the same as b's,
// or neither has one; also 1 when a = b or either is no node.
int graph_sameWordSuccessor(const usearch_graph5* g, std::uint32_t a, std::uint32_t b);
// Removes the node's record (later records move down, nodeCount decrements)
// and frees its lists; list entries are not touched.
void graph_removeNodeRecord(usearch_graph5* g, std::uint32_t node);
// Merges drop into keep: every edge of drop becomes an edge of keep (one entry
// where both were listed), indices above drop move down, keep's mark gains
// drop's, and the touched lists are sorted.
void graph_mergeNodes(usearch_graph5* g, std::uint32_t keep, std::uint32_t drop);
// Merges b into a when they are backward-equal and lead to the same word,
// first merging the unequal but equivalent predecessor pairs so that both end
// with the same predecessors. 1 when merged, else 0 with nothing changed.
int graph_mergeBackwardEquivalent(usearch_graph5* g, std::uint32_t a, std::uint32_t b);
// The mirror over successors (forward equality).
int graph_mergeForwardEquivalent(usearch_graph5* g, std::uint32_t a, std::uint32_t b);
// graph_mergeBackwardEquivalent (forward 0) or graph_mergeForwardEquivalent
// (forward 1) for a caller that holds node indices across the merge:
// follow[0..followCount) is renumbered through every merge made, an entry
// whose node was merged away becoming kGraphStart.
int graph_mergeEquivalentFollowing(usearch_graph5* g, std::uint32_t a, std::uint32_t b, int forward,
                                   std::uint32_t* follow, std::uint32_t followCount);
// One step of a work-list merge: takes the first node out of the ascending
// queue and merges the backward-equivalent pairs among its successors; merged
// nodes leave the queue, kept ones join it, entries follow the renumbering.
// Returns the queue (NULL once empty) and updates *queueCount.
std::uint32_t* graph_mergeSuccessorsStep(usearch_graph5* g, std::uint32_t* queue, std::uint32_t* queueCount);
// Removes from a sorted list every entry equal to the one before it.
std::uint32_t* edgeList_dropDuplicates(std::uint32_t* list, std::uint32_t* count);
// Quick pass over all pairs i < j of phone nodes j: mode bit 0 (1) merges
// nodes with equal pasts, bit 1 (2) nodes with equal futures (adding marks);
// 3 does both in that order; 0 only sorts the lists. Clears the status and
// sets nothing else (status may be NULL).
void graph_minimise(usearch_graph5* g, std::uint16_t mode, ErrorStatus* status);

}  // namespace kvr
