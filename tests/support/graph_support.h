// Hand-made editable graphs for tests, a checker of the graph's invariants and
// the set of label sequences a graph accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest {

// An owning handle freeing its graph with graph_destroy.
struct GraphDeleter {
  void operator()(kvr::usearch_graph5* g) const;
};
using GraphPtr = std::unique_ptr<kvr::usearch_graph5, GraphDeleter>;

struct NodeInit {
  std::uint32_t id = 0;     // for a named node: its name is `name` and id is set by the builder
  std::uint16_t flags = 0;
  std::vector<std::uint32_t> succ{};
  std::vector<std::uint32_t> pred{};
  std::string name{};       // used when flags has the named bit
  std::uint16_t model = 0;
  std::uint16_t minDur = 0, maxDur = 0;
  std::uint32_t mark = 0;
};

// A phone node (kNodePhone) and a word node (kNodeNamed) without edges.
NodeInit phoneNode(std::uint32_t id, std::uint32_t mark = 0);
NodeInit wordNode(const std::string& name);

// A heap graph with these nodes (lists exactly as given; empty lists NULL);
// named nodes get their names appended to the pool in node order, one string
// per node; graphName, when non-empty, is appended first.
kvr::usearch_graph5* buildGraph(const std::vector<NodeInit>& nodes, const std::string& graphName = "");

// Builds a graph from edges: entry nodes, final nodes and arcs between nodes,
// kept consistent on both sides, lists in insertion order.
struct Arc {
  std::uint32_t from, to;
};
kvr::usearch_graph5* buildGraphFromArcs(std::vector<NodeInit> nodes, const std::vector<std::uint32_t>& entries,
                                   const std::vector<std::uint32_t>& finals, const std::vector<Arc>& arcs,
                                   const std::string& graphName = "");

// A random acyclic graph of `size` phone nodes numbered in path order (arcs
// from lower to higher indices), labels firstLabel..firstLabel+2 so that
// merges happen, node i with mark 1 << i; node 0 is an entry, the last node
// final, ends in nodeCount form.
kvr::usearch_graph5* randomPhoneDag(std::mt19937& rng, std::uint32_t size, std::uint32_t firstLabel);

// A random graph of `size` phone nodes, labels 1..3, arcs in both directions
// (cycles and self-loops), about two successors a node; entry and final nodes
// at random (possibly none).
kvr::usearch_graph5* randomCyclicGraph(std::mt19937& rng, std::uint32_t size);
// (a|b)* a (a|b)^k over phones 1 and 2: its deterministic form needs 2^(k+1)
// subsets. withWordMarker hangs a word marker "w" on the last level.
kvr::usearch_graph5* explodingGraph(std::uint32_t k, bool withWordMarker);

// "" when the invariants hold, else the first violation: counts and arrays
// agree (a block of exactly count entries, NULL when empty), no repeated
// entry, every entry a node or its side's boundary, both sides agree, named
// ids and the graph's name are terminated pool strings. With
// namedMayBeOneSided, an edge between a named node and
// another may be one-sided; with markersMayBeOneSided, so may a successor
// entry naming a marker (a word or phone node without lists of its own). With
// anyEndEntry, every successor entry at or beyond the node count is an end
// (the form the set operations leave).
std::string checkGraph(const kvr::usearch_graph5* g, bool namedMayBeOneSided = false,
                       bool markersMayBeOneSided = false, bool anyEndEntry = false);

// The lists of one node, for assertions.
std::vector<std::uint32_t> succOf(const kvr::usearch_graph5* g, std::uint32_t node);
std::vector<std::uint32_t> predOf(const kvr::usearch_graph5* g, std::uint32_t node);
std::string nameOf(const kvr::usearch_graph5* g, std::uint32_t node);
// The label acceptedPhrases gives the node.
std::string nodeLabel(const kvr::usearch_graph5* g, std::uint32_t node);

// Every label sequence of at most maxLength nodes from an entry node (start
// entry in its predecessors) along successor lists to a final node (end entry
// nodeCount in its successors). A label is the node's name for named nodes,
// else its id, with model, flags and durations.
std::set<std::string> acceptedPhrases(const kvr::usearch_graph5* g, std::uint32_t maxLength);

// The same for graphs with markers (word or phone nodes without lists,
// named in the successor lists of the nodes they label, as in state graphs):
// markers are not walked; a node's label is followed by "[" + its markers'
// labels in ascending order, joined by "," + "]" when it names any.
std::set<std::string> acceptedMarkedPhrases(const kvr::usearch_graph5* g, std::uint32_t maxLength);

// Every path of at most maxLength path nodes from an entry node (a
// predecessor entry at or beyond the node count) to a final node (a successor
// entry at or beyond the node count) of a phone or state graph whose word
// nodes are markers. A node's label is its id, model and six values, then in
// braces the sorted words of its markers, an alternatives name "(a|b)"
// counting as its words a and b; markers are not walked.
std::set<std::string> acceptedWordPaths(const kvr::usearch_graph5* g, std::uint32_t maxLength);

// The (phone, marker) sequences of a phone graph whose markers are named
// nodes without lists, as pronunciation and expanded word graphs hold them:
// along successor lists from an entry node through at most maxPhones phones,
// each phone written as phoneNames[id] (its id when the table has no entry)
// and followed by "<name>" for every marker it names, in index order. A
// sequence is complete at a phone with the end entry, or, with markerEnds, at
// a phone that names a marker.
std::set<std::string> phoneSequences(const kvr::usearch_graph5* g, std::uint32_t maxPhones, bool markerEnds,
                                     const std::vector<std::string>& phoneNames = {});

}  // namespace kvrtest
