// Graph union and the free-node machinery: hand-made graphs with exact
// results, random graphs whose union must accept exactly the phrases of both
// inputs (and, for deterministic inputs, whose marks must tell which input
// ended each phrase), and the refusals of broken inputs.
#include "grammar/union.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "grammar/compile.h"
#include "grammar/determinise.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
using Phrases = std::set<std::string>;
constexpr std::uint32_t S = kGraphStart;
constexpr std::uint32_t kMaxPath = 7;

// A path node of a state graph (flags 0) or a phone graph (flags 4) naming
// the given word markers.
struct PathNode {
  std::uint32_t id;
  std::vector<std::uint32_t> words{};  // indices into the word list
  std::uint16_t score = 0;
};

// A graph of path nodes followed by one word node per name, built from arcs;
// ends in node-count form.
usearch_graph5* makeGraph(const std::vector<PathNode>& path, const std::vector<std::string>& words, const V& entries,
                          const V& finals, const std::vector<Arc>& arcs, std::uint16_t kind = 0,
                          const std::string& graphName = "") {
  std::vector<NodeInit> nodes;
  for (const PathNode& p : path) {
    NodeInit n;
    n.id = p.id;
    n.flags = kind;
    for (std::uint32_t w : p.words) n.succ.push_back(static_cast<std::uint32_t>(path.size()) + w);
    nodes.push_back(n);
  }
  for (const std::string& w : words) nodes.push_back(wordNode(w));
  const auto end = static_cast<std::uint32_t>(nodes.size());
  for (auto e : entries) nodes[e].pred.push_back(S);
  for (const Arc& a : arcs) {
    nodes[a.from].succ.push_back(a.to);
    nodes[a.to].pred.push_back(a.from);
  }
  for (auto f : finals) nodes[f].succ.push_back(end);
  usearch_graph5* g = buildGraph(nodes, graphName);
  for (std::size_t i = 0; i < path.size(); ++i) g->nodes[i].values[kNodeScore] = path[i].score;
  return g;
}

usearch_graph5* copyOf(const usearch_graph5* g) { return graph_copyWithInstanceName(g, nullptr, nullptr); }

std::uint32_t wordCount(const usearch_graph5* g) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) n += (g->nodes[i].flags & kNodeNamed) != 0;
  return n;
}

std::uint32_t startCount(const usearch_graph5* g) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t p : predOf(g, i)) n += p >= g->nodeCount;
  return n;
}

std::set<std::string> wordsOf(const usearch_graph5* g, std::uint32_t node) {
  std::set<std::string> out;
  for (std::uint32_t s : succOf(g, node))
    if (s < g->nodeCount && (g->nodes[s].flags & kNodeNamed)) out.insert(nameOf(g, s));
  return out;
}

// The shape every union result has: sound lists with ends beyond the count,
// no free node left, word nodes at the end without lists, marks of an input
// on every path node, and a cycle head on every cycle.
std::string checkUnionShape(const usearch_graph5* g) {
  std::string problem = checkGraph(g, true, false, true);
  if (!problem.empty()) return problem;
  const std::uint32_t n = g->nodeCount;
  bool words = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& x = g->nodes[i];
    const std::string at = "node " + std::to_string(i) + ": ";
    if (x.id == kFreeNodeId) return at + "free node left";
    if (x.flags & kNodeNamed) {
      words = true;
      if (x.succCount || x.predCount) return at + "word node with lists";
      continue;
    }
    if (words) return at + "path node after a word node";
    if (!(x.flags & (kNodeFromA | kNodeFromB))) return at + "no input mark";
  }
  // Taking out every cycle head must leave no cycle.
  std::vector<std::uint32_t> indegree(n, 0);
  for (std::uint32_t i = 0; i < n; ++i)
    if (!(g->nodes[i].flags & (kNodeCycleHead | kNodeNamed)))
      for (std::uint32_t s : succOf(g, i))
        if (s < n && !(g->nodes[s].flags & (kNodeCycleHead | kNodeNamed))) ++indegree[s];
  std::vector<std::uint32_t> ready;
  std::uint32_t kept = 0, placed = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!(g->nodes[i].flags & (kNodeCycleHead | kNodeNamed))) {
      ++kept;
      if (indegree[i] == 0) ready.push_back(i);
    }
  while (!ready.empty()) {
    const std::uint32_t i = ready.back();
    ready.pop_back();
    ++placed;
    for (std::uint32_t s : succOf(g, i))
      if (s < n && !(g->nodes[s].flags & (kNodeCycleHead | kNodeNamed)) && --indegree[s] == 0) ready.push_back(s);
  }
  if (placed != kept) return "a cycle without a cycle head";
  return "";
}

