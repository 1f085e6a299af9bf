// Union of two graphs by merging common beginnings, with its marks.
#include "grammar/union.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/order.h"

namespace kvr {

namespace {

// The one "nothing" value of these functions: absent position, empty hash slot, missing
// representative and terminator of the start lists. pool_append and joinPools refuse pools above
// 0xFFFFFFF0 bytes, so an offset they hand out cannot be mistaken for it or for kPending.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kPending = 0xFFFFFFFEu;   // a merge frame was pushed
constexpr std::uint64_t kMergeNodeWork = 16;      // a merged node weighs this many scan steps

bool isWord(const usearch_node5& n) { return (n.flags & kNodeNamed) != 0; }

// Position of the first word successor, or kNone.
std::uint32_t firstWordAt(const usearch_graph5* g, std::uint32_t i) {
  const usearch_node5& n = g->nodes[i];
  // The bound test comes first: a successor of nodeCount or more is a boundary entry and must not
  // index the node array.
  for (std::uint32_t k = 0; k < n.succCount; ++k)
    if (n.succ[k] < g->nodeCount && isWord(g->nodes[n.succ[k]])) return k;
  return kNone;
}

std::uint32_t findIn(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == v) return k;
  return kNone;
}

const char* nameOf(const usearch_graph5* g, std::uint32_t node) { return g->pool + g->nodes[node].id; }

bool contains(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  return findIn(list, count, v) != kNone;
}

// ---------------------------------------------------------------- input checks

bool refuse(ErrorStatus* status, const char* which, const char* what, std::uint32_t node) {
  ErrorStatus_set(status, kStatusParameter, ": graph %s, node %u: %s", which, node, what);
  return false;
}

// Checks what the merge later takes for granted: lists present, each path edge stored on both
// sides, word markers without lists and placed behind the path nodes. An empty graph passes. The
// first violation is reported with its node.
bool checkOperand(const usearch_graph5* g, const char* which, ErrorStatus* status) {
  if (!g) {
    ErrorStatus_set(status, kStatusParameter, ": graph %s missing", which);
    return false;
  }
  const std::uint32_t n = g->nodeCount;
  if (n >= kMaxSetOpNodes || (n && !g->nodes)) return refuse(status, which, "node array missing or too large", 0);
  // With a terminator as the last byte, strlen and strcmp started at an offset below poolSize stop
  // inside the pool. An absent pool is accepted at size 0; a word node then fails the offset test
  // below.
  if (g->poolSize && (!g->pool || g->pool[g->poolSize - 1] != '\0'))
    return refuse(status, which, "name pool not terminated", 0);
  bool seenWord = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const usearch_node5& x = g->nodes[i];
    if ((x.succCount && !x.succ) || (x.predCount && !x.pred)) return refuse(status, which, "list missing", i);
    if (x.id == kFreeNodeId) return refuse(status, which, "id 0xFFFFFFFF", i);
    if (isWord(x)) {
      seenWord = true;
      if (x.id >= g->poolSize) return refuse(status, which, "word name outside the pool", i);
      if (x.succCount || x.predCount) return refuse(status, which, "word marker with lists", i);
      continue;
    }
    // Words must form the tail of the array, because graph_unionWithin collects the word nodes by
    // walking back from the end and stops at the first other node.
    if (seenWord) return refuse(status, which, "word node before a path node", i);
    for (std::uint32_t k = 0; k < x.predCount; ++k) {
      const std::uint32_t p = x.pred[k];
      if (p >= n) continue;
      if (isWord(g->nodes[p])) return refuse(status, which, "predecessor is a word node", i);
      if (!contains(g->nodes[p].succ, g->nodes[p].succCount, i)) return refuse(status, which, "one-sided edge", i);
    }
    for (std::uint32_t k = 0; k < x.succCount; ++k) {
      const std::uint32_t s = x.succ[k];
      // Boundary entries have no node behind them and word markers keep no predecessor list, so
      // neither has a second side to compare.
      if (s >= n || isWord(g->nodes[s])) continue;
      if (!contains(g->nodes[s].pred, g->nodes[s].predCount, i)) return refuse(status, which, "one-sided edge", i);
    }
  }
  return true;
}

// ---------------------------------------------------------------- pool strings

std::uint32_t hashText(const char* s) {
  // 32-bit FNV-1a; the multiplication is meant to wrap. The cast to an unsigned byte gives the
  // same hash whether char is signed or not.
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<std::uint8_t>(*s)) * 16777619u;
  return h;
}

// Open-addressed index of the first occurrence of each distinct string of a
// pool, with a word node standing for each (the representative).
struct PoolIndex {
  std::uint32_t* offsets;  // kNone: empty slot
  std::uint32_t* reps;
  std::uint32_t mask;
};

