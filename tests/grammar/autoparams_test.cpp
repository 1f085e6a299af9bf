// Automatic phrase-spotting values: the syllable estimate on hand-made phone
// graphs, checked against rows of the operating-point table worked out by
// hand, the graphs that must stay untouched, and the table's transcription.
#include "grammar/autoparams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acoustic/names.h"
#include "grammar/graph.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;

// Units: 0 "t", 1 "a1", 2 "k", 3 "i", 4 "oe-T:", 5 "x7"; tied unit 6 "aI".
enum Unit : std::uint32_t { T, A1, K, I, OE, X7, AI, BEYOND = 7 };

// Builds a fresh names object for each test and releases it afterwards. Tests pass it as a list of
// length 1, so a node whose model is not 0 has no names to be looked up in.
class AutoParams : public ::testing::Test {
 protected:
  void SetUp() override {
    NamesBuilder b;
    const std::uint16_t m = b.base("m");
    // Unit numbers follow the order of insertion, so this list has to keep the order of the Unit
    // enum; the tied unit is added after the six phones and becomes number 6.
    for (const char* name : {"t", "a1", "k", "i", "oe-T:", "x7"}) b.phone(name, m, 10, 100);
    b.map("aI", 1, 10, 100);
    names_ = b.build();
  }
  void TearDown() override { Descript3_destroy(names_); }
  nn_descript3* names_ = nullptr;
};

struct Phrase {
  std::vector<std::uint32_t> units;
  // Written negated into the garbage value: slot 1 becomes -1, slot 2 becomes -2.
  std::int16_t slot = 1;
};

// A phone graph of phrases, each a chain from an entry to a final node, the
// last node naming a word marker; garbage -slot and prior 25 ask for
// automatic values.
usearch_graph5* phraseGraph(const std::vector<Phrase>& phrases) {
  std::vector<NodeInit> nodes;
  std::vector<std::uint32_t> entries, finals;
  std::vector<Arc> arcs;
  std::vector<std::int16_t> slots;
  for (const Phrase& p : phrases)
    for (std::size_t k = 0; k < p.units.size(); ++k) {
      // Taken before the push, so i is the new node's own index. Phone nodes fill the graph from 0
      // without gaps, which keeps slots[i] in step with nodes[i].
      const auto i = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back(phoneNode(p.units[k]));
      slots.push_back(p.slot);
      // Arcs join a unit only to the one before it in its own phrase, so phrases stay separate
      // chains; a phrase of one unit is entry and final at once.
      if (k == 0) entries.push_back(i);
      else arcs.push_back({i - 1, i});
      if (k + 1 == p.units.size()) finals.push_back(i);
    }
  // The marker's index is fixed before it is appended, because the final nodes must name it as
  // successor first. It lies right behind the last phone node.
  const auto word = static_cast<std::uint32_t>(nodes.size());
  for (auto f : finals) nodes[f].succ.push_back(word);
  nodes.push_back(wordNode("w"));
  usearch_graph5* g = buildGraphFromArcs(nodes, entries, finals, arcs);
  // Runs over slots, not nodes, so the word marker keeps its own values.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Node values are unsigned 16-bit fields: -1 is held as 65535 and must be cast back to int16_t
    // when read, as valuesOf does.
    g->nodes[i].values[kNodeGarbage] = static_cast<std::uint16_t>(-slots[i]);
    g->nodes[i].values[kNodePrior] = 25;
  }
  return g;
}

struct Row {
  std::int16_t prior, garbage, durW;
};

Row valuesOf(const usearch_graph5* g, std::uint32_t i) {
  return {static_cast<std::int16_t>(g->nodes[i].values[kNodePrior]),
          static_cast<std::int16_t>(g->nodes[i].values[kNodeGarbage]),
          static_cast<std::int16_t>(g->nodes[i].values[kNodeDurW])};
}

// Checks the half-open range from..to, so from == to checks nothing. The expectations do not stop
// the test, so each differing node is reported.
void expectRow(const usearch_graph5* g, std::uint32_t from, std::uint32_t to, Row want, const std::string& what) {
  for (std::uint32_t i = from; i < to; ++i) {
    const Row got = valuesOf(g, i);
    EXPECT_EQ(got.prior, want.prior) << what << " node " << i;
    EXPECT_EQ(got.garbage, want.garbage) << what << " node " << i;
    EXPECT_EQ(got.durW, want.durW) << what << " node " << i;
  }
}

