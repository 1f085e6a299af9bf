// Graph determinisation: rewrites an editable graph so that no node has two
// successors with equal labels and no two entry nodes have equal labels
// (subset construction). Edges carry no symbols; a node's label is its own
// id, model, kind, six values and the markers hanging on it.
//
// Also the containers that determinisation and block minimisation share: the
// integer hash set NodeSet, the node label GraphLabel, the subset record
// DetState, the hash table DetStateTable and the pointer list StateList, and
// the marker handling both wrap around their work.
//
// Conventions: a node is an entry when a predecessor entry is nodeCount or
// more, final when a successor entry is nodeCount or more. Kind by flags: 4
// phone, 8 word, neither a state node. Markers (word nodes of a phone graph;
// word and phone nodes of a state graph) stand at the end of the node array,
// word markers first, without lists of their own, and are named in the
// successor lists of the nodes they label.
//
// Numbering depends on iteration order (buckets in order, each bucket from its
// first item), so results repeat exactly for equal inputs.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kNoMarker = 0xFFFFFFFFu;          // GraphLabel wordSucc/otherSucc: none
inline constexpr std::uint32_t kNotExpanded = 0xFFFFFFFFu;       // DetState numberCount before expansion
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;          // StateList_find without a match
inline constexpr std::uint16_t kNodeFinalMark = 0x0002;          // final nodes while determinisation runs

// ---------------------------------------------------------------- NodeSet

// Growable u32 list. Up to kU32ListInline values live in the list itself
// (hash buckets hold about one value each, so most never touch the heap);
// beyond that a heap array whose capacity doubles when full. Removing item k
// moves the last item into k and halves a heap capacity when the count is
// then non-zero and below a quarter of it. A zeroed list is empty.
inline constexpr std::uint32_t kU32ListInline = 2;
struct U32List {
  union {
    std::uint32_t* heap;                     // capacity > kU32ListInline
    std::uint32_t local[kU32ListInline];     // capacity <= kU32ListInline
  };
  std::uint32_t count;
  std::uint32_t capacity;
};
inline std::uint32_t* U32List_items(U32List& list) {
  return list.capacity > kU32ListInline ? list.heap : list.local;
}
inline const std::uint32_t* U32List_items(const U32List& list) {
  return list.capacity > kU32ListInline ? list.heap : list.local;
}

struct NodeSet {
  U32List* buckets;          // bucketCount lists
  std::uint32_t count;
  std::uint32_t bucketCount;  // a power of two, 1 at creation
  std::uint32_t sum;          // wrapping sum of the members: the set's hash key
};

NodeSet* NodeSet_create();
void NodeSet_free(NodeSet* set);
// 1 when v was added, 0 when already a member.
int NodeSet_insert(NodeSet* set, std::uint32_t v);
// 1 when v was a member and is removed, 0 otherwise.
int NodeSet_remove(NodeSet* set, std::uint32_t v);
int NodeSet_contains(const NodeSet* set, std::uint32_t v);
// 1 when both hold the same members.
int NodeSet_equal(const NodeSet* a, const NodeSet* b);
// Calls visit(value) for every member in iteration order.
template <typename F>
void NodeSet_forEach(const NodeSet* set, F&& visit) {
  for (std::uint32_t b = 0; b < set->bucketCount; ++b) {
    const std::uint32_t* items = U32List_items(set->buckets[b]);
    for (std::uint32_t k = 0; k < set->buckets[b].count; ++k) visit(items[k]);
  }
}

// ---------------------------------------------------------------- labels and subsets

struct GraphLabel {
  std::uint32_t id;
  std::uint16_t model;
  std::uint16_t kind;        // flags & 12
  std::uint16_t values[6];   // minDur, maxDur, score, garbage, prior, durW
  double weights[3];         // summed over merged nodes; never compared
  std::uint32_t wordSucc;    // id of a word marker among the successors, kNoMarker when none
  std::uint32_t otherSucc;   // id of another marker among the successors, kNoMarker when none
};

// The label of node under marker mask (0, 8 or 12): with a non-zero mask the
// last marker successor of each sort (word or other) sets its field.
GraphLabel GraphLabel_make(const usearch_graph5* g, std::uint32_t node, std::uint32_t mask);
// Equal on everything but the weights.
int GraphLabel_equal(const GraphLabel& a, const GraphLabel& b);
// Writes id, model, flags = kind, the values and the weights; the rest of the
// node stays as it was.
void GraphLabel_toNode(const GraphLabel& label, usearch_node5* node);

struct DetState {
  NodeSet* members;
  std::uint32_t memberSum;     // sum of member indices; afterwards a scratch word
  GraphLabel label;            // weights: the sum of the members'
  std::uint32_t number;        // node index in the result
  std::uint32_t* numbers;      // successor numbers (or predecessor blocks)
  std::uint32_t numberCount;   // kNotExpanded until expanded (the list then counts as empty)
  std::uint32_t numberCapacity;
};