PoolIndex poolIndex_build(const usearch_graph5* g) {
  std::uint32_t strings = 0;
  for (std::uint32_t o = 0; o < g->poolSize; ++o) strings += g->pool[o] == '\0';
  // The slot count stays a power of two so that the mask can replace a modulo, and at least twice
  // the string count so that a probe meets an empty slot. With 20 strings it grows 16, 32, 64 and
  // the mask is 63.
  std::uint32_t slots = 16;
  while (slots < 2 * std::uint64_t{strings}) slots *= 2;
  PoolIndex index{DBAllocArray<std::uint32_t>(slots), DBAllocArray<std::uint32_t>(slots), slots - 1};
  for (std::uint32_t k = 0; k < slots; ++k) index.offsets[k] = index.reps[k] = kNone;
  // Steps from string to string: a pool holding "one" and "two" is visited at offsets 0 and 4.
  for (std::uint32_t o = 0; o < g->poolSize; o += static_cast<std::uint32_t>(std::strlen(g->pool + o)) + 1) {
    for (std::uint32_t k = hashText(g->pool + o) & index.mask;; k = (k + 1) & index.mask) {
      if (index.offsets[k] == kNone) {
        index.offsets[k] = o;
        break;
      }
      // A repeated string adds no slot, so the lowest offset stands for all its copies. The
      // representatives stay kNone here; graph_unionWithin fills them in.
      if (std::strcmp(g->pool + index.offsets[k], g->pool + o) == 0) break;
    }
  }
  return index;
}

// The slot of text, or kNone.
std::uint32_t poolIndex_find(const PoolIndex& index, const char* pool, const char* text) {
  // Ends without a counter because the table is at most half full. It returns the slot rather than
  // the offset, since callers need both the offset and the representative.
  for (std::uint32_t k = hashText(text) & index.mask;; k = (k + 1) & index.mask) {
    if (index.offsets[k] == kNone) return kNone;
    if (std::strcmp(pool + index.offsets[k], text) == 0) return k;
  }
}

void poolIndex_free(PoolIndex& index) {
  DBFreeAndNull(index.offsets);
  DBFreeAndNull(index.reps);
}

// Appends text to the pool; its offset, or kNone when the pool would pass 32 bits.
std::uint32_t pool_append(usearch_graph5* g, const char* a, const char* b) {
  const std::uint64_t la = std::strlen(a), lb = b ? std::strlen(b) : 0;
  // With b the new string is "(a|b)", which needs four bytes beyond the two texts: two
  // parentheses, the bar and the terminator. For "yes" and "no" that is 3 + 2 + 4 = 9. Neither
  // argument may point into g->pool, which the reallocation below can move.
  const std::uint64_t bytes = b ? la + lb + 4 : la + 1;
  if (g->poolSize + bytes > 0xFFFFFFF0u) return kNone;
  const std::uint32_t at = g->poolSize;
  char* pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize + bytes));
  if (b) {
    char* p = pool + at;
    *p++ = '(';
    std::memcpy(p, a, la);
    p += la;
    *p++ = '|';
    std::memcpy(p, b, lb);
    p += lb;
    *p++ = ')';
    *p = '\0';
  } else {
    std::memcpy(pool + at, a, la + 1);
  }
  g->pool = pool;
  g->poolSize = static_cast<std::uint32_t>(g->poolSize + bytes);
  return at;
}

// 1 when one of name's alternatives is the len characters at word.
bool hasTokenSpan(const char* name, const char* word, std::size_t len) {
  // altLabel_nextToken leaves pos at the start of the token, so the loop itself adds the length.
  // Comparing lengths first keeps "yes" from matching the beginning of "yesterday".
  for (std::uint32_t pos = 0, l; (l = altLabel_nextToken(name, &pos)) != 0; pos += l)
    if (l == len && std::memcmp(name + pos, word, len) == 0) return true;
  return false;
}

// ---------------------------------------------------------------- merging

void setFlag(usearch_graph5* g, std::uint32_t node, std::uint16_t flag) { g->nodes[node].flags |= flag; }

// One suspended level of the merge. The explicit stack takes the place of recursion, so a long
// chain of matching nodes does not deepen the call stack. a and b are the pair being merged and m
// is their merged node.
struct MergeFrame {
  std::uint32_t a, b, m;
  std::uint32_t next;     // position in b's successors
  std::uint32_t pending;  // position in m's successors awaiting a child merge
};

// Charges work before it is done. Reaching the limit exactly still passes; one step more fails,
// and callers then give up the whole union.
bool spend(MergeMemo* memo, std::uint64_t work) {
  memo->work += work;
  return memo->work <= memo->workLimit;
}

// The memo's merged node for (a, b), or a new node m (a copy of a) with its
// frame pushed (kPending), or kGraphFailed.
std::uint32_t beginMerge(usearch_graph5* g, std::uint32_t a, std::uint32_t b, MergeMemo* memo, std::uint32_t offset,
                         FreeList* list, Scratch<MergeFrame>& stack) {
  // b must lie in the appended operand, that is in [offset, offset + memo->nodes); a may be any
  // path node, even one that an earlier merge produced.
  Scratch<MergePair>& pairs = memo->pairs[b - offset];
  for (std::uint32_t k = 0; k < pairs.count; ++k)
    if (pairs.items[k].other == a) return pairs.items[k].merged;
  // The charge includes the length of the pair list just scanned, so a node paired with many
  // others grows dearer.
  if (!spend(memo, kMergeNodeWork + pairs.count)) return kGraphFailed;
  const std::uint32_t m = graph_allocNode(g, list);
  if (m == kGraphFailed) return kGraphFailed;
  // The pair is recorded before any successor is handled. A cycle that leads back to the same pair
  // then finds m in the memo, instead of merging round the loop forever.
  scratchPush(pairs, MergePair{a, m});
  // References into the node array are taken only after the allocation, so they hold even if that
  // relocates the array.
  const usearch_node5& from = g->nodes[a];
  usearch_node5& node = g->nodes[m];
  // The record copy brings the id and values of a, but for a moment also its list pointers. They
  // are replaced at once: m starts without predecessors and with its own copy of the successors,
  // or two nodes would own one list.
  node = from;
  // The kind stays: a merged phone node is still a phone node.
  node.flags = static_cast<std::uint16_t>(kNodeFromA | kNodeFromB | (from.flags & kNodePhone));
  node.pred = nullptr;
  node.predCount = 0;
  node.succ = DBDupArray(from.succ, from.succCount);
  // The flags are rebuilt from the successors copied from a. Throughout the merge "A" means the
  // larger graph, whichever argument that was; graph_unionWithin exchanges the flags at the end if
  // needed.
  for (std::uint32_t k = 0; k < node.succCount; ++k) {
    const std::uint32_t s = node.succ[k];
    if (s >= g->nodeCount) node.flags |= kNodeFinalInA;
    else if (isWord(g->nodes[s])) node.flags |= kNodeWordOfA;
  }
  scratchPush(stack, MergeFrame{a, b, m, 0, kNone});
  return kPending;
}

