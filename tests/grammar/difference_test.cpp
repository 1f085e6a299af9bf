// Graph difference, trimming, ordering and phone-marker dropping: random
// phrase sets whose difference must accept exactly A minus B, the parting of
// paths where finality differs, and hand-made graphs with exact results.
#include "grammar/difference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar/determinise.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/union.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Phrases = std::set<std::string>;
constexpr std::uint32_t S = kGraphStart;
constexpr std::uint32_t kMaxPath = 8;

struct Phrase {
  std::vector<std::uint32_t> labels;
  std::string word;
  bool operator<(const Phrase& o) const { return labels != o.labels ? labels < o.labels : word < o.word; }
};

// One chain of state nodes per phrase, its last node naming the phrase's
// word marker (none for an empty word); then determinised, so that equal
// beginnings share nodes.
usearch_graph5* phraseGraph(const std::set<Phrase>& phrases) {
  std::vector<NodeInit> path;
  std::vector<std::string> words;
  std::vector<std::uint32_t> entries, finals;
  std::vector<Arc> arcs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wordOf;  // path node, word index
  for (const Phrase& p : phrases) {
    for (std::size_t k = 0; k < p.labels.size(); ++k) {
      NodeInit n;
      n.id = p.labels[k];
      const auto at = static_cast<std::uint32_t>(path.size());
      path.push_back(n);
      if (k == 0)
        entries.push_back(at);
      else
        arcs.push_back({at - 1, at});
    }
    finals.push_back(static_cast<std::uint32_t>(path.size() - 1));
    if (p.word.empty()) continue;
    auto it = std::find(words.begin(), words.end(), p.word);
    if (it == words.end()) words.push_back(p.word), it = words.end() - 1;
    wordOf.push_back({static_cast<std::uint32_t>(path.size() - 1), static_cast<std::uint32_t>(it - words.begin())});
  }
  const auto P = static_cast<std::uint32_t>(path.size());
  for (auto [node, w] : wordOf) path[node].succ.push_back(P + w);
  for (const std::string& w : words) path.push_back(wordNode(w));
  usearch_graph5* g = buildGraphFromArcs(path, entries, finals, arcs);
  EXPECT_EQ(graph_determinise(g), 1);
  return g;
}

Phrases pathsOf(const usearch_graph5* g) { return acceptedWordPaths(g, kMaxPath); }

// A random phrase over labels 1..3; its word is one of two, chosen by the
// phrase unless `otherWord` (the same labels then carry another word).
Phrase randomPhrase(std::mt19937& rng, std::uint32_t length, bool otherWord = false) {
  std::uniform_int_distribution<std::uint32_t> label(1, 3);
  Phrase p;
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k < length; ++k) p.labels.push_back(label(rng)), sum += p.labels.back();
  p.word = ((sum % 2) != otherWord) ? "odd" : "even";
  return p;
}

// The shape of a difference: sound lists with ends beyond the count, no
// free node, word nodes at the end without lists, kind bits only.
std::string checkDifferenceShape(const usearch_graph5* g) {
  std::string problem = checkGraph(g, true, false, true);
  if (!problem.empty()) return problem;
  bool words = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& x = g->nodes[i];
    const std::string at = "node " + std::to_string(i) + ": ";
    if (x.id == kFreeNodeId) return at + "free node left";
    if (x.flags & ~15u) return at + "working marks left";
    if (x.flags & kNodeNamed) {
      words = true;
      if (x.succCount || x.predCount) return at + "word node with lists";
      continue;
    }
    if (words) return at + "path node after a word node";
  }
  return "";
}

