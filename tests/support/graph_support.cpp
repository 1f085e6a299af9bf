/*
 * Builds small graphs from plain node descriptions, checks their structure, and lists the label
 * paths they accept. The generators collect nodes, entries, finals and arcs, which become
 * successor and predecessor lists and then engine-allocated arrays with one string pool. A
 * predecessor of 0xFFFFFFFF marks an entry and a successor equal to the node count marks the end,
 * so adding a node to a finished graph means renumbering its end marks. The checker and the path
 * walk rely on the same conventions, with options that relax them.
 */
#include "support/graph_support.h"

#include <algorithm>
#include <cstring>

#include "core/heap.h"
#include "grammar/graph.h"

namespace kvrtest {
using namespace kvr;

namespace {

std::uint32_t* heapList(const std::vector<std::uint32_t>& v) {
  // An empty list must be null, since checkGraph reports an array whose count is 0.
  if (v.empty()) return nullptr;
  auto* p = DBAllocArray<std::uint32_t>(v.size());
  std::memcpy(p, v.data(), v.size() * sizeof(std::uint32_t));
  return p;
}

std::uint32_t addToPool(std::string& pool, const std::string& name) {
  // Offsets include the terminators: adding "ab" and then "c" to an empty pool returns 0 and 3 and
  // leaves 5 bytes.
  const auto at = static_cast<std::uint32_t>(pool.size());
  pool += name;
  pool.push_back('\0');
  return at;
}

bool terminatedAt(const usearch_graph5* g, std::uint32_t offset) {
  // The range test comes first, as the length given to memchr would wrap for an offset beyond the
  // pool.
  return offset < g->poolSize && g->pool && std::memchr(g->pool + offset, 0, g->poolSize - offset);
}

bool contains(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

}  // namespace

void GraphDeleter::operator()(usearch_graph5* g) const { graph_destroy(g); }

NodeInit phoneNode(std::uint32_t id, std::uint32_t mark) {
  NodeInit s;
  s.id = id;
  s.flags = 0x0004;
  s.mark = mark;
  return s;
}

NodeInit wordNode(const std::string& name) {
  NodeInit s;
  // The id keeps its default here; buildGraph replaces it with the name's pool offset.
  s.flags = 0x0008;
  s.name = name;
  return s;
}

usearch_graph5* buildGraph(const std::vector<NodeInit>& nodes, const std::string& graphName) {
  auto* g = DBNew<usearch_graph5>();
  std::string pool;
  // The graph's name goes in first and so lies at offset 0; 0xFFFFFFFF means it has none.
  g->nameOffset = graphName.empty() ? 0xFFFFFFFFu : addToPool(pool, graphName);
  g->nodeCount = static_cast<std::uint32_t>(nodes.size());
  g->nodes = nodes.empty() ? nullptr : DBAllocArray<usearch_node5>(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeInit& s = nodes[i];
    usearch_node5& n = g->nodes[i];
    n.id = (s.flags & 0x0008) ? addToPool(pool, s.name) : s.id;
    n.flags = s.flags;
    n.model = s.model;
    n.mark = s.mark;
    n.values[0] = s.minDur;
    n.values[1] = s.maxDur;
    n.succCount = static_cast<std::uint32_t>(s.succ.size());
    n.predCount = static_cast<std::uint32_t>(s.pred.size());
    n.succ = heapList(s.succ);
    n.pred = heapList(s.pred);
  }
  g->poolSize = static_cast<std::uint32_t>(pool.size());
  if (!pool.empty()) {
    // Allocated only once all names are in, so its size is exact, as checkGraph demands.
    g->pool = static_cast<char*>(DBMalloc(pool.size()));
    std::memcpy(g->pool, pool.data(), pool.size());
  }
  return g;
}

usearch_graph5* buildGraphFromArcs(std::vector<NodeInit> nodes, const std::vector<std::uint32_t>& entries,
                                   const std::vector<std::uint32_t>& finals, const std::vector<Arc>& arcs,
                                   const std::string& graphName) {
  // Taken from the complete node list, so word nodes must already be in it: with 3 nodes the end
  // mark is 3.
  const auto end = static_cast<std::uint32_t>(nodes.size());
  // Entry marks go in before the arcs and end marks after them, so they stand behind any entries
  // the caller supplied but first and last among those added here.
  for (auto e : entries) nodes[e].pred.push_back(0xFFFFFFFFu);
  for (const Arc& a : arcs) {
    nodes[a.from].succ.push_back(a.to);
    nodes[a.to].pred.push_back(a.from);
  }
  for (auto f : finals) nodes[f].succ.push_back(end);
  return buildGraph(nodes, graphName);
}

usearch_graph5* randomPhoneDag(std::mt19937& rng, std::uint32_t size, std::uint32_t firstLabel) {
  std::uniform_int_distribution<std::uint32_t> label(firstLabel, firstLabel + 2);
  std::bernoulli_distribution arc(0.3), entry(0.25), final(0.25);
  std::vector<NodeInit> nodes;
  std::vector<std::uint32_t> entries, finals;
  std::vector<Arc> arcs;
  for (std::uint32_t i = 0; i < size; ++i) {
    // Each of the first 32 nodes gets a mark bit of its own; later ones get 0, because shifting a
    // 32-bit value by 32 or more is undefined.
    nodes.push_back(phoneNode(label(rng), i < 32 ? 1u << i : 0));
    if (i == 0 || entry(rng)) entries.push_back(i);
    if (i == size - 1 || final(rng)) finals.push_back(i);
    // Arcs lead only to higher indices, so no cycle can form. Nothing forces an arc to the next
    // node, so some nodes may be unreachable.
    for (std::uint32_t j = i + 1; j < size; ++j)
      if (arc(rng)) arcs.push_back({i, j});
  }
  return buildGraphFromArcs(nodes, entries, finals, arcs);
}

usearch_graph5* randomCyclicGraph(std::mt19937& rng, std::uint32_t size) {
  std::uniform_int_distribution<std::uint32_t> label(1, 3);
  // Gives two successors per node on average, self-loops included. The size must be at least 2, as
  // a probability above 1 is not allowed.
  std::bernoulli_distribution arc(2.0 / size), entry(0.3), final(0.3);
  std::vector<NodeInit> nodes;
  std::vector<std::uint32_t> entries, finals;
  std::vector<Arc> arcs;
  for (std::uint32_t i = 0; i < size; ++i) {
    nodes.push_back(phoneNode(label(rng)));
    // Entries and finals are left to chance, so a graph may lack either and accept nothing.
    if (entry(rng)) entries.push_back(i);
    if (final(rng)) finals.push_back(i);
    for (std::uint32_t j = 0; j < size; ++j)
      if (arc(rng)) arcs.push_back({i, j});
  }
  return buildGraphFromArcs(nodes, entries, finals, arcs);
}

// (a|b)* a (a|b)^k: the deterministic form needs 2^(k+1) subsets.
usearch_graph5* explodingGraph(std::uint32_t k, bool withWordMarker) {
  std::vector<NodeInit> nodes = {phoneNode(1), phoneNode(2), phoneNode(1)};  // loop a, loop b, the marked a
  std::vector<Arc> arcs;
  for (std::uint32_t from : {0u, 1u})
    for (std::uint32_t to : {0u, 1u, 2u}) arcs.push_back({from, to});
  // Both start at the marked node and then hold the a and b nodes of the latest level. With k = 2
  // the levels are nodes 3, 4 and 5, 6, and the last two are final.
  std::uint32_t prev0 = 2, prev1 = 2;
  for (std::uint32_t level = 0; level < k; ++level) {
    const auto a = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(phoneNode(1));
    nodes.push_back(phoneNode(2));
    for (std::uint32_t from : {prev0, prev1}) {
      arcs.push_back({from, a});
      arcs.push_back({from, a + 1});
      // The first level has one source, not two; a second pass would list its arcs twice.
      if (prev0 == prev1) break;
    }
    prev0 = a;
    prev1 = a + 1;
  }
  usearch_graph5* g = buildGraphFromArcs(nodes, {0, 1, 2}, {prev0, prev1}, arcs);
  if (withWordMarker) {
    // A word marker appended after the phones, named by the last level.
    const std::uint32_t n = g->nodeCount;
    usearch_graph5* marked = buildGraph({wordNode("w")});
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, (n + 1) * sizeof(usearch_node5)));
    g->nodes[n] = marked->nodes[0];
    // The new node must not share lists with the temporary graph, which is destroyed below.
    g->nodes[n].succ = g->nodes[n].pred = nullptr;
    // The old pool size is the offset at which the name is written next.
    g->nodes[n].id = g->poolSize;
    g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize + 2));
    g->pool[g->poolSize] = 'w';
    g->pool[g->poolSize + 1] = '\0';
    g->poolSize += 2;
    g->nodeCount = n + 1;
    // Index n now names the marker, so end marks move to n + 1. This must precede linking the
    // marker, or those links would become end marks too. With k = 2, n is 7, and nodes 5 and 6
    // finish with successors 8 and 7.
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t e = 0; e < g->nodes[i].succCount; ++e)
        if (g->nodes[i].succ[e] == n) g->nodes[i].succ[e] = n + 1;
    // Only this side of the link is stored. The marker keeps no predecessors, so checkGraph needs
    // one of its one-sided options for such a graph.
    for (std::uint32_t last : {prev0, prev1}) {
      usearch_node5& node = g->nodes[last];
      node.succ = edgeList_append(node.succ, node.succCount, n);
      ++node.succCount;
    }
    graph_destroy(marked);
  }
  return g;
}

