#include "grammar/wordexpand.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "core/owned.h"
#include "grammar/errtext.h"
#include "grammar/expression.h"
#include "grammar/graph.h"
#include "grammar/minimise.h"

namespace kvr {

namespace {

// Flags of a word node not yet replaced; its id is then its index in the word
// graph. No phone or marker carries these bits.
constexpr std::uint16_t kNodePending = 0xC000;

const char* poolName(const usearch_graph5* g, std::uint32_t offset) {
  if (!g->pool || offset >= g->poolSize) return nullptr;
  return std::memchr(g->pool + offset, 0, g->poolSize - offset) ? g->pool + offset : nullptr;
}

bool isMarker(const usearch_node5& n) { return (n.flags & (kNodeNamed | kNodePhone | kNodePending)) == kNodeNamed; }

// Where the word part of a name ends: its first "%" or "," or its
// terminator; NULL when a character does not decode.
const char* wordPartEnd(const char* name) {
  for (const char* p = name;;) {
    std::uint32_t c;
    const std::uint32_t n = grammar_decodeUtf8(p, &c, nullptr);
    if (n == 0) return nullptr;
    if (c == 0 || c == '%' || c == ',') return p;
    p += n;
  }
}

// 1 when graphName holds the characters of name[0, end) and nothing more.
bool sameWordPart(const char* name, const char* end, const char* graphName) {
  const char* q = graphName;
  for (const char* p = name; p < end;) {
    std::uint32_t c, d;
    p += grammar_decodeUtf8(p, &c, nullptr);
    const std::uint32_t m = grammar_decodeUtf8(q, &d, nullptr);
    if (m == 0 || c != d) return false;
    q += m;
  }
  std::uint32_t d;
  return grammar_decodeUtf8(q, &d, nullptr) == 1 && d == 0;
}

const usearch_graph5* choosePronunciation(const usearch_graph5* const* prons, std::uint32_t count,
                                          std::uint16_t model, const char* name, const char* end) {
  for (std::uint32_t i = 0; prons && i < count; ++i) {
    const usearch_graph5* p = prons[i];
    if (!p || p->nodeCount == 0 || !p->nodes || p->nodes[0].model != model) continue;
    const char* graphName = poolName(p, p->nameOffset);
    if (graphName && sameWordPart(name, end, graphName)) return p;
  }
  return nullptr;
}

// The first marker named `name`, else kGraphFailed.
std::uint32_t findMarker(const usearch_graph5* g, const char* name) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    if (!isMarker(n)) continue;
    const char* other = poolName(g, n.id);
    if (other && std::strcmp(other, name) == 0) return i;
  }
  return kGraphFailed;
}

std::uint32_t appendPoolName(usearch_graph5* g, const char* name) {
  const std::uint64_t size = std::strlen(name) + 1;
  const std::uint32_t at = g->poolSize;
  g->pool = static_cast<char*>(DBRealloc(g->pool, std::uint64_t{g->poolSize} + size));
  std::memcpy(g->pool + at, name, size);
  g->poolSize += static_cast<std::uint32_t>(size);
  return at;
}

// The word graph with every node pending, lists sorted, the pool holding only
// the graph's name (offset 0).
usearch_graph5* copyPending(const usearch_graph5* words, const char* graphName) {
  auto* g = DBNew<usearch_graph5>();
  g->nodeCount = words->nodeCount;
  g->nodes = DBDupArray(words->nodes, words->nodeCount);
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    n.succ = DBDupArray(n.succ, n.succCount);
    n.pred = DBDupArray(n.pred, n.predCount);
    n.id = i;
    n.flags = kNodePending;
  }
  graph_sortEdges(g);
  g->nameOffset = appendPoolName(g, graphName);
  return g;
}

// Removes every entry equal to value.
void removeEntries(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  for (std::uint32_t i = 0; i < count;) {
    if (list[i] == value) {
      list = edgeList_removeAt(list, count, i);
      --count;
    } else {
      ++i;
    }
  }
}

void addEntry(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  list = edgeList_addSorted(list, &count, value);
}

