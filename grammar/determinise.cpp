// Subset construction over node labels, with the shared hash containers.
#include "grammar/determinise.h"

#include <cstring>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "platform/platform.h"

namespace kvr {

namespace {

// Odd, so multiplying by it permutes the values below any power of two: eight consecutive keys
// fall into eight different buckets of an eight-bucket table.
constexpr std::uint32_t kHashMultiplier = 179;

// The mask keeps a bucket index in range only while bucketCount is a power of two, which holds
// because tables start with one bucket and are then only doubled or halved. Key 5 with 8 buckets:
// 5 * 179 = 895, and 895 & 7 = 7.
std::uint32_t bucketOf(std::uint32_t key, std::uint32_t bucketCount) {
  return (key * kHashMultiplier) & (bucketCount - 1);
}

// Growth and shrinking shared by the u32 lists and the state lists.
template <typename T>
void growForAppend(T*& items, std::uint32_t count, std::uint32_t& capacity) {
  // A null array is taken as empty whatever capacity says, so owners such as DetState need not
  // allocate before the first append. After that the capacity doubles, which keeps the number of
  // reallocations logarithmic in the length.
  if (!items) {
    capacity = 1;
    items = DBAllocArray<T>(1);
  } else if (count == capacity) {
    capacity *= 2;
    items = static_cast<T*>(DBRealloc(items, std::uint64_t{capacity} * sizeof(T)));
  }
}

// Constant-time removal that does not keep order: the last item fills the gap. Needs k < count.
// The array halves only below a quarter full (capacity 16, count going from 4 to 3, gives 8), so
// alternating appends and removals do not reallocate each time, and the capacity cannot reach 0.
template <typename T>
void removeMovingLast(T*& items, std::uint32_t& count, std::uint32_t& capacity, std::uint32_t k) {
  items[k] = items[count - 1];
  --count;
  if (count != 0 && count < capacity / 4) {
    capacity /= 2;
    items = static_cast<T*>(DBRealloc(items, std::uint64_t{capacity} * sizeof(T)));
  }
}

// A capacity above kU32ListInline is the sign that the values sit in a heap block; the inline form
// owns nothing. The reset leaves an empty list that can be appended to again.
void u32List_release(U32List& list) {
  if (list.capacity > kU32ListInline) DBFree(list.heap);
  list = {};
}

// Values stay in the list's own slots until those are full, then move to a heap array of twice
// that size, which doubles from there. With two inline slots the third value allocates four places
// and the fifth grows them to eight. A zeroed list, with capacity 0, counts as inline and is ready
// for use.
void u32List_append(U32List& list, std::uint32_t v) {
  if (list.count == kU32ListInline && list.capacity <= kU32ListInline) {
    auto* heap = DBAllocArray<std::uint32_t>(2 * kU32ListInline);
    std::memcpy(heap, list.local, sizeof list.local);
    list.heap = heap;
    list.capacity = 2 * kU32ListInline;
  } else if (list.capacity > kU32ListInline && list.count == list.capacity) {
    list.capacity *= 2;
    list.heap = static_cast<std::uint32_t*>(DBRealloc(list.heap, std::uint64_t{list.capacity} * sizeof(std::uint32_t)));
  }
  U32List_items(list)[list.count++] = v;
}

// Order is not kept, since the last value moves into place k; k must be below count.
void u32List_removeAt(U32List& list, std::uint32_t k) {
  std::uint32_t* items = U32List_items(list);
  items[k] = items[list.count - 1];
  --list.count;
  // A heap array shrinks by halves, never back into the list itself.
  if (list.capacity > kU32ListInline && list.count != 0 && list.count < list.capacity / 4 &&
      list.capacity / 2 > kU32ListInline) {
    list.capacity /= 2;
    list.heap = static_cast<std::uint32_t*>(DBRealloc(list.heap, std::uint64_t{list.capacity} * sizeof(std::uint32_t)));
  }
}

// Appends without looking for v, so the caller must know that v is not in these buckets yet.
void nodeSet_place(U32List* buckets, std::uint32_t bucketCount, std::uint32_t v) {
  u32List_append(buckets[bucketOf(v, bucketCount)], v);
}

// Rehashes into a new bucket array, for growing and shrinking alike. The walk still reads the old
// buckets, so they are released and replaced only after it; count and sum stay as they are because
// the values do not change.
void nodeSet_rebuild(NodeSet* set, std::uint32_t bucketCount) {
  U32List* fresh = DBAllocArray<U32List>(bucketCount);
  NodeSet_forEach(set, [&](std::uint32_t v) { nodeSet_place(fresh, bucketCount, v); });
  for (std::uint32_t b = 0; b < set->bucketCount; ++b) u32List_release(set->buckets[b]);
  DBFree(set->buckets);
  set->buckets = fresh;
  set->bucketCount = bucketCount;
}

int list_holds(const U32List& list, std::uint32_t v) {
  const std::uint32_t* items = U32List_items(list);
  for (std::uint32_t k = 0; k < list.count; ++k)
    if (items[k] == v) return 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- NodeSet

NodeSet* NodeSet_create() {
  NodeSet* set = DBNew<NodeSet>();
  set->bucketCount = 1;
  set->buckets = DBAllocArray<U32List>(1);
  return set;
}

void NodeSet_free(NodeSet* set) {
  if (!set) return;
  for (std::uint32_t b = 0; b < set->bucketCount; ++b) u32List_release(set->buckets[b]);
  DBFree(set->buckets);
  DBFree(set);
}

// Returns 1 if v was added and 0 if it was already there, which DetState_addMember relies on to
// count each node once. The set keeps no duplicates and about one value per bucket at most.
int NodeSet_insert(NodeSet* set, std::uint32_t v) {
  // Has to come before the bucket is chosen, because a rebuild replaces the bucket array and
  // changes where v belongs. Four values in four buckets give eight buckets before the next
  // insertion.
  if (set->count >= set->bucketCount) nodeSet_rebuild(set, set->bucketCount * 2);
  U32List& bucket = set->buckets[bucketOf(v, set->bucketCount)];
  if (list_holds(bucket, v)) return 0;
  u32List_append(bucket, v);
  ++set->count;
  set->sum += v;
  return 1;
}

int NodeSet_remove(NodeSet* set, std::uint32_t v) {
  U32List& bucket = set->buckets[bucketOf(v, set->bucketCount)];
  for (std::uint32_t k = 0; k < bucket.count; ++k) {
    if (U32List_items(bucket)[k] != v) continue;
    u32List_removeAt(bucket, k);
    // An emptied bucket may still own a heap array, as removal does not go back to the inline
    // form, so it is returned here.
    if (bucket.count == 0) u32List_release(bucket);
    --set->count;
    // Unsigned arithmetic wraps, so the subtraction undoes the earlier addition exactly even if
    // the sum has overflowed.
    set->sum -= v;
    if (set->count != 0 && set->count < set->bucketCount / 4) nodeSet_rebuild(set, set->bucketCount / 2);
    return 1;
  }
  return 0;
}

int NodeSet_contains(const NodeSet* set, std::uint32_t v) {
  return list_holds(set->buckets[bucketOf(v, set->bucketCount)], v);
}

// With equal counts and no duplicates, one set lying inside the other proves equality, so a single
// direction is checked. The set with fewer buckets is walked because the walk visits buckets and
// the lookups cost about the same either way.
int NodeSet_equal(const NodeSet* a, const NodeSet* b) {
  if (a->count != b->count) return 0;
  const NodeSet* fewer = a->bucketCount < b->bucketCount ? a : b;
  const NodeSet* other = fewer == a ? b : a;
  int equal = 1;
  NodeSet_forEach(fewer, [&](std::uint32_t v) {
    // The walk has no early exit; the flag only spares the remaining lookups after the first miss.
    if (equal && !NodeSet_contains(other, v)) equal = 0;
  });
  return equal;
}

// ---------------------------------------------------------------- labels

GraphLabel GraphLabel_make(const usearch_graph5* g, std::uint32_t node, std::uint32_t mask) {
  const usearch_node5& n = g->nodes[node];
  GraphLabel label{};
  label.id = n.id;
  label.model = n.model;
  // Only the two kind bits enter the label. The final mark is left out, so a final and a non-final
  // node may share a subset, and buildSubsetGraph works out finality from the members.
  label.kind = static_cast<std::uint16_t>(n.flags & (kNodePhone | kNodeNamed));
  std::memcpy(label.values, n.values, sizeof label.values);
  std::memcpy(label.weights, n.weights, sizeof label.weights);
  label.wordSucc = kNoMarker;
  label.otherSucc = kNoMarker;
  if (mask == 0) return label;
  for (std::uint32_t k = 0; k < n.succCount; ++k) {
    const std::uint32_t s = n.succ[k];
    // A successor at nodeCount or above is an end and not a node, so it must be skipped before
    // nodes[s] is read.
    if (s >= g->nodeCount || !(g->nodes[s].flags & mask)) continue;
    if (g->nodes[s].flags & kNodeNamed) label.wordSucc = g->nodes[s].id;
    else label.otherSucc = g->nodes[s].id;
  }
  return label;
}

// The weights are deliberately not compared: nodes that differ only in them belong to one subset,
// where DetState_addMember adds them up.
int GraphLabel_equal(const GraphLabel& a, const GraphLabel& b) {
  return a.id == b.id && a.model == b.model && a.kind == b.kind &&
         std::memcmp(a.values, b.values, sizeof a.values) == 0 && a.wordSucc == b.wordSucc &&
         a.otherSucc == b.otherSucc;
}

// Assigning flags drops every bit outside the kind, the final mark included. The link lists are
// not touched, which buildSubsetGraph needs because a node may have gained predecessors before its
// label is written.
void GraphLabel_toNode(const GraphLabel& label, usearch_node5* node) {
  node->id = label.id;
  node->model = label.model;
  node->flags = label.kind;
  std::memcpy(node->values, label.values, sizeof label.values);
  std::memcpy(node->weights, label.weights, sizeof label.weights);
}

// ---------------------------------------------------------------- DetState

DetState* DetState_create(const GraphLabel& label, std::uint32_t number) {
  DetState* state = DBNew<DetState>();
  state->members = NodeSet_create();
  state->label = label;
  state->label.weights[0] = state->label.weights[1] = state->label.weights[2] = 0.0;
  state->number = number;
  state->numberCount = kNotExpanded;
  return state;
}

void DetState_free(DetState* state) {
  if (!state) return;
  NodeSet_free(state->members);
  DBFree(state->numbers);
  DBFree(state);
}

// Adding a member changes memberSum, the hash key of a table organised by set. A state's members
// must therefore be complete before it enters such a table, or later lookups would search the
// wrong bucket.
int DetState_addMember(DetState* state, std::uint32_t node, const double* weights) {
  const int added = NodeSet_insert(state->members, node);
  if (added) {
    state->memberSum += node;
    for (int w = 0; w < 3; ++w) state->label.weights[w] += weights[w];
  }
  return added;
}

void DetState_removeMember(DetState* state, std::uint32_t node) {
  if (NodeSet_remove(state->members, node)) state->memberSum -= node;
}

// The first number turns kNotExpanded into a real count; used as it is, the marker would be taken
// for a length.
void DetState_appendNumber(DetState* state, std::uint32_t x) {
  if (state->numberCount == kNotExpanded) state->numberCount = 0;
  growForAppend(state->numbers, state->numberCount, state->numberCapacity);
  state->numbers[state->numberCount++] = x;
}

int DetState_hasNumber(const DetState* state, std::uint32_t x) {
  // Without this test the loop would take the marker for a length and read past the array.
  if (state->numberCount == kNotExpanded) return 0;
  for (std::uint32_t k = 0; k < state->numberCount; ++k)
    if (state->numbers[k] == x) return 1;
  return 0;
}

// ---------------------------------------------------------------- StateList

StateList* StateList_create() {
  StateList* list = DBNew<StateList>();
  list->capacity = 1;
  list->items = DBAllocArray<DetState*>(1);
  return list;
}

// freeStates tells whether the list owns its states. Several containers can hold the same
// pointers, so at most one of them may be freed with it set.
void StateList_free(StateList* list, int freeStates) {
  if (!list) return;
  if (freeStates)
    for (std::uint32_t k = 0; k < list->count; ++k) DetState_free(list->items[k]);
  DBFree(list->items);
  DBFree(list);
}

void StateList_push(StateList* list, DetState* state) {
  growForAppend(list->items, list->count, list->capacity);
  list->items[list->count++] = state;
}

// An index past the end is ignored. The last state takes the free place, so removing the first of
// A, B, C leaves C, B.
void StateList_removeAt(StateList* list, std::uint32_t k) {
  if (k < list->count) removeMovingLast(list->items, list->count, list->capacity, k);
}

// Compares pointers, not contents: an equal but separate state is not found.
std::uint32_t StateList_find(const StateList* list, const DetState* state) {
  for (std::uint32_t k = 0; k < list->count; ++k)
    if (list->items[k] == state) return k;
  return kNotFound;
}

// ---------------------------------------------------------------- DetStateTable

namespace {

// The key depends on how the table is organised. Member sums can collide: {1, 4} and {2, 3} both
// give 5 and share a bucket, and states_equal tells them apart.
std::uint32_t table_bucket(const DetStateTable* table, const DetState* state) {
  return bucketOf(table->byLabel ? state->label.id : state->memberSum, table->bucketCount);
}

// The cheap sum and count are compared first, so that the member-by-member check runs only on
// likely matches.
int states_equal(const DetStateTable* table, const DetState* a, const DetState* b) {
  if (table->byLabel) return GraphLabel_equal(a->label, b->label);
  return a->memberSum == b->memberSum && a->members->count == b->members->count &&
         NodeSet_equal(a->members, b->members);
}

void table_place(StateList** buckets, std::uint32_t b, DetState* state) {
  if (!buckets[b]) buckets[b] = StateList_create();
  StateList_push(buckets[b], state);
}

void table_rebuild(DetStateTable* table, std::uint32_t bucketCount) {
  StateList** fresh = DBAllocArray<StateList*>(bucketCount);
  const std::uint32_t oldCount = table->bucketCount;
  StateList** old = table->buckets;
  // Set before the loop because table_bucket reads it; the old array is walked with oldCount
  // instead. Only the old lists are freed, while the states move over by pointer.
  table->bucketCount = bucketCount;
  for (std::uint32_t b = 0; b < oldCount; ++b) {
    if (!old[b]) continue;
    for (std::uint32_t k = 0; k < old[b]->count; ++k) table_place(fresh, table_bucket(table, old[b]->items[k]), old[b]->items[k]);
    StateList_free(old[b], 0);
  }
  DBFree(old);
  table->buckets = fresh;
}

void table_growBeforeUse(DetStateTable* table) {
  if (table->count >= table->bucketCount) table_rebuild(table, table->bucketCount * 2);
}

}  // namespace

// A nonzero byLabel makes a table with one state per label, filled through DetStateTable_addNode;
// 0 makes one with one state per member set, filled through DetStateTable_insert.
DetStateTable* DetStateTable_create(std::uint8_t byLabel) {
  DetStateTable* table = DBNew<DetStateTable>();
  table->bucketCount = 1;
  table->buckets = DBAllocArray<StateList*>(1);
  table->byLabel = byLabel;
  return table;
}

void DetStateTable_free(DetStateTable* table, int freeStates) {
  if (!table) return;
  for (std::uint32_t b = 0; b < table->bucketCount; ++b) StateList_free(table->buckets[b], freeStates);
  DBFree(table->buckets);
  DBFree(table);
}

namespace {

// DetStateTable_insert that adds to *cost the states and members it compares,
// so that callers can bound the work of lookups in crowded buckets.
int table_insertCounting(DetStateTable* table, DetState* state, std::uint64_t* cost) {
  table_growBeforeUse(table);
  const std::uint32_t b = table_bucket(table, state);
  if (StateList* bucket = table->buckets[b]) {
    for (std::uint32_t k = 0; k < bucket->count; ++k) {
      *cost += 1 + (table->byLabel ? 0 : state->members->count);
      if (states_equal(table, bucket->items[k], state)) {
        state->number = bucket->items[k]->number;
        return 0;
      }
    }
  }
  state->number = table->count++;
  table_place(table->buckets, b, state);
  return 1;
}

}  // namespace

int DetStateTable_insert(DetStateTable* table, DetState* state) {
  std::uint64_t cost = 0;
  return table_insertCounting(table, state, &cost);
}

// Puts a node into the state of its label, creating that state on first use. Returns 1 for a new
// member, 0 for a node already in it, whose weights are then not added again, and -1 for a table
// organised by set.
int DetStateTable_addNode(DetStateTable* table, const GraphLabel& label, std::uint32_t node) {
  if (!table->byLabel) {
    // A programming error; the library reports it instead of ending the process.
    plat_logPrint(6, "ZUZER", "%s", "Cannot add by token; states organized by set!");
    return -1;
  }
  table_growBeforeUse(table);
  const std::uint32_t b = bucketOf(label.id, table->bucketCount);
  DetState* found = nullptr;
  if (StateList* bucket = table->buckets[b]) {
    for (std::uint32_t k = 0; k < bucket->count && !found; ++k)
      if (GraphLabel_equal(bucket->items[k]->label, label)) found = bucket->items[k];
  }
  if (!found) {
    found = DetState_create(label, table->count++);
    table_place(table->buckets, b, found);
  }
  return DetState_addMember(found, node, label.weights);
}

// Both tables then share the same states by pointer, and the numbers become those given by dst.
void DetStateTable_insertAll(DetStateTable* dst, const DetStateTable* src) {
  DetStateTable_forEach(src, [&](DetState* state) { DetStateTable_insert(dst, state); });
}

// Works by identity, so it takes out this very state and not an equal one. The state itself is not
// freed, and the remaining ones keep their numbers.
int DetStateTable_remove(DetStateTable* table, DetState* state) {
  const std::uint32_t b = table_bucket(table, state);
  StateList* bucket = table->buckets[b];
  const std::uint32_t k = bucket ? StateList_find(bucket, state) : kNotFound;
  if (k == kNotFound) return 0;
  StateList_removeAt(bucket, k);
  if (bucket->count == 0) {
    StateList_free(bucket, 0);
    table->buckets[b] = nullptr;
  }
  --table->count;
  if (table->count != 0 && table->count < table->bucketCount / 4) table_rebuild(table, table->bucketCount / 2);
  return 1;
}

void DetStateTable_toList(StateList* list, const DetStateTable* table) {
  DetStateTable_forEach(table, [&](DetState* state) {
    // Replaces the table's number by the position in the list, following the bucket order of the
    // walk and not the order of insertion.
    state->number = list->count;
    StateList_push(list, state);
  });
}

// ---------------------------------------------------------------- markers

namespace {

// A marker of the kind moveToRange places: word markers (flag 8) or the
// other markers (flag 4 on a node that is not a word node).
bool isMarkerOfKind(std::uint16_t flags, std::uint32_t mask) {
  if (mask & kNodeNamed) return (flags & kNodeNamed) != 0;
  return (flags & mask) != 0 && !(flags & kNodeNamed);
}

// What connecting changed on a marker, so that a refused determinisation can
// give the graph back as it came.
struct MarkerStash {
  std::uint32_t* succ;
  std::uint32_t succCount;
  std::uint32_t predCount;
};

// graph_connectMarkers; with a stash the markers' old successor lists are kept
// there instead of freed.
void connectMarkers(usearch_graph5* g, std::uint32_t mask, MarkerStash* stash) {
  if (mask == 0) return;
  const std::uint32_t n = g->nodeCount;
  // The stash must be filled before the loop below replaces the lists. Entries of other nodes stay
  // zero.
  if (stash)
    for (std::uint32_t i = 0; i < n; ++i)
      if (g->nodes[i].flags & mask) stash[i] = {g->nodes[i].succ, g->nodes[i].succCount, g->nodes[i].predCount};
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& node = g->nodes[i];
    if (node.flags & mask) {
      if (!stash) DBFree(node.succ);
      node.succ = DBAllocArray<std::uint32_t>(1);
      node.succ[0] = n;
      node.succCount = 1;
      continue;
    }
    for (std::uint32_t k = 0; k < node.succCount; ++k) {
      const std::uint32_t s = node.succ[k];
      if (s >= n || !(g->nodes[s].flags & mask)) continue;
      usearch_node5& marker = g->nodes[s];
      marker.pred = edgeList_append(marker.pred, marker.predCount, i);
      ++marker.predCount;
    }
  }
}

// Undoes connectMarkers. New predecessors were appended behind the old ones, so cutting the list
// to its former count brings it back: a marker that went from 2 to 5 predecessors keeps the first
// 2.
void restoreMarkers(usearch_graph5* g, std::uint32_t mask, const MarkerStash* stash) {
  if (mask == 0) return;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& node = g->nodes[i];
    if (!(node.flags & mask)) continue;
    DBFree(node.succ);
    node.succ = stash[i].succ;
    node.succCount = stash[i].succCount;
    node.predCount = stash[i].predCount;
    if (node.predCount == 0) {
      DBFree(node.pred);
      node.pred = nullptr;
    } else {
      node.pred = static_cast<std::uint32_t*>(DBRealloc(node.pred, std::uint64_t{node.predCount} * sizeof(std::uint32_t)));
    }
  }
}

void releaseLists(usearch_node5& node) {
  DBFree(node.succ);
  DBFree(node.pred);
  node.succ = node.pred = nullptr;
  node.succCount = node.predCount = 0;
}

}  // namespace

// Which nodes are markers depends on the lowest level present: with state nodes (flags 0) both
// phones and words are, with phones but no states only the words, and in a graph of words alone,
// or an empty one, none.
std::uint32_t graph_markerMask(const usearch_graph5* g) {
  if (!g || g->nodeCount == 0) return 0;
  bool phone = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (g->nodes[i].flags == 0) return kNodePhone | kNodeNamed;
    if (g->nodes[i].flags & kNodePhone) phone = true;
  }
  return phone ? kNodeNamed : 0;
}

