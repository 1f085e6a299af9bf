#include "grammar/search_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/objects.h"
#include "grammar/determinise.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "kvr.h"
#include "platform/platform.h"
#include "support/decoder_support.h"
#include "support/graph_support.h"
#include "support/names_builder.h"
#include "support/search_builder.h"
#include "support/tone_model.h"

namespace kvr {
namespace {

using kvrtest::NodeInit;
using kvrtest::SearchBuilder;
using Phrases = std::set<std::string>;

using kvrtest::GraphPtr;
using kvrtest::SearchPtr;

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::int16_t garbageOf(const usearch_node5& n) { return static_cast<std::int16_t>(n.values[kNodeGarbage]); }
std::int16_t priorOf(const usearch_node5& n) { return static_cast<std::int16_t>(n.values[kNodePrior]); }

// ---------------------------------------------------------------- hand-worked layouts

// p -> q -> r, stored as a chain (implicit neighbours); q names markup "a",
// r the word "yes". No recurrent states, so graph order is node order.
TEST(CompiledSearchToGraph, ChainBecomesStatesInNodeOrderThenWordsThenPhones) {
  SearchBuilder b;
  const auto yes = b.word("yes");
  const auto a = b.markup("a");
  const auto p = b.state(5, 3, 10), q = b.state(6, 1, 2), r = b.state(7, 255, 255);
  b.link(p, q);
  b.link(q, r);
  b.toMarkup(q, a);
  b.toWord(r, yes);
  b.entry(p);
  b.exit(r);
  b.setModelCount(10);
  SearchPtr s(b.build());
  // The layout under test: the non-recurrent states stored in reverse, the
  // chain p -> q in the implicit form.
  ASSERT_EQ(s.get()->recurrentCount, 0);
  ASSERT_EQ(b.indexOf(p), 2u);
  EXPECT_EQ(s.get()->stateSuccCount[2], kImplicitNeighbour);
  EXPECT_EQ(s.get()->statePredCount[1], kImplicitNeighbour);

  std::uint16_t words = 99;
  ErrorStatus status{};
  GraphPtr g(compiledSearchToGraph(s.get(), "graph", nullptr, &words, &status));
  ASSERT_NE(g.get(), nullptr) << status.text;
  EXPECT_EQ(words, 1u);
  EXPECT_EQ(kvrtest::checkGraph(g.get(), false, true), "");
  ASSERT_EQ(g.get()->nodeCount, 5u);
  EXPECT_EQ(g.get()->nameOffset, 0u);
  EXPECT_STREQ(g.get()->pool, "graph");
  const usearch_node5* n = g.get()->nodes;
  // Ids are the models, durations whole multiples of the 10 ms frame.
  EXPECT_EQ(n[0].id, 5u);
  EXPECT_EQ(n[1].id, 6u);
  EXPECT_EQ(n[2].id, 7u);
  EXPECT_EQ(n[0].values[kNodeMinDur], 30u);
  EXPECT_EQ(n[0].values[kNodeMaxDur], 100u);
  EXPECT_EQ(n[2].values[kNodeMaxDur], 2550u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(n[i].flags, 0u) << i;
  EXPECT_EQ(kvrtest::predOf(g.get(), 0), (std::vector<std::uint32_t>{kGraphStart}));
  EXPECT_EQ(kvrtest::succOf(g.get(), 0), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(kvrtest::predOf(g.get(), 1), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(sorted(kvrtest::succOf(g.get(), 1)), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(kvrtest::predOf(g.get(), 2), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(sorted(kvrtest::succOf(g.get(), 2)), (std::vector<std::uint32_t>{3, 5}));  // word, end
  // The markers: the word by name, the phone (no names object) by its pool text.
  EXPECT_EQ(n[3].flags, kNodeNamed);
  EXPECT_EQ(kvrtest::nameOf(g.get(), 3), "yes");
  EXPECT_EQ(n[4].flags, kNodePhone);
  ASSERT_LT(n[4].id, g.get()->poolSize);
  EXPECT_STREQ(g.get()->pool + n[4].id, "a");
  for (int i = 3; i < 5; ++i) EXPECT_EQ(n[i].succCount + n[i].predCount, 0u) << i;
  // No entry scores: no garbage or prior values.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(n[i].values[kNodeGarbage] | n[i].values[kNodePrior], 0) << i;
}

TEST(CompiledSearchToGraph, MarkupNamesResolveThroughTheNamesObject) {
  namespace smp = kvrtest::sample;
  const kvrtest::NamesPtr namesOwner(kvrtest::makeSampleNames());
  const nn_descript3* names = namesOwner.get();
  SearchBuilder b;
  b.word("w");
  const std::uint16_t marks[] = {b.markup("b"), b.markup("sil"), b.markup("nowhere")};
  const auto p = b.state(0);
  for (auto m : marks) b.toMarkup(p, m);
  b.entry(p);
  b.exit(p);
  SearchPtr s(b.build());
  GraphPtr g(compiledSearchToGraph(s.get(), "", names, nullptr));
  ASSERT_NE(g.get(), nullptr);
  ASSERT_EQ(g.get()->nodeCount, 1u + 4u);
  // A phone by its index, a tied unit after the phones, an unknown name 0;
  // none of them enters the pool, which holds "" and "w".
  EXPECT_EQ(g.get()->nodes[2].id, smp::kB);
  EXPECT_EQ(g.get()->nodes[3].id, smp::kPhones + smp::kMapSil);
  EXPECT_EQ(g.get()->nodes[4].id, 0u);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(g.get()->nodes[i].flags, kNodePhone) << i;
  EXPECT_EQ(g.get()->poolSize, 3u);
  EXPECT_EQ(kvrtest::nameOf(g.get(), 1), "w");
}

TEST(CompiledSearchToGraph, WithoutMarkupNamesOnlyWordMarkersFollowTheStates) {
  SearchBuilder b;
  const auto w0 = b.word("one"), w1 = b.word("two");
  const auto p = b.state(1), q = b.state(2);
  b.toWord(p, w0);
  b.toWord(q, w1);
  b.entry(p);
  b.entry(q);
  b.exit(p);
  b.exit(q);
  SearchPtr s(b.build());
  GraphPtr g(compiledSearchToGraph(s.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(g.get(), nullptr);
  EXPECT_EQ(g.get()->nameOffset, kGraphNoName);
  ASSERT_EQ(g.get()->nodeCount, 4u);
  EXPECT_EQ(kvrtest::nameOf(g.get(), 2), "one");
  EXPECT_EQ(kvrtest::nameOf(g.get(), 3), "two");
  EXPECT_EQ(kvrtest::acceptedMarkedPhrases(g.get(), 3),
            (Phrases{"1/0/0/10-2550/0[one/0/8/0-0/0]", "2/0/0/10-2550/0[two/0/8/0-0/0]"}));
}

// Recurrent states keep their indices (they come first); the rest are
// mirrored back into node order behind them.
TEST(CompiledSearchToGraph, RecurrentStatesComeFirstAndLoopsSurvive) {
  SearchBuilder b;
  const auto w = b.word("w");
  const auto p = b.state(3), q = b.state(4), r = b.state(5), t = b.state(6);
  b.link(p, q);
  b.link(q, r);
  b.link(r, q);  // q is recurrent: a predecessor later in node order
  b.link(r, r);  // r too: a predecessor at its own position
  b.link(r, t);
  b.toWord(t, w);
  b.entry(p);
  b.exit(t);
  SearchPtr s(b.build());
  ASSERT_EQ(s.get()->recurrentCount, 2);
  GraphPtr g(compiledSearchToGraph(s.get(), "g", nullptr, nullptr));
  ASSERT_NE(g.get(), nullptr);
  EXPECT_EQ(kvrtest::checkGraph(g.get(), false, true), "");
  // Graph order: q, r (recurrent), then p, t.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t k = 0; k < 4; ++k) ids.push_back(g.get()->nodes[k].id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 5, 3, 6}));
  EXPECT_EQ(sorted(kvrtest::succOf(g.get(), 1)), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(sorted(kvrtest::predOf(g.get(), 0)), (std::vector<std::uint32_t>{1, 2}));
}

// ---------------------------------------------------------------- phrase-spotting values

TEST(CompiledSearchToGraph, SpottingSearchGetsGarbageFromScoresAndPriorsFromEntries) {
  SearchBuilder b;
  const auto w = b.word("w");
  // Two entries sharing a tail; a state no entry reaches. All arcs go
  // forward, so graph order is node order.
  const auto e1 = b.state(0, 1, 5, -58), e2 = b.state(1, 1, 5, 0), mid = b.state(2, 1, 5, 10),
             lone = b.state(1, 1, 5, 32767), tail = b.state(0, 1, 5, -32768);
  b.link(e1, mid);
  b.link(e2, mid);
  b.link(mid, tail);
  b.link(lone, tail);
  b.toWord(tail, w);
  b.entry(e1, -100);
  b.entry(e2, -7);
  b.exit(tail);
  b.setSpotting(true);
  SearchPtr s(b.build());
  ASSERT_EQ(s.get()->recurrentCount, 0);
  GraphPtr g(compiledSearchToGraph(s.get(), "g", nullptr, nullptr));
  ASSERT_NE(g.get(), nullptr);
  const usearch_node5* n = g.get()->nodes;  // e1, e2, mid, lone, tail, then the word
  // ceil((score - 1/64) x 100 / -11.512925148010254), hand-computed:
  // -58 -> ceil(503.92) = 504; 0 -> ceil(0.136) = 1; 10 -> ceil(-86.72) = -86;
  // the extremes leave the 16-bit range and saturate.
  EXPECT_EQ(garbageOf(n[0]), 504);
  EXPECT_EQ(garbageOf(n[1]), 1);
  EXPECT_EQ(garbageOf(n[2]), -86);
  EXPECT_EQ(garbageOf(n[3]), -32768);
  EXPECT_EQ(garbageOf(n[4]), 32767);
  EXPECT_EQ(garbageOf(n[5]), 0);  // the word marker
  // Entries in stored order (decreasing index: e1, then e2): e1's value runs
  // through mid to tail; e2 takes its own; lone stays unset.
  ASSERT_EQ(s.get()->entryScores[0], -100);
  EXPECT_EQ(priorOf(n[0]), -100);
  EXPECT_EQ(priorOf(n[1]), -7);
  EXPECT_EQ(priorOf(n[2]), -100);
  EXPECT_EQ(n[3].values[kNodePrior], kPriorUnset);
  EXPECT_EQ(priorOf(n[4]), -100);
  EXPECT_EQ(n[5].values[kNodePrior], 0u);
}

TEST(GraphPropagatePrior, StartAlwaysTakesTheValueAndSetNodesStop) {
  // 0 -> 1 -> 2 -> 0 (a cycle), 1 -> 3; node 2 already holds a value.
  std::vector<NodeInit> nodes(4);
  GraphPtr g(kvrtest::buildGraphFromArcs(nodes, {0}, {3}, {{0, 1}, {1, 2}, {2, 0}, {1, 3}}));
  for (std::uint32_t k = 0; k < 4; ++k) g.get()->nodes[k].values[kNodePrior] = kPriorUnset;
  g.get()->nodes[2].values[kNodePrior] = 5;
  graph_propagatePrior(g.get(), 0, 9);
  EXPECT_EQ(g.get()->nodes[0].values[kNodePrior], 9u);
  EXPECT_EQ(g.get()->nodes[1].values[kNodePrior], 9u);
  EXPECT_EQ(g.get()->nodes[2].values[kNodePrior], 5u);
  EXPECT_EQ(g.get()->nodes[3].values[kNodePrior], 9u);
  // A start that already has a value takes the new one; the rest keep theirs.
  graph_propagatePrior(g.get(), 1, 4);
  EXPECT_EQ(g.get()->nodes[1].values[kNodePrior], 4u);
  EXPECT_EQ(g.get()->nodes[3].values[kNodePrior], 9u);
  // The unset value itself terminates: nodes are visited once, not by value.
  for (std::uint32_t k = 0; k < 4; ++k) g.get()->nodes[k].values[kNodePrior] = kPriorUnset;
  graph_propagatePrior(g.get(), 2, kPriorUnset);
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(g.get()->nodes[k].values[kNodePrior], kPriorUnset);
  graph_propagatePrior(g.get(), 4, 1);  // no node: nothing happens
  graph_propagatePrior(nullptr, 0, 1);
}

TEST(MirrorIndex, ReversesOnlyTheStoredRange) {
  const std::uint32_t lo = 2, hi = 6;
  const std::uint32_t want[] = {0, 1, 5, 4, 3, 2, 6, 7};
  for (std::uint32_t x = 0; x < 8; ++x) {
    EXPECT_EQ(mirrorIndex(x, lo, hi), want[x]) << x;
    EXPECT_EQ(mirrorIndex(mirrorIndex(x, lo, hi), lo, hi), x) << x;
  }
  EXPECT_EQ(mirrorIndex(0xFFFFFFFFu, lo, hi), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- random searches

// A random state network described once, then built both as a compiled search
// (through the search builder's layout) and directly as the expected state
// graph: the converted graph must accept exactly the expected label sequences,
// markers included, and keep every state at its mirrored index.
TEST(CompiledSearchToGraph, RandomSearchesAcceptWhatTheirNetworkAccepts) {
  const unsigned seed = 20261230;
  std::mt19937 rng(seed);
  const kvrtest::NamesPtr namesOwner(kvrtest::makeSampleNames());
  const nn_descript3* names = namesOwner.get();
  const char* markupNames[] = {".pau", "a", "c", "aa", "zz"};
  const std::uint32_t markupIds[] = {0, 1, 3, 4 + 0, 0};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::uint32_t states = 1 + rng() % 7, words = rng() % 3;
    const std::uint32_t marks = rng() % 3;
    SearchBuilder b;
    std::vector<NodeInit> expected(states);
    std::vector<std::uint32_t> markNode;
    for (std::uint32_t w = 0; w < words; ++w) {
      const std::string name = "w" + std::to_string(w);
      b.word(name);
      expected.push_back(kvrtest::wordNode(name));
    }
    for (std::uint32_t m = 0; m < marks; ++m) {
      const std::uint32_t k = rng() % 5;
      b.markup(markupNames[k]);
      expected.push_back(kvrtest::phoneNode(markupIds[k]));
    }
    std::vector<SearchBuilder::Node> node(states);
    for (std::uint32_t i = 0; i < states; ++i) {
      const auto model = static_cast<std::uint16_t>(rng() % 4);
      const auto lo = static_cast<std::uint8_t>(1 + rng() % 3);
      const auto hi = static_cast<std::uint8_t>(lo + rng() % 3);
      node[i] = b.state(model, lo, hi);
      expected[i].id = model;
      expected[i].minDur = static_cast<std::uint16_t>(lo * 10);
      expected[i].maxDur = static_cast<std::uint16_t>(hi * 10);
    }
    bool anyEntry = false, anyExit = false;
    for (std::uint32_t i = 0; i < states; ++i) {
      for (std::uint32_t j = 0; j < states; ++j)
        if (rng() % (j > i ? 3 : 7) == 0) {  // forward arcs often, back arcs and loops now and then
          b.link(node[i], node[j]);
          expected[i].succ.push_back(j);
          expected[j].pred.push_back(i);
        }
      if (words && rng() % 2) {
        const std::uint32_t w = rng() % words;
        b.toWord(node[i], static_cast<std::uint16_t>(w));
        expected[i].succ.push_back(states + w);
      }
      if (marks && rng() % 2) {
        const std::uint32_t m = rng() % marks;
        b.toMarkup(node[i], static_cast<std::uint16_t>(m));
        expected[i].succ.push_back(states + words + m);
      }
      if (rng() % 3 == 0 || (i + 1 == states && !anyEntry)) {
        b.entry(node[i]);
        expected[i].pred.push_back(kGraphStart);
        anyEntry = true;
      }
      if (rng() % 3 == 0 || (i + 1 == states && !anyExit)) {
        b.exit(node[i]);
        expected[i].succ.push_back(static_cast<std::uint32_t>(expected.size()));
        anyExit = true;
      }
    }
    SearchPtr s(b.build());
    ASSERT_TRUE(validateCompiledSearch(s.get(), nullptr, 0));
    GraphPtr want(kvrtest::buildGraph(expected));
    GraphPtr got(compiledSearchToGraph(s.get(), "graph", names, nullptr));
    ASSERT_NE(got.get(), nullptr);
    EXPECT_EQ(kvrtest::checkGraph(got.get(), false, true), "");
    EXPECT_EQ(kvrtest::acceptedMarkedPhrases(got.get(), 6), kvrtest::acceptedMarkedPhrases(want.get(), 6));
    ASSERT_EQ(got.get()->nodeCount, want.get()->nodeCount);
    const std::uint32_t S = states, R = static_cast<std::uint32_t>(s.get()->recurrentCount);
    for (std::uint32_t i = 0; i < states; ++i) {
      const std::uint32_t k = mirrorIndex(b.indexOf(node[i]), R, S);
      EXPECT_EQ(got.get()->nodes[k].id, want.get()->nodes[i].id) << "state " << i;
      EXPECT_EQ(got.get()->nodes[k].succCount, want.get()->nodes[i].succCount) << "state " << i;
      EXPECT_EQ(got.get()->nodes[k].predCount, want.get()->nodes[i].predCount) << "state " << i;
    }
  }
}

// ---------------------------------------------------------------- the committed tone searches

std::string tonePath(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name; }

// Label sequences straight from the stored arrays, without mirroring: from
// each entry state along its successors (listed or implicit) to an exit
// state, each state labelled as acceptedMarkedPhrases labels a graph node.
Phrases searchPaths(const searchfC* s, const nn_descript3* names, std::uint32_t maxLength) {
  const std::uint32_t S = static_cast<std::uint32_t>(s->stateCount);
  auto unitOf = [&](const char* name) -> std::uint32_t {
    for (std::uint32_t p = 0; p < names->nPhones; ++p)
      if (std::strcmp(names->unitPool + names->phones[p].nameOffset, name) == 0) return p;
    for (std::uint32_t m = 0; m < names->nMaps; ++m)
      if (std::strcmp(names->unitPool + names->maps[m].nameOffset, name) == 0) return names->nPhones + m;
    return 0;
  };
  auto successors = [&](std::uint32_t q) {
    std::vector<std::uint32_t> out;
    const std::uint32_t base = s->stateLinks[q] & kLinkOffsetMask;
    const std::uint32_t skip = s->statePredCount[q] == kImplicitNeighbour ? 0 : s->statePredCount[q];
    if (s->stateSuccCount[q] == kImplicitNeighbour) out.push_back(q - 1);
    else
      for (std::uint32_t j = 0; j < s->stateSuccCount[q]; ++j) out.push_back(s->links[base + skip + j]);
    return out;
  };
  auto label = [&](std::uint32_t q) {
    const usearch_amodel& a = s->amodels[s->stateAmodel[q]];
    const auto ms = [&](std::uint8_t f) { return std::to_string(static_cast<int>(f * s->framePeriod + 0.5)); };
    std::string l = std::to_string(a.model) + "/0/0/" + ms(a.minDur) + "-" + ms(a.maxDur) + "/0";
    std::set<std::string> marks;
    for (std::uint32_t t : successors(q)) {
      if (t < S) continue;
      const std::uint32_t w = t - S;
      const char* text = s->namePool + s->nameOffsets[w];
      marks.insert(w < s->wordCount ? std::string(text) + "/0/8/0-0/0" : std::to_string(unitOf(text)) + "/0/4/0-0/0");
    }
    std::string joined;
    for (const std::string& m : marks) joined += (joined.empty() ? "" : ",") + m;
    return marks.empty() ? l : l + "[" + joined + "]";
  };
  std::vector<bool> isExit(S, false);
  for (std::uint32_t e = 0; e < s->exitCount; ++e) isExit[s->exitStates[e]] = true;
  Phrases out;
  struct Item {
    std::uint32_t q;
    std::uint32_t length;
    std::string text;
  };
  std::vector<Item> stack;
  for (std::uint32_t e = 0; e < s->entryCount; ++e) stack.push_back({s->entryStates[e], 1, label(s->entryStates[e])});
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (isExit[it.q]) out.insert(it.text);
    if (it.length == maxLength) continue;
    for (std::uint32_t t : successors(it.q))
      if (t < S) stack.push_back({t, it.length + 1, it.text + " " + label(t)});
  }
  return out;
}

class ToneSearchGraphs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(model_.read(kvrtest::tone::committedModelPath(), &why)) << why;
    session_ = kvrSessionCreate();
  }
  void TearDown() override {
    objListDestroy(session_, list_);
    kvrSessionDestroy(session_);
  }
  // The file's one compiled search, as stored.
  const searchfC* load(const char* name) {
    list_ = kvrObjRead(session_, tonePath(name).c_str());
    EXPECT_NE(list_, nullptr) << kvrGetLastError(session_);
    const searchfC* found = nullptr;
    for (ObjListNode* n = list_; n; n = n->next)
      if (std::strcmp(Obj_typeName(n->handle->type), "usearch/searchfC14") == 0) {
        EXPECT_EQ(found, nullptr) << "more than one compiled search";
        found = static_cast<const searchfC*>(n->handle->record);
      }
    return found;
  }
  kvrtest::tone::ModelFile model_;
  kvrSession_t* session_ = nullptr;
  ObjListNode* list_ = nullptr;
};

TEST_F(ToneSearchGraphs, SpottingSearchConvertsWithItsPhrasesAndSpottingValues) {
  const searchfC* s = load("spot-abc.raw");
  ASSERT_NE(s, nullptr);
  std::uint16_t words = 0;
  GraphPtr g(compiledSearchToGraph(s, "graph", model_.names(), &words));
  ASSERT_NE(g.get(), nullptr);
  EXPECT_EQ(words, 1u);
  EXPECT_EQ(g.get()->nodeCount, static_cast<std::uint32_t>(s->stateCount) + s->nameCount);
  EXPECT_EQ(kvrtest::checkGraph(g.get(), false, true), "");
  const std::uint32_t longest = static_cast<std::uint32_t>(s->stateCount) + 1;
  const Phrases phrases = kvrtest::acceptedMarkedPhrases(g.get(), longest);
  EXPECT_FALSE(phrases.empty());
  EXPECT_EQ(phrases, searchPaths(s, model_.names(), longest));
  // Every state is reached from the one entry and so carries its score; the
  // garbage values follow each state's score.
  ASSERT_EQ(s->entryScoreCount, 1u);
  const std::int16_t entryScore = s->entryScores[0];
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(s->stateCount); ++k) {
    const usearch_node5& n = g.get()->nodes[k];
    EXPECT_EQ(priorOf(n), entryScore) << k;
    const std::int16_t score =
        s->amodels[s->stateAmodel[mirrorIndex(k, static_cast<std::uint32_t>(s->recurrentCount),
                                              static_cast<std::uint32_t>(s->stateCount))]].score;
    EXPECT_EQ(garbageOf(n), static_cast<std::int16_t>(std::ceil((score - 0.015625) * 100 / -11.512925148010254)))
        << k;
  }
}

TEST_F(ToneSearchGraphs, WordListSearchConvertsAndFeedsDeterminisation) {
  const searchfC* s = load("list-abc.raw");
  ASSERT_NE(s, nullptr);
  GraphPtr g(compiledSearchToGraph(s, "graph", model_.names(), nullptr));
  ASSERT_NE(g.get(), nullptr);
  EXPECT_EQ(kvrtest::checkGraph(g.get(), false, true), "");
  const std::uint32_t longest = static_cast<std::uint32_t>(s->stateCount) + 1;
  const Phrases phrases = kvrtest::acceptedMarkedPhrases(g.get(), longest);
  EXPECT_EQ(phrases, searchPaths(s, model_.names(), longest));
  // The three words and the trailing pause's unnamed word all end a phrase.
  std::set<std::string> wordsSeen;
  for (const std::string& p : phrases)
    for (const char* w : {"abc/", "cba/", "bac/"})
      if (p.find(std::string("[") + w) != std::string::npos || p.find(std::string(",") + w) != std::string::npos)
        wordsSeen.insert(w);
  EXPECT_EQ(wordsSeen.size(), 3u);
  for (std::uint32_t k = 0; k < g.get()->nodeCount; ++k) EXPECT_EQ(g.get()->nodes[k].values[kNodePrior], 0u) << k;
  // The next editing stage takes the graph as it is.
  ErrorStatus status{};
  EXPECT_EQ(graph_determinise(g.get(), &status), 1) << status.text;
  EXPECT_EQ(kvrtest::acceptedMarkedPhrases(g.get(), longest), phrases);
}

// ---------------------------------------------------------------- refused input

TEST(CompiledSearchToGraph, CorruptSearchesAreRefusedWithAReason) {
  SearchBuilder b;
  const auto w = b.word("w");
  const auto p = b.state(0), q = b.state(1), r = b.state(2);
  b.link(p, q);
  b.link(p, r);
  b.link(q, r);
  b.toWord(r, w);
  b.entry(p);
  b.exit(r);
  const kvrtest::SearchTables good = b.tables();
  // p's list holds its two successors (it has no predecessors).
  const std::uint32_t P = b.indexOf(p);
  ASSERT_EQ(good.statePredCount[P], 0u);
  ASSERT_EQ(good.stateSuccCount[P], 2u);
  const std::uint32_t pList = good.stateLinks[P] & kLinkOffsetMask;

  using Breaker = void (*)(kvrtest::SearchTables&, std::uint32_t list, std::uint32_t p);
  struct Case {
    const char* what;
    Breaker breakIt;
    const char* reasonPart;
  } cases[] = {
      {"acoustic entry out of range", [](auto& t, auto, auto) { t.stateAmodel[0] = 40; }, "acoustic entry"},
      {"link past states and names", [](auto& t, auto, auto) { t.links[0] = 99; }, "out of range"},
      {"entry state out of range", [](auto& t, auto, auto) { t.entryStates[0] = 7; }, "entry"},
      {"implicit successor of state 0", [](auto& t, auto, auto) { t.stateSuccCount[0] = 65535; },
       "implicit successor"},
      // p -> p listed as a successor, but p has no predecessors.
      {"successor without its predecessor entry",
       [](auto& t, std::uint32_t list, std::uint32_t self) { t.links[list + 1] = self; }, "disagree"},
      {"successor listed twice", [](auto& t, std::uint32_t list, auto) { t.links[list + 1] = t.links[list]; },
       "disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::SearchTables t = good;
    c.breakIt(t, pList, P);
    SearchPtr s(kvrtest::makeSearch(t));
    const std::int64_t before = plat_allocStats().liveBlocks;
    ErrorStatus status{};
    std::uint16_t words = 77;
    EXPECT_EQ(compiledSearchToGraph(s.get(), "graph", nullptr, &words, &status), nullptr);
    EXPECT_EQ(plat_allocStats().liveBlocks, before);
    EXPECT_EQ(status.code, kStatusParameter);
    EXPECT_NE(std::strstr(status.text, c.reasonPart), nullptr) << status.text;
    EXPECT_EQ(words, 77u);
  }
  // Counts the tables cannot express: a negative state count, a missing array.
  SearchPtr s(kvrtest::makeSearch(good));
  s.get()->stateCount = -1;
  EXPECT_EQ(compiledSearchToGraph(s.get(), "graph", nullptr, nullptr), nullptr);
  s.get()->stateCount = 3;
  s.get()->nameOffsets[0] = 1000;
  EXPECT_EQ(compiledSearchToGraph(s.get(), "graph", nullptr, nullptr), nullptr);
  s.get()->nameOffsets[0] = 0;
  ASSERT_NE(GraphPtr(compiledSearchToGraph(s.get(), "graph", nullptr, nullptr)), nullptr);
  DBFreeAndNull(s.get()->links);
  EXPECT_EQ(compiledSearchToGraph(s.get(), "graph", nullptr, nullptr), nullptr);
  EXPECT_EQ(compiledSearchToGraph(nullptr, "graph", nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace kvr