// Entry `at` of m's successors becomes r; when r is listed already, the entry
// goes instead, so that no list names a node twice.
void setSuccessor(usearch_graph5* g, std::uint32_t m, std::uint32_t at, std::uint32_t r) {
  usearch_node5& node = g->nodes[m];
  // With successors {5, 9}, replacing position 0 by 9 finds 9 already at position 1 and drops the
  // 5, leaving {9}. If r already stands at the position itself, nothing changes.
  const std::uint32_t there = findIn(node.succ, node.succCount, r);
  if (there == kNone) node.succ[at] = r;
  else if (there != at) node.succ = edgeList_removeAt(node.succ, node.succCount--, at);
}

void appendSuccessor(usearch_graph5* g, std::uint32_t m, std::uint32_t t) {
  edgeList_appendUnique(g->nodes[m].succ, g->nodes[m].succCount, t);
}

// The word node t joins m's first word w: nothing when w is t or already
// lists t; else w's entry becomes a word node naming one alternative more
// (an existing one, or a new "(w|t)").
bool joinWord(usearch_graph5* g, std::uint32_t m, std::uint32_t t, MergeMemo* memo, FreeList* list) {
  const std::uint32_t at = firstWordAt(g, m);
  if (at == kNone) {
    appendSuccessor(g, m, t);
    return true;
  }
  const std::uint32_t w = g->nodes[m].succ[at];
  if (w == t) return true;
  // A list of alternatives that already names t needs no change: "(yes|no)" joined by "no" stays
  // as it is.
  if (nameOf(g, w)[0] == '(' && altLabel_hasToken(nameOf(g, w), nameOf(g, t))) return true;
  // Looks for an existing label with one alternative more that holds t and all those of w. For w =
  // "(a|b)" and t = "c" three are wanted: "(c|a|b)" is taken whatever its order, "(a|b|c|d)" is
  // not.
  const std::uint32_t wanted = altLabel_countTokens(nameOf(g, w)) + 1;
  // The scan below visits the whole node array, so it is paid for in advance.
  if (!spend(memo, g->nodeCount)) return false;
  for (std::uint32_t u = 0; u < g->nodeCount; ++u) {
    const usearch_node5& cand = g->nodes[u];
    if (node_isFree(cand) || !isWord(cand)) continue;
    const char* name = g->pool + cand.id;
    if (altLabel_countTokens(name) != wanted || !altLabel_hasToken(name, nameOf(g, t))) continue;
    bool all = true;
    const char* wName = nameOf(g, w);
    for (std::uint32_t pos = 0, len; all && (len = altLabel_nextToken(wName, &pos)) != 0; pos += len)
      all = hasTokenSpan(name, wName + pos, len);
    if (all) {
      setSuccessor(g, m, at, u);
      return true;
    }
  }
  const std::uint32_t q = graph_allocNode(g, list);
  if (q == kGraphFailed) return false;
  const std::uint32_t wId = g->nodes[w].id, tId = g->nodes[t].id;
  // The pool may move while the name is built: copy both names first.
  const std::uint64_t lw = std::strlen(g->pool + wId), lt = std::strlen(g->pool + tId);
  if (!spend(memo, lw + lt)) return false;
  // Holds both names one after the other, each with its terminator; the second begins at lw + 1.
  char* both = static_cast<char*>(DBMalloc(lw + lt + 2));
  std::memcpy(both, g->pool + wId, lw + 1);
  std::memcpy(both + lw + 1, g->pool + tId, lt + 1);
  const std::uint32_t offset = pool_append(g, both, both + lw + 1);
  DBFree(both);
  if (offset == kNone) return false;
  usearch_node5& node = g->nodes[q];
  // Clears whatever the slot held, so the new word has no lists, as a word marker must.
  std::memset(&node, 0, sizeof node);
  node.id = offset;
  node.flags = kNodeNamed;
  // Only m's entry changes. The node w stays, since other nodes may still list it.
  setSuccessor(g, m, at, q);
  return true;
}

}  // namespace

