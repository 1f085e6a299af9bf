// Node merging and minimisation: hand-made graphs with hand-computed results,
// and random acyclic graphs whose accepted phrases must not change.
#include "grammar/minimise.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/heap.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
// In these tests S appears in predecessor lists as the start of the graph. The end has no
// constant: it is the successor index equal to nodeCount, so its number drops by one with each
// node a merge removes.
constexpr std::uint32_t S = kGraphStart;


// ---------------------------------------------------------------- comparisons

TEST(GraphCompare, ForwardEqualOfANodeWithItselfLooksAtNothing) {
  // The graph has one node, so index 1 is the end and 99 names nothing at all. Comparing 99 with
  // itself must still give 1, which works only if equal indices are settled before any node is
  // read.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1)}, {0}, {0}, {});
  EXPECT_EQ(graph_forwardEqual(g, 0, 0, S), 1);
  EXPECT_EQ(graph_forwardEqual(g, 99, 99, S), 1);
  EXPECT_EQ(graph_forwardEqual(g, 0, 1, S), 0);  // the end against a node
  EXPECT_EQ(graph_backwardEqual(g, 0, 99, nullptr, 0), 0);
  graph_destroy(g);
}

// Nodes 1 and 0 are both entry and final with no arcs between them, so their pasts and futures
// agree and the result rests on the label alone. Id, model, flags, both durations and score belong
// to the label. Garbage, prior, duration weight, weights and mark do not, so nodes that differ in
// those alone still count as equal.
TEST(GraphCompare, LabelFieldsDecideAndOthersDoNot) {
  // Two parallel single nodes; each case changes one field of node 1.
  struct Case {
    const char* what;
    void (*change)(usearch_node5&);
    int equal;
  };
  const Case cases[] = {
      {"nothing", [](usearch_node5&) {}, 1},
      {"id", [](usearch_node5& n) { n.id = 9; }, 0},
      {"model", [](usearch_node5& n) { n.model = 1; }, 0},
      {"flags", [](usearch_node5& n) { n.flags |= 0x0100; }, 0},
      {"minDur", [](usearch_node5& n) { n.values[kNodeMinDur] = 1; }, 0},
      {"maxDur", [](usearch_node5& n) { n.values[kNodeMaxDur] = 1; }, 0},
      {"score", [](usearch_node5& n) { n.values[kNodeScore] = 1; }, 0},
      {"garbage", [](usearch_node5& n) { n.values[kNodeGarbage] = 1; }, 1},
      {"prior", [](usearch_node5& n) { n.values[kNodePrior] = 1; }, 1},
      {"durW", [](usearch_node5& n) { n.values[kNodeDurW] = 1; }, 1},
      {"weights", [](usearch_node5& n) { n.weights[1] = 0.5; }, 1},
      {"mark", [](usearch_node5& n) { n.mark = 4; }, 1},
  };
  for (const Case& c : cases) {
    usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(1)}, {0, 1}, {0, 1}, {});
    c.change(g->nodes[1]);
    EXPECT_EQ(graph_forwardEqual(g, 0, 1, S), c.equal) << c.what;
    EXPECT_EQ(graph_backwardEqual(g, 0, 1, nullptr, 0), c.equal) << c.what;
    graph_destroy(g);
  }
}

