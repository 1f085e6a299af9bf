// The graph utilities of grammar/difference.h that no engine path calls: the
// structural comparison, the transfer of word parameters and the names object
// made from phone-rule sets and pronunciations.
#include <cstring>
#include <initializer_list>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/determinise.h"
#include "grammar/difference.h"
#include "grammar/freenodes.h"
#include "grammar/graph.h"
#include "grammar/optimise.h"
#include "grammar/order.h"
#include "grammar/scratch.h"

namespace kvr {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The name of a named node, or NULL when its offset names no terminated text.
const char* nodeName(const usearch_graph5* g, std::uint32_t i) {
  const std::uint32_t at = g->nodes[i].id;
  if (!g->pool || at >= g->poolSize || !std::memchr(g->pool + at, 0, g->poolSize - at)) return nullptr;
  return g->pool + at;
}

bool sameName(const usearch_graph5* A, std::uint32_t a, const usearch_graph5* B, std::uint32_t b) {
  const char* x = nodeName(A, a);
  const char* y = nodeName(B, b);
  return x && y ? std::strcmp(x, y) == 0 : x == y && A->nodes[a].id == B->nodes[b].id;
}

// ---------------------------------------------------------------- comparison

struct Correspondence {
  const usearch_graph5* A;
  const usearch_graph5* B;
  std::uint32_t n;
  std::uint8_t* cand;  // n x n bits: bit a * n + b while b may stand for a
  bool can(std::uint32_t a, std::uint32_t b) const {
    const std::uint64_t bit = std::uint64_t{a} * n + b;
    return (cand[bit >> 3] >> (bit & 7)) & 1;
  }
  void set(std::uint32_t a, std::uint32_t b, bool on) {
    const std::uint64_t bit = std::uint64_t{a} * n + b;
    const auto mask = static_cast<std::uint8_t>(1u << (bit & 7));
    cand[bit >> 3] = static_cast<std::uint8_t>(on ? cand[bit >> 3] | mask : cand[bit >> 3] & ~mask);
  }
};

// The label comparison of depth 0.
bool sameLabel(const Correspondence& c, std::uint32_t a, std::uint32_t b) {
  const usearch_node5& x = c.A->nodes[a];
  const usearch_node5& y = c.B->nodes[b];
  if (x.succCount != y.succCount || x.predCount != y.predCount || x.flags != y.flags || x.model != y.model ||
      x.values[kNodeGarbage] != y.values[kNodeGarbage] || x.values[kNodePrior] != y.values[kNodePrior])
    return false;
  return (x.flags & kNodeNamed) ? sameName(c.A, a, c.B, b) : x.id == y.id;
}

// Whether the entries of la can be paired one to one with those of lb (both
// `count` long): boundary entries with boundary entries, nodes with their
// candidates. A maximum bipartite matching by breadth-first augmenting paths.
bool pairable(const Correspondence& c, const std::uint32_t* la, const std::uint32_t* lb, std::uint32_t count,
              Scratch<std::uint32_t>& work) {
  std::uint32_t boundaryA = 0, boundaryB = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    boundaryA += la[i] >= c.n;
    boundaryB += lb[i] >= c.n;
  }
  if (boundaryA != boundaryB) return false;
  // work: matchA, matchB, parent (of B entries), queue, seen (of B entries).
  work.count = 0;
  for (std::uint32_t i = 0; i < 5 * count; ++i) scratchPush(work, kNone);
  std::uint32_t* matchA = work.items;
  std::uint32_t* matchB = matchA + count;
  std::uint32_t* parent = matchB + count;
  std::uint32_t* queue = parent + count;
  std::uint32_t* seen = queue + count;
  for (std::uint32_t s = 0; s < count; ++s) {
    if (la[s] >= c.n) continue;
    std::uint32_t head = 0, tail = 0;
    queue[tail++] = s;
    std::uint32_t found = kNone;
    while (head < tail && found == kNone) {
      const std::uint32_t i = queue[head++];
      for (std::uint32_t j = 0; j < count && found == kNone; ++j) {
        if (lb[j] >= c.n || seen[j] == s || !c.can(la[i], lb[j])) continue;
        seen[j] = s;
        parent[j] = i;
        if (matchB[j] == kNone)
          found = j;
        else
          queue[tail++] = matchB[j];
      }
    }
    if (found == kNone) return false;
    for (std::uint32_t j = found; j != kNone;) {
      const std::uint32_t i = parent[j];
      const std::uint32_t next = matchA[i];
      matchA[i] = j;
      matchB[j] = i;
      j = next;
    }
  }
  return true;
}

