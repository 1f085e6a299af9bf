/*
 * Computes graph differences, trimming and ordering on node graphs whose edges are kept twice, as
 * successor and predecessor index lists, with indices past the node count standing for the
 * boundary. The difference unites both graphs, strips unwanted end entries, and passes the result
 * through trim, compact, word move and sort, in that order. The steps communicate through shared
 * node fields: mark bits during trimming, flag bits during sorting. The overlap ratio and the
 * zero-weight removal reuse the same list editing and the union or compaction calls.
 */
#include "grammar/difference.h"

#include <cstring>

#include "core/heap.h"
#include "grammar/determinise.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/order.h"
#include "grammar/scratch.h"
#include "grammar/union.h"

namespace kvr {

namespace {

bool isWord(const usearch_node5& n) { return (n.flags & kNodeNamed) != 0; }
bool isPhoneMarker(const usearch_node5& n) { return (n.flags & (kNodePhone | kNodeNamed)) == kNodePhone; }

// Removes entry k of a list (the last entry moves into its place), shrinking
// it; an emptied list is released.
void removeEntry(std::uint32_t*& list, std::uint32_t& count, std::uint32_t k) {
  // Order within the list is not kept. When k is the last entry this assigns it to itself, and the
  // shrink alone removes it.
  list[k] = list[count - 1];
  list = edgeList_removeAt(list, count, count - 1);
  --count;
}

// Removes every entry equal to value.
void removeValue(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  // Runs downward so that the entry moved into place k has already been tested. With value 5,
  // {5,7,5} loses its last entry, keeps 7, then 7 moves to place 0, leaving {7}.
  for (std::uint32_t k = count; k-- > 0;)
    if (list[k] == value) removeEntry(list, count, k);
}

// Mark bit 2 on every node that reaches a final node along predecessor lists.
void markToEnds(usearch_graph5* g) {
  Scratch<std::uint32_t> stack;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (node_isFree(g->nodes[i]) || !graph_isFinalNode(g, i) || (g->nodes[i].mark & 2)) continue;
    // The bit is set before the push, here and below, so a node enters the stack at most once and
    // cycles end.
    g->nodes[i].mark |= 2;
    scratchPush(stack, i);
    while (stack.count) {
      const std::uint32_t x = stack.items[--stack.count];
      for (std::uint32_t k = 0; k < g->nodes[x].predCount; ++k) {
        const std::uint32_t p = g->nodes[x].pred[k];
        // An index at or past nodeCount is a boundary entry, not a node, and must not be
        // dereferenced.
        if (p >= g->nodeCount || (g->nodes[p].mark & 2)) continue;
        g->nodes[p].mark |= 2;
        scratchPush(stack, p);
      }
    }
  }
  scratchFree(stack);
}

// Takes word node u's name out of the pool: later names move down and the
// ids and the graph name that point past it follow.
void removeName(usearch_graph5* g, std::uint32_t u) {
  const std::uint32_t at = g->nodes[u].id;
  if (at >= g->poolSize) return;
  // Counts the terminator. When none is found, strnlen returns the whole remainder, so len exceeds
  // it by one and the test below returns with nothing changed.
  const std::uint32_t len = static_cast<std::uint32_t>(strnlen(g->pool + at, g->poolSize - at)) + 1;
  if (len > g->poolSize - at) return;  // unterminated: nothing safe to move
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    // With the pool "ab\0cd\0", taking out the name at 0 gives len 3, and the word with id 3 moves
    // to id 0. Names before the gap keep their offsets.
    if (i != u && isWord(n) && !node_isFree(n) && n.id > at && n.id != kFreeNodeId) n.id -= len;
  }
  if (g->nameOffset != kGraphNoName && g->nameOffset > at) g->nameOffset -= len;
  // Source and target overlap, hence memmove; the pool is shortened only after the tail has moved.
  std::memmove(g->pool + at, g->pool + at + len, g->poolSize - at - len);
  g->poolSize -= len;
  if (g->poolSize == 0) {
    DBFreeAndNull(g->pool);
  } else {
    g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize));
  }
}

}  // namespace

