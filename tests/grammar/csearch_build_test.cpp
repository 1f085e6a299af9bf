// Compilation of state graphs into compiled searches: small graphs worked out
// by hand field by field, the score and duration rules as a table, the
// phrase-spotting data, the failures, the operations on compiled searches,
// and expanded random phone graphs whose searches accept the same state
// sequences as their graphs.
#include "grammar/csearch_build.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "grammar/amexpand.h"
#include "grammar/determinise.h"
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
using U32 = std::vector<std::uint32_t>;
using U16 = std::vector<std::uint16_t>;

struct Owned {
  nn_descript3* names = makeSampleNames();
  usearch_graph5* g = nullptr;
  searchfC* s = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    destroyCompiledSearch(s);
    graph_destroy(g);
    Descript3_destroy(names);
  }
};

NodeInit state(std::uint32_t model, std::uint16_t minDur = 100, std::uint16_t maxDur = 100) {
  NodeInit n;
  n.id = model;
  n.flags = 0;
  n.minDur = minDur;
  n.maxDur = maxDur;
  return n;
}

searchfC* build(usearch_graph5* g, const nn_descript3* names, std::int16_t spotBase, ErrorStatus* status,
                float wordPenalty = 0.0f, std::uint16_t flags = kSearchEarlyLeave, const char* phones = nullptr) {
  const nn_descript3* list[1] = {names};
  return buildCompiledSearch(
      g, list, 1,
      {.framePeriod = 10.0f, .spotBase = spotBase, .flags = flags, .wordPenalty = wordPenalty, .phoneList = phones},
      status);
}

template <class T>
std::vector<T> arr(const T* p, std::uint32_t n) {
  return p ? std::vector<T>(p, p + n) : std::vector<T>{};
}

std::vector<std::string> namesOf(const searchfC* s) {
  std::vector<std::string> out;
  for (std::uint16_t k = 0; k < s->nameCount; ++k) out.push_back(s->namePool + s->nameOffsets[k]);
  return out;
}

std::string validity(const searchfC* s) {
  char reason[128] = "";
  return validateCompiledSearch(s, reason, sizeof reason) ? "" : reason;
}

// start -> p -> q -> r -> end in this node order: indices 2, 1, 0, every
// inner link implicit, nothing listed.
TEST(SearchCompiler, ChainTakesTheImplicitLinksAndDescendingIndices) {
  Owned o;
  o.g = buildGraphFromArcs({state(smp::kMPau, 0, 0), state(smp::kMA, 3000, 3000), state(smp::kMPau, 0, 4)}, {0}, {2},
                           {{0, 1}, {1, 2}});
  ErrorStatus status{};
  o.s = build(o.g, o.names, kGeneralSearch, &status);
  ASSERT_TRUE(o.s) << status.text;
  const searchfC* s = o.s;
  EXPECT_EQ(s->stateCount, 3u);
  EXPECT_EQ(s->recurrentCount, 0u);
  EXPECT_EQ(s->linkCount, 0u);
  EXPECT_EQ(s->links, nullptr);
  EXPECT_EQ(arr(s->stateSuccCount, 3), (U16{0, 65535, 65535}));
  EXPECT_EQ(arr(s->statePredCount, 3), (U16{65535, 65535, 0}));
  EXPECT_EQ(arr(s->entryStates, s->entryCount), (U32{2}));
  EXPECT_EQ(arr(s->exitStates, s->exitCount), (U32{0}));
  // Parity of the walk from p: p 0, q 1, r 0.
  EXPECT_EQ(arr(s->stateLinks, 3), (U32{0, 1u << 31, 0}));
  // 0 ms and 4 ms give 1 frame: p and r share an entry; 3000 ms give 255.
  ASSERT_EQ(s->amodelCount, 2);
  EXPECT_EQ(arr(s->stateAmodel, 3), (U16{0, 1, 0}));
  EXPECT_EQ(s->amodels[0].minDur, 1);
  EXPECT_EQ(s->amodels[0].maxDur, 1);
  EXPECT_EQ(s->amodels[0].model, smp::kMPau);
  EXPECT_EQ(s->amodels[1].minDur, 255);
  EXPECT_EQ(s->amodels[1].maxDur, 255);
  EXPECT_EQ(s->amodels[1].model, smp::kMA);
  EXPECT_EQ(s->modelCount, smp::kBase + smp::kExtra);
  EXPECT_EQ(s->netCount, 1);
  EXPECT_EQ(arr(s->netModelOffsets, 1), (U16{0}));
  EXPECT_EQ(arr(s->namesCrcs, 1), (U32{Descript3_crc(o.names)}));
  EXPECT_EQ(s->framePeriod, 10.0f);
  EXPECT_EQ(s->flags, kSearchEarlyLeave);
  EXPECT_EQ(s->nameCount, 0);
  EXPECT_EQ(s->entryScoreCount, 0);
  EXPECT_EQ(s->notaMapCount, 0);
  EXPECT_EQ(validity(s), "");
}