// The variant 0 rows for 1, 2, 3 and 17 syllables, without their last two columns; the table test
// at the end holds the same figures.
constexpr Row kOne = {-520, 500, 66}, kTwo = {-860, 600, 553}, kThree = {-360, 500, 644},
              kSeventeen = {-220, 500, 86};

// Negative values count from the multiple below: -15 is -20 + 5 and passes, while -5 is -20 + 15
// and fails. A plain v % 20 == 5 would miss -15, since C++ gives -15 there.
TEST(AutoPrior, AcceptsValuesFiveAboveAMultipleOfTwenty) {
  for (std::int32_t v : {25, 5, -15, 45, -35}) EXPECT_EQ(isAutoPrior(v), 1) << v;
  for (std::int32_t v : {30, 0, 24, -5, 26}) EXPECT_EQ(isAutoPrior(v), 0) << v;
}

TEST_F(AutoParams, VowelsByUnitOrTiedNameWithoutTheirStressDigit) {
  usearch_graph5* g = phraseGraph({{{T, A1, K, I, OE, X7, AI, BEYOND, A1}}});
  // Node 8 has the unit a1, a vowel, but its model lies past the list of one, so the expected
  // answer is 0.
  g->nodes[8].model = 1;  // a model without a names object
  const nn_descript3* list[] = {names_};
  const int expect[] = {0, 1, 0, 1, 1, 0, 1, 0, 0};
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(isVowelPhone(g, list, 1, i), expect[i]) << i;
  graph_destroy(g);
}

// Syllables are averaged over the phrases of one slot only. In "slots apart", slot 1 has 1
// syllable and slot 2 has 3, and each takes its own row; averaged together they would give 2 and
// the wrong row for both.
TEST_F(AutoParams, PhrasesTakeTheRowOfTheirSlotsAverageSyllableCount) {
  const nn_descript3* list[] = {names_};
  struct Case {
    const char* what;
    std::vector<Phrase> phrases;
    std::uint32_t slotOneNodes;  // the leading nodes of slot 1 come first
    Row slotOne;
    Row slotTwo;
  };
  // Twenty lies beyond the largest syllable count in the table, 17; nine is a count with several
  // variants, so the rate decides between them.
  const std::vector<std::uint32_t> twenty(20, A1), nine(9, I);
  const Case cases[] = {
      {"one vowel phone", {{{A1}}}, 1, kOne, {}},
      {"two vowels among consonants", {{{T, A1, K, I}}}, 4, kTwo, {}},
      {"no vowel rounds to 0 and takes the 1-syllable rows", {{{T, K}}}, 2, kOne, {}},
      {"twenty vowels take the 17-syllable rows", {{twenty}}, 20, kSeventeen, {}},
      {"phrases 1 and 4 average 2.5, rounded to 3", {{{A1}}, {{A1, I, AI, OE}}}, 5, kThree, {}},
      {"slots apart", {{{A1}}, {{A1, I, OE}, 2}}, 1, kOne, kThree},
      {"nine syllables, rate 0: the default row", {{nine}}, 9, {-300, 550, 656}, {}},
  };
  for (const Case& c : cases) {
    // The call writes its results into the nodes, so each case needs a new graph; on a used one
    // the values would no longer ask for automatic ones.
    usearch_graph5* g = phraseGraph(c.phrases);
    setAutoPhraseParams(g, list, 1, 0);
    expectRow(g, 0, c.slotOneNodes, c.slotOne, c.what);
    // Counts the nodes before the first word marker. phraseGraph puts one at the end, which stops
    // the loop.
    std::uint32_t leading = 0;
    while (!(g->nodes[leading].flags & kNodeNamed)) ++leading;
    // Skipped when slot 1 covers all leading nodes, so the empty slotTwo rows of those cases are
    // never compared.
    if (leading > c.slotOneNodes) expectRow(g, c.slotOneNodes, leading, c.slotTwo, c.what);
    graph_destroy(g);
  }
}