void graph_trim(usearch_graph5* g, FreeList* list) {
  if (!g) return;
  const std::uint32_t n = g->nodeCount;
  // Marks may be left from an earlier pass. After the two marking calls, 3 means reached from a
  // start and reaching an end; 1 or 2 alone is not enough to stay.
  for (std::uint32_t i = 0; i < n; ++i) g->nodes[i].mark = 0;
  graph_markFromStarts(g);
  markToEnds(g);
  // Word markers have no lists and so lie on no path: keep those of kept
  // nodes. Every kept node is asked, not only those the union marked as
  // having a word successor, so that no kept entry can name a freed marker.
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& x = g->nodes[i];
    if (x.mark != 3 || node_isFree(x)) continue;
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] < n && isWord(g->nodes[x.succ[k]])) g->nodes[x.succ[k]].mark = 3;
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    usearch_node5& x = g->nodes[u];
    if (x.mark == 3 || node_isFree(x)) continue;
    for (std::uint32_t k = 0; k < x.predCount; ++k) {
      const std::uint32_t p = x.pred[k];
      // Only kept neighbours need their lists mended, since the others are freed in this same
      // loop. Skipping u itself keeps the list being walked from changing underfoot.
      if (p < n && p != u && g->nodes[p].mark == 3) removeValue(g->nodes[p].succ, g->nodes[p].succCount, u);
    }
    for (std::uint32_t k = 0; k < x.succCount; ++k) {
      const std::uint32_t s = x.succ[k];
      if (s < n && s != u && g->nodes[s].mark == 3) removeValue(g->nodes[s].pred, g->nodes[s].predCount, u);
    }
    // Reads u's id as its pool offset, so it must run before the node is freed.
    if (isWord(x)) removeName(g, u);
    graph_freeNode(g, u, list);
  }
}

int graph_topoSort(usearch_graph5* g) {
  if (!g || g->nodeCount == 0) return 1;
  const std::uint32_t n = g->nodeCount;
  auto* order = DBAllocArray<std::uint32_t>(n);
  // k counts the places filled in order; w becomes the index of the first word node, or n when
  // there is none.
  std::uint32_t k = 0, w = n;
  for (std::uint32_t i = n; i-- > 0;) {
    if (isWord(g->nodes[i])) {
      w = i;
      continue;  // a flagged word node would never be placed twice
    }
    if (g->nodes[i].flags & kNodeCycleHead) order[k++] = i;
  }
  // Flagged nodes after the first word node are not moved: drop them.
  std::uint32_t kept = 0;
  // Needed because w is still falling while flagged nodes are collected: with words at 2 and 4 and
  // a flagged node at 3, node 3 is recorded before w drops to 2.
  for (std::uint32_t j = 0; j < k; ++j)
    if (order[j] < w) order[kept++] = order[j];
  k = kept;
  int complete = 1;
  // Each pass places what has become ready. A chain 0 to 1 to 2 takes one pass, while 2 to 1 to 0
  // takes three, so the cost depends on the index order.
  while (k < w) {
    const std::uint32_t before = k;
    for (std::uint32_t i = 0; i < w; ++i) {
      usearch_node5& x = g->nodes[i];
      if (x.flags & kNodeCycleHead) continue;
      bool ready = true;
      // From here on kNodeCycleHead means "already placed". Predecessors at w or beyond, boundary
      // entries included, do not hold a node back.
      for (std::uint32_t p = 0; p < x.predCount && ready; ++p)
        ready = x.pred[p] >= w || (g->nodes[x.pred[p]].flags & kNodeCycleHead);
      if (!ready) continue;
      x.flags |= kNodeCycleHead;
      order[k++] = i;
    }
    if (k == before) {
      // A cycle without a flagged node: place the rest as they stand.
      complete = 0;
      for (std::uint32_t i = 0; i < w; ++i)
        if (!(g->nodes[i].flags & kNodeCycleHead)) {
          g->nodes[i].flags |= kNodeCycleHead;
          order[k++] = i;
        }
    }
  }
  // order[j] holds the old index of the node that goes to place j, for the first w places only.
  graph_applyPermutation(g, order, w);
  DBFree(order);
  return complete;
}

