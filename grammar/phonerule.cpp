// Matching one phone rule on a path of the graph, and rewriting the path.
#include "grammar/phonerule.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "core/owned.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

using u32 = std::uint32_t;
constexpr u32 kB = kPhoneRuleBoundary;
constexpr u32 kHashMultiplier = 179;
constexpr u32 kNone = 0xFFFFFFFDu;  // F and T of an empty middle: no entry equals it

// ---------------------------------------------------------------- list and node helpers

bool isNode(const usearch_graph5* g, u32 i) { return i < g->nodeCount; }
bool isMarker(const usearch_graph5* g, u32 i) { return i < g->nodeCount && (g->nodes[i].flags & kNodeNamed); }
// A live phone node: released nodes have their flags cleared.
bool isPhone(const usearch_graph5* g, u32 i) { return i < g->nodeCount && (g->nodes[i].flags & kNodePhone); }
bool endsWord(const usearch_graph5* g, u32 i) {
  return isNode(g, i) && g->nodes[i].succCount != 0 && isMarker(g, g->nodes[i].succ[0]);
}
// An entry of a predecessor or successor list judged for word ends: a
// boundary counts as ending a word.
bool entryEndsWord(const usearch_graph5* g, u32 i) { return i == kB || endsWord(g, i); }

bool has(const u32* list, u32 count, u32 v) {
  for (u32 k = 0; k < count; ++k)
    if (list[k] == v) return true;
  return false;
}

void push(u32*& list, u32& count, u32 v) {
  list = edgeList_append(list, count, v);
  ++count;
}

void removeValue(u32*& list, u32& count, u32 v) {
  for (u32 k = 0; k < count; ++k)
    if (list[k] == v) {
      list = edgeList_removeAt(list, count, k);
      --count;
      return;
    }
}

void replaceValue(u32* list, u32 count, u32 from, u32 to) {
  for (u32 k = 0; k < count; ++k)
    if (list[k] == from) {
      list[k] = to;
      return;
    }
}

void freeLists(usearch_node5& n) {
  DBFreeAndNull(n.succ);
  DBFreeAndNull(n.pred);
  n.succCount = n.predCount = 0;
}

// A copy of a list on the heap scratch, so that edits to the node it came
// from do not disturb a walk over it.
struct List {
  OwnedScratch<u32> s;
  u32 size() const { return s.count; }
  u32 operator[](u32 k) const { return s.items[k]; }
  void add(u32 v) { scratchPush(s, v); }
};

// ---------------------------------------------------------------- one rewrite

struct Rewrite {
  usearch_graph5* g;
  const PhoneRuleContext* ctx;
  PhoneRuleWork* work;
  const usearch_phonrule* rule;
  std::uint16_t model;
  u32 bits;          // applied-rule bits stamped on created and split nodes
  u32 L, O, P, S;    // pattern and output lengths, prefix length, suffix start
  bool optional;
  OwnedScratch<u32> fresh;  // every node made in this call

  usearch_node5& at(u32 i) { return g->nodes[i]; }
  const u32* bound() const { return work->bound; }
  // Rewriting work counts against the pass's step limit like matching does,
  // so that a graph whose lists explode stops the pass in time.
  void cost(std::uint64_t steps) { work->steps += steps; }
};

void copyList(Rewrite& rw, List& out, const u32* list, u32 count) {
  rw.cost(count);
  for (u32 k = 0; k < count; ++k) out.add(list[k]);
}

// has() on a list that may be long, with its cost counted.
bool hasCounted(Rewrite& rw, const u32* list, u32 count, u32 v) {
  rw.cost(count);
  return has(list, count, v);
}

u32 allocNode(Rewrite& rw) {
  usearch_graph5* g = rw.g;
  u32 idx;
  if (rw.work->freeList.count != 0) {
    idx = rw.work->freeList.items[--rw.work->freeList.count];
  } else {
    idx = g->nodeCount;
    g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, (std::uint64_t{idx} + 1) * sizeof(usearch_node5)));
    ++g->nodeCount;
  }
  std::memset(&g->nodes[idx], 0, sizeof(usearch_node5));
  scratchPush(rw.fresh, idx);
  return idx;
}

// The caller has taken the node out of its neighbours' lists.
void releaseNode(Rewrite& rw, u32 i) {
  usearch_node5& n = rw.at(i);
  freeLists(n);
  n.id = kB;
  n.values[kNodeMinDur] = n.values[kNodeMaxDur] = 0;
  n.flags = 0;  // a released slot is no phone: it never matches and sweeps pass it over
  scratchPush(rw.work->freeList, i);
}

// A new node with src's fields and bits, without lists.
u32 copyNode(Rewrite& rw, u32 src) {
  const u32 c = allocNode(rw);
  usearch_node5& n = rw.at(c);
  n = rw.at(src);
  n.succ = n.pred = nullptr;
  n.succCount = n.predCount = 0;
  n.mark |= rw.bits;
  return c;
}

void addEdge(Rewrite& rw, u32 from, u32 to) {
  usearch_graph5* g = rw.g;
  if (from == kB && to == kB) return;  // an empty path cannot be represented
  if (from == kB) {
    if (isNode(g, to) && !hasCounted(rw, rw.at(to).pred, rw.at(to).predCount, kB)) push(rw.at(to).pred, rw.at(to).predCount, kB);
    return;
  }
  if (!isNode(g, from)) return;
  if (to == kB) {
    if (!hasCounted(rw, rw.at(from).succ, rw.at(from).succCount, kB)) push(rw.at(from).succ, rw.at(from).succCount, kB);
    return;
  }
  if (!isNode(g, to)) return;
  if (!hasCounted(rw, rw.at(from).succ, rw.at(from).succCount, to)) push(rw.at(from).succ, rw.at(from).succCount, to);
  if (!isMarker(g, to) && !hasCounted(rw, rw.at(to).pred, rw.at(to).predCount, from)) push(rw.at(to).pred, rw.at(to).predCount, from);
}

