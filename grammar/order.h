// Node ordering: puts a graph's nodes in an order in which edges run forward
// (a node's successors at higher indices, as far as cycles allow), which the
// later stages rely on when they walk the node array in index order, and
// moves nodes to new places with every reference renumbered.
//
// Cycles are broken by choosing nodes that go first ("starts"), greedily: each
// start is the node from which the most nodes of the remaining loops can be
// peeled off in order. Every cycle holds a start; every other node of the
// range comes after all its predecessors in range.
//
// The ordered range is a prefix [0, L) of the node array, chosen by the mode
// (signed 8 bits): 0 ends it at the last state node (neither kNodePhone nor
// kNodeNamed), 1 at the last phone node; a mode above 1 uses the range of
// (mode - 2) and chooses starts only below the loop bound (1 + the last node
// with a predecessor at the same or a higher index), which keeps large state
// graphs with a few loops cheap. Nodes after the range keep their places; they
// must hold no lists naming range nodes (marker nodes hold none). Boundary
// entries (kGraphStart, kGraphEndSentinel, nodeCount) are never renumbered.
//
// kNodeScratch is the mark these operations work with: callers hold nothing
// in it over a call, and every range node leaves with it clear.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Reorders the range in place, then sorts every node's lists
// (graph_sortEdges). An empty range changes nothing, lists included.
void graph_orderNodes(usearch_graph5* g, std::int8_t mode);

// order[i] = the old index of the node that goes to position i, for i below
// count (a permutation of 0..count-1; count at most the node count). Moves
// the records with one spare and renumbers every reference to a moved node in
// the lists of the nodes below count. order is overwritten (0xFFFFFFFF).
void graph_applyPermutation(usearch_graph5* g, std::uint32_t* order, std::uint32_t count);

// ---------------------------------------------------------------- steps
// Over the nodes below n; a node is marked while kNodeScratch is set.

// Repeats a forward sweep (unmarks marked nodes without a marked predecessor)
// and a backward sweep (without a marked successor) until a pass unmarks
// nothing. Returns the number unmarked.
std::uint32_t graph_trimCycleMarks(usearch_graph5* g, std::uint32_t n);
// Unmarks start, then consumes forward every marked node whose marked
// predecessors are all consumed, then backward the mirror image. Consumed
// nodes are unmarked and written to list (start first); returns their number
// (at least 1). stack and list hold n entries each.
std::uint32_t graph_peelFromNode(usearch_graph5* g, std::uint32_t n, std::uint32_t start, std::uint32_t* stack,
                                 std::uint32_t* list);
// The marked node below n whose trial peel consumes the most (the lowest on a
// tie); 0 when none is marked. Marks are left as they were.
std::uint32_t graph_bestPeelStart(usearch_graph5* g, std::uint32_t n, std::uint32_t* stack, std::uint32_t* list);
// Record x (at its new place, or the spare) moves from index from to index
// to: its own entries from (self-loops) become to, and so does the back entry
// in each neighbour below count and in the spare (named by kOrderSpare).
void graph_renumberNeighbours(usearch_graph5* g, usearch_node5* x, std::uint32_t from, std::uint32_t to,
                              std::uint32_t count, usearch_node5* spare);

// Stands for the set-aside record while a cycle of moves runs: no node index
// (node counts stay far below it) and no boundary entry.
inline constexpr std::uint32_t kOrderSpare = 0xFFFFFFFDu;

}  // namespace kvr