// The two directions treat a cycle differently. A forward walk that returns to a pair it has
// already entered takes that pair as equal, so two separate loops with the same labels match. A
// backward walk gives up as soon as it meets a node again, so it may call equal pasts unequal but
// still ends.
TEST(GraphCompare, CyclesEnd) {
  // 0 a -> 1 b -> 0 and 2 a -> 3 b -> 2: the walk from 0 comes back to its root.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(1), phoneNode(2)}, {0, 2}, {1, 3},
                                         {{0, 1}, {1, 0}, {2, 3}, {3, 2}});
  graph_sortEdges(g);
  EXPECT_EQ(graph_forwardEqual(g, 0, 2, S), 1);
  EXPECT_EQ(graph_backwardEqual(g, 0, 2, nullptr, 0), 0);  // a node met again: unequal
  graph_destroy(g);
  // Cycles after the compared nodes: 0 c -> 1 a -> 2 b -> 1 and 3 c -> 4 a -> 5 b -> 4.
  g = buildGraphFromArcs({phoneNode(3), phoneNode(1), phoneNode(2), phoneNode(3), phoneNode(1), phoneNode(2)}, {0, 3}, {2, 5},
                         {{0, 1}, {1, 2}, {2, 1}, {3, 4}, {4, 5}, {5, 4}});
  graph_sortEdges(g);
  EXPECT_EQ(graph_forwardEqual(g, 0, 3, S), 1);
  // Node 2's only predecessor is 1, whose predecessors are 0 and 2, so the walk back from 2
  // arrives at 2 again and reports unequal, although the two halves of the graph mirror each
  // other.
  EXPECT_EQ(graph_backwardEqual(g, 2, 5, nullptr, 0), 0);
  graph_destroy(g);
}

TEST(GraphCompare, VisitedNodesAreUnequal) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(1), phoneNode(2)}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}});
  EXPECT_EQ(graph_backwardEqual(g, 1, 3, nullptr, 0), 1);
  // Nodes 1 and 3 were equal just above. Their predecessors are 0 and 2, and listing 2 as visited
  // is enough to turn the answer to 0. Comparing 3 with itself stays 1, because identity is
  // decided before the visited list matters.
  const std::uint32_t visited[] = {2};
  EXPECT_EQ(graph_backwardEqual(g, 1, 3, visited, 1), 0);
  EXPECT_EQ(graph_backwardEqual(g, 3, 3, visited, 1), 1);
  graph_destroy(g);
}

// A word successor is shared only when it is the very same node. Nodes 2 and 3 both spell W, yet 0
// and 1 give 0, while 0 and 4 both lead to node 2 and give 1. A node with a word against one
// without gives 0, and index 77, past the last node, raises no objection.
TEST(GraphCompare, SameWordSuccessor) {
  // 0 a -> 2 W, 1 a -> 3 W', 4 a -> 2 W, 5 a (no word)
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(1), wordNode("W"), wordNode("W"), phoneNode(1), phoneNode(1)},
                                         {0, 1, 4, 5}, {2, 3, 5}, {{0, 2}, {1, 3}, {4, 2}});
  EXPECT_EQ(graph_sameWordSuccessor(g, 0, 1), 0);
  EXPECT_EQ(graph_sameWordSuccessor(g, 0, 4), 1);
  EXPECT_EQ(graph_sameWordSuccessor(g, 0, 5), 0);
  EXPECT_EQ(graph_sameWordSuccessor(g, 5, 5), 1);
  EXPECT_EQ(graph_sameWordSuccessor(g, 0, 77), 1);
  graph_destroy(g);
}

// ---------------------------------------------------------------- merges

TEST(GraphMerge, ThirdNodeListingBothKeepsOneEntry) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2, 3), phoneNode(2, 4), phoneNode(5)}, {0}, {1, 2, 3},
                                         {{0, 1}, {0, 2}, {0, 3}});
  // The first index is kept and the second is dropped. Node 2 disappears, old node 3 becomes 2 and
  // the end moves from 4 to 3, which is why the successor list of node 1 reads 3 below. The marks
  // 3 and 4 combine to 7.
  graph_mergeNodes(g, 1, 2);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));  // kept once; node 3 moved down
  EXPECT_EQ(predOf(g, 1), (V{0}));
  EXPECT_EQ(succOf(g, 1), (V{3}));
  EXPECT_EQ(g->nodes[1].mark, 7u);
  // Merging a node with itself must leave the graph alone; treating it as a normal merge would
  // delete the node that is meant to be kept.
  graph_mergeNodes(g, 1, 1);
  EXPECT_EQ(g->nodeCount, 3u);
  graph_destroy(g);
}

