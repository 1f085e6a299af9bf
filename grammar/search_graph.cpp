#include "grammar/search_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

// Single-precision ln 1e5: a garbage value of 100 stands for this many 1/32
// log units below the reference.
constexpr double kGarbageScale = 11.512925148010254;

constexpr std::uint32_t listed(std::uint16_t count) { return count == kImplicitNeighbour ? 0u : count; }

std::uint16_t framesToMs(std::uint8_t frames, float framePeriod) {
  const float product = static_cast<float>(frames) * framePeriod;
  return satTrunc<std::uint16_t>(static_cast<double>(product) + 0.5);
}

std::int16_t garbageOfScore(std::int16_t score) {
  return satTrunc<std::int16_t>(std::ceil((score - 0.015625) * 100.0 / -kGarbageScale));
}

// Index of the unit named `name`: a phone, else nPhones + a tied unit; 0 when
// the names object has none of that name.
std::uint32_t unitIndexOfName(const nn_descript3* names, const char* name) {
  if (names->phones)
    for (std::uint32_t p = 0; p < names->nPhones; ++p) {
      const char* unit = Descript3_unitName(names, names->phones[p].nameOffset);
      if (unit && std::strcmp(unit, name) == 0) return p;
    }
  if (names->maps)
    for (std::uint32_t m = 0; m < names->nMaps; ++m) {
      const char* unit = Descript3_unitName(names, names->maps[m].nameOffset);
      if (unit && std::strcmp(unit, name) == 0) return names->nPhones + m;
    }
  return 0;
}

struct PoolWriter {
  char* pool;
  std::uint32_t used;
  std::uint32_t append(const char* text) {
    const std::uint32_t at = used;
    const std::size_t length = std::strlen(text) + 1;
    std::memcpy(pool + at, text, length);
    used += static_cast<std::uint32_t>(length);
    return at;
  }
};

// Sorted (from << 32 | to) keys of the arcs one side of the lists states
// describe: successor lists (markers included) or predecessor lists.
std::uint64_t* arcKeys(const usearch_graph5* g, std::uint32_t states, bool successors, std::uint64_t* count) {
  std::uint64_t n = 0;
  for (std::uint32_t k = 0; k < states; ++k) n += successors ? g->nodes[k].succCount : g->nodes[k].predCount;
  auto* keys = DBAllocArray<std::uint64_t>(n);
  std::uint64_t at = 0;
  for (std::uint32_t k = 0; k < states; ++k) {
    const usearch_node5& x = g->nodes[k];
    const std::uint32_t* list = successors ? x.succ : x.pred;
    const std::uint32_t c = successors ? x.succCount : x.predCount;
    for (std::uint32_t j = 0; j < c; ++j) {
      const std::uint32_t e = list[j];
      if (successors) keys[at++] = std::uint64_t{k} << 32 | e;
      else if (e != kGraphStart) keys[at++] = std::uint64_t{e} << 32 | k;
    }
  }
  std::sort(keys, keys + at);
  *count = at;
  return keys;
}

// The search stores each arc twice, in its source's successors and its
// target's predecessors; the graph operations rely on both sides agreeing and
// on no list naming a node twice. 0, or the first state where they do not.
std::uint32_t firstInconsistentState(const usearch_graph5* g, std::uint32_t states, bool* ok) {
  std::uint64_t nSucc = 0, nPred = 0;
  std::uint64_t* succ = arcKeys(g, states, true, &nSucc);
  std::uint64_t* pred = arcKeys(g, states, false, &nPred);
  *ok = true;
  std::uint32_t bad = 0;
  std::uint64_t p = 0;
  for (std::uint64_t s = 0; s < nSucc && *ok; ++s) {
    const std::uint64_t key = succ[s];
    if (s > 0 && succ[s - 1] == key) {
      *ok = false;
      bad = static_cast<std::uint32_t>(key >> 32);
    } else if (static_cast<std::uint32_t>(key) < states) {
      if (p < nPred && pred[p] == key) {
        ++p;
      } else {
        *ok = false;
        bad = static_cast<std::uint32_t>(key >> 32);
      }
    }
  }
  if (*ok && p != nPred) {
    *ok = false;
    bad = static_cast<std::uint32_t>(pred[p]);
  }
  DBFree(succ);
  DBFree(pred);
  return bad;
}

