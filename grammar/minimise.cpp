/*
 * Shrinks a state graph by finding nodes whose labels and whole past or future paths match and
 * folding one into the other. Comparisons walk two nodes' lists side by side in comparePaths, with
 * a PairStack holding the current path and a small rule per direction judging one pair. Edges are
 * plain node indices, so a merge first rewrites the lists of every node to the new numbering and
 * then removes the dropped record. That shifts indices and can move the node array, so indices
 * held across a merge go through Tracked and references must be fetched again.
 */
#include "grammar/minimise.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "core/owned.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

// Boundary entries stand in edge lists beside node indices but are no indices, so renumbering must
// leave them as they are.
bool isBoundary(std::uint32_t e) { return e == kGraphStart || e == kGraphEndSentinel; }

bool listHas(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

// The label fields and the length of the compared side.
bool sameLabel(const usearch_node5& x, const usearch_node5& y, bool successors) {
  if (x.id != y.id || x.model != y.model || x.flags != y.flags) return false;
  for (int v : {kNodeMinDur, kNodeMaxDur, kNodeScore})
    if (x.values[v] != y.values[v]) return false;
  // Equal lengths let comparePaths index both lists with one position after checking it against
  // the first list alone.
  return successors ? x.succCount == y.succCount : x.predCount == y.predCount;
}

// One pair under comparison and the next list position to compare.
struct PairFrame {
  std::uint32_t a, b, next;
};

// A heap stack of frames; the walks keep the path they compare on it. Long
// paths (a repeated phone, a long chain) would make the membership tests
// quadratic in the path length, so past kIndexedDepth frames they are
// answered from per-node counts of the path's frames.
struct PairStack {
  static constexpr std::uint32_t kIndexedDepth = 32;

  Owned<PairFrame[]> frames;
  std::uint32_t size = 0, capacity = 0;
  std::uint32_t nodeCount;
  Owned<std::uint32_t[]> asFirst;  // frames with a = node
  Owned<std::uint32_t[]> onPath;   // frames naming node as a or b

  explicit PairStack(std::uint32_t nodes) : nodeCount(nodes) {}

  // A delta of -1 arrives as the largest unsigned value and wraps, so 1 + 0xFFFFFFFF gives 0
  // again. A frame that pairs a node with itself counts once in onPath, which counts frames and
  // not mentions.
  void count(const PairFrame& f, std::uint32_t delta) {
    asFirst[f.a] += delta;
    onPath[f.a] += delta;
    if (f.b != f.a) onPath[f.b] += delta;
  }
  // May move the frames, so a PairFrame reference taken before a push must not be used after it.
  void push(std::uint32_t a, std::uint32_t b) {
    if (size == capacity) {
      capacity = capacity ? capacity * 2 : 16;
      ownRealloc(frames, std::uint64_t{capacity} * sizeof(PairFrame));
    }
    frames[size++] = {a, b, 0};
    if (asFirst) {
      count(frames[size - 1], 1);
    } else if (size > kIndexedDepth) {
      // Reached when the 33rd frame is pushed: the arrays are filled from all frames on the stack,
      // the new one included. From then on they stay in use for the life of the stack, even when
      // it shrinks below the limit, so push and pop must both keep them in step.
      asFirst = ownArray<std::uint32_t>(nodeCount);
      onPath = ownArray<std::uint32_t>(nodeCount);
      for (std::uint32_t i = 0; i < size; ++i) count(frames[i], 1);
    }
  }
  void pop() {
    --size;
    if (asFirst) count(frames[size], static_cast<std::uint32_t>(-1));
  }
  bool holdsPair(std::uint32_t a, std::uint32_t b) const {
    if (asFirst && (a >= nodeCount || !asFirst[a])) return false;  // only nodes are pushed
    for (std::uint32_t i = 0; i < size; ++i)
      if (frames[i].a == a && frames[i].b == b) return true;
    return false;
  }
  // The range test matters here because graph_backwardEqual asks about entries before it knows
  // that they are nodes, and a boundary entry must not index onPath.
  bool holdsNode(std::uint32_t n) const {
    if (asFirst) return n < nodeCount && onPath[n] != 0;
    for (std::uint32_t i = 0; i < size; ++i)
      if (frames[i].a == n || frames[i].b == n) return true;
    return false;
  }
};

// A step may answer kDescend only for two real nodes with the same label and equally long compared
// lists. comparePaths and PairStack index by both nodes without checking again.
enum class Step { kEqual, kUnequal, kDescend };

// Renumbering of a list after drop left the graph: entries above drop move
// down (boundary entries stay).
void shiftAbove(std::uint32_t* list, std::uint32_t count, std::uint32_t drop) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] > drop && !isBoundary(list[i])) --list[i];
}