// Nodes: s0 (.pau) -> s1 (a, a loop), s2 (c: tied to a); s1 -> s3 (b);
// s2 -> s3, the word "w", the phone a and the end; s3 -> end.
// s1 is recurrent (index 0); the others take 3, 2, 1 in node order. The word
// is name 0 (link 4), the phone name 1 (link 5). Parity: s0 0, s1 1, s2 1,
// s3 0.
usearch_graph5* branchingGraph() {
  std::vector<NodeInit> nodes{state(smp::kMPau), state(smp::kMA), state(smp::kMC),
                              state(smp::kMB),   wordNode("w"),   phoneNode(smp::kA)};
  return buildGraphFromArcs(nodes, {0}, {2, 3}, {{0, 1}, {0, 2}, {1, 1}, {1, 3}, {2, 3}, {2, 4}, {2, 5}});
}

TEST(SearchCompiler, BranchingGraphFieldByField) {
  Owned o;
  o.g = branchingGraph();
  ErrorStatus status{};
  o.s = build(o.g, o.names, kGeneralSearch, &status, 0.5f);
  ASSERT_TRUE(o.s) << status.text;
  const searchfC* s = o.s;
  EXPECT_EQ(s->stateCount, 4u);
  EXPECT_EQ(s->recurrentCount, 1u);
  EXPECT_EQ(s->wordCount, 1);
  EXPECT_EQ(s->nameCount, 2);
  EXPECT_EQ(namesOf(s), (std::vector<std::string>{"w", "a"}));
  EXPECT_EQ(s->namePoolSize, 4u);
  // s0 (3): succ 0, 2. s1 (0): pred 3, 0; succ 0, 1. s2 (2): pred 3 implicit;
  // succ 1, w, a, the word moved first. s3 (1): pred 0, 2.
  EXPECT_EQ(arr(s->links, s->linkCount), (U32{0, 2, 3, 0, 0, 1, 4, 1, 5, 0, 2}));
  EXPECT_EQ(arr(s->stateLinks, 4), (U32{2 | 1u << 31, 9, 6 | 1u << 31, 0}));
  EXPECT_EQ(arr(s->statePredCount, 4), (U16{2, 2, 65535, 0}));
  EXPECT_EQ(arr(s->stateSuccCount, 4), (U16{2, 0, 3, 2}));
  EXPECT_EQ(arr(s->entryStates, s->entryCount), (U32{3}));
  EXPECT_EQ(arr(s->exitStates, s->exitCount), (U32{2, 1}));
  // 100 ms = 10 frames; c is scored as a; s2 leads to a word: +16 (0.5 x 32).
  ASSERT_EQ(s->amodelCount, 4);
  const usearch_amodel want[4] = {
      {10, 10, smp::kMPau, 0}, {10, 10, smp::kMA, 0}, {10, 10, smp::kMA, 16}, {10, 10, smp::kMB, 0}};
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(s->amodels[e].model, want[e].model) << e;
    EXPECT_EQ(s->amodels[e].score, want[e].score) << e;
    EXPECT_EQ(s->amodels[e].minDur, want[e].minDur) << e;
  }
  EXPECT_EQ(arr(s->stateAmodel, 4), (U16{1, 3, 2, 0}));
  EXPECT_EQ(s->entryScoreCount, 0);
  EXPECT_EQ(s->exitWeightCount, 0);
  EXPECT_EQ(s->stateFloorCount, 0u);
  EXPECT_EQ(validity(s), "");
  // Only the marks changed: the walk's parity.
  EXPECT_EQ(o.g->nodes[1].mark, 1u);
  EXPECT_EQ(o.g->nodes[3].mark, 0u);
}

