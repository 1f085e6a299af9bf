// Determinisation and its containers: hand-computed small graphs with exact
// node lists, random graphs whose accepted phrases must not change, and
// graphs whose subsets explode, which must stop with an error and leave the
// graph as it came.
#include "grammar/determinise.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"
#include "support/log_capture.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using V = std::vector<std::uint32_t>;
// In the lists below, S among a node's predecessors marks it as a start node, while a successor
// equal to the node count is the end of the graph, so in a graph of three nodes a successor 3
// makes the node final.
constexpr std::uint32_t S = kGraphStart;

// The marker fields are set by hand because the braces would leave them zero, and a label without
// markers has to carry kNoMarker to compare like one made from a graph.
GraphLabel labelWithId(std::uint32_t id, double weight = 0.0) {
  GraphLabel label{};
  label.id = id;
  label.weights[0] = weight;
  label.wordSucc = label.otherSucc = kNoMarker;
  return label;
}

// ---------------------------------------------------------------- containers

TEST(NodeSet, CountsSumsAndDoublesItsBuckets) {
  NodeSet* set = NodeSet_create();
  EXPECT_EQ(set->bucketCount, 1u);
  EXPECT_EQ(NodeSet_insert(set, 7), 1);
  // A repeated value returns 0 and must touch neither count nor sum, or the sum could not serve to
  // compare sets built with repetitions.
  EXPECT_EQ(NodeSet_insert(set, 7), 0);
  EXPECT_EQ(NodeSet_insert(set, 3), 1);
  EXPECT_EQ(NodeSet_insert(set, 0xFFFFFFFFu), 1);
  EXPECT_EQ(set->count, 3u);
  // The largest value counts as -1 modulo 2^32, so the sum is 9.
  EXPECT_EQ(set->sum, 7u + 3u - 1u);  // wrapping
  EXPECT_EQ(set->bucketCount, 4u);    // doubled before the second and third insertions
  EXPECT_EQ(NodeSet_contains(set, 3), 1);
  EXPECT_EQ(NodeSet_contains(set, 4), 0);
  // Twenty more values make 23 members. The buckets double whenever the count has caught up with
  // them, before the 5th, 9th and 17th member, going 4, 8, 16, 32.
  for (std::uint32_t v = 100; v < 120; ++v) NodeSet_insert(set, v);
  EXPECT_EQ(set->bucketCount, 32u);
  for (std::uint32_t v = 100; v < 120; ++v) EXPECT_EQ(NodeSet_remove(set, v), 1);
  EXPECT_EQ(NodeSet_remove(set, 100), 0);
  EXPECT_EQ(set->count, 3u);
  // Removal subtracts modulo 2^32 too, so the sum comes back to the 9 of the three members left.
  EXPECT_EQ(set->sum, 9u);
  EXPECT_LT(set->bucketCount, 32u);  // halved on the way down
  // The three oldest members have been spread over more buckets and gathered again by now, and a
  // lookup must still reach them.
  for (std::uint32_t v : {7u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(NodeSet_contains(set, v), 1) << v;
  NodeSet_free(set);
}

// Multiples of 8 share bucket 0 while there are at most 8 buckets: one bucket
// outgrows the two values a list holds in place, keeps the values in the
// order they came (iteration order decides the numbering of subsets) and
// gives them back one by one.
TEST(NodeSet, ABucketOfManyValuesKeepsTheirOrder) {
  NodeSet* set = NodeSet_create();
  const V values = {0, 64, 128, 192, 256};
  for (std::uint32_t v : values) ASSERT_EQ(NodeSet_insert(set, v), 1) << v;
  // The fifth value finds four members in four buckets and forces the doubling to 8. The next
  // check relies on this, as it looks for all five in bucket 0.
  ASSERT_EQ(set->bucketCount, 8u);
  EXPECT_EQ(set->buckets[0].count, 5u);
  V order;
  NodeSet_forEach(set, [&](std::uint32_t v) { order.push_back(v); });
  // The order has survived three doublings, so moving values to new buckets must not reorder those
  // that stay together.
  EXPECT_EQ(order, values);
  for (std::uint32_t v : values) EXPECT_EQ(NodeSet_contains(set, v), 1) << v;
  EXPECT_EQ(NodeSet_remove(set, 0), 1);  // the last value moves into its place
  order.clear();
  NodeSet_forEach(set, [&](std::uint32_t v) { order.push_back(v); });
  EXPECT_EQ(order, (V{256, 64, 128, 192}));
  // The removals start in the middle of the list, so each has to find its value wherever earlier
  // gaps were filled.
  for (std::uint32_t v : {64u, 128u, 192u, 256u}) EXPECT_EQ(NodeSet_remove(set, v), 1) << v;
  EXPECT_EQ(set->count, 0u);
  EXPECT_EQ(NodeSet_insert(set, 64), 1);  // an emptied bucket takes values again
  EXPECT_EQ(NodeSet_contains(set, 64), 1);
  NodeSet_free(set);
}

TEST(NodeSet, EqualWhateverOrderRepetitionOrBucketCountBuiltThem) {
  NodeSet* a = NodeSet_create();
  NodeSet* b = NodeSet_create();
  for (std::uint32_t v : {5u, 1u, 9u}) NodeSet_insert(a, v);
  // b passes through six distinct members and so reaches at least the 8 buckets that five need,
  // while a stops at 4. With 40, 41 and 42 gone again, both hold 1, 5 and 9.
  for (std::uint32_t v : {9u, 9u, 1u, 40u, 41u, 42u, 5u}) NodeSet_insert(b, v);
  for (std::uint32_t v : {40u, 41u, 42u}) NodeSet_remove(b, v);
  EXPECT_NE(a->bucketCount, b->bucketCount);
  EXPECT_EQ(NodeSet_equal(a, b), 1);
  EXPECT_EQ(NodeSet_equal(b, a), 1);
  // Now a holds 1, 2, 5, 9 and b holds 1, 3, 5, 9: four members each, with sums 17 and 18.
  NodeSet_insert(a, 2);
  NodeSet_insert(b, 3);
  EXPECT_EQ(NodeSet_equal(a, b), 0);  // same count, one member differs
  NodeSet_insert(b, 2);
  EXPECT_EQ(NodeSet_equal(a, b), 0);  // counts differ
  NodeSet_free(a);
  NodeSet_free(b);
}

// A removal costs no shifting but changes the order: of s0, s1, s2, s3 the list keeps s3, s1, s2.
// Code that walks a list while removing must look at the same index again.
TEST(StateList, RemovingMovesTheLastEntryIntoTheGap) {
  StateList* list = StateList_create();
  DetState* s[4];
  for (int k = 0; k < 4; ++k) {
    s[k] = DetState_create(labelWithId(k), k);
    StateList_push(list, s[k]);
  }
  StateList_removeAt(list, 0);
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(list->items[0], s[3]);
  EXPECT_EQ(StateList_find(list, s[1]), 1u);
  EXPECT_EQ(StateList_find(list, s[0]), kNotFound);
  // The 1 hands the states still listed over to be freed with the list. s[0] left the list earlier
  // without being freed, so it needs its own call.
  StateList_free(list, 1);
  DetState_free(s[0]);
}

TEST(DetState, MembersAddWeightsOnceAndNumbersStartUnexpanded) {
  const double w[3] = {1.5, 2.0, -1.0};
  // The label comes with weight 9.0, but a state starts from zero, because its weights are the sum
  // over its members and a leftover would be counted on top.
  DetState* state = DetState_create(labelWithId(4, 9.0), 2);
  EXPECT_EQ(state->label.weights[0], 0.0);
  EXPECT_EQ(state->numberCount, kNotExpanded);
  // kNotExpanded is a marker and not a length, so a search through the numbers must answer 0 here
  // instead of walking that many entries.
  EXPECT_EQ(DetState_hasNumber(state, 0), 0);
  EXPECT_EQ(DetState_addMember(state, 10, w), 1);
  // The second arrival of member 10 adds no weight. Two distinct members give 2 * 1.5 = 3.0 and 2
  // * -1.0 = -2.0 below.
  EXPECT_EQ(DetState_addMember(state, 10, w), 0);
  EXPECT_EQ(DetState_addMember(state, 3, w), 1);
  EXPECT_EQ(state->memberSum, 13u);
  EXPECT_EQ(state->label.weights[0], 3.0);
  EXPECT_EQ(state->label.weights[2], -2.0);
  DetState_removeMember(state, 10);
  EXPECT_EQ(state->memberSum, 3u);
  // The first number turns the marker into a real count, giving 1 and not kNotExpanded plus one.
  DetState_appendNumber(state, 6);
  EXPECT_EQ(state->numberCount, 1u);
  EXPECT_EQ(DetState_hasNumber(state, 6), 1);
  DetState_free(state);
}

TEST(DetStateTable, ByLabelGroupsEqualLabelsAndSumsTheirWeights) {
  // The argument picks the key: 1 groups nodes by label, 0, as in the next test, groups states by
  // their member sets.
  DetStateTable* t = DetStateTable_create(1);
  GraphLabel a = labelWithId(1, 1.0), a2 = labelWithId(1, 2.0), b = labelWithId(1);
  b.values[kNodeScore] = 3;  // same id, other label: same bucket, other state
  EXPECT_EQ(DetStateTable_addNode(t, a, 10), 1);
  // a2 differs from a only in weight, which is no part of the key. Node 11 joins the state of node
  // 10, and the result is 1 because the member is new, although no state is added.
  EXPECT_EQ(DetStateTable_addNode(t, a2, 11), 1);
  // Node 10 is already a member, so its weight is not added again and the state stays at 1.0 + 2.0
  // = 3.0.
  EXPECT_EQ(DetStateTable_addNode(t, a, 10), 0);
  EXPECT_EQ(DetStateTable_addNode(t, b, 12), 1);
  EXPECT_EQ(t->count, 2u);
  std::vector<DetState*> states;
  DetStateTable_forEach(t, [&](DetState* s) { states.push_back(s); });
  ASSERT_EQ(states.size(), 2u);
  // Numbers follow the order in which states enter the table, and the walk gives them in that
  // order here.
  EXPECT_EQ(states[0]->number, 0u);
  EXPECT_EQ(states[0]->label.weights[0], 3.0);
  EXPECT_EQ(states[0]->members->count, 2u);
  StateList* list = StateList_create();
  DetStateTable_toList(list, t);
  EXPECT_EQ(list->items[1], states[1]);
  // Removal only takes the state out of the table. The list still points to it, so it must stay
  // alive until the list goes.
  EXPECT_EQ(DetStateTable_remove(t, states[1]), 1);
  EXPECT_EQ(DetStateTable_remove(t, states[1]), 0);
  EXPECT_EQ(t->count, 1u);
  // The list owns both states at this point, the removed one included, so it frees them and the
  // table is told with 0 to leave them alone. Passing 1 to both would free states[0] twice.
  StateList_free(list, 1);
  DetStateTable_free(t, 0);
}

TEST(DetStateTable, BySetFindsEqualMemberSetsAndRefusesAddingByLabel) {
  DetStateTable* t = DetStateTable_create(0);
  // Zero weights keep the labels out of the matter; this table looks at members alone.
  const double w[3] = {};
  DetState* x = DetState_create(labelWithId(1), 0);
  DetState* y = DetState_create(labelWithId(2), 0);
  DetState* z = DetState_create(labelWithId(3), 0);
  for (std::uint32_t v : {4u, 8u}) DetState_addMember(x, v, w);
  for (std::uint32_t v : {8u, 4u, 8u}) DetState_addMember(y, v, w);
  for (std::uint32_t v : {5u, 7u}) DetState_addMember(z, v, w);  // same sum, other members
  EXPECT_EQ(DetStateTable_insert(t, x), 1);
  EXPECT_EQ(DetStateTable_insert(t, z), 1);
  EXPECT_EQ(z->number, 1u);
  // y has another label than x, yet the same members 4 and 8, so it is refused and given the
  // number of the state already there. That is how a subset met again leads back to its first
  // node.
  EXPECT_EQ(DetStateTable_insert(t, y), 0);
  EXPECT_EQ(y->number, 0u);
  // A refused state stays with the caller, while x and z belong to the table and go with it at the
  // end.
  DetState_free(y);
  {
    LogCapture log;
    // Adding by label makes no sense when the key is the member set. The call reports -1, apart
    // from the 0 of a repeated member, and leaves the table unchanged.
    EXPECT_EQ(DetStateTable_addNode(t, labelWithId(1), 4), -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Cannot add by token; states organized by set!"});
  }
  EXPECT_EQ(t->count, 2u);
  DetStateTable_free(t, 1);
}

// ---------------------------------------------------------------- labels and markers

TEST(GraphLabel, MarkersAmongTheSuccessorsJoinTheLabelUnderAMask) {
  // State node 0 names a phone marker (1) and a word marker (2).
  usearch_graph5* g = buildGraph({{.id = 5, .flags = 0, .succ = {1, 2, 3}, .pred = {S}},
                                  {.id = 7, .flags = kNodePhone},
                                  {.flags = kNodeNamed, .name = "w"}});
  // With mask 0 the markers are ignored even though the node has both kinds among its successors.
  const GraphLabel none = GraphLabel_make(g, 0, 0);
  EXPECT_EQ(none.wordSucc, kNoMarker);
  EXPECT_EQ(none.otherSucc, kNoMarker);
  // Bit 8 lets word markers into the label and bit 4 the phone markers. A graph of states has both
  // kinds, hence 8 + 4 = 12.
  EXPECT_EQ(graph_markerMask(g), 12u);
  const GraphLabel both = GraphLabel_make(g, 0, 12);
  EXPECT_EQ(both.id, 5u);
  // The label stores the marker's id and not its node index, so two marker nodes with the same id
  // give equal labels.
  EXPECT_EQ(both.wordSucc, g->nodes[2].id);
  EXPECT_EQ(both.otherSucc, 7u);
  EXPECT_EQ(GraphLabel_equal(none, both), 0);
  const GraphLabel words = GraphLabel_make(g, 0, 8);
  EXPECT_EQ(words.otherSucc, kNoMarker);
  graph_destroy(g);
}

TEST(GraphMarkers, MaskFollowsTheKindsPresent) {
  usearch_graph5* empty = buildGraph({});
  usearch_graph5* words = buildGraph({wordNode("a")});
  usearch_graph5* phones = buildGraph({phoneNode(1), wordNode("a")});
  EXPECT_EQ(graph_markerMask(empty), 0u);
  // Words alone are the nodes of the graph themselves; they act as markers only once there are
  // phones or states for them to label.
  EXPECT_EQ(graph_markerMask(words), 0u);
  EXPECT_EQ(graph_markerMask(phones), 8u);
  for (usearch_graph5* g : {empty, words, phones}) graph_destroy(g);
}

// ---------------------------------------------------------------- hand-computed results

struct Expected {
  std::uint32_t id;
  std::uint16_t flags;
  V succ, pred;
};

// Nodes and list entries are compared in exact order, so a change in numbering fails here even if
// the graph accepts the same phrases. A wrong node count ends this helper only, and the calling
// test goes on.
void expectNodes(const usearch_graph5* g, const std::vector<Expected>& want) {
  ASSERT_EQ(g->nodeCount, want.size());
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    EXPECT_EQ(g->nodes[i].id, want[i].id) << "node " << i;
    EXPECT_EQ(g->nodes[i].flags, want[i].flags) << "node " << i;
    EXPECT_EQ(succOf(g, i), want[i].succ) << "node " << i;
    EXPECT_EQ(predOf(g, i), want[i].pred) << "node " << i;
  }
}

TEST(Determinise, EmptyStaysEmptyAndNoStartLeavesNoNode) {
  usearch_graph5* empty = buildGraph({});
  EXPECT_EQ(graph_determinise(empty), 1);
  EXPECT_EQ(empty->nodeCount, 0u);
  // The arguments are nodes, start nodes, final nodes and arcs. With no start node there is no
  // first subset, so nothing is reached although node 1 is final.
  usearch_graph5* noStart = buildGraphFromArcs({phoneNode(1), phoneNode(2)}, {}, {1}, {{0, 1}});
  EXPECT_EQ(graph_determinise(noStart), 1);
  EXPECT_EQ(noStart->nodeCount, 0u);
  EXPECT_EQ(noStart->nodes, nullptr);
  graph_destroy(empty);
  graph_destroy(noStart);
}

TEST(Determinise, EqualStartNodesBecomeOneWithSummedWeights) {
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(1), phoneNode(2), phoneNode(3)}, {0, 1}, {2, 3},
                                         {{0, 2}, {1, 3}});
  g->nodes[0].weights[0] = 1.0;
  g->nodes[1].weights[0] = 2.0;
  g->nodes[1].mark = 77;
  g->nodes[0].flags |= kNodeScratch;  // working bits do not survive
  ASSERT_EQ(graph_determinise(g), 1);
  // Both start nodes fall into one subset, which takes the successors of both. Its successors 1
  // and 2 have different ids and stay apart; each goes on to 3, the end.
  expectNodes(g, {{1, kNodePhone, {1, 2}, {S}}, {2, kNodePhone, {3}, {0}}, {3, kNodePhone, {3}, {0}}});
  EXPECT_EQ(g->nodes[0].weights[0], 3.0);
  EXPECT_EQ(g->nodes[0].mark, 0u);
  EXPECT_EQ(checkGraph(g), "");
  graph_destroy(g);
}

