// The stages of editing a search's graph by grammar: duration quantising and
// tied-state mapping with hand-computed values, the compile pipeline's
// failures with the stage's status, and adding and removing phrases on the
// tone model's graphs, whose accepted phrases must follow.
#include "grammar/incremental.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "grammar/difference.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/search_build.h"
#include "recog/recog.h"
#include "support/graph_support.h"
#include "support/tone_pronun.h"
#include "support/tone_run.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Phrases = std::set<std::string>;
constexpr std::uint32_t kMaxPath = 24;

const char* const kWords[3] = {"abc", "cba", "bac"};
const char* const kPronuns[3] = {"a [.pau,0,60] b [.pau,0,60] c", "c [.pau,0,60] b [.pau,0,60] a",
                                 "b [.pau,0,60] a [.pau,0,60] c"};

TEST(QuantiseDurations, WholeFramesFromOneTo255MaximumNeverBelowMinimum) {
  struct Case {
    std::uint16_t minDur, maxDur, wantMin, wantMax;
  };
  const Case cases[] = {
      {14, 14, 10, 10},          // one frame
      {0, 0, 10, 10},            // no duration is one frame
      {4000, 4000, 2550, 2550},  // at most 255 frames
      {50, 30, 50, 50},          // the maximum rises to the minimum
      {25, 64, 30, 60},          // halves round up
      {20, 0, 20, 20},
  };
  std::vector<NodeInit> nodes;
  for (const Case& c : cases) {
    NodeInit n;
    n.minDur = c.minDur;
    n.maxDur = c.maxDur;
    nodes.push_back(n);
  }
  NodeInit phone = phoneNode(1);
  phone.minDur = phone.maxDur = 14;
  nodes.push_back(phone);
  usearch_graph5* g = buildGraph(nodes);
  graph_quantiseDurations(g, 10.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(g->nodes[i].values[kNodeMinDur], cases[i].wantMin) << i;
    EXPECT_EQ(g->nodes[i].values[kNodeMaxDur], cases[i].wantMax) << i;
  }
  EXPECT_EQ(g->nodes[std::size(cases)].values[kNodeMinDur], 14);  // a phone node keeps its own
  // A frame period of 12.5 ms: 14 ms is one frame, written as 13 (12.5 + 0.5 truncated).
  g->nodes[0].values[kNodeMinDur] = g->nodes[0].values[kNodeMaxDur] = 14;
  graph_quantiseDurations(g, 12.5f);
  EXPECT_EQ(g->nodes[0].values[kNodeMinDur], 13);
  // No frame period changes nothing.
  graph_quantiseDurations(g, 0.0f);
  EXPECT_EQ(g->nodes[0].values[kNodeMinDur], 13);
  graph_destroy(g);
}

TEST(MapTiedStates, TiedModelsBecomeTheirSources) {
  std::uint16_t sources[2] = {1, 0};
  nn_descript3 names{};
  names.nBase = 3;
  names.nTied = 2;
  names.tiedSource = sources;
  std::vector<NodeInit> nodes(5);
  const std::uint32_t ids[4] = {2, 3, 4, 5};
  for (int i = 0; i < 4; ++i) nodes[i].id = ids[i];
  nodes[4] = wordNode("w");
  usearch_graph5* g = buildGraph(nodes);
  g->nodes[4].id = 3;  // a word node's id is a name offset, never a model
  graph_mapTiedStates(g, &names);
  EXPECT_EQ(g->nodes[0].id, 2u);
  EXPECT_EQ(g->nodes[1].id, 1u);
  EXPECT_EQ(g->nodes[2].id, 0u);
  EXPECT_EQ(g->nodes[3].id, 5u);
  EXPECT_EQ(g->nodes[4].id, 3u);
  graph_destroy(g);
}