void disconnect(Rewrite& rw, u32 from, u32 to) {
  if (isNode(rw.g, from)) removeValue(rw.at(from).succ, rw.at(from).succCount, to);
  if (isNode(rw.g, to) && !isMarker(rw.g, to)) removeValue(rw.at(to).pred, rw.at(to).predCount, from);
}

// The marker goes first in the node's successor list; the old first entry
// moves to the end.
void putFirst(Rewrite& rw, u32 node, u32 marker) {
  usearch_node5& n = rw.at(node);
  if (n.succCount == 0) {
    push(n.succ, n.succCount, marker);
    return;
  }
  const u32 old = n.succ[0];
  push(n.succ, n.succCount, old);
  n.succ[0] = marker;
}

void giveWordEnd(Rewrite& rw, const List& list, u32 marker) {
  for (u32 k = 0; k < list.size(); ++k) {
    const u32 x = list[k];
    if (isNode(rw.g, x) && !isMarker(rw.g, x) && !endsWord(rw.g, x)) putFirst(rw, x, marker);
  }
}

// 3: nothing to judge; 0: all continue; 2: all end a word; 1: both.
int classify(const usearch_graph5* g, const u32* list, u32 count) {
  bool cont = false, end = false;
  for (u32 k = 0; k < count; ++k) {
    const u32 x = list[k];
    if (x != kB && (!isNode(g, x) || isMarker(g, x))) continue;
    (entryEndsWord(g, x) ? end : cont) = true;
  }
  if (!cont && !end) return 3;
  return cont && end ? 1 : (end ? 2 : 0);
}

// N keeps only the predecessor keep; a copy of N takes the others (in their
// successor lists N becomes the copy) and a copy of N's successors.
void keepOnlyPred(Rewrite& rw, u32 N, u32 keep) {
  usearch_graph5* g = rw.g;
  const u32 C = copyNode(rw, N);
  rw.at(N).mark |= rw.bits;
  List preds;
  copyList(rw, preds, rw.at(N).pred, rw.at(N).predCount);
  for (u32 k = 0; k < preds.size(); ++k) {
    const u32 p = preds[k];
    if (p == keep) continue;
    push(rw.at(C).pred, rw.at(C).predCount, p);
    if (isNode(g, p)) replaceValue(rw.at(p).succ, rw.at(p).succCount, N, C);
  }
  DBFreeAndNull(rw.at(N).pred);
  rw.at(N).predCount = 0;
  push(rw.at(N).pred, rw.at(N).predCount, keep);
  List succs;
  copyList(rw, succs, rw.at(N).succ, rw.at(N).succCount);
  for (u32 k = 0; k < succs.size(); ++k) {
    push(rw.at(C).succ, rw.at(C).succCount, succs[k]);
    if (isNode(g, succs[k]) && !isMarker(g, succs[k])) push(rw.at(succs[k]).pred, rw.at(succs[k]).predCount, C);
  }
}

// The mirror: N keeps its word marker (the copy names it too) and the
// successor keep; the copy takes the other successors and a copy of N's
// predecessors.
void keepOnlySucc(Rewrite& rw, u32 N, u32 keep) {
  usearch_graph5* g = rw.g;
  const bool marked = endsWord(g, N);
  const u32 C = copyNode(rw, N);
  rw.at(N).mark |= rw.bits;
  List succs;
  copyList(rw, succs, rw.at(N).succ, rw.at(N).succCount);
  for (u32 k = 0; k < succs.size(); ++k) {
    const u32 s = succs[k];
    if (s == keep) continue;
    push(rw.at(C).succ, rw.at(C).succCount, s);
    if (isNode(g, s) && !isMarker(g, s)) replaceValue(rw.at(s).pred, rw.at(s).predCount, N, C);
  }
  DBFreeAndNull(rw.at(N).succ);
  rw.at(N).succCount = 0;
  if (marked) push(rw.at(N).succ, rw.at(N).succCount, succs[0]);
  push(rw.at(N).succ, rw.at(N).succCount, keep);
  List preds;
  copyList(rw, preds, rw.at(N).pred, rw.at(N).predCount);
  for (u32 k = 0; k < preds.size(); ++k) {
    push(rw.at(C).pred, rw.at(C).predCount, preds[k]);
    if (isNode(g, preds[k])) push(rw.at(preds[k]).succ, rw.at(preds[k]).succCount, C);
  }
}

// More successors than keep and the word marker.
bool branchesOut(const usearch_graph5* g, u32 N) {
  return g->nodes[N].succCount > (endsWord(g, N) ? 2u : 1u);
}

// Every predecessor p of x (a node, not x, not a marker) that leads
// elsewhere too keeps only x (and its marker); a copy takes the rest.
void isolatePreds(Rewrite& rw, u32 x) {
  List preds;
  copyList(rw, preds, rw.at(x).pred, rw.at(x).predCount);
  for (u32 k = 0; k < preds.size(); ++k) {
    const u32 p = preds[k];
    if (isNode(rw.g, p) && p != x && !isMarker(rw.g, p) && branchesOut(rw.g, p)) keepOnlySucc(rw, p, x);
  }
}