TEST_F(AutoParams, AJoiningNodeDividesItsOwnVowelToo) {
  // 0 a1 -> 1 a1 -> 2 a1 -> 4 a1 and 3 t -> 4: est(4) = (1 + 3 + 0) / 2 = 2,
  // the 2-syllable row (not 1 + 3/2 rounded to 3).
  std::vector<NodeInit> nodes = {phoneNode(A1), phoneNode(A1), phoneNode(A1), phoneNode(T), phoneNode(A1),
                                 wordNode("w")};
  nodes[4].succ.push_back(5);
  usearch_graph5* g = buildGraphFromArcs(nodes, {0, 3}, {4}, {{0, 1}, {1, 2}, {2, 4}, {3, 4}});
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Slot 1 again, but with -15 as the prior: another value that asks for an automatic one, so 25
    // is not the only trigger.
    g->nodes[i].values[kNodeGarbage] = static_cast<std::uint16_t>(-1);
    g->nodes[i].values[kNodePrior] = static_cast<std::uint16_t>(-15);
  }
  const nn_descript3* list[] = {names_};
  setAutoPhraseParams(g, list, 1, 0);
  expectRow(g, 0, 5, kTwo, "join");
  graph_destroy(g);
}

TEST_F(AutoParams, ARateChoosesTheRowWhoseFiguresLieClosest) {
  // Nine syllables. |col6/100 - col5 x maxSlot x rate / 3600| by hand:
  // rate 1: variant 9 (1800, 452) 4.02 beats the default (534, 482) 4.67;
  // rate 36: variant 7 (486, 512) 0.26 beats the default 0.52;
  // rate 3600: variant 1 (47, 994) 37.06 beats every larger col5.
  // With a second slot, maxSlot 2 and rate 18 weigh like rate 36.
  const nn_descript3* list[] = {names_};
  // Traced for rate 36 and slot 1: variant 7 gives 486 x 36 / 3600 = 4.86 against 5.12, a distance
  // of 0.26; the default gives 5.34 against 4.82, a distance of 0.52.
  struct Case {
    std::uint16_t rate;
    bool secondSlot;
    Row want;
  };
  const std::vector<std::uint32_t> nine(9, I);
  for (const Case& c : {Case{1, false, {-100, 550, 74}}, Case{36, false, {-440, 550, 225}},
                        Case{3600, false, {-380, 500, 58}}, Case{18, true, {-440, 550, 225}}}) {
    std::vector<Phrase> phrases = {{nine}};
    // One phrase in slot 2 is enough to raise maxSlot for the whole graph: 2 x 18 weighs as 1 x
    // 36. Its own node, number 9, is outside the range checked below.
    if (c.secondSlot) phrases.push_back({{A1}, 2});
    usearch_graph5* g = phraseGraph(phrases);
    setAutoPhraseParams(g, list, 1, c.rate);
    expectRow(g, 0, 9, c.want, "rate " + std::to_string(c.rate));
    graph_destroy(g);
  }
}

TEST_F(AutoParams, GraphsThatDoNotAskOrCannotBeEstimatedStayUntouched) {
  const nn_descript3* list[] = {names_};
  struct Case {
    const char* what;
    void (*change)(usearch_graph5*);
  };
  // Each change spoils one thing in the graph a1 -> i -> word. Where only node 1 stops asking,
  // node 0 still asks but must stay as it was too: the graph is filled in whole or not at all.
  const Case cases[] = {
      {"a grammar garbage of 300", [](usearch_graph5* g) { g->nodes[1].values[kNodeGarbage] = 300; }},
      {"a garbage of 0", [](usearch_graph5* g) { g->nodes[1].values[kNodeGarbage] = 0; }},
      {"a prior of 30", [](usearch_graph5* g) { g->nodes[1].values[kNodePrior] = 30; }},
      {"a cycle among the leading nodes",
       [](usearch_graph5* g) {
         // The old count goes into the call and is raised after it, and the returned list is
         // stored back. The edge 1 -> 0 is entered on both sides, as pred of 0 and succ of 1.
         g->nodes[0].pred = edgeList_append(g->nodes[0].pred, g->nodes[0].predCount++, 1);
         g->nodes[1].succ = edgeList_append(g->nodes[1].succ, g->nodes[1].succCount++, 0);
       }},
      {"a predecessor that is no leading node",
       [](usearch_graph5* g) { g->nodes[1].pred = edgeList_append(g->nodes[1].pred, g->nodes[1].predCount++, 2); }},
      {"a word node first", [](usearch_graph5* g) { g->nodes[0].flags = kNodeNamed; }},
  };
  for (const Case& c : cases) {
    usearch_graph5* g = phraseGraph({{{A1, I}}});
    c.change(g);
    // Read after the change, so that a changed value such as 300 counts as the state to be kept.
    std::vector<Row> before;
    for (std::uint32_t i = 0; i < 2; ++i) before.push_back(valuesOf(g, i));
    setAutoPhraseParams(g, list, 1, 0);
    for (std::uint32_t i = 0; i < 2; ++i) expectRow(g, i, i + 1, before[i], c.what);
    graph_destroy(g);
  }
  // A null graph has nothing to compare; the call just has to return.
  setAutoPhraseParams(nullptr, list, 1, 0);
}