MergeMemo* MergeMemo_create(std::uint32_t nodes, std::uint64_t workLimit) {
  MergeMemo* memo = DBNew<MergeMemo>();
  memo->nodes = nodes;
  memo->pairs = DBAllocArray<Scratch<MergePair>>(nodes ? nodes : 1);
  memo->workLimit = workLimit;
  return memo;
}

void MergeMemo_free(MergeMemo* memo) {
  if (!memo) return;
  // The pair lists are separate allocations and go before the array that holds them.
  for (std::uint32_t k = 0; k < memo->nodes; ++k) scratchFree(memo->pairs[k]);
  DBFree(memo->pairs);
  DBFree(memo);
}

// Compares the values byte by byte and the first word of each node; the callers compare ids and
// final state themselves. Words are equal when their pool offsets are, not their texts, which
// works across the operands because appendOperand gives a word of the smaller graph the offset of
// the other pool's equal string. Two nodes without words match; one with and one without do not.
int node_sameValuesAndWord(const usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  if (std::memcmp(g->nodes[a].values, g->nodes[b].values, sizeof g->nodes[a].values) != 0) return 0;
  const std::uint32_t wa = firstWordAt(g, a), wb = firstWordAt(g, b);
  if (wa == kNone || wb == kNone) return wa == wb ? 1 : 0;
  return g->nodes[g->nodes[a].succ[wa]].id == g->nodes[g->nodes[b].succ[wb]].id ? 1 : 0;
}

// Merges b's successors one after another into m, a copy of a. A boundary entry makes m final, a
// word joins m's word, a path node matching one of m's successors is merged with it in a new
// frame, and any other is simply linked, sharing everything behind it. a and b remain in place for
// the caller to detach. On kGraphFailed the graph is left half merged and fit only to be
// destroyed.
std::uint32_t graph_mergeNodes(usearch_graph5* g, std::uint32_t a, std::uint32_t b, MergeMemo* memo,
                               std::uint32_t offset, FreeList* list) {
  Scratch<MergeFrame> stack;
  // A pair already in the memo gives its node straight away and the loop does not run.
  std::uint32_t result = beginMerge(g, a, b, memo, offset, list, stack);
  while (result == kPending) {
    // Fetched anew in each round, as the previous one may have pushed a frame or allocated a node.
    MergeFrame& f = stack.items[stack.count - 1];
    const usearch_node5& bn = g->nodes[f.b];
    if (f.next < bn.succCount) {
      // The position advances before t is handled, so a frame resumed after a child merge goes on
      // with the next successor.
      const std::uint32_t t = bn.succ[f.next++];
      const std::uint32_t m = f.m;
      if (!spend(memo, 1 + std::uint64_t{g->nodes[m].succCount})) {
        result = kGraphFailed;
        break;
      }
      if (t >= g->nodeCount) {
        setFlag(g, m, kNodeFinalInB);
        // Any index of nodeCount or more counts as a boundary, so kGraphStart serves as the exit
        // entry in a successor list. The test avoids adding a second one.
        if (!graph_isFinalNode(g, m)) appendSuccessor(g, m, kGraphStart);
        continue;
      }
      if (isWord(g->nodes[t])) {
        setFlag(g, m, kNodeWordOfB);
        // Without a word from the A side t is listed as it is; otherwise both words have to be
        // expressed by one node, which joinWord finds or makes.
        if (!(g->nodes[m].flags & kNodeWordOfA)) appendSuccessor(g, m, t);
        else if (!joinWord(g, m, t, memo, list)) {
          result = kGraphFailed;
          break;
        }
        continue;
      }
      std::uint32_t at = kNone;
      const usearch_node5& mn = g->nodes[m];
      // A partner must agree in id, values, first word and final state. Only the first such
      // successor is merged with t.
      for (std::uint32_t k = 0; k < mn.succCount && at == kNone; ++k) {
        const std::uint32_t e = mn.succ[k];
        if (e < g->nodeCount && !isWord(g->nodes[e]) && g->nodes[e].id == g->nodes[t].id &&
            node_sameValuesAndWord(g, e, t) && graph_isFinalNode(g, e) == graph_isFinalNode(g, t))
          at = k;
      }
      if (at == kNone) {
        appendSuccessor(g, m, t);
        continue;
      }
      const std::uint32_t e = mn.succ[at];
      f.pending = at;  // f stays valid: the push below may move the stack, after this write
      const std::uint32_t r = beginMerge(g, e, t, memo, offset, list, stack);
      if (r == kGraphFailed) {
        result = kGraphFailed;
        break;
      }
      // A remembered pair is linked at once, even when its node is still being built further down
      // the stack. A pending one is linked when its frame completes.
      if (r != kPending) setSuccessor(g, m, at, r);
      continue;
    }
    // m is complete: its path successors learn it as a predecessor.
    const std::uint32_t m = f.m;
    // Predecessors are entered only now because entries of m's list could be replaced until its
    // last successor was handled. Entering them earlier would leave one-sided edges.
    for (std::uint32_t k = 0; k < g->nodes[m].succCount; ++k) {
      const std::uint32_t s = g->nodes[m].succ[k];
      if (s < g->nodeCount && !isWord(g->nodes[s])) edgeList_appendUnique(g->nodes[s].pred, g->nodes[s].predCount, m);
    }
    --stack.count;
    if (stack.count == 0) {
      result = m;
      break;
    }
    MergeFrame& parent = stack.items[stack.count - 1];
    // The finished child takes the place of the successor it was merged from, at the position the
    // parent noted before suspending.
    setSuccessor(g, parent.m, parent.pending, m);
  }
  scratchFree(stack);
  return result;
}