namespace {

bool isMarker(const usearch_node5& n) { return (n.flags & 0x000C) && n.succCount == 0 && n.predCount == 0; }

}  // namespace

std::string checkGraph(const usearch_graph5* g, bool namedMayBeOneSided, bool markersMayBeOneSided,
                       bool anyEndEntry) {
  // The result is the first problem found, or an empty string. Sizes are compared with what the
  // allocator reports, so spare capacity counts as a problem too.
  const std::uint32_t n = g->nodeCount;
  if ((n == 0) != (g->nodes == nullptr)) return "node array and count disagree";
  if (n && DBMemSize(g->nodes) != std::uint64_t{n} * sizeof(usearch_node5)) return "node array not exactly sized";
  if ((g->poolSize == 0) != (g->pool == nullptr)) return "pool and size disagree";
  if (g->pool && DBMemSize(g->pool) != g->poolSize) return "pool not exactly sized";
  if (g->nameOffset != 0xFFFFFFFFu && !terminatedAt(g, g->nameOffset)) return "graph name outside the pool";
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& x = g->nodes[i];
    const std::string at = "node " + std::to_string(i) + ": ";
    if ((x.flags & 0x0008) && !terminatedAt(g, x.id)) return at + "name outside the pool";
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t* list = side ? x.pred : x.succ;
      const std::uint32_t count = side ? x.predCount : x.succCount;
      const char* what = side ? "pred" : "succ";
      if ((count == 0) != (list == nullptr)) return at + what + " array and count disagree";
      if (list && DBMemSize(list) != std::uint64_t{count} * 4) return at + what + " not exactly sized";
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t e = list[k];
        for (std::uint32_t m = 0; m < k; ++m)
          if (list[m] == e) return at + what + " repeats " + std::to_string(e);
        // Boundary marks are sorted out before the range test, which would reject them. With 5
        // nodes, successor 5 is the end and 6 passes only with anyEndEntry, while predecessor 5 is
        // an error.
        const bool boundary = side ? e == 0xFFFFFFFFu : (e == n || e == 0xFFFFFFFEu || (anyEndEntry && e > n));
        if (boundary) continue;
        if (e >= n) return at + what + " names no node: " + std::to_string(e);
        const usearch_node5& y = g->nodes[e];
        // The option for named nodes applies in both directions; the one for markers needs only
        // successors, since a marker has no lists of its own to check.
        if (namedMayBeOneSided && ((x.flags | y.flags) & 0x0008)) continue;
        if (markersMayBeOneSided && side == 0 && isMarker(y)) continue;
        const bool back = side ? contains(y.succ, y.succCount, i) : contains(y.pred, y.predCount, i);
        if (!back) return at + what + " entry " + std::to_string(e) + " has no back entry";
      }
    }
  }
  return "";
}