void graph_connectMarkers(usearch_graph5* g, std::uint32_t mask) { connectMarkers(g, mask, nullptr); }

// Exchanges nodes until the range holds markers of this kind, as far as there are enough, and
// renames all links to match. With four nodes, a word at 1 and the range 3..3, nodes 1 and 3
// change places, and links to 1 become links to 3 and the reverse.
void graph_moveToRange(usearch_graph5* g, std::uint32_t mask, std::uint32_t start, std::uint32_t count) {
  const std::uint32_t n = g->nodeCount;
  if (n == 0) return;
  const std::uint32_t end = start + count <= n ? start + count : n;
  // where[x]: the index old entry x becomes; holder[v]: the old entry now
  // renamed to v. Each exchange is applied to all entries at once this way.
  std::uint32_t* where = DBAllocArray<std::uint32_t>(n);
  std::uint32_t* holder = DBAllocArray<std::uint32_t>(n);
  for (std::uint32_t x = 0; x < n; ++x) where[x] = holder[x] = x;
  bool moved = false;
  std::uint32_t cursor = 0;  // markers below it outside the range are used up
  for (std::uint32_t p = start; p < end; ++p) {
    if (isMarkerOfKind(g->nodes[p].flags, mask)) continue;
    while (cursor < n && ((cursor >= start && cursor < end) || !isMarkerOfKind(g->nodes[cursor].flags, mask))) ++cursor;
    // No marker is left outside the range, so the remaining places keep what they hold.
    if (cursor >= n) break;
    const std::uint32_t q = cursor;
    const usearch_node5 t = g->nodes[p];
    g->nodes[p] = g->nodes[q];
    g->nodes[q] = t;
    const std::uint32_t xp = holder[p], xq = holder[q];
    where[xp] = q;
    where[xq] = p;
    holder[p] = xq;
    holder[q] = xp;
    moved = true;
  }
  // Renaming waits until all exchanges are done and then runs once over every link. Values of n
  // and above are not node indices and stay unchanged.
  for (std::uint32_t i = 0; i < n; ++i) {
    usearch_node5& node = g->nodes[i];
    if (moved) {
      for (std::uint32_t k = 0; k < node.succCount; ++k)
        if (node.succ[k] < n) node.succ[k] = where[node.succ[k]];
      for (std::uint32_t k = 0; k < node.predCount; ++k)
        if (node.pred[k] < n) node.pred[k] = where[node.pred[k]];
    }
  }
  // Markers end up as pure link targets: their own lists go, while the links of other nodes to
  // them stay.
  for (std::uint32_t i = 0; i < n; ++i)
    if (isMarkerOfKind(g->nodes[i].flags, mask)) releaseLists(g->nodes[i]);
  DBFree(where);
  DBFree(holder);
}