TEST(Determinise, ACycleEndsByFindingTheSubsetAgain) {
  // a loops on itself and goes on to a final b: the queue and numbering
  // give a's successors in the order b, a.
  usearch_graph5* g = buildGraphFromArcs({phoneNode(1), phoneNode(2)}, {0}, {1}, {{0, 0}, {0, 1}});
  // Expanding the subset {a} yields {b} and {a} itself. The latter is looked up and keeps number 0
  // instead of becoming a new subset, so the queue runs dry after two nodes.
  ASSERT_EQ(graph_determinise(g), 1);
  expectNodes(g, {{1, kNodePhone, {1, 0}, {0, S}}, {2, kNodePhone, {2}, {0}}});
  graph_destroy(g);
}

TEST(Determinise, SuccessorsDifferingInOneLabelFieldStayApart) {
  struct Case {
    const char* what;
    void (*change)(usearch_node5&);
    // Nodes expected afterwards: 2 when y1 and y2 merge, 3 when the changed field is part of the
    // label.
    std::uint32_t nodes;
  };
  const Case cases[] = {
      {"nothing", [](usearch_node5&) {}, 2},
      {"weights", [](usearch_node5& n) { n.weights[2] = 4.0; }, 2},
      {"mark", [](usearch_node5& n) { n.mark = 3; }, 2},
      {"id", [](usearch_node5& n) { n.id = 9; }, 3},
      {"model", [](usearch_node5& n) { n.model = 1; }, 3},
      {"kind", [](usearch_node5& n) { n.flags = kNodePhone | kNodeNamed; }, 3},
  };
  for (const Case& c : cases) {
    // x -> {y1, y2}; y1 and y2 equal but for the change.
    usearch_graph5* g =
        buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(2)}, {0}, {1, 2}, {{0, 1}, {0, 2}});
    c.change(g->nodes[2]);
    ASSERT_EQ(graph_determinise(g), 1) << c.what;
    EXPECT_EQ(g->nodeCount, c.nodes) << c.what;
    graph_destroy(g);
  }
  for (int v = 0; v < 6; ++v) {
    usearch_graph5* g =
        buildGraphFromArcs({phoneNode(1), phoneNode(2), phoneNode(2)}, {0}, {1, 2}, {{0, 1}, {0, 2}});
    g->nodes[2].values[v] = 1;
    ASSERT_EQ(graph_determinise(g), 1);
    EXPECT_EQ(g->nodeCount, 3u) << "value " << v;
    // The changed copy comes out as node 2 again, and its value must have been carried into the
    // new node.
    EXPECT_EQ(g->nodes[2].values[v], 1u);
    graph_destroy(g);
  }
}