bool listHas(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

// Whether the assignment a -> f[a] keeps the entries of a's lists that name
// nodes already assigned.
bool keepsEdges(const Correspondence& c, std::uint32_t a, const std::uint32_t* f) {
  const usearch_node5& x = c.A->nodes[a];
  const usearch_node5& y = c.B->nodes[f[a]];
  for (std::uint32_t k = 0; k < x.succCount; ++k)
    if (x.succ[k] < c.n && f[x.succ[k]] != kNone && !listHas(y.succ, y.succCount, f[x.succ[k]])) return false;
  for (std::uint32_t k = 0; k < x.predCount; ++k)
    if (x.pred[k] < c.n && f[x.pred[k]] != kNone && !listHas(y.pred, y.predCount, f[x.pred[k]])) return false;
  return true;
}

// A one-to-one correspondence within the candidates under which every list
// entry of A has its counterpart in B: a depth-first search over the nodes
// in order of their candidate counts, with an explicit stack.
bool findCorrespondence(const Correspondence& c) {
  const std::uint32_t n = c.n;
  auto* order = DBAllocArray<std::uint32_t>(n);
  auto* f = DBAllocArray<std::uint32_t>(n);
  auto* used = DBAllocArray<std::uint8_t>(n);
  auto* next = DBAllocArray<std::uint32_t>(n);  // per level: the next candidate to try
  auto* counts = DBAllocArray<std::uint32_t>(n);
  for (std::uint32_t a = 0; a < n; ++a) {
    f[a] = kNone;
    order[a] = a;
    for (std::uint32_t b = 0; b < n; ++b) counts[a] += c.can(a, b);
  }
  // Fewest candidates first (insertion sort keeps equal counts in node order).
  for (std::uint32_t i = 1; i < n; ++i)
    for (std::uint32_t j = i; j > 0 && counts[order[j - 1]] > counts[order[j]]; --j) {
      const std::uint32_t t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  std::uint32_t level = 0;
  bool found = false;
  while (!found) {
    const std::uint32_t a = order[level];
    if (f[a] != kNone) {  // coming back: undo the choice
      used[f[a]] = 0;
      f[a] = kNone;
    }
    std::uint32_t b = next[level];
    for (; b < n; ++b) {
      if (used[b] || !c.can(a, b)) continue;
      f[a] = b;
      if (keepsEdges(c, a, f)) break;
      f[a] = kNone;
    }
    if (b == n) {
      next[level] = 0;
      if (level == 0) break;
      --level;
      continue;
    }
    used[b] = 1;
    next[level] = b + 1;
    if (level + 1 == n) {
      // Every list entry of A must have its counterpart (one-sided marker
      // entries included, which the step checks may not all have seen).
      bool all = true;
      for (std::uint32_t x = 0; x < n && all; ++x) all = keepsEdges(c, x, f);
      if (all) found = true;
      continue;
    }
    ++level;
  }
  DBFree(order);
  DBFree(f);
  DBFree(used);
  DBFree(next);
  DBFree(counts);
  return found;
}

// ---------------------------------------------------------------- word parameters

bool inUse(const usearch_node5& n) { return !node_isFree(n); }
bool isStateNode(const usearch_node5& n) { return inUse(n) && (n.flags & (kNodePhone | kNodeNamed)) == 0; }

// The first successor of node i with the given kind bits (kNodeNamed: a word
// marker; kNodePhone: a phone marker), or kNone.
std::uint32_t firstMarker(const usearch_graph5* g, std::uint32_t i, std::uint16_t kind) {
  const usearch_node5& x = g->nodes[i];
  for (std::uint32_t k = 0; k < x.succCount; ++k) {
    const std::uint32_t s = x.succ[k];
    if (s < g->nodeCount && inUse(g->nodes[s]) && (g->nodes[s].flags & (kNodePhone | kNodeNamed)) == kind) return s;
  }
  return kNone;
}

void replaceEntry(std::uint32_t* list, std::uint32_t count, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == from) {
      list[k] = to;
      return;
    }
}

void removeEntryValue(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  for (std::uint32_t k = 0; k < count; ++k)
    if (list[k] == value) {
      list[k] = list[count - 1];
      list = edgeList_removeAt(list, count, count - 1);
      --count;
      return;
    }
}

// Splits predecessor p of node i: a copy of p takes mark `word`, p's
// predecessors (each also leading to the copy), i and p's first phone marker
// as successors, and p's place in i's predecessors; i leaves p's successors.
// False when the node count would pass its bound.
bool splitPredecessor(usearch_graph5* g, FreeList* list, std::uint32_t p, std::uint32_t i, std::uint32_t word) {
  const std::uint32_t phone = firstMarker(g, p, kNodePhone);
  const std::uint32_t c = graph_allocNode(g, list);
  if (c == kGraphFailed) return false;
  usearch_node5& copy = g->nodes[c];
  const usearch_node5& from = g->nodes[p];
  copy.id = from.id;
  copy.model = from.model;
  copy.flags = from.flags;
  std::memcpy(copy.values, from.values, sizeof copy.values);
  std::memcpy(copy.weights, from.weights, sizeof copy.weights);
  copy.mark = word;
  for (std::uint32_t k = 0; k < g->nodes[p].predCount; ++k) {
    const std::uint32_t q = g->nodes[p].pred[k];
    g->nodes[c].pred = edgeList_append(g->nodes[c].pred, g->nodes[c].predCount++, q);
    if (q < g->nodeCount) g->nodes[q].succ = edgeList_append(g->nodes[q].succ, g->nodes[q].succCount++, c);
  }
  g->nodes[c].succ = edgeList_append(g->nodes[c].succ, g->nodes[c].succCount++, i);
  if (phone != kNone) g->nodes[c].succ = edgeList_append(g->nodes[c].succ, g->nodes[c].succCount++, phone);
  replaceEntry(g->nodes[i].pred, g->nodes[i].predCount, p, c);
  removeEntryValue(g->nodes[p].succ, g->nodes[p].succCount, i);
  return true;
}

// Marks every state with the word (pool offset of its marker's name) whose
// states it belongs to, splitting states shared by several words. False when
// splitting passed its bound.
bool markWords(usearch_graph5* g, FreeList* list) {
  // Each split gives one state one more word; states times words bounds them.
  std::uint64_t words = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) words += (g->nodes[i].flags & kNodeNamed) != 0;
  const std::uint64_t bound = std::uint64_t{g->nodeCount} * (words ? words : 1);
  std::uint64_t splits = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      if (!isStateNode(g->nodes[i])) continue;
      const std::uint32_t w = firstMarker(g, i, kNodeNamed);
      if (w != kNone && g->nodes[i].mark != g->nodes[w].id) {
        g->nodes[i].mark = g->nodes[w].id;
        changed = true;
      }
      const std::uint32_t word = g->nodes[i].mark;
      if (word == kNone) continue;
      for (std::uint32_t k = 0; k < g->nodes[i].predCount; ++k) {
        const std::uint32_t p = g->nodes[i].pred[k];
        if (p >= g->nodeCount || p == i || !isStateNode(g->nodes[p]) || firstMarker(g, p, kNodeNamed) != kNone)
          continue;
        if (g->nodes[p].mark == kNone) {
          g->nodes[p].mark = word;
          changed = true;
        } else if (g->nodes[p].mark != word) {
          if (++splits > bound || !splitPredecessor(g, list, p, i, word)) return false;
          changed = true;
        }
      }
    }
  }
  return true;
}