// The mirror: every successor s of x with two or more predecessors keeps
// only x.
void isolateSuccs(Rewrite& rw, u32 x) {
  List succs;
  copyList(rw, succs, rw.at(x).succ, rw.at(x).succCount);
  for (u32 k = 0; k < succs.size(); ++k) {
    const u32 s = succs[k];
    if (isNode(rw.g, s) && s != x && !isMarker(rw.g, s) && rw.at(s).predCount >= 2) keepOnlyPred(rw, s, x);
  }
}

// x's predecessors, each continuing one (a node without a word end) replaced
// by a copy with the same predecessors and no successors yet.
void copyContinuingPreds(Rewrite& rw, u32 x, List& out) {
  usearch_graph5* g = rw.g;
  List preds;
  copyList(rw, preds, rw.at(x).pred, rw.at(x).predCount);
  for (u32 k = 0; k < preds.size(); ++k) {
    const u32 p = preds[k];
    if (!isNode(g, p) || isMarker(g, p) || endsWord(g, p)) {
      out.add(p);
      continue;
    }
    const u32 c = copyNode(rw, p);
    List pp;
    copyList(rw, pp, rw.at(p).pred, rw.at(p).predCount);
    for (u32 j = 0; j < pp.size(); ++j) {
      push(rw.at(c).pred, rw.at(c).predCount, pp[j]);
      if (isNode(g, pp[j])) push(rw.at(pp[j]).succ, rw.at(pp[j]).succCount, c);
    }
    out.add(c);
  }
}

// The mirror over successors; markers are left out of the list, and the
// copies have the same successors except x and markers, and no predecessors.
void copyContinuingSuccs(Rewrite& rw, u32 x, List& out) {
  usearch_graph5* g = rw.g;
  List succs;
  copyList(rw, succs, rw.at(x).succ, rw.at(x).succCount);
  for (u32 k = 0; k < succs.size(); ++k) {
    const u32 s = succs[k];
    if (isMarker(g, s)) continue;
    if (!isNode(g, s) || endsWord(g, s)) {
      out.add(s);
      continue;
    }
    const u32 c = copyNode(rw, s);
    List ss;
    copyList(rw, ss, rw.at(s).succ, rw.at(s).succCount);
    for (u32 j = 0; j < ss.size(); ++j) {
      const u32 t = ss[j];
      if (t == x || isMarker(g, t)) continue;
      push(rw.at(c).succ, rw.at(c).succCount, t);
      if (isNode(g, t)) push(rw.at(t).pred, rw.at(t).predCount, c);
    }
    out.add(c);
  }
}

// ---------------------------------------------------------------- output values

// The phone an output (or class) value stands for, kB for a boundary; false
// when the value names no phone of the set or no bound position below limit.
bool valueTarget(const usearch_graph5* g, const PhoneRuleContext* ctx, const u32* bound, std::uint16_t value,
                 u32 limit, u32* target) {
  if (value & kPhoneRuleBackRef) {
    const u32 j = value & 0x7FFFu;
    if (j >= limit) return false;
    *target = bound[j] == kB ? kB : g->nodes[bound[j]].id;
    return true;
  }
  if (value >= ctx->rules->phoneCount) return false;
  *target = ctx->phoneMap[value];
  return true;
}

// Output value v (already checked) equals bound position i.
bool sameAsBound(const Rewrite& rw, std::uint16_t v, u32 i) {
  u32 t = 0;
  valueTarget(rw.g, rw.ctx, rw.bound(), v, rw.L, &t);
  const u32 b = rw.bound()[i];
  if (b == kB) return t == kB;
  return t == rw.g->nodes[b].id;
}

// id, minDur and maxDur of a chain node for output value v.
void phoneOf(const Rewrite& rw, std::uint16_t v, u32* id, std::uint16_t* minDur, std::uint16_t* maxDur) {
  *minDur = *maxDur = 0;
  if (v & kPhoneRuleBackRef) {
    const usearch_node5& n = rw.g->nodes[rw.bound()[v & 0x7FFFu]];
    *id = n.id;
    *minDur = n.values[kNodeMinDur];
    *maxDur = n.values[kNodeMaxDur];
    return;
  }
  *id = rw.ctx->phoneMap[v];
  const nn_descript3* names = rw.ctx->names;
  if (*id == kPhoneRuleUnused || !names) return;
  if (*id < names->nPhones) {
    *minDur = names->phones[*id].minDur;
    *maxDur = names->phones[*id].maxDur;
  } else if (*id - names->nPhones < names->nMaps) {
    *minDur = names->maps[*id - names->nPhones].minDur;
    *maxDur = names->maps[*id - names->nPhones].maxDur;
  }
}

// ---------------------------------------------------------------- chain

struct Params {
  std::uint16_t garbage, prior, durW;
};

void setParams(Rewrite& rw, u32 node, const Params& p) {
  if (!isNode(rw.g, node) || isMarker(rw.g, node)) return;
  usearch_node5& n = rw.at(node);
  n.values[kNodeGarbage] = p.garbage;
  n.values[kNodePrior] = p.prior;
  n.values[kNodeDurW] = p.durW;
}

void predDefault(Rewrite& rw, List& out) {
  const u32* b = rw.bound();
  if (rw.P < rw.L && isNode(rw.g, b[rw.P])) copyList(rw, out, rw.at(b[rw.P]).pred, rw.at(b[rw.P]).predCount);
  else out.add(b[rw.P - 1]);
}

void succDefault(Rewrite& rw, List& out) {
  const u32* b = rw.bound();
  if (rw.S > 0 && isNode(rw.g, b[rw.S - 1])) copyList(rw, out, rw.at(b[rw.S - 1]).succ, rw.at(b[rw.S - 1]).succCount);
  else out.add(rw.S > 0 ? b[rw.S] : b[0]);
}

