// The graph utilities nothing in the engine calls: the structural comparison
// against node permutations and single changes (and symmetric graphs whose
// candidates only an exhaustive search tells apart), the transfer of word
// parameters against what word expansion itself gives the states, and names
// objects made from phone-rule sets and pronunciations.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "grammar/amexpand.h"
#include "grammar/csearch_build.h"
#include "grammar/determinise.h"
#include "grammar/difference.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/word_phones.h"
#include "grammar/wordexpand.h"
#include "pronun/phonology.h"
#include "support/decoder_support.h"
#include "support/graph_support.h"
#include "support/names_builder.h"
#include "support/phonrules_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;

// A copy of g with node i moved to position perm[i], every entry renumbered.
usearch_graph5* permuted(const usearch_graph5* g, const std::vector<std::uint32_t>& perm) {
  usearch_graph5* p = graph_clone(g);
  const std::uint32_t n = g->nodeCount;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& to = p->nodes[perm[i]];
    const usearch_node5& from = g->nodes[i];
    DBFree(to.succ);
    DBFree(to.pred);
    to = from;
    to.succ = DBDupArray(from.succ, from.succCount);
    to.pred = DBDupArray(from.pred, from.predCount);
    for (std::uint32_t k = 0; k < to.succCount; ++k)
      if (to.succ[k] < n) to.succ[k] = perm[to.succ[k]];
    for (std::uint32_t k = 0; k < to.predCount; ++k)
      if (to.pred[k] < n) to.pred[k] = perm[to.pred[k]];
  }
  return p;
}

TEST(CompareStructure, PermutationsAreTheSameAndSingleChangesDiffer) {
  std::size_t differing = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    GraphPtr a(seed % 2 ? randomCyclicGraph(rng, 2 + seed % 9) : randomPhoneDag(rng, 2 + seed % 9, 1));
    std::vector<std::uint32_t> perm(a->nodeCount);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    GraphPtr b(permuted(a.get(), perm));
    EXPECT_EQ(graph_compareStructure(a.get(), b.get()), 0);
    EXPECT_EQ(graph_compareStructure(b.get(), a.get()), 0);
    EXPECT_EQ(graph_compareStructure(a.get(), a.get()), 0);

    // One label changed.
    GraphPtr c(permuted(a.get(), perm));
    c->nodes[perm[0]].id += 7;
    EXPECT_EQ(graph_compareStructure(a.get(), c.get()), 1);
    GraphPtr d(permuted(a.get(), perm));
    d->nodes[perm[a->nodeCount - 1]].values[kNodePrior] = 9;
    EXPECT_EQ(graph_compareStructure(a.get(), d.get()), 1);
    // Values the comparison does not look at.
    GraphPtr e(permuted(a.get(), perm));
    e->nodes[perm[0]].values[kNodeMinDur] += 3;
    e->nodes[perm[0]].mark = 99;
    EXPECT_EQ(graph_compareStructure(a.get(), e.get()), 0);

    // One successor entry pointed elsewhere (counts kept on the successor side).
    GraphPtr f(permuted(a.get(), perm));
    for (std::uint32_t i = 0; i < f->nodeCount; ++i) {
      usearch_node5& x = f->nodes[i];
      if (x.succCount == 0 || x.succ[0] >= f->nodeCount) continue;
      const std::uint32_t old = x.succ[0];
      for (std::uint32_t t = 0; t < f->nodeCount; ++t) {
        bool listed = false;
        for (std::uint32_t k = 0; k < x.succCount; ++k) listed |= x.succ[k] == t;
        if (listed || f->nodes[t].predCount != f->nodes[old].predCount - 1) continue;
        x.succ[0] = t;
        break;
      }
      break;
    }
    if (graph_compareStructure(a.get(), f.get()) == 1) ++differing;
  }
  EXPECT_GT(differing, 10u);
}