TEST_F(AutoParams, ALeadingNodeWithoutPredecessorsStartsAPhrase) {
  usearch_graph5* g = phraseGraph({{{A1}}});
  // The call gets the count before the removal. Only the node's own pred list is emptied, so the
  // node has to be taken as a phrase start without any predecessor.
  g->nodes[0].pred = edgeList_removeAt(g->nodes[0].pred, g->nodes[0].predCount--, 0);
  const nn_descript3* list[] = {names_};
  setAutoPhraseParams(g, list, 1, 0);
  expectRow(g, 0, 1, kOne, "no predecessors");
  graph_destroy(g);
}

TEST(AutoPhraseTable, HoldsTheRowsAndDefaultsAsGiven) {
  // Variants per syllable count in stored order.
  const std::vector<std::vector<int>> variants = {
      {0, 2, 3, 4},       {0, 2, 3, 4, 5}, {0, 2, 3, 4, 5}, {1, 0, 2}, {1, 2, 3, 0, 5, 6, 7}, {1, 2, 3, 0, 5, 6, 7},
      {1, 0, 3, 4},       {1, 2, 3, 4, 5, 6, 0, 8, 9, 10},  {1, 2, 3, 4, 5, 6, 7, 0, 9},       {0, 2, 3},
      {1, 2, 3, 4, 0},    {0, 2, 3, 4},    {0, 2},          {1, 2, 0, 4}, {1, 0, 3},         {1, 0},
      {0, 2, 3}};
  const std::int16_t defaults[17][5] = {
      {-520, 500, 66, 4767, 6059},   {-860, 600, 553, 2192, 2193},  {-360, 500, 644, 1623, 1886},
      {-880, 550, 210, 674, 1116},   {-1120, 650, 1332, 1194, 913}, {-1020, 650, 2424, 588, 977},
      {-2000, 650, 175, 964, 1241},  {-420, 550, 1373, 1045, 873},  {-300, 550, 656, 534, 482},
      {-1020, 600, 864, 1516, 1986}, {-980, 650, 753, 2873, 1204},  {-1260, 650, 672, 630, 1750},
      {-500, 600, 2784, 741, 1305},  {-400, 600, 2180, 748, 1016},  {-160, 600, 3875, 148, 750},
      {-760, 600, 2203, 30, 714},    {-220, 500, 86, 0, 2692}};
  // Runs on through all syllable counts, so the test also fixes the order of the rows; a syllable
  // count's default need not come first, as with 4 syllables, stored as 1, 0, 2.
  int row = 0;
  for (int s = 1; s <= 17; ++s)
    for (int v : variants[s - 1]) {
      // Ends the test before a read past the table if the lists name more rows than it has; the
      // comparison after the loops catches too few.
      ASSERT_LT(row, kAutoPhraseRows);
      EXPECT_EQ(kAutoPhraseTable[row][kAutoSyllables], s) << row;
      EXPECT_EQ(kAutoPhraseTable[row][kAutoVariant], v) << row;
      if (v == 0) {
        for (int col = 0; col < 5; ++col) EXPECT_EQ(kAutoPhraseTable[row][2 + col], defaults[s - 1][col]) << row;
      }
      ++row;
    }
  EXPECT_EQ(row, kAutoPhraseRows);
  // The nine-syllable variants given with the table: rows 45.. hold 1 to 9.
  const std::int16_t nine[][6] = {{1, -380, 500, 58, 47, 994},
                                  {4, -560, 550, 840, 166, 723},
                                  {7, -440, 550, 225, 486, 512},
                                  {9, -100, 550, 74, 1800, 452}};
  // Rows are found by syllable count and variant, not by position. Without the found flag a
  // missing variant would pass, since nothing would be compared.
  for (const auto& given : nine) {
    bool found = false;
    for (const auto& r : kAutoPhraseTable)
      if (r[0] == 9 && r[1] == given[0]) {
        found = true;
        for (int col = 0; col < 5; ++col) EXPECT_EQ(r[2 + col], given[1 + col]) << "variant " << given[0];
      }
    EXPECT_TRUE(found) << given[0];
  }
}

}  // namespace