// Builds the chain of the output's middle values between the two sources
// (leaving out T among the predecessors and F among the successors when the
// middle is not empty); with no middle output, joins the sources directly.
// loop closes the chain into a cycle.
void buildChain(Rewrite& rw, const List& preds, const List& succs, u32 F, u32 T, bool loop, List& chain) {
  usearch_graph5* g = rw.g;
  const u32 len = rw.S + rw.O - rw.P - rw.L;
  if (len == 0) {
    for (u32 a = 0; a < preds.size(); ++a) {
      if (isMarker(g, preds[a])) continue;
      for (u32 c = 0; c < succs.size(); ++c)
        if (!isMarker(g, succs[c])) addEdge(rw, preds[a], succs[c]);
    }
    return;
  }
  for (u32 j = 0; j < len; ++j) {
    const std::uint16_t v = rw.rule->output[rw.P + j];
    const u32 c = allocNode(rw);
    usearch_node5& n = rw.at(c);
    n.model = rw.model;
    n.mark = rw.bits;
    n.flags = kNodePhone;
    phoneOf(rw, v, &n.id, &n.values[kNodeMinDur], &n.values[kNodeMaxDur]);
    chain.add(c);
  }
  const u32 first = chain[0], last = chain[len - 1];
  for (u32 k = 0; k < preds.size(); ++k) {
    const u32 p = preds[k];
    if (p == T || isMarker(g, p)) continue;
    if (!hasCounted(rw, rw.at(first).pred, rw.at(first).predCount, p)) push(rw.at(first).pred, rw.at(first).predCount, p);
    if (isNode(g, p) && !hasCounted(rw, rw.at(p).succ, rw.at(p).succCount, first)) push(rw.at(p).succ, rw.at(p).succCount, first);
  }
  for (u32 k = 0; k < succs.size(); ++k) {
    const u32 s = succs[k];
    if (s == F || isMarker(g, s)) continue;
    if (!hasCounted(rw, rw.at(last).succ, rw.at(last).succCount, s)) push(rw.at(last).succ, rw.at(last).succCount, s);
    if (isNode(g, s) && !hasCounted(rw, rw.at(s).pred, rw.at(s).predCount, last)) push(rw.at(s).pred, rw.at(s).predCount, last);
  }
  for (u32 j = 0; j + 1 < len; ++j) addEdge(rw, chain[j], chain[j + 1]);
  if (loop) addEdge(rw, last, first);
}

// ---------------------------------------------------------------- merging new nodes

bool nodesEqual(Rewrite& rw, u32 a, u32 b, bool byPreds) {
  const usearch_graph5* g = rw.g;
  const usearch_node5& x = g->nodes[a];
  const usearch_node5& y = g->nodes[b];
  if (x.id != y.id || x.model != y.model) return false;
  for (int v : {kNodeMinDur, kNodeMaxDur, kNodeGarbage, kNodePrior, kNodeDurW})
    if (x.values[v] != y.values[v]) return false;
  const bool ex = endsWord(g, a), ey = endsWord(g, b);
  if (ex != ey || (ex && x.succ[0] != y.succ[0])) return false;
  const u32* la = byPreds ? x.pred : x.succ;
  const u32 ca = byPreds ? x.predCount : x.succCount;
  const u32* lb = byPreds ? y.pred : y.succ;
  const u32 cb = byPreds ? y.predCount : y.succCount;
  if (ca != cb) return false;
  rw.cost(std::uint64_t{ca} * cb);
  for (u32 k = 0; k < ca; ++k)
    if (!has(lb, cb, la[k])) return false;
  return true;
}

// Merges drop into keep: keep gets the union of both nodes' edges (drop's
// entries naming drop itself name keep), and drop's bits.
void mergeNodes(Rewrite& rw, u32 keep, u32 drop) {
  usearch_graph5* g = rw.g;
  List preds, succs;
  copyList(rw, preds, rw.at(drop).pred, rw.at(drop).predCount);
  copyList(rw, succs, rw.at(drop).succ, rw.at(drop).succCount);
  for (u32 k = 0; k < preds.size(); ++k)
    if (preds[k] != drop) disconnect(rw, preds[k], drop);
  for (u32 k = 0; k < succs.size(); ++k)
    if (succs[k] != drop && !isMarker(g, succs[k])) disconnect(rw, drop, succs[k]);
  rw.at(keep).mark |= rw.at(drop).mark;
  releaseNode(rw, drop);
  for (u32 k = 0; k < preds.size(); ++k) addEdge(rw, preds[k] == drop ? keep : preds[k], keep);
  for (u32 k = 0; k < succs.size(); ++k) addEdge(rw, keep, succs[k] == drop ? keep : succs[k]);
}

// The first node equal to N among the candidates its neighbours offer; kB when none.
u32 mergePartner(Rewrite& rw, u32 N, bool byPreds) {
  usearch_graph5* g = rw.g;
  const usearch_node5& n = rw.at(N);
  const u32* list = byPreds ? n.pred : n.succ;
  const u32 count = byPreds ? n.predCount : n.succCount;
  for (u32 k = 0; k < count; ++k) {
    const u32 x = list[k];
    if (x == kB) {
      rw.cost(g->nodeCount);
      for (u32 o = 0; o < g->nodeCount; ++o) {
        if (o == N || !isPhone(g, o)) continue;
        const usearch_node5& on = rw.at(o);
        if (has(byPreds ? on.pred : on.succ, byPreds ? on.predCount : on.succCount, kB) && nodesEqual(rw, o, N, byPreds))
          return o;
      }
      continue;
    }
    if (!isNode(g, x) || isMarker(g, x)) continue;
    const usearch_node5& xn = rw.at(x);
    const u32* others = byPreds ? xn.succ : xn.pred;
    const u32 otherCount = byPreds ? xn.succCount : xn.predCount;
    rw.cost(otherCount);
    for (u32 j = 0; j < otherCount; ++j) {
      const u32 o = others[j];
      if (o != N && isPhone(g, o) && nodesEqual(rw, o, N, byPreds)) return o;
    }
  }
  return kB;
}