TEST(Determinise, WordMarkersKeepPhonesApartUnlessTheyNameTheSameWord) {
  // Phone graph: two start phones "a", each final and labelled by its own
  // word marker; markers carry no lists.
  auto build = [] {
    return buildGraph({{.id = 1, .flags = kNodePhone, .succ = {2, 4}, .pred = {S}},
                       {.id = 1, .flags = kNodePhone, .succ = {3, 4}, .pred = {S}},
                       {.flags = kNodeNamed, .name = "w1"},
                       {.flags = kNodeNamed, .name = "w2"}});
  };
  usearch_graph5* apart = build();
  // The ids of named nodes are set while the graph is built, so they are read here, before
  // determinisation replaces the nodes.
  const std::uint32_t w1 = apart->nodes[2].id, w2 = apart->nodes[3].id;
  ASSERT_EQ(graph_determinise(apart), 1);
  expectNodes(apart, {{1, kNodePhone, {2, 4}, {S}}, {1, kNodePhone, {3, 4}, {S}}, {w1, kNodeNamed, {}, {}},
                      {w2, kNodeNamed, {}, {}}});
  EXPECT_EQ(checkGraph(apart, true), "");

  usearch_graph5* same = build();
  // Sharing an id makes both markers name one word. The phones then have equal labels and merge,
  // and so do the markers, leaving two nodes, with 2 as the end.
  same->nodes[3].id = same->nodes[2].id;
  ASSERT_EQ(graph_determinise(same), 1);
  expectNodes(same, {{1, kNodePhone, {1, 2}, {S}}, {w1, kNodeNamed, {}, {}}});
  graph_destroy(apart);
  graph_destroy(same);
}