// ---------------------------------------------------------------- steps

void graph_markFromStarts(usearch_graph5* g) {
  // Uses bit 0 of mark, which the caller must have cleared beforehand. A node is marked when
  // pushed, not when popped, so it enters the stack once and cycles end.
  Scratch<std::uint32_t> stack;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (node_isFree(g->nodes[i]) || !graph_isEntryNode(g, i) || (g->nodes[i].mark & 1)) continue;
    g->nodes[i].mark |= 1;
    scratchPush(stack, i);
    while (stack.count) {
      const std::uint32_t x = stack.items[--stack.count];
      for (std::uint32_t k = 0; k < g->nodes[x].succCount; ++k) {
        const std::uint32_t s = g->nodes[x].succ[k];
        if (s >= g->nodeCount || (g->nodes[s].mark & 1)) continue;
        g->nodes[s].mark |= 1;
        scratchPush(stack, s);
      }
    }
  }
  scratchFree(stack);
}

void graph_markCycleHeads(usearch_graph5* g, std::uint32_t lo, std::uint32_t hi) {
  // Takes index order as the forward direction: a predecessor at or after the node itself closes a
  // cycle, a self-loop included. For 3 -> 4 -> 5 -> 3 only node 3 is marked, by its predecessor 5.
  // The upper bound keeps boundary entries from counting.
  for (std::uint32_t i = lo; i < hi && i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    for (std::uint32_t k = 0; k < n.predCount; ++k)
      if (n.pred[k] >= i && n.pred[k] < hi) {
        n.flags |= kNodeCycleHead;
        break;
      }
  }
}

std::uint32_t* graph_startNodesInRange(const usearch_graph5* g, std::uint32_t lo, std::uint32_t hi) {
  std::uint32_t count = 0;
  for (std::uint32_t i = lo; i < hi && i < g->nodeCount; ++i) count += graph_isEntryNode(g, i);
  // One element more than the count, for the kNone terminator, so an empty range still gives a
  // valid list. The caller frees it.
  std::uint32_t* list = DBAllocArray<std::uint32_t>(std::uint64_t{count} + 1);
  count = 0;
  for (std::uint32_t i = lo; i < hi && i < g->nodeCount; ++i)
    if (graph_isEntryNode(g, i)) list[count++] = i;
  list[count] = kNone;
  return list;
}

std::uint32_t altLabel_nextToken(const char* text, std::uint32_t* position) {
  // Returns the token's length and moves the position to its start; the caller adds the length
  // before asking again. In "(yes|no)" position 0 gives start 1, length 3; position 4 gives start
  // 5, length 2; position 7 gives length 0, the end.
  auto isSeparator = [](char c) { return c == '(' || c == ')' || c == '|'; };
  std::uint32_t p = *position;
  while (text[p] && isSeparator(text[p])) ++p;
  std::uint32_t end = p;
  while (text[end] && !isSeparator(text[end])) ++end;
  *position = p;
  return end - p;
}

// Matches one whole alternative. A word that is empty or contains a separator is never found,
// since tokens are neither.
int altLabel_hasToken(const char* name, const char* word) { return hasTokenSpan(name, word, std::strlen(word)) ? 1 : 0; }

std::uint32_t altLabel_countTokens(const char* name) {
  // Runs of separators are skipped together, so nesting does not matter: "((a|b)|c)" has three
  // alternatives and a plain name has one.
  std::uint32_t count = 0;
  for (std::uint32_t pos = 0, len; (len = altLabel_nextToken(name, &pos)) != 0; pos += len) ++count;
  return count;
}

// ---------------------------------------------------------------- the union

std::uint64_t graph_unionWorkLimit(const usearch_graph5* A, const usearch_graph5* B) {
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 22;
  constexpr std::uint64_t kPerEntry = 64;
  // Counts each node and each successor entry once. Two graphs of 1000 nodes and 1500 entries each
  // give 5000, hence a limit of 4194304 + 64 x 5000 = 4514304. Missing graphs are skipped because
  // this runs before the operands are checked.
  std::uint64_t size = 0;
  for (const usearch_graph5* g : {A, B})
    if (g && g->nodes)
      for (std::uint32_t i = 0; i < g->nodeCount; ++i) size += 1 + std::uint64_t{g->nodes[i].succCount};
  return kFloor + kPerEntry * size;
}

