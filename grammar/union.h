// Graph union: joins two graphs into one that accepts the paths of both,
// merging their common beginnings so that the result stays close to
// deterministic. It is the adding step of incremental search editing and the
// first step of the graph difference, which reads the marks it leaves.
//
// Preconditions (checked; a graph that breaks them is refused): each input is
// a phone or state graph whose word nodes are markers standing at the end of
// the node array, without lists of their own; ids are not kFreeNodeId; word
// ids name terminated pool strings; every edge between path nodes is listed
// on both sides; a predecessor entry never names a word node.
//
// Guarantees: the result accepts exactly the label sequences (id and six
// values of each node, with the words of its markers) of both inputs, except
// that words meeting on one merged node share one marker with a combined
// alternatives name such as (a|b). Two nodes merge when they are equally
// final and carry the same id, the same six values and the same first word
// (model and weights are not compared; the merged node keeps the first's). Words both
// inputs know share one word node and one pool string. Every node carries
// the marks below, the first of each pair always naming the first argument A
// (whichever input was rebuilt). Ends are written as kGraphStart
// (0xFFFFFFFF), which stays beyond the node count; word nodes stand at the
// end without lists; lists are not sorted. kNodeCycleHead marks enough nodes
// that every cycle among the path nodes holds one.
//
// Cost: the merge visits each pair of nodes on common paths once (a memo per
// node of the smaller input), scanning the merged node's successors for each
// successor of the other side. Where the smaller input has two equal nodes
// on a cycle the merges never end (merged nodes keep meeting new partners):
// a work bound stops them, and inputs whose merges multiply, with a status.
// Everything runs on explicit stacks.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "grammar/freenodes.h"
#include "grammar/scratch.h"

namespace kvr {

// Node flags written by the set operations.
inline constexpr std::uint16_t kNodeFromA = 0x0010;
inline constexpr std::uint16_t kNodeFromB = 0x0020;     // merged nodes carry both
inline constexpr std::uint16_t kNodeWordOfA = 0x0040;   // has a word successor that came from A
inline constexpr std::uint16_t kNodeWordOfB = 0x0080;
inline constexpr std::uint16_t kNodeFinalInA = 0x0100;
inline constexpr std::uint16_t kNodeFinalInB = 0x0200;
inline constexpr std::uint16_t kNodeCycleHead = 0x0400;  // a predecessor stands at the same or a higher index in its region

// One merged pair of the memo: `other` merged with the memo's node gave `merged`.
struct MergePair {
  std::uint32_t other;
  std::uint32_t merged;
};

// For each node of the appended region (the copies of the smaller input), the
// pairs already merged with it, and the work done so far.
struct MergeMemo {
  Scratch<MergePair>* pairs;
  std::uint32_t nodes;
  std::uint64_t work;
  std::uint64_t workLimit;
};

MergeMemo* MergeMemo_create(std::uint32_t nodes, std::uint64_t workLimit);
void MergeMemo_free(MergeMemo* memo);

// The union of A and B, or NULL: when no node stays reachable from a start
// (status code 0), or on a refusal (status kStatusParameter for an input that
// breaks the preconditions or is NULL, kStatusSizeOverflow when the merges
// would pass workLimit or the name pool its 32-bit size). Both inputs are
// consumed in every case: the larger (A on a tie) is rebuilt into the result,
// the other destroyed. status may be NULL.
usearch_graph5* graph_unionWithin(usearch_graph5* A, usearch_graph5* B, std::uint64_t workLimit,
                                  ErrorStatus* status);
// As above with graph_unionWorkLimit(A, B).
usearch_graph5* graph_union(usearch_graph5* A, usearch_graph5* B, ErrorStatus* status = nullptr);
// A floor plus a multiple of both graphs' sizes (nodes and edges).
std::uint64_t graph_unionWorkLimit(const usearch_graph5* A, const usearch_graph5* B);

// ---------------------------------------------------------------- steps

// Sets mark bit 1 on every node reachable from a start node along successor
// lists (marks expected 0 before).
void graph_markFromStarts(usearch_graph5* g);
// kNodeCycleHead on every node i in [lo, hi) with a predecessor p, i <= p < hi.
void graph_markCycleHeads(usearch_graph5* g, std::uint32_t lo, std::uint32_t hi);
// The start nodes in [lo, hi) in index order, ended by 0xFFFFFFFF (a heap
// list, freed with DBFree).
std::uint32_t* graph_startNodesInRange(const usearch_graph5* g, std::uint32_t lo, std::uint32_t hi);
// 1 when a and b have the same six values and their first word successors
// the same id (both none counts as equal).
int node_sameValuesAndWord(const usearch_graph5* g, std::uint32_t a, std::uint32_t b);
// Merges node a with node b (b in the appended region, offset its first
// index) into a new node whose successors are a's with b's merged in, or
// returns the node the memo holds for the pair. kGraphFailed when the memo's
// work bound, the node bound or the pool size would be passed (the graph is
// then only fit to be destroyed).
std::uint32_t graph_mergeNodes(usearch_graph5* g, std::uint32_t a, std::uint32_t b, MergeMemo* memo,
                               std::uint32_t offset, FreeList* list);

// Alternatives names: "(x|y)", possibly nested. The alternatives are the
// maximal runs of characters other than "(", ")" and "|".
// The length of the next alternative at or after *position (which is moved
// to its start), 0 when none is left.
std::uint32_t altLabel_nextToken(const char* text, std::uint32_t* position);
// 1 when one of name's alternatives equals word.
int altLabel_hasToken(const char* name, const char* word);
std::uint32_t altLabel_countTokens(const char* name);

}  // namespace kvr