// Indices the caller of a merge keeps across it (nodes being merged, a work
// queue), renumbered as nodes leave.
struct Tracked {
  // Single indices that follow their node into the merge: one that named the dropped node then
  // names the kept one. This differs from follow, where the loss is made visible to the caller.
  std::uint32_t* values[2] = {nullptr, nullptr};
  std::uint32_t** queue = nullptr;
  std::uint32_t* queueCount = nullptr;
  // A caller's indices: a merged-away one becomes kGraphStart.
  std::uint32_t* follow = nullptr;
  std::uint32_t followCount = 0;
};

// Must run once after each merge, with the indices as they were before it. With keep 5 and drop 2,
// a value of 2 becomes 4, since the kept node itself moves down, and a value of 7 becomes 6.
void followMerge(Tracked* t, std::uint32_t keep, std::uint32_t drop) {
  if (!t) return;
  for (std::uint32_t* v : t->values)
    if (v) *v = *v == drop ? (keep < drop ? keep : keep - 1) : (*v > drop ? *v - 1 : *v);
  for (std::uint32_t i = 0; i < t->followCount; ++i) {
    std::uint32_t& f = t->follow[i];
    if (f == drop) f = kGraphStart;
    else if (f > drop && f != kGraphStart) --f;
  }
  if (!t->queue) return;
  std::uint32_t*& q = *t->queue;
  std::uint32_t& n = *t->queueCount;
  // The position advances only when nothing was removed, as a removal brings the next entry to i.
  // Lowering the entries above drop keeps the queue ascending.
  for (std::uint32_t i = 0; i < n;) {
    if (q[i] == drop) {
      q = edgeList_removeAt(q, n, i);
      --n;
      continue;
    }
    if (q[i] > drop) --q[i];
    ++i;
  }
}

void mergeTracked(usearch_graph5* g, std::uint32_t keep, std::uint32_t drop, Tracked* t) {
  graph_mergeNodes(g, keep, drop);
  followMerge(t, keep, drop);
}

// The careful merge of b into a over predecessors (forward false) or
// successors (forward true). Indices in t follow every merge made.
int mergeEquivalent(usearch_graph5* g, std::uint32_t a, std::uint32_t b, bool forward, Tracked* t) {
  auto equal = [&](std::uint32_t x, std::uint32_t y) {
    return forward ? graph_forwardEqual(g, x, y, kGraphStart) : graph_backwardEqual(g, x, y, nullptr, 0);
  };
  if (a == b || !equal(a, b) || !graph_sameWordSuccessor(g, a, b)) return 0;
  Tracked local;
  // a and b are this function's own copies, and the merges below renumber them through these
  // pointers. The caller's indices follow separately through t.
  local.values[0] = &a;
  local.values[1] = &b;
  bool merged = true;
  // Each merge renumbers nodes and can move the array, so the scan starts over with fresh
  // references. It ends because every round that repeats has removed a node.
  while (merged) {
    merged = false;
    const usearch_node5& nb = g->nodes[b];
    const std::uint32_t count = forward ? nb.succCount : nb.predCount;
    for (std::uint32_t i = 0; i < count && !merged; ++i) {
      const usearch_node5& na = g->nodes[a];
      const std::uint32_t* la = forward ? na.succ : na.pred;
      const std::uint32_t ca = forward ? na.succCount : na.predCount;
      const std::uint32_t x = (forward ? g->nodes[b].succ : g->nodes[b].pred)[i];
      if (listHas(la, ca, x)) continue;
      for (std::uint32_t k = 0; k < ca; ++k) {
        const std::uint32_t y = la[k];
        if (!equal(x, y)) continue;
        const std::uint32_t lo = x < y ? x : y, hi = x < y ? y : x;
        // A cycle can make a and b neighbours of each other; that pair is left for the final
        // merge.
        if (!((lo == a && hi == b) || (lo == b && hi == a))) {
          mergeTracked(g, lo, hi, &local);
          followMerge(t, lo, hi);
          merged = true;
        }
        break;
      }
    }
  }
  mergeTracked(g, a, b, t);
  return 1;
}

