// Free-node machinery of the graph set operations (union, difference): a
// list of free node slots, allocation in doubling chunks so that the many node
// creations of a merge do not reallocate the node array each time, freeing,
// one compaction at the end, and moving word nodes back to the end of the
// array.
//
// A free node has `id` kFreeNodeId and every other field zero, no lists. While
// these operations run, ends are entries at or beyond the node count (the set
// operations write kGraphStart for them, which stays beyond the count when the
// array grows or shrinks). Nodes in use are those whose id is not kFreeNodeId.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kFreeNodeId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFreeListFirstChunk = 10;

struct FreeList {
  std::uint32_t count;     // free node indices held
  std::uint32_t* items;    // allocation takes the last one
  std::uint32_t capacity;
  std::uint32_t chunk;     // nodes added by the last growth; doubles at each growth
};

inline bool node_isFree(const usearch_node5& n) { return n.id == kFreeNodeId; }

// Grows the node array by kFreeListFirstChunk free nodes and returns a new
// list holding them in increasing order.
FreeList* graph_reserveFreeNodes(usearch_graph5* g);
// The index of a free node, taken from the end of the list. An empty list
// doubles the chunk (20, 40, ...) and grows the array by that many free nodes
// first. kGraphFailed (nothing changed) when the node count would pass
// kMaxSetOpNodes. The node array may move: hold indices, not node pointers.
std::uint32_t graph_allocNode(usearch_graph5* g, FreeList* list);
// Releases the node's lists, makes it free and appends it to the list. A node
// that is already free is left alone (it is on a list already).
void graph_freeNode(usearch_graph5* g, std::uint32_t node, FreeList* list);
void FreeList_free(FreeList* list);

// Fills every free slot of the list with the last node in use, redirecting the
// references to the moved node (through its neighbours' lists: markers get
// predecessor lists from the nodes that name them first), drops free nodes at
// the end and shrinks the array. With keepMarkerPreds 0 the markers' lists are
// released again. Frees the list. Returns the graph, or NULL when no node
// remains (the graph is then released).
usearch_graph5* graph_compact(usearch_graph5* g, FreeList* list, int keepMarkerPreds);
// Exchanges word nodes standing before non-word nodes with those from the
// back until every word node stands at the end, renumbering all entries; then
// releases the word nodes' predecessor lists (they must hold every node that
// names them, as graph_compact with keepMarkerPreds 1 leaves them). Leaves
// `mark` holding working stamps.
void graph_moveWordsToEnd(usearch_graph5* g);
// The marker mask of the nodes in use, judged by their kind bits only (the
// set operations add marks to `flags`, and free nodes have flags 0): 12 when a
// node in use is a state node, else 8 when one is a phone node, else 0.
std::uint32_t graph_markerMaskInUse(const usearch_graph5* g);

// Upper bound on the node count of a set operation, far below the boundary
// entries.
inline constexpr std::uint32_t kMaxSetOpNodes = 0x40000000u;

}  // namespace kvr
