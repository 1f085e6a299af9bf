// Partition refinement over node labels, and the optimiser around it.
#include "grammar/optimise.h"

#include <cstring>

#include "core/heap.h"
#include "grammar/graph.h"
#include "grammar/order.h"

namespace kvr {

namespace {

constexpr std::uint32_t kEntryBit = 1;  // block flags: some member is an entry node
constexpr std::uint32_t kFinalBit = 2;  // some member is final

// Entries of n or more are path boundaries, not nodes: in a successor list one makes the node
// final, in a predecessor list it makes it an entry node. An empty list gives false.
bool hasEntryAtOrAbove(const std::uint32_t* list, std::uint32_t count, std::uint32_t n) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] >= n) return true;
  return false;
}

void releaseLists(usearch_node5& node) {
  DBFreeAndNull(node.succ);
  DBFreeAndNull(node.pred);
  node.succCount = node.predCount = 0;
}

void appendEdge(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  // The call takes the old length and returns the list to use from now on, so the count rises
  // after it.
  list = edgeList_append(list, count, value);
  ++count;
}

// 1 when set holds a member inside and a member outside of s.
bool straddles(const NodeSet* z, const NodeSet* s) {
  // Stops once both kinds are seen. With z {1, 2} and s {2, 3}, 1 sets out and 2 sets in, giving
  // true. A block of one member never straddles, so each split leaves two non-empty parts and
  // refinement comes to an end.
  bool in = false, out = false;
  for (std::uint32_t b = 0; b < z->bucketCount && !(in && out); ++b) {
    const std::uint32_t* items = U32List_items(z->buckets[b]);
    for (std::uint32_t k = 0; k < z->buckets[b].count && !(in && out); ++k)
      (NodeSet_contains(s, items[k]) ? in : out) = true;
  }
  return in && out;
}

// Splits block Z of B by the members of S; returns the part outside S (the
// part inside takes Z's number and place). Z is freed.
DetState* splitBlock(usearch_graph5* g, StateList* B, StateList* W, DetState* X, DetState* Z, const NodeSet* S) {
  // A block's number is its index in B. Splitting block 1 of 4 gives Z1 number 1 and Z2 number 4,
  // the index it gets when pushed below.
  DetState* Z1 = DetState_create(Z->label, Z->number);
  DetState* Z2 = DetState_create(Z->label, B->count);
  // Both predecessor lists start empty; they are filled at the end, when the marks name the new
  // blocks.
  Z1->numberCount = Z2->numberCount = 0;
  NodeSet_forEach(Z->members, [&](std::uint32_t x) {
    const double* w = g->nodes[x].weights;
    if (NodeSet_contains(S, x)) {
      DetState_addMember(Z1, x, w);
    } else {
      DetState_addMember(Z2, x, w);
      // Members inside S need no new mark, since Z1 keeps Z's number.
      g->nodes[x].mark = Z2->number;
    }
  });
  B->items[Z->number] = Z1;
  StateList_push(B, Z2);
  // X has left W but its work is cut short by this split, so both halves must be queued.
  if (Z == X) {
    StateList_push(W, Z1);
    StateList_push(W, Z2);
  } else if (const std::uint32_t at = StateList_find(W, Z); at != kNotFound) {
    // Z was still waiting as a splitter; its slot must not keep a pointer to the block freed
    // below, and both halves take over its work.
    W->items[at] = Z1;
    StateList_push(W, Z2);
  } else {
    // Each block starts in W, so one that is not there has already served as a splitter and one
    // half is enough. Sizes 2 and 5 queue the 2; a tie queues Z2.
    StateList_push(W, Z1->members->count < Z2->members->count ? Z1 : Z2);
  }
  // Keep the predecessor-block lists of Z's successor blocks current.
  NodeSet* P = graph_successorBlocks(g, Z->members);
  // Needs the marks set above: where Z has edges into itself, the sets name Z1 and Z2 separately.
  NodeSet* P1 = graph_successorBlocks(g, Z1->members);
  NodeSet* P2 = graph_successorBlocks(g, Z2->members);
  // memberSum serves as scratch here: 1 means reached from Z1 alone, 2 from Z2 alone, 3 from both.
  // With Z number 1 and Z2 number 4, a list {1} stays as it is for 1, becomes {4} for 2 and {1, 4}
  // for 3.
  NodeSet_forEach(P, [&](std::uint32_t d) { B->items[d]->memberSum = 0; });
  NodeSet_forEach(P1, [&](std::uint32_t d) { B->items[d]->memberSum = 1; });
  NodeSet_forEach(P2, [&](std::uint32_t d) { B->items[d]->memberSum |= 2; });
  NodeSet_forEach(P, [&](std::uint32_t d) {
    DetState* D = B->items[d];
    if (D->memberSum == 2) {
      for (std::uint32_t k = 0; k < D->numberCount; ++k)
        if (D->numbers[k] == Z->number) {
          D->numbers[k] = Z2->number;
          break;
        }
    } else if (D->memberSum == 3) {
      DetState_appendNumber(D, Z2->number);
    }
  });
  // Numbers the loop above already put in these two lists are not added twice, as the collector
  // checks first.
  DetState_collectPredBlocks(g, Z1);
  DetState_collectPredBlocks(g, Z2);
  NodeSet_free(P);
  NodeSet_free(P1);
  NodeSet_free(P2);
  // Freed last, because Z's number and members are read up to here. When Z is X, the caller's X is
  // gone too.
  DetState_free(Z);
  return Z2;
}

