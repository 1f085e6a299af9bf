// Block minimisation and the optimiser: hand-made graphs with the merged
// nodes and lists worked out by hand, random graphs whose accepted phrases
// must not change and whose size must never grow, and a graph that
// optimisation would enlarge, which must come back exactly as it was.
#include "grammar/optimise.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "grammar/determinise.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
constexpr std::uint32_t S = kGraphStart;

void setWeight(usearch_graph5* g, std::uint32_t node, double w) { g->nodes[node].weights[0] = w; }

// Every field and list of every node, and the pool, for exact comparisons.
std::string dump(const usearch_graph5* g) {
  std::string s = std::to_string(g->nodeCount) + " name " + std::to_string(g->nameOffset) + " pool " +
                  std::string(g->pool ? g->pool : "", g->poolSize) + "\n";
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    s += std::to_string(n.id) + "/" + std::to_string(n.model) + "/" + std::to_string(n.flags) + "/" +
         std::to_string(n.mark) + "/" + std::to_string(n.weights[0]);
    for (int v = 0; v < 6; ++v) s += "," + std::to_string(n.values[v]);
    s += " >";
    for (std::uint32_t x : succOf(g, i)) s += " " + std::to_string(x);
    s += " <";
    for (std::uint32_t x : predOf(g, i)) s += " " + std::to_string(x);
    s += "\n";
  }
  return s;
}

TEST(MinimisePartition, EmptyGraphStaysEmpty) {
  usearch_graph5* g = buildGraph({});
  graph_minimisePartition(g);
  EXPECT_EQ(g->nodeCount, 0u);
  EXPECT_EQ(g->nodes, nullptr);
  graph_optimise(g);
  EXPECT_EQ(g->nodeCount, 0u);
  graph_destroy(g);
  graph_minimisePartition(nullptr);
  graph_optimise(nullptr);
}

// 0 -> {1, 2}; 1 and 2 both phone 5 and final: one block, weights summed.
// 3 (phone 5, not final) after 0 as well stays apart from them.
TEST(MinimisePartition, EqualFinalNodesMergeAndANonFinalTwinStaysApart) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(4), phoneNode(5), phoneNode(5), phoneNode(5), phoneNode(6)},
                                         {0}, {1, 2, 4}, {{0, 1}, {0, 2}, {0, 3}, {3, 4}});
  setWeight(g, 1, 1.5);
  setWeight(g, 2, 2.0);
  const std::set<std::string> before = acceptedPhrases(g, 5);
  graph_minimisePartition(g);
  ASSERT_EQ(checkGraph(g), "");
  ASSERT_EQ(g->nodeCount, 4u);
  EXPECT_EQ(acceptedPhrases(g, 5), before);
  // Final blocks come first (F's iteration order), then the others.
  std::uint32_t merged = 4, lone = 4;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (g->nodes[i].id == 5 && succOf(g, i) == V{4}) merged = i;
    if (g->nodes[i].id == 5 && succOf(g, i) != V{4}) lone = i;
  }
  ASSERT_LT(merged, 4u);
  ASSERT_LT(lone, 4u);
  EXPECT_DOUBLE_EQ(g->nodes[merged].weights[0], 3.5);
  EXPECT_EQ(g->nodes[lone].flags, kNodePhone);
  graph_destroy(g);
}

// Two chains a b c and d b c: the b's and the c's merge; the result's
// lists are worked out by block number.
TEST(MinimisePartition, SharedSuffixesMergeWithListsInBlockOrder) {
  usearch_graph5* g = buildGraphFromArcs(
      {phoneNode(1), phoneNode(2), phoneNode(3), phoneNode(4), phoneNode(2), phoneNode(3)}, {0, 3}, {2, 5},
      {{0, 1}, {1, 2}, {3, 4}, {4, 5}});
  const std::set<std::string> before = acceptedPhrases(g, 4);
  graph_minimisePartition(g);
  ASSERT_EQ(checkGraph(g), "");
  ASSERT_EQ(g->nodeCount, 4u);
  EXPECT_EQ(acceptedPhrases(g, 4), before);
  // Block 0: the c's (the only final label). Then R's blocks by label id
  // bucket order; whatever their numbers, a and d enter b, b enters c.
  EXPECT_EQ(g->nodes[0].id, 3u);
  EXPECT_EQ(succOf(g, 0), V{4});
  for (std::uint32_t i = 0; i < 4; ++i) {
    const V pred = predOf(g, i);
    if (g->nodes[i].id == 1 || g->nodes[i].id == 4) {
      EXPECT_EQ(pred, V{S});
    }
    if (g->nodes[i].id == 2) {
      EXPECT_EQ(pred.size(), 2u);
      EXPECT_EQ(succOf(g, i), V{0});
    }
  }
  graph_destroy(g);
}

// x loops on itself and leads to two final nodes of one label, one of them
// with a further successor: the splitter is the block itself, so both parts
// are queued and the graph keeps its phrases.
TEST(MinimisePartition, ASelfPrecedingBlockSplitsAndKeepsThePhrases) {
  // 0 (a) -> 0, 1;  1 (a) -> 2;  2 (b) final;  3 (a) entry -> 3, 2
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(1), phoneNode(2), phoneNode(1)}, {0, 3}, {2},
                                         {{0, 0}, {0, 1}, {1, 2}, {3, 3}, {3, 2}});
  const std::set<std::string> before = acceptedPhrases(g, 6);
  graph_minimisePartition(g);
  ASSERT_EQ(checkGraph(g), "");
  EXPECT_EQ(acceptedPhrases(g, 6), before);
  graph_destroy(g);
}