TEST(Difference, EqualLengthPhraseSetsGiveExactlyAMinusB) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> length(1, 4), count(1, 6);
    std::bernoulli_distribution fromA(0.5), otherWord(0.2);
    const std::uint32_t L = length(rng);
    std::set<Phrase> a, b;
    for (std::uint32_t k = count(rng); k-- > 0;) a.insert(randomPhrase(rng, L));
    const std::vector<Phrase> listA(a.begin(), a.end());
    for (std::uint32_t k = count(rng); k-- > 0;) {
      if (fromA(rng)) {
        Phrase p = listA[rng() % listA.size()];
        if (otherWord(rng)) p.word = p.word == "odd" ? "even" : "odd";
        b.insert(p);
      } else {
        b.insert(randomPhrase(rng, L, otherWord(rng)));
      }
    }
    usearch_graph5* A = phraseGraph(a);
    usearch_graph5* B = phraseGraph(b);
    Phrases want = pathsOf(A);
    for (const std::string& p : pathsOf(B)) want.erase(p);
    ErrorStatus status{};
    usearch_graph5* D = graph_difference(A, B, &status);
    ASSERT_EQ(status.code, 0) << "seed " << seed << ": " << status.text;
    if (!D) {
      EXPECT_TRUE(want.empty()) << "seed " << seed;
      continue;
    }
    EXPECT_EQ(checkDifferenceShape(D), "") << "seed " << seed;
    EXPECT_EQ(pathsOf(D), want) << "seed " << seed;
    graph_destroy(D);
  }
}

// Phrases of mixed lengths: where A holds a beginning of one of B's phrases
// the paths part, so the difference may keep some of B's phrases, but it
// never loses one of A's own and never invents one.
TEST(Difference, MixedLengthsKeepEveryPhraseOfAMinusBAndNothingElse) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> length(1, 4), count(1, 6);
    std::bernoulli_distribution fromA(0.5);
    std::set<Phrase> a, b;
    for (std::uint32_t k = count(rng); k-- > 0;) a.insert(randomPhrase(rng, length(rng)));
    const std::vector<Phrase> listA(a.begin(), a.end());
    for (std::uint32_t k = count(rng); k-- > 0;)
      b.insert(fromA(rng) ? listA[rng() % listA.size()] : randomPhrase(rng, length(rng)));
    usearch_graph5* A = phraseGraph(a);
    usearch_graph5* B = phraseGraph(b);
    const Phrases all = pathsOf(A);
    Phrases want = all;
    for (const std::string& p : pathsOf(B)) want.erase(p);
    usearch_graph5* D = graph_difference(A, B);
    const Phrases got = D ? pathsOf(D) : Phrases{};
    if (D) {
      EXPECT_EQ(checkDifferenceShape(D), "") << "seed " << seed;
    }
    EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << "seed " << seed;
    EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end())) << "seed " << seed;
    graph_destroy(D);
  }
}

TEST(Difference, HandMadeCases) {
  const std::set<Phrase> abc = {{{1, 2, 3}, "x"}, {{1, 2}, "y"}, {{2, 2}, "x"}};
  // A minus A: nothing, without an error.
  {
    ErrorStatus status{};
    EXPECT_EQ(graph_difference(phraseGraph(abc), phraseGraph(abc), &status), nullptr);
    EXPECT_EQ(status.code, 0);
  }
  // No shared start label: A unchanged.
  {
    usearch_graph5* A = phraseGraph(abc);
    const Phrases before = pathsOf(A);
    usearch_graph5* D = graph_difference(A, phraseGraph({{{3, 1}, "x"}}));
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(pathsOf(D), before);
    graph_destroy(D);
  }
  // One phrase of a list removed, the others stay; a phrase of B that A
  // lacks changes nothing.
  {
    usearch_graph5* D = graph_difference(phraseGraph(abc), phraseGraph({{{2, 2}, "x"}, {{3, 3}, "x"}}));
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(pathsOf(D), pathsOf(GraphPtr(phraseGraph({{{1, 2, 3}, "x"}, {{1, 2}, "y"}})).get()));
    graph_destroy(D);
  }
  // A holds "1 2", a beginning of B's "1 2 3" (no words, so the nodes 2
  // differ only in finality): node 2 is final in A only, so the paths part
  // there and "1 2 3" is not removed.
  {
    usearch_graph5* A = phraseGraph({{{1, 2, 3}, ""}, {{1, 2}, ""}});
    const Phrases before = pathsOf(A);
    ASSERT_EQ(before.size(), 2u);
    usearch_graph5* D = graph_difference(A, phraseGraph({{{1, 2, 3}, ""}}));
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(pathsOf(D), before);
    graph_destroy(D);
  }
  // With the word on the short phrase its node 2 differs from B's, so the
  // long phrase meets B's and goes.
  {
    usearch_graph5* D =
        graph_difference(phraseGraph({{{1, 2, 3}, "x"}, {{1, 2}, "x"}}), phraseGraph({{{1, 2, 3}, "x"}}));
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(pathsOf(D), pathsOf(GraphPtr(phraseGraph({{{1, 2}, "x"}})).get()));
    graph_destroy(D);
  }
  // A refused input is reported and both are released.
  {
    usearch_graph5* broken = phraseGraph(abc);
    broken->nodes[0].id = kFreeNodeId;
    ErrorStatus status{};
    EXPECT_EQ(graph_difference(broken, phraseGraph(abc), &status), nullptr);
    EXPECT_EQ(status.code, kStatusParameter);
  }
}