usearch_graph5* refuse(usearch_graph5* g, ErrorStatus* status, const char* reason) {
  graph_destroy(g);
  ErrorStatus_set(status, kStatusParameter, "compiled search refused: %s", reason);
  return nullptr;
}

// One propagation: visited and order are scratch arrays of nodeCount entries;
// visited is all zero on entry and on return.
void propagatePrior(usearch_graph5* g, std::uint32_t start, std::uint16_t value, std::uint8_t* visited,
                    std::uint32_t* order) {
  const std::uint32_t n = g->nodeCount;
  if (start >= n) return;
  // Which nodes receive the value does not depend on the visiting order: the
  // ones reachable from start through unset nodes. Each enters order once.
  g->nodes[start].values[kNodePrior] = value;
  visited[start] = 1;
  order[0] = start;
  std::uint32_t head = 0, tail = 1;
  while (head < tail) {
    const usearch_node5& x = g->nodes[order[head++]];
    for (std::uint32_t j = 0; j < x.succCount; ++j) {
      const std::uint32_t t = x.succ[j];
      if (t >= n || visited[t] || g->nodes[t].values[kNodePrior] != kPriorUnset) continue;
      g->nodes[t].values[kNodePrior] = value;
      visited[t] = 1;
      order[tail++] = t;
    }
  }
  for (std::uint32_t i = 0; i < tail; ++i) visited[order[i]] = 0;
}

}  // namespace

void graph_propagatePrior(usearch_graph5* graph, std::uint32_t start, std::uint16_t value) {
  if (!graph || start >= graph->nodeCount) return;
  auto* visited = DBAllocArray<std::uint8_t>(graph->nodeCount);
  auto* order = DBAllocArray<std::uint32_t>(graph->nodeCount);
  propagatePrior(graph, start, value, visited, order);
  DBFree(visited);
  DBFree(order);
}