usearch_graph5* graph_difference(usearch_graph5* A, usearch_graph5* B, ErrorStatus* status) {
  usearch_graph5* U = graph_union(A, B, status);
  if (!U) return nullptr;
  const std::uint32_t n = U->nodeCount;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = U->nodes[i];
    // Only a node final in A and not in B keeps its end entries. One final in both loses them, so
    // trimming then frees whatever led only to that end.
    if ((x.flags & (kNodeFinalInA | kNodeFinalInB)) == kNodeFinalInA) continue;
    for (std::uint32_t k = x.succCount; k-- > 0;)
      if (x.succ[k] >= n) removeEntry(x.succ, x.succCount, k);
  }
  FreeList* list = graph_reserveFreeNodes(U);
  graph_trim(U, list);
  U = graph_compact(U, list, 1);
  if (!U) return nullptr;
  // Must come before the sort, which orders only the nodes ahead of the first word node.
  graph_moveWordsToEnd(U);
  graph_topoSort(U);
  // The sort leaves kNodeCycleHead on the nodes it placed; a later sort would take them for cycle
  // heads.
  for (std::uint32_t i = 0; i < U->nodeCount; ++i) U->nodes[i].flags &= 15;
  return U;
}

void graph_dropPhoneMarkers(usearch_graph5* g) {
  if (!g) return;
  const std::uint32_t n = g->nodeCount;
  Scratch<char> pool;
  std::uint32_t cut = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = g->nodes[i];
    // The scan stops at the first phone marker, and everything from there on is cut, so the
    // markers must stand last.
    if (isPhoneMarker(x)) {
      cut = i;
      break;
    }
    if (isWord(x)) {
      const char* name = "";
      if (x.id < g->poolSize) name = g->pool + x.id;
      const std::uint32_t len = x.id < g->poolSize ? static_cast<std::uint32_t>(strnlen(name, g->poolSize - x.id)) : 0;
      // The id becomes the offset in the new pool: "up" then "down" get 0 and 3, filling 8 bytes.
      // An id outside the old pool yields an empty name, still with its terminator.
      x.id = pool.count;
      for (std::uint32_t c = 0; c < len; ++c) scratchPush(pool, name[c]);
      scratchPush(pool, '\0');
      continue;
    }
    // Entries are judged against the old count n, so this has to finish before nodeCount shrinks
    // to cut.
    for (std::uint32_t k = x.succCount; k-- > 0;) {
      const std::uint32_t s = x.succ[k];
      if (s >= n)
        x.succ[k] = kGraphStart;
      else if (isPhoneMarker(g->nodes[s]))
        removeEntry(x.succ, x.succCount, k);
    }
  }
  if (cut < n) {
    // The markers carry no lists of their own; release any all the same.
    for (std::uint32_t i = cut; i < n; ++i) {
      DBFreeAndNull(g->nodes[i].succ);
      DBFreeAndNull(g->nodes[i].pred);
    }
    g->nodeCount = cut;
    if (cut) {
      g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, sizeof(usearch_node5) * cut));
    } else {
      DBFreeAndNull(g->nodes);
    }
  }
  DBFree(g->pool);
  // The graph takes over the scratch buffer, trimmed to size, so scratchFree is called only when
  // nothing was pushed.
  g->pool = pool.count ? static_cast<char*>(DBRealloc(pool.items, pool.count)) : nullptr;
  if (!pool.count) scratchFree(pool);
  g->poolSize = pool.count;
  g->nameOffset = kGraphNoName;
}

namespace {

// Cuts the node array at the first node with flags (the markers), dropping
// the successor entries into the cut part; returns the state nodes kept.
std::uint32_t keepStatesOnly(usearch_graph5* g) {
  const std::uint32_t n = g->nodeCount;
  std::uint32_t cut = 0;
  while (cut < n && g->nodes[cut].flags == 0) ++cut;
  // Entries from cut to n-1 would read as boundary entries once nodeCount is cut, creating false
  // starts and ends. With n 10 and cut 7, entry 8 goes, while one of 10 or more stays.
  for (std::uint32_t i = 0; i < cut; ++i) {
    usearch_node5& x = g->nodes[i];
    for (std::uint32_t k = x.succCount; k-- > 0;)
      if (x.succ[k] >= cut && x.succ[k] < n) removeEntry(x.succ, x.succCount, k);
    for (std::uint32_t k = x.predCount; k-- > 0;)
      if (x.pred[k] >= cut && x.pred[k] < n) removeEntry(x.pred, x.predCount, k);
  }
  // These nodes lie past the new count, where later walks over the graph won't reach them, so
  // their lists are released now.
  for (std::uint32_t i = cut; i < n; ++i) {
    DBFreeAndNull(g->nodes[i].succ);
    DBFreeAndNull(g->nodes[i].pred);
    g->nodes[i].succCount = g->nodes[i].predCount = 0;
  }
  g->nodeCount = cut;
  std::uint32_t states = 0;
  for (std::uint32_t i = 0; i < cut; ++i) {
    g->nodes[i].flags &= 12;
    states += (g->nodes[i].flags & 12) == 0;
  }
  return states;
}

std::uint32_t stateCount(const usearch_graph5* g) {
  std::uint32_t states = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) states += (g->nodes[i].flags & 12) == 0;
  return states;
}

}  // namespace