// Refines the partition until no splitter is left in W.
void refine(usearch_graph5* g, std::uint32_t mask, StateList* B, StateList* W) {
  const std::uint32_t n = g->nodeCount;
  while (W->count != 0) {
    DetState* X = W->items[0];
    StateList_removeAt(W, 0);
    // The classes are built before any split, so they stay fixed while the blocks around them
    // change.
    DetStateTable* T = DetStateTable_create(1);
    NodeSet_forEach(X->members, [&](std::uint32_t m) {
      const usearch_node5& member = g->nodes[m];
      for (std::uint32_t k = 0; k < member.predCount; ++k)
        if (member.pred[k] < n) DetStateTable_addNode(T, GraphLabel_make(g, member.pred[k], mask), member.pred[k]);
    });
    bool xGone = false;
    for (std::uint32_t k = 0; !xGone && k < X->numberCount; ++k) {
      DetState* Z = B->items[X->numbers[k]];
      DetState* by = nullptr;
      DetStateTable_forEach(T, [&](DetState* S) {
        // The walk over T has no early exit, so the test on by keeps the first class found and
        // skips further checks. Members of a block share one label and T holds one class per
        // label, so one split per Z is enough.
        if (!by && straddles(Z->members, S->members)) by = S;
      });
      if (!by) continue;
      // Compared before the split frees Z; once X itself is split, its number list must not be
      // read again.
      xGone = Z == X;
      splitBlock(g, B, W, X, Z, by->members);
    }
    DetStateTable_free(T, 1);
  }
}

}  // namespace

NodeSet* graph_successorBlocks(const usearch_graph5* g, const NodeSet* set) {
  NodeSet* blocks = NodeSet_create();
  NodeSet_forEach(set, [&](std::uint32_t m) {
    const usearch_node5& member = g->nodes[m];
    for (std::uint32_t k = 0; k < member.succCount; ++k)
      if (member.succ[k] < g->nodeCount) NodeSet_insert(blocks, g->nodes[member.succ[k]].mark);
  });
  return blocks;
}

// Appends without clearing, so splitBlock empties the list beforehand. The marks must be current.
void DetState_collectPredBlocks(const usearch_graph5* g, DetState* block) {
  NodeSet_forEach(block->members, [&](std::uint32_t m) {
    const usearch_node5& member = g->nodes[m];
    for (std::uint32_t k = 0; k < member.predCount; ++k) {
      if (member.pred[k] >= g->nodeCount) continue;
      const std::uint32_t b = g->nodes[member.pred[k]].mark;
      if (!DetState_hasNumber(block, b)) DetState_appendNumber(block, b);
    }
  });
}

