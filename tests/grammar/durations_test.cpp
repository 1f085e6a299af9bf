// Duration estimates from the duration model: small graphs and tries whose
// results are worked out by hand in the comments.
#include "grammar/durations.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "acoustic/durtrie.h"
#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/graph.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Ids = std::vector<std::uint16_t>;
using Dur = std::pair<int, int>;

// Models: a b c .pau (base), t tied to a, .garbage extra.
constexpr std::uint16_t A = 0, B = 1, C = 2, PAU = 3, T = 4, GARBAGE = 5;
constexpr std::uint16_t kModel = 0;  // acoustic model index of the nodes under test
constexpr std::uint16_t kUnsetStart = 7, kUnsetStartMax = 70;  // durations a node has before the pass

struct Fixture {
  nn_descript3* names = nullptr;
  nn_durmodel* trie = nullptr;
  Fixture() {
    NamesBuilder b;
    b.base("a");
    b.base("b");
    b.base("c");
    b.base(".pau");
    b.tied("t", A);
    b.extra(".garbage");
    b.phone(".pau", PAU, 30, 500);
    names = b.build();
    trie = PhoneTrie_create(names);
  }
  ~Fixture() {
    PhoneTrie_destroy(trie);
    Descript3_destroy(names);
  }
  void set(int right, const Ids& ids, std::uint16_t lo, std::uint16_t hi) {
    ASSERT_EQ(PhoneTrie_insert(right, ids.data(), static_cast<std::uint32_t>(ids.size()), lo, hi, trie), 1);
  }
};

NodeInit state(std::uint32_t id, std::uint16_t model = kModel) {
  NodeInit n;
  n.id = id;
  n.model = model;
  n.minDur = kUnsetStart;
  n.maxDur = kUnsetStartMax;
  return n;
}

Dur durOf(const usearch_graph5* g, std::uint32_t node) {
  return {g->nodes[node].values[kNodeMinDur], g->nodes[node].values[kNodeMaxDur]};
}

constexpr Dur kKept{kUnsetStart, kUnsetStartMax};
constexpr int R = 1, L = 0;

