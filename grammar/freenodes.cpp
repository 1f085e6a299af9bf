// Free list, node allocation, compaction and word-node moves.
#include "grammar/freenodes.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

// Capacity goes from 0 to 16 and then doubles, so most pushes need no reallocation. items works as
// a stack: graph_allocNode takes from the end that this appends to.
void freeList_push(FreeList* list, std::uint32_t node) {
  if (list->count == list->capacity) {
    list->capacity = list->capacity ? list->capacity * 2 : 16;
    list->items = static_cast<std::uint32_t*>(DBRealloc(list->items, std::uint64_t{list->capacity} * 4));
  }
  list->items[list->count++] = node;
}

void makeFree(usearch_node5& n) {
  // The slot's list pointers are overwritten, not freed, so they must already be released or
  // copied to another slot, as graph_compact does.
  std::memset(&n, 0, sizeof n);
  n.id = kFreeNodeId;
}

// Appends `more` free nodes to the array and the list.
void growFree(usearch_graph5* g, FreeList* list, std::uint32_t more) {
  const std::uint32_t first = g->nodeCount;
  g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, (std::uint64_t{first} + more) * sizeof(usearch_node5)));
  g->nodeCount = first + more;
  // Pushing in increasing order means the highest new index is handed out first: with 5 nodes and
  // 10 more, graph_allocNode returns 14, then 13.
  for (std::uint32_t i = first; i < g->nodeCount; ++i) {
    makeFree(g->nodes[i]);
    freeList_push(list, i);
  }
}

void releaseLists(usearch_node5& n) {
  DBFreeAndNull(n.succ);
  DBFreeAndNull(n.pred);
  n.succCount = n.predCount = 0;
}

// The first entry equal to from becomes to.
void replaceFirst(std::uint32_t* list, std::uint32_t count, std::uint32_t from, std::uint32_t to) {
  // One replacement is enough because a list holds no value twice.
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == from) {
      list[k] = to;
      return;
    }
}

void exchangeEntries(std::uint32_t* list, std::uint32_t count, std::uint32_t a, std::uint32_t b) {
  for (std::uint32_t k = 0; k < count; ++k) {
    if (list[k] == a) list[k] = b;
    else if (list[k] == b) list[k] = a;
  }
}

bool isWord(const usearch_node5& n) { return (n.flags & kNodeNamed) != 0; }

}  // namespace


FreeList* graph_reserveFreeNodes(usearch_graph5* g) {
  FreeList* list = DBNew<FreeList>();
  list->chunk = kFreeListFirstChunk;
  growFree(g, list, kFreeListFirstChunk);
  return list;
}

// The node returned still carries kFreeNodeId. The caller must give it an id before it counts as
// in use, since graph_freeNode and graph_compact both go by the id.
std::uint32_t graph_allocNode(usearch_graph5* g, FreeList* list) {
  if (list->count == 0) {
    const std::uint64_t chunk = std::uint64_t{list->chunk} * 2;
    // The sum is 64 bits wide and cannot wrap. chunk is stored only after this test, so a refusal
    // does not double it.
    if (g->nodeCount + chunk > kMaxSetOpNodes) return kGraphFailed;
    list->chunk = static_cast<std::uint32_t>(chunk);
    growFree(g, list, list->chunk);
  }
  return list->items[--list->count];
}

// Only the node's own lists are released. Entries naming it in other nodes' lists stay, so they
// must be taken out before the slot is used again.
void graph_freeNode(usearch_graph5* g, std::uint32_t node, FreeList* list) {
  usearch_node5& n = g->nodes[node];
  if (node_isFree(n)) return;
  releaseLists(n);
  makeFree(n);
  freeList_push(list, node);
}

void FreeList_free(FreeList* list) {
  if (!list) return;
  DBFree(list->items);
  DBFree(list);
}

std::uint32_t graph_markerMaskInUse(const usearch_graph5* g) {
  bool phone = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    if (node_isFree(n)) continue;
    // A node with neither bit settles the answer at once; a phone node does not, because a state
    // node may still follow.
    if ((n.flags & (kNodePhone | kNodeNamed)) == 0) return kNodePhone | kNodeNamed;
    if (n.flags & kNodePhone) phone = true;
  }
  return phone ? kNodeNamed : 0;
}