TEST(Determinise, StateGraphEndsWithWordMarkersThenPhoneMarkers) {
  // State 5 names phone marker 7 (node 1) and word marker "w" (node 2) and
  // goes on to the final state 6; computed by hand through the numbering.
  usearch_graph5* g = buildGraph({{.id = 5, .flags = 0, .succ = {1, 2, 3, 4}, .pred = {S}},
                                  {.id = 7, .flags = kNodePhone},
                                  {.flags = kNodeNamed, .name = "w"},
                                  {.id = 6, .flags = 0, .succ = {4}, .pred = {0}}});
  const std::uint32_t w = g->nodes[2].id;
  ASSERT_EQ(graph_determinise(g), 1);
  // The old successors 1, 2, 3 are now 3, 2, 1: the state moves to the front, followed by the word
  // marker and the phone marker. The end stays 4 because no node is lost.
  expectNodes(g, {{5, 0, {2, 3, 1, 4}, {S}}, {6, 0, {4}, {0}}, {w, kNodeNamed, {}, {}}, {7, kNodePhone, {}, {}}});
  graph_destroy(g);
}

TEST(GraphMarkers, MoveToRangeRenamesEveryEntry) {
  // Word markers at 0 and 2 go to 2..3; the phone nodes follow the exchanges.
  usearch_graph5* g = buildGraph({{.flags = kNodeNamed, .name = "x"},
                                  {.id = 1, .flags = kNodePhone, .succ = {3, 0, 4}, .pred = {S}},
                                  {.flags = kNodeNamed, .name = "y"},
                                  {.id = 2, .flags = kNodePhone, .succ = {2, 4}, .pred = {1}}});
  const std::uint32_t x = g->nodes[0].id, y = g->nodes[2].id;
  // Exchanging 3 and 0 brings the phone with id 2 to 0, so the successors {3, 0, 4} of the other
  // phone become {0, 3, 4}. The entry 4 is the end and must not be renamed.
  graph_separateMarkers(g);
  // Exchange (2, 0) keeps y at 2; then position 3 takes x from 0.
  expectNodes(g, {{2, kNodePhone, {2, 4}, {1}}, {1, kNodePhone, {0, 3, 4}, {S}}, {y, kNodeNamed, {}, {}},
                  {x, kNodeNamed, {}, {}}});
  graph_destroy(g);
}