// Every node has one successor and one predecessor of the same label: two
// three-node cycles and one six-node cycle look alike to every neighbourhood
// comparison, and only the search for a correspondence tells them apart.
TEST(CompareStructure, SymmetricGraphsAreToldApartByTheSearch) {
  auto cycles = [](const std::vector<std::uint32_t>& lengths) {
    std::vector<NodeInit> nodes;
    std::vector<Arc> arcs;
    std::uint32_t at = 0;
    for (std::uint32_t len : lengths) {
      for (std::uint32_t k = 0; k < len; ++k) {
        nodes.push_back(phoneNode(5));
        arcs.push_back({at + k, at + (k + 1) % len});
      }
      at += len;
    }
    return buildGraphFromArcs(nodes, {}, {}, arcs);
  };
  GraphPtr two(cycles({3, 3})), one(cycles({6})), other(cycles({3, 3}));
  EXPECT_EQ(graph_compareStructure(two.get(), one.get()), 1);
  EXPECT_EQ(graph_compareStructure(one.get(), two.get()), 1);
  std::vector<std::uint32_t> perm = {4, 0, 2, 5, 1, 3};
  GraphPtr shuffled(permuted(two.get(), perm));
  EXPECT_EQ(graph_compareStructure(two.get(), shuffled.get()), 0);
  EXPECT_EQ(graph_compareStructure(two.get(), other.get()), 0);
}

TEST(CompareStructure, NamesCountsAndBoundariesCount) {
  // Word nodes compare by name text, wherever it stands in the pool.
  GraphPtr a(buildGraphFromArcs({wordNode("x"), wordNode("y")}, {0}, {1}, {{0, 1}}, "first"));
  GraphPtr b(buildGraphFromArcs({wordNode("x"), wordNode("y")}, {0}, {1}, {{0, 1}}, "another name"));
  EXPECT_NE(a->nodes[0].id, b->nodes[0].id);
  EXPECT_EQ(graph_compareStructure(a.get(), b.get()), 0);
  GraphPtr c(buildGraphFromArcs({wordNode("x"), wordNode("z")}, {0}, {1}, {{0, 1}}));
  EXPECT_EQ(graph_compareStructure(a.get(), c.get()), 1);
  // The end where the other graph has a node (one successor each).
  GraphPtr d(buildGraphFromArcs({phoneNode(1), phoneNode(1)}, {0, 1}, {0, 1}, {}));
  GraphPtr e(buildGraphFromArcs({phoneNode(1), phoneNode(1)}, {0}, {1}, {{0, 1}}));
  e->nodes[1].pred = edgeList_append(e->nodes[1].pred, 1, kGraphStart);
  e->nodes[1].predCount = 2;
  d->nodes[0].pred = edgeList_append(d->nodes[0].pred, 1, 1);
  d->nodes[0].predCount = 2;
  EXPECT_EQ(graph_compareStructure(d.get(), e.get()), 1);
  GraphPtr three(buildGraphFromArcs({phoneNode(1), phoneNode(1), phoneNode(1)}, {0}, {2}, {{0, 1}, {1, 2}}));
  EXPECT_EQ(graph_compareStructure(a.get(), three.get()), 1);
  EXPECT_EQ(graph_compareStructure(nullptr, nullptr), 0);
  EXPECT_EQ(graph_compareStructure(a.get(), nullptr), 1);
}

// The state graph of a word graph over the sample names, as expansion makes it.
usearch_graph5* expandedWords(const usearch_graph5* words, const nn_descript3* names,
                              const std::vector<std::pair<std::string, std::string>>& lexicon) {
  std::vector<usearch_graph5*> prons;
  ErrorStatus st{};
  for (const auto& [word, pron] : lexicon) {
    prons.push_back(buildWord(pron.c_str(), word.c_str(), names, 0, &st));
    EXPECT_EQ(st.code, 0) << st.text;
  }
  usearch_graph5* phones = expandWordsToPhones(words, prons.data(), static_cast<std::uint16_t>(prons.size()), 1, 0, &st);
  for (usearch_graph5* p : prons) graph_destroy(p);
  EXPECT_NE(phones, nullptr) << st.text;
  const nn_descript3* list[1] = {names};
  applyAcousticModel(phones, list, 1, 0, &st);
  EXPECT_EQ(st.code, 0) << st.text;
  return phones;
}