// The lists a word node had before it was taken out of the graph, without
// the entries of a loop on itself (kept as two flags).
struct Detached {
  Owned<std::uint32_t[]> preds;
  std::uint32_t predCount = 0;
  Owned<std::uint32_t[]> succs;
  std::uint32_t succCount = 0;
  bool selfPred = false, selfSucc = false;
};

void detach(usearch_graph5* g, std::uint32_t k, Detached& out) {
  usearch_node5& n = g->nodes[k];
  out.preds.reset(n.pred);
  out.predCount = n.predCount;
  out.succs.reset(n.succ);
  out.succCount = n.succCount;
  n.pred = n.succ = nullptr;
  n.predCount = n.succCount = 0;
  const std::uint32_t predsBefore = out.predCount, succsBefore = out.succCount;
  removeEntries(ownedSlot(out.preds), out.predCount, k);
  removeEntries(ownedSlot(out.succs), out.succCount, k);
  out.selfPred = out.predCount != predsBefore;
  out.selfSucc = out.succCount != succsBefore;
  for (std::uint32_t i = 0; i < out.predCount; ++i)
    if (graph_isNode(g, out.preds[i])) removeEntries(g->nodes[out.preds[i]].succ, g->nodes[out.preds[i]].succCount, k);
  for (std::uint32_t i = 0; i < out.succCount; ++i)
    if (graph_isNode(g, out.succs[i])) removeEntries(g->nodes[out.succs[i]].pred, g->nodes[out.succs[i]].predCount, k);
}

// Makes room for the block [k, k + grow]: every entry above k (the end entry
// included) grows by `grow`, nodes after k move up, the block is cleared.
void openBlock(usearch_graph5* g, std::uint32_t k, std::uint32_t grow, Detached& old) {
  auto shift = [&](std::uint32_t* list, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (list[i] != kGraphStart && list[i] > k) list[i] += grow;
  };
  const std::uint32_t oldCount = g->nodeCount;
  for (std::uint32_t i = 0; i < oldCount; ++i) {
    shift(g->nodes[i].succ, g->nodes[i].succCount);
    shift(g->nodes[i].pred, g->nodes[i].predCount);
  }
  shift(old.preds.get(), old.predCount);
  shift(old.succs.get(), old.succCount);
  if (grow) {
    g->nodes = static_cast<usearch_node5*>(
        DBRealloc(g->nodes, (std::uint64_t{oldCount} + grow) * sizeof(usearch_node5)));
    std::memmove(g->nodes + k + 1 + grow, g->nodes + k + 1, (oldCount - k - 1) * sizeof(usearch_node5));
    g->nodeCount = oldCount + grow;
  }
  std::memset(g->nodes + k, 0, (std::uint64_t{grow} + 1) * sizeof(usearch_node5));
}

bool hasEntryAtLeast(const std::uint32_t* list, std::uint32_t count, std::uint32_t bound) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] >= bound) return true;
  return false;
}

bool hasEntry(const std::uint32_t* list, std::uint32_t count, std::uint32_t value) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