TEST(PhoneDurations, ContextPathUsesTheNodesOwnIdSecond) {
  // a -> b -> c. For node 0 to the right: [a] found; b is looked up as
  // [a, a] (node 0's own id), c as [a, a, b]; c has no state successor, so
  // its trie values (30, 300) rise to the top. The decoy [a, b] would be the
  // neighbour-first reading. Left: [a] alone = (40, 60), no predecessors.
  // min (30 + 40) >> 1 = 35, max (300 + 60) >> 1 = 180.
  Fixture f;
  f.set(R, {A}, 10, 100);
  f.set(R, {A, A}, 20, 200);
  f.set(R, {A, A, B}, 30, 300);
  f.set(R, {A, B}, 99, 999);
  f.set(L, {A}, 40, 60);
  usearch_graph5* g = buildGraphFromArcs({state(A), state(B, 1), state(C, 1)}, {0}, {2}, {{0, 1}, {1, 2}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(35, 180));
  EXPECT_EQ(durOf(g, 1), kKept);  // another acoustic model
  EXPECT_EQ(durOf(g, 2), kKept);
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

TEST(PhoneDurations, BranchesAreAveragedWithTruncation) {
  // a -> {b, c} -> a. Node 0 right: b and c are both looked up as [a, a]
  // (51, 151). b's successor is looked up as [a, a, b] = (30, 300): b gets
  // (30, 300). c's successor as [a, a, c]: not stored, so c keeps [a, a]'s
  // (51, 151). Node 0: ((30 + 51) / 2, (300 + 151) / 2) = (40, 225). The
  // left root of a is unset, so the right side gives both values.
  Fixture f;
  f.set(R, {A}, 1, 2);
  f.set(R, {A, A}, 51, 151);
  f.set(R, {A, A, B}, 30, 300);
  usearch_graph5* g = buildGraphFromArcs({state(A), state(B, 1), state(C, 1), state(A, 1)}, {0}, {3},
                                         {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(40, 225));
  graph_destroy(g);
}

TEST(PhoneDurations, EstimateContextDurationDirectly) {
  Fixture f;
  f.set(R, {A}, 1, 2);
  f.set(R, {A, A}, 51, 151);
  f.set(R, {A, A, B}, 30, 300);
  f.set(L, {B}, 11, 22);
  f.set(L, {B, B}, 33, 44);
  usearch_graph5* g = buildGraphFromArcs({state(A), state(B), state(C)}, {0}, {2}, {{0, 1}, {0, 2}, {1, 2}});
  std::uint16_t lo = 1234, hi = 4321;
  const Ids a{A}, ab{A, B}, bb{B, B}, b{B}, aa{A, A};
  // Node 0, right: b is [a, a] then its successor c [a, a, b] = (30, 300);
  // c directly is [a, a] with no state successor: (51, 151). Mean (40, 225).
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 0, a.data(), 1, f.trie), 1);
  EXPECT_EQ(Dur(lo, hi), Dur(40, 225));
  // A sequence of more than one entry starts deeper: [a, a] at node 1 extends
  // to [a, a, b] for c.
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 1, aa.data(), 2, f.trie), 1);
  EXPECT_EQ(Dur(lo, hi), Dur(30, 300));
  // Node 1, left: its predecessor a is looked up as [b, b] = (33, 44); a has
  // only the start before it.
  EXPECT_EQ(estimateContextDuration(0, &lo, &hi, g, 1, b.data(), 1, f.trie), 1);
  EXPECT_EQ(Dur(lo, hi), Dur(33, 44));
  EXPECT_EQ(estimateContextDuration(0, &lo, &hi, g, 1, bb.data(), 2, f.trie), 1);
  EXPECT_EQ(Dur(lo, hi), Dur(33, 44));  // [b, b]'s only predecessor needs [b, b, b]: not stored
  // Not in the trie: 0 and the outputs untouched.
  lo = 1234;
  hi = 4321;
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 0, ab.data(), 2, f.trie), 0);
  EXPECT_EQ(estimateContextDuration(0, &lo, &hi, g, 0, aa.data(), 2, f.trie), 0);
  const Ids far{GARBAGE + 10};
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 0, far.data(), 1, f.trie), 0);
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 0, a.data(), 0, f.trie), 0);
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 3, a.data(), 1, f.trie), 0);  // no such node
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, nullptr, 0, a.data(), 1, f.trie), 0);
  EXPECT_EQ(estimateContextDuration(1, &lo, &hi, g, 0, a.data(), 1, nullptr), 0);
  EXPECT_EQ(Dur(lo, hi), Dur(1234, 4321));
  graph_destroy(g);
}

TEST(PhoneDurations, OneSidedContextGivesBothValues) {
  // Node 1 (b) sits after a; only the left tree knows b. [b] = (20, 80) and
  // its predecessor a as [b, b] = (24, 90): (24, 90). The right root of b
  // is unset, so the left side gives both values. Node 0 (a) has a right
  // root only: [a] = (10, 50), its successor b as [a, a]: not stored.
  Fixture f;
  f.set(L, {B}, 20, 80);
  f.set(L, {B, B}, 24, 90);
  f.set(R, {A}, 10, 50);
  usearch_graph5* g = buildGraphFromArcs({state(A), state(B)}, {0}, {1}, {{0, 1}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(10, 50));
  EXPECT_EQ(durOf(g, 1), Dur(24, 90));
  graph_destroy(g);
}

TEST(PhoneDurations, OneValueKnownWritesOnlyThatValue) {
  // Both sides know min, neither knows max: min (8 + 13) >> 1 = 10, max kept.
  Fixture f;
  f.set(R, {C}, 8, kDurNotSet);
  f.set(L, {C}, 13, kDurNotSet);
  usearch_graph5* g = buildGraphFromArcs({state(C)}, {0}, {0}, {});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(10, kUnsetStartMax));
  graph_destroy(g);
}

