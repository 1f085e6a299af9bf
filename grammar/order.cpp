#include "grammar/order.h"

#include "core/heap.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

constexpr std::uint32_t kDone = 0xFFFFFFFFu;  // a position of the permutation already filled

bool isMarked(const usearch_graph5* g, std::uint32_t i) { return (g->nodes[i].flags & kNodeScratch) != 0; }
void setMark(usearch_graph5* g, std::uint32_t i) { g->nodes[i].flags |= kNodeScratch; }
void clearMark(usearch_graph5* g, std::uint32_t i) { g->nodes[i].flags &= static_cast<std::uint16_t>(~kNodeScratch); }

// True when a list entry names a marked node below n (boundary entries never do).
bool anyMarked(const usearch_graph5* g, const std::uint32_t* list, std::uint32_t count, std::uint32_t n) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] < n && isMarked(g, list[k])) return true;
  return false;
}
bool hasMarkedPred(const usearch_graph5* g, std::uint32_t i, std::uint32_t n) {
  return anyMarked(g, g->nodes[i].pred, g->nodes[i].predCount, n);
}
bool hasMarkedSucc(const usearch_graph5* g, std::uint32_t i, std::uint32_t n) {
  return anyMarked(g, g->nodes[i].succ, g->nodes[i].succCount, n);
}

bool onStack(const std::uint32_t* stack, std::uint32_t size, std::uint32_t v) {
  for (std::uint32_t k = 0; k < size; ++k)
    if (stack[k] == v) return true;
  return false;
}

// One phase of a peel: forward follows successors and waits for predecessors,
// backward the mirror image.
void peelPhase(usearch_graph5* g, std::uint32_t n, std::uint32_t start, bool forward, std::uint32_t* stack,
               std::uint32_t* list, std::uint32_t* listSize) {
  auto next = [&](std::uint32_t v, std::uint32_t& count) -> const std::uint32_t* {
    count = forward ? g->nodes[v].succCount : g->nodes[v].predCount;
    return forward ? g->nodes[v].succ : g->nodes[v].pred;
  };
  std::uint32_t size = 0, count = 0;
  const std::uint32_t* out = next(start, count);
  for (std::uint32_t k = 0; k < count; ++k)
    if (out[k] < n && isMarked(g, out[k]) && !onStack(stack, size, out[k])) stack[size++] = out[k];
  while (size > 0) {
    const std::uint32_t x = stack[--size];
    if (!isMarked(g, x)) continue;
    // A node still waiting on a marked neighbour comes back once that one goes.
    if (forward ? hasMarkedPred(g, x, n) : hasMarkedSucc(g, x, n)) continue;
    clearMark(g, x);
    list[(*listSize)++] = x;
    out = next(x, count);
    for (std::uint32_t k = 0; k < count; ++k)
      if (out[k] < n && isMarked(g, out[k]) && !onStack(stack, size, out[k])) stack[size++] = out[k];
  }
}

// The range end of a mode's rule: one past the last node of the level.
std::uint32_t rangeEnd(const usearch_graph5* g, std::int8_t rule) {
  for (std::uint32_t i = g->nodeCount; i > 0; --i) {
    const std::uint16_t f = g->nodes[i - 1].flags;
    const bool inLevel = rule == 1 ? (f & kNodePhone) != 0 : (f & (kNodePhone | kNodeNamed)) == 0;
    if (inLevel) return i;
  }
  return 0;
}

// 1 + the last node with a predecessor at the same or a higher index in
// range; every cycle has its lowest node below it.
std::uint32_t loopBound(const usearch_graph5* g, std::uint32_t L) {
  for (std::uint32_t k = L; k > 0; --k) {
    const usearch_node5& x = g->nodes[k - 1];
    for (std::uint32_t p = 0; p < x.predCount; ++p)
      if (x.pred[p] < L && x.pred[p] >= k - 1) return k;
  }
  return 0;
}

// Replaces the entry from by to in a list (each value occurs at most once).
void replaceEntry(std::uint32_t* list, std::uint32_t count, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == from) {
      list[k] = to;
      return;
    }
}

}  // namespace

std::uint32_t graph_trimCycleMarks(usearch_graph5* g, std::uint32_t n) {
  std::uint32_t total = 0, pass = 0;
  do {
    pass = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      if (isMarked(g, i) && !hasMarkedPred(g, i, n)) {
        clearMark(g, i);
        ++pass;
      }
    for (std::uint32_t i = n; i > 0; --i)
      if (isMarked(g, i - 1) && !hasMarkedSucc(g, i - 1, n)) {
        clearMark(g, i - 1);
        ++pass;
      }
    total += pass;
  } while (pass > 0);
  return total;
}

std::uint32_t graph_peelFromNode(usearch_graph5* g, std::uint32_t n, std::uint32_t start, std::uint32_t* stack,
                                 std::uint32_t* list) {
  clearMark(g, start);
  list[0] = start;
  std::uint32_t size = 1;
  peelPhase(g, n, start, true, stack, list, &size);
  peelPhase(g, n, start, false, stack, list, &size);
  return size;
}

