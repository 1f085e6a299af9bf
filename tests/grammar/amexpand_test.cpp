// Acoustic-model expansion: expanded graphs accept exactly the state
// sequences worked out from their phone graphs (tests/support/
// expansion_support.h), in the node layout compilation expects; small graphs
// are checked node by node, and bad phones fail with the stage's texts. The
// copying form of the stage gives the main form's graphs, path for path.
#include "grammar/amexpand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "support/decoder_support.h"
#include "support/expansion_support.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
namespace smp = kvrtest::sample;

NodeInit phone(std::uint32_t id, std::uint16_t minDur, std::uint16_t maxDur) {
  NodeInit n = phoneNode(id);
  n.minDur = minDur;
  n.maxDur = maxDur;
  return n;
}

void expand(usearch_graph5* g, const nn_descript3* names, ErrorStatus* status, std::uint16_t wordLinkAtEntry = 0) {
  const nn_descript3* list[1] = {names};
  applyAcousticModel(g, list, 1, wordLinkAtEntry, status);
}

bool isState(const usearch_node5& n) { return (n.flags & (kNodePhone | kNodeNamed)) == 0; }

bool listed(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

// The layout the stage promises (edges forward for a graph without loops):
// between states both sides agree; a state's successors are states, the end
// and one-way links to word and phone nodes; its predecessors states or the
// start; no list repeats an entry.
std::string checkLayout(const usearch_graph5* g, bool acyclic) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    const std::string at = "node " + std::to_string(i) + ": ";
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      const std::uint32_t t = n.succ[k];
      if (listed(n.succ, k, t)) return at + "successor repeated";
      if (t == g->nodeCount) continue;
      if (t > g->nodeCount) return at + "successor names no node";
      if (isState(g->nodes[t]) && !listed(g->nodes[t].pred, g->nodes[t].predCount, i)) return at + "one-sided edge";
    }
    for (std::uint32_t k = 0; k < n.predCount; ++k) {
      const std::uint32_t p = n.pred[k];
      if (listed(n.pred, k, p)) return at + "predecessor repeated";
      if (p == kGraphStart) continue;
      if (p >= g->nodeCount || !isState(g->nodes[p])) return at + "predecessor is no state";
      if (!listed(g->nodes[p].succ, g->nodes[p].succCount, i)) return at + "one-sided edge";
    }
  }
  int group = 0;
  std::set<std::pair<std::uint32_t, std::uint16_t>> phones;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    const int of = (n.flags & kNodeNamed) ? 1 : (n.flags & kNodePhone) ? 2 : 0;
    const std::string at = "node " + std::to_string(i) + ": ";
    if (of < group) return at + "out of the states-words-phones order";
    group = of;
    if (n.mark != 0) return at + "mark left";
    if (of != 0 && (n.succCount || n.predCount)) return at + "a link target with lists";
    if (of == 2) {
      for (std::uint16_t v : n.values)
        if (v) return at + "leftover phone with values";
      if (!phones.insert({n.id, n.model}).second) return at + "second leftover of one phone";
    }
    if (of != 0) continue;
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      if (k && n.succ[k - 1] > n.succ[k]) return at + "successors not sorted";
      const std::uint32_t t = n.succ[k];
      if (acyclic && t < g->nodeCount && isState(g->nodes[t]) && t <= i) return at + "edge runs backwards";
    }
    for (std::uint32_t k = 1; k < n.predCount; ++k)
      if (n.pred[k] == kGraphStart || (n.pred[k - 1] != kGraphStart && n.pred[k - 1] > n.pred[k]))
        return at + "predecessors not sorted";
  }
  return "";
}