TEST(GraphMerge, KeepAfterDropAndLoopsFollow) {
  // 0 -> 1 -> 2, 2 -> 0; merging 0 into 2 leaves a loop and a path.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(1)}, {0}, {2}, {{0, 1}, {1, 2}, {2, 0}});
  // Dropping 0 shifts the kept node from 2 to 1, so the caller's own index is stale after the
  // call. Old node 1 becomes 0 and the end becomes 2. The kept node had predecessor 1 and inherits
  // the start and itself, giving S, 0, 1. Its successors were 0 and the end, and with the
  // inherited 1 they become 0, 1, 2.
  graph_mergeNodes(g, 2, 0);
  EXPECT_EQ(checkGraph(g), "");
  ASSERT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(predOf(g, 1), (V{S, 0, 1}));
  EXPECT_EQ(succOf(g, 1), (V{0, 1, 2}));
  graph_destroy(g);
}

TEST(GraphMerge, CarefulMergesMakeTheNeighboursOneFirst) {
  // k a t | k' a' p: merging a' into a first merges k' into k.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(3), phoneNode(1), phoneNode(2), phoneNode(4)}, {0, 3},
                                         {2, 5}, {{0, 1}, {1, 2}, {3, 4}, {4, 5}});
  graph_sortEdges(g);
  const auto before = acceptedPhrases(g, 8);
  // One call removes two nodes: 3 goes into 0, then 4 goes into 1, leaving k, a, t and p. A return
  // of 1 says the merge was made, and 0 says the graph was left as it was.
  ASSERT_EQ(graph_mergeBackwardEquivalent(g, 1, 4), 1);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 4u);
  EXPECT_EQ(acceptedPhrases(g, 8), before);
  EXPECT_EQ(graph_mergeBackwardEquivalent(g, 2, 3), 0);  // t and p differ
  graph_destroy(g);

  // x z | y z': merging z' into z unites the futures' ends.
  g = buildGraphFromArcs({phoneNode(7), phoneNode(9), phoneNode(8), phoneNode(9), phoneNode(5), phoneNode(5)}, {0, 2}, {4, 5},
                         {{0, 1}, {1, 4}, {2, 3}, {3, 5}});
  graph_sortEdges(g);
  // The mirror case works on successors: 5 goes into 4 before 3 goes into 1, so six nodes become
  // four. The x and y nodes stay apart, which keeps two phrases.
  ASSERT_EQ(graph_mergeForwardEquivalent(g, 1, 3), 1);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 4u);
  EXPECT_EQ(acceptedPhrases(g, 8).size(), 2u);
  graph_destroy(g);
}

TEST(GraphMerge, FollowedIndicesTrackEveryMergeMade) {
  // The first case above: a' (4) into a (1) merges k' (3) into k (0) first.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(3), phoneNode(1), phoneNode(2), phoneNode(4)}, {0, 3},
                                         {2, 5}, {{0, 1}, {1, 2}, {3, 4}, {4, 5}});
  graph_sortEdges(g);
  // Dropping 3 turns 4 into 3 and 5 into 4, so a' itself has moved before its own merge. Dropping
  // it at 3 then turns 4 into 3. Followed entry 5 therefore ends as 3, entries 3 and 4 end as S,
  // and 0 and 2 lie below every dropped node and keep their numbers.
  std::uint32_t follow[] = {0, 2, 3, 4, 5};
  ASSERT_EQ(graph_mergeEquivalentFollowing(g, 1, 4, 0, follow, 5), 1);
  EXPECT_EQ(g->nodeCount, 4u);
  // Kept nodes follow the renumbering; merged-away ones are marked gone.
  EXPECT_EQ(std::vector<std::uint32_t>(follow, follow + 5), (V{0, 2, S, S, 3}));
  // A refused merge changes nothing.
  std::uint32_t kept[] = {2, 3};
  EXPECT_EQ(graph_mergeEquivalentFollowing(g, 2, 3, 1, kept, 2), 0);
  EXPECT_EQ(std::vector<std::uint32_t>(kept, kept + 2), (V{2, 3}));
  graph_destroy(g);
}