// The phrases that end on a node carrying `finalMark`.
Phrases phrasesEndingWith(const usearch_graph5* g, std::uint16_t finalMark) {
  usearch_graph5* c = copyOf(g);
  for (std::uint32_t i = 0; i < c->nodeCount; ++i) {
    usearch_node5& x = c->nodes[i];
    if (x.flags & finalMark) continue;
    for (std::uint32_t k = 0; k < x.succCount;)
      if (x.succ[k] >= c->nodeCount) x.succ = edgeList_removeAt(x.succ, x.succCount--, k);
      else ++k;
  }
  Phrases out = acceptedWordPaths(c, kMaxPath);
  graph_destroy(c);
  return out;
}

// ---------------------------------------------------------------- random graphs

const std::vector<std::string> kVocabulary = {"one", "two", "three", "four"};

// Path nodes with labels 1..3 (sometimes a score), at most one word each from
// a small shared vocabulary, forward arcs and, when cyclic, a few back arcs
// and self-loops. The word nodes follow in a shuffled order, sometimes with a
// second node of the same name; the graph's own name may be a vocabulary word.
usearch_graph5* randomGraph(std::mt19937& rng, std::uint32_t size, std::uint16_t kind, bool cyclic) {
  std::uniform_int_distribution<std::uint32_t> label(1, 3), word(0, 3), names(0, 2);
  std::bernoulli_distribution arc(0.3), back(0.08), entry(0.25), final(0.25), hasWord(0.35), scored(0.15),
      twin(0.2);
  std::vector<std::string> words;
  std::vector<PathNode> path;
  for (std::uint32_t i = 0; i < size; ++i) {
    PathNode p{label(rng)};
    if (scored(rng)) p.score = 7;
    if (hasWord(rng)) {
      const std::string w = kVocabulary[word(rng)];
      auto it = std::find(words.begin(), words.end(), w);
      if (it == words.end()) words.push_back(w), it = words.end() - 1;
      p.words.push_back(static_cast<std::uint32_t>(it - words.begin()));
    }
    path.push_back(p);
  }
  // Shuffle the word nodes and perhaps add a twin of the first.
  std::vector<std::uint32_t> perm(words.size());
  for (std::uint32_t k = 0; k < perm.size(); ++k) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<std::string> placed(words.size());
  for (std::uint32_t k = 0; k < perm.size(); ++k) placed[perm[k]] = words[k];
  for (PathNode& p : path)
    for (std::uint32_t& w : p.words) w = perm[w];
  if (!placed.empty() && twin(rng)) placed.push_back(placed[0]);
  V entries, finals;
  std::vector<Arc> arcs;
  for (std::uint32_t i = 0; i < size; ++i) {
    if (i == 0 || entry(rng)) entries.push_back(i);
    if (i == size - 1 || final(rng)) finals.push_back(i);
    for (std::uint32_t j = 0; j < size; ++j)
      if ((j > i && arc(rng)) || (cyclic && j <= i && back(rng))) arcs.push_back({i, j});
  }
  const std::string graphNames[] = {"", "graph", "two"};
  return makeGraph(path, placed, entries, finals, arcs, kind, graphNames[names(rng)]);
}

struct RandomCase {
  std::uint16_t kind;
  bool cyclic;
  bool deterministic;
};

class UnionRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(UnionRandom, AcceptsExactlyThePhrasesOfBothInputs) {
  const RandomCase c = GetParam();
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> size(1, 7), label(1, 3);
    std::bernoulli_distribution relabel(0.25);
    const std::uint32_t sizeA = size(rng);
    // Odd seeds unite two near copies (B relabels some of A's nodes), so that
    // long common paths merge; even seeds two unrelated graphs.
    std::mt19937 twin = rng;
    usearch_graph5* A = randomGraph(rng, sizeA, c.kind, c.cyclic);
    usearch_graph5* B = randomGraph(seed % 2 ? twin : rng, seed % 2 ? sizeA : size(rng), c.kind, c.cyclic);
    if (seed % 2)
      for (std::uint32_t i = 0; i < B->nodeCount; ++i)
        if (!(B->nodes[i].flags & kNodeNamed) && relabel(rng)) B->nodes[i].id = label(rng);
    if (c.deterministic) {
      ASSERT_EQ(graph_determinise(A), 1);
      ASSERT_EQ(graph_determinise(B), 1);
    }
    const Phrases a = acceptedWordPaths(A, kMaxPath), b = acceptedWordPaths(B, kMaxPath);
    Phrases both = a;
    both.insert(b.begin(), b.end());
    const std::uint32_t nodesBefore = A->nodeCount + B->nodeCount, pairs = A->nodeCount * B->nodeCount;
    ErrorStatus status{};
    usearch_graph5* U = graph_union(A, B, &status);
    ASSERT_EQ(status.code, 0) << "seed " << seed << ": " << status.text;
    if (!U) {
      EXPECT_TRUE(both.empty()) << "seed " << seed;
      continue;
    }
    ASSERT_EQ(checkUnionShape(U), "") << "seed " << seed;
    EXPECT_EQ(acceptedWordPaths(U, kMaxPath), both) << "seed " << seed;
    for (std::uint32_t i = 0; i < U->nodeCount; ++i)
      if (!(U->nodes[i].flags & kNodeNamed)) {
        EXPECT_EQ(U->nodes[i].flags & kNodePhone, c.kind) << "seed " << seed << " node " << i;
      }
    if (c.deterministic) {
      // Deterministic inputs merge only A-node/B-node pairs, so the final
      // marks tell exactly which input ends each phrase, and the union holds
      // at most the nodes of both plus one per pair.
      EXPECT_EQ(phrasesEndingWith(U, kNodeFinalInA), a) << "seed " << seed;
      EXPECT_EQ(phrasesEndingWith(U, kNodeFinalInB), b) << "seed " << seed;
      EXPECT_LE(U->nodeCount, nodesBefore + pairs) << "seed " << seed;
    }
    graph_destroy(U);
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, UnionRandom,
                         ::testing::Values(RandomCase{0, false, false}, RandomCase{0, true, false},
                                           RandomCase{4, false, false}, RandomCase{4, true, false},
                                           RandomCase{0, false, true}, RandomCase{0, true, true},
                                           RandomCase{4, true, true}),
                         [](const auto& info) {
                           return std::string(info.param.kind ? "Phone" : "State") +
                                  (info.param.cyclic ? "Cyclic" : "Acyclic") +
                                  (info.param.deterministic ? "Deterministic" : "");
                         });

// ---------------------------------------------------------------- hand-made unions

TEST(Union, SharedBeginningIsMergedAndDivergingEndsKeepTheirMarks) {
  // A: 1 2 3{x}; B: 1 2 4{y}.
  usearch_graph5* A = makeGraph({{1}, {2}, {3, {0}}}, {"x"}, {0}, {2}, {{0, 1}, {1, 2}});
  usearch_graph5* B = makeGraph({{1}, {2}, {4, {0}}}, {"y"}, {0}, {2}, {{0, 1}, {1, 2}});
  ErrorStatus status{};
  usearch_graph5* U = graph_union(A, B, &status);
  ASSERT_NE(U, nullptr) << status.text;
  ASSERT_EQ(checkUnionShape(U), "");
  EXPECT_EQ(U->nodeCount, 6u);  // 1, 2, 3, 4 and the words x, y
  EXPECT_EQ(wordCount(U), 2u);
  EXPECT_EQ(startCount(U), 1u);
  std::uint32_t merged = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint16_t f = U->nodes[i].flags;
    switch (U->nodes[i].id) {
      case 1:
      case 2:
        EXPECT_EQ(f & (kNodeFromA | kNodeFromB), kNodeFromA | kNodeFromB) << i;
        ++merged;
        break;
      case 3:
        EXPECT_EQ(f & 0x3F0, kNodeFromA | kNodeWordOfA | kNodeFinalInA) << i;
        EXPECT_EQ(wordsOf(U, i), std::set<std::string>{"x"});
        break;
      case 4:
        EXPECT_EQ(f & 0x3F0, kNodeFromB | kNodeWordOfB | kNodeFinalInB) << i;
        EXPECT_EQ(wordsOf(U, i), std::set<std::string>{"y"});
        break;
      default:
        ADD_FAILURE() << "unexpected id " << U->nodes[i].id;
    }
  }
  EXPECT_EQ(merged, 2u);
  graph_destroy(U);
}

