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

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/compile.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"
#include "support/graph_support.h"
#include "support/names_builder.h"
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

Strings applied(const std::vector<std::vector<std::uint32_t>>& words, const std::vector<RuleShape>& rules,
                std::int32_t* code = nullptr) {
  usearch_graph5* g = wordGraph(words);
  RuleSet rs(rules);
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  if (code) *code = status.code;
  Strings out;
  if (status.code == 0) {
    EXPECT_EQ(checkGraph(g, true), "");
    out = phoneSequences(g, 12, false);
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
  graphForm(g);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"9 3 <a>", "1 9 3 <b>"}));
  EXPECT_EQ(checkGraph(g, true), "");
  graph_destroy(g);
}

TEST(PhoneRuleMatch, ABackReferenceWantsTheSamePhoneAsTheBoundPosition) {
  // Drop the second of two equal phones 1 or 2.
  const RuleShape degeminate{{{1, 2}, {ref(0)}}, {ref(0)}};
  EXPECT_EQ(applied({{1, 1, 3}, {1, 2, 3}, {4, 2, 2}}, {degeminate}), (Strings{"1 3 <w0>", "1 2 3 <w1>", "4 2 <w2>"}));
  // A back-reference to a later position never matches.
  const RuleShape forward{{{ref(1)}, {1}}, {5}};
  EXPECT_EQ(applied({{1, 1}}, {forward}), (Strings{"1 1 <w0>"}));
}

TEST(PhoneRuleMatch, ABoundaryLastClassMatchesTheEndNeverAWordMarker) {
  const RuleShape finalDevoice{{{3}, {kHash}}, {4, kHash}};
  EXPECT_EQ(applied({{3, 3}}, {finalDevoice}), (Strings{"3 4 <w0>"}));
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
  RuleSet rs({{{{1}}, {7}, kPhoneRuleOptional}});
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
  graphForm(g);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 5 <w0>", "7 5 <w0>", "1 6 <w1>", "7 6 <w1>"}));
  graph_destroy(g);
}

TEST(PhoneRuleMatch, SequencesWhoseHashesAgreeModulo31ShareTheirBit) {
  // ids 1 and 32 give hashes 180 and 211, both 25 modulo 31.
  usearch_graph5* g = wordGraph({{1}, {32}});
  passForm(g);
  RuleSet rs({{{{1}}, {7}, kPhoneRuleOptional}, {{{32}}, {8}, kPhoneRuleOptional}}, 40);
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
  graphForm(g);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 2 <w0>"}));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) EXPECT_EQ(g->nodes[i].mark, 0u);
  graph_destroy(g);
}

// ---------------------------------------------------------------- rewriting

TEST(PhoneRuleRewrite, SubstitutionInsideAWordReplacesOrAddsTheMiddle) {
  const RuleShape rewrite{{{1}, {2}, {3}}, {1, 5, 3}};
  RuleShape optional = rewrite;
  optional.mode = kPhoneRuleOptional;
  EXPECT_EQ(applied({{1, 2, 3}, {4, 2, 3}}, {rewrite}), (Strings{"1 5 3 <w0>", "4 2 3 <w1>"}));
  EXPECT_EQ(applied({{1, 2, 3}, {4, 2, 3}}, {optional}), (Strings{"1 2 3 <w0>", "1 5 3 <w0>", "4 2 3 <w1>"}));
}

TEST(PhoneRuleRewrite, DeletingAWordFinalPhoneKeepsTheWordEnd) {
  const RuleShape drop{{{2}, {3}, {kHash}}, {2, kHash}};
  EXPECT_EQ(applied({{1, 2, 3}}, {drop}), (Strings{"1 2 <w0>"}));
  RuleShape optional = drop;
  optional.mode = kPhoneRuleOptional;
  EXPECT_EQ(applied({{1, 2, 3}}, {optional}), (Strings{"1 2 3 <w0>", "1 2 <w0>"}));
  const RuleShape dropFirst{{{kHash}, {1}, {2}}, {kHash, 2}};
  EXPECT_EQ(applied({{1, 2, 3}}, {dropFirst}), (Strings{"2 3 <w0>"}));
}