void mergeFreshNodes(Rewrite& rw) {
  for (bool merged = true; merged;) {
    merged = false;
    for (u32 k = 0; k < rw.fresh.count && rw.work->steps <= rw.work->stepLimit; ++k) {
      const u32 N = rw.fresh.items[k];
      if (!isPhone(rw.g, N)) continue;
      u32 o = mergePartner(rw, N, true);
      const bool byPreds = o != kB;
      if (!byPreds) o = mergePartner(rw, N, false);
      if (o == kB) continue;
      mergeNodes(rw, o, N);
      merged = true;
    }
  }
}

// ---------------------------------------------------------------- the rewrite
//
// rewritePath replaces (or, for an optional rule, doubles) the middle of a
// matched path, positions P .. S-1 of the bound nodes, by a chain of the
// rule's output phones, keeping the word ends the middle carried.

// What the phases of one rewrite hand on.
struct Middle {
  Owned<Params[]> params;  // per word segment of the middle: its parameters
  List M;                  // the middle's word ends (markers), in order
  u32 n = 0;               // M.size()
  u32 len = 0;             // output phones of the chain
  bool middle = false;     // the middle has nodes
  u32 F = kNone, T = kNone;  // its first and last node
  bool loop = false;       // a loop ran from T back to F
  List temps;              // temporary nodes standing in for loops through the middle
  List chain;              // the chain built for the output
};

// 1. Makes the matched path private.
void privatisePath(Rewrite& rw) {
  usearch_graph5* g = rw.g;
  const u32* b = rw.bound();
  for (u32 i = 1; i < rw.L; ++i)
    if (isNode(g, b[i]) && rw.at(b[i]).predCount > 1) keepOnlyPred(rw, b[i], b[i - 1]);
  for (u32 i = rw.L - 1; i-- > 0;)
    if (isNode(g, b[i]) && branchesOut(g, b[i])) keepOnlySucc(rw, b[i], b[i + 1]);
}

// 2. Parameters per word segment of the middle, and the middle's word ends.
void readMiddle(Rewrite& rw, Middle& m) {
  usearch_graph5* g = rw.g;
  const u32* b = rw.bound();
  const u32 L = rw.L, P = rw.P, S = rw.S;
  const u32 segments = S - P + 1;
  m.params = ownArray<Params>(segments);
  auto take = [&](u32 k, u32 node) {
    const usearch_node5& n = rw.at(node);
    m.params[k] = {n.values[kNodeGarbage], n.values[kNodePrior], n.values[kNodeDurW]};
  };
  if (P > 0 && isNode(g, b[P - 1])) take(0, b[P - 1]);
  u32 seg = 0;
  for (u32 i = P; i < S; ++i) {
    take(seg, b[i]);
    if (endsWord(g, b[i])) {
      m.M.add(rw.at(b[i]).succ[0]);
      ++seg;
    }
  }
  if (S < L && isNode(g, b[S])) take(seg < segments ? seg : segments - 1, b[S]);
  m.n = m.M.size();
  m.len = S + rw.O - P - L;
  m.middle = S > P;
  m.F = m.middle ? b[P] : kNone;
  m.T = m.middle ? b[S - 1] : kNone;
}

// 3. Loops through the middle: a loop from T to F is cut (and noted), and
// each predecessor of F that T also precedes gets a temporary node between
// it and F.
void openLoops(Rewrite& rw, Middle& m) {
  if (!m.middle) return;
  usearch_graph5* g = rw.g;
  const u32 F = m.F, T = m.T;
  if (has(rw.at(F).pred, rw.at(F).predCount, T)) {
    removeValue(rw.at(F).pred, rw.at(F).predCount, T);
    removeValue(rw.at(T).succ, rw.at(T).succCount, F);
    m.loop = true;
  }
  u32 wordEnder = kB, firstPhone = kB;
  for (u32 i = 0; i < g->nodeCount && wordEnder == kB; ++i) {
    if (firstPhone == kB && !isMarker(g, i) && isPhone(g, i)) firstPhone = i;
    if (isPhone(g, i) && endsWord(g, i)) wordEnder = i;
  }
  List fPreds;
  copyList(rw, fPreds, rw.at(F).pred, rw.at(F).predCount);
  for (u32 k = 0; k < fPreds.size(); ++k) {
    const u32 q = fPreds[k];
    if (!isNode(g, q) || isMarker(g, q) || !has(rw.at(q).pred, rw.at(q).predCount, T)) continue;
    const u32 t = allocNode(rw);
    const u32 like = wordEnder != kB ? wordEnder : firstPhone;
    usearch_node5& tn = rw.at(t);
    tn.id = like != kB ? rw.at(like).id : 0;
    tn.model = rw.model;
    tn.flags = kNodePhone;
    tn.mark = rw.bits;
    push(tn.pred, tn.predCount, q);
    if (wordEnder != kB) push(tn.succ, tn.succCount, rw.at(wordEnder).succ[0]);
    push(tn.succ, tn.succCount, F);
    replaceValue(rw.at(q).succ, rw.at(q).succCount, F, t);
    replaceValue(rw.at(F).pred, rw.at(F).predCount, q, t);
    m.temps.add(t);
  }
}