TEST(Union, MarksNameTheFirstArgumentWhicheverInputIsLarger) {
  // A (one node, smaller) is the input that gets rebuilt away; its marks must
  // still read as A's.
  for (bool aLarger : {false, true}) {
    usearch_graph5* small = makeGraph({{5, {0}}}, {"x"}, {0}, {0}, {});
    usearch_graph5* large = makeGraph({{6}, {7, {0}}}, {"y"}, {0}, {1}, {{0, 1}});
    usearch_graph5* A = aLarger ? large : small;
    usearch_graph5* B = aLarger ? small : large;
    usearch_graph5* U = graph_union(A, B);
    ASSERT_NE(U, nullptr);
    ASSERT_EQ(checkUnionShape(U), "");
    for (std::uint32_t i = 0; i < U->nodeCount; ++i) {
      if (U->nodes[i].flags & kNodeNamed) continue;
      const bool ofA = (U->nodes[i].id == 5) != aLarger;
      const std::uint16_t expectMarks = ofA ? kNodeFromA : kNodeFromB;
      EXPECT_EQ(U->nodes[i].flags & (kNodeFromA | kNodeFromB), expectMarks) << aLarger << " id " << U->nodes[i].id;
      if (U->nodes[i].id != 6) {
        EXPECT_EQ(U->nodes[i].flags & (kNodeFinalInA | kNodeFinalInB), ofA ? kNodeFinalInA : kNodeFinalInB);
        EXPECT_EQ(U->nodes[i].flags & (kNodeWordOfA | kNodeWordOfB), ofA ? kNodeWordOfA : kNodeWordOfB);
      }
    }
    graph_destroy(U);
  }
}

TEST(Union, WithItselfKeepsItsSizeAndMarksEveryNodeAsBoth) {
  // 1 -> 2 -> 3{w}, 2 -> 2 (a cycle the memo ends), 3 final, and 2 final.
  usearch_graph5* A = makeGraph({{1}, {2}, {3, {0}}}, {"w"}, {0}, {1, 2}, {{0, 1}, {1, 1}, {1, 2}});
  ASSERT_EQ(graph_determinise(A), 1);
  const std::uint32_t size = A->nodeCount;
  const Phrases before = acceptedWordPaths(A, kMaxPath);
  usearch_graph5* U = graph_union(A, copyOf(A));
  ASSERT_NE(U, nullptr);
  ASSERT_EQ(checkUnionShape(U), "");
  EXPECT_EQ(U->nodeCount, size);
  EXPECT_EQ(acceptedWordPaths(U, kMaxPath), before);
  for (std::uint32_t i = 0; i < U->nodeCount; ++i) {
    const usearch_node5& x = U->nodes[i];
    if (x.flags & kNodeNamed) continue;
    EXPECT_EQ(x.flags & (kNodeFromA | kNodeFromB), kNodeFromA | kNodeFromB) << i;
    const bool final = std::any_of(x.succ, x.succ + x.succCount, [&](std::uint32_t s) { return s >= U->nodeCount; });
    EXPECT_EQ((x.flags & (kNodeFinalInA | kNodeFinalInB)) == (kNodeFinalInA | kNodeFinalInB), final) << i;
  }
  graph_destroy(U);
}

TEST(Union, StartNodesThatDifferStayApart) {
  struct Case {
    const char* what;
    PathNode b;
    bool bFinal;
    std::vector<std::string> bWords;
  };
  const Case cases[] = {
      {"finality", {1, {0}}, false, {"x"}},
      {"id", {2, {0}}, true, {"x"}},
      {"values", {1, {0}, 9}, true, {"x"}},
      {"first word", {1, {0}}, true, {"y"}},
  };
  for (const Case& c : cases) {
    // A: 1{x} final; B: the variant, with a second node so that a non-final
    // variant still ends a phrase.
    usearch_graph5* A = makeGraph({{1, {0}}}, {"x"}, {0}, {0}, {});
    usearch_graph5* B = makeGraph({c.b, {8}}, c.bWords, {0}, c.bFinal ? V{0} : V{1}, {{0, 1}});
    Phrases both = acceptedWordPaths(A, kMaxPath);
    const Phrases b = acceptedWordPaths(B, kMaxPath);
    both.insert(b.begin(), b.end());
    usearch_graph5* U = graph_union(A, B);
    ASSERT_NE(U, nullptr) << c.what;
    EXPECT_EQ(checkUnionShape(U), "") << c.what;
    EXPECT_EQ(startCount(U), 2u) << c.what;
    EXPECT_EQ(acceptedWordPaths(U, kMaxPath), both) << c.what;
    graph_destroy(U);
  }
}