// From every pair of entry nodes, the walk that hands the word graph's
// values to the states of each word: a state whose word is the word node's
// name takes its garbage, prior and duration weight and passes the word on
// to its successors, or every following word once it leads into its marker.
// False, with nothing changed, when the pairs are too many to track.
bool copyWordValues(usearch_graph5* g, const usearch_graph5* words) {
  const std::uint64_t pairs = std::uint64_t{g->nodeCount} * words->nodeCount;
  if (pairs > (std::uint64_t{1} << 30)) return false;  // a bit each: at most 128 MB
  auto* seen = DBAllocArray<std::uint8_t>(pairs / 8 + 1);
  Scratch<std::uint64_t> stack;
  for (std::uint32_t s = 0; s < g->nodeCount; ++s) {
    if (!isStateNode(g->nodes[s]) || !graph_isEntryNode(g, s)) continue;
    for (std::uint32_t w = 0; w < words->nodeCount; ++w)
      if (graph_isEntryNode(words, w)) scratchPush(stack, std::uint64_t{s} * words->nodeCount + w);
  }
  while (stack.count) {
    const std::uint64_t at = stack.items[--stack.count];
    const auto bit = static_cast<std::uint8_t>(1u << (at & 7));
    if (seen[at >> 3] & bit) continue;
    seen[at >> 3] = static_cast<std::uint8_t>(seen[at >> 3] | bit);
    const auto s = static_cast<std::uint32_t>(at / words->nodeCount);
    const auto w = static_cast<std::uint32_t>(at % words->nodeCount);
    usearch_node5& state = g->nodes[s];
    const usearch_node5& word = words->nodes[w];
    const char* wordName = nodeName(words, w);
    const char* stateWord =
        state.mark < g->poolSize && std::memchr(g->pool + state.mark, 0, g->poolSize - state.mark) ? g->pool + state.mark
                                                                                                   : nullptr;
    if (!wordName || !stateWord || std::strcmp(wordName, stateWord) != 0) continue;
    for (int v : {kNodeGarbage, kNodePrior, kNodeDurW}) state.values[v] = word.values[v];
    const bool wordEnds = firstMarker(g, s, kNodeNamed) != kNone;
    for (std::uint32_t k = 0; k < state.succCount; ++k) {
      const std::uint32_t t = state.succ[k];
      if (t >= g->nodeCount || !isStateNode(g->nodes[t])) continue;
      if (!wordEnds) {
        scratchPush(stack, std::uint64_t{t} * words->nodeCount + w);
        continue;
      }
      for (std::uint32_t j = 0; j < word.succCount; ++j)
        if (word.succ[j] < words->nodeCount) scratchPush(stack, std::uint64_t{t} * words->nodeCount + word.succ[j]);
    }
  }
  scratchFree(stack);
  DBFree(seen);
  return true;
}