std::vector<std::uint32_t> succOf(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  // The copy keeps boundary marks, so not every value in it is a node index.
  return std::vector<std::uint32_t>(n.succ, n.succ + n.succCount);
}

std::vector<std::uint32_t> predOf(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  return std::vector<std::uint32_t>(n.pred, n.pred + n.predCount);
}

std::string nameOf(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  // "?" stands both for a node without a name and for a name that doesn't end inside the pool.
  if (!(n.flags & 0x0008) || !terminatedAt(g, n.id)) return "?";
  return g->pool + n.id;
}

std::string nodeLabel(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  std::string s = (n.flags & 0x0008) ? nameOf(g, node) : std::to_string(n.id);
  // Id 3 with model 7, flags 4, durations 30 and 100 and a third value of 0 gives
  // "3/7/4/30-100/0".
  s += "/" + std::to_string(n.model) + "/" + std::to_string(n.flags) + "/" + std::to_string(n.values[0]) + "-" +
       std::to_string(n.values[1]) + "/" + std::to_string(n.values[2]);
  return s;
}

namespace {

// A node without lists of its own that other nodes name in their successor
// lists: a word or phone marker. In word walks every word node is one.
bool isPathMarker(const usearch_node5& n, const PathStyle& style) {
  if (style.markers == PathStyle::Markers::kSteps) return false;
  if (style.markers == PathStyle::Markers::kWords && (n.flags & 0x0008)) return true;
  return isMarker(n);
}

// The words an alternatives name lists: its runs of characters other than
// "(", ")" and "|".
void splitAlternatives(const std::string& name, std::vector<std::string>& out) {
  std::string run;
  // The added "|" closes the last run: "(yes|no)" gives "yes" and "no", and the empty runs between
  // delimiters are dropped.
  for (char c : name + "|") {
    if (c == '(' || c == ')' || c == '|') {
      if (!run.empty()) out.push_back(run);
      run.clear();
    } else {
      run += c;
    }
  }
}

// A depth-first walk that gathers finished paths in one shared set. It refers to the graph and the
// style without copying them, so both must outlive it.
struct PathWalk {
  const usearch_graph5* g;
  std::uint32_t maxLength;
  const PathStyle& style;
  std::set<std::string> out;