void graph_minimisePartition(usearch_graph5* g) {
  if (!g || g->nodeCount == 0) return;
  const std::uint32_t n = g->nodeCount;
  const std::uint32_t mask = graph_markerMask(g);
  StateList* B = StateList_create();
  StateList* W = StateList_create();
  DetStateTable* F = DetStateTable_create(1);
  DetStateTable* R = DetStateTable_create(1);
  graph_connectMarkers(g, mask);
  // Entry and final bits come from the lists, not from flag bits a caller may
  // have left set.
  std::uint8_t* ends = DBAllocArray<std::uint8_t>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& node = g->nodes[i];
    const bool final = hasEntryAtOrAbove(node.succ, node.succCount, n);
    // Nodes with equal labels but different finality start in different blocks, and refinement
    // never joins blocks again.
    DetStateTable_addNode(final ? F : R, GraphLabel_make(g, i, mask), i);
    ends[i] = static_cast<std::uint8_t>((final ? kFinalBit : 0) |
                                        (hasEntryAtOrAbove(node.pred, node.predCount, n) ? kEntryBit : 0));
  }
  DetStateTable_toList(B, F);
  // The blocks now belong to B, so the table goes without them.
  DetStateTable_free(F, 0);
  DetStateTable_toList(B, R);
  DetStateTable_free(R, 0);
  for (std::uint32_t b = 0; b < B->count; ++b) {
    DetState* block = B->items[b];
    block->numberCount = 0;
    // All marks must be set before the next loop, which reads the marks of predecessors anywhere
    // in the graph.
    NodeSet_forEach(block->members, [&](std::uint32_t m) { g->nodes[m].mark = block->number; });
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& node = g->nodes[i];
    DetState* block = B->items[node.mark];
    for (std::uint32_t k = 0; k < node.predCount; ++k) {
      if (node.pred[k] >= n) continue;
      const std::uint32_t pb = g->nodes[node.pred[k]].mark;
      if (!DetState_hasNumber(block, pb)) DetState_appendNumber(block, pb);
    }
  }
  for (std::uint32_t b = 0; b < B->count; ++b) StateList_push(W, B->items[b]);
  refine(g, mask, B, W);
  StateList_free(W, 0);

  // splitBlock left its scratch values here; from now on the field gathers the end bits.
  for (std::uint32_t b = 0; b < B->count; ++b) B->items[b]->memberSum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Bits are joined per block, so one entry member makes the merged node an entry node. Being an
    // entry does not split blocks. The old marks are needed here, so the node array is freed
    // afterwards.
    B->items[g->nodes[i].mark]->memberSum |= ends[i];
    releaseLists(g->nodes[i]);
  }
  DBFree(ends);
  DBFree(g->nodes);
  const std::uint32_t count = B->count;
  g->nodeCount = count;
  g->nodes = DBAllocArray<usearch_node5>(count);
  for (std::uint32_t b = 0; b < count; ++b) {
    const DetState* block = B->items[b];
    usearch_node5& node = g->nodes[b];
    for (std::uint32_t k = 0; k < block->numberCount; ++k) {
      const std::uint32_t p = block->numbers[k];
      appendEdge(node.pred, node.predCount, p);
      // Blocks are visited in ascending order, so successor lists come out ascending: edges from 2
      // to 0 and 1 give node 2 the list {0, 1}.
      appendEdge(g->nodes[p].succ, g->nodes[p].succCount, b);
    }
    if (block->memberSum & kEntryBit) appendEdge(node.pred, node.predCount, kGraphStart);
  }
  for (std::uint32_t b = 0; b < count; ++b) {
    const DetState* block = B->items[b];
    usearch_node5& node = g->nodes[b];
    // The end entry is the new node count, not the old one. It waits for a second loop so that it
    // follows every successor added above.
    if (block->memberSum & kFinalBit) appendEdge(node.succ, node.succCount, count);
    GraphLabel_toNode(block->label, &node);
  }
  StateList_free(B, 1);
  graph_separateMarkers(g);
}

usearch_graph5* graph_clone(const usearch_graph5* g) {
  if (!g) return nullptr;
  auto* copy = DBNew<usearch_graph5>();
  *copy = *g;
  // Until each list is duplicated below, the copied nodes still point at g's lists.
  copy->nodes = DBDupArray(g->nodes, g->nodeCount);
  for (std::uint32_t i = 0; i < copy->nodeCount; ++i) {
    usearch_node5& node = copy->nodes[i];
    node.succ = DBDupArray(node.succ, node.succCount);
    node.pred = DBDupArray(node.pred, node.predCount);
  }
  copy->pool = DBDupArray(g->pool, g->poolSize);
  return copy;
}

void graph_optimise(usearch_graph5* g) {
  if (!g) return;
  const std::uint32_t mask = graph_markerMask(g);
  // The steps below change g in place, so the copy is the way back.
  usearch_graph5* copy = graph_clone(g);
  if (!graph_determinise(g)) {
    graph_destroy(copy);  // refused before it changed anything
    return;
  }
  graph_minimisePartition(g);
  graph_orderNodes(g, mask == (kNodePhone | kNodeNamed) ? 0 : 1);
  // A tie keeps the optimised form: 10 nodes turned into 10 stay optimised, 10 turned into 12
  // bring the copy back.
  if (copy->nodeCount >= g->nodeCount) {
    graph_destroy(copy);
    return;
  }
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) releaseLists(g->nodes[i]);
  DBFree(g->nodes);
  DBFree(g->pool);
  *g = *copy;
  // g now owns the copy's arrays, so just the outer record is freed; graph_destroy would take the
  // arrays with it.
  DBFree(copy);
}

}  // namespace kvr