// The quick merge of j into i (i < j) of graph_minimise: j's entries become i
// everywhere, then the side not compared is united.
void quickMerge(usearch_graph5* g, std::uint32_t i, std::uint32_t j, bool unitePredecessors) {
  for (std::uint32_t n = 0; n < g->nodeCount; ++n) {
    usearch_node5& x = g->nodes[n];
    for (int side = 0; side < 2; ++side) {
      std::uint32_t* list = side ? x.pred : x.succ;
      std::uint32_t& count = side ? x.predCount : x.succCount;
      bool replaced = false;
      for (std::uint32_t k = 0; k < count; ++k) {
        if (list[k] == j) {
          list[k] = i;
          replaced = true;
        } else if (list[k] > j && !isBoundary(list[k])) {
          --list[k];
        }
      }
      // Replacing j by i can break the order and leave i twice; sorting puts the two side by side,
      // which edgeList_dropDuplicates needs.
      if (replaced) edgeList_sort(list, count, side);
      list = edgeList_dropDuplicates(list, &count);
      (side ? x.pred : x.succ) = list;
    }
  }
  usearch_node5& keep = g->nodes[i];
  const usearch_node5& drop = g->nodes[j];
  if (unitePredecessors) {
    for (std::uint32_t k = 0; k < drop.predCount; ++k) keep.pred = edgeList_addSorted(keep.pred, &keep.predCount, drop.pred[k]);
    keep.mark += drop.mark;
  } else {
    for (std::uint32_t k = 0; k < drop.succCount; ++k) keep.succ = edgeList_addSorted(keep.succ, &keep.succCount, drop.succ[k]);
  }
  // The dropped node's list on the compared side is not united and goes with its record, so this
  // must come last.
  graph_removeNodeRecord(g, j);
}

// Compares a and b and then, position by position along one side, the pairs
// their lists lead to, depth first on the heap stack `path`. step (x, y,
// parent) judges one pair: equal without looking further, unequal (which
// decides the whole comparison), or to be descended into.
template <class StepFn>
int comparePaths(const usearch_graph5* g, std::uint32_t a, std::uint32_t b, bool successors, PairStack& path,
                 StepFn step) {
  // The parent kGraphStart marks the starting pair, which was reached from no node.
  const Step first = step(a, b, kGraphStart);
  if (first != Step::kDescend) return first == Step::kEqual;
  path.push(a, b);
  while (path.size) {
    PairFrame& top = path.frames[path.size - 1];
    const usearch_node5& x = g->nodes[top.a];
    const usearch_node5& y = g->nodes[top.b];
    if (top.next == (successors ? x.succCount : x.predCount)) {
      path.pop();
      continue;
    }
    const std::uint32_t nx = (successors ? x.succ : x.pred)[top.next];
    const std::uint32_t ny = (successors ? y.succ : y.pred)[top.next];
    // The parent and both entries are copied out and the position advanced before the push, which
    // may move the frame that top refers to. When the deeper pair is done, the walk resumes at the
    // following position.
    const std::uint32_t parent = top.a;
    ++top.next;
    const Step s = step(nx, ny, parent);
    if (s == Step::kUnequal) return 0;
    if (s == Step::kDescend) path.push(nx, ny);
  }
  return 1;
}

}  // namespace

// The step changes root through its reference capture: the first pair sets it and later pairs are
// tested against it. Passing a itself as root would make two different nodes equal at once, with
// no label compared.
int graph_forwardEqual(const usearch_graph5* g, std::uint32_t a, std::uint32_t b, std::uint32_t root) {
  PairStack path(g->nodeCount);
  return comparePaths(g, a, b, true, path, [&](std::uint32_t x, std::uint32_t y, std::uint32_t) {
    if (x == y) return Step::kEqual;
    if (root == kGraphStart) root = x;
    else if (x == root) return Step::kEqual;
    if (!graph_isNode(g, x) || !graph_isNode(g, y)) return Step::kUnequal;
    if (!sameLabel(g->nodes[x], g->nodes[y], true)) return Step::kUnequal;
    if (path.holdsPair(x, y)) return Step::kEqual;
    return Step::kDescend;
  });
}

