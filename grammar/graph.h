// The editable graph (`usearch/graph5` of `usearch/node5` nodes): the one
// network type that every on-device build stage passes along, from the
// grammar's word graph through phone graphs to the expanded state graph.
//
// A node is known by its index in `nodes`. Each node keeps a successor and a
// predecessor list of node indices plus boundary entries that name no node:
//   kGraphStart (0xFFFFFFFF) in a predecessor list: the node is an entry node;
//   nodeCount in a successor list: the node is a final node (the form graphs
//     are built, stored and handed between stages in);
//   kGraphEndSentinel (0xFFFFFFFE) in a successor list: the end while acoustic
//     expansion edits, so that appending nodes does not move it.
//
// Invariants the edits keep (tests check them after every edit):
//   - j is in succ(i) exactly when i is in pred(j), for real nodes i and j
//     (removeAllConnections leaves named neighbours alone, see there);
//   - no list holds a value twice (the range helpers append without testing);
//   - counts and arrays agree; an empty list is NULL; lists and the node
//     array are sized to their exact length.
// After graph_sortEdges successor lists are ascending (an end entry comes
// last) and predecessor lists start-first (kGraphStart, then ascending);
// between sorts lists keep insertion order.
//
// The graph owns its node array, each node's lists and the name pool, all on
// the tagged heap. Several named nodes may share one pool string.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kGraphStart = 0xFFFFFFFFu;        // predecessor entry: network start
inline constexpr std::uint32_t kGraphEndSentinel = 0xFFFFFFFEu;  // successor entry: end during expansion
inline constexpr std::uint32_t kGraphNoName = 0xFFFFFFFFu;       // nameOffset of an unnamed graph
inline constexpr std::uint32_t kGraphFailed = 0xFFFFFFFFu;       // result of a refused edit

// Node flag bits this layer and the merging and grammar stages interpret;
// further bits belong to the stages that set them.
inline constexpr std::uint16_t kNodePhone = 0x0004;    // id is a phone's unit index; minimisation merges only these
inline constexpr std::uint16_t kNodeNamed = 0x0008;    // id is a pool offset (words, phone tokens, null nodes)
inline constexpr std::uint16_t kNodeScratch = 0x0400;  // set and cleared within one operation
inline constexpr std::uint16_t kNodeNull = 0x0800;     // connects only; null removal bypasses it
inline constexpr std::uint16_t kNodeBypass = 0x0808;   // null node named "" made by graph_appendNullNode

// Positions in usearch_node5::values.
enum NodeValue : int {
  kNodeMinDur = 0,   // ms until compilation turns durations into frames
  kNodeMaxDur = 1,   // ms
  kNodeScore = 2,
  kNodeGarbage = 3,  // paramB, read as signed
  kNodePrior = 4,    // paramA, read as signed
  kNodeDurW = 5      // paramC
};

// True for an index that names a node of g (not a boundary or end entry).
inline bool graph_isNode(const usearch_graph5* g, std::uint32_t index) { return index < g->nodeCount; }
// An entry node: some predecessor entry at or beyond the node count.
bool graph_isEntryNode(const usearch_graph5* g, std::uint32_t node);
// A final node: some successor entry at or beyond the node count.
bool graph_isFinalNode(const usearch_graph5* g, std::uint32_t node);

// ---------------------------------------------------------------- edge lists
// An edge list is a heap array plus a count the caller keeps; NULL when empty.

// The list reallocated with value at index count; the caller increments count.
std::uint32_t* edgeList_append(std::uint32_t* list, std::uint32_t count, std::uint32_t value);
// The list reallocated with value inserted in start-first order: kGraphStart
// first; another value before the first entry that is not kGraphStart and is
// greater (unsigned), else last. The caller increments count.
std::uint32_t* edgeList_insertSorted(std::uint32_t* list, std::uint32_t count, std::uint32_t value);
// Appends value (list and count updated in place) unless it is present.
void edgeList_appendUnique(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value);
// As edgeList_insertSorted, but only when value is absent; then *count grows.
std::uint32_t* edgeList_addSorted(std::uint32_t* list, std::uint32_t* count, std::uint32_t value);
// The list without the entry at index (later entries move down), resized to
// count-1; freed and NULL when count < 2. An index at or past count changes
// nothing. The caller decrements count.
std::uint32_t* edgeList_removeAt(std::uint32_t* list, std::uint32_t count, std::uint32_t index);
// Mode 0: ascending unsigned. Mode 1: start-first (kGraphStart, then ascending).
void edgeList_sort(std::uint32_t* list, std::uint32_t count, int mode);

// ---------------------------------------------------------------- graph edits
// Each returns 0, or kGraphFailed where stated.

