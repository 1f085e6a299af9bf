// Phone rewrite rules: matching on hand-made rule sets (direct calls), the
// rewrites they make (accepted phone strings before and after, word ends
// included), the pass with its refusals and bounds, and random word lists
// against a string model of the rules.
#include "grammar/phonerule.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"
#include "support/phone_rule_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Strings = std::set<std::string>;
constexpr std::uint32_t B = kPhoneRuleBoundary;

// The pass's convention: end entries become the boundary.
void passForm(usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k)
      if (g->nodes[i].succ[k] >= g->nodeCount) g->nodes[i].succ[k] = B;
}

// Back to ends as the node count, for checkGraph.
void graphForm(usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k)
      if (g->nodes[i].succ[k] == B) g->nodes[i].succ[k] = g->nodeCount;
}

// Live nodes: neither released (flags 0) nor markers.
std::uint32_t livePhones(const usearch_graph5* g) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodePhone) ++n;
  return n;
}

struct Direct {
  PhoneRuleWork work{};
  Direct() { phoneRuleWork_init(&work, 8, 1u << 20); }
  ~Direct() { phoneRuleWork_free(&work); }
  int fire(usearch_graph5* g, RuleSet& rs, std::uint32_t node, std::uint16_t rule = 0, std::uint16_t model = 0) {
    return phoneRule_matchAndRewrite(g, node, rule, rs.ctx(), &work, 0, model);
  }
};

Strings applied(const std::vector<std::vector<std::uint32_t>>& words, const std::vector<RuleSpec>& rules,
                std::int32_t* code = nullptr) {
  usearch_graph5* g = wordGraph(words);
  RuleSet rs(rules);
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  if (code) *code = status.code;
  Strings out;
  if (status.code == 0) {
    EXPECT_EQ(checkGraph(g, true), "");
    out = phoneStrings(g);
  }
  graph_destroy(g);
  return out;
}

// ---------------------------------------------------------------- matching

TEST(PhoneRuleMatch, ABoundaryFirstClassMatchesAtTheGraphStartAndBeforeAnotherModel) {
  // 2 at the start of a word, and 2 after a phone of model 1.
  usearch_graph5* g = buildGraph({phoneNode(2), phoneNode(3), phoneNode(1), phoneNode(2), phoneNode(3),
                                  wordNode("a"), wordNode("b")});
  auto link = [&](std::uint32_t a, std::uint32_t b) { graph_addEdge(g, a, b, 0); };
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  link(0, 1);
  g->nodes[2].model = 1;
  g->nodes[2].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[2].predCount = 1;
  link(2, 3);
  link(3, 4);
  for (std::uint32_t last : {1u, 4u}) {
    g->nodes[last].succ = edgeList_append(g->nodes[last].succ, g->nodes[last].succCount, last == 1 ? 5 : 6);
    ++g->nodes[last].succCount;
    g->nodes[last].succ = edgeList_append(g->nodes[last].succ, g->nodes[last].succCount, B);
    ++g->nodes[last].succCount;
  }
  passForm(g);
  RuleSet rs({{{{kHash}, {2}}, {ref(0), 9}}});
  Direct d;
  EXPECT_EQ(d.fire(g, rs, B), 1);                  // start, then node 0
  EXPECT_EQ(d.fire(g, rs, 2), 1);                  // the phone of model 1 stands for the boundary
  EXPECT_EQ(d.fire(g, rs, 3), 0);                  // 2 itself is no boundary
  EXPECT_EQ(phoneStrings(g), (Strings{"9 3|a", "1@1 9 3|b"}));
  graphForm(g);
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);
}

TEST(PhoneRuleMatch, ABackReferenceWantsTheSamePhoneAsTheBoundPosition) {
  // Drop the second of two equal phones 1 or 2.
  const RuleSpec degeminate{{{1, 2}, {ref(0)}}, {ref(0)}};
  EXPECT_EQ(applied({{1, 1, 3}, {1, 2, 3}, {4, 2, 2}}, {degeminate}), (Strings{"1 3|w0", "1 2 3|w1", "4 2|w2"}));
  // A back-reference to a later position never matches.
  const RuleSpec forward{{{ref(1)}, {1}}, {5}};
  EXPECT_EQ(applied({{1, 1}}, {forward}), (Strings{"1 1|w0"}));
}

