// Editable graph: edge lists, edits and their invariants, subgraph insertion
// and the expansion helpers.
#include "grammar/graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
// Numerically above the node numbers used here, so plain ascending order puts it last while edge
// lists want it first.
constexpr std::uint32_t S = kGraphStart;

// Appending may move the list, so the returned pointer replaces the old one. An empty vector gives
// null, the form an empty edge list takes.
std::uint32_t* listOf(const V& v) {
  std::uint32_t* p = nullptr;
  for (std::uint32_t i = 0; i < v.size(); ++i) p = edgeList_append(p, i, v[i]);
  return p;
}

// Copies the entries and leaves the list with the caller; null with a count of zero gives an empty
// vector.
V toVector(const std::uint32_t* p, std::uint32_t n) { return V(p, p + n); }

// A state node with lists exactly as given.
NodeInit bare(std::uint32_t id, V succ = {}, V pred = {}) {
  NodeInit s;
  s.id = id;
  s.succ = std::move(succ);
  s.pred = std::move(pred);
  return s;
}

// ---------------------------------------------------------------- edge lists

TEST(EdgeList, InsertSortedPlacesValuesStartFirst) {
  struct Case {
    V before;
    std::uint32_t value;
    V after;
  };
  // The second case shows that this insertion does not look for duplicates: a second S is stored
  // beside the first.
  const Case cases[] = {
      {{S, 3, 9}, 5, {S, 3, 5, 9}},
      {{S, 3, 9}, S, {S, S, 3, 9}},
      {{}, 7, {7}},
      {{}, S, {S}},
      {{S, 3, 9}, 10, {S, 3, 9, 10}},
      {{S, 3, 9}, 0, {S, 0, 3, 9}},
      {{4, 2}, 3, {3, 4, 2}},  // unsorted: before the first greater entry
  };
  for (const Case& c : cases) {
    auto n = static_cast<std::uint32_t>(c.before.size());
    // The list from listOf is handed over, and from here on just the returned pointer is valid to
    // use.
    std::uint32_t* p = edgeList_insertSorted(listOf(c.before), n, c.value);
    EXPECT_EQ(toVector(p, n + 1), c.after) << "value " << c.value;
    // The block fits its entries exactly, 16 bytes for four of them. The list does not carry a
    // separate count, so callers must keep theirs in step.
    EXPECT_EQ(DBMemSize(p), (n + 1) * 4u);
    DBFree(p);
  }
}

TEST(EdgeList, AddSortedAddsOnlyAbsentValues) {
  // The count is passed by address and grows only when a value is really added: 4 is present and
  // leaves it at 2, 2 makes it 3, and S is present again.
  std::uint32_t n = 2;
  std::uint32_t* p = listOf({S, 4});
  p = edgeList_addSorted(p, &n, 4);
  EXPECT_EQ(n, 2u);
  p = edgeList_addSorted(p, &n, 2);
  p = edgeList_addSorted(p, &n, S);
  EXPECT_EQ(toVector(p, n), (V{S, 2, 4}));
  DBFree(p);
}

TEST(EdgeList, RemoveAtShiftsAndFreesTheLastEntry) {
  std::uint32_t* p = listOf({1, 2, 3});
  p = edgeList_removeAt(p, 3, 0);
  EXPECT_EQ(toVector(p, 2), (V{2, 3}));
  // Removal shrinks the block too: two entries of four bytes remain.
  EXPECT_EQ(DBMemSize(p), 8u);
  p = edgeList_removeAt(p, 2, 5);  // out of range: unchanged
  EXPECT_EQ(toVector(p, 2), (V{2, 3}));
  p = edgeList_removeAt(p, 2, 1);
  EXPECT_EQ(toVector(p, 1), (V{2}));
  // Taking out the last entry releases the block and returns null, so nothing is left to free
  // here.
  EXPECT_EQ(edgeList_removeAt(p, 1, 0), nullptr);
}