// 4 and 5 when the chain has room for every word end: the last n chain nodes
// carry them.
void chainWithEndsInside(Rewrite& rw, Middle& m) {
  List preds, succs;
  predDefault(rw, preds);
  succDefault(rw, succs);
  buildChain(rw, preds, succs, m.F, m.T, m.loop, m.chain);
  const u32 skip = m.len - m.n;
  for (u32 j = 0; j < m.chain.size(); ++j) {
    if (j >= skip) {
      putFirst(rw, m.chain[j], m.M[j - skip]);
      setParams(rw, m.chain[j], m.params[j - skip]);
    } else {
      setParams(rw, m.chain[j], m.params[0]);
    }
  }
}

// Word ends placed as in the predecessor case: M[0] on the entries, M[1 + j]
// on chain node j.
void placeFromPreds(Rewrite& rw, Middle& m, const List& entries, const List& chain) {
  giveWordEnd(rw, entries, m.M[0]);
  for (u32 j = 0; j < chain.size(); ++j) {
    putFirst(rw, chain[j], m.M[1 + j]);
    setParams(rw, chain[j], m.params[1 + j]);
  }
}

// As in the successor case: M[j] on chain node j, M[n - 1] on the exits.
void placeToSuccs(Rewrite& rw, Middle& m, const List& exits, const List& chain) {
  giveWordEnd(rw, exits, m.M[m.n - 1]);
  for (u32 j = 0; j < chain.size(); ++j) {
    putFirst(rw, chain[j], m.M[j]);
    setParams(rw, chain[j], m.params[j]);
  }
}

// The entries (F's predecessors) or exits (T's successors) the extra word
// end goes to: a rewrite rule makes them private first, an optional rule
// works on copies of the continuing ones.
void sideList(Rewrite& rw, const Middle& m, bool entries, List& out) {
  if (rw.optional) {
    if (entries) copyContinuingPreds(rw, m.F, out);
    else copyContinuingSuccs(rw, m.T, out);
    return;
  }
  if (entries) isolatePreds(rw, m.F);
  else isolateSuccs(rw, m.T);
  if (entries) copyList(rw, out, rw.at(m.F).pred, rw.at(m.F).predCount);
  else copyList(rw, out, rw.at(m.T).succ, rw.at(m.T).succCount);
}

// 4 and 5 when one word end more than the chain's nodes remains: it goes to
// the entries or the exits, whichever side the neighbours let it, or, when
// both must, the entries that continue a word take the first and the ones
// that end a word a second chain.
void chainWithOneMoreEnd(Rewrite& rw, Middle& m) {
  usearch_graph5* g = rw.g;
  const u32 F = m.F, T = m.T;
  const int cp = classify(g, rw.at(F).pred, rw.at(F).predCount);
  const int cs = classify(g, rw.at(T).succ, rw.at(T).succCount);
  enum { kPreds, kSuccs, kBoth } side;
  if (cs == 0) side = cp == 0 ? kPreds : kSuccs;
  else if (cp == 2 && cs == 1) side = kSuccs;
  else if (cp == 0 || cs == 2) side = kPreds;
  else side = kBoth;
  if (side != kBoth) {
    List preds, succs;
    sideList(rw, m, side == kPreds, side == kPreds ? preds : succs);
    if (side == kPreds) succDefault(rw, succs);
    else predDefault(rw, preds);
    buildChain(rw, preds, succs, F, T, m.loop, m.chain);
    if (side == kPreds) placeFromPreds(rw, m, preds, m.chain);
    else placeToSuccs(rw, m, succs, m.chain);
    return;
  }
  List preds;
  sideList(rw, m, true, preds);
  if (!rw.optional) isolateSuccs(rw, T);
  List continuing, ending;
  for (u32 k = 0; k < preds.size(); ++k) {
    const u32 p = preds[k];
    if (isNode(g, p) && !isMarker(g, p) && !endsWord(g, p)) continuing.add(p);
    else ending.add(p);
  }
  // The ending entries get a successor list of their own, so that the word
  // end given to it stays off the first chain's path.
  List exits, copied;
  copyList(rw, exits, rw.at(T).succ, rw.at(T).succCount);
  if (ending.size()) copyContinuingSuccs(rw, T, copied);
  if (continuing.size()) {
    buildChain(rw, continuing, exits, F, T, m.loop, m.chain);
    placeFromPreds(rw, m, continuing, m.chain);
  }
  if (ending.size()) {
    List second;
    buildChain(rw, ending, copied, F, T, m.loop, second);
    placeToSuccs(rw, m, copied, second);
  }
}

