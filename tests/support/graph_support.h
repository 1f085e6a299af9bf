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

// How acceptedPaths walks and labels the paths of a graph.
struct PathStyle {
  enum class Label : std::uint8_t {
    kNode,       // nodeLabel: name or id, model, flags, durations, score
    kValues,     // id, model and the six values
    kPhoneName,  // phoneNames[id], or the id past the table
  };
  // Markers are nodes without lists of their own (word or phone nodes) that
  // others name in their successor lists, as in phone and state graphs.
  enum class Markers : std::uint8_t {
    kSteps,      // no markers: every node is walked
    kBracketed,  // not walked; a node naming any is followed by "[" + their nodeLabels, sorted, "," + "]"
    kWords,      // not walked, nor is any word node; every node is followed by "{" + the sorted words
                 // of the word nodes it names, an alternatives name "(a|b)" giving a and b, + "}"
    kNamed,      // not walked; a node is followed by " <name>" for each word marker it names, in list order
  };
  Label label = Label::kNode;
  Markers markers = Markers::kSteps;
  // Entries and ends: any entry at or beyond the node count (the form set
  // operations leave), else the start entry and the entry nodeCount only.
  bool anyBoundary = false;
  // A node naming a word marker ends a path too (kNamed).
  bool markerEnds = false;
  const std::vector<std::string>* phoneNames = nullptr;  // kPhoneName
};

// Every label sequence of at most maxLength walked nodes from an entry node
// (a predecessor entry at the start) along successor lists to a final node
// (a successor entry at the end), the labels joined by blanks.
std::set<std::string> acceptedPaths(const kvr::usearch_graph5* g, std::uint32_t maxLength, const PathStyle& style);

// The walks the tests use:
// every node a step, labelled by nodeLabel;
inline std::set<std::string> acceptedPhrases(const kvr::usearch_graph5* g, std::uint32_t maxLength) {
  return acceptedPaths(g, maxLength, {});
}
// markers as bracketed labels of the nodes naming them (state graphs);
inline std::set<std::string> acceptedMarkedPhrases(const kvr::usearch_graph5* g, std::uint32_t maxLength) {
  return acceptedPaths(g, maxLength, {PathStyle::Label::kNode, PathStyle::Markers::kBracketed});
}
// ids with model and values, and the words each node names, from and to any
// boundary entry (phone and state graphs, also as set operations leave them);
inline std::set<std::string> acceptedWordPaths(const kvr::usearch_graph5* g, std::uint32_t maxLength) {
  return acceptedPaths(g, maxLength, {PathStyle::Label::kValues, PathStyle::Markers::kWords, true});
}
// phone names followed by the words whose markers they name (pronunciation
// and expanded word graphs), complete at the end or, with markerEnds, at a
// phone naming a word.
inline std::set<std::string> phoneSequences(const kvr::usearch_graph5* g, std::uint32_t maxPhones, bool markerEnds,
                                            const std::vector<std::string>& phoneNames = {}) {
  return acceptedPaths(g, maxPhones,
                       {PathStyle::Label::kPhoneName, PathStyle::Markers::kNamed, false, markerEnds, &phoneNames});
}

}  // namespace kvrtest
