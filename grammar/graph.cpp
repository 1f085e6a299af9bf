/*
 * Edits a graph whose nodes refer to each other by index, keeping successor and predecessor lists
 * in step as edges and nodes are added, moved, copied, removed or replaced by a whole subgraph.
 * The edge-list routines reallocate an array to its exact new length, and the graph edits are
 * built on them. Adding or removing a node reallocates the node array, so indices stay usable
 * across an append where node pointers do not. A node has to be disconnected before
 * graph_deleteNode, which then renumbers the entries above it. The last functions append edges
 * over node ranges and compute unit, table and duration values for expansion.
 */
#include "grammar/graph.h"

#include <cstring>

#include "core/heap.h"

namespace kvr {

namespace {

// Tests the two fixed markers only. An end written as nodeCount is not covered, which lets
// graph_deleteNode lower it together with the count.
bool isBoundary(std::uint32_t e) { return e == kGraphStart || e == kGraphEndSentinel; }

// Index of value in the list, or count when absent.
std::uint32_t findEntry(const std::uint32_t* list, std::uint32_t count, std::uint32_t value) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return i;
  return count;
}

std::uint32_t* resizeList(std::uint32_t* list, std::uint32_t count) {
  // Releasing at zero keeps the rule that an empty list is NULL.
  if (count == 0) {
    DBFree(list);
    return nullptr;
  }
  return static_cast<std::uint32_t*>(DBRealloc(list, std::uint64_t{count} * sizeof(std::uint32_t)));
}

// Removes the entry at index by moving the last entry into its slot.
void removeSwapLast(std::uint32_t*& list, std::uint32_t& count, std::uint32_t index) {
  // Needs index below count. Order is not kept: removing index 0 from {4, 7, 9} leaves {9, 7}.
  list[index] = list[count - 1];
  list = resizeList(list, --count);
}


// A strict order: equal values give false both ways, so edgeList_sort never swaps equals and comes
// to an end. In mode 1 kGraphStart, the largest unsigned value, has to be singled out to come
// first.
bool sortsBefore(std::uint32_t a, std::uint32_t b, int mode) {
  if (mode == 1) {
    if (a == kGraphStart) return b != kGraphStart;
    if (b == kGraphStart) return false;
  }
  return a < b;
}

void freeLists(usearch_node5& n) {
  DBFreeAndNull(n.succ);
  DBFreeAndNull(n.pred);
  n.succCount = 0;
  n.predCount = 0;
}

// The array may move, so node references taken earlier must be fetched again. An end entry equal
// to the old nodeCount would now name the new node; graph_appendNullNode raises such entries
// before it calls this.
std::uint32_t appendNode(usearch_graph5* g) {
  const std::uint32_t index = g->nodeCount;
  g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, (std::uint64_t{index} + 1) * sizeof(usearch_node5)));
  std::memset(&g->nodes[index], 0, sizeof(usearch_node5));
  g->nodeCount = index + 1;
  return index;
}

// Length of the pool string at offset, NUL included; 0 when offset is not
// inside the pool or the string is not terminated there.
std::uint32_t poolStringLength(const usearch_graph5* g, std::uint32_t offset) {
  if (offset >= g->poolSize) return 0;
  // The search stops at the pool's end. In a 6-byte pool holding "ab" and "cd", offset 3 gives
  // length 3.
  const void* nul = std::memchr(g->pool + offset, 0, g->poolSize - offset);
  return nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - (g->pool + offset)) + 1 : 0;
}