TEST(MarkBackward, MarksEveryNodeThatReachesTheGivenOne) {
  // 0 -> 1 -> 2, 3 -> 2, 4 alone, 1 -> 1.
  usearch_graph5* g = buildGraphFromArcs(std::vector<NodeInit>(5), {0, 3, 4}, {2, 4}, {{0, 1}, {1, 2}, {3, 2}, {1, 1}});
  graph_markBackwardFrom(g, 1);
  std::vector<std::uint32_t> marks;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) marks.push_back(g->nodes[i].mark);
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1, 1, 0, 0, 0}));
  graph_markBackwardFrom(g, 2);
  marks.clear();
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) marks.push_back(g->nodes[i].mark);
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{1, 1, 1, 1, 0}));
  graph_destroy(g);
}

// The tone recogniser's names object and the tone pronunciations' phone-rule
// context, bound to it.
struct ToneModel {
  tone::ToneRun run;
  pronuns_t* pronun = nullptr;
  const nn_descript3* names = nullptr;
  PhonologyContext* rules = nullptr;
  float framePeriod = 0.0f;
  ToneModel() {
    EXPECT_TRUE(run.openModel()) << run.error();
    pronun = tone::makeTonePronun(run.session());
    const RecogModelInfo* info = run.recog()->modelInfo;
    names = info->names;
    framePeriod = info->featConst->frameShiftMs;
    ErrorStatus status{};
    rules = pronun_boundContext(pronun, names, &status);
    EXPECT_TRUE(rules) << status.text;
  }
  ~ToneModel() { kvrPronunDestroy(pronun); }
  usearch_graph5* compile(const char* grammar, ErrorStatus* status, std::uint16_t count = 3,
                          const char* const* prons = kPronuns) {
    return compileGrammarToGraph(names, rules, grammar, count, kWords, prons, status, framePeriod);
  }
  usearch_graph5* add(usearch_graph5* g, const char* grammar, ErrorStatus* status) {
    return addGrammarToGraph(g, names, rules, grammar, 3, kWords, kPronuns, status, framePeriod);
  }
  usearch_graph5* remove(usearch_graph5* g, const char* grammar, ErrorStatus* status) {
    return removeGrammarFromGraph(g, names, rules, grammar, 3, kWords, kPronuns, status, framePeriod);
  }
};

Phrases pathsOf(const usearch_graph5* g) { return g ? acceptedWordPaths(g, kMaxPath) : Phrases{}; }

// The phrases of the grammar's own graph.
Phrases phrasesOf(ToneModel& m, const char* grammar) {
  ErrorStatus status{};
  usearch_graph5* g = m.compile(grammar, &status);
  EXPECT_TRUE(g) << status.text;
  const Phrases p = pathsOf(g);
  graph_destroy(g);
  return p;
}

TEST(CompileGrammarToGraph, GivesAStateGraphShapedAsACompiledSearchGraph) {
  ToneModel m;
  ErrorStatus status{};
  usearch_graph5* g = m.compile("g = abc | cba;", &status);
  ASSERT_TRUE(g) << status.text;
  EXPECT_EQ(status.code, 0);
  bool words = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    EXPECT_FALSE((n.flags & (kNodePhone | kNodeNamed)) == kNodePhone) << "phone marker at " << i;
    if (n.flags & kNodeNamed) {
      words = true;
      continue;
    }
    EXPECT_FALSE(words) << "state after a word marker at " << i;
    const double frames = n.values[kNodeMinDur] / m.framePeriod;
    EXPECT_GE(n.values[kNodeMinDur], static_cast<std::uint16_t>(m.framePeriod)) << i;
    EXPECT_LE(n.values[kNodeMinDur], n.values[kNodeMaxDur]) << i;
    EXPECT_LE(frames, 255.5) << i;
  }
  const Phrases paths = pathsOf(g);
  EXPECT_FALSE(paths.empty());
  std::set<std::string> ends;
  for (const std::string& p : paths) ends.insert(p.substr(p.rfind('{')));
  EXPECT_EQ(ends, (std::set<std::string>{"{abc}", "{cba}"}));
  EXPECT_EQ(std::string(g->pool, g->poolSize).find("graph"), std::string::npos);
  graph_destroy(g);
}