TEST(SearchCompiler, SpottingSearchCarriesEntryScoresNotaMapAndExitWeights) {
  Owned o;
  o.g = branchingGraph();
  o.g->nodes[0].values[kNodePrior] = 5;
  o.g->nodes[0].values[kNodeGarbage] = 100;
  o.g->nodes[1].values[kNodeGarbage] = 10;
  o.g->nodes[3].values[kNodeDurW] = 2;
  ErrorStatus status{};
  o.s = build(o.g, o.names, -100, &status, 3.0f);
  ASSERT_TRUE(o.s) << status.text;
  const searchfC* s = o.s;
  EXPECT_EQ(arr(s->entryScores, s->entryScoreCount), (std::vector<std::int16_t>{-95}));
  EXPECT_EQ(s->flags, kSearchEarlyLeave | kSearchPriors);
  EXPECT_EQ(arr(s->notaMap, s->notaMapCount), (U16{0}));
  // Exits 2 (s2, durW 0) and 1 (s3, durW 2).
  EXPECT_EQ(arr(s->exitWeights, s->exitWeightCount), (U16{0, 2}));
  // Garbage 100 gives -12, 10 gives -2, 0 gives 0; a spotting build still
  // adds the word penalty it is given (96).
  std::vector<std::int16_t> scores;
  for (std::uint32_t i = 0; i < 4; ++i) scores.push_back(s->amodels[s->stateAmodel[i]].score);
  EXPECT_EQ(scores, (std::vector<std::int16_t>{-2, 0, 96, -12}));
  EXPECT_EQ(validity(s), "");
}