// ---------------------------------------------------------------- names from rules

// Names collected in order, each once, in one pool of NUL-terminated texts.
struct NameList {
  Scratch<char> pool;
  Scratch<std::uint32_t> offsets;
};

std::uint32_t findName(const NameList& l, const char* name, std::size_t length) {
  for (std::uint32_t i = 0; i < l.offsets.count; ++i) {
    const char* at = l.pool.items + l.offsets.items[i];
    if (std::strlen(at) == length && std::memcmp(at, name, length) == 0) return i;
  }
  return kNone;
}

void addName(NameList& l, const char* name, std::size_t length) {
  if (findName(l, name, length) != kNone) return;
  scratchPush(l.offsets, l.pool.count);
  for (std::size_t k = 0; k < length; ++k) scratchPush(l.pool, name[k]);
  scratchPush(l.pool, '\0');
}

bool endsToken(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '[' || c == ']' || c == '|';
}

// The tokens of a pronunciation, "." left out (it gets its own phone).
void addTokens(NameList& l, const char* text) {
  for (const char* p = text; *p;) {
    if (endsToken(*p)) {
      ++p;
      continue;
    }
    const char* end = p;
    while (*end && !endsToken(*end)) ++end;
    if (*end == '[' || *end == '(') {
      ++end;
      while (*end && !endsToken(*end)) ++end;
    }
    const auto length = static_cast<std::size_t>(end - p);
    if (!(length == 1 && *p == '.')) addName(l, p, length);
    p = end;
  }
}

char* poolCopy(const Scratch<char>& pool) {
  char* out = DBAllocArray<char>(pool.count);
  std::memcpy(out, pool.items, pool.count);
  return out;
}

}  // namespace

std::uint8_t graph_compareStructure(const usearch_graph5* A, const usearch_graph5* B) {
  if (!A || !B) return A != B ? 1 : 0;
  if (A->nodeCount != B->nodeCount) return 1;
  const std::uint32_t n = A->nodeCount;
  if (n == 0) return 0;
  Correspondence c{A, B, n, DBAllocArray<std::uint8_t>((std::uint64_t{n} * n + 7) / 8)};
  bool differ = false;
  for (std::uint32_t a = 0; a < n && !differ; ++a) {
    bool any = false;
    for (std::uint32_t b = 0; b < n; ++b)
      if (sameLabel(c, a, b)) {
        c.set(a, b, true);
        any = true;
      }
    differ = !any;
  }
  // Refinement to the fixpoint of the deeper comparisons: b stays a candidate
  // of a while their neighbours can be paired one to one among candidates.
  Scratch<std::uint32_t> work;
  for (bool changed = !differ; changed && !differ;) {
    changed = false;
    for (std::uint32_t a = 0; a < n && !differ; ++a) {
      bool any = false;
      for (std::uint32_t b = 0; b < n; ++b) {
        if (!c.can(a, b)) continue;
        const usearch_node5& x = A->nodes[a];
        const usearch_node5& y = B->nodes[b];
        if (pairable(c, x.succ, y.succ, x.succCount, work) && pairable(c, x.pred, y.pred, x.predCount, work)) {
          any = true;
        } else {
          c.set(a, b, false);
          changed = true;
        }
      }
      differ = !any;
    }
  }
  scratchFree(work);
  if (!differ) differ = !findCorrespondence(c);
  DBFree(c.cand);
  return differ ? 1 : 0;
}