// Takes node's name out of the pool when nothing else refers to it, shifting
// the names after it down.
void dropNodeName(usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  if (!(n.flags & kNodeNamed)) return;
  const std::uint32_t offset = n.id;
  const std::uint32_t length = poolStringLength(g, offset);
  // Length 0 means id is no usable offset, and the graph's own name may share the string; in both
  // cases the pool stays as it is.
  if (length == 0 || g->nameOffset == offset) return;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (i != node && (g->nodes[i].flags & kNodeNamed) && g->nodes[i].id == offset) return;
  // Closes the gap: dropping 3 bytes at offset 3 of an 8-byte pool moves the last 2 bytes down and
  // leaves 5.
  std::memmove(g->pool + offset, g->pool + offset + length, g->poolSize - offset - length);
  g->poolSize -= length;
  // When nothing remains, the comma expression frees the pool and yields NULL.
  g->pool = static_cast<char*>(g->poolSize ? DBRealloc(g->pool, g->poolSize) : (DBFree(g->pool), nullptr));
  if (g->nameOffset != kGraphNoName && g->nameOffset > offset) g->nameOffset -= length;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& m = g->nodes[i];
    // Only named nodes hold pool offsets in id; other ids must not shift. The node itself keeps
    // its old id, which no longer marks its name, so it has to be discarded afterwards, as
    // graph_insertSubgraph does.
    if ((m.flags & kNodeNamed) && m.id > offset) m.id -= length;
  }
}

// A new list: every entry of list mapped by shift, except entries equal to
// match, whose slot takes repl[0] while repl[1..] go to the end (no slot when
// repl is empty).
template <class Shift>
std::uint32_t* rebuildList(const std::uint32_t* list, std::uint32_t count, std::uint32_t match,
                           const std::uint32_t* repl, std::uint32_t replCount, Shift shift, std::uint32_t* outCount) {
  // With list {1, 4, 7}, match 4, repl {10, 11} and a shift that changes nothing, there are 3
  // slots and 4 entries in total, giving {1, 10, 7, 11}.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += list[i] == match ? replCount : 1;
  *outCount = static_cast<std::uint32_t>(total);
  if (total == 0) return nullptr;
  auto* out = DBAllocArray<std::uint32_t>(total);
  // Slots come first, in list order; the extra replacements follow them.
  std::uint32_t front = 0;
  // Counts the slots first, so the extra replacements start right behind the last slot.
  std::uint64_t back = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] != match || replCount) ++back;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (list[i] != match) {
      // Only kept entries are shifted; repl must already be in the final numbering.
      out[front++] = shift(list[i]);
    } else if (replCount) {
      out[front++] = repl[0];
      for (std::uint32_t r = 1; r < replCount; ++r) out[back++] = repl[r];
    }
  }
  return out;
}

// Entry (in-predecessor start) or final (successor end) nodes of sub, in
// ascending order, or false when more than 65535.
bool collectBoundaryNodes(const usearch_graph5* sub, bool entry, std::uint32_t base, std::uint32_t** out,
                          std::uint32_t* count) {
  const std::uint32_t k = sub->nodeCount;
  *out = nullptr;
  *count = 0;
  for (std::uint32_t j = 0; j < k; ++j) {
    const usearch_node5& n = sub->nodes[j];
    // A sub marks its entry nodes with kGraphStart and its final nodes with its own node count k.
    const bool hit = entry ? findEntry(n.pred, n.predCount, kGraphStart) < n.predCount
                           : findEntry(n.succ, n.succCount, k) < n.succCount;
    if (!hit) continue;
    // Tested before the append, so 65535 nodes are accepted and one more fails. On failure the
    // array is already freed and the caller has nothing to release for it.
    if (*count == 0xFFFF) {
      DBFreeAndNull(*out);
      *count = 0;
      return false;
    }
    *out = edgeList_append(*out, *count, base + j);
    ++*count;
  }
  return true;
}