// Word 1 <wa> goes on to 2 <wb> or 5 <wc>; dropping a word-final 2 splits
// 1 from its other successor, and the split-off copy still ends word a.
TEST(PhoneRuleRewrite, APredecessorSplitOffForAWordEndKeepsItsOwnWordEnd) {
  std::vector<NodeInit> nodes = {phoneNode(1), phoneNode(2), phoneNode(5), wordNode("wa"), wordNode("wb"),
                                 wordNode("wc")};
  nodes[0].pred = {kGraphStart};
  nodes[0].succ = {3, 1, 2};
  nodes[1].pred = {0};
  nodes[1].succ = {4, 6};
  nodes[2].pred = {0};
  nodes[2].succ = {5, 6};
  usearch_graph5* g = buildGraph(nodes);
  RuleSet rs({{{{2}, {kHash}}, {kHash}}});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(checkGraph(g, true), "");
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 <wa>", "1 <wa> 5 <wc>"}));
  graph_destroy(g);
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
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 7 2 3 <w>", "4 2 3 <w>"}));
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
  RuleSet rs({{{{1}, {2}, {3}}, {1, 5, 3}, kPhoneRuleOptional}});
  Direct d;
  ASSERT_EQ(d.fire(g, rs, 0), 1);
  // The split-off copies and the new 5 merged back: four phones, and every
  // other slot waits on the free list.
  EXPECT_EQ(livePhones(g), 4u);
  EXPECT_EQ(d.work.freeList.count + livePhones(g) + 1, g->nodeCount);
  graphForm(g);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 2 3 <w>", "1 5 3 <w>"}));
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
  EXPECT_EQ(phoneSequences(g, 6, false), (Strings{"1 6 3 <w>", "1 6 6 3 <w>", "1 6 6 6 3 <w>", "1 6 6 6 6 3 <w>"}));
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
  RuleShape ignored{{{1}}, {2}, kPhoneRuleIgnored};
  EXPECT_EQ(applied({{1, 3}}, {ignored}), (Strings{"1 3 <w0>"}));
  // 1 -> 2 then 2 -> 4: the second sees the first's output; the reverse
  // order leaves the 2 made by the later rule alone.
  const RuleShape oneToTwo{{{1}}, {2}}, twoToFour{{{2}}, {4}};
  EXPECT_EQ(applied({{1, 3}}, {oneToTwo, twoToFour}), (Strings{"4 3 <w0>"}));
  EXPECT_EQ(applied({{1, 3}}, {twoToFour, oneToTwo}), (Strings{"2 3 <w0>"}));
}

TEST(PhoneRulePass, ARuleStartingAtTheBoundaryIsTriedAtTheStartUntilItStops) {
  const RuleShape prefix{{{kHash}, {1}}, {kHash, 9, 1}};
  EXPECT_EQ(applied({{1, 2}, {1, 3}, {2, 1}}, {prefix}), (Strings{"9 1 2 <w0>", "9 1 3 <w1>", "2 1 <w2>"}));
}

TEST(PhoneRulePass, ARuleThatMatchesItsOwnOutputStopsOnTheAppliedBits) {
  // Doubling a word-final 1 would go on for ever without the bits.
  const RuleShape lengthen{{{1}, {kHash}}, {1, 1, kHash}};
  const Strings out = applied({{2, 1}}, {lengthen});
  EXPECT_EQ(out, (Strings{"2 1 <w0> 1"}));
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
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 <w0>"}));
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
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 6 3 <w0>", "1 2 4 <w1>", "5 <w2>"}));
  graph_destroy(g);
}

// ---------------------------------------------------------------- random words against a string model