// ---------------------------------------------------------------- invariants on random graphs

// Random phone graph with cycles, several entries and finals, three labels.
void expectDeterministic(const usearch_graph5* g) {
  // Deterministic means that a label never leaves a choice: no two start nodes share one, nor do
  // two successors of a node. A failed insertion into the set shows a repeated label.
  std::set<std::string> starts;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const V pred = predOf(g, i);
    for (std::uint32_t p : pred)
      if (p == S) {
        EXPECT_TRUE(starts.insert(nodeLabel(g, i)).second) << "two start nodes " << nodeLabel(g, i);
      }
    std::set<std::string> labels;
    for (std::uint32_t s : succOf(g, i))
      if (s < g->nodeCount) {
        EXPECT_TRUE(labels.insert(nodeLabel(g, s)).second) << "node " << i;
      }
  }
}

TEST(Determinise, RandomGraphsAcceptTheSamePhrasesAndBecomeDeterministic) {
  std::mt19937 rng(2207);
  // A graph with cycles may accept endlessly many phrases, so the comparison needs a limit on
  // their length.
  constexpr std::uint32_t kLength = 7;
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 1 to 12 and start over. As 12 is even, the cyclic graphs of the odd rounds
    // get the even sizes and the acyclic ones the odd sizes.
    const std::uint32_t size = 1 + static_cast<std::uint32_t>(round % 12);
    usearch_graph5* g = round % 2 ? randomCyclicGraph(rng, size) : randomPhoneDag(rng, size, 1);
    const std::set<std::string> before = acceptedPhrases(g, kLength);
    ASSERT_EQ(graph_determinise(g), 1) << "round " << round;
    ASSERT_EQ(checkGraph(g), "") << "round " << round;
    EXPECT_EQ(acceptedPhrases(g, kLength), before) << "round " << round;
    expectDeterministic(g);
    // A deterministic graph with every node reachable comes back the same size.
    const std::uint32_t count = g->nodeCount;
    // The second run also shows that the output is valid input, with no working state left in it
    // that would disturb another pass.
    ASSERT_EQ(graph_determinise(g), 1);
    EXPECT_EQ(g->nodeCount, count) << "round " << round;
    EXPECT_EQ(acceptedPhrases(g, kLength), before) << "round " << round;
    graph_destroy(g);
  }
}