// Every entry of sub names one of its nodes, its start (predecessors) or its
// end (successors), and counts agree with arrays.
bool subgraphWellFormed(const usearch_graph5* sub) {
  const std::uint32_t k = sub->nodeCount;
  if (!sub->nodes) return false;
  if (sub->poolSize && !sub->pool) return false;
  for (std::uint32_t j = 0; j < k; ++j) {
    const usearch_node5& n = sub->nodes[j];
    if ((n.succCount && !n.succ) || (n.predCount && !n.pred)) return false;
    // A successor equal to k is the end and passes; kGraphEndSentinel does not, since ends must be
    // in node count form here.
    for (std::uint32_t i = 0; i < n.succCount; ++i)
      if (n.succ[i] > k) return false;
    for (std::uint32_t i = 0; i < n.predCount; ++i)
      if (n.pred[i] >= k && n.pred[i] != kGraphStart) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- edge lists

bool graph_isEntryNode(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  for (std::uint32_t k = 0; k < n.predCount; ++k)
    if (n.pred[k] >= g->nodeCount) return true;
  return false;
}

bool graph_isFinalNode(const usearch_graph5* g, std::uint32_t node) {
  const usearch_node5& n = g->nodes[node];
  for (std::uint32_t k = 0; k < n.succCount; ++k)
    if (n.succ[k] >= g->nodeCount) return true;
  return false;
}

// The search is linear, so building a long list this way takes quadratic time.
void edgeList_appendUnique(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  if (findEntry(list, count, value) < count) return;
  list = edgeList_append(list, count, value);
  ++count;
}

std::uint32_t* edgeList_append(std::uint32_t* list, std::uint32_t count, std::uint32_t value) {
  // count is the length before the append. The new slot is uninitialised until the next line
  // writes it.
  list = resizeList(list, count + 1);
  list[count] = value;
  return list;
}

std::uint32_t* edgeList_insertSorted(std::uint32_t* list, std::uint32_t count, std::uint32_t value) {
  std::uint32_t pos = 0;
  if (value != kGraphStart) {
    pos = count;
    // kGraphStart is skipped because it compares greater than every node index, and the value
    // would land in front of it. Inserting 5 into {kGraphStart, 3, 8} finds 8 and gives
    // {kGraphStart, 3, 5, 8}.
    for (std::uint32_t i = 0; i < count; ++i)
      if (list[i] != kGraphStart && list[i] > value) {
        pos = i;
        break;
      }
  }
  list = resizeList(list, count + 1);
  std::memmove(list + pos + 1, list + pos, (count - pos) * sizeof(std::uint32_t));
  list[pos] = value;
  return list;
}

std::uint32_t* edgeList_addSorted(std::uint32_t* list, std::uint32_t* count, std::uint32_t value) {
  if (findEntry(list, *count, value) < *count) return list;
  list = edgeList_insertSorted(list, *count, value);
  ++*count;
  return list;
}

std::uint32_t* edgeList_removeAt(std::uint32_t* list, std::uint32_t count, std::uint32_t index) {
  // This test comes before the index test, so a one-entry list is released whatever index is
  // passed.
  if (count < 2) {
    DBFree(list);
    return nullptr;
  }
  if (index >= count) return list;
  std::memmove(list + index, list + index + 1, (count - index - 1) * sizeof(std::uint32_t));
  return resizeList(list, count - 1);
}

// Passes repeat until one makes no swap, so a sorted list costs a single pass; lists of 0 or 1
// entries are left as they are.
void edgeList_sort(std::uint32_t* list, std::uint32_t count, int mode) {
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (std::uint32_t i = 1; i < count; ++i)
      if (sortsBefore(list[i], list[i - 1], mode)) {
        const std::uint32_t t = list[i];
        list[i] = list[i - 1];
        list[i - 1] = t;
        swapped = true;
      }
  }
}

// ---------------------------------------------------------------- graph edits

std::uint32_t graph_addEdge(usearch_graph5* g, std::uint32_t from, std::uint32_t to, int side) {
  // The node tests let boundary values take part: from kGraphStart to node 2 only adds a start
  // entry to node 2's predecessors, and an end as to only extends from's successors.
  if (side != 2 && graph_isNode(g, from)) edgeList_appendUnique(g->nodes[from].succ, g->nodes[from].succCount, to);
  if (side != 1 && graph_isNode(g, to)) edgeList_appendUnique(g->nodes[to].pred, g->nodes[to].predCount, from);
  return 0;
}

std::uint32_t graph_redirectEdge(usearch_graph5* g, std::uint32_t from, std::uint32_t to, std::uint32_t newFrom,
                                 std::uint32_t newTo) {
  // The predecessor side is looked up before anything changes, so a refusal leaves the graph as it
  // was. When to or newTo is a boundary entry, no predecessor list is touched.
  const bool predSide = graph_isNode(g, to) && graph_isNode(g, newTo);
  std::uint32_t predAt = 0;
  if (predSide) {
    const usearch_node5& t = g->nodes[to];
    predAt = findEntry(t.pred, t.predCount, from);
    if (predAt == t.predCount) return kGraphFailed;
  }
  if (graph_isNode(g, from) && graph_isNode(g, newFrom)) {
    usearch_node5& f = g->nodes[from];
    const std::uint32_t at = findEntry(f.succ, f.succCount, to);
    // A missing successor entry is not an error; that side is then skipped.
    if (at < f.succCount) {
      if (from == newFrom) {
        f.succ[at] = newTo;
      } else {
        removeSwapLast(f.succ, f.succCount, at);
        edgeList_appendUnique(g->nodes[newFrom].succ, g->nodes[newFrom].succCount, newTo);
      }
    }
  }
  if (predSide) {
    usearch_node5& t = g->nodes[to];
    if (to == newTo) {
      // predAt still holds, because the successor step changed no predecessor list.
      t.pred[predAt] = newFrom;
    } else {
      removeSwapLast(t.pred, t.predCount, predAt);
      edgeList_appendUnique(g->nodes[newTo].pred, g->nodes[newTo].predCount, newFrom);
    }
  }
  return 0;
}

std::uint32_t removeAllConnections(usearch_graph5* g, std::uint32_t node) {
  if (!graph_isNode(g, node)) return kGraphFailed;
  // Boundary entries have no list to clean. A loop on an unnamed node takes the node out of its
  // own predecessors here, so the second loop does not meet it again.
  for (std::uint32_t i = 0; i < g->nodes[node].succCount; ++i) {
    const std::uint32_t s = g->nodes[node].succ[i];
    if (!graph_isNode(g, s) || (g->nodes[s].flags & kNodeNamed)) continue;
    usearch_node5& m = g->nodes[s];
    const std::uint32_t at = findEntry(m.pred, m.predCount, node);
    if (at == m.predCount) return kGraphFailed;
    removeSwapLast(m.pred, m.predCount, at);
  }
  for (std::uint32_t i = 0; i < g->nodes[node].predCount; ++i) {
    const std::uint32_t p = g->nodes[node].pred[i];
    if (!graph_isNode(g, p) || (g->nodes[p].flags & kNodeNamed)) continue;
    usearch_node5& m = g->nodes[p];
    const std::uint32_t at = findEntry(m.succ, m.succCount, node);
    if (at == m.succCount) return kGraphFailed;
    removeSwapLast(m.succ, m.succCount, at);
  }
  freeLists(g->nodes[node]);
  return 0;
}

std::uint32_t graph_deleteNode(usearch_graph5* g, std::uint32_t node) {
  if (!graph_isNode(g, node)) return kGraphFailed;
  // Lists are freed before the shift below overwrites the struct that holds their pointers.
  freeLists(g->nodes[node]);
  std::memmove(g->nodes + node, g->nodes + node + 1, (g->nodeCount - node - 1) * sizeof(usearch_node5));
  --g->nodeCount;
  if (g->nodeCount == 0) {
    DBFreeAndNull(g->nodes);
  } else {
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{g->nodeCount} * sizeof(usearch_node5)));
  }
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    for (std::uint32_t side = 0; side < 2; ++side) {
      std::uint32_t* list = side ? n.pred : n.succ;
      const std::uint32_t count = side ? n.predCount : n.succCount;
      for (std::uint32_t j = 0; j < count; ++j) {
        if (list[j] == node) return kGraphFailed;
        // Deleting node 2 of 5 turns entries 3 and 4 into 2 and 3 and an end of 5 into 4, while
        // the two fixed markers stay.
        if (list[j] > node && !isBoundary(list[j])) --list[j];
      }
    }
  }
  return 0;
}