namespace model {

struct Token {
  std::uint32_t phone;
  std::string word;  // the word whose end hangs on this phone, or ""
};
using Word = std::vector<Token>;

// A rule the model knows: substitution a -> b between left and right
// context, deletion of a after left, or insertion of b between left and
// right; context 0 is the boundary. The contexts never hold a or b, so the
// matches of one rule do not interact except through deletion, which the
// model repeats until nothing matches.
struct Rule {
  enum Kind { kSubstitute, kDelete, kInsert } kind;
  std::uint32_t left, a, right, b;
  bool optional;
};

bool contextAt(const Word& w, long i, std::uint32_t c) {
  if (c == 0) return i < 0 || i >= static_cast<long>(w.size());
  return i >= 0 && i < static_cast<long>(w.size()) && w[i].phone == c;
}

// Every word one application of the rule makes from w.
std::vector<Word> once(const Rule& r, const Word& w) {
  std::vector<Word> out;
  const long n = static_cast<long>(w.size());
  if (r.kind == Rule::kInsert) {
    for (long i = -1; i < n; ++i) {
      if (!contextAt(w, i, r.left) || !contextAt(w, i + 1, r.right)) continue;
      if (r.left == 0 && r.right == 0) continue;
      Word v = w;
      v.insert(v.begin() + (i + 1), Token{r.b, ""});
      out.push_back(v);
    }
    return out;
  }
  for (long i = 0; i < n; ++i) {
    if (w[i].phone != r.a || !contextAt(w, i - 1, r.left)) continue;
    if (r.kind == Rule::kSubstitute) {
      // The start and the end are one value while rules run: a pattern
      // cannot bind both.
      if (!contextAt(w, i + 1, r.right) || (r.left == 0 && r.right == 0)) continue;
      Word v = w;
      v[i].phone = r.b;
      out.push_back(v);
    } else {
      Word v = w;
      if (!v[i].word.empty()) v[i - 1].word = v[i].word;  // the word end moves to the left context
      v.erase(v.begin() + i);
      out.push_back(v);
    }
  }
  return out;
}

std::string text(const Word& w) {
  std::string s;
  for (const Token& t : w) {
    if (!s.empty()) s += " ";
    s += std::to_string(t.phone);
    if (!t.word.empty()) s += " <" + t.word + ">";
  }
  return s;
}

// Optional: every word reachable by applications. Rewrite: the words in
// which nothing matches any more, applying at every match.
std::vector<Word> apply(const Rule& r, const std::vector<Word>& words) {
  std::vector<Word> out;
  std::set<std::string> seen;
  std::vector<Word> todo = words;
  while (!todo.empty()) {
    Word w = todo.back();
    todo.pop_back();
    const std::vector<Word> next = once(r, w);
    if (r.optional || next.empty())
      if (seen.insert(text(w)).second) out.push_back(w);
    for (const Word& v : next) todo.push_back(v);
  }
  return out;
}

}  // namespace model

RuleShape shapeOf(const model::Rule& r) {
  auto cls = [](std::uint32_t c) { return std::vector<std::uint16_t>{static_cast<std::uint16_t>(c)}; };
  auto val = [](std::uint32_t c) { return static_cast<std::uint16_t>(c); };
  RuleShape s;
  s.mode = r.optional ? kPhoneRuleOptional : kPhoneRuleRewrite;
  switch (r.kind) {
    case model::Rule::kSubstitute:
      s.pattern = {cls(r.left), cls(r.a), cls(r.right)};
      s.output = {val(r.left), val(r.b), val(r.right)};
      break;
    case model::Rule::kDelete:
      s.pattern = {cls(r.left), cls(r.a)};
      s.output = {val(r.left)};
      break;
    case model::Rule::kInsert:
      s.pattern = {cls(r.left), cls(r.right)};
      s.output = {val(r.left), val(r.b), val(r.right)};
      break;
  }
  return s;
}

TEST(PhoneRulePass, RandomWordListsGiveThePhoneStringsOfTheModel) {
  const unsigned seed = 5205;
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::vector<std::uint32_t>> words;
    std::vector<model::Word> modelWords;
    const std::uint32_t count = pick(1, 4);
    for (std::uint32_t w = 0; w < count; ++w) {
      std::vector<std::uint32_t> phones;
      model::Word mw;
      const std::uint32_t len = pick(1, 5);
      for (std::uint32_t k = 0; k < len; ++k) {
        phones.push_back(pick(1, 4));
        mw.push_back({phones.back(), k + 1 == len ? "w" + std::to_string(w) : ""});
      }
      words.push_back(phones);
      modelWords.push_back(mw);
    }
    std::vector<model::Rule> rules;
    const std::uint32_t ruleCount = pick(1, 2);
    for (std::uint32_t r = 0; r < ruleCount; ++r) {
      model::Rule rule{};
      rule.kind = static_cast<model::Rule::Kind>(pick(0, 2));
      rule.optional = pick(0, 1) == 1;
      rule.a = pick(1, 4);
      rule.b = pick(5, 6);
      auto context = [&](bool boundaryAllowed) {
        for (;;) {
          const std::uint32_t c = pick(boundaryAllowed ? 0 : 1, 4);
          if (c != rule.a || rule.kind == model::Rule::kInsert) return c;
        }
      };
      rule.left = context(rule.kind != model::Rule::kDelete);
      rule.right = context(true);
      if (rule.kind == model::Rule::kInsert && rule.left == 0 && rule.right == 0) rule.right = 1;
      rules.push_back(rule);
    }
    std::vector<model::Word> expectWords = modelWords;
    for (const model::Rule& r : rules) expectWords = model::apply(r, expectWords);
    Strings expected;
    for (const model::Word& w : expectWords) expected.insert(model::text(w));

    std::vector<RuleShape> shapes;
    for (const model::Rule& r : rules) shapes.push_back(shapeOf(r));
    std::int32_t code = -1;
    const Strings got = applied(words, shapes, &code);
    ASSERT_EQ(code, 0) << "seed " << seed << " round " << round;
    EXPECT_EQ(got, expected) << "seed " << seed << " round " << round;
    if (got != expected) {
      for (const model::Rule& r : rules)
        ADD_FAILURE() << "rule kind " << r.kind << " left " << r.left << " a " << r.a << " right " << r.right
                      << " b " << r.b << (r.optional ? " optional" : "");
      for (const model::Word& w : modelWords) ADD_FAILURE() << "word " << model::text(w);
      break;
    }
  }
}