// ---------------------------------------------------------------- bounded work

struct Snapshot {
  // Flags are kept along with the lists so that a working bit left behind by an abandoned run
  // shows up as a difference.
  std::vector<std::uint16_t> flags;
  std::vector<V> succ, pred;
  bool operator==(const Snapshot&) const = default;
};

// The lists are copied out, so a snapshot stays valid after the graph is changed or destroyed.
Snapshot snapshot(const usearch_graph5* g) {
  Snapshot s;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    s.flags.push_back(g->nodes[i].flags);
    s.succ.push_back(succOf(g, i));
    s.pred.push_back(predOf(g, i));
  }
  return s;
}

// Either bound stops the construction: its work (successor visits and
// member comparisons) or the memory its subsets hold.
TEST(Determinise, ExplodingSubsetsStopWithAnErrorAndTheGraphAsItCame) {
  struct Bound {
    std::uint64_t work, memory;
    const char* text;
  };
  // Each case sets one bound low and the other to 2^40, out of reach, so the message shows which
  // of the two stopped the run.
  for (const Bound bound : {Bound{2000, std::uint64_t{1} << 40, "more than 2000 steps"},
                            Bound{std::uint64_t{1} << 40, 50000, "more than 50000 bytes"}}) {
    for (bool marker : {false, true}) {
      SCOPED_TRACE(testing::Message() << bound.text << ", marker " << marker);
      usearch_graph5* g = explodingGraph(12, marker);
      const Snapshot before = snapshot(g);
      ErrorStatus status{};
      EXPECT_EQ(graph_determiniseWithin(g, bound.work, bound.memory, &status), 0);
      EXPECT_EQ(status.code, kStatusSizeOverflow);
      EXPECT_NE(std::string(status.text).find(bound.text), std::string::npos) << status.text;
      const Snapshot after = snapshot(g);
      // Comparing entry by entry, and not with ==, names the node and the list that changed.
      for (std::size_t i = 0; i < before.flags.size(); ++i) {
        EXPECT_EQ(after.flags[i], before.flags[i]) << " node " << i;
        EXPECT_EQ(after.succ[i], before.succ[i]) << " node " << i;
        EXPECT_EQ(after.pred[i], before.pred[i]) << " node " << i;
      }
      EXPECT_EQ(checkGraph(g, true), "");
      graph_destroy(g);
    }
  }
}