// Phones ".pau" (middle only), "x" (three-part full table with a model of
// its own for every context), "y" (first, middle and last part), map "yy".
nn_descript3* makeTableNames() {
  NamesBuilder b;
  const std::uint16_t pau = b.base("pau");
  std::vector<std::uint16_t> table;
  for (int i = 0; i < 27; ++i) table.push_back(b.base("x" + std::to_string(i)));
  std::vector<std::uint16_t> left, right;
  for (int i = 0; i < 3; ++i) left.push_back(b.base("y-l" + std::to_string(i)));
  const std::uint16_t y = b.base("y");
  for (int i = 0; i < 3; ++i) right.push_back(b.base("y-r" + std::to_string(i)));
  b.standardExtras();
  b.phone(".pau", pau, 30, 500);
  b.tablePhone("x", 3, table, 20, 200);
  b.phone("y", y, 20, 200, left, right);
  b.map("yy", 2, 40, 300);
  return b.build();
}

// The inventories of the random phone graphs, with the unit ids they use.
struct Inventory {
  const char* what;
  nn_descript3* (*make)();
  std::vector<std::uint32_t> ids;
};
const Inventory inventories[] = {
    {"sample", makeSampleNames, {smp::kA, smp::kPau, smp::kB, smp::kC, smp::kPhones + smp::kMapAa}},
    {"table", makeTableNames, {1, 0, 2, 3}},
};

// The copying variant on a clone of g against the main stage on g: the same
// paths (states with their models, durations and values, words and phone
// links) and as many nodes, in the same layout.
void expectCopyLikeMain(const usearch_graph5* phones, const nn_descript3* names, std::uint16_t wordLinkAtEntry,
                        bool acyclic) {
  GraphPtr main(graph_clone(phones)), copy(graph_clone(phones));
  ErrorStatus a{}, b{};
  expand(main.get(), names, &a, wordLinkAtEntry);
  const nn_descript3* list[1] = {names};
  applyAcousticModelCopy(copy.get(), list, 1, wordLinkAtEntry, &b);
  ASSERT_EQ(a.code, 0) << a.text;
  ASSERT_EQ(b.code, 0) << b.text;
  EXPECT_EQ(checkLayout(copy.get(), acyclic), "");
  EXPECT_EQ(copy->nodeCount, main->nodeCount);
  EXPECT_EQ(acceptedWordPaths(copy.get(), 40), acceptedWordPaths(main.get(), 40));
  EXPECT_EQ(stateSequences(copy.get(), names, 40), stateSequences(main.get(), names, 40));
}

TEST(AcousticExpansion, RandomPhoneGraphsKeepTheirPhoneSequencesInBothForms) {
  std::size_t compared = 0, longest = 0;
  for (const Inventory& inv : inventories) {
    NamesPtr names(inv.make());
    for (std::uint32_t seed = 1; seed <= 120; ++seed) {
      SCOPED_TRACE(testing::Message() << inv.what << " names, seed " << seed);
      std::mt19937 rng(seed);
      GraphPtr g(randomPhoneGraph(rng, names.get(), 1 + seed % 10, inv.ids));
      const std::set<std::string> expected = expectedStateSequences(g.get(), names.get(), 16);
      // The copying form gives the main stage's graph, links at either end.
      expectCopyLikeMain(g.get(), names.get(), seed % 2, true);
      ErrorStatus status{};
      expand(g.get(), names.get(), &status);
      ASSERT_EQ(status.code, 0) << status.text;
      EXPECT_EQ(checkLayout(g.get(), true), "");
      EXPECT_EQ(stateSequences(g.get(), names.get(), 64), expected);
      compared += expected.size();
      for (const std::string& e : expected)
        longest = std::max<std::size_t>(longest, std::count(e.begin(), e.end(), ' ') + 1);
    }
  }
  EXPECT_GT(compared, 300u);
  EXPECT_GE(longest, 12u);
}

