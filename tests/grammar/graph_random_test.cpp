// Random edit sequences and random subgraph insertions: the graph's
// invariants hold after every edit, and insertion accepts exactly the
// phrases with the node's label replaced by the subgraph's phrases.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar/graph.h"
#include "support/graph_support.h"

namespace {

using namespace kvr;
using namespace kvrtest;

// Cuts at each single space, so "a b" gives {"a", "b"}; an empty phrase gives one empty label
// rather than an empty list.
std::vector<std::string> splitLabels(const std::string& phrase) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t space = phrase.find(' ', at);
    out.push_back(phrase.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) return out;
    at = space + 1;
  }
}

TEST(GraphRandom, InsertionAcceptsTheSubstitutedPhrases) {
  std::uint32_t inserted = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    usearch_graph5* g = randomPhoneDag(rng, 2 + seed % 7, 1);
    usearch_graph5* sub = randomPhoneDag(rng, 1 + seed % 4, 10);
    // A node qualifies with at least one entry on both sides, and a start or end entry counts as
    // one.
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i)
      if (g->nodes[i].predCount && g->nodes[i].succCount) candidates.push_back(i);
    if (candidates.empty()) {
      graph_destroy(g);
      graph_destroy(sub);
      continue;
    }
    const std::uint32_t node = candidates[rng() % candidates.size()];
    // The expected set is built by matching label text, so a second node with this label would
    // have its occurrences substituted too.
    g->nodes[node].id = 99;  // a label of its own
    // Taken before the insertion changes the count. With 5 nodes and a subgraph of 3 the result
    // has 7, and the bound of 9 is longer than any path that visits a node at most once.
    const std::uint32_t longest = g->nodeCount + sub->nodeCount + 1;
    const std::string marker = nodeLabel(g, node);
    std::set<std::string> want;
    const auto inner = acceptedPhrases(sub, longest);
    for (const std::string& p : acceptedPhrases(g, longest)) {
      const auto parts = splitLabels(p);
      // One replacement per phrase is enough as long as no path passes the node twice, which holds
      // without cycles.
      bool replaced = false;
      for (std::size_t k = 0; k < parts.size() && !replaced; ++k) {
        if (parts[k] != marker) continue;
        replaced = true;
        // With M as the marker, "a M b" and the inner phrases "x" and "y z" add "a x b" and "a y z
        // b".
        for (const std::string& q : inner) {
          std::string joined;
          for (std::size_t m = 0; m < parts.size(); ++m)
            joined += (m ? " " : "") + (m == k ? q : parts[m]);
          want.insert(joined);
        }
      }
      // Phrases that bypass the node must survive unchanged.
      if (!replaced) want.insert(p);
    }
    // Both counts are read first, because the insertion changes g and the test does not touch sub
    // again afterwards.
    const std::uint32_t k = sub->nodeCount, before = g->nodeCount;
    ASSERT_EQ(graph_insertSubgraph(g, node, sub), k) << "seed " << seed;
    ASSERT_EQ(checkGraph(g), "") << "seed " << seed;
    EXPECT_EQ(g->nodeCount, before + k - 1);
    EXPECT_EQ(acceptedPhrases(g, longest), want) << "seed " << seed;
    ++inserted;
    graph_destroy(g);
  }
  // Seeds without a candidate are skipped, so this keeps the test from passing on too few
  // insertions.
  EXPECT_GT(inserted, 200u);
}

TEST(GraphRandom, EditSequencesKeepTheInvariants) {
  std::uint32_t redirects = 0, deletions = 0;
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    // State nodes with the expansion stage's end, so that new nodes do not move it.
    usearch_graph5* g = buildGraph({NodeInit{}});
    graph_addEdge(g, kGraphStart, 0, 0);
    graph_addEdge(g, 0, kGraphEndSentinel, 0);
    for (int step = 0; step < 60; ++step) {
      const std::uint32_t n = g->nodeCount;
      // The fallback divisor avoids a modulo by zero.
      auto any = [&] { return static_cast<std::uint32_t>(rng() % (n ? n : 1)); };
      // An operation whose guard fails ends in the sorting branch, as a deletion with one node
      // left does. Deleting needs two nodes, so the graph never becomes empty.
      const int op = static_cast<int>(rng() % 6);
      const std::uint32_t countBefore = g->nodeCount;
      std::uint32_t wantCount = countBefore;
      if (op == 0 && n) {
        // One draw decides both ends, so an edge straight from start to end cannot come up.
        const std::uint32_t r = rng() % 8;
        const std::uint32_t from = r == 0 ? kGraphStart : any();
        const std::uint32_t to = r == 1 ? kGraphEndSentinel : any();
        ASSERT_EQ(graph_addEdge(g, from, to, rng() % 2 ? 0 : 3), 0u);
      } else if (op == 1 && n) {
        const std::uint32_t from = any();
        const usearch_node5& f = g->nodes[from];
        if (!f.succCount) continue;
        // Copied out before the redirect edits the list it was read from.
        const std::uint32_t to = f.succ[rng() % f.succCount];
        const std::uint32_t newFrom = rng() % 2 ? from : any();
        // The predecessor side moves only between nodes: an end edge stays an end edge.
        const std::uint32_t newTo = to == kGraphEndSentinel ? to : any();
        // This also skips a redirect of an edge onto itself.
        bool present = false;
        for (std::uint32_t k = 0; k < g->nodes[newFrom].succCount; ++k) present |= g->nodes[newFrom].succ[k] == newTo;
        if (present) continue;  // an in-place replacement would repeat the entry
        ASSERT_EQ(graph_redirectEdge(g, from, to, newFrom, newTo), 0u) << "seed " << seed << " step " << step;
        ++redirects;
      } else if (op == 2 && n > 1) {
        const std::uint32_t victim = any();
        // Deletion refuses a node that is still referenced, so the edges go first.
        ASSERT_EQ(removeAllConnections(g, victim), 0u) << "seed " << seed << " step " << step;
        ASSERT_EQ(graph_deleteNode(g, victim), 0u) << "seed " << seed << " step " << step;
        wantCount = countBefore - 1;
        ++deletions;
      } else if (op == 3 && n) {
        EXPECT_EQ(graph_duplicateNode(g, any()), countBefore);
        wantCount = countBefore + 1;
      } else if (op == 4) {
        const std::uint32_t id = rng() % 4;
        // The search begins at a random node, so an equal id before that point is missed and a new
        // node is appended at the old count.
        const std::uint32_t at = graph_findOrAddNode(g, id, 0, n ? any() : 0);
        ASSERT_EQ(g->nodes[at].id, id);
        if (at == countBefore) wantCount = countBefore + 1;
      } else {
        graph_sortEdges(g);
      }
      ASSERT_EQ(g->nodeCount, wantCount) << "seed " << seed << " step " << step;
      ASSERT_EQ(checkGraph(g), "") << "seed " << seed << " step " << step << " op " << op;
    }
    graph_destroy(g);
  }
  EXPECT_GT(redirects, 200u);
  EXPECT_GT(deletions, 200u);
}

}  // namespace