// 4 and 5 when two word ends more than the chain's nodes remain: the first
// goes to the entries, the last to the exits, and the middle's outer word
// ends now live on the neighbours.
void chainWithEndsOutside(Rewrite& rw, Middle& m) {
  usearch_graph5* g = rw.g;
  const u32* b = rw.bound();
  const u32 F = m.F, T = m.T, len = m.len;
  isolatePreds(rw, F);
  isolateSuccs(rw, T);
  List preds, succs;
  predDefault(rw, preds);
  succDefault(rw, succs);
  buildChain(rw, preds, succs, F, T, m.loop, m.chain);
  List entries, exits;
  if (len) {
    copyList(rw, entries, rw.at(m.chain[0]).pred, rw.at(m.chain[0]).predCount);
    copyList(rw, exits, rw.at(m.chain[len - 1]).succ, rw.at(m.chain[len - 1]).succCount);
  } else {
    copyList(rw, entries, rw.at(F).pred, rw.at(F).predCount);
    for (u32 k = 0; k < rw.at(T).succCount; ++k)
      if (rw.at(T).succ[k] != F) exits.add(rw.at(T).succ[k]);
  }
  giveWordEnd(rw, entries, m.M[0]);
  for (u32 j = 0; j < len; ++j) {
    putFirst(rw, m.chain[j], m.M[1 + j]);
    setParams(rw, m.chain[j], m.params[1 + j]);
  }
  giveWordEnd(rw, exits, m.M[len + 1]);
  for (u32 k = 0; k < exits.size(); ++k) setParams(rw, exits[k], m.params[m.n - 1]);
  u32 firstEnd = kB, lastEnd = kB;
  for (u32 i = rw.P; i < rw.S && firstEnd == kB; ++i)
    if (endsWord(g, b[i])) firstEnd = b[i];
  for (u32 i = rw.S; i-- > rw.P && lastEnd == kB;)
    if (endsWord(g, b[i])) lastEnd = b[i];
  for (u32 x : {firstEnd, lastEnd})
    if (x != kB && endsWord(g, x)) {
      usearch_node5& xn = rw.at(x);
      xn.succ = edgeList_removeAt(xn.succ, xn.succCount, 0);
      --xn.succCount;
    }
}

// 6. Dissolves the temporary nodes: their predecessors lead straight to their
// successors again.
void dissolveTemps(Rewrite& rw, const Middle& m) {
  usearch_graph5* g = rw.g;
  for (u32 k = 0; k < m.temps.size(); ++k) {
    const u32 t = m.temps[k];
    List preds, succs;
    copyList(rw, preds, rw.at(t).pred, rw.at(t).predCount);
    copyList(rw, succs, rw.at(t).succ, rw.at(t).succCount);
    for (u32 j = 0; j < preds.size(); ++j) disconnect(rw, preds[j], t);
    for (u32 j = 0; j < succs.size(); ++j)
      if (!isMarker(g, succs[j])) disconnect(rw, t, succs[j]);
    for (u32 a = 0; a < preds.size(); ++a)
      for (u32 c = 0; c < succs.size(); ++c)
        if (!isMarker(g, succs[c])) addEdge(rw, preds[a], succs[c]);
    releaseNode(rw, t);
  }
}

// 7 and 8. Puts a loop back beside the kept middle (optional rule), or
// releases the middle (a rewrite), or cuts the old path's way past an empty
// middle.
void settleMiddle(Rewrite& rw, const Middle& m) {
  usearch_graph5* g = rw.g;
  const u32* b = rw.bound();
  const u32 L = rw.L, P = rw.P, S = rw.S;
  if (rw.optional) {
    if (m.loop) addEdge(rw, m.T, m.F);
  } else if (m.middle) {
    for (u32 i = P; i < S; ++i) {
      const u32 x = b[i];
      List preds, succs;
      copyList(rw, preds, rw.at(x).pred, rw.at(x).predCount);
      copyList(rw, succs, rw.at(x).succ, rw.at(x).succCount);
      for (u32 j = 0; j < preds.size(); ++j)
        if (preds[j] != x) disconnect(rw, preds[j], x);
      for (u32 j = 0; j < succs.size(); ++j)
        if (succs[j] != x && !isMarker(g, succs[j])) disconnect(rw, x, succs[j]);
      releaseNode(rw, x);
    }
  } else if (P < L && isNode(g, b[P])) {
    const u32 y = b[P];
    const u32 last = m.chain.size() ? m.chain[m.chain.size() - 1] : kB;
    List preds;
    copyList(rw, preds, rw.at(y).pred, rw.at(y).predCount);
    for (u32 j = 0; j < preds.size(); ++j)
      if (preds[j] != last) disconnect(rw, preds[j], y);
  } else if (isNode(g, b[P - 1])) {
    removeValue(rw.at(b[P - 1]).succ, rw.at(b[P - 1]).succCount, kB);
  }
}

void rewritePath(Rewrite& rw) {
  privatisePath(rw);
  Middle m;
  readMiddle(rw, m);
  openLoops(rw, m);
  if (m.n <= m.len) chainWithEndsInside(rw, m);
  else if (m.n == m.len + 1) chainWithOneMoreEnd(rw, m);
  else chainWithEndsOutside(rw, m);
  dissolveTemps(rw, m);
  settleMiddle(rw, m);
  // 9. Folds new nodes into equal neighbours.
  mergeFreshNodes(rw);
}

// ---------------------------------------------------------------- matching

bool matchesTarget(const usearch_graph5* g, u32 v, u32 target, std::uint16_t model) {
  if (v == kB) return target == kB;
  if (!isPhone(g, v)) return false;
  const usearch_node5& n = g->nodes[v];
  if (target == kB) return n.model != model || n.id == kB;
  return n.id == target && n.model == model;
}

bool classMatches(const usearch_graph5* g, const PhoneRuleContext* ctx, const usearch_phonrule& rule, u32 k, u32 v,
                  const u32* bound, std::uint16_t model) {
  const std::uint16_t cls = rule.pattern[k];
  if (cls >= ctx->rules->elementCount) return false;
  const usearch_phonelement& el = ctx->rules->elements[cls];
  if (el.count != 0 && !el.values) return false;
  for (u32 j = 0; j < el.count; ++j) {
    u32 target = 0;
    if (valueTarget(g, ctx, bound, el.values[j], k, &target) && matchesTarget(g, v, target, model)) return true;
  }
  return false;
}