TEST(Union, WordsMeetingOnAMergedNodeGetAnAlternativesName) {
  struct Case {
    const char* what;
    std::vector<std::string> aWords;  // A's node 0 names the first; an unmerged node 1 names the others
    std::vector<std::string> bWords;  // B's node names all, in this order
    std::string expect;
  };
  const Case cases[] = {
      {"two words", {"x"}, {"x", "y"}, "(x|y)"},
      {"a third word nests", {"x"}, {"x", "y", "d"}, "((x|y)|d)"},
      {"an existing name listing all three is reused", {"x", "(x|(d|y))"}, {"x", "y", "d"}, "(x|(d|y))"},
      {"a word the name lists changes nothing", {"(x|y)"}, {"(x|y)", "y"}, "(x|y)"},
  };
  for (const Case& c : cases) {
    // A is the larger input (the one rebuilt), so B brings the words that
    // join A's. Unmerged nodes (id 9) make it larger; the first of them keeps
    // A's further names alive.
    std::vector<PathNode> aPath = {{1, {0}}};
    V aEntries = {0}, aFinals = {0};
    std::vector<std::string> aWords = c.aWords;
    for (std::uint32_t k = 1; k <= 4; ++k) {
      aPath.push_back({9});
      aEntries.push_back(k);
      aFinals.push_back(k);
    }
    for (std::uint32_t w = 1; w < aWords.size(); ++w) aPath[1].words.push_back(w);
    PathNode bNode{1};
    for (std::uint32_t w = 0; w < c.bWords.size(); ++w) bNode.words.push_back(w);
    usearch_graph5* A = makeGraph(aPath, aWords, aEntries, aFinals, {});
    usearch_graph5* B = makeGraph({bNode}, c.bWords, {0}, {0}, {});
    usearch_graph5* U = graph_union(A, B);
    ASSERT_NE(U, nullptr) << c.what;
    ASSERT_EQ(checkUnionShape(U), "") << c.what;
    std::uint32_t merged = kFreeNodeId;
    for (std::uint32_t i = 0; i < U->nodeCount; ++i)
      if (!(U->nodes[i].flags & kNodeNamed) && U->nodes[i].id == 1) merged = i;
    ASSERT_NE(merged, kFreeNodeId) << c.what;
    EXPECT_EQ(wordsOf(U, merged), std::set<std::string>{c.expect}) << c.what;
    EXPECT_EQ(U->nodes[merged].flags & (kNodeWordOfA | kNodeWordOfB), kNodeWordOfA | kNodeWordOfB) << c.what;
    graph_destroy(U);
  }
}

TEST(Union, SharedWordsKeepOneNodeAndOnePoolString) {
  // B's "x" is A's; B's "two" matches only A's graph name, which no word node
  // carries: it becomes a word node of its own named by A's string. A is the
  // larger input.
  usearch_graph5* A = makeGraph({{1, {0}}, {2}, {2}, {2}}, {"x"}, {0, 1, 2, 3}, {0, 1, 2, 3}, {}, 0, "two");
  const std::uint32_t poolBefore = A->poolSize;
  usearch_graph5* B = makeGraph({{3, {0}}, {4, {1}}}, {"x", "two"}, {0, 1}, {0, 1}, {});
  usearch_graph5* U = graph_union(A, B);
  ASSERT_NE(U, nullptr);
  ASSERT_EQ(checkUnionShape(U), "");
  EXPECT_EQ(U->poolSize, poolBefore);  // nothing new to store
  std::multiset<std::string> names;
  for (std::uint32_t i = 0; i < U->nodeCount; ++i)
    if (U->nodes[i].flags & kNodeNamed) names.insert(nameOf(U, i));
  EXPECT_EQ(names, (std::multiset<std::string>{"x", "two"}));
  for (std::uint32_t i = 0; i < U->nodeCount; ++i) {
    if (U->nodes[i].flags & kNodeNamed) continue;
    if (U->nodes[i].id == 3) {
      EXPECT_EQ(wordsOf(U, i), std::set<std::string>{"x"});
      EXPECT_EQ(U->nodes[i].flags & (kNodeWordOfA | kNodeWordOfB), kNodeWordOfA | kNodeWordOfB);
    }
    if (U->nodes[i].id == 4) {
      EXPECT_EQ(wordsOf(U, i), std::set<std::string>{"two"});
    }
  }
  graph_destroy(U);
}