// Equal label and equal past are not enough to merge two nodes that lead to different word nodes.
// Here 0 and 2 both come straight from the start with the same phone, and the backward merge is
// still refused because their word successors are W1 and W2.
TEST(GraphMerge, DifferentWordsAreNeverMerged) {
  // a -> W1 and a' -> W2, both from the start.
  usearch_graph5* g =
      buildGraphFromArcs({phoneNode(1), wordNode("W1"), phoneNode(1), wordNode("W2")}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}});
  graph_sortEdges(g);
  EXPECT_EQ(graph_mergeBackwardEquivalent(g, 0, 2), 0);
  EXPECT_EQ(graph_mergeForwardEquivalent(g, 0, 2), 0);
  graph_minimise(g, 1, nullptr);
  EXPECT_EQ(g->nodeCount, 4u);
  graph_destroy(g);
  // The same word node after both: merged.
  g = buildGraphFromArcs({phoneNode(1), wordNode("W"), phoneNode(1)}, {0, 2}, {1}, {{0, 1}, {2, 1}});
  // Both phone nodes now lead to the same word node, so the word rule no longer stands in the way
  // and merging equal pasts leaves one phone and one word.
  graph_minimise(g, 1, nullptr);
  EXPECT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

TEST(GraphMerge, SuccessorsStepMergesEqualSiblings) {
  // 0 -> {1 a, 2 a, 3 b}, all final; 1 and 2 merge; the queue follows.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(2), phoneNode(3)}, {0}, {1, 2, 3},
                                         {{0, 1}, {0, 2}, {0, 3}});
  graph_sortEdges(g);
  std::uint32_t count = 3;
  // The step takes the queue and hands back the array to use from then on, with the count updated
  // in place, so the old pointer must not be kept. When the count reaches 0 it returns null, and
  // the test has nothing left to free.
  std::uint32_t* queue = DBAllocArray<std::uint32_t>(3);
  queue[0] = 0, queue[1] = 2, queue[2] = 3;
  queue = graph_mergeSuccessorsStep(g, queue, &count);
  EXPECT_EQ(checkGraph(g), "");
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(V(queue, queue + count), (V{1, 2}));  // 2 left, 3 moved down, kept 1 joined
  // Nodes 1 and 2 have only the end after them, so these two steps add no work and each takes one
  // entry off the queue.
  queue = graph_mergeSuccessorsStep(g, queue, &count);
  queue = graph_mergeSuccessorsStep(g, queue, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(queue, nullptr);
  graph_destroy(g);
}

// In each input equal entries stand next to each other, as they do in a sorted edge list. The
// count is updated through the pointer and the block is cut to exactly four bytes per remaining
// entry, so the returned pointer replaces the old one.
TEST(EdgeList, DropDuplicates) {
  struct Case {
    V in, out;
  };
  const Case cases[] = {{{1, 1, 2, 3, 3}, {1, 2, 3}}, {{S, S, 4}, {S, 4}}, {{5}, {5}}, {{2, 2}, {2}}};
  for (const Case& c : cases) {
    std::uint32_t n = static_cast<std::uint32_t>(c.in.size());
    auto* p = DBAllocArray<std::uint32_t>(n);
    for (std::uint32_t i = 0; i < n; ++i) p[i] = c.in[i];
    p = edgeList_dropDuplicates(p, &n);
    EXPECT_EQ(V(p, p + n), c.out);
    EXPECT_EQ(DBMemSize(p), n * 4u);
    DBFree(p);
  }
}

// ---------------------------------------------------------------- minimisation

struct MinimalCase {
  const char* what;
  std::vector<std::uint32_t> ids;  // phone ids of nodes
  V entries, finals;
  std::vector<Arc> arcs;
  // Bit 1 merges nodes with equal pasts, bit 2 merges nodes with equal futures, 3 does both and 0
  // merges nothing.
  std::uint16_t mode;
  std::uint32_t nodes;  // hand-computed size after minimisation
};