// start -> a -> b -> end, the word "ab" after b, with the sample names: a at
// the start has no first part and ends in its right model for b (phone 2:
// a-r1); b (a full table) takes the row of its left neighbour a (odd: b-l1)
// and, at the end, no last part.
TEST(AcousticExpansion, ChainBecomesStatesWithLinksOnTheLastStateOfEachPhone) {
  NamesPtr names(makeSampleNames());
  std::vector<NodeInit> nodes{phone(smp::kA, 60, 300), phone(smp::kB, 90, 240), wordNode("ab")};
  nodes[0].model = nodes[1].model = nodes[2].model = 0;
  GraphPtr g(buildGraphFromArcs(nodes, {0}, {1}, {{0, 1}, {1, 2}}));
  g.get()->nodes[0].values[kNodeGarbage] = 7;
  g.get()->nodes[0].values[kNodePrior] = 3;
  g.get()->nodes[0].weights[1] = 0.5;
  ErrorStatus status{};
  expand(g.get(), names.get(), &status);
  ASSERT_EQ(status.code, 0) << status.text;
  ASSERT_EQ(checkLayout(g.get(), true), "");
  // States 0..3, the word 4, the leftover phones a (5) and b (6).
  ASSERT_EQ(g.get()->nodeCount, 7u);
  struct Want {
    std::uint32_t id;
    std::vector<std::uint32_t> succ, pred;
    std::uint16_t minDur, maxDur, garbage, prior;
  };
  const Want want[] = {
      {smp::kMA, {1}, {kGraphStart}, 20, 100, 7, 3},
      {smp::kMAR1, {2, 5}, {0}, 20, 100, 7, 3},
      {smp::kMBL1, {3}, {1}, 30, 80, 0, 0},
      {smp::kMB, {4, 6, 7}, {2}, 30, 80, 0, 0},
  };
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const usearch_node5& n = g.get()->nodes[i];
    EXPECT_EQ(n.flags, 0);
    EXPECT_EQ(n.id, want[i].id);
    EXPECT_EQ(succOf(g.get(), i), want[i].succ);
    EXPECT_EQ(predOf(g.get(), i), want[i].pred);
    EXPECT_EQ(n.values[kNodeMinDur], want[i].minDur);
    EXPECT_EQ(n.values[kNodeMaxDur], want[i].maxDur);
    EXPECT_EQ(n.values[kNodeGarbage], want[i].garbage);
    EXPECT_EQ(n.values[kNodePrior], want[i].prior);
    EXPECT_EQ(n.weights[1], i < 2 ? 0.5 : 0.0);
  }
  EXPECT_EQ(nameOf(g.get(), 4), "ab");
  EXPECT_EQ(g.get()->nodes[5].flags, kNodePhone);
  EXPECT_EQ(g.get()->nodes[5].id, smp::kA);
  EXPECT_EQ(g.get()->nodes[6].id, smp::kB);
}

TEST(AcousticExpansion, WordLinkAtEntryHangsTheLinksOnTheFirstState) {
  NamesPtr names(makeSampleNames());
  std::vector<NodeInit> two{phone(smp::kA, 60, 300), phone(smp::kC, 60, 300), wordNode("ac")};
  GraphPtr h(buildGraphFromArcs(two, {0}, {1}, {{0, 1}, {1, 2}}));
  ErrorStatus status{};
  expand(h.get(), names.get(), &status, 1);
  ASSERT_EQ(status.code, 0) << status.text;
  // a: its middle, then its last part for c (phone 3: a-r0); c: its middle,
  // no last part. The first state of each phone carries its links.
  EXPECT_EQ(stateSequences(h.get(), names.get(), 8),
            (std::set<std::string>{"m" + std::to_string(smp::kMA) + "|p:a m" + std::to_string(smp::kMAR0) + " m" +
                                   std::to_string(smp::kMC) + "|w:ac|p:c"}));
}

// ".pau" and the two-part phone "d" (first parts d-l0, d-l1 and the boundary
// model d-l#, last parts d-r0, d-r1; models 1..4 in that order before the
// extras).
constexpr std::uint16_t kDL0 = 1, kDL1 = 2, kDR0 = 3, kDR1 = 4;
nn_descript3* makeTwoPartNames() {
  NamesBuilder b;
  const std::uint16_t pau = b.base("pau");
  const std::uint16_t l0 = b.base("d-l0"), l1 = b.base("d-l1"), r0 = b.base("d-r0"), r1 = b.base("d-r1");
  b.standardExtras();
  const std::uint16_t lb = b.boundary("d-l#");
  b.phone(".pau", pau, 30, 500);
  b.phone("d", 0xFFFF, 40, 300, {l0, l1, lb}, {r0, r1});
  return b.build();
}