TEST(Union, EveryWordOfANodeThatBothInputsKnowIsSharedNotJustOne) {
  // B's node 7 names x and y, both words of A (the larger input): each entry
  // must turn into A's word node.
  usearch_graph5* A = makeGraph({{5, {0}}, {6, {1}}, {9}}, {"x", "y"}, {0, 1, 2}, {0, 1, 2}, {});
  usearch_graph5* B = makeGraph({{7, {0, 1}}}, {"x", "y"}, {0}, {0}, {});
  Phrases both = acceptedWordPaths(A, kMaxPath);
  const Phrases b = acceptedWordPaths(B, kMaxPath);
  both.insert(b.begin(), b.end());
  usearch_graph5* U = graph_union(A, B);
  ASSERT_NE(U, nullptr);
  ASSERT_EQ(checkUnionShape(U), "");
  EXPECT_EQ(wordCount(U), 2u);
  EXPECT_EQ(acceptedWordPaths(U, kMaxPath), both);
  graph_destroy(U);
}

TEST(Union, NothingReachableGivesNothingWithoutAnError) {
  struct Case {
    const char* what;
    bool aEmpty, bEmpty;
  };
  for (const Case& c : {Case{"both empty", true, true}, Case{"no start nodes", false, false}}) {
    usearch_graph5* A = c.aEmpty ? buildGraph({}) : makeGraph({{1}}, {}, {}, {0}, {});
    usearch_graph5* B = c.bEmpty ? buildGraph({}) : makeGraph({{2}}, {}, {}, {0}, {});
    ErrorStatus status{};
    status.code = 99;
    EXPECT_EQ(graph_union(A, B, &status), nullptr) << c.what;
    EXPECT_EQ(status.code, 0) << c.what;
  }
  // An empty input leaves the other's phrases.
  usearch_graph5* A = makeGraph({{1, {0}}, {2}}, {"x"}, {0}, {1}, {{0, 1}});
  const Phrases a = acceptedWordPaths(A, kMaxPath);
  usearch_graph5* U = graph_union(buildGraph({}), A);
  ASSERT_NE(U, nullptr);
  EXPECT_EQ(acceptedWordPaths(U, kMaxPath), a);
  graph_destroy(U);
}

TEST(Union, BrokenInputsAreRefusedAndBothReleased) {
  struct Case {
    const char* what;
    void (*breakIt)(usearch_graph5*);
  };
  const Case cases[] = {
      {"word node before a path node",
       [](usearch_graph5* g) { std::swap(g->nodes[1].flags, g->nodes[2].flags); }},
      {"word marker with lists",
       [](usearch_graph5* g) {
         g->nodes[2].pred = edgeList_append(nullptr, 0, 0);
         g->nodes[2].predCount = 1;
       }},
      {"predecessor naming a word node",
       [](usearch_graph5* g) {
         g->nodes[1].pred = edgeList_append(g->nodes[1].pred, g->nodes[1].predCount++, 2);
       }},
      {"one-sided edge",
       [](usearch_graph5* g) {
         g->nodes[1].pred = edgeList_removeAt(g->nodes[1].pred, g->nodes[1].predCount--, 0);
       }},
      {"free-node id", [](usearch_graph5* g) { g->nodes[0].id = kFreeNodeId; }},
      {"word name outside the pool", [](usearch_graph5* g) { g->nodes[2].id = g->poolSize; }},
      {"pool not terminated", [](usearch_graph5* g) { g->pool[g->poolSize - 1] = 'x'; }},
  };
  for (const Case& c : cases)
    for (bool brokenFirst : {true, false}) {
      usearch_graph5* bad = makeGraph({{1}, {2, {0}}}, {"x"}, {0}, {1}, {{0, 1}});
      c.breakIt(bad);
      usearch_graph5* good = makeGraph({{1}}, {}, {0}, {0}, {});
      ErrorStatus status{};
      usearch_graph5* U = brokenFirst ? graph_union(bad, good, &status) : graph_union(good, bad, &status);
      EXPECT_EQ(U, nullptr) << c.what;
      EXPECT_EQ(status.code, kStatusParameter) << c.what;
      EXPECT_NE(std::string(status.text).find(brokenFirst ? "graph A" : "graph B"), std::string::npos)
          << c.what << ": " << status.text;
    }
  ErrorStatus same{};
  usearch_graph5* once = makeGraph({{1}}, {}, {0}, {0}, {});
  EXPECT_EQ(graph_union(once, once, &same), nullptr);  // released once
  EXPECT_EQ(same.code, kStatusParameter);
  for (bool firstMissing : {true, false}) {
    ErrorStatus status{};
    usearch_graph5* g = makeGraph({{1}}, {}, {0}, {0}, {});
    EXPECT_EQ(firstMissing ? graph_union(nullptr, g, &status) : graph_union(g, nullptr, &status), nullptr);
    EXPECT_EQ(status.code, kStatusParameter);
  }
}