TEST(SearchCompiler, ScoresAndDurationsFollowTheirRules) {
  struct Case {
    const char* what;
    std::int16_t spotBase;
    std::uint16_t minDur, maxDur, score, garbage, prior;
    bool toWord;
    float wordPenalty;
    std::uint16_t flags;
    std::uint8_t wantMin, wantMax;
    std::int16_t wantScore;
  };
  const std::uint16_t neg30000 = static_cast<std::uint16_t>(-30000);
  const Case cases[] = {
      {"general floor", kGeneralSearch, 0, 0, neg30000, 0, 0, false, 0, 8, 1, 1, -30000},
      {"general 2", kGeneralSearch, 0, 0, 2, 0, 0, false, 0, 8, 1, 1, 64},
      {"general -29999 clamps", kGeneralSearch, 0, 0, static_cast<std::uint16_t>(-29999), 0, 0, false, 0, 8, 1, 1,
       -32767},
      {"floor with word penalty", kGeneralSearch, 0, 0, neg30000, 0, 0, true, -1.5f, 8, 1, 1, -30048},
      {"penalty rounds", kGeneralSearch, 0, 0, 2, 0, 0, true, 0.01f, 8, 1, 1, 64},
      {"garbage 100", 0, 0, 0, 7, 100, 0, false, 0, 8, 1, 1, -12},
      {"garbage 10", 0, 0, 0, 7, 10, 0, false, 0, 8, 1, 1, -2},
      {"garbage 0", 0, 0, 0, 7, 0, 0, false, 0, 8, 1, 1, 0},
      {"garbage reference takes the prior", 0, 0, 0, 7, 100, 9, false, 0, 24, 1, 1, 9},
      {"45 ms rounds up, 44 ms down", kGeneralSearch, 45, 44, 0, 0, 0, false, 0, 8, 5, 5, 0},
      {"negative ms is one frame", kGeneralSearch, static_cast<std::uint16_t>(-20), 30, 0, 0, 0, false, 0, 8, 1, 3, 0},
      {"long states stop at 255", kGeneralSearch, 2540, 9000, 0, 0, 0, false, 0, 8, 254, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    std::vector<NodeInit> nodes{state(smp::kMA, c.minDur, c.maxDur)};
    std::vector<Arc> arcs;
    if (c.toWord) {
      nodes.push_back(wordNode("w"));
      arcs.push_back({0, 1});
    }
    o.g = buildGraphFromArcs(nodes, {0}, {0}, arcs);
    o.g->nodes[0].values[kNodeScore] = c.score;
    o.g->nodes[0].values[kNodeGarbage] = c.garbage;
    o.g->nodes[0].values[kNodePrior] = c.prior;
    ErrorStatus status{};
    o.s = build(o.g, o.names, c.spotBase, &status, c.wordPenalty, c.flags);
    ASSERT_TRUE(o.s) << status.text;
    ASSERT_EQ(o.s->amodelCount, 1);
    EXPECT_EQ(o.s->amodels[0].minDur, c.wantMin);
    EXPECT_EQ(o.s->amodels[0].maxDur, c.wantMax);
    EXPECT_EQ(o.s->amodels[0].score, c.wantScore);
  }
}

TEST(SearchCompiler, NotaWordsMapToTheirBaseWord) {
  struct Case {
    std::vector<std::string> words;
    std::int32_t code;
    U16 map;
  };
  const Case cases[] = {
      {{"w", "nota#w"}, 0, {0, 0}},
      {{"nota#w", "x", "w"}, 0, {2, 1, 2}},
      {{"w", "nota#z"}, kStatusNotaBaseMissing, {}},
  };
  for (const Case& c : cases) {
    Owned o;
    std::vector<NodeInit> nodes{state(smp::kMA)};
    std::vector<Arc> arcs;
    for (const std::string& w : c.words) {
      arcs.push_back({0, static_cast<std::uint32_t>(nodes.size())});
      nodes.push_back(wordNode(w));
    }
    o.g = buildGraphFromArcs(nodes, {0}, {0}, arcs);
    ErrorStatus status{};
    o.s = build(o.g, o.names, 0, &status);
    EXPECT_EQ(status.code, c.code);
    if (c.code) {
      EXPECT_EQ(o.s, nullptr);
      EXPECT_STREQ(status.text, "nota#z");
      continue;
    }
    ASSERT_TRUE(o.s) << status.text;
    EXPECT_EQ(arr(o.s->notaMap, o.s->notaMapCount), c.map);
  }
}

TEST(SearchCompiler, GarbageReferenceMarksWordStatesAndNeedsOneGarbageValue) {
  for (bool differ : {false, true}) {
    Owned o;
    // s0 -> s1 -> end; s0 leads to the word "w", s1 to the word "".
    o.g = buildGraphFromArcs({state(smp::kMA), state(smp::kMB), wordNode("w"), wordNode("")}, {0}, {1},
                             {{0, 1}, {0, 2}, {1, 3}});
    o.g->nodes[0].values[kNodeGarbage] = 40;
    o.g->nodes[1].values[kNodeGarbage] = differ ? 41 : 40;
    ErrorStatus status{};
    o.s = build(o.g, o.names, -100, &status, 0.0f, kSearchEarlyLeave | kSearchGarbageRef);
    if (differ) {
      EXPECT_EQ(o.s, nullptr);
      EXPECT_EQ(status.code, kStatusGarbageDiffers);
      continue;
    }
    ASSERT_TRUE(o.s) << status.text;
    EXPECT_EQ(o.s->flags, kSearchEarlyLeave | kSearchGarbageRef | kSearchPriors);
    EXPECT_EQ(arr(o.s->entryScores, o.s->entryScoreCount), (std::vector<std::int16_t>{0}));
    EXPECT_EQ(o.s->stateLinks[1] & kLinkWordSuccessor, kLinkWordSuccessor);  // s0
    EXPECT_EQ(o.s->stateLinks[0] & kLinkWordSuccessor, 0u);                  // s1: the word has no name
  }
}

TEST(SearchCompiler, EntryStatesComeInDecreasingOrderWhenSomeAreRecurrent) {
  Owned o;
  // s0 (entry, loop) -> s1 (entry) -> end: s0 is recurrent (0), s1 takes 1.
  o.g = buildGraphFromArcs({state(smp::kMA), state(smp::kMB)}, {0, 1}, {1}, {{0, 0}, {0, 1}});
  o.g->nodes[1].values[kNodePrior] = 7;
  ErrorStatus status{};
  o.s = build(o.g, o.names, -50, &status);
  ASSERT_TRUE(o.s) << status.text;
  EXPECT_EQ(arr(o.s->entryStates, o.s->entryCount), (U32{1, 0}));
  EXPECT_EQ(arr(o.s->entryScores, o.s->entryScoreCount), (std::vector<std::int16_t>{-43, -50}));
}

TEST(SearchCompiler, ModelsOfSeveralNetworksFollowEachOther) {
  nn_descript3* sample = makeSampleNames();
  nn_descript3* plain = makePlainNames();
  // Net 0: c (tied to a) and .garbage; net 1: b2 (tied to a of net 1) and b.
  std::vector<NodeInit> nodes{state(smp::kMC), state(smp::kGarbage), state(plain::kMB2), state(plain::kMB)};
  nodes[2].model = nodes[3].model = 1;
  usearch_graph5* g = buildGraphFromArcs(nodes, {0}, {3}, {{0, 1}, {1, 2}, {2, 3}});
  const nn_descript3* list[2] = {sample, plain};
  ErrorStatus status{};
  searchfC* s = buildCompiledSearch(g, list, 2, {.framePeriod = 10.0f, .flags = 8}, &status);
  ASSERT_TRUE(s) << status.text;
  EXPECT_EQ(s->modelCount, smp::kBase + plain::kBase + 3);
  EXPECT_EQ(arr(s->netModelOffsets, 2), (U16{0, smp::kBase}));
  EXPECT_EQ(arr(s->namesCrcs, 2), (U32{Descript3_crc(sample), Descript3_crc(plain)}));
  U16 models;
  for (std::uint32_t i = 4; i-- > 0;) models.push_back(s->amodels[s->stateAmodel[i]].model);
  // The garbage model follows the last network's models: the search's
  // modelCount - 3.
  EXPECT_EQ(models, (U16{smp::kMA, smp::kBase + plain::kBase, smp::kBase + plain::kMA, smp::kBase + plain::kMB}));
  EXPECT_EQ(validity(s), "");
  destroyCompiledSearch(s);

  // Names objects with different extra counts cannot share a search.
  nn_descript3* fewer = makePlainNames();
  fewer->nExtra = 2;
  list[1] = fewer;
  EXPECT_EQ(buildCompiledSearch(g, list, 2, {.framePeriod = 10.0f, .flags = 8}, &status), nullptr);
  EXPECT_EQ(status.code, kStatusNetsDiffer);
  EXPECT_STREQ(status.text, "1");
  Descript3_destroy(fewer);
  graph_destroy(g);
  Descript3_destroy(sample);
  Descript3_destroy(plain);
}

// a of the sample names, then b of the plain names: each phone's contexts are
// found by name in its own names object, and the states of both networks
// compile into one search.
TEST(SearchCompiler, PhonesOfTwoAcousticModelsExpandAndCompileTogether) {
  nn_descript3* sample = makeSampleNames();
  nn_descript3* plain = makePlainNames();
  NodeInit a = phoneNode(smp::kA), b = phoneNode(plain::kB);
  a.minDur = b.minDur = 60;
  a.maxDur = b.maxDur = 300;
  b.model = 1;
  usearch_graph5* g = buildGraphFromArcs({a, b, wordNode("ab")}, {0}, {1}, {{0, 1}, {1, 2}});
  const nn_descript3* list[2] = {sample, plain};
  ErrorStatus status{};
  applyAcousticModel(g, list, 2, 0, &status);
  ASSERT_EQ(status.code, 0) << status.text;
  // a: its middle and its last part for b (sample phone 2: a-r1); b: its
  // middle (no first part, no last part at the end).
  ASSERT_GE(g->nodeCount, 3u);
  const std::uint32_t ids[3] = {smp::kMA, smp::kMAR1, plain::kMB};
  const std::uint16_t models[3] = {0, 0, 1};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g->nodes[i].flags, 0) << i;
    EXPECT_EQ(g->nodes[i].id, ids[i]) << i;
    EXPECT_EQ(g->nodes[i].model, models[i]) << i;
  }
  searchfC* s = buildCompiledSearch(g, list, 2, {.framePeriod = 10.0f, .flags = 8}, &status);
  ASSERT_TRUE(s) << status.text;
  EXPECT_EQ(searchSequences(s, 8),
            (std::set<std::string>{"m" + std::to_string(smp::kMA) + " m" + std::to_string(smp::kMAR1) + "|p:a m" +
                                   std::to_string(smp::kBase + plain::kMB) + "|w:ab|p:b"}));
  destroyCompiledSearch(s);
  graph_destroy(g);
  Descript3_destroy(sample);
  Descript3_destroy(plain);
}