TEST(EdgeList, SortModes) {
  // S - 1 is the largest value below the start marker. It has to sort as an ordinary number in
  // both modes, so a signed comparison or a loose test for S would show up.
  std::uint32_t* p = listOf({9, S, 0, 5, S - 1});
  edgeList_sort(p, 5, 0);
  EXPECT_EQ(toVector(p, 5), (V{0, 5, 9, S - 1, S}));
  edgeList_sort(p, 5, 1);
  EXPECT_EQ(toVector(p, 5), (V{S, 0, 5, 9, S - 1}));
  DBFree(p);
  // An empty list is null, so sorting must accept null with a count of zero.
  edgeList_sort(nullptr, 0, 1);
}

// ---------------------------------------------------------------- edits

// Three phone nodes 0 -> 1 -> 2 with 0 an entry and 2 final.
usearch_graph5* chain() { return buildGraphFromArcs({phoneNode(10), phoneNode(11), phoneNode(12)}, {0}, {2}, {{0, 1}, {1, 2}}); }

TEST(GraphEdit, AddEdgeKeepsOneEntryPerSide) {
  usearch_graph5* g = chain();
  // The last argument picks the sides: 0 and 3 write both, 1 the successor side and 2 the
  // predecessor side. Adding an edge that exists succeeds without a second entry.
  EXPECT_EQ(graph_addEdge(g, 0, 2, 0), 0u);
  EXPECT_EQ(graph_addEdge(g, 0, 2, 3), 0u);
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));
  // New entries go to the back, so 0 follows the 1 that the chain put there.
  EXPECT_EQ(predOf(g, 2), (V{1, 0}));
  // Ends and starts are stored on the side of the real node only.
  graph_addEdge(g, 1, kGraphEndSentinel, 0);
  // With three nodes, 3 is the number just past the last node and also means the end. It is a
  // different value from the sentinel, so one list can hold both.
  graph_addEdge(g, 1, 3, 0);
  graph_addEdge(g, S, 1, 0);
  EXPECT_EQ(succOf(g, 1), (V{2, kGraphEndSentinel, 3}));
  EXPECT_EQ(predOf(g, 1), (V{0, S}));
  // One side only.
  graph_addEdge(g, 2, 0, 1);
  graph_addEdge(g, 1, 0, 2);
  // Node 2 now names 0 while node 0 does not list 2 as a predecessor, which is what a one-sided
  // add leaves behind.
  EXPECT_EQ(succOf(g, 2), (V{3, 0}));
  EXPECT_EQ(predOf(g, 0), (V{S, 1}));
  graph_destroy(g);
}

TEST(GraphEdit, RedirectEdge) {
  usearch_graph5* g = chain();
  // Same source: replaced in place on both sides.
  ASSERT_EQ(graph_redirectEdge(g, 0, 1, 0, 2), 0u);
  EXPECT_EQ(succOf(g, 0), (V{2}));
  EXPECT_EQ(predOf(g, 2), (V{1, 0}));
  EXPECT_TRUE(predOf(g, 1).empty());
  // A list that loses its last entry becomes null, not an empty block.
  EXPECT_EQ(g->nodes[1].pred, nullptr);
  graph_destroy(g);

  g = chain();
  // New source and target: moved; the old lists shrink.
  ASSERT_EQ(graph_redirectEdge(g, 1, 2, 0, 2), 0u);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));
  EXPECT_EQ(succOf(g, 1), V{});
  // The entry 1 was replaced by 0, so node 2 still has one predecessor.
  EXPECT_EQ(predOf(g, 2), (V{0}));
  // to's predecessors lack from: refused, nothing changed.
  EXPECT_EQ(graph_redirectEdge(g, 1, 2, 1, 0), kGraphFailed);
  EXPECT_EQ(checkGraph(g), "");
  // A refusal has to come before the first edit; otherwise one side of an edge would be changed
  // without the other.
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));
  graph_destroy(g);
}

