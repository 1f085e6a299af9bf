// Node ordering and permutation: hand-computed orders on small graphs, the
// edge cases of the range rules and boundary entries, and random graphs
// (acyclic and cyclic) whose edges, invariants and accepted phrases must
// survive a permutation or an ordering.
#include "grammar/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/heap.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
constexpr std::uint32_t S = kGraphStart;
constexpr std::uint32_t E = kGraphEndSentinel;

std::vector<NodeInit> phones(std::uint32_t count, std::uint16_t flags = kNodePhone) {
  std::vector<NodeInit> nodes;
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeInit n = phoneNode(10 + i, i);  // mark = old index, to follow nodes through a move
    n.flags = flags;
    nodes.push_back(n);
  }
  return nodes;
}

bool anyScratch(const usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodeScratch) return true;
  return false;
}

// Every edge, both sides, named by the nodes' marks (their original indices);
// entries that name no node stand as they are.
std::set<std::pair<std::uint64_t, std::uint64_t>> edgesByMark(const usearch_graph5* g) {
  auto name = [&](std::uint32_t e) -> std::uint64_t {
    return e < g->nodeCount ? g->nodes[e].mark : (std::uint64_t{1} << 32) | e;
  };
  std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& x = g->nodes[i];
    for (std::uint32_t k = 0; k < x.succCount; ++k) edges.insert({name(i) * 2, name(x.succ[k])});
    for (std::uint32_t k = 0; k < x.predCount; ++k) edges.insert({name(i) * 2 + 1, name(x.pred[k])});
  }
  return edges;
}

// The graph holds the same edges (by mark) and phrases as before, keeps its
// invariants and carries no scratch mark.
void expectKept(const usearch_graph5* g, const std::set<std::pair<std::uint64_t, std::uint64_t>>& edges,
                const std::set<std::string>& phrases, std::uint32_t maxLength, int round) {
  EXPECT_EQ(edgesByMark(g), edges) << round;
  EXPECT_EQ(acceptedPhrases(g, maxLength), phrases) << round;
  EXPECT_EQ(checkGraph(g), "") << round;
  EXPECT_FALSE(anyScratch(g)) << round;
}

void markAll(usearch_graph5* g, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) g->nodes[i].flags |= kNodeScratch;
}

// ---------------------------------------------------------------- the steps

TEST(GraphOrderSteps, TrimLeavesOnlyCyclesAndWhatLiesBetweenThem) {
  // 0 -> 1 -> 2 -> 3 <-> 4 -> 5, and 4 -> 6 -> 7 <-> 8: 6 lies between loops.
  usearch_graph5* g = buildGraphFromArcs(phones(9), {0}, {5, 8},
                                         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 3}, {4, 5}, {4, 6}, {6, 7},
                                          {7, 8}, {8, 7}});
  markAll(g, 9);
  EXPECT_EQ(graph_trimCycleMarks(g, 9), 4u);  // 0, 1, 2 and 5
  V marked;
  for (std::uint32_t i = 0; i < 9; ++i)
    if (g->nodes[i].flags & kNodeScratch) marked.push_back(i);
  EXPECT_EQ(marked, (V{3, 4, 6, 7, 8}));
  graph_destroy(g);
}

TEST(GraphOrderSteps, PeelsAndTheBestStartOfTwoLoopsInARow) {
  // 0 <-> 1 -> 2 <-> 3: every trial peel consumes two nodes, so 0 wins the
  // tie; once 0 and 1 are gone, 2 and 3 tie and 2 wins.
  usearch_graph5* g = buildGraphFromArcs(phones(4), {0}, {3}, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}});
  V stack(4), list(4);
  markAll(g, 4);
  ASSERT_EQ(graph_trimCycleMarks(g, 4), 0u);
  for (std::uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(graph_peelFromNode(g, 4, v, stack.data(), list.data()), 2u) << v;
    markAll(g, 4);
  }
  EXPECT_EQ(graph_bestPeelStart(g, 4, stack.data(), list.data()), 0u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(g->nodes[i].flags & kNodeScratch) << "marks kept";
  ASSERT_EQ(graph_peelFromNode(g, 4, 0, stack.data(), list.data()), 2u);
  EXPECT_EQ((V{list[0], list[1]}), (V{0, 1}));
  EXPECT_EQ(graph_bestPeelStart(g, 4, stack.data(), list.data()), 2u);
  EXPECT_EQ(graph_bestPeelStart(g, 2, stack.data(), list.data()), 0u);  // nothing marked below 2
  graph_destroy(g);
}