TEST(SearchCompiler, RefusesGraphsItCannotCompile) {
  NodeInit nullNode;
  nullNode.flags = kNodeNull;
  struct Case {
    const char* what;
    std::vector<NodeInit> nodes;
    std::vector<std::uint32_t> entries;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"no nodes", {}, {}, kStatusEmptyGraph, ""},
      {"no start", {state(smp::kMA)}, {}, kStatusEmptyGraph, ""},
      {"phone beyond the names",
       {state(smp::kMA), phoneNode(smp::kPhones + smp::kMaps)},
       {0},
       kStatusInternal3,
       "markup2"},
      {"other marker", {state(smp::kMA), nullNode}, {0}, kStatusInternal3, "markup3"},
      {"boundary model", {state(smp::kMALB)}, {0}, kStatusModelMissing, "a-l#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    std::vector<Arc> arcs;
    if (c.nodes.size() > 1) arcs.push_back({0, 1});
    o.g = c.nodes.empty() ? buildGraph({}) : buildGraphFromArcs(c.nodes, c.entries, {0}, arcs);
    ErrorStatus status{};
    o.s = build(o.g, o.names, kGeneralSearch, &status);
    EXPECT_EQ(o.s, nullptr);
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.text, c.text);
  }
}

TEST(SearchCompiler, PhoneMarksFlagStatesOutsideTheListedPhones) {
  struct Case {
    const char* list;
    std::vector<bool> outside;  // per state index: s1 (a), s3 (b), s2 (c, scored as a), s0 (.pau)
  };
  const Case cases[] = {
      {"a", {false, true, false, true}},
      {"zz b", {true, false, true, true}},
      {".pau  a", {false, true, false, false}},
      {nullptr, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(none)");
    Owned o;
    o.g = branchingGraph();
    ErrorStatus status{};
    o.s = build(o.g, o.names, kGeneralSearch, &status);
    ASSERT_TRUE(o.s) << status.text;
    EXPECT_EQ(markCompiledSearchPhones(o.s, o.names, c.list), 1);
    EXPECT_EQ(o.s->flags & kSearchPhoneMarks, kSearchPhoneMarks);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ((o.s->stateLinks[i] & kLinkOutsidePhones) != 0, c.outside[i]) << i;
    EXPECT_EQ(o.s->stateLinks[0] & kLinkOffsetMask, 2u);  // the offsets stay
  }
  EXPECT_EQ(markCompiledSearchPhones(nullptr, nullptr, "a"), 0);

  // The same through the builder's phone list.
  Owned o;
  o.g = branchingGraph();
  ErrorStatus status{};
  o.s = build(o.g, o.names, kGeneralSearch, &status, 0.0f, kSearchEarlyLeave, "b");
  ASSERT_TRUE(o.s) << status.text;
  EXPECT_EQ(o.s->stateLinks[1] & kLinkOutsidePhones, 0u);
  EXPECT_EQ(o.s->stateLinks[0] & kLinkOutsidePhones, kLinkOutsidePhones);
}

TEST(SearchCompiler, CopyWithANewWordNameRenamesEveryExitLink) {
  Owned o;
  // s0 -> s1, s2 and the word; s1 and s2 are exits leading to the word.
  o.g = buildGraphFromArcs({state(smp::kMA), state(smp::kMB), state(smp::kMPau), wordNode("w")}, {0}, {1, 2},
                           {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}});
  ErrorStatus status{};
  o.s = build(o.g, o.names, kGeneralSearch, &status);
  ASSERT_TRUE(o.s) << status.text;
  searchfC* copy = cloneCompiledSearchAddWord(o.s, "new");
  ASSERT_TRUE(copy);
  EXPECT_EQ(validity(copy), "");
  EXPECT_EQ(copy->nameCount, o.s->nameCount);
  EXPECT_EQ(copy->wordCount, 1);
  EXPECT_EQ(copy->namePoolSize, o.s->namePoolSize + 8);  // one copy per exit link
  EXPECT_EQ(copy->nameOffsets[0], o.s->namePoolSize + 4);
  EXPECT_STREQ(copy->namePool + copy->nameOffsets[0], "new");
  // s0 (index 2) lost its word link; its two state successors stay.
  EXPECT_EQ(o.s->stateSuccCount[2], 3);
  EXPECT_EQ(copy->stateSuccCount[2], 2);
  const std::uint32_t* list = copy->links + (copy->stateLinks[2] & kLinkOffsetMask);
  EXPECT_EQ((U32{list[0], list[1]}), (U32{1, 0}));
  EXPECT_STREQ(o.s->namePool + o.s->nameOffsets[0], "w");
  destroyCompiledSearch(copy);
  EXPECT_EQ(cloneCompiledSearchAddWord(nullptr, "x"), nullptr);
}