TEST(GraphEdit, RemoveAllConnectionsSparesNamedNeighbours) {
  // 0 (phone) -> 1 (phone) -> 2 (word) ; 3 (phone) -> 1
  usearch_graph5* g =
      buildGraphFromArcs({phoneNode(1), phoneNode(2), wordNode("w"), phoneNode(3)}, {0, 3}, {2}, {{0, 1}, {1, 2}, {3, 1}});
  // Node 1 loses its own lists, and the phone nodes 0 and 3 lose their entries for it.
  ASSERT_EQ(removeAllConnections(g, 1), 0u);
  EXPECT_EQ(succOf(g, 0), V{});
  EXPECT_EQ(succOf(g, 3), V{});
  EXPECT_EQ(predOf(g, 2), (V{1}));  // named neighbour keeps its entry
  EXPECT_EQ(g->nodes[1].succ, nullptr);
  EXPECT_EQ(g->nodes[1].predCount, 0u);
  // Node 2 still names 1 but 1 no longer names 2, so the check runs here with its second argument
  // set.
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);

  // A neighbour without the back entry is reported.
  g = buildGraph({bare(1, {1}), bare(2)});
  // Node 0 names node 1 as its successor, but node 1 has no predecessors.
  EXPECT_EQ(removeAllConnections(g, 0), kGraphFailed);
  graph_destroy(g);
}

TEST(GraphEdit, DeleteLastNodeMovesTheEnd) {
  // 0 -> 1 -> end, 0 -> 2 -> end; delete 2 after disconnecting it.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(3)}, {0}, {1, 2}, {{0, 1}, {0, 2}});
  // Without this step the deletion would be refused, since node 0 still lists 2.
  ASSERT_EQ(removeAllConnections(g, 2), 0u);
  ASSERT_EQ(graph_deleteNode(g, 2), 0u);
  EXPECT_EQ(g->nodeCount, 2u);
  // The end is stored as the node count. When three nodes become two, an entry of 3 must become 2
  // or it would point past the end.
  EXPECT_EQ(succOf(g, 1), (V{2}));  // the end entry followed the count
  EXPECT_EQ(checkGraph(g), "");
  // Just the path through 0 and 1 is left.
  EXPECT_EQ(kvrtest::acceptedPhrases(g, 5).size(), 1u);
  // Deleting a node still referenced fails.
  EXPECT_EQ(graph_deleteNode(g, 0), kGraphFailed);
  graph_destroy(g);
  g = chain();
  EXPECT_EQ(graph_deleteNode(g, 7), kGraphFailed);
  EXPECT_EQ(g->nodeCount, 3u);
  graph_destroy(g);
}

TEST(GraphEdit, DeleteMiddleNodeRenumbersButKeepsBoundaries) {
  // Node 1 has no edges at all, so it can be deleted without disconnecting it first.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(3)}, {0, 2}, {0, 2}, {{0, 2}});
  // Node 2 now holds both forms of the end: the number 3, which depends on the count, and the
  // sentinel, which does not.
  graph_addEdge(g, 2, kGraphEndSentinel, 1);
  ASSERT_EQ(graph_deleteNode(g, 1), 0u);
  EXPECT_EQ(checkGraph(g), "");
  // Entries above the deleted number drop by one: 2 becomes 1 and the end goes from 3 to 2. The
  // start marker and the sentinel are boundaries, not numbers to shift, and stay as they are.
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));
  EXPECT_EQ(succOf(g, 1), (V{2, kGraphEndSentinel}));
  EXPECT_EQ(predOf(g, 1), (V{S, 0}));
  // The id shows that the old node 2 moved down into the gap.
  EXPECT_EQ(g->nodes[1].id, 3u);
  graph_destroy(g);
}

TEST(GraphEdit, FindOrAddAndDuplicate) {
  usearch_graph5* g = chain();
  // Gives node 2 a model of its own, so that the lookup of 12 with model 1 below finds it.
  g->nodes[2].model = 1;
  EXPECT_EQ(graph_findOrAddNode(g, 11, 0, 0), 1u);
  EXPECT_EQ(graph_findOrAddNode(g, 11, 0, 2), 3u);  // searched from 2 on: appended
  EXPECT_EQ(graph_findOrAddNode(g, 12, 1, 0), 2u);
  EXPECT_EQ(g->nodeCount, 4u);
  EXPECT_EQ(g->nodes[3].id, 11u);
  // An appended node starts without flags, unlike the phone nodes of the chain.
  EXPECT_EQ(g->nodes[3].flags, 0u);
  g->nodes[1].values[kNodeMaxDur] = 250;
  const std::uint32_t d = graph_duplicateNode(g, 1);
  EXPECT_EQ(d, 4u);
  EXPECT_EQ(g->nodes[4].values[kNodeMaxDur], 250u);
  EXPECT_EQ(g->nodes[4].flags, kNodePhone);
  // Values and flags are copied but edges are not: copied edges would have no matching entries at
  // the neighbours, and a shared list would be freed twice.
  EXPECT_EQ(g->nodes[4].succCount + g->nodes[4].predCount, 0u);
  EXPECT_EQ(g->nodes[4].succ, nullptr);
  EXPECT_EQ(graph_duplicateNode(g, 9), kGraphFailed);
  graph_destroy(g);
}