TEST(PhoneRuleMatch, ABoundaryLastClassMatchesTheEndNeverAWordMarker) {
  const RuleSpec finalDevoice{{{3}, {kHash}}, {4, kHash}};
  EXPECT_EQ(applied({{3, 3}}, {finalDevoice}), (Strings{"3 4|w0"}));
  // 3 ends word a and 5 follows it: the marker after 3 is no boundary.
  usearch_graph5* g = buildGraph({phoneNode(3), phoneNode(5), wordNode("a"), wordNode("b")});
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  g->nodes[0].succ = edgeList_append(nullptr, 0, 2);
  g->nodes[0].succCount = 1;
  graph_addEdge(g, 0, 1, 0);
  g->nodes[1].succ = edgeList_append(nullptr, 0, 3);
  g->nodes[1].succCount = 1;
  g->nodes[1].succ = edgeList_append(g->nodes[1].succ, 1, B);
  g->nodes[1].succCount = 2;
  RuleSet rs({finalDevoice});
  Direct d;
  EXPECT_EQ(d.fire(g, rs, 0), 0);
  graph_destroy(g);
}

TEST(PhoneRuleMatch, AnAppliedRuleIsRefusedOnItsPathUntilEveryNodeIsFresh) {
  // Optional 1 -> 7 on two words that both start with 1 (separate nodes).
  usearch_graph5* g = wordGraph({{1, 5}, {1, 6}});
  passForm(g);
  RuleSet rs({{{{1}}, {7}, kRuleOptional}});
  Direct d;
  EXPECT_EQ(d.fire(g, rs, 0), 1);
  const std::uint32_t bit = g->nodes[0].mark;
  EXPECT_NE(bit, 0u);
  EXPECT_EQ(bit & (bit - 1), 0u);  // one bit
  EXPECT_EQ(d.fire(g, rs, 0), 0);  // same path: refused
  // The other word's 1 carries the bit already (as another sequence with
  // the same hash modulo 31 would leave it): refused too.
  g->nodes[2].mark = bit;
  EXPECT_EQ(d.fire(g, rs, 2), 0);
  g->nodes[2].mark = 0;
  EXPECT_EQ(d.fire(g, rs, 2), 1);
  EXPECT_EQ(phoneStrings(g), (Strings{"1 5|w0", "7 5|w0", "1 6|w1", "7 6|w1"}));
  graph_destroy(g);
}

TEST(PhoneRuleMatch, SequencesWhoseHashesAgreeModulo31ShareTheirBit) {
  // ids 1 and 32 give hashes 180 and 211, both 25 modulo 31.
  usearch_graph5* g = wordGraph({{1}, {32}});
  passForm(g);
  RuleSet rs({{{{1}}, {7}, kRuleOptional}, {{{32}}, {8}, kRuleOptional}}, 40);
  Direct d;
  ASSERT_EQ(d.fire(g, rs, 0, 0), 1);
  EXPECT_EQ(g->nodes[0].mark, 1u << 25);
  g->nodes[1].mark = g->nodes[0].mark;
  EXPECT_EQ(d.fire(g, rs, 1, 1), 0);
  graph_destroy(g);
}

TEST(PhoneRuleMatch, APatternThatWouldBindASelfLoopNodeTwiceIsRefused) {
  usearch_graph5* g = buildGraph({phoneNode(1), wordNode("a")});
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  graph_addEdge(g, 0, 0, 0);
  g->nodes[0].succ = edgeList_append(g->nodes[0].succ, g->nodes[0].succCount, B);
  ++g->nodes[0].succCount;
  RuleSet rs({{{{1}, {1}}, {1, 2, 1}}});
  Direct d;
  EXPECT_EQ(d.fire(g, rs, 0), 0);
  EXPECT_EQ(g->nodes[0].mark, 0u);  // a refused match leaves the marks alone
  EXPECT_EQ(g->nodeCount, 2u);
  graph_destroy(g);
}

TEST(PhoneRuleMatch, RulesTheGraphCannotHoldAreRefused) {
  usearch_graph5* g = wordGraph({{1, 2}});
  passForm(g);
  RuleSet rs({
      {{{1}, {2}}, {1, 2}},              // the output repeats the pattern
      {{{1}}, {kHash}},                  // a new node cannot be the boundary
      {{{1}}, {ref(3)}},                 // a back-reference past the pattern
      {{{1}}, {99}},                     // a phone the set does not have
      {{{kHash}, {1}}, {2, 1}},          // the boundary itself would be rewritten
      {{{99}}, {2}},                     // a class value past the phones matches nothing
  });
  Direct d;
  for (std::uint16_t r = 0; r < 6; ++r) EXPECT_EQ(d.fire(g, rs, r == 4 ? B : 0, r), 0) << "rule " << r;
  EXPECT_EQ(phoneStrings(g), (Strings{"1 2|w0"}));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) EXPECT_EQ(g->nodes[i].mark, 0u);
  graph_destroy(g);
}

// ---------------------------------------------------------------- rewriting