TEST(SearchCompiler, InnerStatesGetBypassesForEnrollment) {
  nn_descript3* names = makeSampleNames();
  // a: L -> M -> R; b (full table): first -> middle -> last block; a's middle
  // right after the start; c's middle (no first part) and a's middle in the
  // second network (ids past the first network's 12 base models).
  const std::uint16_t second = smp::kBase + smp::kMA;
  std::vector<NodeInit> nodes{state(smp::kMAL0), state(smp::kMA),   state(smp::kMAR0), state(smp::kMBL0),
                              state(smp::kMB),   state(smp::kMBR0), state(smp::kMA),   state(smp::kMPau),
                              state(smp::kMC),   state(smp::kMPau), state(smp::kMPau), state(second),
                              state(smp::kMPau)};
  GraphPtr g(buildGraphFromArcs(nodes, {0, 3, 6, 7, 10}, {2, 5, 9, 12},
                                {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 2}, {7, 8}, {8, 9}, {10, 11}, {11, 12}}));
  const nn_descript3* list[2] = {names, names};
  graph_bypassInnerStates(g.get(), list, 2);
  EXPECT_EQ(succOf(g.get(), 0), (U32{1, 2}));
  EXPECT_EQ(predOf(g.get(), 2), (U32{1, 6, 0}));
  EXPECT_EQ(succOf(g.get(), 3), (U32{4, 5}));
  EXPECT_EQ(succOf(g.get(), 6), (U32{2}));  // its predecessor is the start
  EXPECT_EQ(succOf(g.get(), 7), (U32{8}));  // c's middle is no inner state
  EXPECT_EQ(succOf(g.get(), 10), (U32{11, 12}));
  EXPECT_EQ(checkGraph(g.get()), "");

  // With one network the ids are local: the second network's id is no model of a.
  GraphPtr h(buildGraphFromArcs({state(smp::kMPau), state(second), state(smp::kMPau)}, {0}, {2}, {{0, 1}, {1, 2}}));
  graph_bypassInnerStates(h.get(), list, 1);
  EXPECT_EQ(succOf(h.get(), 0), (U32{1}));
  Descript3_destroy(names);
}