void graph_separateMarkers(usearch_graph5* g) {
  const std::uint32_t mask = graph_markerMask(g);
  if (mask == 0) return;
  const std::uint32_t n = g->nodeCount;
  std::uint32_t nW = 0, nP = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (g->nodes[i].flags & kNodeNamed) ++nW;
    else if (g->nodes[i].flags & kNodePhone) ++nP;
  }
  // The final order is other nodes, words, phones. With 10 nodes, 2 words and 3 phones, the words
  // go to 5..6 and the phones to 7..9. Words have to move first: once they fill their range, the
  // second call finds none in the phones' range and leaves them in place. Where only words are
  // markers, phones are ordinary nodes and stay in front.
  if (mask == kNodeNamed) {
    graph_moveToRange(g, kNodeNamed, n - nW, nW);
  } else {
    graph_moveToRange(g, kNodeNamed, n - nW - nP, nW);
    graph_moveToRange(g, kNodePhone, n - nP, nP);
  }
}

// ---------------------------------------------------------------- determinisation

namespace {

// Entries of the graph: one per node and one per successor entry.
std::uint64_t graphEntries(const usearch_graph5* g) {
  std::uint64_t size = 0;
  if (g)
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) size += 1 + std::uint64_t{g->nodes[i].succCount};
  return size;
}