TEST(PhoneRuleRewrite, SubstitutionInsideAWordReplacesOrAddsTheMiddle) {
  const RuleSpec rewrite{{{1}, {2}, {3}}, {1, 5, 3}};
  RuleSpec optional = rewrite;
  optional.mode = kRuleOptional;
  EXPECT_EQ(applied({{1, 2, 3}, {4, 2, 3}}, {rewrite}), (Strings{"1 5 3|w0", "4 2 3|w1"}));
  EXPECT_EQ(applied({{1, 2, 3}, {4, 2, 3}}, {optional}), (Strings{"1 2 3|w0", "1 5 3|w0", "4 2 3|w1"}));
}

TEST(PhoneRuleRewrite, DeletingAWordFinalPhoneKeepsTheWordEnd) {
  const RuleSpec drop{{{2}, {3}, {kHash}}, {2, kHash}};
  EXPECT_EQ(applied({{1, 2, 3}}, {drop}), (Strings{"1 2|w0"}));
  RuleSpec optional = drop;
  optional.mode = kRuleOptional;
  EXPECT_EQ(applied({{1, 2, 3}}, {optional}), (Strings{"1 2 3|w0", "1 2|w0"}));
  const RuleSpec dropFirst{{{kHash}, {1}, {2}}, {kHash, 2}};
  EXPECT_EQ(applied({{1, 2, 3}}, {dropFirst}), (Strings{"2 3|w0"}));
}

TEST(PhoneRuleRewrite, InsertionBeforeASharedNodeTakesOnlyTheMatchedPath) {
  // One word with two pronunciations 1 2 3 and 4 2 3 sharing "2 3".
  usearch_graph5* g = buildGraph({phoneNode(1), phoneNode(4), phoneNode(2), phoneNode(3), wordNode("w")});
  for (std::uint32_t e : {0u, 1u}) {
    g->nodes[e].pred = edgeList_append(nullptr, 0, kGraphStart);
    g->nodes[e].predCount = 1;
    graph_addEdge(g, e, 2, 0);
  }
  graph_addEdge(g, 2, 3, 0);
  g->nodes[3].succ = edgeList_append(g->nodes[3].succ, g->nodes[3].succCount, 4);
  ++g->nodes[3].succCount;
  g->nodes[3].succ = edgeList_append(g->nodes[3].succ, g->nodes[3].succCount, 5);
  ++g->nodes[3].succCount;
  RuleSet rs({{{{1}, {2}}, {1, 7, 2}}});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(checkGraph(g, true), "");
  EXPECT_EQ(phoneStrings(g), (Strings{"1 7 2 3|w", "4 2 3|w"}));
  graph_destroy(g);
}

TEST(PhoneRuleRewrite, ANewNodeEqualToANeighbourIsMergedIntoIt) {
  // 1 -> {2, 5} -> 3: the optional 2 -> 5 makes a node equal to the 5 there.
  usearch_graph5* g = buildGraph({phoneNode(1), phoneNode(2), phoneNode(5), phoneNode(3), wordNode("w")});
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  for (std::uint32_t m : {1u, 2u}) {
    graph_addEdge(g, 0, m, 0);
    graph_addEdge(g, m, 3, 0);
  }
  g->nodes[3].succ = edgeList_append(g->nodes[3].succ, g->nodes[3].succCount, 4);
  ++g->nodes[3].succCount;
  g->nodes[3].succ = edgeList_append(g->nodes[3].succ, g->nodes[3].succCount, B);
  ++g->nodes[3].succCount;
  RuleSet rs({{{{1}, {2}, {3}}, {1, 5, 3}, kRuleOptional}});
  Direct d;
  ASSERT_EQ(d.fire(g, rs, 0), 1);
  // The split-off copies and the new 5 merged back: four phones, and every
  // other slot waits on the free list.
  EXPECT_EQ(livePhones(g), 4u);
  EXPECT_EQ(d.work.freeList.count + livePhones(g) + 1, g->nodeCount);
  EXPECT_EQ(phoneStrings(g), (Strings{"1 2 3|w", "1 5 3|w"}));
  graphForm(g);
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);
}

TEST(PhoneRuleRewrite, AMiddleThatLoopsBackToItselfMakesALoopingChain) {
  // 1 -> 2 (self-loop) -> 3: rewriting 2 to 6 keeps the loop on the 6.
  usearch_graph5* g = buildGraph({phoneNode(1), phoneNode(2), phoneNode(3), wordNode("w")});
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  graph_addEdge(g, 0, 1, 0);
  graph_addEdge(g, 1, 1, 0);
  graph_addEdge(g, 1, 2, 0);
  g->nodes[2].succ = edgeList_append(g->nodes[2].succ, g->nodes[2].succCount, 3);
  ++g->nodes[2].succCount;
  g->nodes[2].succ = edgeList_append(g->nodes[2].succ, g->nodes[2].succCount, 4);
  ++g->nodes[2].succCount;
  RuleSet rs({{{{2}}, {6}}});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(checkGraph(g, true), "");
  EXPECT_EQ(phoneStrings(g, 6), (Strings{"1 6 3|w", "1 6 6 3|w", "1 6 6 6 3|w", "1 6 6 6 6 3|w"}));
  graph_destroy(g);
}