// Arbitrary rules (back-references, boundaries, insertions, deletions,
// both modes) on word graphs with extra arcs and loops: the pass ends,
// within its bounds or with their status, and leaves a sound graph.
TEST(PhoneRulePass, ArbitraryRulesOnLoopingGraphsEndWithASoundGraph) {
  const unsigned seed = 2061;
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  int finished = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<std::uint32_t>> words(pick(1, 3));
    for (auto& w : words)
      for (std::uint32_t k = pick(1, 4); k > 0; --k) w.push_back(pick(1, 4));
    usearch_graph5* g = wordGraph(words);
    std::uint32_t phones = 0;
    for (const auto& w : words) phones += static_cast<std::uint32_t>(w.size());
    for (std::uint32_t e = pick(0, 3); e > 0; --e) graph_addEdge(g, pick(0, phones - 1), pick(0, phones - 1), 0);
    std::vector<RuleShape> shapes(pick(1, 3));
    for (RuleShape& r : shapes) {
      const std::uint32_t len = pick(1, 4);
      for (std::uint32_t k = 0; k < len; ++k) {
        std::vector<std::uint16_t> cls;
        for (std::uint32_t v = pick(1, 3); v > 0; --v) {
          const std::uint32_t kind = pick(0, 9);
          cls.push_back(kind == 0 ? kHash : kind == 1 ? ref(static_cast<std::uint16_t>(pick(0, 3)))
                                                      : static_cast<std::uint16_t>(pick(1, 5)));
        }
        r.pattern.push_back(cls);
      }
      for (std::uint32_t k = pick(0, 4); k > 0; --k) {
        const std::uint32_t kind = pick(0, 9);
        r.output.push_back(kind == 0 ? kHash : kind < 3 ? ref(static_cast<std::uint16_t>(pick(0, len - 1)))
                                                        : static_cast<std::uint16_t>(pick(1, 6)));
      }
      r.mode = pick(0, 1) ? kPhoneRuleOptional : kPhoneRuleRewrite;
    }
    RuleSet rs(shapes);
    ErrorStatus status{};
    applyPhoneRulesWithin(g, rs.ctx(), 0, 0, 400, 1u << 18, &status);
    ASSERT_TRUE(status.code == 0 || status.code == kStatusNoPhoneLeft || status.code == kStatusSizeOverflow)
        << "seed " << seed << " round " << round << " code " << status.code;
    if (status.code == 0) {
      ++finished;
      ASSERT_EQ(checkGraph(g, true), "") << "seed " << seed << " round " << round;
      bool marker = false;
      for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
        if (g->nodes[i].flags & kNodeNamed) marker = true;
        else ASSERT_FALSE(marker) << "seed " << seed << " round " << round;
      }
    }
    graph_destroy(g);
  }
  EXPECT_GT(finished, 1500);
}

TEST(PhoneRulePass, GrowthAndMatchWorkBeyondTheirBoundsStopWithAStatus) {
  // Optional vowel doubling everywhere grows the graph quickly.
  const std::vector<RuleShape> grow = {{{{1}}, {1, 1}, kPhoneRuleOptional}, {{{1}, {1}}, {1, 2, 1}, kPhoneRuleOptional}};
  for (const auto& [nodes, steps] : {std::pair<std::uint64_t, std::uint64_t>{6, 1u << 20}, {1u << 20, 3}}) {
    usearch_graph5* g = wordGraph({{1, 1, 1, 1}, {1, 1, 1}});
    RuleSet rs(grow);
    ErrorStatus status{};
    applyPhoneRulesWithin(g, rs.ctx(), 0, 0, nodes, steps, &status);
    EXPECT_EQ(status.code, kStatusSizeOverflow) << nodes << " " << steps;
    EXPECT_NE(std::string(status.text).find(steps == 3 ? "steps" : "nodes"), std::string::npos) << status.text;
    graph_destroy(g);
  }
}