// In the largest case, k a t and k a p share k and a by their pasts, and the two final p nodes
// join by their futures. The a of t a p stays separate because it leads to p alone while the
// shared a also leads to t. Nine nodes become six: k, a, the final t, p, the initial t and its a.
TEST(GraphMinimise, ReachesTheHandComputedSize) {
  const MinimalCase cases[] = {
      {"a b | a c, pasts", {1, 2, 1, 3}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}}, 1, 3},
      {"a b | a c, futures only", {1, 2, 1, 3}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}}, 2, 4},
      {"x z | y z, futures", {7, 9, 8, 9}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}}, 2, 3},
      {"x z | y z, pasts only", {7, 9, 8, 9}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}}, 1, 4},
      {"a b c | a d c", {1, 2, 3, 1, 4, 3}, {0, 3}, {2, 5}, {{0, 1}, {1, 2}, {3, 4}, {4, 5}}, 3, 4},
      {"k a t | k a p | t a p",
       {1, 2, 3, 1, 2, 4, 3, 2, 4},
       {0, 3, 6},
       {2, 5, 8},
       {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 7}, {7, 8}},
       3,
       6},
      {"a a | a", {1, 1, 1}, {0, 2}, {1, 2}, {{0, 1}}, 3, 2},
      {"mode 0", {1, 2, 1, 3}, {0, 2}, {1, 3}, {{0, 1}, {2, 3}}, 0, 4},
  };
  for (const MinimalCase& c : cases) {
    std::vector<NodeInit> nodes;
    // Each node's mark is a bit of its own, so a lost or doubly counted mark changes the sum. With
    // four nodes the marks are 1, 2, 4 and 8, and the sum checked below is 15.
    for (std::size_t i = 0; i < c.ids.size(); ++i) nodes.push_back(phoneNode(c.ids[i], 1u << i));
    usearch_graph5* g = buildGraphFromArcs(nodes, c.entries, c.finals, c.arcs);
    const auto before = acceptedPhrases(g, 16);
    // The status starts with an old error so that the check for code 0 shows the call resets it.
    ErrorStatus status{7, "old"};
    graph_minimise(g, c.mode, &status);
    EXPECT_EQ(status.code, 0) << c.what;
    EXPECT_EQ(g->nodeCount, c.nodes) << c.what;
    EXPECT_EQ(checkGraph(g), "") << c.what;
    EXPECT_EQ(acceptedPhrases(g, 16), before) << c.what;
    // Marks: futures merges add them, so the sum over nodes stays the same
    // when only futures were merged.
    if (c.mode == 2) {
      std::uint32_t sum = 0;
      for (std::uint32_t i = 0; i < g->nodeCount; ++i) sum += g->nodes[i].mark;
      EXPECT_EQ(sum, (1u << c.ids.size()) - 1) << c.what;
    }
    graph_destroy(g);
  }
}

TEST(GraphMinimise, SharedEndGetsBothMarks) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(7), phoneNode(9, 2), phoneNode(8), phoneNode(9, 5)}, {0, 2}, {1, 3},
                                         {{0, 1}, {2, 3}});
  graph_minimise(g, 2, nullptr);
  ASSERT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(g->nodes[1].mark, 7u);
  EXPECT_EQ(predOf(g, 1), (V{0, 2}));
  graph_destroy(g);
}

// Nodes 1 and 2 have the same label and both end the graph, so merging futures would unite them;
// three nodes remaining shows mode 0 does not. The entries, finals and arcs are given out of
// order, and the sorted lists put the start ahead of node 0.
TEST(GraphMinimise, ModeZeroOnlySorts) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(2)}, {1, 0}, {2, 1}, {{0, 2}, {0, 1}});
  graph_minimise(g, 0, nullptr);
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(succOf(g, 0), (V{1, 2}));
  EXPECT_EQ(predOf(g, 1), (V{S, 0}));
  graph_destroy(g);
}