namespace {

// Where the names of S go in G's pool: per S pool string, its new offset
// (a string G already has maps to G's first copy); S's new strings are
// appended to G's pool in order.
struct NameMap {
  std::uint32_t* starts;   // S string starts, ascending
  std::uint32_t* offsets;  // their offsets in the joined pool
  std::uint32_t count;
};

// Works in two passes: the first looks up each string and sums the bytes of the new ones, the
// second grows the pool once and copies them. If the sum does not fit, G is untouched, *ok is
// false and the offsets are mere placeholders. The caller frees both arrays either way.
NameMap joinPools(usearch_graph5* G, const usearch_graph5* S, const PoolIndex& index, bool* ok) {
  NameMap map{};
  for (std::uint32_t o = 0; o < S->poolSize; ++o) map.count += S->pool[o] == '\0';
  map.starts = DBAllocArray<std::uint32_t>(map.count ? map.count : 1);
  map.offsets = DBAllocArray<std::uint32_t>(map.count ? map.count : 1);
  std::uint64_t fresh = 0;
  std::uint32_t k = 0;
  for (std::uint32_t o = 0; o < S->poolSize; ++k) {
    const std::uint32_t len = static_cast<std::uint32_t>(std::strlen(S->pool + o)) + 1;
    map.starts[k] = o;
    const std::uint32_t slot = poolIndex_find(index, G->pool, S->pool + o);
    map.offsets[k] = slot != kNone ? index.offsets[slot] : kNone;
    if (slot == kNone) fresh += len;
    o += len;
  }
  *ok = G->poolSize + fresh <= 0xFFFFFFF0u;
  // With nothing to append the pool stays as it is; kNone never leaves this function as an offset.
  if (!*ok || fresh == 0) {
    for (std::uint32_t j = 0; j < map.count; ++j)
      if (map.offsets[j] == kNone) map.offsets[j] = 0;
    return map;
  }
  char* pool = static_cast<char*>(DBRealloc(G->pool, G->poolSize + fresh));
  std::uint32_t at = G->poolSize;
  for (std::uint32_t j = 0; j < map.count; ++j) {
    if (map.offsets[j] != kNone) continue;
    const std::uint32_t len = static_cast<std::uint32_t>(std::strlen(S->pool + map.starts[j])) + 1;
    std::memcpy(pool + at, S->pool + map.starts[j], len);
    map.offsets[j] = at;
    at += len;
  }
  G->pool = pool;
  G->poolSize = at;
  return map;
}

// The joined-pool offset of S pool offset x.
std::uint32_t mapOffset(const NameMap& map, std::uint32_t x) {
  // An offset inside a string keeps its distance from the start. With starts 0, 4, 9 and x = 6 the
  // search settles on start 4; if that string moved to 20, the result is 22. x must lie within S's
  // pool, which checkOperand ensures for word names.
  std::uint32_t lo = 0, hi = map.count;  // the last start <= x
  while (hi - lo > 1) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (map.starts[mid] <= x) lo = mid;
    else hi = mid;
  }
  return map.offsets[lo] + (x - map.starts[lo]);
}

void swapFlagPair(std::uint16_t& flags, std::uint16_t a, std::uint16_t b) {
  // Both flags are read before either is cleared; a node with both or neither comes out unchanged.
  const bool hasA = flags & a, hasB = flags & b;
  flags = static_cast<std::uint16_t>(flags & ~(a | b));
  if (hasA) flags |= b;
  if (hasB) flags |= a;
}

// Cycle heads among the merged nodes [from, count): their index order says
// nothing, so a copy of the region is ordered first and the heads of the
// ordered copy are marked on the nodes behind them.
void markMergedCycleHeads(usearch_graph5* G, std::uint32_t from) {
  const std::uint32_t n = G->nodeCount;
  std::uint32_t* place = DBAllocArray<std::uint32_t>(n - from + 1);
  std::uint32_t used = 0;
  // Numbers the occupied slots without gaps, so the copy contains no free nodes.
  for (std::uint32_t i = from; i < n; ++i) place[i - from] = node_isFree(G->nodes[i]) ? kNone : used++;
  if (used == 0) {
    DBFree(place);
    return;
  }
  usearch_graph5* temp = DBNew<usearch_graph5>();
  temp->nameOffset = kGraphNoName;
  temp->nodeCount = used;
  temp->nodes = DBAllocArray<usearch_node5>(used);
  // Translates a list entry for the copy: a boundary becomes kGraphStart, a merged node its dense
  // number, and a node outside the region kNone, which is left out. Edges into the older regions
  // cannot therefore make a head here.
  auto local = [&](std::uint32_t e) { return e >= n ? kGraphStart : e >= from ? place[e - from] : kNone; };
  for (std::uint32_t i = from; i < n; ++i) {
    if (place[i - from] == kNone) continue;
    const usearch_node5& src = G->nodes[i];
    usearch_node5& copy = temp->nodes[place[i - from]];
    copy.id = src.id;
    copy.mark = i;  // travels with the record through the ordering
    if (isWord(src)) continue;
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t* list = side ? src.pred : src.succ;
      const std::uint32_t count = side ? src.predCount : src.succCount;
      std::uint32_t*& out = side ? copy.pred : copy.succ;
      std::uint32_t& outCount = side ? copy.predCount : copy.succCount;
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t e = local(list[k]);
        if (e != kNone) edgeList_appendUnique(out, outCount, e);
      }
    }
  }
  graph_orderNodes(temp, 0);
  // Must follow the ordering, since the test compares indices.
  graph_markCycleHeads(temp, 0, used);
  for (std::uint32_t k = 0; k < used; ++k)
    if (temp->nodes[k].flags & kNodeCycleHead) G->nodes[temp->nodes[k].mark].flags |= kNodeCycleHead;
  graph_destroy(temp);
  DBFree(place);
}

void removeStartEntry(usearch_node5& n, std::uint32_t nodeCount) {
  // Removes one boundary entry and does nothing when there is none. The latter happens when a
  // start node matches several partners and has already lost its entry.
  for (std::uint32_t k = 0; k < n.predCount; ++k)
    if (n.pred[k] >= nodeCount) {
      n.pred = edgeList_removeAt(n.pred, n.predCount--, k);
      return;
    }
}