std::uint32_t graph_findOrAddNode(usearch_graph5* g, std::uint32_t id, std::uint16_t model, std::uint32_t from) {
  // Nodes before from are ignored, so a matching node there does not prevent a new one; from at or
  // past nodeCount adds one without a search.
  for (std::uint32_t i = from; i < g->nodeCount; ++i)
    if (g->nodes[i].id == id && g->nodes[i].model == model) return i;
  const std::uint32_t index = appendNode(g);
  g->nodes[index].id = id;
  g->nodes[index].model = model;
  return index;
}

std::uint32_t graph_duplicateNode(usearch_graph5* g, std::uint32_t node) {
  if (!graph_isNode(g, node)) return kGraphFailed;
  const std::uint32_t index = appendNode(g);
  // Copied by index after the append, which may have moved the array. The list pointers are
  // cleared next, since two nodes owning the same lists would free them twice. A named copy shares
  // the pool string.
  g->nodes[index] = g->nodes[node];
  g->nodes[index].succ = nullptr;
  g->nodes[index].pred = nullptr;
  g->nodes[index].succCount = 0;
  g->nodes[index].predCount = 0;
  return index;
}

usearch_graph5* graph_appendNullNode(usearch_graph5* g) {
  if (!g) {
    g = DBNew<usearch_graph5>();
    g->nameOffset = kGraphNoName;
  }
  const std::uint32_t oldEnd = g->nodeCount;
  // Ends are raised before the append, because the new node takes the index that meant the end.
  // With 3 nodes, end entries go from 3 to 4 and the null node becomes 3.
  for (std::uint32_t i = 0; i < oldEnd; ++i) {
    usearch_node5& n = g->nodes[i];
    for (std::uint32_t j = 0; j < n.succCount; ++j)
      if (n.succ[j] == oldEnd) n.succ[j] = oldEnd + 1;
  }
  const std::uint32_t index = appendNode(g);
  usearch_node5& n = g->nodes[index];
  n.flags = kNodeBypass;
  n.pred = edgeList_append(nullptr, 0, kGraphStart);
  n.predCount = 1;
  n.succ = edgeList_append(nullptr, 0, index + 1);
  n.succCount = 1;
  // The name is the single NUL byte appended below, so its offset is the pool size before growth.
  n.id = g->poolSize;
  g->pool = static_cast<char*>(DBRealloc(g->pool, std::uint64_t{g->poolSize} + 1));
  g->pool[g->poolSize++] = '\0';
  return g;
}