// Bytes of one heap block beyond what it holds: the tagged header and about
// as much again for the system allocator's bookkeeping and rounding.
constexpr std::uint64_t kBlockBytes = 32;

// What a subset holds once it joins the table: its record, its member set
// with the bucket array (values beyond a bucket's own two slots are rare
// enough to leave out) and its slot in the table's bucket. Successor numbers
// are counted as they are appended.
std::uint64_t subsetBytes(const DetState* s) {
  return 3 * kBlockBytes + sizeof(DetState) + sizeof(NodeSet) + sizeof(DetState*) +
         std::uint64_t{s->members->bucketCount} * sizeof(U32List);
}

enum class Expansion : std::uint8_t { kDone, kTooMuchWork, kTooMuchMemory };

// Expands every queued subset; stops when the work would pass its limit or
// the subsets would hold more than memoryLimit bytes. `held` starts with the
// bytes of the subsets already in D.
Expansion expandSubsets(const usearch_graph5* g, std::uint32_t mask, DetStateTable* D, StateList* Q,
                        std::uint64_t workLimit, std::uint64_t memoryLimit, std::uint64_t held) {
  const std::uint32_t n = g->nodeCount;
  std::uint64_t work = 0;
  while (Q->count != 0) {
    DetState* X = Q->items[0];
    // The last queued subset moves to the front, so the order is not first in, first out. It
    // affects only the numbering, since every queued subset is expanded in the end unless a limit
    // stops the loop.
    StateList_removeAt(Q, 0);
    DetStateTable* N = DetStateTable_create(1);
    bool within = true;
    NodeSet_forEach(X->members, [&](std::uint32_t m) {
      const usearch_node5& member = g->nodes[m];
      for (std::uint32_t k = 0; k < member.succCount && within; ++k) {
        const std::uint32_t s = member.succ[k];
        if (s >= n) continue;
        // Counts each successor entry before its label is built. The member walk cannot be left
        // early, so clearing within turns its remaining rounds into no-ops.
        if (++work > workLimit) within = false;
        else DetStateTable_addNode(N, GraphLabel_make(g, s, mask), s);
      }
    });
    if (!within) {
      // None of these subsets has reached D yet, so N still owns them and frees them too.
      DetStateTable_free(N, 1);
      return Expansion::kTooMuchWork;
    }
    DetStateTable_forEach(N, [&](DetState* Y) {
      const int fresh = table_insertCounting(D, Y, &work);
      if (fresh) {
        StateList_push(Q, Y);
        held += subsetBytes(Y);
      }
      // Comes after the insertion, which has set Y->number to its number in D, whether Y is new or
      // a duplicate. A duplicate can be freed only once that number is copied.
      DetState_appendNumber(X, Y->number);
      held += sizeof(std::uint32_t);
      if (!fresh) DetState_free(Y);
    });
    // Marks X as expanded without successors; otherwise it would keep kNotExpanded.
    if (N->count == 0) X->numberCount = 0;
    // The states now belong to D or are already freed, so only the lists go.
    DetStateTable_free(N, 0);
    // Lookups in crowded buckets add to work as well, so the limits are tested after each subset
    // and may be overshot by the cost of one.
    if (work > workLimit) return Expansion::kTooMuchWork;
    if (held > memoryLimit) return Expansion::kTooMuchMemory;
  }
  return Expansion::kDone;
}

}  // namespace