// The tokens of a path label (blank-separated) and a token's model id.
std::vector<std::string> tokens(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = path.find(' ', at);
    out.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}
std::uint32_t tokenModel(const std::string& token) { return static_cast<std::uint32_t>(std::stoul(token)); }

// Whether `shorter` is `longer` with some states of the inner models deleted,
// never its first or its last.
bool skipsInnerStates(const std::vector<std::string>& shorter, const std::vector<std::string>& longer,
                      const std::set<std::uint32_t>& inner) {
  const std::size_t n = shorter.size(), m = longer.size();
  if (n == 0 || m < n || shorter.front() != longer.front() || shorter.back() != longer.back()) return false;
  // can[i][j]: shorter[i..] matches longer[j..].
  std::vector<std::vector<char>> can(n + 1, std::vector<char>(m + 1, 0));
  can[n][m] = 1;
  for (std::size_t j = m; j-- > 0;) can[n][j] = can[n][j + 1] && j > 0 && j + 1 < m && inner.count(tokenModel(longer[j]));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;) {
      const bool take = shorter[i] == longer[j] && can[i + 1][j + 1];
      const bool skip = j > 0 && j + 1 < m && inner.count(tokenModel(longer[j])) && can[i][j + 1];
      can[i][j] = take || skip;
    }
  return can[0][0];
}

// Random expanded phone graphs: the optimised graph is deterministic and
// minimal, its edges run forward, it accepts every state sequence of the
// graph it came from, and each of its sequences is one of those with some
// inner states (a's middle, b's middle block) skipped, never at either end.
TEST(SearchCompiler, EnrollmentOptimisationDeterminisesBypassesAndOrders) {
  NamesPtr names(makeSampleNames());
  const nn_descript3* list[1] = {names.get()};
  const std::set<std::uint32_t> inner = {smp::kMA, smp::kMB};
  const std::vector<std::uint32_t> ids = {smp::kA, smp::kPau, smp::kB, smp::kC, smp::kPhones + smp::kMapAa};
  std::size_t skipping = 0;
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    GraphPtr g(randomPhoneGraph(rng, names.get(), 1 + seed % 6, ids));
    ErrorStatus st{};
    applyAcousticModel(g.get(), list, 1, 0, &st);
    ASSERT_EQ(st.code, 0) << st.text;
    GraphPtr o(graph_clone(g.get()));
    ASSERT_EQ(graph_optimiseForEnrollment(o.get(), list, 1), 1);
    EXPECT_EQ(checkGraph(o.get(), false, true), "");

    const std::set<std::string> before = acceptedWordPaths(g.get(), 64), after = acceptedWordPaths(o.get(), 64);
    for (const std::string& p : before) EXPECT_EQ(after.count(p), 1u) << "lost " << p;
    for (const std::string& p : after) {
      if (before.count(p)) continue;
      ++skipping;
      bool found = false;
      for (const std::string& q : before) found = found || skipsInnerStates(tokens(p), tokens(q), inner);
      EXPECT_TRUE(found) << "no sequence of the graph gives " << p;
    }

    // Deterministic: no node with two successors, nor two entry nodes, of one label.
    const std::uint32_t mask = graph_markerMask(o.get());
    std::set<std::string> entries;
    for (std::uint32_t i = 0; i < o->nodeCount; ++i) {
      const usearch_node5& n = o->nodes[i];
      if (n.flags) continue;
      auto label = [&](std::uint32_t k) {
        const GraphLabel l = GraphLabel_make(o.get(), k, mask);
        std::string t = std::to_string(l.id) + "/" + std::to_string(l.model) + "/" + std::to_string(l.wordSucc) +
                        "/" + std::to_string(l.otherSucc);
        for (std::uint16_t v : l.values) t += "/" + std::to_string(v);
        return t;
      };
      bool entry = false;
      for (std::uint32_t k = 0; k < n.predCount; ++k) entry |= n.pred[k] >= o->nodeCount;
      if (entry) {
        EXPECT_TRUE(entries.insert(label(i)).second) << "entry " << i;
      }
      std::set<std::string> seen;
      for (std::uint32_t k = 0; k < n.succCount; ++k) {
        const std::uint32_t t = n.succ[k];
        if (t >= o->nodeCount || o->nodes[t].flags) continue;
        EXPECT_TRUE(seen.insert(label(t)).second) << "node " << i << " successor " << t;
        EXPECT_GT(t, i) << "edges run forward";
      }
    }
    // Minimal: determinising and minimising again merges nothing.
    GraphPtr again(graph_clone(o.get()));
    ASSERT_EQ(graph_determinise(again.get()), 1);
    graph_minimisePartition(again.get());
    EXPECT_EQ(again->nodeCount, o->nodeCount);
  }
  EXPECT_GT(skipping, 20u) << "some graphs gain skipping paths";
}