std::uint32_t graph_insertSubgraph(usearch_graph5* g, std::uint32_t node, usearch_graph5* sub) {
  if (!sub) return kGraphFailed;
  const std::uint32_t k = sub->nodeCount;
  if (node >= g->nodeCount || k == 0 || !subgraphWellFormed(sub)) {
    graph_destroy(sub);
    return kGraphFailed;
  }
  std::uint32_t *entries, *finals, entryCount, finalCount;
  // Passing node as base gives the numbers that sub's nodes will have in the finished graph, ready
  // for use as replacements.
  if (!collectBoundaryNodes(sub, true, node, &entries, &entryCount)) {
    graph_destroy(sub);
    return kGraphFailed;
  }
  if (!collectBoundaryNodes(sub, false, node, &finals, &finalCount)) {
    DBFree(entries);
    graph_destroy(sub);
    return kGraphFailed;
  }

  // Runs after the last refusal, since it changes g, and before poolBase is read, since it may
  // shrink the pool.
  dropNodeName(g, node);
  const std::uint32_t poolBase = g->poolSize;
  if (sub->poolSize) {
    g->pool = static_cast<char*>(DBRealloc(g->pool, std::uint64_t{g->poolSize} + sub->poolSize));
    std::memcpy(g->pool + g->poolSize, sub->pool, sub->poolSize);
    g->poolSize += sub->poolSize;
  }

  // Renumber g around the k - 1 new places; node's own lists are treated
  // alike, so a loop on node turns into finals -> entries.
  const std::uint32_t grow = k - 1;
  const std::uint32_t total = g->nodeCount + grow;
  // For node 2 of 5 and a sub of 3 nodes, grow is 2: entries 3 and 4 become 5 and 6 and the end 5
  // becomes 7, the new total. Both fixed markers stay.
  auto shiftOuter = [&](std::uint32_t e) { return e > node && e < kGraphEndSentinel ? e + grow : e; };
  auto* nodes = DBAllocArray<usearch_node5>(total);
  std::uint32_t *nodeSucc = nullptr, *nodePred = nullptr, nodeSuccCount = 0, nodePredCount = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& old = g->nodes[i];
    std::uint32_t sc, pc;
    // Edges into node now lead to the entries, and below, edges out of it come from the finals.
    std::uint32_t* s = rebuildList(old.succ, old.succCount, node, entries, entryCount, shiftOuter, &sc);
    std::uint32_t* p = rebuildList(old.pred, old.predCount, node, finals, finalCount, shiftOuter, &pc);
    freeLists(old);
    // Node's own rebuilt lists are set aside; they replace the start and end entries of sub's
    // nodes in the next loop.
    if (i == node) {
      nodeSucc = s, nodeSuccCount = sc, nodePred = p, nodePredCount = pc;
      continue;
    }
    // Nodes before the replaced one keep their index; later ones leave room for sub.
    usearch_node5& moved = nodes[i < node ? i : i + grow];
    moved = old;
    moved.succ = s, moved.succCount = sc, moved.pred = p, moved.predCount = pc;
  }

  // sub's nodes take node's place; its start and end stand for node's
  // predecessors and successors.
  auto shiftInner = [&](std::uint32_t e) { return e + node; };
  for (std::uint32_t j = 0; j < k; ++j) {
    const usearch_node5& src = sub->nodes[j];
    usearch_node5& dst = nodes[node + j];
    // The copied list pointers still belong to sub and are replaced below by new lists, so
    // graph_destroy(sub) frees the originals once.
    dst = src;
    // sub's pool was appended at poolBase, so its name offsets move by that much.
    if (dst.flags & kNodeNamed) dst.id += poolBase;
    // The end entry k is replaced by node's successors. If node has none, the entry disappears and
    // the final node leads nowhere.
    dst.succ = rebuildList(src.succ, src.succCount, k, nodeSucc, nodeSuccCount, shiftInner, &dst.succCount);
    dst.pred = rebuildList(src.pred, src.predCount, kGraphStart, nodePred, nodePredCount, shiftInner, &dst.predCount);
  }

  // Only the array is freed; the lists it held were released while the nodes were rebuilt.
  DBFree(g->nodes);
  g->nodes = nodes;
  g->nodeCount = total;
  DBFree(nodeSucc);
  DBFree(nodePred);
  DBFree(entries);
  DBFree(finals);
  graph_destroy(sub);
  return k;
}