// Fills the block's phones k .. k + phones - 1 from pron and wires them to
// the word's old neighbours and to the marker.
void fillPhones(usearch_graph5* g, std::uint32_t k, const usearch_graph5* pron, const usearch_node5& word,
                std::uint32_t marker, std::uint16_t placement, const Detached& old) {
  const std::uint32_t phones = pron->nodeCount - 1;
  auto initial = [&](std::uint32_t j) {
    return hasEntryAtLeast(pron->nodes[j].pred, pron->nodes[j].predCount, pron->nodeCount);
  };
  auto final = [&](std::uint32_t j) { return hasEntry(pron->nodes[j].succ, pron->nodes[j].succCount, phones); };
  auto link = [&](std::uint32_t from, std::uint32_t to) {
    addEntry(g->nodes[from].succ, g->nodes[from].succCount, to);
    addEntry(g->nodes[to].pred, g->nodes[to].predCount, from);
  };
  for (std::uint32_t j = 0; j < phones; ++j) {
    const usearch_node5& src = pron->nodes[j];
    const std::uint32_t t = k + j;
    usearch_node5& dst = g->nodes[t];
    dst.id = src.id;
    dst.model = src.model;
    dst.flags = src.flags;
    for (int v : {kNodeMinDur, kNodeMaxDur, kNodeScore}) dst.values[v] = src.values[v];
    for (int v : {kNodeGarbage, kNodePrior, kNodeDurW}) dst.values[v] = word.values[v];
    for (std::uint32_t i = 0; i < src.predCount; ++i)
      if (src.pred[i] < phones) addEntry(dst.pred, dst.predCount, k + src.pred[i]);
    for (std::uint32_t i = 0; i < src.succCount; ++i)
      if (src.succ[i] < phones) addEntry(dst.succ, dst.succCount, k + src.succ[i]);
  }
  for (std::uint32_t j = 0; j < phones; ++j) {
    const std::uint32_t t = k + j;
    if (initial(j)) {
      // A word that follows itself: its final phones lead to its initial ones.
      if (old.selfPred)
        for (std::uint32_t j2 = 0; j2 < phones; ++j2)
          if (final(j2)) link(k + j2, t);
      for (std::uint32_t i = 0; i < old.predCount; ++i) {
        const std::uint32_t q = old.preds[i];
        if (graph_isNode(g, q)) link(q, t);
        else addEntry(g->nodes[t].pred, g->nodes[t].predCount, q);
      }
      if (placement != 0) {
        addEntry(g->nodes[t].succ, g->nodes[t].succCount, marker);
        g->nodes[t].values[kNodeScore] = word.values[kNodeScore];
      }
    }
    if (final(j)) {
      if (old.selfSucc)
        for (std::uint32_t j2 = 0; j2 < phones; ++j2)
          if (initial(j2)) link(t, k + j2);
      for (std::uint32_t i = 0; i < old.succCount; ++i) {
        const std::uint32_t s = old.succs[i];
        if (graph_isNode(g, s)) link(t, s);
        else addEntry(g->nodes[t].succ, g->nodes[t].succCount, s);
      }
      if (placement == 0) {
        addEntry(g->nodes[t].succ, g->nodes[t].succCount, marker);
        g->nodes[t].values[kNodeScore] = word.values[kNodeScore];
      }
    }
  }
}

// Merges the block's phones, in order, with equal phones that share a
// predecessor (placement 0) or a successor (placement 1); a merged phone
// leaves the block and the next one is tried. Merges renumber the graph, so
// the block's phones and `next` (the first node after the block) are
// followed through them. Returns next.
std::uint32_t mergeBlock(usearch_graph5* g, std::uint32_t k, std::uint32_t phones, std::uint16_t placement,
                         std::uint32_t next) {
  const std::uint32_t count = phones + 1;
  auto* follow = DBAllocArray<std::uint32_t>(count);
  auto* done = DBAllocArray<std::uint8_t>(phones);
  for (std::uint32_t j = 0; j < phones; ++j) follow[j] = k + j;
  follow[phones] = next;
  const bool past = placement == 0;
  for (;;) {
    std::uint32_t j = 0;
    while (j < phones && (done[j] || follow[j] == kGraphStart)) ++j;
    if (j == phones) break;
    const std::uint32_t b = follow[j];
    bool merged = false;
    // Placement 0: b against the other successors of each predecessor q;
    // placement 1: against the other predecessors of each successor.
    const usearch_node5& nb = g->nodes[b];
    const std::uint32_t* around = past ? nb.pred : nb.succ;
    const std::uint32_t aroundCount = past ? nb.predCount : nb.succCount;
    for (std::uint32_t i = 0; i < aroundCount && !merged; ++i) {
      const std::uint32_t q = around[i];
      if (!graph_isNode(g, q)) continue;
      const usearch_node5& nq = g->nodes[q];
      const std::uint32_t* siblings = past ? nq.succ : nq.pred;
      const std::uint32_t siblingCount = past ? nq.succCount : nq.predCount;
      for (std::uint32_t m = 0; m < siblingCount && !merged; ++m) {
        const std::uint32_t s = siblings[m];
        if (s == b || !graph_isNode(g, s)) continue;
        // A failed attempt changes nothing, so the lists read here stay valid.
        merged = graph_mergeEquivalentFollowing(g, s, b, past ? 0 : 1, follow, count) != 0;
      }
    }
    if (!merged) done[j] = 1;
  }
  next = follow[phones];
  DBFree(follow);
  DBFree(done);
  return next;
}