TEST(Union, MergesPastTheWorkBoundStopWithASizeError) {
  std::mt19937 rng(7);
  usearch_graph5* A = randomGraph(rng, 7, 0, true);
  usearch_graph5* B = copyOf(A);
  ErrorStatus status{};
  EXPECT_EQ(graph_unionWithin(A, B, 3, &status), nullptr);
  EXPECT_EQ(status.code, kStatusSizeOverflow);
  EXPECT_NE(std::string(status.text).find("needs more than 3 steps"), std::string::npos) << status.text;
  // The default bound lets the same union through.
  std::mt19937 again(7);
  A = randomGraph(again, 7, 0, true);
  usearch_graph5* U = graph_union(A, copyOf(A), &status);
  ASSERT_NE(U, nullptr) << status.text;
  graph_destroy(U);
}

TEST(Union, MergesThatNeverEndOnANondeterministicCycleStopAtTheBound) {
  // B's two equal nodes follow each other and themselves: every merge of one
  // with the other meets a merged node as a new partner, so the merges go on
  // creating nodes however large the bound.
  for (std::uint64_t limit : {std::uint64_t{100000}, std::uint64_t{1000000}}) {
    usearch_graph5* A = makeGraph({{1, {}, 1}, {2}, {3}}, {}, {0, 1, 2}, {0, 1, 2}, {});
    usearch_graph5* B = makeGraph({{1, {}, 1}, {1, {}, 1}}, {}, {0}, {0, 1}, {{0, 1}, {0, 0}, {1, 0}, {1, 1}});
    ErrorStatus status{};
    EXPECT_EQ(graph_unionWithin(A, B, limit, &status), nullptr) << limit;
    EXPECT_EQ(status.code, kStatusSizeOverflow) << limit;
  }
}

// ---------------------------------------------------------------- steps

TEST(AltLabel, TokensAreTheRunsBetweenBracketsAndBars) {
  EXPECT_EQ(altLabel_countTokens("((a|bc)|d)"), 3u);
  EXPECT_EQ(altLabel_countTokens("word"), 1u);
  EXPECT_EQ(altLabel_countTokens("()"), 0u);
  EXPECT_EQ(altLabel_hasToken("((a|bc)|d)", "bc"), 1);
  EXPECT_EQ(altLabel_hasToken("((a|bc)|d)", "b"), 0);
  EXPECT_EQ(altLabel_hasToken("((a|bc)|d)", "(a|bc)"), 0);
  std::uint32_t pos = 0;
  EXPECT_EQ(altLabel_nextToken("((a|bc)|d)", &pos), 1u);
  EXPECT_EQ(pos, 2u);
  pos += 1;
  EXPECT_EQ(altLabel_nextToken("((a|bc)|d)", &pos), 2u);
  EXPECT_EQ(pos, 4u);
}

TEST(FreeNodes, ReserveAllocateInDoublingChunksAndFree) {
  usearch_graph5* g = makeGraph({{1}, {2}}, {}, {0}, {1}, {{0, 1}});
  FreeList* list = graph_reserveFreeNodes(g);
  EXPECT_EQ(g->nodeCount, 12u);
  ASSERT_EQ(list->count, 10u);
  for (std::uint32_t k = 0; k < 10; ++k) EXPECT_EQ(list->items[k], 2 + k);
  EXPECT_EQ(graph_allocNode(g, list), 11u);  // the last entry
  for (int k = 0; k < 9; ++k) graph_allocNode(g, list);
  EXPECT_EQ(graph_allocNode(g, list), 12u + 19u);  // 20 more, the last taken
  EXPECT_EQ(g->nodeCount, 32u);
  EXPECT_EQ(list->chunk, 20u);
  for (std::uint32_t i = 12; i < 32; ++i) EXPECT_EQ(g->nodes[i].id, kFreeNodeId);
  graph_freeNode(g, 0, list);
  EXPECT_EQ(g->nodes[0].id, kFreeNodeId);
  EXPECT_EQ(g->nodes[0].succ, nullptr);
  EXPECT_EQ(list->items[list->count - 1], 0u);
  const std::uint32_t held = list->count;
  graph_freeNode(g, 0, list);  // already free: not listed twice
  EXPECT_EQ(list->count, held);
  FreeList_free(list);
  graph_destroy(g);
}