TEST(GraphOrderSteps, ALongerPeelWinsOverALowerIndex) {
  // Loop 0 <-> 1 and loop 1 -> 2 -> 3 -> 1 share node 1: peeling from 1
  // frees both loops (4 nodes), from 0 only node 0.
  usearch_graph5* g =
      buildGraphFromArcs(phones(4), {0}, {3}, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 1}});
  V stack(4), list(4);
  markAll(g, 4);
  ASSERT_EQ(graph_trimCycleMarks(g, 4), 0u);
  EXPECT_EQ(graph_peelFromNode(g, 4, 0, stack.data(), list.data()), 1u);
  markAll(g, 4);
  EXPECT_EQ(graph_peelFromNode(g, 4, 1, stack.data(), list.data()), 4u);
  markAll(g, 4);
  EXPECT_EQ(graph_bestPeelStart(g, 4, stack.data(), list.data()), 1u);
  graph_destroy(g);
}

// ---------------------------------------------------------------- permutation

TEST(GraphPermutation, MovesRecordsAndRenumbersBothSidesAndSelfLoops) {
  // 0 -> 1 -> 2 with a self-loop on 1; the rotation puts old 2 first.
  usearch_graph5* g = buildGraphFromArcs(phones(3), {0}, {2}, {{0, 1}, {1, 1}, {1, 2}});
  V order{2, 0, 1};
  graph_applyPermutation(g, order.data(), 3);
  EXPECT_EQ(order, (V{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  EXPECT_EQ(g->nodes[0].id, 12u);
  EXPECT_EQ(g->nodes[1].id, 10u);
  EXPECT_EQ(g->nodes[2].id, 11u);
  EXPECT_EQ(succOf(g, 1), (V{2}));
  EXPECT_EQ(predOf(g, 1), (V{S}));
  EXPECT_EQ(succOf(g, 2), (V{2, 0}));
  EXPECT_EQ(predOf(g, 2), (V{1, 2}));
  EXPECT_EQ(succOf(g, 0), (V{3}));  // the end entry is no node and stays
  EXPECT_EQ(predOf(g, 0), (V{2}));
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

TEST(GraphPermutation, RandomPermutationsKeepEdgesInvariantsAndPhrases) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t size = 1 + rng() % 14;
    usearch_graph5* g = randomPhoneDag(rng, size, 1);
    for (std::uint32_t i = 0; i < size; ++i) g->nodes[i].mark = i;
    // A few loops too, added on both sides.
    for (int k = 0; k < 3; ++k) graph_addEdge(g, rng() % size, rng() % size, 0);
    const auto edges = edgesByMark(g);
    const auto phrases = acceptedPhrases(g, 6);
    V order(size);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    const V wanted = order;
    graph_applyPermutation(g, order.data(), size);
    for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(g->nodes[i].mark, wanted[i]) << round;
    expectKept(g, edges, phrases, 6, round);
    graph_destroy(g);
  }
}

// ---------------------------------------------------------------- ordering

TEST(GraphOrder, TwoLoopsInARowComeOutStartsFirst) {
  // Starts 0 and 2 (see the steps above), then 1 and 3.
  usearch_graph5* g = buildGraphFromArcs(phones(4), {0}, {3}, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}});
  graph_orderNodes(g, 1);
  V ids;
  for (std::uint32_t i = 0; i < 4; ++i) ids.push_back(g->nodes[i].id);
  EXPECT_EQ(ids, (V{10, 12, 11, 13}));
  EXPECT_EQ(succOf(g, 0), (V{2}));
  EXPECT_EQ(predOf(g, 0), (V{S, 2}));
  EXPECT_EQ(succOf(g, 1), (V{3}));
  EXPECT_EQ(predOf(g, 1), (V{2, 3}));
  EXPECT_EQ(succOf(g, 2), (V{0, 1}));
  EXPECT_EQ(predOf(g, 2), (V{0}));
  EXPECT_EQ(succOf(g, 3), (V{1, 4}));
  EXPECT_EQ(predOf(g, 3), (V{1}));
  EXPECT_FALSE(anyScratch(g));
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

TEST(GraphOrder, SmallGraphsInHandComputedOrder) {
  struct Case {
    const char* what;
    std::uint32_t size;
    V entries, finals;
    std::vector<Arc> arcs;
    V ids;  // ids after ordering (node i starts with id 10 + i)
  };
  const Case cases[] = {
      {"reversed chain", 4, {3}, {0}, {{3, 2}, {2, 1}, {1, 0}}, {13, 12, 11, 10}},
      {"forward chain", 3, {0}, {2}, {{0, 1}, {1, 2}}, {10, 11, 12}},
      // Passes in index order: 2 first, 1 in the second pass, then 0 and 3
      // in the third (3 follows 0 within that pass).
      {"two sources", 4, {2}, {3}, {{2, 1}, {1, 0}, {2, 0}, {0, 3}}, {12, 11, 10, 13}},
      {"self-loop", 1, {0}, {0}, {{0, 0}}, {10}},
      {"tied loop of two", 2, {1}, {0}, {{1, 0}, {0, 1}}, {10, 11}},
      // 1 frees both loops and goes first; then 0, 2 and 3 in one pass.
      {"shared node", 4, {0}, {3}, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 1}}, {11, 10, 12, 13}},
      // A loop reached through a reversed chain: 3 -> 2 -> 1 <-> 0.
      {"loop at the end", 4, {3}, {0}, {{3, 2}, {2, 1}, {1, 0}, {0, 1}}, {10, 13, 12, 11}},
  };
  for (const Case& c : cases) {
    usearch_graph5* g = buildGraphFromArcs(phones(c.size), c.entries, c.finals, c.arcs);
    const auto phrases = acceptedPhrases(g, 8);
    graph_orderNodes(g, 1);
    V ids;
    for (std::uint32_t i = 0; i < c.size; ++i) ids.push_back(g->nodes[i].id);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(checkGraph(g), "") << c.what;
    EXPECT_EQ(acceptedPhrases(g, 8), phrases) << c.what;
    EXPECT_FALSE(anyScratch(g)) << c.what;
    graph_destroy(g);
  }
}