void graph_sortEdges(usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    edgeList_sort(g->nodes[i].succ, g->nodes[i].succCount, 0);
    edgeList_sort(g->nodes[i].pred, g->nodes[i].predCount, 1);
  }
}

void graph_destroy(usearch_graph5* g) {
  if (!g) return;
  // The node lists go first, since they are reached through the array.
  if (g->nodes)
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) freeLists(g->nodes[i]);
  DBFree(g->nodes);
  DBFree(g->pool);
  DBFree(g);
}

// ---------------------------------------------------------------- range helpers

void graph_connectRanges(usearch_node5* nodes, std::uint32_t base, std::uint32_t a0, std::uint32_t a1,
                         std::uint32_t b0, std::uint32_t b1) {
  // i and j index the array passed in, and base turns them into graph indices. With base 10 and
  // ranges [0, 2) and [2, 4), node 0 gets successors 12 and 13 and node 2 gets predecessors 10 and
  // 11.
  for (std::uint32_t i = a0; i < a1; ++i)
    for (std::uint32_t j = b0; j < b1; ++j) {
      nodes[i].succ = edgeList_append(nodes[i].succ, nodes[i].succCount++, j + base);
      nodes[j].pred = edgeList_append(nodes[j].pred, nodes[j].predCount++, i + base);
    }
}

void graph_linkRangeWithScore(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1, std::uint32_t to,
                              std::uint32_t to2, std::uint16_t score) {
  for (std::uint32_t i = a0; i < a1; ++i) {
    nodes[i].succ = edgeList_append(nodes[i].succ, nodes[i].succCount++, to);
    // kGraphStart never serves as a successor here, so it can stand for no second target. The
    // predecessor lists of the targets are not updated.
    if (to2 != kGraphStart) nodes[i].succ = edgeList_append(nodes[i].succ, nodes[i].succCount++, to2);
    nodes[i].values[kNodeScore] = score;
  }
}