// Grows with the graph from a fixed floor: 1000 nodes with 3000 successor entries make 4000
// entries and allow 4194304 + 256000 = 4450304 steps.
std::uint64_t graph_determiniseWorkLimit(const usearch_graph5* g) {
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 22;
  constexpr std::uint64_t kPerEntry = 64;
  return kFloor + kPerEntry * graphEntries(g);
}

std::uint64_t graph_determiniseMemoryLimit(const usearch_graph5* g) {
  // 4 MiB, and 1 KiB per entry: a determinised graph keeps roughly one
  // subset of a few hundred bytes per node, so graphs that determinise into
  // about their own size stay far inside it.
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 22;
  constexpr std::uint64_t kPerEntry = 1024;
  return kFloor + kPerEntry * graphEntries(g);
}

namespace {

// Replaces the old nodes by one node per subset of D.
void buildSubsetGraph(usearch_graph5* g, const DetStateTable* D, const DetStateTable* S) {
  const std::uint32_t n = g->nodeCount;
  DetStateTable_forEach(D, [&](DetState* state) {
    std::uint32_t final = 0;
    NodeSet_forEach(state->members, [&](std::uint32_t m) {
      if (g->nodes[m].flags & kNodeFinalMark) final = 1;
    });
    // From here memberSum is a final flag, 0 or 1, and no longer the hash key, so D may only be
    // walked or freed afterwards. It has to be worked out before the old nodes, whose marks it
    // reads, are released.
    state->memberSum = final;
  });
  for (std::uint32_t i = 0; i < n; ++i) releaseLists(g->nodes[i]);
  DBFree(g->nodes);
  const std::uint32_t count = D->count;
  g->nodeCount = count;
  g->nodes = count ? DBAllocArray<usearch_node5>(count) : nullptr;
  DetStateTable_forEach(D, [&](DetState* X) {
    usearch_node5& node = g->nodes[X->number];
    GraphLabel_toNode(X->label, &node);
    const std::uint32_t successors = X->numberCount == kNotExpanded ? 0 : X->numberCount;
    // A final subset gets one more successor for the end, written as the new node count. With 5
    // subsets, a final one leading to 1 and 4 gets 1, 4, 5.
    node.succCount = successors + X->memberSum;
    node.succ = node.succCount ? DBAllocArray<std::uint32_t>(node.succCount) : nullptr;
    for (std::uint32_t k = 0; k < successors; ++k) {
      const std::uint32_t to = X->numbers[k];
      node.succ[k] = to;
      usearch_node5& next = g->nodes[to];
      next.pred = edgeList_append(next.pred, next.predCount, X->number);
      ++next.predCount;
    }
    if (X->memberSum) node.succ[successors] = count;
  });
  // The start subsets are shared with D, so their numbers already are node indices of the new
  // graph.
  DetStateTable_forEach(S, [&](DetState* start) {
    usearch_node5& node = g->nodes[start->number];
    node.pred = edgeList_append(node.pred, node.predCount, kGraphStart);
    ++node.predCount;
  });
}

}  // namespace