// A state without members, the label copied with zero weights.
DetState* DetState_create(const GraphLabel& label, std::uint32_t number);
void DetState_free(DetState* state);
// NodeSet_insert's result; an added node adds its index and weights.
int DetState_addMember(DetState* state, std::uint32_t node, const double* weights);
void DetState_removeMember(DetState* state, std::uint32_t node);
void DetState_appendNumber(DetState* state, std::uint32_t x);
int DetState_hasNumber(const DetState* state, std::uint32_t x);

struct StateList {
  DetState** items;
  std::uint32_t count;
  std::uint32_t capacity;
};

StateList* StateList_create();
void StateList_free(StateList* list, int freeStates);
void StateList_push(StateList* list, DetState* state);
void StateList_removeAt(StateList* list, std::uint32_t k);
// Position of the state (by identity) or kNotFound.
std::uint32_t StateList_find(const StateList* list, const DetState* state);

struct DetStateTable {
  StateList** buckets;        // NULL for an empty bucket
  std::uint32_t count;        // states inserted: also the next number
  std::uint32_t bucketCount;  // a power of two, 1 at creation
  std::uint8_t byLabel;       // 1: keyed by label id, equal labels; 0: by member sum, equal members
};

DetStateTable* DetStateTable_create(std::uint8_t byLabel);
void DetStateTable_free(DetStateTable* table, int freeStates);
// 1: stored and numbered with the count. 0: an equal state exists; the given
// one takes its number and is not stored.
int DetStateTable_insert(DetStateTable* table, DetState* state);
// Label-keyed tables: adds node to the state with an equal label (made when
// missing) and returns DetState_addMember's result. On a table keyed by
// member set it is refused: the message is logged and -1 returned.
int DetStateTable_addNode(DetStateTable* table, const GraphLabel& label, std::uint32_t node);
void DetStateTable_insertAll(DetStateTable* dst, const DetStateTable* src);
// 1 when the state (by identity) was removed, 0 when absent.
int DetStateTable_remove(DetStateTable* table, DetState* state);
// Appends every state in iteration order, numbering each by its position.
void DetStateTable_toList(StateList* list, const DetStateTable* table);
template <typename F>
void DetStateTable_forEach(const DetStateTable* table, F&& visit) {
  for (std::uint32_t b = 0; b < table->bucketCount; ++b)
    if (table->buckets[b])
      for (std::uint32_t k = 0; k < table->buckets[b]->count; ++k) visit(table->buckets[b]->items[k]);
}

// ---------------------------------------------------------------- markers

// 0 for an empty graph, 12 when some node's flags are 0 (state graph), else
// 8 when some node has the phone flag (phone graph), else 0 (word graph).
std::uint32_t graph_markerMask(const usearch_graph5* g);
// Makes markers final nodes reached from the nodes they label: a marker's
// successor list becomes the single end entry, and each other node joins the
// predecessors of the markers among its successors. Nothing for mask 0.
void graph_connectMarkers(usearch_graph5* g, std::uint32_t mask);
// Brings the markers of one kind (flag 8; or flag 4 without flag 8) into
// positions start .. start+count-1 by exchanges, renames every list entry
// accordingly and releases those markers' lists.
void graph_moveToRange(usearch_graph5* g, std::uint32_t mask, std::uint32_t start, std::uint32_t count);
// Moves the markers to the end: word markers, then (state graphs) phone markers.
void graph_separateMarkers(usearch_graph5* g);

// ---------------------------------------------------------------- determinisation

// The default bound on the work of one determinisation: successor visits of
// the subset construction and member comparisons of its subset lookups, a
// floor plus a multiple of the graph's size, so that a graph whose subsets
// explode stops instead of exhausting time and memory.
std::uint64_t graph_determiniseWorkLimit(const usearch_graph5* g);
// The default bound on the memory the subsets of one determinisation hold, in
// bytes (their records, member sets and successor lists, as the heap holds
// them): a floor plus an allowance per entry of the graph. Subsets that stay
// within the work bound can still hold many members each; this bound keeps
// such a graph from taking more memory than the result could ever be worth.
std::uint64_t graph_determiniseMemoryLimit(const usearch_graph5* g);
// Rewrites the graph in place. Result: every node's flags are its kind; a
// result node's values are those of the nodes it merges and its weights their
// sums; markers at the end; final nodes end their successor list with the
// node count, entry nodes their predecessor list with kGraphStart. 1 when
// done; 0 when the work would pass workLimit or the subsets would hold more
// than memoryLimit bytes, with the graph as it came and status code
// kStatusSizeOverflow. A NULL graph is refused (kStatusParameter).
int graph_determiniseWithin(usearch_graph5* g, std::uint64_t workLimit, std::uint64_t memoryLimit,
                            ErrorStatus* status);
// As above with graph_determiniseWorkLimit(g) and graph_determiniseMemoryLimit(g).
int graph_determinise(usearch_graph5* g, ErrorStatus* status = nullptr);

}  // namespace kvr