TEST(PhoneRulePass, MarksLeftByAnEarlierStageDoNotRefuseMatches) {
  usearch_graph5* g = wordGraph({{1, 3}});
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) g->nodes[i].mark = 0xFFFFFFFFu;
  RuleSet rs({{{{1}}, {2}}});
  ErrorStatus status{};
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"2 3 <w0>"}));
  graph_destroy(g);
}

// Released slots in the middle of the node array: deletion renumbers every
// entry; compaction waits until the graph has more than doubled.
TEST(PhoneRuleCompaction, DeletesReleasedSlotsAndRunsOnlyPastTwiceTheThreshold) {
  // 0: 1, 1: released, 2: 2, 3: released, 4: marker; 0 -> 2 -> end.
  usearch_graph5* g = buildGraph({phoneNode(1), phoneNode(0), phoneNode(2), phoneNode(0), wordNode("w")});
  for (std::uint32_t r : {1u, 3u}) {
    g->nodes[r].flags = 0;
    g->nodes[r].id = B;
  }
  g->nodes[0].pred = edgeList_append(nullptr, 0, kGraphStart);
  g->nodes[0].predCount = 1;
  graph_addEdge(g, 0, 2, 0);
  g->nodes[2].succ = edgeList_append(g->nodes[2].succ, 0, 4);
  g->nodes[2].succ = edgeList_append(g->nodes[2].succ, 1, B);
  g->nodes[2].succCount = 2;
  Scratch<std::uint32_t> freeList;
  scratchPush(freeList, 3u);
  scratchPush(freeList, 1u);
  ErrorStatus status{};
  std::uint32_t threshold = 3;  // 5 nodes are not above 6
  graph_compactAndCheck(g, &freeList, &threshold, 0, &status);
  EXPECT_EQ(g->nodeCount, 5u);
  EXPECT_EQ(freeList.count, 2u);
  threshold = 2;
  graph_compactAndCheck(g, &freeList, &threshold, 0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(freeList.count, 0u);
  EXPECT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(threshold, 3u);
  EXPECT_EQ(succOf(g, 1), (std::vector<std::uint32_t>{2, B}));  // the marker first, the end as the boundary
  graphForm(g);
  EXPECT_EQ(phoneSequences(g, 12, false), (Strings{"1 2 <w>"}));
  graph_destroy(g);
  scratchFree(freeList);
}

// The pass on what the grammar compiler and word-to-phone expansion make:
// a z that ends word a or b becomes n before the w of word c, across the
// word boundary, with the new phone's durations from the names object.
TEST(PhoneRulePass, RewritesAcrossWordsOfAnExpandedGrammar) {
  const std::vector<std::string> phones = {".", ".pau", "x", "y", "z", "w", "n"};
  std::vector<StubUnit> units;
  for (const std::string& p : phones) units.push_back({p, 10, 200});
  nn_descript3* names = makeJoinedStubNames(units);
  std::vector<usearch_graph5*> prons;
  ErrorStatus status{};
  for (const auto& [word, pron] : std::vector<std::pair<const char*, const char*>>{{"a", "x z"}, {"b", "y z"}, {"c", "w"}}) {
    prons.push_back(buildWord(pron, word, names, 0, &status));
    ASSERT_EQ(status.code, 0) << status.text;
  }
  usearch_graph5* words = compileGrammar("g = (a | b) c;", 0, nullptr, nullptr, &status);
  ASSERT_NE(words, nullptr) << status.text;
  usearch_graph5* g = expandWordsToPhones(words, prons.data(), 3, 0, 0, &status);
  ASSERT_NE(g, nullptr) << status.text;
  const Strings before = phoneSequences(g, 12, false, phones);
  EXPECT_EQ(before, (Strings{"x z <a> w <c>", "y z <b> w <c>"}));
  RuleSet rs({{{{4}, {5}}, {6, 5}}});
  rs.context.names = names;
  applyPhoneRules(g, rs.ctx(), 0, 0, &status);
  ASSERT_EQ(status.code, 0) << status.text;
  EXPECT_EQ(checkGraph(g, true), "");
  EXPECT_EQ(phoneSequences(g, 12, false, phones), (Strings{"x n <a> w <c>", "y n <b> w <c>"}));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if ((g->nodes[i].flags & kNodePhone) && g->nodes[i].id == 6) {
      EXPECT_EQ(g->nodes[i].values[kNodeMinDur], 10);
      EXPECT_EQ(g->nodes[i].values[kNodeMaxDur], 200);
    }
  graph_destroy(g);
  graph_destroy(words);
  for (usearch_graph5* p : prons) graph_destroy(p);
  Descript3_destroy(names);
}

}  // namespace