// A graph whose determinisation would pass its bound is left as it came, and
// the pass reports 0; missing arguments change nothing either.
TEST(SearchCompiler, EnrollmentOptimisationStopsAtTheGrowthBound) {
  NamesPtr names(makeSampleNames());
  const nn_descript3* list[1] = {names.get()};
  GraphPtr g(explodingGraph(40, false));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) g->nodes[i].flags = 0;  // states of a's first parts
  GraphPtr before(graph_clone(g.get()));
  auto same = [](const usearch_graph5* a, const usearch_graph5* b) {
    if (a->nodeCount != b->nodeCount) return false;
    for (std::uint32_t i = 0; i < a->nodeCount; ++i)
      if (succOf(a, i) != succOf(b, i) || predOf(a, i) != predOf(b, i) || a->nodes[i].id != b->nodes[i].id ||
          a->nodes[i].flags != b->nodes[i].flags)
        return false;
    return true;
  };
  EXPECT_EQ(graph_optimiseForEnrollment(g.get(), list, 1), 0);
  EXPECT_TRUE(same(g.get(), before.get()));
  EXPECT_EQ(graph_optimiseForEnrollment(g.get(), nullptr, 1), 0);
  EXPECT_EQ(graph_optimiseForEnrollment(g.get(), list, 0), 0);
  EXPECT_TRUE(same(g.get(), before.get()));
  EXPECT_EQ(graph_optimiseForEnrollment(nullptr, list, 1), 0);
}

// A state graph label "m<id>" of names object `names` as the search's model.
std::string toSearchModels(const std::string& labels, const nn_descript3* names) {
  std::string out;
  for (std::size_t i = 0; i < labels.size();) {
    if (labels[i] == 'm' && (i == 0 || labels[i - 1] == ' ')) {
      std::size_t j = i + 1;
      std::uint32_t x = 0;
      while (j < labels.size() && std::isdigit(static_cast<unsigned char>(labels[j]))) x = 10 * x + (labels[j++] - '0');
      if (x >= names->nBase && x < names->nBase + names->nTied) x = names->tiedSource[x - names->nBase];
      out += "m" + std::to_string(x);
      i = j;
    } else {
      out += labels[i++];
    }
  }
  return out;
}

TEST(SearchCompiler, ExpandedRandomGraphsCompileToSearchesThatAcceptTheSameStates) {
  Owned o;
  std::size_t compared = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    for (const std::int16_t spotBase : {kGeneralSearch, std::int16_t{-200}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", spotBase " << spotBase);
      std::mt19937 rng(seed);
      usearch_graph5* g = randomPhoneGraph(rng, o.names, 1 + seed % 9,
                                           {smp::kA, smp::kPau, smp::kB, smp::kC, smp::kPhones + smp::kMapAa});
      ErrorStatus status{};
      const nn_descript3* list[1] = {o.names};
      applyAcousticModel(g, list, 1, 0, &status);
      ASSERT_EQ(status.code, 0) << status.text;
      std::set<std::string> expected;
      for (const std::string& seq : stateSequences(g, o.names, 64)) expected.insert(toSearchModels(seq, o.names));
      searchfC* s = build(g, o.names, spotBase, &status, 0.0f);
      ASSERT_TRUE(s) << status.code << " " << status.text;
      EXPECT_EQ(validity(s), "");
      EXPECT_EQ(searchSequences(s, 64), expected);
      compared += expected.size();
      destroyCompiledSearch(s);
      graph_destroy(g);
    }
  }
  EXPECT_GT(compared, 300u);
}

}  // namespace