// Adds to to from's successors (unless side is 2 or from is no node) and from
// to to's predecessors (unless side is 1 or to is no node), each only when
// absent, appended. Side 0 or 3: both sides.
std::uint32_t graph_addEdge(usearch_graph5* g, std::uint32_t from, std::uint32_t to, int side);
// Moves the edge from -> to to newFrom -> newTo. Successor side (from and
// newFrom nodes, to among from's successors): replaced in place when from =
// newFrom, else removed (the last entry takes its slot) and newTo appended to
// newFrom's successors unless present. Predecessor side (to and newTo nodes)
// likewise with from. kGraphFailed, with nothing changed, when to and newTo
// are nodes and to's predecessors lack from.
std::uint32_t graph_redirectEdge(usearch_graph5* g, std::uint32_t from, std::uint32_t to, std::uint32_t newFrom,
                                 std::uint32_t newTo);
// Takes node out of its unnamed neighbours' lists (the last entry moves into
// its slot) and frees node's own lists. Neighbours with kNodeNamed keep their
// entries. kGraphFailed when an
// unnamed neighbour lacks the back entry; the work done so far stays.
std::uint32_t removeAllConnections(usearch_graph5* g, std::uint32_t node);
// Removes a disconnected node: later nodes move down one place and every list
// entry above it that is not a boundary entry decrements (an end entry
// nodeCount moves with the count). kGraphFailed for an index that is no node,
// or at the first list still naming node (the lists walked so far stay
// renumbered).
std::uint32_t graph_deleteNode(usearch_graph5* g, std::uint32_t node);
// The first node at or after from with this id and model, else a new zeroed
// node appended with them. End entries in nodeCount form do not move.
std::uint32_t graph_findOrAddNode(usearch_graph5* g, std::uint32_t id, std::uint16_t model, std::uint32_t from);
// A new node appended as a copy of node without edges; kGraphFailed for an
// index that is no node.
std::uint32_t graph_duplicateNode(usearch_graph5* g, std::uint32_t node);
// Adds the bypass of an optional group: a null node named "" on a path of its
// own from the start to the end (ends in nodeCount form). NULL makes a new
// one-node graph. Returns the graph.
usearch_graph5* graph_appendNullNode(usearch_graph5* g);
// Replaces node by the whole of sub (ends in nodeCount form in both): edges
// into node go to sub's entry nodes, edges out of node leave from sub's final
// nodes, a loop on node becomes a loop from sub's finals to its entries.
// node's name leaves the pool unless another node or the graph still uses it;
// sub's pool is appended. Returns sub's node count, or kGraphFailed (g
// unchanged) for a NULL or empty sub, a node index out of range, a sub whose
// lists name no node of it, or more than 65535 entry or final nodes. sub is
// consumed in every case. node should have a predecessor and a successor:
// they stand in for sub's start and end.
std::uint32_t graph_insertSubgraph(usearch_graph5* g, std::uint32_t node, usearch_graph5* sub);
// Successor lists ascending, predecessor lists start-first.
void graph_sortEdges(usearch_graph5* g);
// Frees the lists, nodes, pool and graph. NULL does nothing.
void graph_destroy(usearch_graph5* g);

// ---------------------------------------------------------------- range helpers
// Node ranges [first, last) of a node array, lists appended without a
// duplicate test (the copying expansion builds fresh nodes with them).

// Every i in [a0, a1) gets successors j + base for j in [b0, b1); every such j
// gets predecessor i + base.
void graph_connectRanges(usearch_node5* nodes, std::uint32_t base, std::uint32_t a0, std::uint32_t a1,
                         std::uint32_t b0, std::uint32_t b1);
// Appends to (and to2 unless it is kGraphStart) to the successors of every
// node in the range and sets each one's score.
void graph_linkRangeWithScore(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1, std::uint32_t to,
                              std::uint32_t to2, std::uint16_t score);
void graph_linkRange(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1, std::uint32_t to);
// Makes every node of the range an entry node.
void graph_markRangeStart(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1);

// ---------------------------------------------------------------- expansion helpers

// The unit of toModel's names object with the same name as unit in
// fromModel's (first match among its phones), else toModel's defaultPhone.
// Equal models give unit unchanged, without looking at it.
std::uint16_t mapPhoneBetweenNames(const nn_descript3* const* names, std::uint16_t fromModel, std::uint32_t unit,
                                   std::uint16_t toModel);
// Index right + left*n + position*n*n into the unit's table (n = nPhones), or
// kGraphFailed when the unit is no phone or the index is not below tableLen.
std::uint32_t triphone_stateIndex(const nn_descript3* names, std::uint32_t unit, std::uint16_t position,
                                  std::uint32_t left, std::uint32_t right);
// The minimum and maximum (ms) of state `position` of `stateCount` states of
// phone node `node` (durations read as signed): an even share rounded up, at
// least 5 ms; pause-like phones (names beginning ".") of more than two states
// and a maximum over 300 ms get 100 ms at the outer states and
// maxDur/(n-2) - 200 in the middle, wrapping to a large maximum when negative.
void splitPhoneDuration(const usearch_graph5* g, std::uint32_t node, const nn_descript3* names,
                        const nn_triphone* unit, std::int16_t position, std::uint16_t stateCount,
                        std::uint16_t* outMin, std::uint16_t* outMax);

}  // namespace kvr