float graph_overlapRatio(const usearch_graph5* A, const usearch_graph5* B) {
  // Works on copies, because cutting, uniting and minimising all alter or consume their graphs.
  usearch_graph5* a = A ? graph_clone(A) : nullptr;
  usearch_graph5* b = B ? graph_clone(B) : nullptr;
  if (!a || !b) {
    graph_destroy(a);
    graph_destroy(b);
    return -1.0f;
  }
  const std::uint32_t nA = keepStatesOnly(a), nB = keepStatesOnly(b);
  if (nA == 0 || nB == 0) {
    // Nothing to share, and nothing to divide by.
    graph_destroy(a);
    graph_destroy(b);
    return 0.0f;
  }
  usearch_graph5* u = graph_union(a, b);
  if (!u) return -1.0f;
  for (std::uint32_t i = 0; i < u->nodeCount; ++i) u->nodes[i].flags &= 12;
  graph_minimisePartition(u);
  const std::uint32_t nU = stateCount(u);
  graph_destroy(u);
  // With 10 and 6 states and 12 in the minimised union, 4 are shared and the result is 4/6, about
  // 0.67. Double arithmetic lets a union larger than the sum go negative instead of wrapping.
  const double shared = static_cast<double>(nA) + nB - nU;
  return static_cast<float>(shared / (nA < nB ? nA : nB));
}

usearch_graph5* graph_removeZeroWeightStates(usearch_graph5* g) {
  if (!g) return nullptr;
  const std::uint32_t n = g->nodeCount;
  bool weighted = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = g->nodes[i];
    if (x.flags != 0) continue;
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] >= n) x.succ[k] = kGraphStart;
    weighted |= x.weights[2] > 0.0;
  }
  // Without a positive weight there is nothing to tell states apart by, and removal would take all
  // those at 0.0; only the end entries have changed.
  if (!weighted) return g;
  FreeList* list = graph_reserveFreeNodes(g);
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& x = g->nodes[i];
    // Tests for exactly 0.0, so a negative weight keeps its state.
    if (x.flags != 0 || node_isFree(x) || x.weights[2] != 0.0) continue;
    for (std::uint32_t k = 0; k < x.predCount; ++k) {
      const std::uint32_t p = x.pred[k];
      if (p >= n || p == i) continue;
      usearch_node5& y = g->nodes[p];
      // Takes out one entry per listing: a predecessor named twice in x.pred is visited twice and
      // loses two entries.
      for (std::uint32_t j = 0; j < y.succCount; ++j)
        if (y.succ[j] == i) {
          removeEntry(y.succ, y.succCount, j);
          break;
        }
    }
    for (std::uint32_t k = 0; k < x.succCount; ++k) {
      const std::uint32_t s = x.succ[k];
      // Nodes with flags are passed over, so only state nodes have their predecessor lists mended.
      if (s >= n || s == i || g->nodes[s].flags != 0) continue;
      usearch_node5& y = g->nodes[s];
      for (std::uint32_t j = 0; j < y.predCount; ++j)
        if (y.pred[j] == i) {
          removeEntry(y.pred, y.predCount, j);
          break;
        }
    }
    graph_freeNode(g, i, list);
  }
  // Indices stay fixed until here, which lets the loop above compare against n throughout;
  // compaction can return null when no node is left.
  g = graph_compact(g, list, 0);
  if (g) graph_separateMarkers(g);
  return g;
}

}  // namespace kvr