TEST(GraphEdit, AppendNullNode) {
  // A null graph makes the call create one, whose single node is both entry and final.
  usearch_graph5* g = graph_appendNullNode(nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nodeCount, 1u);
  EXPECT_EQ(g->nodes[0].flags, kNodeBypass);
  EXPECT_EQ(predOf(g, 0), (V{S}));
  EXPECT_EQ(succOf(g, 0), (V{1}));
  EXPECT_EQ(nameOf(g, 0), "");
  EXPECT_EQ(g->nameOffset, kGraphNoName);
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);

  g = buildGraphFromArcs({wordNode("a"), wordNode("b")}, {0}, {1}, {{0, 1}});
  graph_appendNullNode(g);
  EXPECT_EQ(checkGraph(g), "");
  // The new node takes number 2, which was the end until now. Node 1's entry must move to 3, or it
  // would turn into an edge to the new node.
  EXPECT_EQ(succOf(g, 1), (V{3}));
  EXPECT_EQ(succOf(g, 2), (V{3}));
  // "a" and "b" take two bytes each with their terminators, and the empty name adds one.
  EXPECT_EQ(g->poolSize, 5u);
  EXPECT_EQ(nameOf(g, 2), "");
  EXPECT_EQ(nameOf(g, 1), "b");
  // The phrase of both words, and the empty one through the new node.
  EXPECT_EQ(kvrtest::acceptedPhrases(g, 5).size(), 2u);
  graph_destroy(g);
}

TEST(GraphEdit, SortAndDestroy) {
  // With three nodes, the successor 3 is the end and sorts last by its value.
  usearch_graph5* g = buildGraph({bare(0, {3, 1, 2}, {2, S, 1}),
                                  bare(1, {0}, {0}),
                                  bare(2, {0}, {0})});
  graph_sortEdges(g);
  EXPECT_EQ(succOf(g, 0), (V{1, 2, 3}));
  EXPECT_EQ(predOf(g, 0), (V{S, 1, 2}));
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
  graph_destroy(nullptr);
}

// ---------------------------------------------------------------- subgraph insertion

TEST(InsertSubgraph, OneNodeTakesTheNodesPlaceAndName) {
  usearch_graph5* g = buildGraphFromArcs({wordNode("a"), wordNode("$r"), wordNode("c")}, {0}, {2}, {{0, 1}, {1, 2}});
  usearch_graph5* sub = buildGraphFromArcs({wordNode("x")}, {0}, {0}, {});
  // The return value is the number of nodes put in, here the subgraph's one.
  ASSERT_EQ(graph_insertSubgraph(g, 1, sub), 1u);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(nameOf(g, 0), "a");
  EXPECT_EQ(nameOf(g, 1), "x");
  EXPECT_EQ(nameOf(g, 2), "c");
  EXPECT_EQ(succOf(g, 1), (V{2}));
  EXPECT_EQ(predOf(g, 1), (V{0}));
  // The pool held 7 bytes; "$r" takes 3 away and "x" brings 2.
  EXPECT_EQ(g->poolSize, 6u);  // "a", "c", "x": "$r" left the pool
  graph_destroy(g);
}

