#include "grammar/durations.h"

#include <cstring>

#include "acoustic/durtrie.h"
#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/graph.h"

namespace kvr {

namespace {

constexpr std::uint64_t kEmptyKey = UINT64_MAX;  // never a (node, trie node) pair: trie nodes stop below 2^32-1

// Estimates already worked out, keyed by graph node and the trie node of the
// sequence that reached it: the estimate depends on nothing else, and
// expanded graphs reach the same pair along many paths.
struct Memo {
  struct Entry {
    std::uint64_t key;
    std::uint16_t minDur, maxDur;
  };
  Entry* slots = nullptr;
  std::uint64_t capacity = 0;  // a power of two
  std::uint64_t used = 0;
};

std::uint64_t memoKey(std::uint32_t node, std::uint32_t trieNode) {
  return (std::uint64_t{node} << 32) | trieNode;
}

Memo::Entry* memoSlot(Memo& memo, std::uint64_t key) {
  std::uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & (memo.capacity - 1);
  while (memo.slots[i].key != kEmptyKey && memo.slots[i].key != key) i = (i + 1) & (memo.capacity - 1);
  return &memo.slots[i];
}

void memoReserve(Memo& memo, std::uint64_t capacity) {
  Memo grown;
  grown.capacity = capacity;
  grown.slots = DBAllocArray<Memo::Entry>(capacity);
  for (std::uint64_t i = 0; i < capacity; ++i) grown.slots[i].key = kEmptyKey;
  for (std::uint64_t i = 0; i < memo.capacity; ++i)
    if (memo.slots[i].key != kEmptyKey) *memoSlot(grown, memo.slots[i].key) = memo.slots[i];
  grown.used = memo.used;
  DBFree(memo.slots);
  memo = grown;
}

const Memo::Entry* memoFind(Memo& memo, std::uint64_t key) {
  if (memo.capacity == 0) return nullptr;
  const Memo::Entry* e = memoSlot(memo, key);
  return e->key == key ? e : nullptr;
}

void memoStore(Memo& memo, std::uint64_t key, std::uint16_t minDur, std::uint16_t maxDur) {
  if (2 * (memo.used + 1) > memo.capacity) memoReserve(memo, memo.capacity ? 2 * memo.capacity : 64);
  Memo::Entry* e = memoSlot(memo, key);
  if (e->key != key) ++memo.used;
  *e = Memo::Entry{key, minDur, maxDur};
}

// A neighbour in the walk's direction that takes part: a real state node.
bool isStateNeighbour(const usearch_graph5* g, std::uint32_t m) {
  return graph_isNode(g, m) && g->nodes[m].flags == 0;
}

// The trie node of the sequence extended by node's own id, or kTrieNotFound.
std::uint32_t extendedTrieNode(const usearch_graph5* g, const nn_durmodel* trie, std::uint32_t node,
                               std::uint32_t trieNode) {
  const std::uint32_t id = g->nodes[node].id;
  if (id > 0xFFFF) return kTrieNotFound;  // no model index: a 16-bit cut would find another model's path
  return PhoneTrie_child(trie, trieNode, static_cast<std::uint16_t>(id));
}

// The estimate for `node` whose sequence ends at trie node `trieNode` (which
// exists). Depth-first over the neighbours in list order with an explicit
// stack; each level is one trie level deeper, so a valid trie bounds the
// depth by its node count.
void estimateFrom(int right, const usearch_graph5* g, std::uint32_t node, std::uint32_t trieNode,
                  const nn_durmodel* trie, Memo& memo, std::uint16_t* outMin, std::uint16_t* outMax) {
  if (const Memo::Entry* known = memoFind(memo, memoKey(node, trieNode))) {
    *outMin = known->minDur;
    *outMax = known->maxDur;
    return;
  }
  struct Frame {
    std::uint32_t node, trieNode, childTrieNode, next;
    std::uint64_t sumMin, sumMax, count;  // wide, so that many long neighbours do not wrap
  };
  const std::uint64_t cap = std::uint64_t{trie->nodeCount} + 1;
  auto* stack = DBAllocArray<Frame>(cap);
  std::uint64_t depth = 0;
  stack[depth++] = Frame{node, trieNode, extendedTrieNode(g, trie, node, trieNode), 0, 0, 0, 0};
  std::uint16_t doneMin = 0, doneMax = 0;
  while (depth > 0) {
    Frame& f = stack[depth - 1];
    const usearch_node5& n = g->nodes[f.node];
    const std::uint32_t listCount = right ? n.succCount : n.predCount;
    const std::uint32_t* list = right ? n.succ : n.pred;
    if (f.childTrieNode != kTrieNotFound && f.next < listCount) {
      const std::uint32_t m = list[f.next++];
      if (!isStateNeighbour(g, m)) continue;
      if (const Memo::Entry* known = memoFind(memo, memoKey(m, f.childTrieNode))) {
        f.sumMin += known->minDur;
        f.sumMax += known->maxDur;
        ++f.count;
      } else if (depth < cap) {
        const std::uint32_t childTrie = f.childTrieNode;
        stack[depth++] = Frame{m, childTrie, extendedTrieNode(g, trie, m, childTrie), 0, 0, 0, 0};
      }
      continue;
    }
    if (f.count > 0) {
      doneMin = static_cast<std::uint16_t>(f.sumMin / f.count);
      doneMax = static_cast<std::uint16_t>(f.sumMax / f.count);
    } else {
      doneMin = trie->nodes[f.trieNode].minDur;
      doneMax = trie->nodes[f.trieNode].maxDur;
    }
    memoStore(memo, memoKey(f.node, f.trieNode), doneMin, doneMax);
    if (--depth > 0) {
      Frame& parent = stack[depth - 1];
      parent.sumMin += doneMin;
      parent.sumMax += doneMax;
      ++parent.count;
    }
  }
  DBFree(stack);
  *outMin = doneMin;
  *outMax = doneMax;
}

int estimateWithMemo(std::uint8_t direction, std::uint16_t* outMin, std::uint16_t* outMax, const usearch_graph5* g,
                     std::uint32_t node, const std::uint16_t* seq, std::uint16_t length, const nn_durmodel* trie,
                     Memo& memo) {
  if (!g || !trie || !graph_isNode(g, node)) return 0;
  const int right = direction == 1;
  const std::uint32_t trieNode = PhoneTrie_find(right, seq, length, trie);
  if (trieNode == kTrieNotFound) return 0;
  estimateFrom(right, g, node, trieNode, trie, memo, outMin, outMax);
  return 1;
}

// The mean of two estimates of one value, or the one that is known.
std::uint16_t combineSides(std::uint16_t a, std::uint16_t b) {
  if (a == kDurNotSet) return b;
  if (b == kDurNotSet) return a;
  return static_cast<std::uint16_t>((std::uint32_t{a} + b) >> 1);
}

// The first model called ".pau", or kNoModel.
std::uint16_t pauseModel(const nn_descript3* names) {
  for (std::uint32_t m = 0; m < names->nModels; ++m) {
    const char* name = Descript3_modelName(names, m);
    if (name && std::strcmp(name, ".pau") == 0) return static_cast<std::uint16_t>(m);
  }
  return kNoModel;
}

}  // namespace

int estimateContextDuration(std::uint8_t direction, std::uint16_t* outMin, std::uint16_t* outMax,
                            const usearch_graph5* g, std::uint32_t node, const std::uint16_t* seq,
                            std::uint16_t length, const nn_durmodel* trie) {
  Memo memo;
  const int found = estimateWithMemo(direction, outMin, outMax, g, node, seq, length, trie, memo);
  DBFree(memo.slots);
  return found;
}

void assignPhoneDurations(usearch_graph5* g, const nn_descript3* names, std::uint16_t modelIndex,
                          const nn_durmodel* trie) {
  if (!g || !names || !trie) return;
  const std::uint16_t pau = pauseModel(names);
  const std::uint32_t modelLimit = std::uint32_t{names->nBase} + names->nTied;
  // One memo per direction's tree serves the whole pass: the two trees share
  // no nodes, so their keys never meet.
  Memo memo;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    if (n.flags != 0 || n.id == pau || n.id >= modelLimit || n.model != modelIndex) continue;
    std::uint32_t resolved = n.id;
    if (resolved >= names->nBase) {
      if (!names->tiedSource) continue;
      resolved = names->tiedSource[resolved - names->nBase];
    }
    const std::uint16_t seq[1] = {static_cast<std::uint16_t>(resolved)};
    std::uint16_t rightMin = kDurNotSet, rightMax = kDurNotSet, leftMin = kDurNotSet, leftMax = kDurNotSet;
    estimateWithMemo(1, &rightMin, &rightMax, g, i, seq, 1, trie, memo);
    estimateWithMemo(0, &leftMin, &leftMax, g, i, seq, 1, trie, memo);
    const std::uint16_t minDur = combineSides(rightMin, leftMin);
    const std::uint16_t maxDur = combineSides(rightMax, leftMax);
    if (minDur != kDurNotSet) n.values[kNodeMinDur] = minDur;
    if (maxDur != kDurNotSet) n.values[kNodeMaxDur] = maxDur;
  }
  DBFree(memo.slots);
}

}  // namespace kvr