// ---------------------------------------------------------------- the pass

TEST(PhoneRulePass, AGraphWithoutPhonesFailsWithStatus33) {
  RuleSet rs({{{{1}}, {2}}});
  usearch_graph5* g = buildGraph({wordNode("w")});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, kStatusNoPhoneLeft);
  EXPECT_STREQ(status.text, "");
  char text[kErrorTextCapacity];
  grammarErrorText(text, &status);
  EXPECT_STREQ(text, "Unknown syntax error");
  graph_destroy(g);
  usearch_graph5* empty = buildGraph({});
  applyPhoneRules(empty, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, kStatusNoPhoneLeft);
  graph_destroy(empty);
  // Deleting the only phone leaves none at the last compaction.
  std::int32_t code = 0;
  applied({{1}}, {{{{1}, {kHash}}, {kHash}}}, &code);
  EXPECT_EQ(code, kStatusNoPhoneLeft);
}

TEST(PhoneRulePass, IgnoredRulesNeverFireAndRulesRunInOrder) {
  RuleSpec ignored{{{1}}, {2}, kRuleIgnored};
  EXPECT_EQ(applied({{1, 3}}, {ignored}), (Strings{"1 3|w0"}));
  // 1 -> 2 then 2 -> 4: the second sees the first's output; the reverse
  // order leaves the 2 made by the later rule alone.
  const RuleSpec oneToTwo{{{1}}, {2}}, twoToFour{{{2}}, {4}};
  EXPECT_EQ(applied({{1, 3}}, {oneToTwo, twoToFour}), (Strings{"4 3|w0"}));
  EXPECT_EQ(applied({{1, 3}}, {twoToFour, oneToTwo}), (Strings{"2 3|w0"}));
}

TEST(PhoneRulePass, ARuleStartingAtTheBoundaryIsTriedAtTheStartUntilItStops) {
  const RuleSpec prefix{{{kHash}, {1}}, {kHash, 9, 1}};
  EXPECT_EQ(applied({{1, 2}, {1, 3}, {2, 1}}, {prefix}), (Strings{"9 1 2|w0", "9 1 3|w1", "2 1|w2"}));
}

TEST(PhoneRulePass, ARuleThatMatchesItsOwnOutputStopsOnTheAppliedBits) {
  // Doubling a word-final 1 would go on for ever without the bits.
  const RuleSpec lengthen{{{1}, {kHash}}, {1, 1, kHash}};
  const Strings out = applied({{2, 1}}, {lengthen});
  EXPECT_EQ(out, (Strings{"2 1|w0 1"}));
}

TEST(PhoneRulePass, RefusesAMissingGraphOrContextAndWordStartMarkers) {
  RuleSet rs({{{{1}}, {2}}});
  usearch_graph5* g = wordGraph({{1}});
  ErrorStatus status{};
  applyPhoneRules(nullptr, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  applyPhoneRules(g, nullptr, 0, 0, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  applyPhoneRules(g, rs.ctx(), 1, 0, &status);
  EXPECT_EQ(status.code, kStatusParameter);
  EXPECT_EQ(phoneStrings(g), (Strings{"1|w0"}));
  graph_destroy(g);
}

TEST(PhoneRulePass, LeavesAPhoneGraphWithMarkersLastAndEndsAsTheNodeCount) {
  usearch_graph5* g = wordGraph({{1, 2, 3}, {1, 2, 4}, {5}});
  RuleSet rs({{{{2}, {3}}, {6, 3}}});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  ASSERT_EQ(status.code, 0);
  ASSERT_EQ(checkGraph(g, true), "");
  bool marker = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    if (n.flags & kNodeNamed) {
      marker = true;
      EXPECT_EQ(n.succCount + n.predCount, 0u);
      continue;
    }
    EXPECT_FALSE(marker) << "phone " << i << " after a marker";
    for (std::uint32_t k = 0; k < n.succCount; ++k) EXPECT_LE(n.succ[k], g->nodeCount);
    for (std::uint32_t k = 1; k < n.succCount; ++k) EXPECT_LT(n.succ[k - 1], n.succ[k]);
  }
  EXPECT_EQ(phoneStrings(g), (Strings{"1 6 3|w0", "1 2 4|w1", "5|w2"}));
  graph_destroy(g);
}

}  // namespace