// A lone two-part phone: every entry model joined to every exit model.
TEST(AcousticExpansion, LoneTwoPartPhoneJoinsEveryEntryToEveryExit) {
  const std::uint16_t l0 = kDL0, l1 = kDL1, r0 = kDR0, r1 = kDR1;
  NamesPtr names(makeTwoPartNames());
  GraphPtr g(buildGraphFromArcs({phone(1, 40, 300), wordNode("d")}, {0}, {0}, {{0, 1}}));
  ErrorStatus status{};
  expand(g.get(), names.get(), &status);
  ASSERT_EQ(status.code, 0) << status.text;
  EXPECT_EQ(checkLayout(g.get(), true), "");
  const auto m = [](std::uint16_t x) { return "m" + std::to_string(x); };
  // The boundary model d-l# (no neighbour's model) is no entry.
  EXPECT_EQ(stateSequences(g.get(), names.get(), 4),
            (std::set<std::string>{m(l0) + " " + m(r0) + "|w:d|p:d", m(l0) + " " + m(r1) + "|w:d|p:d",
                                   m(l1) + " " + m(r0) + "|w:d|p:d", m(l1) + " " + m(r1) + "|w:d|p:d"}));
  for (std::uint32_t i = 0; i < g.get()->nodeCount; ++i)
    if (g.get()->nodes[i].flags == 0) {
      EXPECT_EQ(g.get()->nodes[i].values[kNodeMinDur], 20);   // ceil(40 / 2)
      EXPECT_EQ(g.get()->nodes[i].values[kNodeMaxDur], 150);  // 300 / 2
    }

  // The sample "c" has a middle and a last part but no first part: it starts
  // in its middle part.
  NamesPtr sample(makeSampleNames());
  GraphPtr c(buildGraphFromArcs({phone(smp::kC, 40, 300)}, {0}, {0}, {}));
  expand(c.get(), sample.get(), &status);
  ASSERT_EQ(status.code, 0) << status.text;
  EXPECT_EQ(
      stateSequences(c.get(), sample.get(), 4),
      (std::set<std::string>{m(smp::kMC) + " " + m(smp::kMCR) + "|p:c", m(smp::kMC) + " " + m(smp::kMCR2) + "|p:c"}));
}

// A phone that follows itself: the loop survives the phone node's removal,
// with the contexts of a phone next to itself.
TEST(AcousticExpansion, PhoneLoopKeepsEveryRepetition) {
  NamesPtr names(makeSampleNames());
  for (std::uint32_t lead : {0u, 1u}) {
    SCOPED_TRACE(lead ? "after .pau" : "at the start");
    std::vector<NodeInit> nodes;
    if (lead) nodes.push_back(phone(smp::kPau, 30, 500));
    nodes.push_back(phone(smp::kA, 60, 300));
    const std::uint32_t a = lead;
    std::vector<Arc> arcs{{a, a}};
    if (lead) arcs.push_back({0, a});
    GraphPtr g(buildGraphFromArcs(nodes, {0}, {a}, arcs));
    const std::set<std::string> expected = expectedStateSequences(g.get(), names.get(), 4 + lead);
    ErrorStatus status{};
    expand(g.get(), names.get(), &status);
    ASSERT_EQ(status.code, 0) << status.text;
    EXPECT_EQ(checkLayout(g.get(), false), "");
    // Four a take at most 12 states (3k - 2, and .pau with 3k), five at least 13.
    EXPECT_EQ(stateSequences(g.get(), names.get(), 12), expected);
  }
}