// Appends S's nodes to G with the marks of both sides; S's word nodes that
// share a name with a G word node give way to it.
void appendOperand(usearch_graph5* G, usearch_graph5* S, const PoolIndex& index, const NameMap& names) {
  const std::uint32_t nG = G->nodeCount, nS = S->nodeCount;
  std::uint32_t* rep = DBAllocArray<std::uint32_t>(nS ? nS : 1);  // G word node standing for S word j, or kNone
  for (std::uint32_t j = 0; j < nS; ++j) {
    rep[j] = kNone;
    usearch_node5& w = S->nodes[j];
    if (!isWord(w)) continue;
    // The text is still read from S's own pool; right after that the id becomes an offset into the
    // joined pool.
    const std::uint32_t slot = poolIndex_find(index, G->pool, S->pool + w.id);
    if (slot != kNone && index.reps[slot] != kNone) rep[j] = index.reps[slot];
    // A word that G's pool knows without a word node of its own keeps a node
    // of its own, named by G's copy of the string.
    w.id = slot != kNone ? index.offsets[slot] : mapOffset(names, w.id);
  }
  for (std::uint32_t i = 0; i < nG; ++i) {
    usearch_node5& x = G->nodes[i];
    x.flags |= kNodeFromA;
    for (std::uint32_t k = 0; k < x.succCount; ++k) {
      if (x.succ[k] >= nG) {
        // A boundary entry of nG or more would turn into the index of an appended node once the
        // count grows: with nG = 10, an exit entry of 10 would name S's first node. Hence each one
        // becomes kGraphStart before that.
        x.succ[k] = kGraphStart;
        x.flags |= kNodeFinalInA;
      } else if (isWord(G->nodes[x.succ[k]])) {
        x.flags |= kNodeWordOfA;
      }
    }
    for (std::uint32_t k = 0; k < x.predCount; ++k)
      if (x.pred[k] >= nG) x.pred[k] = kGraphStart;
  }
  G->nodes = static_cast<usearch_node5*>(DBRealloc(G->nodes, (std::uint64_t{nG} + nS) * sizeof(usearch_node5)));
  for (std::uint32_t j = 0; j < nS; ++j) {
    usearch_node5& x = G->nodes[nG + j];
    x = S->nodes[j];
    // Without this, destroying S would free lists that G now owns.
    S->nodes[j].succ = S->nodes[j].pred = nullptr;  // the lists move over
    S->nodes[j].succCount = S->nodes[j].predCount = 0;
    x.flags |= kNodeFromB;
    if (isWord(x)) continue;
    for (std::uint32_t k = 0; k < x.predCount; ++k) x.pred[k] = x.pred[k] >= nS ? kGraphStart : x.pred[k] + nG;
    for (std::uint32_t k = 0; k < x.succCount; ++k) {
      const std::uint32_t s = x.succ[k];
      if (s >= nS) {
        x.succ[k] = kGraphStart;
        x.flags |= kNodeFinalInB;
      } else if (rep[s] != kNone) {
        // The representative is already an index of G, so it takes no shift by nG. One word node
        // now serves both operands, hence both flags.
        x.succ[k] = rep[s];
        x.flags |= kNodeWordOfA | kNodeWordOfB;
      } else {
        x.succ[k] = s + nG;
        if (isWord(S->nodes[s])) x.flags |= kNodeWordOfB;
      }
    }
  }
  G->nodeCount = nG + nS;
  DBFree(rep);
}

usearch_graph5* fail(usearch_graph5* G, MergeMemo* memo, FreeList* list, std::uint32_t* a, std::uint32_t* b,
                     ErrorStatus* status, std::uint32_t nA, std::uint32_t nB, std::uint64_t limit) {
  // A limit of 0 selects the message for a name pool that overflowed; otherwise the step limit is
  // reported. All that the union still holds is released here.
  if (limit)
    ErrorStatus_set(status, kStatusSizeOverflow, ": uniting graphs of %u and %u nodes needs more than %llu steps",
                    nA, nB, static_cast<unsigned long long>(limit));
  else
    ErrorStatus_set(status, kStatusSizeOverflow, ": uniting graphs of %u and %u nodes overflows the name pool", nA,
                    nB);
  DBFree(a);
  DBFree(b);
  MergeMemo_free(memo);
  FreeList_free(list);
  graph_destroy(G);
  return nullptr;
}

}  // namespace