int graph_backwardEqual(const usearch_graph5* g, std::uint32_t a, std::uint32_t b, const std::uint32_t* visited,
                        std::uint32_t visitedCount) {
  PairStack path(g->nodeCount);
  return comparePaths(g, a, b, false, path, [&](std::uint32_t x, std::uint32_t y, std::uint32_t parent) {
    // Below an unnamed node the predecessors must also lead to the same word.
    if (parent != kGraphStart && !(g->nodes[parent].flags & kNodeNamed) && !graph_sameWordSuccessor(g, x, y))
      return Step::kUnequal;
    // Comes before the visited and path tests, so a predecessor shared by both sides ends its
    // branch as equal even when it is listed in visited.
    if (x == y) return Step::kEqual;
    if (listHas(visited, visitedCount, x) || listHas(visited, visitedCount, y)) return Step::kUnequal;
    if (path.holdsNode(x) || path.holdsNode(y)) return Step::kUnequal;
    if (!graph_isNode(g, x) || !graph_isNode(g, y)) return Step::kUnequal;
    if (!sameLabel(g->nodes[x], g->nodes[y], false)) return Step::kUnequal;
    return Step::kDescend;
  });
}

int graph_sameWordSuccessor(const usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  if (a == b || !graph_isNode(g, a) || !graph_isNode(g, b)) return 1;
  // Takes the first named successor in list order and returns its index, not its word. With nodes
  // 4 and 7 named, successors [4,7] and [7] give 4 and 7 and so differ, although 7 is shared.
  auto firstWord = [&](std::uint32_t n) {
    const usearch_node5& x = g->nodes[n];
    for (std::uint32_t i = 0; i < x.succCount; ++i)
      if (graph_isNode(g, x.succ[i]) && (g->nodes[x.succ[i]].flags & kNodeNamed)) return x.succ[i];
    return kGraphStart;
  };
  return firstWord(a) == firstWord(b);
}

// Edges still use the old numbering if the caller has not renumbered them, so both merges do that
// first. References into the node array are invalid afterwards.
void graph_removeNodeRecord(usearch_graph5* g, std::uint32_t node) {
  if (!graph_isNode(g, node)) return;
  DBFree(g->nodes[node].succ);
  DBFree(g->nodes[node].pred);
  std::memmove(g->nodes + node, g->nodes + node + 1, (g->nodeCount - node - 1) * sizeof(usearch_node5));
  if (--g->nodeCount == 0) {
    DBFreeAndNull(g->nodes);
  } else {
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{g->nodeCount} * sizeof(usearch_node5)));
  }
}

// The loop also covers the lists of keep and drop, so an edge between the two becomes a loop on
// keep, and drop's lists are already renumbered when they are united. With keep 1 and drop 3,
// [1,3,5] becomes [1,4] and [3,5] becomes [1,4] too.
void graph_mergeNodes(usearch_graph5* g, std::uint32_t keep, std::uint32_t drop) {
  if (keep == drop || !graph_isNode(g, keep) || !graph_isNode(g, drop)) return;
  for (std::uint32_t n = 0; n < g->nodeCount; ++n) {
    usearch_node5& x = g->nodes[n];
    for (int side = 0; side < 2; ++side) {
      std::uint32_t*& list = side ? x.pred : x.succ;
      std::uint32_t& count = side ? x.predCount : x.succCount;
      std::uint32_t at = count;
      for (std::uint32_t k = 0; k < count; ++k)
        if (list[k] == drop) at = k;
      if (at < count) {
        if (listHas(list, count, keep)) {
          list = edgeList_removeAt(list, count, at);
          --count;
        } else {
          list[at] = keep;
        }
        edgeList_sort(list, count, side);
      }
      // Runs after keep has been written in, so a keep above drop is lowered together with the
      // other entries.
      shiftAbove(list, count, drop);
    }
  }
  // Values are renumbered; keep's record still sits at its old index.
  usearch_node5& k = g->nodes[keep];
  const usearch_node5& d = g->nodes[drop];
  for (std::uint32_t i = 0; i < d.predCount; ++i) k.pred = edgeList_addSorted(k.pred, &k.predCount, d.pred[i]);
  for (std::uint32_t i = 0; i < d.succCount; ++i) k.succ = edgeList_addSorted(k.succ, &k.succCount, d.succ[i]);
  k.mark += d.mark;
  graph_removeNodeRecord(g, drop);
}