TEST(Trim, KeepsMarkersOfKeptNodesAndDropsTheNamesOfOthers) {
  // 0: entry and final, names "y" (3); 1: unreachable, names "x" (2).
  std::vector<NodeInit> nodes(4);
  nodes[0].succ = {3, S};  // ends stay beyond the count while free nodes are added
  nodes[0].pred = {S};
  nodes[1].succ = {2, 0};
  nodes[0].pred.push_back(1);
  nodes[2] = wordNode("x");
  nodes[3] = wordNode("y");
  usearch_graph5* g = buildGraph(nodes, "graph");
  ASSERT_EQ(std::string(g->pool, g->poolSize), std::string("graph\0x\0y\0", 10));
  FreeList* list = graph_reserveFreeNodes(g);
  graph_trim(g, list);
  EXPECT_EQ(g->nodes[1].id, kFreeNodeId);
  EXPECT_EQ(g->nodes[2].id, kFreeNodeId);
  EXPECT_EQ(g->nodes[3].id, 6u);  // "y" moved down over "x"
  EXPECT_EQ(std::string(g->pool, g->poolSize), std::string("graph\0y\0", 8));
  EXPECT_EQ(g->nameOffset, 0u);
  EXPECT_EQ(predOf(g, 0), std::vector<std::uint32_t>{S});
  g = graph_compact(g, list, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(nameOf(g, 1), "y");
  graph_destroy(g);
}

TEST(TopoSort, CycleHeadsGoFirstAndAStalledCycleStillEnds) {
  for (bool flagged : {true, false}) {
    SCOPED_TRACE(flagged ? "flagged head" : "no flag");
    // 0 <-> 1, 0 entered from 1 and the start, 1 final; then a word node.
    std::vector<NodeInit> nodes(3);
    nodes[0].id = 10;
    nodes[0].succ = {1};
    nodes[0].pred = {S, 1};
    nodes[1].id = 11;
    nodes[1].succ = {0, 3, 2};
    nodes[1].pred = {0};
    nodes[2] = wordNode("w");
    usearch_graph5* g = buildGraph(nodes);
    if (flagged) g->nodes[1].flags |= kNodeCycleHead;
    EXPECT_EQ(graph_topoSort(g), flagged ? 1 : 0);
    const std::uint32_t first = flagged ? 11 : 10;
    EXPECT_EQ(g->nodes[0].id, first);
    EXPECT_EQ(g->nodes[2].flags & kNodeNamed, kNodeNamed);
    for (std::uint32_t i = 0; i < 2; ++i) EXPECT_TRUE(g->nodes[i].flags & kNodeCycleHead);
    EXPECT_EQ(checkGraph(g, true, true, true), "");
    // The old node 1 (id 11) still leads to the word and the end.
    const std::uint32_t eleven = flagged ? 0 : 1;
    auto succ = succOf(g, eleven);
    std::sort(succ.begin(), succ.end());
    EXPECT_EQ(succ, (std::vector<std::uint32_t>{1 - eleven, 2, 3}));
    graph_destroy(g);
  }
}

TEST(DropPhoneMarkers, RemovesPhonesAndTheirEntriesAndRebuildsThePool) {
  // States 0, 1; word marker 2 "w"; phone markers 3 "p", 4 "q".
  std::vector<NodeInit> nodes(5);
  nodes[0].succ = {3, 1};
  nodes[0].pred = {S};
  nodes[1].succ = {4, 2, 5};
  nodes[1].pred = {0};
  nodes[2] = wordNode("w");
  nodes[3].flags = kNodePhone;
  nodes[3].id = 1;
  nodes[4].flags = kNodePhone;
  nodes[4].id = 2;
  usearch_graph5* g = buildGraph(nodes, "graph");
  graph_dropPhoneMarkers(g);
  ASSERT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(std::string(g->pool, g->poolSize), std::string("w\0", 2));
  EXPECT_EQ(g->nodes[2].id, 0u);
  EXPECT_EQ(g->nameOffset, kGraphNoName);
  EXPECT_EQ(succOf(g, 0), std::vector<std::uint32_t>{1});
  auto succ = succOf(g, 1);
  std::sort(succ.begin(), succ.end());
  EXPECT_EQ(succ, (std::vector<std::uint32_t>{2, S}));
  EXPECT_EQ(checkGraph(g, true, true, true), "");
  graph_destroy(g);
}

}  // namespace

