/*
 * Builds small recognition graphs in memory, runs graph_print on them and checks the text it
 * writes to stdout. The Graph fixture stores nodes, link lists and names in its own containers,
 * and view() ties these together into the raw structure that the printer reads. One test compares
 * whole printouts, with and without phone names; the other looks for link warnings and the early
 * stop.
 */
#include "recog/graph_print.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/decoder_support.h"
#include "support/names_builder.h"

namespace kvr {
namespace {

const std::string kRule = std::string(57, '+') + "\n";

// A graph on the engine heap: nodes with their links, a pool of names.
struct Graph {
  usearch_graph5 g{};
  std::vector<usearch_node5> nodes;
  std::vector<std::vector<std::uint32_t>> succ, pred;
  std::string pool;

  // Appends a NUL-terminated name and returns its byte offset, not an index: "demo" gives 0, and
  // "yes" then gives 5 because the terminator counts.
  std::uint32_t name(const std::string& n) {
    const auto at = static_cast<std::uint32_t>(pool.size());
    pool += n;
    pool.push_back('\0');
    return at;
  }
  std::uint32_t node(std::uint16_t flags, std::uint32_t id, std::vector<std::uint32_t> p,
                     std::vector<std::uint32_t> s) {
    usearch_node5 n{};
    n.flags = flags;
    n.id = id;
    nodes.push_back(n);
    pred.push_back(std::move(p));
    succ.push_back(std::move(s));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  // Refreshes every pointer and count from the containers. Call it again after node() or name(),
  // since growth may move the storage and leave the earlier pointers dangling. The result points
  // into this Graph, which must outlive its use.
  const usearch_graph5* view() {
    g.nodeCount = static_cast<std::uint32_t>(nodes.size());
    g.nodes = nodes.data();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].pred = pred[i].data();
      nodes[i].predCount = static_cast<std::uint32_t>(pred[i].size());
      nodes[i].succ = succ[i].data();
      nodes[i].succCount = static_cast<std::uint32_t>(succ[i].size());
    }
    g.pool = pool.data();
    g.poolSize = static_cast<std::uint32_t>(pool.size());
    return &g;
  }
};

std::string printed(const usearch_graph5* g, const nn_descript3* const* names, std::uint16_t count) {
  testing::internal::CaptureStdout();
  graph_print(g, names, count);
  return testing::internal::GetCapturedStdout();
}

TEST(GraphPrint, PrintsEveryNodeWithItsLabelAndLinks) {
  Graph gr;
  gr.g.nameOffset = gr.name("demo");
  const std::uint32_t yes = gr.name("yes");
  // 0: a state (model 3, "a") from the start to 1; 1: a phone node "a" to the
  // end and the word marker 2.
  gr.node(0, 3, {0xFFFFFFFFu}, {1});
  gr.node(4, 1, {0}, {4, 2});
  gr.node(8, yes, {}, {});
  gr.node(4, kvrtest::sample::kPhones + kvrtest::sample::kMapAa, {}, {});  // a map's phone marker
  gr.nodes[0].values[0] = 30;
  // Stored as 65531 in an unsigned field, yet expected back as -5, so the printer has to read it
  // as signed.
  gr.nodes[0].values[3] = static_cast<std::uint16_t>(-5);
  gr.nodes[1].mark = 7;
  kvrtest::NamesPtr names(kvrtest::makeSampleNames());
  const nn_descript3* array[1] = {names.get()};
  const std::string want = kRule + " Name=demo Nodes=4 tSz=9\n" + kRule +
                           "[0000]   0  0 0000 S:a                (  3) A=30,0,0,-5,0,0 : I <- -> 1\n"
                           "[0001]   7  0 0004 P:a                (  1) A=0,0,0,0,0,0 : 0 <- -> F,2\n"
                           "[0002]   0  0 0008 W:yes              (  5) \n"
                           "[0003]   0  0 0004 M:aa               (  4) \n";
  EXPECT_EQ(printed(gr.view(), array, 1), want);
  // Without names the phone and state labels are unknown; a weight shows them all.
  gr.nodes[2].weights[1] = 0.5;
  const std::string bare = kRule + " Name=demo Nodes=4 tSz=9\n" + kRule +
                           "[0000]   0  0 0000 S:?????????? (  3) A=30,0,0,-5,0,0;0.000000,0.000000,0.000000 : I <- -> 1\n"
                           "[0001]   7  0 0004 P:? (  1) A=0,0,0,0,0,0;0.000000,0.000000,0.000000 : 0 <- -> F,2\n"
                           "[0002]   0  0 0008 W:yes              (  5) \n"
                           "[0003]   0  0 0004 P:? (  4) \n";
  EXPECT_EQ(printed(gr.view(), nullptr, 0), bare);
}

TEST(GraphPrint, WarnsOfLinksNotListedBackAndStopsAtAnUnknownNetwork) {
  Graph gr;
  gr.g.nameOffset = 0xFFFFFFFFu;
  gr.node(0, 0, {0xFFFFFFFFu, 2}, {1});  // 2 does not list 0 as successor
  gr.node(0, 0, {}, {2});                // 0 is not listed as predecessor
  // Node 1 lists 2 and 2 lists 1, so this pair matches; successor 3 equals the node count and
  // needs no entry back.
  gr.node(0, 0, {1}, {3});
  const std::string out = printed(gr.view(), nullptr, 0);
  const std::string head = kRule + " Name=<none> Nodes=3 tSz=0\n" + kRule;
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("WARNING!!!!!!: At node 0, unmatched prev pointer to 2\n"), std::string::npos);
  EXPECT_NE(out.find("WARNING!!!!!!: At node 0, unmatched next pointer to 1\n"), std::string::npos);
  EXPECT_EQ(out.find("At node 1"), std::string::npos);
  EXPECT_EQ(out.find("At node 2"), std::string::npos);

  // With one network supplied only model 0 is valid. Printing must end at node 1, and the link
  // warnings must not appear although the mismatched links are still there.
  gr.nodes[1].model = 1;
  kvrtest::NamesPtr names(kvrtest::makeSampleNames());
  const nn_descript3* array[1] = {names.get()};
  const std::string stopped = printed(gr.view(), array, 1);
  EXPECT_NE(stopped.find("[0001]   0  1 0000 ERROR: net (1) >= nn (1)!  Bailing out...\n"), std::string::npos);
  EXPECT_EQ(stopped.find("[0002]"), std::string::npos);
  EXPECT_EQ(stopped.find("WARNING"), std::string::npos);
}

}  // namespace
}  // namespace kvr