int graph_determiniseWithin(usearch_graph5* g, std::uint64_t workLimit, std::uint64_t memoryLimit,
                            ErrorStatus* status) {
  if (!g) return ErrorStatus_set(status, kStatusParameter, "%s", "");
  const std::uint32_t n = g->nodeCount;
  // Must be taken before the final marks are set below, because graph_markerMask recognises state
  // nodes by flags being exactly 0.
  const std::uint32_t mask = graph_markerMask(g);
  DetStateTable* D = DetStateTable_create(0);
  DetStateTable* S = DetStateTable_create(1);
  StateList* Q = StateList_create();
  MarkerStash* stash = n ? DBAllocArray<MarkerStash>(n) : nullptr;
  std::uint8_t* wasFinalMarked = n ? DBAllocArray<std::uint8_t>(n) : nullptr;
  connectMarkers(g, mask, stash);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (graph_isEntryNode(g, i)) DetStateTable_addNode(S, GraphLabel_make(g, i, mask), i);
    // The earlier mark is remembered so that a refusal clears only the marks set here. On success
    // the nodes are replaced and need no clean-up.
    wasFinalMarked[i] = (g->nodes[i].flags & kNodeFinalMark) != 0;
    if (graph_isFinalNode(g, i)) g->nodes[i].flags |= kNodeFinalMark;
  }
  // Each node has one label, so the start subsets are disjoint and none is dropped as a duplicate:
  // every state of S is also in D.
  DetStateTable_insertAll(D, S);
  std::uint64_t held = 0;
  DetStateTable_forEach(D, [&](DetState* state) {
    StateList_push(Q, state);
    held += subsetBytes(state);
  });
  const Expansion expansion = expandSubsets(g, mask, D, Q, workLimit, memoryLimit, held);
  const bool done = expansion == Expansion::kDone;
  StateList_free(Q, 0);
  if (done) {
    buildSubsetGraph(g, D, S);
    // The old successor lists of the markers are no longer reachable from the new nodes. The loop
    // runs to the old n, as g->nodeCount has changed by now. After a refusal restoreMarkers has
    // handed these lists back, so they must not be freed.
    if (mask)
      for (std::uint32_t i = 0; i < n; ++i) DBFree(stash[i].succ);
  } else {
    restoreMarkers(g, mask, stash);
    for (std::uint32_t i = 0; i < n; ++i)
      if (!wasFinalMarked[i]) g->nodes[i].flags &= static_cast<std::uint16_t>(~kNodeFinalMark);
  }
  DBFree(stash);
  DBFree(wasFinalMarked);
  // S shares its states with D, so only D frees them.
  DetStateTable_free(S, 0);
  DetStateTable_free(D, 1);
  if (expansion == Expansion::kTooMuchWork)
    return ErrorStatus_set(status, kStatusSizeOverflow,
                           ": determinising the graph of %u nodes needs more than %llu steps", n,
                           static_cast<unsigned long long>(workLimit));
  if (expansion == Expansion::kTooMuchMemory)
    return ErrorStatus_set(status, kStatusSizeOverflow,
                           ": determinising the graph of %u nodes needs more than %llu bytes", n,
                           static_cast<unsigned long long>(memoryLimit));
  // Subsets are numbered in the order they were found, which scatters the markers; this gathers
  // them at the end and removes the links that connectMarkers gave them.
  graph_separateMarkers(g);
  return 1;
}

int graph_determinise(usearch_graph5* g, ErrorStatus* status) {
  return graph_determiniseWithin(g, graph_determiniseWorkLimit(g), graph_determiniseMemoryLimit(g), status);
}

}  // namespace kvr