// The next candidate for position k, advancing its cursor; false when none
// is left.
bool nextCandidate(const usearch_graph5* g, PhoneRuleWork* w, u32 k, u32 first, u32* v) {
  u32& it = w->iter[k];
  if (k == 0) {
    if (it != 0) return false;
    it = 1;
    *v = first;
    return true;
  }
  const u32 from = w->bound[k - 1];
  if (from == kB) {
    while (it < g->nodeCount) {
      const usearch_node5& n = g->nodes[it++];
      if (has(n.pred, n.predCount, kB)) {
        *v = it - 1;
        return true;
      }
    }
    return false;
  }
  const usearch_node5& n = g->nodes[from];
  if (it >= n.succCount) return false;
  *v = n.succ[it++];
  return true;
}

// Alignment and the checks that keep a rewrite within what the graph can
// hold; false refuses the match.
bool alignMatch(Rewrite& rw) {
  const usearch_phonrule& r = *rw.rule;
  const u32 L = rw.L, O = rw.O;
  const u32* b = rw.bound();
  for (u32 j = 0; j < O; ++j) {
    u32 t = 0;
    if (!valueTarget(rw.g, rw.ctx, b, r.output[j], L, &t)) return false;
  }
  u32 P = 0;
  while (P < L && P < O && sameAsBound(rw, r.output[P], P)) ++P;
  u32 S = L;
  if (P < O) {
    for (u32 i = L, compared = 0; i-- > 0 && compared < O - P; ++compared) {
      if (!sameAsBound(rw, r.output[O - L + i], i)) break;
      S = i;
    }
  }
  if (S < P) S = P;
  rw.P = P;
  rw.S = S;
  const u32 len = S + O - P - L;
  if (len == 0 && S == P) return false;  // the output repeats the pattern: nothing to change
  for (u32 i = P; i < S; ++i)
    if (b[i] == kB) return false;  // a boundary cannot be rewritten
  for (u32 j = P; j < P + len; ++j) {
    u32 t = 0;
    valueTarget(rw.g, rw.ctx, b, r.output[j], L, &t);
    if (t == kB) return false;  // a new node cannot stand for a boundary
  }
  // Something must lie before and after the change.
  if (!(P < L && b[P] != kB) && P == 0) return false;
  if (S > 0 && b[S - 1] == kB && S >= L) return false;
  if (S == 0 && b[0] == kB) return false;
  return true;
}

// Distinct nodes, and the applied-rule bit not yet on every bound node.
bool claimMatch(Rewrite& rw) {
  const u32* b = rw.bound();
  for (u32 i = 0; i < rw.L; ++i)
    for (u32 j = i + 1; j < rw.L; ++j)
      if (b[i] == b[j]) return false;
  u32 h = 1;
  for (u32 i = 0; i < rw.L; ++i) h = b[i] == kB ? h * kHashMultiplier - 1 : h * kHashMultiplier + rw.at(b[i]).id;
  const u32 bit = 1u << (h % 31);
  bool allMarked = true;
  for (u32 i = 0; i < rw.L; ++i)
    if (b[i] != kB && !(rw.at(b[i]).mark & bit)) allMarked = false;
  if (allMarked) return false;
  for (u32 i = 0; i < rw.L; ++i)
    if (b[i] != kB) rw.at(b[i]).mark |= bit;
  rw.bits = bit;
  return true;
}

}  // namespace

void phoneRuleWork_init(PhoneRuleWork* work, std::uint32_t maxPattern, std::uint64_t stepLimit) {
  *work = PhoneRuleWork{};
  work->capacity = maxPattern;
  work->bound = DBAllocArray<u32>(maxPattern ? maxPattern : 1);
  work->iter = DBAllocArray<u32>(maxPattern ? maxPattern : 1);
  work->stepLimit = stepLimit;
}

void phoneRuleWork_free(PhoneRuleWork* work) {
  scratchFree(work->freeList);
  DBFreeAndNull(work->bound);
  DBFreeAndNull(work->iter);
  work->capacity = 0;
}

int phoneRule_matchAndRewrite(usearch_graph5* g, std::uint32_t node, std::uint16_t rule,
                              const PhoneRuleContext* context, PhoneRuleWork* work, std::uint16_t wordEndFlag,
                              std::uint16_t model) {
  if (!g || !context || !context->rules || !context->phoneMap || !work || wordEndFlag != 0) return 0;
  const usearch_phonrules* rules = context->rules;
  if (rule >= rules->ruleCount || !rules->rules) return 0;
  const usearch_phonrule& r = rules->rules[rule];
  const u32 L = r.patternLength, O = r.outputLength;
  if (L == 0 || L > work->capacity || !r.pattern || (O && !r.output)) return 0;
  if (rules->elementCount && !rules->elements) return 0;
  Rewrite rw{g, context, work, &r, model, 0, L, O, 0, 0, false, {}};
  const std::uint16_t mode = context->modes ? context->modes[rule] : kPhoneRuleIgnored;
  rw.optional = (mode & 2) != 0;
  u32 k = 0;
  work->iter[0] = 0;
  for (;;) {
    if (++work->steps > work->stepLimit) return 0;
    u32 v = 0;
    if (!nextCandidate(g, work, k, node, &v)) {
      if (k == 0) return 0;
      --k;
      continue;
    }
    if (!classMatches(g, context, r, k, v, work->bound, model)) continue;
    work->bound[k] = v;
    if (k + 1 < L) {
      work->iter[++k] = 0;
      continue;
    }
    if (!alignMatch(rw) || !claimMatch(rw)) continue;
    for (u32 i = rw.P; i < rw.S; ++i) rw.bits |= g->nodes[work->bound[i]].mark;
    rewritePath(rw);
    return 1;
  }
}

}  // namespace kvr
