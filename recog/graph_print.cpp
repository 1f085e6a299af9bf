/*
 * Prints a search graph to standard output as readable text: a header, one line per node with its
 * label and links, then warnings about links that only one end knows. graph_print drives it all;
 * for each node it checks the model index, then calls printLabel and, unless the node is isolated,
 * printLinks. Pool names go through graphName, which checks bounds, and a failed lookup prints a
 * placeholder. The graph and the names objects are only read. The link check runs last, over the
 * complete graph, and is not reached when a bad model index ends the listing early.
 */
#include "recog/graph_print.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"

namespace kvr {
namespace {

// Marks a path start in a predecessor list; in the graph's nameOffset the same value means that
// there is no name.
constexpr std::uint32_t kStartMark = 0xFFFFFFFFu;

// A name at an offset of the graph's pool; NULL outside it or unterminated.
const char* graphName(const usearch_graph5* g, std::uint32_t offset) {
  if (!g->pool || offset >= g->poolSize) return nullptr;
  // The search covers only the bytes left in the pool: with poolSize 10 and offset 7 it looks at
  // 3. The range test above keeps this subtraction from wrapping.
  if (!std::memchr(g->pool + offset, '\0', g->poolSize - offset)) return nullptr;
  return g->pool + offset;
}

const char* orUnknown(const char* name) { return name ? name : "*?*"; }

bool valuesZero(const usearch_node5& n) {
  for (std::uint16_t v : n.values)
    if (v != 0) return false;
  return true;
}

bool lists(const std::uint32_t* links, std::uint32_t count, std::uint32_t wanted) {
  for (std::uint32_t k = 0; links && k < count; ++k)
    if (links[k] == wanted) return true;
  return false;
}

// names[n.model] is read unchecked, so the caller must have compared n.model with the count first.
// Flag 8 is tested before flag 4, so a node with both prints as a word.
void printLabel(const usearch_graph5* g, const usearch_node5& n, const nn_descript3* const* names) {
  const nn_descript3* own = names ? names[n.model] : nullptr;
  if (n.flags & 8) {
    std::printf("W:%-16s (%3u) ", orUnknown(graphName(g, n.id)), n.id);
  } else if (n.flags & 4) {
    if (!names) {
      std::printf("P:? (%3u) ", n.id);
    } else if (own && n.id < own->nPhones) {
      std::printf("P:%-16s (%3u) ", orUnknown(Descript3_unitName(own, own->phones[n.id].nameOffset)), n.id);
    } else if (own && n.id - own->nPhones < own->nMaps) {
      // Ids from nPhones upwards index the maps: with 40 phones, id 43 reads maps[3].
      std::printf("M:%-16s (%3u) ",
                  orUnknown(Descript3_unitName(own, own->maps[n.id - own->nPhones].nameOffset)), n.id);
    } else {
      std::printf("P:%-16s (%3u) ", "*?*", n.id);
    }
  } else {
    const char* model = own ? Descript3_modelName(own, n.id) : nullptr;
    if (model)
      std::printf("S:%-16s (%3u) ", model, n.id);
    else
      std::printf("S:?????????? (%3u) ", n.id);
  }
}

void printLinks(const usearch_graph5* g, const usearch_node5& n, bool weights) {
  // Values 3 and 4 are shown signed, so a stored 65535 prints as -1.
  const auto v = n.values;
  if (weights)
    std::printf("A=%d,%d,%d,%d,%d,%d;%f,%f,%f : ", v[0], v[1], v[2], static_cast<std::int16_t>(v[3]),
                static_cast<std::int16_t>(v[4]), v[5], n.weights[0], n.weights[1], n.weights[2]);
  else
    std::printf("A=%d,%d,%d,%d,%d,%d : ", v[0], v[1], v[2], static_cast<std::int16_t>(v[3]),
                static_cast<std::int16_t>(v[4]), v[5]);
  for (std::uint32_t k = 0; n.pred && k < n.predCount; ++k) {
    if (k) std::printf(",");
    if (n.pred[k] == kStartMark)
      std::printf("I");
    else
      std::printf("%i", static_cast<int>(n.pred[k]));
  }
  std::printf(" <- -> ");
  for (std::uint32_t k = 0; n.succ && k < n.succCount; ++k) {
    if (k) std::printf(",");
    // A successor equal to nodeCount is the path end: in a graph of 5 nodes, link 5 prints F.
    if (n.succ[k] == g->nodeCount)
      std::printf("F");
    else
      std::printf("%i", static_cast<int>(n.succ[k]));
  }
  std::printf("\n");
}

// Links the other end does not list back. Words are labels, not neighbours,
// and neither is a bare phone marker under a state.
void printUnmatched(const usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    for (std::uint32_t k = 0; n.pred && k < n.predCount; ++k) {
      const std::uint32_t p = n.pred[k];
      if (p == kStartMark) continue;
      // The range test comes first because p indexes the node array. Only presence counts: a link
      // listed twice here and once at the other end passes.
      if (p >= g->nodeCount || !lists(g->nodes[p].succ, g->nodes[p].succCount, i))
        std::printf("WARNING!!!!!!: At node %i, unmatched prev pointer to %i\n", static_cast<int>(i),
                    static_cast<int>(p));
    }
    for (std::uint32_t k = 0; n.succ && k < n.succCount; ++k) {
      const std::uint32_t s = n.succ[k];
      if (s >= g->nodeCount) continue;  // a path end
      const usearch_node5& t = g->nodes[s];
      if (t.flags & 8) continue;
      if ((t.flags & 4) && valuesZero(t) && n.flags == 0) continue;
      if (!lists(t.pred, t.predCount, i))
        std::printf("WARNING!!!!!!: At node %i, unmatched next pointer to %i\n", static_cast<int>(i),
                    static_cast<int>(s));
    }
  }
}

}  // namespace

void graph_print(const usearch_graph5* graph, const nn_descript3* const* names, std::uint16_t count) {
  if (!graph) return;
  // With no node array the loops below do nothing, though the header still shows the stored
  // nodeCount.
  const std::uint32_t nodes = graph->nodes ? graph->nodeCount : 0;
  static const char kRule[] = "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n";  // 57
  const char* name = graph->nameOffset == kStartMark ? nullptr : graphName(graph, graph->nameOffset);
  std::printf("%s Name=%s Nodes=%i tSz=%i\n%s", kRule, name ? name : "<none>", static_cast<int>(graph->nodeCount),
              static_cast<int>(graph->poolSize), kRule);
  // One nonzero weight anywhere makes every links part show weights, so the lines keep one format.
  bool weights = false;
  for (std::uint32_t i = 0; i < nodes; ++i)
    for (double w : graph->nodes[i].weights)
      if (w != 0.0) weights = true;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const usearch_node5& n = graph->nodes[i];
    std::printf("[%04u] %3u %2i %04x ", i, n.mark, n.model, n.flags);
    // Must precede printLabel, which indexes names by n.model. Without names, count is ignored and
    // no node is rejected.
    if (names && n.model >= count) {
      std::printf("ERROR: net (%d) >= nn (%d)!  Bailing out...\n", n.model, count);
      std::fflush(stdout);
      return;
    }
    printLabel(graph, n, names);
    if (n.flags != 0 && valuesZero(n) && n.succCount == 0 && n.predCount == 0) {
      std::printf("\n");
      continue;
    }
    printLinks(graph, n, weights);
  }
  std::fflush(stdout);
  // The counts differ only when the node array is NULL and nodeCount is not 0; printUnmatched
  // would then read through that NULL.
  if (nodes == graph->nodeCount) printUnmatched(graph);
}

}  // namespace kvr