// Consumes both graphs, on failure too, so the caller must not touch A or B afterwards. The
// smaller graph is appended to the larger, matching start nodes are merged with what follows them,
// cycle heads are marked, and nodes that no start reaches any longer are removed before
// compaction.
usearch_graph5* graph_unionWithin(usearch_graph5* A, usearch_graph5* B, std::uint64_t workLimit,
                                  ErrorStatus* status) {
  ErrorStatus_clear(status);
  // One graph passed twice is destroyed once; the common path below would release it twice.
  if (A && A == B) {
    ErrorStatus_set(status, kStatusParameter, ": graph A is graph B");
    graph_destroy(A);
    return nullptr;
  }
  if (!checkOperand(A, "A", status) || !checkOperand(B, "B", status)) {
    graph_destroy(A);
    graph_destroy(B);
    return nullptr;
  }
  // The larger graph keeps its indices, and the memo needs lists only for the smaller one. On
  // equal counts A is kept.
  const bool gIsA = A->nodeCount >= B->nodeCount;
  usearch_graph5* G = gIsA ? A : B;
  usearch_graph5* S = gIsA ? B : A;
  const std::uint32_t nG = G->nodeCount, nS = S->nodeCount;

  PoolIndex index = poolIndex_build(G);
  // Gives each distinct name the word node with the highest index that uses the pool's first copy
  // of the string.
  for (std::uint32_t i = nG; i-- > 0 && isWord(G->nodes[i]);) {
    const std::uint32_t slot = poolIndex_find(index, G->pool, G->pool + G->nodes[i].id);
    if (slot != kNone && index.offsets[slot] == G->nodes[i].id && index.reps[slot] == kNone) index.reps[slot] = i;
  }
  bool poolFits = true;
  NameMap names = joinPools(G, S, index, &poolFits);
  if (poolFits) appendOperand(G, S, index, names);
  poolIndex_free(index);
  DBFree(names.starts);
  DBFree(names.offsets);
  // By now S's names are copied and its lists moved, so only the remains go. If the pool did not
  // fit, its lists are still its own and go with it.
  graph_destroy(S);
  if (!poolFits) return fail(G, nullptr, nullptr, nullptr, nullptr, status, gIsA ? nG : nS, gIsA ? nS : nG, 0);

  FreeList* list = graph_reserveFreeNodes(G);
  MergeMemo* memo = MergeMemo_create(nS, workLimit);
  // Both lists are fixed before merging starts, so merged nodes are not candidates themselves,
  // while a start that has been merged once can still pair with others.
  std::uint32_t* sG = graph_startNodesInRange(G, 0, nG);
  std::uint32_t* sS = graph_startNodesInRange(G, nG, nG + nS);
  const std::uint32_t nA = gIsA ? nG : nS, nB = gIsA ? nS : nG;
  for (std::uint32_t i = 0; sG[i] != kNone; ++i)
    for (std::uint32_t j = 0; sS[j] != kNone; ++j) {
      const std::uint32_t a = sG[i], b = sS[j];
      if (graph_isFinalNode(G, a) != graph_isFinalNode(G, b) || G->nodes[a].id != G->nodes[b].id ||
          !node_sameValuesAndWord(G, a, b))
        continue;
      const std::uint32_t m = graph_mergeNodes(G, a, b, memo, nG, list);
      if (m == kGraphFailed) return fail(G, memo, list, sG, sS, status, nA, nB, workLimit);
      // The merged node takes over as the start. a and b lose that role and survive only if
      // another path still leads to them.
      edgeList_appendUnique(G->nodes[m].pred, G->nodes[m].predCount, kGraphStart);
      removeStartEntry(G->nodes[a], G->nodeCount);
      removeStartEntry(G->nodes[b], G->nodeCount);
    }
  DBFree(sG);
  DBFree(sS);
  MergeMemo_free(memo);

  // Heads are marked before anything is removed or renumbered, while the three regions still
  // occupy their own index ranges. Edges from one region into another do not count.
  graph_markCycleHeads(G, 0, nG);
  graph_markCycleHeads(G, nG, nG + nS);
  markMergedCycleHeads(G, nG + nS);
  for (std::uint32_t i = 0; i < G->nodeCount; ++i) {
    usearch_node5& x = G->nodes[i];
    // Until here "A" has meant G. If B has 120 nodes and A 30, B is G and its nodes carry
    // kNodeFromA, so each pair of marks is exchanged.
    if (!gIsA) {
      swapFlagPair(x.flags, kNodeFromA, kNodeFromB);
      swapFlagPair(x.flags, kNodeWordOfA, kNodeWordOfB);
      swapFlagPair(x.flags, kNodeFinalInA, kNodeFinalInB);
    }
    // graph_markFromStarts takes a set bit 0 for a visited node, so old marks must go first.
    x.mark = 0;
  }
  graph_markFromStarts(G);
  for (std::uint32_t i = 0; i < G->nodeCount; ++i) {
    if (node_isFree(G->nodes[i]) || (G->nodes[i].mark & 1)) continue;
    for (std::uint32_t k = 0; k < G->nodes[i].succCount; ++k) {
      const std::uint32_t s = G->nodes[i].succ[k];
      // Only surviving successors need the dead node taken out of their predecessors; an unmarked
      // successor is freed by this same loop.
      if (s >= G->nodeCount || !(G->nodes[s].mark & 1)) continue;
      usearch_node5& next = G->nodes[s];
      const std::uint32_t at = findIn(next.pred, next.predCount, i);
      if (at != kNone) next.pred = edgeList_removeAt(next.pred, next.predCount--, at);
    }
    graph_freeNode(G, i, list);
  }
  usearch_graph5* result = graph_compact(G, list, 1);
  // Words created by joinWord can lie among the path nodes. Moving them to the end restores the
  // order that checkOperand demands, so the result can serve as an operand again.
  if (result) graph_moveWordsToEnd(result);
  return result;
}

usearch_graph5* graph_union(usearch_graph5* A, usearch_graph5* B, ErrorStatus* status) {
  // The limit is computed before the call, while both graphs still exist.
  return graph_unionWithin(A, B, graph_unionWorkLimit(A, B), status);
}

}  // namespace kvr