TEST(PhoneDurations, TiedModelsLookUpTheirSourceThenTheirOwnId) {
  // Node 0 is t (tied to a): its right lookups are [a], then [a, t] for its
  // successor b, which ends there: [a, t] = (60, 120). [a, a] is a decoy.
  Fixture f;
  f.set(R, {A}, 1, 1);
  f.set(R, {A, T}, 60, 120);
  f.set(R, {A, A}, 5, 5);
  f.set(R, {T}, 90, 90);  // t's own root is never the start
  usearch_graph5* g = buildGraphFromArcs({state(T), state(B, 1)}, {0}, {1}, {{0, 1}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(60, 120));
  graph_destroy(g);
}

TEST(PhoneDurations, NodesThatAreNeverChanged) {
  // .pau states, extra models (past nBase + nTied), phone and word nodes and
  // other acoustic models keep their durations even though the trie knows
  // every one of them.
  Fixture f;
  for (std::uint16_t m : {A, B, C, PAU, T, GARBAGE}) {
    f.set(R, {m}, 100, 200);
    f.set(L, {m}, 100, 200);
  }
  NodeInit phone = state(A);
  phone.flags = kNodePhone;
  NodeInit null = state(A);
  null.flags = kNodeNull;
  usearch_graph5* g =
      buildGraphFromArcs({state(PAU), state(GARBAGE), phone, null, state(A, 2), state(A)}, {0, 1, 2, 3, 4, 5},
                         {0, 1, 2, 3, 4, 5}, {});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(durOf(g, i), kKept) << "node " << i;
  EXPECT_EQ(durOf(g, 5), Dur(100, 200));
  graph_destroy(g);
}

TEST(PhoneDurations, NonStateNeighboursAndBoundaryEntriesAreSkipped) {
  // a -> (phone node) -> b, and a -> c. Only c counts: [a, a] at c = (44, 88),
  // c has only the end after it. The phone node is not walked, so [a, a, x]
  // paths never come up. Node 0's left: start only, root unset.
  Fixture f;
  f.set(R, {A}, 1, 1);
  f.set(R, {A, A}, 44, 88);
  NodeInit phone = state(B, 1);
  phone.flags = kNodePhone;
  usearch_graph5* g = buildGraphFromArcs({state(A), phone, state(B, 1), state(C, 1)}, {0}, {2, 3},
                                         {{0, 1}, {1, 2}, {0, 3}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(44, 88));
  graph_destroy(g);
}

TEST(PhoneDurations, OutOfRangeListEntriesAreNoNeighbours) {
  // Successor entries past the node count (the expansion's end sentinel, a
  // corrupt index) and a predecessor that is no node are passed over.
  Fixture f;
  f.set(R, {A}, 10, 20);
  f.set(L, {A}, 30, 40);
  f.set(R, {A, A}, 500, 500);
  f.set(L, {A, A}, 500, 500);
  NodeInit n = state(A);
  n.succ = {kGraphEndSentinel, 99, 1};
  n.pred = {kGraphStart, 77};
  usearch_graph5* g = buildGraph({n});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(20, 30));  // (10 + 30) >> 1, (20 + 40) >> 1
  graph_destroy(g);
}

TEST(PhoneDurations, ModelsPastTheTriesModelCountGetNoEstimate) {
  // A trie made for a names object of two models knows nothing of c.
  Fixture f;
  NamesBuilder small;
  small.base("a");
  small.base("b");
  small.phone("a", 0, 10, 20);
  nn_descript3* smallNames = small.build();
  nn_durmodel* trie = PhoneTrie_create(smallNames);
  const Ids a{A};
  ASSERT_EQ(PhoneTrie_insert(1, a.data(), 1, 15, 25, trie), 1);
  usearch_graph5* g = buildGraphFromArcs({state(C), state(A)}, {0, 1}, {0, 1}, {});
  assignPhoneDurations(g, f.names, kModel, trie);
  EXPECT_EQ(durOf(g, 0), kKept);
  EXPECT_EQ(durOf(g, 1), Dur(15, 25));
  graph_destroy(g);
  PhoneTrie_destroy(trie);
  Descript3_destroy(smallNames);
}

TEST(PhoneDurations, ManyLongNeighboursDoNotWrapTheSum) {
  // Two successors at 40000 ms each: the mean is 40000, not a 16-bit sum
  // wrapped to 14464 and halved.
  Fixture f;
  f.set(R, {A}, 1, 1);
  f.set(R, {A, A}, 40000, 40000);
  usearch_graph5* g = buildGraphFromArcs({state(A), state(B, 1), state(C, 1)}, {0}, {1, 2}, {{0, 1}, {0, 2}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(40000, 40000));
  graph_destroy(g);
}

TEST(PhoneDurations, ParallelPathsAndCyclesStayCheap) {
  // 24 layers of 4 parallel nodes, each layer fully joined to the next and
  // the last back to the first: 4^23 context paths from a node of layer 0,
  // but only 24 x 4 (node, trie node) pairs. The right tree holds the one
  // path layer 0 reaches ([a, a, id1, ..., id22], ids a b c repeating) with
  // (77, 777) at its end; every layer-0 node averages equal branches down to
  // it. Layer 23's successors (layer 0 again) extend past the stored path.
  // The layers are a b c repeating and 24 is a multiple of 3, so every
  // layer of a's follows the same path round the cycle and gets (77, 777);
  // layers of b's and c's start at roots without their own id below, and
  // their unset roots leave them as they were.
  Fixture f;
  constexpr std::uint32_t kLayers = 24, kWidth = 4;
  const auto idOf = [](std::uint32_t layer) { return static_cast<std::uint16_t>(layer % 3); };
  Ids path{A};
  for (std::uint32_t k = 0; k + 1 < kLayers; ++k) path.push_back(idOf(k));
  f.set(R, path, 77, 777);
  std::vector<NodeInit> nodes;
  std::vector<Arc> arcs;
  std::vector<std::uint32_t> entries, finals;
  for (std::uint32_t k = 0; k < kLayers; ++k)
    for (std::uint32_t w = 0; w < kWidth; ++w) {
      nodes.push_back(state(idOf(k)));
      const std::uint32_t at = k * kWidth + w;
      if (k == 0) entries.push_back(at);
      if (k + 1 == kLayers) finals.push_back(at);
      const std::uint32_t next = (k + 1) % kLayers;
      for (std::uint32_t v = 0; v < kWidth; ++v) arcs.push_back({at, next * kWidth + v});
    }
  usearch_graph5* g = buildGraphFromArcs(nodes, entries, finals, arcs);
  assignPhoneDurations(g, f.names, kModel, f.trie);
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    EXPECT_EQ(durOf(g, i), idOf(i / kWidth) == A ? Dur(77, 777) : kKept) << "node " << i;
  graph_destroy(g);
}

TEST(PhoneDurations, DeepTrieOnASelfLoopNeedsNoDeepStack) {
  // One node a with a loop on itself and a right path of 50001 a's: the walk
  // goes 50000 levels deep and returns the deepest values.
  Fixture f;
  const Ids path(50001, A);
  f.set(R, path, 5, 9);
  NodeInit n = state(A);
  usearch_graph5* g = buildGraphFromArcs({n}, {0}, {0}, {{0, 0}});
  assignPhoneDurations(g, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), Dur(5, 9));
  graph_destroy(g);
}

TEST(PhoneDurations, NullArgumentsChangeNothing) {
  Fixture f;
  f.set(R, {A}, 10, 20);
  usearch_graph5* g = buildGraphFromArcs({state(A)}, {0}, {0}, {});
  assignPhoneDurations(g, nullptr, kModel, f.trie);
  assignPhoneDurations(g, f.names, kModel, nullptr);
  assignPhoneDurations(nullptr, f.names, kModel, f.trie);
  EXPECT_EQ(durOf(g, 0), kKept);
  assignPhoneDurations(g, f.names, 1, f.trie);  // no node of model 1
  EXPECT_EQ(durOf(g, 0), kKept);
  graph_destroy(g);
}

}  // namespace