TEST(FreeNodes, CompactMovesTheLastNodesIntoHolesAndRedirectsEveryReference) {
  // 0 -> 1 -> 3 -> 3 (self-loop), 3 names word 4; node 2 is free.
  usearch_graph5* g = makeGraph({{10}, {11}, {12}, {13, {0}}}, {"w"}, {0}, {3}, {{0, 1}, {1, 3}, {3, 3}});
  FreeList* list = graph_reserveFreeNodes(g);  // nodes 5..14 free
  // Ends must lie beyond any count while compacting.
  for (std::uint32_t k = 0; k < g->nodes[3].succCount; ++k)
    if (g->nodes[3].succ[k] == 5) g->nodes[3].succ[k] = kGraphStart;
  graph_freeNode(g, 2, list);
  usearch_graph5* r = graph_compact(g, list, 1);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nodeCount, 4u);
  // The list holds 5..14, then 2: the trailing free nodes drop first, so
  // only hole 2 is filled, by the last node in use (the word).
  EXPECT_EQ(nameOf(r, 2), "w");
  EXPECT_EQ(r->nodes[3].id, 13u);
  EXPECT_EQ(succOf(r, 3), (V{2, 3, S}));
  EXPECT_EQ(predOf(r, 2), (V{3}));  // markers keep who names them
  EXPECT_EQ(predOf(r, 3), (V{1, 3}));
  EXPECT_EQ(checkGraph(r, true, false, true), "");
  graph_destroy(r);

  // Without keepMarkerPreds the markers' lists go again; an all-free graph is released.
  usearch_graph5* h = makeGraph({{10, {0}}}, {"w"}, {0}, {0}, {});
  FreeList* l2 = graph_reserveFreeNodes(h);
  usearch_graph5* r2 = graph_compact(h, l2, 0);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->nodes[1].predCount, 0u);
  FreeList* l3 = graph_reserveFreeNodes(r2);
  graph_freeNode(r2, 0, l3);
  graph_freeNode(r2, 1, l3);
  EXPECT_EQ(graph_compact(r2, l3, 1), nullptr);
}

TEST(FreeNodes, WordNodesMoveToTheEndWithEveryEntryRenamed) {
  // 0: word a; 1: path node naming a and b, 1 -> 3; 2: word b; 3: path node,
  // self-loop, names b. Word predecessor lists hold their namers.
  std::vector<NodeInit> nodes(4);
  nodes[0] = wordNode("a");
  nodes[0].pred = {1};
  nodes[1].id = 7;
  nodes[1].succ = {0, 2, 3};
  nodes[1].pred = {S};
  nodes[2] = wordNode("b");
  nodes[2].pred = {1, 3};
  nodes[3].id = 8;
  nodes[3].succ = {2, 3, S};
  nodes[3].pred = {1, 3};
  usearch_graph5* g = buildGraph(nodes);
  graph_moveWordsToEnd(g);
  // 0 <-> 3 exchanged: [8, 7, b, a].
  EXPECT_EQ(g->nodes[0].id, 8u);
  EXPECT_EQ(g->nodes[1].id, 7u);
  EXPECT_EQ(nameOf(g, 2), "b");
  EXPECT_EQ(nameOf(g, 3), "a");
  EXPECT_EQ(succOf(g, 1), (V{3, 2, 0}));
  EXPECT_EQ(succOf(g, 0), (V{2, 0, S}));
  EXPECT_EQ(predOf(g, 0), (V{1, 0}));
  EXPECT_EQ(g->nodes[2].predCount, 0u);
  EXPECT_EQ(g->nodes[3].predCount, 0u);
  graph_destroy(g);
}

TEST(UnionSteps, CycleHeadsStartNodesAndReachability) {
  // 0 -> 1 -> 2 -> 1, 3 unreachable -> 2.
  usearch_graph5* g = makeGraph({{1}, {2}, {3}, {4}}, {}, {0}, {2}, {{0, 1}, {1, 2}, {2, 1}, {3, 2}});
  graph_markCycleHeads(g, 0, 4);
  EXPECT_EQ(g->nodes[1].flags & kNodeCycleHead, kNodeCycleHead);
  EXPECT_EQ(g->nodes[0].flags & kNodeCycleHead, 0);
  EXPECT_EQ(g->nodes[2].flags & kNodeCycleHead, kNodeCycleHead);  // predecessor 3 stands higher
  std::uint32_t* starts = graph_startNodesInRange(g, 0, 4);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 0xFFFFFFFFu);
  DBFree(starts);
  graph_markFromStarts(g);
  EXPECT_EQ(g->nodes[2].mark & 1, 1u);
  EXPECT_EQ(g->nodes[3].mark & 1, 0u);
  graph_destroy(g);
}

}  // namespace