TEST(Determinise, TheDefaultBoundStopsAnExplosionThatWouldNotFit) {
  usearch_graph5* g = explodingGraph(40, false);
  const Snapshot before = snapshot(g);
  ErrorStatus status{};
  EXPECT_EQ(graph_determinise(g, &status), 0);
  EXPECT_EQ(status.code, kStatusSizeOverflow);
  EXPECT_TRUE(snapshot(g) == before);
  graph_destroy(g);
  // A null graph is refused with a code of its own, which replaces the overflow left in status by
  // the call before.
  EXPECT_EQ(graph_determinise(nullptr, &status), 0);
  EXPECT_EQ(status.code, kStatusParameter);
}

TEST(Determinise, ASmallExplosionWithinTheBoundKeepsItsPhrases) {
  usearch_graph5* g = explodingGraph(4, false);
  // Nine phones reach well past the window of five, so the phrases also cover paths on which older
  // phones have dropped out of the window.
  const std::set<std::string> before = acceptedPhrases(g, 9);
  ASSERT_EQ(graph_determinise(g), 1);
  // Two choices at each of five places give 2^5 = 32.
  EXPECT_EQ(g->nodeCount, 32u);  // one subset per window of the last five phones
  EXPECT_EQ(acceptedPhrases(g, 9), before);
  expectDeterministic(g);
  graph_destroy(g);
}

}  // namespace