TEST(CompileGrammarToGraph, FailuresCarryTheFailingStagesStatus) {
  ToneModel m;
  const char* badPronun[3] = {"a b x", kPronuns[1], kPronuns[2]};
  struct Case {
    const char* what;
    const char* grammar;
    const char* const* prons;
    std::int32_t code;
    const char* text;  // NULL: not compared
  };
  const Case cases[] = {
      {"word without pronunciation", "g = abc | cab;", kPronuns, 5, "cab"},
      {"unknown phone token", "g = abc;", badPronun, 5, "x"},
      {"syntax error", "g = (abc;", kPronuns, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorStatus status{};
    EXPECT_EQ(m.compile(c.grammar, &status, 3, c.prons), nullptr);
    if (c.code < 0) {
      EXPECT_NE(status.code, 0);
    } else {
      EXPECT_EQ(status.code, c.code);
    }
    if (c.text) {
      EXPECT_STREQ(status.text, c.text);
    }
  }
  // No phone rules: nothing, with a clear status.
  ErrorStatus status{};
  EXPECT_EQ(compileGrammarToGraph(m.names, nullptr, "g = abc;", 3, kWords, kPronuns, &status, m.framePeriod), nullptr);
  EXPECT_EQ(status.code, 0);
  // A failed addition or removal consumes the graph it was given.
  usearch_graph5* g = m.compile("g = abc;", &status);
  ASSERT_TRUE(g);
  EXPECT_EQ(m.add(g, "g = (abc;", &status), nullptr);
  EXPECT_NE(status.code, 0);
  g = m.compile("g = abc;", &status);
  EXPECT_EQ(m.remove(g, "g = cab;", &status), nullptr);
  EXPECT_EQ(status.code, 5);
}

TEST(EditGraph, AddingAndRemovingPhrasesFollowsThePhraseSets) {
  ToneModel m;
  ErrorStatus status{};
  const Phrases abc = phrasesOf(m, "g = abc;"), abcCba = phrasesOf(m, "g = abc | cba;"), cba = phrasesOf(m, "g = cba;");
  ASSERT_FALSE(abc.empty());
  // Adding to no graph gives the grammar's own graph.
  usearch_graph5* g = m.add(nullptr, "g = abc;", &status);
  EXPECT_EQ(pathsOf(g), abc);
  // Adding a phrase that is there changes nothing; a new one joins.
  g = m.add(g, "g = abc;", &status);
  EXPECT_EQ(pathsOf(g), abc);
  g = m.add(g, "g = cba;", &status);
  EXPECT_EQ(pathsOf(g), abcCba);
  // Removing a phrase that is not there changes nothing; one that is goes.
  g = m.remove(g, "g = bac;", &status);
  ASSERT_TRUE(g) << status.text;
  EXPECT_EQ(pathsOf(g), abcCba);
  g = m.remove(g, "g = abc;", &status);
  EXPECT_EQ(pathsOf(g), cba);
  // Removing the last phrase leaves nothing; removing from nothing too.
  g = m.remove(g, "g = cba;", &status);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(m.remove(nullptr, "g = cba;", &status), nullptr);
  EXPECT_EQ(status.code, 0);
  // The one-phrase forms: the phrase is its own listed word.
  g = addPhraseToGraph(nullptr, m.names, m.rules, "abc", kPronuns[0], &status, m.framePeriod);
  EXPECT_EQ(pathsOf(g), abc);
  g = removePhraseFromGraph(g, m.names, m.rules, "abc", kPronuns[0], &status, m.framePeriod);
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(status.code, 0);
}

// Repetition groups make cycles: the union and the difference must still end
// and follow the phrase sets.
TEST(EditGraph, CyclicGrammarsAddAndRemove) {
  ToneModel m;
  ErrorStatus status{};
  const Phrases loop = phrasesOf(m, "g = <abc>;"), both = phrasesOf(m, "g = <abc> | cba;");
  ASSERT_FALSE(loop.empty());
  usearch_graph5* g = m.add(nullptr, "g = <abc>;", &status);
  g = m.add(g, "g = cba;", &status);
  ASSERT_TRUE(g) << status.text;
  EXPECT_EQ(pathsOf(g), both);
  g = m.remove(g, "g = cba;", &status);
  ASSERT_TRUE(g) << status.text;
  EXPECT_EQ(pathsOf(g), loop);
  graph_destroy(g);
}

}  // namespace