usearch_graph5* graph_compact(usearch_graph5* g, FreeList* list, int keepMarkerPreds) {
  const std::uint32_t mask = graph_markerMaskInUse(g);
  auto isMarker = [&](const usearch_node5& n) { return !node_isFree(n) && (n.flags & mask) != 0; };
  // Markers learn who names them, so that moving one can redirect those entries.
  if (mask)
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      const usearch_node5& n = g->nodes[i];
      if (node_isFree(n)) continue;
      for (std::uint32_t k = 0; k < n.succCount; ++k) {
        const std::uint32_t s = n.succ[k];
        if (s < g->nodeCount && isMarker(g->nodes[s])) edgeList_appendUnique(g->nodes[s].pred, g->nodes[s].predCount, i);
      }
    }
  for (std::uint32_t f = 0; f < list->count; ++f) {
    // With 6 nodes and holes 3 and 5, the trim drops node 5, node 4 moves into 3 and the count
    // becomes 4; hole 5 is then past the end and skipped.
    const std::uint32_t hole = list->items[f];
    while (g->nodeCount && node_isFree(g->nodes[g->nodeCount - 1])) --g->nodeCount;
    if (hole >= g->nodeCount) continue;
    // After the trim the last node is in use while hole is free, so old is above hole.
    const std::uint32_t old = --g->nodeCount;
    // The lists travel with the struct; clearing the old slot leaves them with one owner.
    g->nodes[hole] = g->nodes[old];
    makeFree(g->nodes[old]);
    usearch_node5& moved = g->nodes[hole];
    for (std::uint32_t k = 0; k < moved.predCount; ++k) {
      const std::uint32_t p = moved.pred[k];
      // A loop on the moved node appears in its own lists under the old index.
      if (p == old) moved.pred[k] = hole;
      else if (p < g->nodeCount) replaceFirst(g->nodes[p].succ, g->nodes[p].succCount, old, hole);
    }
    for (std::uint32_t k = 0; k < moved.succCount; ++k) {
      const std::uint32_t s = moved.succ[k];
      if (s == old) moved.succ[k] = hole;
      else if (s < g->nodeCount) replaceFirst(g->nodes[s].pred, g->nodes[s].predCount, old, hole);
    }
  }
  while (g->nodeCount && node_isFree(g->nodes[g->nodeCount - 1])) --g->nodeCount;
  if (!keepMarkerPreds && mask)
    for (std::uint32_t i = 0; i < g->nodeCount; ++i)
      if (isMarker(g->nodes[i])) {
        DBFreeAndNull(g->nodes[i].pred);
        g->nodes[i].predCount = 0;
      }
  FreeList_free(list);
  if (g->nodeCount == 0) {
    graph_destroy(g);
    return nullptr;
  }
  g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{g->nodeCount} * sizeof(usearch_node5)));
  return g;
}

void graph_moveWordsToEnd(usearch_graph5* g) {
  const std::uint32_t n = g->nodeCount;
  if (n == 0) return;
  // Stamps count from 1, so 0 means not yet rewritten.
  for (std::uint32_t i = 0; i < n; ++i) g->nodes[i].mark = 0;
  std::uint32_t lo = 0;
  while (lo < n && !isWord(g->nodes[lo])) ++lo;
  std::uint32_t hi = n;  // one past the candidate; hi - 1 is examined
  while (hi > 0 && isWord(g->nodes[hi - 1])) --hi;
  std::uint32_t stamp = 0;
  // Renames lo <-> hi in every list of a node once per exchange.
  auto rewrite = [&](std::uint32_t x, std::uint32_t a, std::uint32_t b) {
    usearch_node5& node = g->nodes[x];
    // A node next to both exchanged nodes is reached more than once, and a second exchange would
    // undo the first.
    if (node.mark == stamp) return;
    node.mark = stamp;
    exchangeEntries(node.succ, node.succCount, a, b);
    exchangeEntries(node.pred, node.predCount, a, b);
  };
  // With words at 0 and 2 of four nodes, exchanging 0 and 3 brings lo and hi both to 2 and ends
  // the loop. The test hi > 0 keeps hi - 1 from wrapping when every node is a word.
  while (hi > 0 && lo < hi - 1) {
    const std::uint32_t a = lo, b = hi - 1;
    const usearch_node5 t = g->nodes[a];
    g->nodes[a] = g->nodes[b];
    g->nodes[b] = t;
    ++stamp;
    // The two moved nodes go first, so a loop on one of them cannot change a list while the walk
    // below reads it.
    rewrite(a, a, b);
    rewrite(b, a, b);
    for (std::uint32_t side : {a, b}) {
      const usearch_node5& moved = g->nodes[side];
      for (std::uint32_t k = 0; k < moved.succCount; ++k)
        if (moved.succ[k] < n) rewrite(moved.succ[k], a, b);
      for (std::uint32_t k = 0; k < moved.predCount; ++k)
        if (moved.pred[k] < n) rewrite(moved.pred[k], a, b);
    }
    --hi;
    while (hi > 0 && isWord(g->nodes[hi - 1])) --hi;
    ++lo;
    while (lo < n && !isWord(g->nodes[lo])) ++lo;
  }
  for (std::uint32_t i = 0; i < n; ++i)
    if (isWord(g->nodes[i])) {
      DBFreeAndNull(g->nodes[i].pred);
      g->nodes[i].predCount = 0;
    }
}

}  // namespace kvr