// Optimising deterministic random graphs: same phrases, never more nodes, and
// a second run changes nothing.
TEST(Optimise, RandomGraphsKeepTheirPhrasesAndNeverGrow) {
  std::mt19937 rng(5208);
  constexpr std::uint32_t kLength = 7;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t size = 1 + static_cast<std::uint32_t>(round % 12);
    usearch_graph5* g = round % 2 ? randomCyclicGraph(rng, size) : randomPhoneDag(rng, size, 1);
    const std::set<std::string> before = acceptedPhrases(g, kLength);
    const std::uint32_t count = g->nodeCount;
    graph_optimise(g);
    ASSERT_EQ(checkGraph(g), "") << "round " << round;
    EXPECT_LE(g->nodeCount, count) << "round " << round;
    EXPECT_EQ(acceptedPhrases(g, kLength), before) << "round " << round;
    const std::uint32_t once = g->nodeCount;
    graph_optimise(g);
    EXPECT_EQ(g->nodeCount, once) << "round " << round;
    EXPECT_EQ(acceptedPhrases(g, kLength), before) << "round " << round;
    graph_destroy(g);
  }
}

// Minimising a determinised graph gives the minimal graph: checked against
// the number of distinct futures (sets of continuations) of its nodes, taken
// by brute force on acyclic graphs.
TEST(MinimisePartition, DeterminisedDagsEndWithOneNodePerFuture) {
  std::mt19937 rng(918);
  int judged = 0;
  for (int round = 0; round < 200; ++round) {
    usearch_graph5* g = randomPhoneDag(rng, 2 + static_cast<std::uint32_t>(round % 10), 1);
    ASSERT_EQ(graph_determinise(g), 1);
    const std::set<std::string> before = acceptedPhrases(g, 20);
    graph_minimisePartition(g);
    ASSERT_EQ(checkGraph(g), "") << "round " << round;
    EXPECT_EQ(acceptedPhrases(g, 20), before) << "round " << round;
    // Futures: the phrases from a node to the end, with the node's own label.
    // A node that reaches no end (determinisation keeps such nodes) can keep
    // equivalent nodes apart, so only graphs without one are judged.
    std::set<std::set<std::string>> futures;
    std::uint32_t live = 0;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      usearch_graph5* from = graph_clone(g);
      for (std::uint32_t j = 0; j < from->nodeCount; ++j) {
        usearch_node5& node = from->nodes[j];
        for (std::uint32_t k = 0; k < node.predCount; ++k)
          if (node.pred[k] == S) node.pred[k] = j == i ? S : S - 1;  // only i starts
        if (j == i && (node.predCount == 0 || node.pred[node.predCount - 1] != S)) {
          node.pred = edgeList_append(node.pred, node.predCount, S);
          ++node.predCount;
        }
      }
      const std::set<std::string> future = acceptedPhrases(from, 20);
      if (!future.empty()) {
        futures.insert(future);
        ++live;
      }
      graph_destroy(from);
    }
    if (live == g->nodeCount) {
      ++judged;
      EXPECT_EQ(futures.size(), live) << "round " << round << "\n" << dump(g);
    }
    graph_destroy(g);
  }
  EXPECT_GT(judged, 50);
}

TEST(Optimise, AGraphThatOptimisingWouldEnlargeComesBackUnchanged) {
  usearch_graph5* g = explodingGraph(4, true);
  const std::uint32_t name = static_cast<std::uint32_t>(g->poolSize);
  g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize + 2));
  g->pool[g->poolSize] = 'G';
  g->pool[g->poolSize + 1] = '\0';
  g->poolSize += 2;
  g->nameOffset = name;  // the graph's own name must survive the fallback
  const std::string before = dump(g);
  graph_optimise(g);
  EXPECT_EQ(dump(g), before);
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);
}

TEST(Optimise, AnExplosionBeyondTheDeterminisationBoundLeavesTheGraphAsItCame) {
  usearch_graph5* g = explodingGraph(40, false);
  const std::string before = dump(g);
  graph_optimise(g);
  EXPECT_EQ(dump(g), before);
  graph_destroy(g);
}

// Word markers of a phone graph stay markers at the end, named by the phones
// that end the words, and the phrases with their word ends are kept.
TEST(Optimise, PhoneGraphKeepsItsWordMarkersLast) {
  // Two pronunciations of one word, 1 2 and 1 3, and a second word 1 2.
  std::vector<NodeInit> nodes = {phoneNode(1), phoneNode(2), phoneNode(1), phoneNode(3),
                                 phoneNode(1), phoneNode(2), wordNode("w"), wordNode("v")};
  nodes[1].succ = {6, 8};
  nodes[3].succ = {6, 8};
  nodes[5].succ = {7, 8};
  for (std::uint32_t e : {0u, 2u, 4u}) nodes[e].pred = {S};
  nodes[0].succ = {1};
  nodes[1].pred = {0};
  nodes[2].succ = {3};
  nodes[3].pred = {2};
  nodes[4].succ = {5};
  nodes[5].pred = {4};
  usearch_graph5* g = buildGraph(nodes);
  graph_optimise(g);
  ASSERT_EQ(checkGraph(g, true), "");
  // 1 -> {2|w, 3|w, 2|v}: the first phone merges, the ends stay apart by
  // their markers: 1 + 3 phones + 2 markers.
  ASSERT_EQ(g->nodeCount, 6u);
  EXPECT_TRUE(g->nodes[4].flags & kNodeNamed);
  EXPECT_TRUE(g->nodes[5].flags & kNodeNamed);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(g->nodes[i].flags, kNodePhone);
  graph_destroy(g);
}

}  // namespace