  bool boundary(std::uint32_t e, bool pred) const {
    // Here any value outside the node range counts, for entries and ends alike.
    if (style.anyBoundary) return e >= g->nodeCount;
    return pred ? e == 0xFFFFFFFFu : e == g->nodeCount;
  }

  // The node's label with its markers; *namesMarker tells whether it names one.
  std::string label(std::uint32_t node, bool* namesMarker) const {
    const usearch_node5& n = g->nodes[node];
    std::string s;
    switch (style.label) {
      case PathStyle::Label::kNode:
        s = nodeLabel(g, node);
        break;
      case PathStyle::Label::kValues:
        s = std::to_string(n.id) + "/" + std::to_string(n.model);
        for (int v = 0; v < 6; ++v) s += "/" + std::to_string(n.values[v]);
        break;
      case PathStyle::Label::kPhoneName:
        // An id beyond the name list, or a missing list, falls back to the number.
        s = style.phoneNames && n.id < style.phoneNames->size() ? (*style.phoneNames)[n.id] : std::to_string(n.id);
        break;
    }
    *namesMarker = false;
    std::vector<std::string> marks;
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      const std::uint32_t t = n.succ[k];
      if (t >= g->nodeCount || !isPathMarker(g->nodes[t], style)) continue;
      switch (style.markers) {
        case PathStyle::Markers::kSteps:
          break;
        case PathStyle::Markers::kBracketed:
          marks.push_back(nodeLabel(g, t));
          break;
        case PathStyle::Markers::kWords:
          if (g->nodes[t].flags & 0x0008) splitAlternatives(nameOf(g, t), marks);
          break;
        case PathStyle::Markers::kNamed:
          // The word flag must stand alone; a node that also has the phone flag adds nothing.
          // These names keep successor order and are not sorted.
          if ((g->nodes[t].flags & 0x000C) == 0x0008) {
            s += " <" + nameOf(g, t) + ">";
            *namesMarker = true;
          }
          break;
      }
    }
    // Sorting and dropping repeats makes the label independent of the order in which links were
    // added.
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    std::string joined;
    for (const std::string& m : marks) joined += (joined.empty() ? "" : ",") + m;
    // Braces are written even when empty, so a step without words reads like "3{}".
    if (style.markers == PathStyle::Markers::kWords) return s + "{" + joined + "}";
    if (!marks.empty()) s += "[" + joined + "]";
    return s;
  }

  void from(std::uint32_t node, std::uint32_t left, const std::string& prefix) {
    const usearch_node5& n = g->nodes[node];
    bool namesMarker = false;
    const std::string l = label(node, &namesMarker);
    const std::string here = prefix.empty() ? l : prefix + " " + l;
    // A named marker can end a path without an end mark; namesMarker is set only in the kNamed
    // style.
    bool ends = style.markerEnds && namesMarker;
    for (std::uint32_t k = 0; k < n.succCount; ++k) ends |= boundary(n.succ[k], false);
    if (ends) out.insert(here);
    // Checked after recording, so paths of exactly the maximum length count, and cycles stop here.
    if (left <= 1) return;
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      const std::uint32_t t = n.succ[k];
      if (t < g->nodeCount && !isPathMarker(g->nodes[t], style)) from(t, left - 1, here);
    }
  }
};

}  // namespace

std::set<std::string> acceptedPaths(const usearch_graph5* g, std::uint32_t maxLength, const PathStyle& style) {
  PathWalk walk{g, maxLength, style, {}};
  // A limit of 0 gives an empty set; without this test, an entry that is also an end would still
  // be recorded.
  for (std::uint32_t i = 0; i < g->nodeCount && maxLength; ++i) {
    const usearch_node5& n = g->nodes[i];
    if (isPathMarker(n, style)) continue;
    bool entry = false;
    for (std::uint32_t k = 0; k < n.predCount; ++k) entry |= walk.boundary(n.pred[k], true);
    if (entry) walk.from(i, maxLength, "");
  }
  return walk.out;
}

}  // namespace kvrtest