TEST(AcousticExpansion, RepeatedPhonesShareOneLeftoverAndWordLedPhonesVanish) {
  NamesPtr names(makeSampleNames());
  // start -> a -> b -> a -> end; and a word node w (after the first a) that
  // leads to c, which has no other predecessor: c makes no states.
  std::vector<NodeInit> nodes{phone(smp::kA, 60, 300), phone(smp::kB, 60, 300), phone(smp::kA, 60, 300), wordNode("w"),
                              phone(smp::kC, 60, 300)};
  GraphPtr g(buildGraphFromArcs(nodes, {0}, {2, 4}, {{0, 1}, {1, 2}, {0, 3}, {3, 4}}));
  const std::set<std::string> expected = expectedStateSequences(g.get(), names.get(), 8);
  ErrorStatus status{};
  expand(g.get(), names.get(), &status);
  ASSERT_EQ(status.code, 0) << status.text;
  EXPECT_EQ(checkLayout(g.get(), true), "");
  EXPECT_EQ(stateSequences(g.get(), names.get(), 16), expected);
  std::multiset<std::uint32_t> leftovers;
  for (std::uint32_t i = 0; i < g.get()->nodeCount; ++i)
    if (g.get()->nodes[i].flags == kNodePhone) leftovers.insert(g.get()->nodes[i].id);
  EXPECT_EQ(leftovers, (std::multiset<std::uint32_t>{smp::kA, smp::kB, smp::kC}));
  for (std::uint32_t i = 0; i < g.get()->nodeCount; ++i)
    if (g.get()->nodes[i].flags == 0) {
      EXPECT_TRUE(g.get()->nodes[i].id != smp::kMC && g.get()->nodes[i].id != smp::kMCR) << i;
    }
}

TEST(AcousticExpansion, RefusesPhonesItCannotExpand) {
  // "e" has a first part only (no state for it at the start); "f" has no
  // model for a left neighbour .pau.
  NamesBuilder b;
  const std::uint16_t pau = b.base("pau"), e = b.base("e-l"), f = b.base("f"), fl = b.base("f-l");
  b.standardExtras();
  b.phone(".pau", pau, 30, 500);
  b.phone("e", 0xFFFF, 30, 300, {e, e, e});
  b.phone("f", f, 30, 300, {0xFFFF, fl, fl});
  b.placeholder("gone");
  NamesPtr names(b.build());
  struct Case {
    const char* what;
    std::vector<NodeInit> nodes;
    std::uint16_t models;  // names objects given
    std::int32_t code;
    const char* text;
  };
  NodeInit onOtherModel = phone(0, 30, 300);
  onOtherModel.model = 1;
  const Case cases[] = {
      {"unknown unit", {phone(5, 30, 300)}, 1, kStatusModelMissing, "Unknown phoneme encountered"},
      {"all values zero",
       {phone(1, 0, 0)},
       1,
       kStatusModelMissing,
       "Unable to use phoneme with attributes (minDur,maxDur) all zero: e"},
      {"placeholder map", {phone(3, 30, 300)}, 1, kStatusModelMissing, "Unresolved temporary phoneme \"gone\""},
      {"no names object", {onOtherModel}, 1, kStatusModelMissing, "acousticmodel 1"},
      {"no part made", {phone(1, 30, 300)}, 1, kStatusModelMissing, "no nodes created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphPtr g(buildGraphFromArcs(c.nodes, {0}, {0}, {}));
    ErrorStatus status{};
    const nn_descript3* list[1] = {names.get()};
    applyAcousticModel(g.get(), list, c.models, 0, &status);
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.text, c.text);
  }
  // .pau -> f: f's first part has no model for .pau.
  GraphPtr g(buildGraphFromArcs({phone(0, 30, 300), phone(2, 30, 300)}, {0}, {1}, {{0, 1}}));
  ErrorStatus status{};
  expand(g.get(), names.get(), &status);
  EXPECT_EQ(status.code, kStatusInternal4);
  EXPECT_STREQ(status.text, "Error in applyAcousticModelInPlace(): phn 'f' leftPhn '.pau'\n");
}