TEST(InsertSubgraph, LoopOnTheNodeLoopsThroughTheSubgraph) {
  // a -> $r -> c with a loop on $r; $r := (p q | r).
  usearch_graph5* g =
      buildGraphFromArcs({wordNode("a"), wordNode("$r"), wordNode("c")}, {0}, {2}, {{0, 1}, {1, 1}, {1, 2}});
  usearch_graph5* sub = buildGraphFromArcs({wordNode("p"), wordNode("q"), wordNode("r")}, {0, 2}, {1, 2}, {{0, 1}});
  ASSERT_EQ(graph_insertSubgraph(g, 1, sub), 3u);
  EXPECT_EQ(checkGraph(g), "");
  ASSERT_EQ(g->nodeCount, 5u);
  // The subgraph's nodes stand where "$r" stood, so "c" moves from 2 to 4.
  const char* names[] = {"a", "p", "q", "r", "c"};
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(nameOf(g, i), names[i]);
  // Sorted so that the expected lists do not depend on the order in which edges were added.
  graph_sortEdges(g);
  EXPECT_EQ(succOf(g, 0), (V{1, 3}));
  // "q" ends the subgraph, so it takes over the successors of "$r": "c" as 4, and through the loop
  // both entries of the subgraph, 1 and 3.
  EXPECT_EQ(succOf(g, 2), (V{1, 3, 4}));
  EXPECT_EQ(succOf(g, 3), (V{1, 3, 4}));
  EXPECT_EQ(predOf(g, 4), (V{2, 3}));
  usearch_graph5* want = buildGraphFromArcs({wordNode("a"), wordNode("p"), wordNode("q"), wordNode("r"), wordNode("c")}, {0}, {4},
                                            {{0, 1}, {0, 3}, {1, 2}, {2, 1}, {2, 3}, {2, 4}, {3, 1}, {3, 3}, {3, 4}});
  // The loop accepts endless phrases, so both graphs are compared up to the same bound.
  EXPECT_EQ(kvrtest::acceptedPhrases(g, 7), kvrtest::acceptedPhrases(want, 7));
  graph_destroy(want);
  graph_destroy(g);
}

TEST(InsertSubgraph, StartAndEndStandForTheNodesNeighbours) {
  // Two entries and two finals around the node: every pairing is kept.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(3), phoneNode(4), phoneNode(5)}, {0, 1}, {3, 4},
                                         {{0, 2}, {1, 2}, {2, 3}, {2, 4}});
  usearch_graph5* sub = buildGraphFromArcs({phoneNode(7), phoneNode(8)}, {0}, {1}, {{0, 1}});
  ASSERT_EQ(graph_insertSubgraph(g, 2, sub), 2u);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 6u);
  EXPECT_EQ(predOf(g, 2), (V{0, 1}));
  // The old nodes 3 and 4 are now 4 and 5, since one node was replaced by two.
  EXPECT_EQ(succOf(g, 3), (V{4, 5}));
  EXPECT_EQ(succOf(g, 4), (V{6}));  // the end moved with the count
  // Two ways in times two ways out.
  EXPECT_EQ(kvrtest::acceptedPhrases(g, 6).size(), 4u);
  graph_destroy(g);
}

TEST(InsertSubgraph, SharedNamesStayAndOffsetsFollow) {
  // Graph name "top" after the node names; nodes 0 and 2 share "$r".
  usearch_graph5* g = buildGraphFromArcs({wordNode("$r"), wordNode("b"), wordNode("$r")}, {0}, {2}, {{0, 1}, {1, 2}});
  // Both nodes now use the first "$r"; the second copy stays in the pool without a user.
  g->nodes[2].id = g->nodes[0].id;
  const std::uint32_t top = g->poolSize;
  // Four bytes hold "top" and its terminator. The pool may move when it grows, so the pointer is
  // stored back.
  g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize + 4));
  std::memcpy(g->pool + g->poolSize, "top", 4);
  g->poolSize += 4;
  g->nameOffset = top;
  ASSERT_EQ(graph_insertSubgraph(g, 0, buildGraphFromArcs({wordNode("x")}, {0}, {0}, {})), 1u);
  EXPECT_EQ(nameOf(g, 2), "$r");  // still used: kept
  EXPECT_EQ(nameOf(g, 0), "x");
  EXPECT_EQ(checkGraph(g), "");
  // Once only node 2 uses it, the name leaves the pool and later offsets move.
  ASSERT_EQ(graph_insertSubgraph(g, 2, buildGraphFromArcs({wordNode("y")}, {0}, {0}, {})), 1u);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(nameOf(g, 0), "x");
  EXPECT_EQ(nameOf(g, 1), "b");
  EXPECT_EQ(nameOf(g, 2), "y");
  // The name sat at offset 8. Removing the three bytes of the first "$r" brings it down to 5, and
  // nameOffset must follow like the node ids.
  EXPECT_STREQ(g->pool + g->nameOffset, "top");
  EXPECT_EQ(g->poolSize, 13u);  // "b", node 2's unused own "$r", "top", "x", "y"
  graph_destroy(g);
}