void graph_linkRange(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1, std::uint32_t to) {
  for (std::uint32_t i = a0; i < a1; ++i) nodes[i].succ = edgeList_append(nodes[i].succ, nodes[i].succCount++, to);
}

void graph_markRangeStart(usearch_node5* nodes, std::uint32_t a0, std::uint32_t a1) {
  for (std::uint32_t i = a0; i < a1; ++i)
    nodes[i].pred = edgeList_append(nodes[i].pred, nodes[i].predCount++, kGraphStart);
}

// ---------------------------------------------------------------- expansion helpers

namespace {

// The unit's name, or NULL when the unit or its offset lies outside the object.
const char* unitName(const nn_descript3* names, std::uint32_t unit) {
  if (!names || unit >= names->nPhones || !names->phones) return nullptr;
  const std::uint32_t offset = names->phones[unit].nameOffset;
  // Requiring a NUL inside the pool lets the caller use strcmp without running past its end.
  if (offset >= names->unitPoolSize || !std::memchr(names->unitPool + offset, 0, names->unitPoolSize - offset))
    return nullptr;
  return names->unitPool + offset;
}

}  // namespace

std::uint16_t mapPhoneBetweenNames(const nn_descript3* const* names, std::uint16_t fromModel, std::uint32_t unit,
                                   std::uint16_t toModel) {
  if (fromModel == toModel) return static_cast<std::uint16_t>(unit);
  const nn_descript3* to = names[toModel];
  const char* name = unitName(names[fromModel], unit);
  // A unit without a usable name skips the search and ends at the default phone.
  if (name)
    for (std::uint16_t i = 0; i < to->nPhones; ++i) {
      const char* other = unitName(to, i);
      if (other && std::strcmp(name, other) == 0) return i;
    }
  return to->defaultPhone;
}

std::uint32_t triphone_stateIndex(const nn_descript3* names, std::uint32_t unit, std::uint16_t position,
                                  std::uint32_t left, std::uint32_t right) {
  if (!names || unit >= names->nPhones || !names->phones) return kGraphFailed;
  const std::uint64_t n = names->nPhones;
  // Computed in 64 bits so that large factors do not wrap before the table test. With n = 40,
  // position 1, left 2 and right 5 the index is 5 + 80 + 1600 = 1685.
  const std::uint64_t index = right + left * n + position * n * n;
  return index < names->phones[unit].tableLen ? static_cast<std::uint32_t>(index) : kGraphFailed;
}

void splitPhoneDuration(const usearch_graph5* g, std::uint32_t node, const nn_descript3* names,
                        const nn_triphone* unit, std::int16_t position, std::uint16_t stateCount,
                        std::uint16_t* outMin, std::uint16_t* outMax) {
  const std::int32_t minDur = static_cast<std::int16_t>(g->nodes[node].values[kNodeMinDur]);
  const std::int32_t maxDur = static_cast<std::int16_t>(g->nodes[node].values[kNodeMaxDur]);
  // A state count of 0 is treated as 1, which avoids a division by zero.
  const std::int32_t n = stateCount ? stateCount : 1;
  // Division truncates toward zero, which already rounds a negative quotient up, so 1 is added
  // only for a positive remainder: 100 over 3 gives 34, -7 over 3 gives -2.
  auto ceilDiv = [](std::int32_t a, std::int32_t b) { return a / b + (a % b > 0 ? 1 : 0); };
  const char* name = nullptr;
  if (names && unit->nameOffset < names->unitPoolSize) name = names->unitPool + unit->nameOffset;
  std::int32_t lo, hi;
  if (n > 2 && name && name[0] == '.' && maxDur > 300) {
    lo = ceilDiv(minDur, 3);
    // For n = 3 and a maximum of 900 the states get 100, 700 and 100. For n = 5 and 400 the middle
    // value is 133 - 200 = -67, stored as 65469.
    hi = position == 0 || position == n - 1 ? 100 : maxDur / (n - 2) - 200;
  } else {
    lo = ceilDiv(minDur, n);
    hi = ceilDiv(maxDur, n);
  }
  if (lo < 5) lo = 5;
  *outMin = static_cast<std::uint16_t>(lo);
  *outMax = static_cast<std::uint16_t>(hi);
}

}  // namespace kvr