int graph_mergeBackwardEquivalent(usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  return mergeEquivalent(g, a, b, false, nullptr);
}

int graph_mergeForwardEquivalent(usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  return mergeEquivalent(g, a, b, true, nullptr);
}

int graph_mergeEquivalentFollowing(usearch_graph5* g, std::uint32_t a, std::uint32_t b, int forward,
                                   std::uint32_t* follow, std::uint32_t followCount) {
  // An index of a stays valid while one of b is marked as gone. With a = 4, b = 6 and no neighbour
  // merges, follow {4,6,9} becomes {4, kGraphStart, 8}.
  Tracked t;
  t.follow = follow;
  t.followCount = followCount;
  return mergeEquivalent(g, a, b, forward != 0, &t);
}

std::uint32_t* graph_mergeSuccessorsStep(usearch_graph5* g, std::uint32_t* queue, std::uint32_t* queueCount) {
  if (*queueCount == 0) return queue;
  std::uint32_t n = queue[0];
  queue = edgeList_removeAt(queue, *queueCount, 0);
  --*queueCount;
  Tracked t;
  t.values[0] = &n;
  t.queue = &queue;
  t.queueCount = queueCount;
  bool merged = true;
  // A queue entry that is no node is simply taken out. After a merge the loop conditions test
  // merged first, so the outdated reference x is not read again before it is fetched anew.
  while (merged && graph_isNode(g, n)) {
    merged = false;
    const usearch_node5& x = g->nodes[n];
    for (std::uint32_t i = 0; !merged && i < x.succCount; ++i) {
      for (std::uint32_t j = i + 1; !merged && j < x.succCount; ++j) {
        std::uint32_t si = x.succ[i], sj = x.succ[j];
        // n is the node whose successors are being examined, so a loop on n must not make it the
        // dropped one of a pair.
        if (!graph_isNode(g, si) || !graph_isNode(g, sj) || sj == n) continue;
        Tracked pair = t;
        // The copy shares the queue and n with t and adds si, which the neighbour merges can
        // renumber before it is queued below.
        pair.values[1] = &si;
        if (!mergeEquivalent(g, si, sj, false, &pair)) continue;
        merged = true;
        // The kept node's successors may merge next.
        std::uint32_t at = 0;
        while (at < *queueCount && queue[at] < si) ++at;
        if (at == *queueCount || queue[at] != si) {
          queue = edgeList_insertSorted(queue, *queueCount, si);
          ++*queueCount;
        }
      }
    }
  }
  return queue;
}

// Compacts in place and may return a different block, so the caller must store the result. [2,2,5]
// becomes [2,5] with a count of 2.
std::uint32_t* edgeList_dropDuplicates(std::uint32_t* list, std::uint32_t* count) {
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < *count; ++i)
    if (out == 0 || list[i] != list[out - 1]) list[out++] = list[i];
  if (out == *count) return list;
  *count = out;
  if (out == 0) {
    DBFree(list);
    return nullptr;
  }
  return static_cast<std::uint32_t*>(DBRealloc(list, std::uint64_t{out} * sizeof(std::uint32_t)));
}

void graph_minimise(usearch_graph5* g, std::uint16_t mode, ErrorStatus* status) {
  ErrorStatus_clear(status);
  graph_sortEdges(g);
  for (int pass = 0; pass < 2; ++pass) {
    if (!(mode & (1u << pass))) continue;
    const bool future = pass == 1;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      for (std::uint32_t j = i + 1; j < g->nodeCount;) {
        // Testing j alone is enough: flags are part of the label, so an equal i is a phone node
        // too.
        const bool equal = (g->nodes[j].flags & kNodePhone) &&
                           (future ? graph_forwardEqual(g, i, j, kGraphStart)
                                   : graph_backwardEqual(g, i, j, nullptr, 0) && graph_sameWordSuccessor(g, i, j));
        if (equal) {
          quickMerge(g, i, j, future);  // the next node moved into j: look at j again
        } else {
          ++j;
        }
      }
    }
  }
  // Sorts once more so that the lists leave in order whichever passes ran.
  graph_sortEdges(g);
}

}  // namespace kvr