std::uint32_t graph_bestPeelStart(usearch_graph5* g, std::uint32_t n, std::uint32_t* stack, std::uint32_t* list) {
  std::uint32_t best = 0, bestCount = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (!isMarked(g, v)) continue;
    const std::uint32_t consumed = graph_peelFromNode(g, n, v, stack, list);
    for (std::uint32_t k = 0; k < consumed; ++k) setMark(g, list[k]);
    if (consumed > bestCount) {
      best = v;
      bestCount = consumed;
    }
  }
  return best;
}

void graph_renumberNeighbours(usearch_graph5* g, usearch_node5* x, std::uint32_t from, std::uint32_t to,
                              std::uint32_t count, usearch_node5* spare) {
  // The neighbour's list on the other side of each of x's lists.
  auto fix = [&](std::uint32_t* list, std::uint32_t n, bool succSide) {
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t e = list[k];
      usearch_node5* y = nullptr;
      if (e == from) {
        list[k] = to;  // a self-loop: the back entry is in x's other list, fixed there
      } else if (e < count) {
        y = &g->nodes[e];
      } else if (e == kOrderSpare) {
        y = spare;
      }
      if (y) {
        if (succSide)
          replaceEntry(y->pred, y->predCount, from, to);
        else
          replaceEntry(y->succ, y->succCount, from, to);
      }
    }
  };
  fix(x->succ, x->succCount, true);
  fix(x->pred, x->predCount, false);
}

void graph_applyPermutation(usearch_graph5* g, std::uint32_t* order, std::uint32_t count) {
  usearch_node5 spare{};
  for (std::uint32_t first = 0; first < count; ++first) {
    if (order[first] == kDone) continue;
    if (order[first] == first) {
      order[first] = kDone;
      continue;
    }
    // Follow the cycle of moves that starts here, the first record set aside.
    spare = g->nodes[first];
    graph_renumberNeighbours(g, &spare, first, kOrderSpare, count, &spare);
    std::uint32_t i = first;
    for (std::uint32_t steps = 0; steps < count; ++steps) {
      const std::uint32_t j = order[i];
      if (j == first || j >= count || order[j] == kDone) break;  // the last two only on a broken order
      g->nodes[i] = g->nodes[j];
      graph_renumberNeighbours(g, &g->nodes[i], j, i, count, &spare);
      order[i] = kDone;
      i = j;
    }
    g->nodes[i] = spare;
    graph_renumberNeighbours(g, &g->nodes[i], kOrderSpare, i, count, &spare);
    order[i] = kDone;
  }
}

void graph_orderNodes(usearch_graph5* g, std::int8_t mode) {
  if (!g || !g->nodes) return;
  const bool restricted = mode > 1;
  const std::uint32_t L = rangeEnd(g, restricted ? static_cast<std::int8_t>(mode - 2) : mode);
  if (L == 0) return;
  const std::uint32_t candidates = restricted ? loopBound(g, L) : L;

  std::uint32_t* stack = DBAllocArray<std::uint32_t>(L);
  std::uint32_t* list = DBAllocArray<std::uint32_t>(L);
  std::uint32_t* order = DBAllocArray<std::uint32_t>(L);

  for (std::uint32_t i = 0; i < L; ++i) setMark(g, i);
  std::uint32_t remaining = L - graph_trimCycleMarks(g, L);
  std::uint32_t starts = 0;
  while (remaining > 0) {
    const std::uint32_t s = graph_bestPeelStart(g, candidates, stack, list);
    // Every cycle left has its lowest node among the candidates, so s is
    // marked; a node that is not would be placed twice.
    if (!isMarked(g, s)) break;
    order[starts++] = s;
    remaining -= graph_peelFromNode(g, L, s, stack, list);
  }

  for (std::uint32_t i = 0; i < L; ++i) setMark(g, i);
  for (std::uint32_t k = 0; k < starts; ++k) clearMark(g, order[k]);
  std::uint32_t placed = starts;
  while (placed < L) {
    const std::uint32_t before = placed;
    for (std::uint32_t i = 0; i < L; ++i)
      if (isMarked(g, i) && !hasMarkedPred(g, i, L)) {
        clearMark(g, i);
        order[placed++] = i;
      }
    // Every cycle holds a start, so each pass places a node; should one not,
    // the lowest marked node goes next rather than looping for ever.
    if (placed == before)
      for (std::uint32_t i = 0; i < L; ++i)
        if (isMarked(g, i)) {
          clearMark(g, i);
          order[placed++] = i;
          break;
        }
  }

  graph_applyPermutation(g, order, L);
  DBFree(stack);
  DBFree(list);
  DBFree(order);
  graph_sortEdges(g);
}

}  // namespace kvr