TEST(GraphMinimise, RandomGraphsAcceptTheSamePhrases) {
  std::uint32_t removed[4] = {};
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    // Sizes run from 2 to 10 nodes. A path without cycles visits at most size nodes, so the phrase
    // limit of size + 1 cuts nothing off.
    const std::uint32_t size = 2 + seed % 9;
    for (std::uint16_t mode : {1, 2, 3}) {
      // Copying the generator gives all three modes the same graph for a seed, which makes the
      // removed counts comparable between modes.
      std::mt19937 copy = rng;
      usearch_graph5* g = randomPhoneDag(copy, size, 1);
      const auto before = acceptedPhrases(g, size + 1);
      graph_minimise(g, mode, nullptr);
      ASSERT_EQ(checkGraph(g), "") << "seed " << seed << " mode " << mode;
      ASSERT_EQ(acceptedPhrases(g, size + 1), before) << "seed " << seed << " mode " << mode;
      ASSERT_LE(g->nodeCount, size);
      removed[mode] += size - g->nodeCount;
      graph_destroy(g);
    }
  }
  // Without this the phrase checks could pass simply because nothing was ever merged. The
  // comparison below it is between totals over all seeds, not for each graph.
  for (int mode : {1, 2, 3}) EXPECT_GT(removed[mode], 100u) << "mode " << mode;
  EXPECT_GE(removed[3], removed[1]);
}

TEST(GraphMinimise, RandomCarefulMergesAcceptTheSamePhrases) {
  std::uint32_t removed = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t size = 2 + seed % 9;
    usearch_graph5* g = randomPhoneDag(rng, size, 1);
    graph_sortEdges(g);
    const auto before = acceptedPhrases(g, size + 1);
    std::uint32_t merges = 0;
    for (int attempt = 0; attempt < 20 && g->nodeCount > 1; ++attempt) {
      // The range is rebuilt for every attempt because a merge shrinks the graph. The two picks
      // may be the same node.
      std::uniform_int_distribution<std::uint32_t> pick(0, g->nodeCount - 1);
      const std::uint32_t a = pick(rng), b = pick(rng);
      merges += (attempt % 2 ? graph_mergeForwardEquivalent(g, a, b) : graph_mergeBackwardEquivalent(g, a, b));
      ASSERT_EQ(checkGraph(g), "") << "seed " << seed << " attempt " << attempt;
      ASSERT_EQ(acceptedPhrases(g, size + 1), before) << "seed " << seed << " attempt " << attempt;
    }
    EXPECT_LE(g->nodeCount + merges, size) << "seed " << seed;  // each merge removes a node or more
    removed += size - g->nodeCount;
    graph_destroy(g);
  }
  EXPECT_GT(removed, 100u);  // the graphs do give the merges work
}

// Phrases are not compared here. With cycles the test asks only that each call ends and that the
// edge lists stay consistent after every careful merge.
TEST(GraphMinimise, RandomCyclicGraphsEndAndStayConsistentUnderCarefulMerges) {
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t size = 3 + seed % 6;
    usearch_graph5* g = randomPhoneDag(rng, size, 1);
    // Back arcs make cycles.
    for (std::uint32_t i = 1; i < size; ++i)
      if (rng() % 3 == 0) graph_addEdge(g, i, rng() % i, 0);
    graph_sortEdges(g);
    for (std::uint32_t a = 0; a + 1 < g->nodeCount; ++a) {
      graph_mergeForwardEquivalent(g, a, a + 1);
      ASSERT_EQ(checkGraph(g), "") << "seed " << seed;
      // The forward merge may have removed several nodes, so a + 1 can now be the end or beyond it
      // and has to be checked again.
      if (a + 1 < g->nodeCount) graph_mergeBackwardEquivalent(g, a, a + 1);
      ASSERT_EQ(checkGraph(g), "") << "seed " << seed;
    }
    graph_minimise(g, 3, nullptr);
    graph_destroy(g);
  }
}

}  // namespace