TEST(InsertSubgraph, RefusedInputsLeaveTheGraphAlone) {
  usearch_graph5* g = chain();
  // The refusals in turn: no subgraph, a node number equal to the count, an empty subgraph, a
  // successor that is neither a node nor the end, and the end number used as a predecessor. Each
  // subgraph is built in the argument, so no pointer to it stays here.
  EXPECT_EQ(graph_insertSubgraph(g, 1, nullptr), kGraphFailed);
  EXPECT_EQ(graph_insertSubgraph(g, 3, buildGraphFromArcs({phoneNode(1)}, {0}, {0}, {})), kGraphFailed);
  EXPECT_EQ(graph_insertSubgraph(g, 1, buildGraph({})), kGraphFailed);
  EXPECT_EQ(graph_insertSubgraph(g, 1, buildGraph({bare(1, {5}, {S})})), kGraphFailed);
  EXPECT_EQ(graph_insertSubgraph(g, 1, buildGraph({bare(1, {1}, {1})})), kGraphFailed);
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

// ---------------------------------------------------------------- range helpers

TEST(GraphRanges, ConnectLinkAndMark) {
  usearch_graph5* g = buildGraph({bare(0), bare(0), bare(0), bare(0)});
  // Ranges exclude their upper bound: nodes 0 and 1 are each joined to 2 and 3, on both sides.
  graph_connectRanges(g->nodes, 0, 0, 2, 2, 4);
  EXPECT_EQ(succOf(g, 0), (V{2, 3}));
  EXPECT_EQ(predOf(g, 3), (V{0, 1}));
  EXPECT_EQ(checkGraph(g), "");
  // S as the second target means there is none, so each node gets the entry 4 alone, together with
  // the score.
  graph_linkRangeWithScore(g->nodes, 2, 4, 4, S, 77);
  EXPECT_EQ(succOf(g, 2), (V{4}));
  EXPECT_EQ(g->nodes[3].values[kNodeScore], 77u);
  // The targets 9 and 10 lie past the four nodes. The call receives the node array without a
  // count, so keeping targets in range is up to the caller.
  graph_linkRangeWithScore(g->nodes, 2, 3, 9, 10, 5);
  EXPECT_EQ(succOf(g, 2), (V{4, 9, 10}));
  // The range covers node 0 alone.
  graph_linkRange(g->nodes, 0, 1, kGraphEndSentinel);
  EXPECT_EQ(succOf(g, 0), (V{2, 3, kGraphEndSentinel}));
  graph_markRangeStart(g->nodes, 0, 2);
  EXPECT_EQ(predOf(g, 1), (V{S}));
  graph_destroy(g);
}

// ---------------------------------------------------------------- expansion helpers

struct TwoModels {
  nn_descript3* a;
  nn_descript3* b;
  TwoModels() {
    // Phones are numbered in the order they are added. "k" is 2 in the first model and 0 in the
    // second, and "ah" exists just in the first, so a mapping that copied numbers would fail.
    kvrtest::NamesBuilder ba;
    const auto m = ba.base("m");
    ba.phone(".pau", m, 30, 500);
    ba.phone("ah", m, 20, 200);
    ba.phone("k", m, 20, 200);
    a = ba.build();
    kvrtest::NamesBuilder bb;
    const auto n = bb.base("n");
    bb.phone("k", n, 20, 200);
    bb.phone(".pau", n, 30, 500);
    b = bb.build();
  }
  ~TwoModels() {
    Descript3_destroy(a);
    Descript3_destroy(b);
  }
};

TEST(ExpansionHelpers, MapPhoneBetweenNames) {
  TwoModels t;
  const nn_descript3* names[] = {t.a, t.b};
  EXPECT_EQ(mapPhoneBetweenNames(names, 0, 2, 1), 0u);  // "k"
  EXPECT_EQ(mapPhoneBetweenNames(names, 0, 0, 1), 1u);  // ".pau"
  EXPECT_EQ(mapPhoneBetweenNames(names, 0, 1, 1), t.b->defaultPhone);  // "ah" unknown there
  EXPECT_EQ(mapPhoneBetweenNames(names, 1, 0, 0), 2u);
  EXPECT_EQ(mapPhoneBetweenNames(names, 0, 999, 0), 999u);  // same model: not looked at
  // Across models an unknown number is not an error but falls back to the target's default phone.
  EXPECT_EQ(mapPhoneBetweenNames(names, 0, 999, 1), t.b->defaultPhone);
}

TEST(ExpansionHelpers, TriphoneStateIndex) {
  kvrtest::NamesBuilder b;
  const auto m = b.base("m");
  b.phone("a", m, 0, 0);
  // Two values in each of three dimensions make a table of eight entries, numbered 0 to 7.
  b.tablePhone("x", 2, std::vector<std::uint16_t>(2 * 2 * 2, m), 0, 0);
  nn_descript3* names = b.build();
  // The last argument counts single entries, the one before it steps by 2 and the one before that
  // by 4, so 1, 1, 0 lands on entry 6.
  EXPECT_EQ(triphone_stateIndex(names, 1, 1, 1, 0), 0u + 1 * 2 + 1 * 4);
  EXPECT_EQ(triphone_stateIndex(names, 1, 1, 1, 1), 7u);
  // 2 steps of 4 give 8, one past the last entry.
  EXPECT_EQ(triphone_stateIndex(names, 1, 2, 0, 0), kGraphFailed);  // past tableLen
  EXPECT_EQ(triphone_stateIndex(names, 0, 0, 0, 0), kGraphFailed);  // list form: no table
  EXPECT_EQ(triphone_stateIndex(names, 5, 0, 0, 0), kGraphFailed);
  Descript3_destroy(names);
}

TEST(ExpansionHelpers, SplitPhoneDuration) {
  TwoModels t;
  struct Case {
    std::uint16_t unit, minDur, maxDur;
    std::int16_t position;
    std::uint16_t states, wantMin, wantMax;
  };
  // Even shares round up: 61 and 200 over three states give 21 and 67. A pause above 300 with more
  // than two states gives each outer state 100 and shares the whole maximum, less 200, among the
  // middle ones. The floor of 5 comes last: 3 over two states is 2, raised to 5.
  const Case cases[] = {
      {0, 0, 900, 0, 3, 5, 100},     // ".pau": outer states
      {0, 0, 900, 1, 3, 5, 700},     // middle: 900 / 1 - 200
      {0, 0, 900, 2, 3, 5, 100},
      {0, 0, 301, 1, 4, 5, 65486},   // 301 / 2 - 200 = -50, wrapped
      {0, 40, 300, 1, 3, 14, 100},   // not over 300: even shares rounded up
      {0, 90, 900, 0, 2, 45, 450},   // two states: even shares
      {1, 61, 200, 0, 3, 21, 67},    // ordinary phone
      {1, 10, 20, 0, 0, 10, 20},     // no states counts as one
      {1, 3, 9, 0, 2, 5, 5},         // minimum raised to 5
  };
  for (const Case& c : cases) {
    NodeInit n = phoneNode(c.unit);
    // The limits that get split are the node's, not the phone's own 30 and 500 or 20 and 200, so a
    // minimum of 0 ends at the floor of 5.
    n.minDur = c.minDur;
    n.maxDur = c.maxDur;
    usearch_graph5* g = buildGraph({n});
    // Cleared in every round, so a result left from the case before cannot pass for this one.
    std::uint16_t lo = 0, hi = 0;
    splitPhoneDuration(g, 0, t.a, &t.a->phones[c.unit], c.position, c.states, &lo, &hi);
    EXPECT_EQ(lo, c.wantMin) << c.minDur << " " << c.maxDur << " state " << c.position << "/" << c.states;
    EXPECT_EQ(hi, c.wantMax) << c.minDur << " " << c.maxDur << " state " << c.position << "/" << c.states;
    graph_destroy(g);
  }
}

}  // namespace