int graph_transferWordParams(usearch_graph5* g, const usearch_graph5* wordGraph) {
  if (!g || !wordGraph || g->nodeCount == 0) return 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& x = g->nodes[i];
    x.mark = kNone;
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] >= g->nodeCount) x.succ[k] = kGraphStart;
  }
  FreeList* list = graph_reserveFreeNodes(g);
  const bool marked = markWords(g, list);
  if (!graph_compact(g, list, 0)) return 0;  // cannot happen: the graph had nodes
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& x = g->nodes[i];
    for (std::uint32_t k = 0; k < x.succCount; ++k)
      if (x.succ[k] == kGraphStart) x.succ[k] = g->nodeCount;
  }
  int result = 0;
  usearch_graph5* words = graph_clone(wordGraph);
  if (marked && graph_determinise(words) == 1 && copyWordValues(g, words)) result = 1;
  graph_destroy(words);
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) g->nodes[i].mark = 0;
  if (result && graph_determinise(g) == 1) {
    graph_minimisePartition(g);
    graph_orderNodes(g, 0);
  } else {
    result = 0;
  }
  return result;
}

nn_descript3* names_fromPhoneRules(const usearch_phonrules* const* ruleSets, std::uint16_t ruleSetCount,
                                   const char* const* pronunciations, std::uint16_t pronunciationCount) {
  NameList units;
  bool dotNamed = false;
  for (std::uint16_t r = 0; r < ruleSetCount && ruleSets; ++r) {
    const usearch_phonrules* set = ruleSets[r];
    if (!set || !set->pool || !set->phoneNameOffsets) continue;
    for (std::uint16_t k = 0; k < set->phoneCount; ++k) {
      const std::uint32_t at = set->phoneNameOffsets[k];
      if (at >= set->poolSize) continue;
      const void* nul = std::memchr(set->pool + at, 0, set->poolSize - at);
      if (!nul) continue;
      const char* name = set->pool + at;
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nul) - name);
      if (length == 0 || std::strcmp(name, "#") == 0) continue;
      dotNamed |= std::strcmp(name, ".") == 0;
      addName(units, name, length);
    }
  }
  for (std::uint16_t i = 0; i < pronunciationCount && pronunciations; ++i)
    if (pronunciations[i]) addTokens(units, pronunciations[i]);
  addName(units, ".pau", 4);
  const std::uint32_t base = units.offsets.count;
  const std::uint32_t phones = base + (dotNamed ? 0u : 1u);
  if (phones > 65534) {  // the model count is 16-bit too
    scratchFree(units.pool);
    scratchFree(units.offsets);
    return nullptr;
  }
  if (!dotNamed) {
    scratchPush(units.offsets, units.pool.count);
    scratchPush(units.pool, '.');
    scratchPush(units.pool, '\0');
  }

  auto* names = DBNew<nn_descript3>();
  names->nPhones = static_cast<std::uint16_t>(phones);
  names->nBase = static_cast<std::uint16_t>(base);
  names->nTied = dotNamed ? 0 : 1;
  names->nModels = static_cast<std::uint16_t>(phones);
  names->defaultPhone = static_cast<std::uint16_t>(findName(units, ".pau", 4));
  names->unitPoolSize = units.pool.count;
  names->unitPool = poolCopy(units.pool);
  // The models are named as their phones are (the tied one "." as well).
  names->modelPoolSize = units.pool.count;
  names->modelPool = poolCopy(units.pool);
  names->modelNameOffsets = DBDupArray(units.offsets.items, phones);
  names->phones = DBAllocArray<nn_triphone>(phones);
  for (std::uint32_t i = 0; i < phones; ++i) {
    names->phones[i].nameOffset = units.offsets.items[i];
    names->phones[i].midModel = static_cast<std::uint16_t>(i);
  }
  if (!dotNamed) {
    names->tiedSource = DBAllocArray<std::uint16_t>(1);
    names->tiedSource[0] = names->defaultPhone;
  }
  scratchFree(units.pool);
  scratchFree(units.offsets);
  return names;
}

}  // namespace kvr