TEST(GraphOrder, ModesOutsideTheirLevelChangeNothingNotEvenListOrder) {
  // Unsorted lists that a sort would change.
  auto make = [](std::uint16_t flags) {
    std::vector<NodeInit> nodes = phones(3, flags);
    nodes[0].succ = {2, 1};
    nodes[0].pred = {S};
    nodes[1].succ = {2};
    nodes[1].pred = {0};
    nodes[2].succ = {3};
    nodes[2].pred = {1, 0};
    return buildGraph(nodes);
  };
  struct Case {
    std::uint16_t flags;
    std::int8_t mode;
  };
  for (const Case c : {Case{0, 1}, Case{kNodePhone, 0}, Case{kNodeNamed, 0}, Case{kNodePhone, 2}}) {
    usearch_graph5* g = make(c.flags);
    graph_orderNodes(g, c.mode);
    EXPECT_EQ(succOf(g, 0), (V{2, 1})) << int(c.mode);
    EXPECT_EQ(predOf(g, 2), (V{1, 0})) << int(c.mode);
    EXPECT_FALSE(anyScratch(g));
    graph_destroy(g);
  }
}

TEST(GraphOrder, AWordMarkerAfterThePhonesKeepsItsPlace) {
  // Phones 2 -> 1 -> 0 naming the marker 3 (no lists of its own).
  std::vector<NodeInit> nodes = phones(3);
  nodes[2].pred = {S};
  nodes[2].succ = {1, 3};
  nodes[1].pred = {2};
  nodes[1].succ = {0};
  nodes[0].pred = {1};
  nodes[0].succ = {4};
  nodes.push_back(wordNode("w"));
  usearch_graph5* g = buildGraph(nodes);
  graph_orderNodes(g, 1);
  EXPECT_EQ(g->nodes[0].id, 12u);
  EXPECT_EQ(succOf(g, 0), (V{1, 3}));
  EXPECT_EQ(succOf(g, 2), (V{4}));
  EXPECT_EQ(nameOf(g, 3), "w");
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);
}

TEST(GraphOrder, BoundaryEntriesOfStateGraphsComeOutUnchanged) {
  // State nodes 2 -> 1 <-> 0 with both end forms and a phone marker after.
  std::vector<NodeInit> nodes = phones(3, 0);
  nodes[2].pred = {S};
  nodes[2].succ = {1};
  nodes[0].pred = {1};
  nodes[0].succ = {1, E};
  nodes[1].pred = {0, 2};
  nodes[1].succ = {0, 3, 0xFFFFFFFFu};
  nodes.push_back(phoneNode(99));
  for (std::int8_t mode : {0, 2}) {
    usearch_graph5* g = buildGraph(nodes);
    graph_orderNodes(g, mode);
    V ids;
    for (std::uint32_t i = 0; i < 4; ++i) ids.push_back(g->nodes[i].id);
    // 0 and 1 peel each other, 0 goes first; 2 comes in the first pass, 1
    // (waiting for 2) in the second.
    EXPECT_EQ(ids, (V{10, 12, 11, 99})) << int(mode);
    EXPECT_EQ(predOf(g, 1), (V{S})) << int(mode);
    EXPECT_EQ(succOf(g, 1), (V{2})) << int(mode);
    EXPECT_EQ(succOf(g, 0), (V{2, E})) << int(mode);
    EXPECT_EQ(predOf(g, 0), (V{2})) << int(mode);
    EXPECT_EQ(succOf(g, 2), (V{0, 3, 0xFFFFFFFFu})) << int(mode);
    EXPECT_EQ(predOf(g, 2), (V{0, 1})) << int(mode);
    graph_destroy(g);
  }
}