usearch_graph5* compiledSearchToGraph(const searchfC* s, const char* name, const nn_descript3* names,
                                      std::uint16_t* wordCountOut, ErrorStatus* status) {
  char reason[160];
  if (!validateCompiledSearch(s, reason, sizeof reason)) return refuse(nullptr, status, reason);
  // Validation keeps stateCount + nameCount within 32 bits; the two highest
  // values are boundary entries, never node indices.
  const auto S = static_cast<std::uint32_t>(s->stateCount);
  const auto P = static_cast<std::uint32_t>(s->recurrentCount);
  const std::uint64_t nodeCount = std::uint64_t{S} + s->nameCount;
  if (nodeCount >= kGraphEndSentinel) return refuse(nullptr, status, "too many states and names for a graph");
  const auto n = static_cast<std::uint32_t>(nodeCount);

  // Pool: the graph's name, each word, and the markup names kept as text.
  std::uint64_t poolSize = name ? std::strlen(name) + 1 : 0;
  for (std::uint32_t w = 0; w < s->nameCount; ++w)
    if (w < s->wordCount || !names) poolSize += std::strlen(s->namePool + s->nameOffsets[w]) + 1;
  if (poolSize > 0xFFFFFFFFu) return refuse(nullptr, status, "names too long for a graph");

  auto* g = DBNew<usearch_graph5>();
  g->nodeCount = n;
  g->nodes = n ? DBAllocArray<usearch_node5>(n) : nullptr;
  g->poolSize = static_cast<std::uint32_t>(poolSize);
  g->pool = poolSize ? static_cast<char*>(DBMalloc(poolSize)) : nullptr;
  PoolWriter pool{g->pool, 0};
  g->nameOffset = name ? pool.append(name) : kGraphNoName;

  auto* isEntry = DBAllocArray<std::uint8_t>(S);
  auto* isExit = DBAllocArray<std::uint8_t>(S);
  for (std::uint32_t e = 0; e < s->entryCount; ++e) isEntry[s->entryStates[e]] = 1;
  for (std::uint32_t e = 0; e < s->exitCount; ++e) isExit[s->exitStates[e]] = 1;

  for (std::uint32_t i = 0; i < S; ++i) {
    usearch_node5& x = g->nodes[mirrorIndex(i, P, S)];
    const usearch_amodel& entry = s->amodels[s->stateAmodel[i]];
    x.id = entry.model;
    x.values[kNodeMinDur] = framesToMs(entry.minDur, s->framePeriod);
    x.values[kNodeMaxDur] = framesToMs(entry.maxDur, s->framePeriod);

    const std::uint16_t pc = s->statePredCount[i], sc = s->stateSuccCount[i];
    const std::uint32_t base = s->stateLinks[i] & kLinkOffsetMask;
    const std::uint32_t preds = pc == kImplicitNeighbour ? 1u : pc;
    const std::uint32_t succs = sc == kImplicitNeighbour ? 1u : sc;
    x.predCount = preds + isEntry[i];
    x.succCount = succs + isExit[i];
    x.pred = x.predCount ? DBAllocArray<std::uint32_t>(x.predCount) : nullptr;
    x.succ = x.succCount ? DBAllocArray<std::uint32_t>(x.succCount) : nullptr;
    // Validation guarantees the implicit neighbours exist (i + 1 < S, i > 0).
    for (std::uint32_t j = 0; j < preds; ++j)
      x.pred[j] = mirrorIndex(pc == kImplicitNeighbour ? i + 1 : s->links[base + j], P, S);
    const std::uint32_t skip = listed(pc);
    for (std::uint32_t j = 0; j < succs; ++j)
      x.succ[j] = mirrorIndex(sc == kImplicitNeighbour ? i - 1 : s->links[base + skip + j], P, S);
    if (isEntry[i]) x.pred[preds] = kGraphStart;
    if (isExit[i]) x.succ[succs] = n;
  }
  DBFree(isEntry);
  DBFree(isExit);

  for (std::uint32_t w = 0; w < s->nameCount; ++w) {
    usearch_node5& x = g->nodes[S + w];
    const char* text = s->namePool + s->nameOffsets[w];
    if (w < s->wordCount) {
      x.flags = kNodeNamed;
      x.id = pool.append(text);
    } else {
      x.flags = kNodePhone;
      x.id = names ? unitIndexOfName(names, text) : pool.append(text);
    }
  }

  bool consistent = true;
  const std::uint32_t bad = firstInconsistentState(g, S, &consistent);
  if (!consistent) {
    std::snprintf(reason, sizeof reason, "predecessor and successor lists disagree at state node %u", bad);
    return refuse(g, status, reason);
  }

  if (wordCountOut) *wordCountOut = s->wordCount;

  if (s->entryScoreCount > 0) {
    for (std::uint32_t k = 0; k < S; ++k) {
      usearch_node5& x = g->nodes[k];
      x.values[kNodePrior] = kPriorUnset;
      const std::int16_t score = s->amodels[s->stateAmodel[mirrorIndex(k, P, S)]].score;
      x.values[kNodeGarbage] = static_cast<std::uint16_t>(garbageOfScore(score));
    }
    auto* visited = DBAllocArray<std::uint8_t>(n);
    auto* order = DBAllocArray<std::uint32_t>(n);
    for (std::uint32_t j = 0; j < s->entryScoreCount; ++j)
      propagatePrior(g, mirrorIndex(s->entryStates[j], P, S), static_cast<std::uint16_t>(s->entryScores[j]),
                     visited, order);
    DBFree(visited);
    DBFree(order);
  }
  return g;
}

}  // namespace kvr