TEST(AcousticExpansion, EmptyGraphStaysEmpty) {
  NamesPtr names(makeSampleNames());
  GraphPtr g(buildGraph({}));
  ErrorStatus status{};
  expand(g.get(), names.get(), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(g.get()->nodeCount, 0u);
}

TEST(AcousticExpansionCopy, LoopsRepeatsWordsAndLonePhonesAsTheMainStage) {
  NamesPtr names(makeSampleNames());
  // A phone loop after .pau; a at the start looping; a -> b -> a with a word
  // leading to c; a lone c; a lone two-part phone.
  GraphPtr loop(buildGraphFromArcs({phone(smp::kPau, 30, 500), phone(smp::kA, 60, 300)}, {0}, {1}, {{1, 1}, {0, 1}}));
  GraphPtr lead(buildGraphFromArcs({phone(smp::kA, 60, 300)}, {0}, {0}, {{0, 0}}));
  GraphPtr repeat(buildGraphFromArcs({phone(smp::kA, 60, 300), phone(smp::kB, 60, 300), phone(smp::kA, 60, 300),
                                      wordNode("w"), phone(smp::kC, 60, 300)},
                                     {0}, {2, 4}, {{0, 1}, {1, 2}, {0, 3}, {3, 4}}));
  GraphPtr lone(buildGraphFromArcs({phone(smp::kC, 40, 300)}, {0}, {0}, {}));
  for (std::uint16_t link : {0, 1}) {
    SCOPED_TRACE(link ? "links at entry" : "links at exit");
    expectCopyLikeMain(loop.get(), names.get(), link, false);
    expectCopyLikeMain(lead.get(), names.get(), link, false);
    expectCopyLikeMain(repeat.get(), names.get(), link, true);
    expectCopyLikeMain(lone.get(), names.get(), link, true);
  }
  NamesPtr two(makeTwoPartNames());
  GraphPtr d(buildGraphFromArcs({phone(1, 40, 300), wordNode("d")}, {0}, {0}, {{0, 1}}));
  expectCopyLikeMain(d.get(), two.get(), 0, true);
  GraphPtr empty(buildGraph({}));
  expectCopyLikeMain(empty.get(), two.get(), 0, true);
}

TEST(AcousticExpansionCopy, RefusesWithItsTextsAndLeavesThePhoneGraph) {
  // "e" has a first part only; "f" has no model for a left neighbour .pau,
  // "g" none for a right neighbour .pau; the lone two-part "h" has no exit
  // model for .pau; "gone" a placeholder for .pau, "bad" a map to no phone.
  NamesBuilder b;
  const std::uint16_t pau = b.base("pau"), e = b.base("e-l"), f = b.base("f"), fl = b.base("f-l"), gm = b.base("g"),
                      gr = b.base("g-r"), hl = b.base("h-l"), hr = b.base("h-r");
  b.standardExtras();
  b.phone(".pau", pau, 30, 500);
  b.phone("e", 0xFFFF, 30, 300, {e, e, e, e, e});
  b.phone("f", f, 30, 300, {0xFFFF, fl, fl, fl, fl});
  b.phone("g", gm, 30, 300, {}, {0xFFFF, gr, gr, gr, gr});
  b.phone("h", 0xFFFF, 30, 300, {hl, hl, hl, hl, hl}, {0xFFFF, hr, hr, hr, hr});
  b.placeholder("gone");
  b.map("bad", 4, 30, 300);
  NamesPtr names(b.build());
  names->maps[1].phone = 99;
  NodeInit onOtherModel = phone(0, 30, 300);
  onOtherModel.model = 1;
  NodeInit state = phone(0, 30, 300);
  state.flags = 0;
  struct Case {
    const char* what;
    std::vector<NodeInit> nodes;
    std::vector<std::uint32_t> entries, finals;
    std::vector<Arc> arcs;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"unknown unit", {phone(7, 30, 300)}, {0}, {0}, {}, kStatusModelMissing, "Unknown phoneme encountered"},
      {"all values zero", {phone(1, 0, 0)}, {0}, {0}, {}, kStatusModelMissing,
       "Unable to use phoneme with attributes (minDur,maxDur) all zero: e"},
      {"placeholder map", {phone(5, 30, 300)}, {0}, {0}, {}, kStatusModelMissing,
       "Unresolved temporary phoneme \"gone\""},
      {"map to no phone", {phone(6, 30, 300)}, {0}, {0}, {}, kStatusInternal3, "phnLut=99"},
      {"no names object", {onOtherModel}, {0}, {0}, {}, kStatusModelMissing, "acousticmodel 1"},
      {"no part made", {phone(1, 30, 300)}, {0}, {0}, {}, kStatusModelMissing, "no nodes created"},
      {"no left model", {phone(0, 30, 300), phone(2, 30, 300)}, {0}, {1}, {{0, 1}}, kStatusModelMissing,
       "this phone=f prev phone=.pau"},
      {"no right model", {phone(3, 30, 300), phone(0, 30, 300)}, {0}, {1}, {{0, 1}}, kStatusModelMissing,
       "this phone=g next phone=.pau"},
      {"no exit model", {phone(4, 30, 300)}, {0}, {0}, {}, kStatusModelMissing, "B. this phone=h next phone=.pau"},
      {"not a phone", {phone(0, 30, 300), state}, {0}, {1}, {{0, 1}}, kStatusInternal3,
       "node 1 is neither a phone nor a word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphPtr g(buildGraphFromArcs(c.nodes, c.entries, c.finals, c.arcs));
    const std::set<std::string> before = acceptedPhrases(g.get(), 4);
    const std::uint32_t count = g->nodeCount;
    ErrorStatus status{};
    const nn_descript3* list[1] = {names.get()};
    applyAcousticModelCopy(g.get(), list, 1, 0, &status);
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.text, c.text);
    EXPECT_EQ(g->nodeCount, count);
    EXPECT_EQ(acceptedPhrases(g.get(), 4), before);
    EXPECT_EQ(checkGraph(g.get()), "");
  }
  ErrorStatus status{};
  applyAcousticModelCopy(nullptr, nullptr, 0, 0, &status);
  EXPECT_EQ(status.code, kStatusParameter);
}