void setWordValues(usearch_graph5* g, std::uint32_t node, std::uint16_t garbage, std::uint16_t prior,
                   std::uint16_t durW) {
  g->nodes[node].values[kNodeGarbage] = garbage;
  g->nodes[node].values[kNodePrior] = prior;
  g->nodes[node].values[kNodeDurW] = durW;
}

// Expansion gives every state its word's garbage, prior and duration weight.
// With those cleared, and the states made equal by that merged, the transfer
// from the word graph gives back exactly the paths expansion made: shared
// beginnings are split again, and values follow words across word ends and
// around a repeated word.
TEST(TransferWordParams, GivesEveryStateItsWordsValuesBack) {
  NamesPtr names(makeSampleNames());
  const std::vector<std::pair<std::string, std::string>> lexicon = {
      {"ab", "a,30,200 b,30,200"}, {"ac", "a,30,200 c,40,300"}, {"pc", ".pau,30,90 c,40,300"}};
  struct Case {
    const char* what;
    std::vector<Arc> arcs;
    std::vector<std::uint32_t> entries, finals;
    bool splits;
  } cases[] = {
      {"alternatives", {}, {0, 1}, {0, 1}, true},
      {"a sequence", {{0, 2}, {1, 2}}, {0, 1}, {2}, true},
      {"a repetition", {{2, 2}, {2, 0}}, {2}, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphPtr words(buildGraphFromArcs({wordNode("ab"), wordNode("ac"), wordNode("pc")}, c.entries, c.finals, c.arcs, "g"));
    setWordValues(words.get(), 0, 10, 5, 3);
    setWordValues(words.get(), 1, 20, 6, 4);
    setWordValues(words.get(), 2, 30, 7, 0);
    GraphPtr expected(expandedWords(words.get(), names.get(), lexicon));
    const std::set<std::string> want = acceptedWordPaths(expected.get(), 24);
    GraphPtr g(graph_clone(expected.get()));
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) setWordValues(g.get(), i, 0, 0, 0);
    ASSERT_EQ(graph_determinise(g.get()), 1);
    graph_minimisePartition(g.get());
    ASSERT_NE(acceptedWordPaths(g.get(), 24), want);
    const std::uint32_t merged = g->nodeCount;
    ASSERT_EQ(graph_transferWordParams(g.get(), words.get()), 1);
    if (c.splits) {
      EXPECT_GT(g->nodeCount, merged) << "the states of a shared beginning are split";
    }
    EXPECT_EQ(acceptedWordPaths(g.get(), 24), want);
    EXPECT_EQ(checkGraph(g.get(), false, true), "");
  }
}

TEST(TransferWordParams, RefusesMissingGraphs) {
  GraphPtr g(buildGraphFromArcs({phoneNode(1)}, {0}, {0}, {}));
  GraphPtr empty(buildGraph({}));
  EXPECT_EQ(graph_transferWordParams(nullptr, g.get()), 0);
  EXPECT_EQ(graph_transferWordParams(g.get(), nullptr), 0);
  EXPECT_EQ(graph_transferWordParams(empty.get(), g.get()), 0);
  EXPECT_EQ(empty->nodeCount, 0u);
}

std::vector<std::string> phoneNames(const nn_descript3* names) {
  std::vector<std::string> out;
  for (std::uint16_t i = 0; i < names->nPhones; ++i) out.push_back(Descript3_unitName(names, names->phones[i].nameOffset));
  return out;
}