TEST(GraphOrder, ShuffledAcyclicGraphsComeBackForward) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t size = 1 + rng() % 16;
    usearch_graph5* g = randomPhoneDag(rng, size, 1);
    for (std::uint32_t i = 0; i < size; ++i) g->nodes[i].mark = i;
    const auto phrases = acceptedPhrases(g, 8);
    V order(size);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    graph_applyPermutation(g, order.data(), size);
    const auto edges = edgesByMark(g);
    graph_orderNodes(g, 1);
    for (std::uint32_t i = 0; i < size; ++i)
      for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k) EXPECT_GT(g->nodes[i].succ[k], i) << round;
    expectKept(g, edges, phrases, 8, round);
    graph_destroy(g);
  }
}

TEST(GraphOrder, AForwardGraphIsLeftInItsOrder) {
  std::mt19937 rng(3);
  for (int round = 0; round < 30; ++round) {
    usearch_graph5* g = randomPhoneDag(rng, 1 + rng() % 16, 1);
    graph_sortEdges(g);
    const auto before = edgesByMark(g);
    V marks;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) marks.push_back(g->nodes[i].mark);
    graph_orderNodes(g, 1);
    V after;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) after.push_back(g->nodes[i].mark);
    EXPECT_EQ(after, marks) << round;
    EXPECT_EQ(edgesByMark(g), before) << round;
    graph_destroy(g);
  }
}

TEST(GraphOrder, DisjointLoopsGetOneStartEach) {
  // Simple loops with chains hanging in and out, shuffled: after ordering,
  // each loop has exactly one edge between its nodes that runs backward (or
  // is a self-loop), into one of the first positions.
  std::mt19937 rng(17);
  for (std::int8_t mode : {1, 3}) {
    for (int round = 0; round < 40; ++round) {
      const std::uint32_t loops = 1 + rng() % 4;
      std::vector<Arc> arcs;
      V entries, finals;
      std::uint32_t size = 0;
      std::set<std::uint32_t> inLoops;  // original indices
      for (std::uint32_t l = 0; l < loops; ++l) {
        const std::uint32_t first = size, length = 1 + rng() % 4;
        for (std::uint32_t k = 0; k < length; ++k) {
          arcs.push_back({first + k, first + (k + 1) % length});
          inLoops.insert(first + k);
        }
        size += length;
        const std::uint32_t in = size++, out = size++;  // a chain into and out of the loop
        arcs.push_back({in, first + static_cast<std::uint32_t>(rng() % length)});
        arcs.push_back({first + static_cast<std::uint32_t>(rng() % length), out});
        entries.push_back(in);
        finals.push_back(out);
      }
      usearch_graph5* g = buildGraphFromArcs(phones(size), entries, finals, arcs);
      V order(size);
      std::iota(order.begin(), order.end(), 0u);
      std::shuffle(order.begin(), order.end(), rng);
      graph_applyPermutation(g, order.data(), size);
      const auto edges = edgesByMark(g);
      const auto phrases = acceptedPhrases(g, 10);
      graph_orderNodes(g, mode);
      std::set<std::uint32_t> targets;
      std::uint32_t backward = 0;
      for (std::uint32_t i = 0; i < size; ++i)
        for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k)
          if (g->nodes[i].succ[k] <= i && inLoops.count(g->nodes[i].mark) &&
              inLoops.count(g->nodes[g->nodes[i].succ[k]].mark)) {
            ++backward;
            targets.insert(g->nodes[i].succ[k]);
          }
      EXPECT_EQ(backward, loops) << round;
      EXPECT_EQ(targets.size(), loops) << round;
      if (!targets.empty()) {
        EXPECT_EQ(*targets.rbegin(), loops - 1) << round;
      }
      expectKept(g, edges, phrases, 10, round);
      graph_destroy(g);
    }
  }
}

TEST(GraphOrder, DenseCyclicGraphsEndWithTheirEdgesAndPhrases) {
  // Arcs in both directions, self-loops included: every mode must end and
  // keep the graph as it was but for the numbering.
  std::mt19937 rng(23);
  for (std::int8_t mode : {1, 3}) {
    for (int round = 0; round < 60; ++round) {
      const std::uint32_t size = 1 + rng() % 12;
      std::vector<Arc> arcs;
      std::bernoulli_distribution arc(0.2);
      for (std::uint32_t i = 0; i < size; ++i)
        for (std::uint32_t j = 0; j < size; ++j)
          if (arc(rng)) arcs.push_back({i, j});
      usearch_graph5* g = buildGraphFromArcs(phones(size), {0}, {size - 1}, arcs);
      const auto edges = edgesByMark(g);
      const auto phrases = acceptedPhrases(g, 6);
      graph_orderNodes(g, mode);
      expectKept(g, edges, phrases, 6, round);
      graph_destroy(g);
    }
  }
}

}  // namespace