// Puts the markers behind every other node, both groups keeping their order,
// so that the markers stand in the order they were made (a marker is made at
// the end of its word's block, and the blocks follow one another), and
// renumbers every entry naming a node.
void moveMarkersLast(usearch_graph5* g) {
  const std::uint32_t n = g->nodeCount;
  std::uint32_t run = n;
  while (run > 0 && isMarker(g->nodes[run - 1])) --run;
  bool moves = false;
  for (std::uint32_t i = 0; i < run && !moves; ++i) moves = isMarker(g->nodes[i]);
  if (!moves) return;
  auto* order = DBAllocArray<std::uint32_t>(n);  // old index by new index
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (!isMarker(g->nodes[i])) order[at++] = i;
  for (std::uint32_t i = 0; i < n; ++i)
    if (isMarker(g->nodes[i])) order[at++] = i;
  auto* newIndex = DBAllocArray<std::uint32_t>(n);
  auto* nodes = DBAllocArray<usearch_node5>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    newIndex[order[i]] = i;
    nodes[i] = g->nodes[order[i]];
  }
  auto renumber = [&](std::uint32_t* list, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (list[i] < n) list[i] = newIndex[list[i]];
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    renumber(nodes[i].succ, nodes[i].succCount);
    renumber(nodes[i].pred, nodes[i].predCount);
  }
  DBFree(g->nodes);
  g->nodes = nodes;
  DBFree(order);
  DBFree(newIndex);
}

}  // namespace

usearch_graph5* expandWordsToPhones(const usearch_graph5* words, const usearch_graph5* const* prons,
                                    std::uint32_t count, std::uint16_t instanceFlag, std::uint16_t placement,
                                    ErrorStatus* status) {
  if (!status) return nullptr;
  ErrorStatus_clear(status);
  if (!words || (words->nodeCount && !words->nodes)) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  for (std::uint32_t i = 0; i < words->nodeCount; ++i)
    if (!poolName(words, words->nodes[i].id)) {
      ErrorStatus_set(status, kStatusParameter, "%s", "");
      return nullptr;
    }
  const char* graphName = poolName(words, words->nameOffset);
  usearch_graph5* g = copyPending(words, graphName ? graphName : "");

  for (std::uint32_t k = 0; k < g->nodeCount;) {
    if ((g->nodes[k].flags & kNodePending) != kNodePending) {
      ++k;
      continue;
    }
    const usearch_node5 word = words->nodes[g->nodes[k].id];
    const char* name = words->pool + word.id;
    const char* end = wordPartEnd(name);
    const usearch_graph5* pron = end ? choosePronunciation(prons, count, word.model, name, end) : nullptr;
    // A pronunciation without a phone would cut every path through the word.
    if (!pron || pron->nodeCount < 2) {
      ErrorStatus_set(status, kStatusUndefinedToken, "%s", name);
      graph_destroy(g);
      return nullptr;
    }
    const char* markerName = name;
    if (instanceFlag && *end == '%') markerName = end[1] == '%' ? end + 2 : end + 1;

    const std::uint32_t p = pron->nodeCount;
    const std::uint32_t phones = p - 1;
    std::uint32_t marker = findMarker(g, markerName);
    const bool existing = marker != kGraphFailed;
    const std::uint32_t grow = existing ? p - 2 : p - 1;
    if (std::uint64_t{g->nodeCount} + grow > kMaxPhoneGraphNodes) {
      ErrorStatus_set(status, kStatusSizeOverflow, "%s", "");
      graph_destroy(g);
      return nullptr;
    }
    Detached old;
    detach(g, k, old);
    openBlock(g, k, grow, old);
    if (!existing) {
      marker = k + p - 1;
      g->nodes[marker].flags = kNodeNamed;
      g->nodes[marker].id = appendPoolName(g, markerName);
    }
    fillPhones(g, k, pron, word, marker, placement, old);
    k = mergeBlock(g, k, phones, placement, k + grow + 1);
  }
  moveMarkersLast(g);
  graph_sortEdges(g);
  return g;
}

}  // namespace kvr