TEST(AcousticExpansion, StatePositionsAndSwaps) {
  NamesPtr names(makeSampleNames());
  EXPECT_EQ(triphone_statePosition(smp::kMAL1, names.get()), 0);
  EXPECT_EQ(triphone_statePosition(smp::kMA, names.get()), 1);
  EXPECT_EQ(triphone_statePosition(smp::kMAR0, names.get()), 2);
  EXPECT_EQ(triphone_statePosition(smp::kMBR1, names.get()), 2);  // full table, third block
  EXPECT_EQ(triphone_statePosition(smp::kMC, names.get()), 0);    // middle of a phone without a first part
  EXPECT_EQ(triphone_statePosition(smp::kMCR, names.get()), 1);
  EXPECT_EQ(triphone_statePosition(smp::kGarbage, names.get()), 0);

  // 0 -> 1 -> 2 with 1 -> 1: exchanging 0 and 2 reverses the chain's indices.
  GraphPtr g(buildGraphFromArcs({phone(1, 1, 1), phone(2, 1, 1), phone(3, 1, 1)}, {0}, {2}, {{0, 1}, {1, 1}, {1, 2}}));
  graph_swapNodes(g.get(), 0, 2);
  EXPECT_EQ(checkGraph(g.get()), "");  // all phone nodes: lists on both sides
  EXPECT_EQ(g.get()->nodes[0].id, 3u);
  EXPECT_EQ(g.get()->nodes[2].id, 1u);
  EXPECT_EQ(succOf(g.get(), 2), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(predOf(g.get(), 2), (std::vector<std::uint32_t>{kGraphStart}));
  EXPECT_EQ(succOf(g.get(), 1), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(predOf(g.get(), 1), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(succOf(g.get(), 0), (std::vector<std::uint32_t>{3}));
}

}  // namespace