TEST(NamesFromPhoneRules, RuleSetPhonesThenPronunciationTokens) {
  usearch_phonrules* rules = makePhonRules(samplePhonRuleEntries());
  const usearch_phonrules* sets[] = {nullptr, rules};
  const char* prons[] = {"t ax s", "(k|g) [ax] t\tw", "x[1] y(2)z", nullptr, ". w ^1 n .pau\r\n"};
  NamesPtr names(names_fromPhoneRules(sets, 2, prons, 5));
  ASSERT_TRUE(names);
  const std::vector<std::string> want = {"t", "d", "s",   "ax", "k", "g", "w",    "x[1", "y(2", "z",
                                         "^1", "n", ".pau", "."};
  EXPECT_EQ(phoneNames(names.get()), want);
  const std::uint16_t n = static_cast<std::uint16_t>(want.size());
  EXPECT_EQ(names->nPhones, n);
  EXPECT_EQ(names->nBase, n - 1);
  EXPECT_EQ(names->nTied, 1);
  EXPECT_EQ(names->nExtra, 0);
  EXPECT_EQ(names->nModels, n);
  EXPECT_EQ(names->nMaps, 0);
  EXPECT_EQ(names->defaultPhone, 12);
  ASSERT_TRUE(names->tiedSource);
  EXPECT_EQ(names->tiedSource[0], 12);  // "." is scored as ".pau"
  for (std::uint16_t i = 0; i < n; ++i) {
    const nn_triphone& p = names->phones[i];
    EXPECT_EQ(p.midModel, i);
    EXPECT_EQ(p.nLeft + p.nRight + p.nPositions, 0);
    EXPECT_STREQ(Descript3_modelName(names.get(), i), want[i].c_str());
  }
  char why[128];
  EXPECT_TRUE(Descript3_validate(names.get(), why, sizeof why)) << why;

  // The object serves search building: a word over its phones expands and compiles.
  GraphPtr words(buildGraphFromArcs({wordNode("tax")}, {0}, {0}, {}, "g"));
  GraphPtr states(expandedWords(words.get(), names.get(), {{"tax", ".,10,50 t,30,90 ax,40,120 .,10,50"}}));
  const nn_descript3* list[1] = {names.get()};
  ErrorStatus st{};
  searchfC* search = buildCompiledSearch(states.get(), list, 1, {.framePeriod = 10.0f}, &st);
  ASSERT_TRUE(search) << st.text;
  EXPECT_EQ(search->stateCount, 4u);
  EXPECT_EQ(search->amodelCount, 3u);  // both "." states share the tied model
  destroyCompiledSearch(search);
  phonrules_destroy(rules);
}

TEST(NamesFromPhoneRules, APauseOrBoundaryNamedByASetIsAPlainPhone) {
  PhonRuleEntries entries;
  entries.phones = {"#", ".", "a", ".pau"};
  usearch_phonrules* rules = makePhonRules(entries);
  const usearch_phonrules* sets[] = {rules};
  NamesPtr names(names_fromPhoneRules(sets, 1, nullptr, 0));
  ASSERT_TRUE(names);
  EXPECT_EQ(phoneNames(names.get()), (std::vector<std::string>{".", "a", ".pau"}));
  EXPECT_EQ(names->nTied, 0);
  EXPECT_EQ(names->tiedSource, nullptr);
  EXPECT_EQ(names->nBase, 3);
  EXPECT_EQ(names->defaultPhone, 2);
  phonrules_destroy(rules);

  // Nothing given: the pause and the boundary alone.
  NamesPtr bare(names_fromPhoneRules(nullptr, 0, nullptr, 0));
  ASSERT_TRUE(bare);
  EXPECT_EQ(phoneNames(bare.get()), (std::vector<std::string>{".pau", "."}));
  char why[128];
  EXPECT_TRUE(Descript3_validate(bare.get(), why, sizeof why)) << why;
}

}  // namespace