namespace {

TEST(OverlapRatio, SharedStatesOverTheSmallerGraphsStates) {
  struct Case {
    std::set<Phrase> a, b;
    float want;
  };
  const Case cases[] = {
      {{{{1, 2, 3}, "x"}}, {{{1, 2, 3}, "y"}}, 1.0f},  // words are cut off: the same states
      {{{{1, 2, 3}, ""}}, {{{3, 1}, ""}}, 0.0f},       // no shared start
      {{{{1, 2, 3}, ""}}, {{{1, 2}, ""}}, 0.5f},       // 1 shared; 2 differs in finality
  };
  for (const Case& c : cases) {
    GraphPtr a(phraseGraph(c.a)), b(phraseGraph(c.b));
    const Phrases before = pathsOf(a.get());
    EXPECT_FLOAT_EQ(graph_overlapRatio(a.get(), b.get()), c.want);
    EXPECT_EQ(pathsOf(a.get()), before);  // the inputs are only read
  }
  EXPECT_FLOAT_EQ(graph_overlapRatio(nullptr, GraphPtr(phraseGraph({{{1}, ""}})).get()), -1.0f);
}

TEST(RemoveZeroWeightStates, DropsUnweightedStatesOnlyWhenSomeStateIsWeighted) {
  // 0 -> 1 -> 2 and 0 -> 2; node 1 unweighted.
  auto make = [](double w1) {
    usearch_graph5* g = buildGraphFromArcs(std::vector<NodeInit>(3), {0}, {2}, {{0, 1}, {1, 2}, {0, 2}});
    for (std::uint32_t i = 0; i < 3; ++i) {
      g->nodes[i].id = 10 + i;
      g->nodes[i].weights[2] = i == 1 ? w1 : 1.0;
    }
    return g;
  };
  usearch_graph5* g = graph_removeZeroWeightStates(make(0.0));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(pathsOf(g).size(), 1u);
  EXPECT_EQ(checkGraph(g, true, true, true), "");
  graph_destroy(g);
  // Nothing weighted: nothing removed, ends rewritten.
  usearch_graph5* h = make(0.0);
  for (std::uint32_t i = 0; i < 3; ++i) h->nodes[i].weights[2] = 0.0;
  h = graph_removeZeroWeightStates(h);
  ASSERT_EQ(h->nodeCount, 3u);
  EXPECT_EQ(pathsOf(h).size(), 2u);
  EXPECT_EQ(succOf(h, 2), std::vector<std::uint32_t>{S});
  graph_destroy(h);
}

}  // namespace
