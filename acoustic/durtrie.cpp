/*
 * Keeps two forests of duration nodes in one array, where children name each other by index and
 * each child list is sorted by model id. Lookups start at a root computed from model and side,
 * then halve each child list. Inserts walk the same way and append what is absent, which can move
 * the whole node array, so node references must not be held across an insert. Moving a trie to
 * another names object maps models by name, copies the surviving subtrees and then averages the
 * unset nodes. Child indices are mostly followed unchecked, so a trie read from outside has to
 * pass validation first.
 */
#include "acoustic/durtrie.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/reason.h"

namespace kvr {

namespace {

constexpr std::uint16_t kUnmapped = 0xFFFF;


// The model must already be known to be below nModels; a larger one would land on a root of the
// other tree or on an inner node. With 40 models, model 3 has root 3 on the left and root 43 on
// the right.
std::uint32_t rootOf(const nn_durmodel* trie, int rightContext, std::uint16_t model) {
  return rightContext ? std::uint32_t{trie->nModels} + model : model;
}

// Index of the child of `node` with this id, or kTrieNotFound; *pos gets the
// place where such a child belongs in the sorted list.
std::uint32_t findChild(const nn_durmodel* trie, std::uint32_t node, std::uint16_t id, std::uint32_t* pos) {
  const nn_durmodele& n = trie->nodes[node];
  std::uint32_t lo = 0, hi = n.nChildren;
  // Searches the half-open range lo .. hi. For child ids 2, 5, 9 and id 6, mid 1 (5) moves lo to
  // 2, mid 2 (9) moves hi to 2, and the place reported is 2, just before the 9.
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::uint16_t midId = trie->nodes[n.children[mid]].id;
    if (midId == id) {
      if (pos) *pos = mid;
      return n.children[mid];
    }
    if (midId < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (pos) *pos = lo;
  return kTrieNotFound;
}

// Appends a node with unset values; kTrieNotFound when the index space is full.
std::uint32_t appendNode(nn_durmodel* trie, std::uint16_t id) {
  // At this count the next index would equal kTrieNotFound and could not be told from a failure.
  if (trie->nodeCount == 0xFFFFFFFFu) return kTrieNotFound;
  // The capacity is not stored in the trie but worked out from the size of the heap block.
  // Doubling it keeps the number of moves small: a full array of 80 nodes grows to 160.
  const std::uint64_t capacity = trie->nodes ? DBMemSize(trie->nodes) / sizeof(nn_durmodele) : 0;
  if (trie->nodeCount >= capacity) {
    const std::uint64_t grown = std::max<std::uint64_t>(16, capacity * 2);
    trie->nodes = static_cast<nn_durmodele*>(DBRealloc(trie->nodes, grown * sizeof(nn_durmodele)));
  }
  const std::uint32_t index = trie->nodeCount++;
  trie->nodes[index] = nn_durmodele{id, kDurNotSet, kDurNotSet, 0, nullptr};
  return index;
}

// The child of `node` with this id, made (unset) when absent; kTrieNotFound when it cannot be made.
std::uint32_t childOrNew(nn_durmodel* trie, std::uint32_t node, std::uint16_t id) {
  std::uint32_t pos = 0;
  const std::uint32_t found = findChild(trie, node, id, &pos);
  if (found != kTrieNotFound) return found;
  // Tested before the node is appended, so a refusal leaves no unlinked node behind; one more
  // child would also pass the largest 16-bit count.
  if (trie->nodes[node].nChildren == 0xFFFF) return kTrieNotFound;
  const std::uint32_t child = appendNode(trie, id);  // may move the node array
  if (child == kTrieNotFound) return kTrieNotFound;
  // The reference is taken only after appendNode, since one taken earlier could point into the
  // block that was given up.
  nn_durmodele& n = trie->nodes[node];
  n.children = static_cast<std::uint32_t*>(DBRealloc(n.children, (std::uint64_t{n.nChildren} + 1) * 4));
  // Opens a gap at pos to keep the ids ascending, which findChild depends on. The ranges overlap,
  // hence memmove; for a new largest id pos equals nChildren and nothing moves.
  std::memmove(n.children + pos + 1, n.children + pos, (std::uint64_t{n.nChildren} - pos) * 4);
  n.children[pos] = child;
  ++n.nChildren;
  return child;
}

// Node of the sequence, made as needed; kTrieNotFound on a bad id.
std::uint32_t insertPath(nn_durmodel* trie, int rightContext, const std::uint16_t* ids, std::uint32_t length) {
  if (!trie || !ids || length == 0 || ids[0] >= trie->nModels) return kTrieNotFound;
  std::uint32_t node = rootOf(trie, rightContext, ids[0]);
  for (std::uint32_t i = 1; i < length; ++i) {
    // Unlike a lookup, where an unknown id is simply not found, an insert would store it, so every
    // id is checked before its node is made.
    if (ids[i] >= trie->nModels) return kTrieNotFound;
    node = childOrNew(trie, node, ids[i]);
    if (node == kTrieNotFound) return kTrieNotFound;
  }
  return node;
}

// A model's name, or "" when its offset is unusable.
const char* modelName(const nn_descript3* names, std::uint32_t m) {
  if (!names->modelNameOffsets || !names->modelPool) return "";
  const std::uint32_t off = names->modelNameOffsets[m];
  // The terminator must lie inside the pool, or the strcmp calls on the result would read past its
  // end.
  if (off >= names->modelPoolSize || !std::memchr(names->modelPool + off, '\0', names->modelPoolSize - off))
    return "";
  return names->modelPool + off;
}

}  // namespace

nn_durmodel* PhoneTrie_create(const nn_descript3* names) {
  if (!names) return nullptr;
  auto* trie = DBNew<nn_durmodel>();
  // The checksum ties the trie to this names object; PhoneTrie_retarget compares it before it
  // trusts any model index.
  trie->signature = Descript3_crc(names);
  trie->nModels = names->nModels;
  trie->nodeCount = 2 * std::uint32_t{names->nModels};
  if (trie->nodeCount > 0) {
    trie->nodes = DBAllocArray<nn_durmodele>(trie->nodeCount);
    // The roots come first so that rootOf can compute their indices. The remainder numbers both
    // halves alike: with 3 models, nodes 0 to 5 get ids 0, 1, 2, 0, 1, 2.
    for (std::uint32_t i = 0; i < trie->nodeCount; ++i)
      trie->nodes[i] = nn_durmodele{static_cast<std::uint16_t>(i % names->nModels), kDurNotSet, kDurNotSet, 0,
                                    nullptr};
  }
  return trie;
}

void PhoneTrie_destroy(nn_durmodel* trie) {
  if (!trie) return;
  // The child arrays hang off the node records, so they are freed before the node array.
  if (trie->nodes)
    for (std::uint32_t i = 0; i < trie->nodeCount; ++i) DBFree(trie->nodes[i].children);
  DBFree(trie->nodes);
  DBFree(trie);
}

std::uint32_t PhoneTrie_find(int rightContext, const std::uint16_t* ids, std::uint32_t length,
                             const nn_durmodel* trie) {
  if (!trie || !ids || length == 0 || ids[0] >= trie->nModels) return kTrieNotFound;
  std::uint32_t node = rootOf(trie, rightContext, ids[0]);
  for (std::uint32_t i = 1; i < length; ++i) {
    node = findChild(trie, node, ids[i], nullptr);
    if (node == kTrieNotFound) return kTrieNotFound;
  }
  return node;
}

std::uint32_t PhoneTrie_child(const nn_durmodel* trie, std::uint32_t node, std::uint16_t id) {
  if (!trie || node >= trie->nodeCount) return kTrieNotFound;
  return findChild(trie, node, id, nullptr);
}

int PhoneTrie_insert(int rightContext, const std::uint16_t* ids, std::uint32_t length, std::uint16_t minDur,
                     std::uint16_t maxDur, nn_durmodel* trie) {
  const std::uint32_t node = insertPath(trie, rightContext, ids, length);
  if (node == kTrieNotFound) return 0;
  // Existing values are overwritten. The node is addressed afresh by index because insertPath may
  // have moved the array.
  trie->nodes[node].minDur = minDur;
  trie->nodes[node].maxDur = maxDur;
  return 1;
}

void PhoneTrie_fillAverages(nn_durmodel* trie, std::uint32_t node) {
  if (!trie || node >= trie->nodeCount) return;
  // Post-order with an explicit stack of (node, next child). A valid trie is
  // a forest, so depth never passes the node count; the bound guards the
  // stack against anything else.
  struct Frame {
    std::uint32_t node;
    // Position in the child list at which the walk resumes once the subtree of the previous child
    // is done.
    std::uint32_t next;
  };
  const std::uint64_t cap = trie->nodeCount;
  auto* stack = DBAllocArray<Frame>(cap);
  std::uint64_t depth = 0;
  stack[depth++] = Frame{node, 0};
  while (depth > 0) {
    Frame& f = stack[depth - 1];
    nn_durmodele& n = trie->nodes[f.node];
    if (f.next < n.nChildren) {
      const std::uint32_t child = n.children[f.next++];
      if (child < trie->nodeCount && depth < cap) stack[depth++] = Frame{child, 0};
      continue;
    }
    // Reached only when the child list is used up, so the children already hold their own
    // averages. A node with just one value set keeps both as they are, and an unset leaf stays
    // unset.
    if (n.nChildren > 0 && n.minDur == kDurNotSet && n.maxDur == kDurNotSet) {
      std::uint64_t sumMin = 0, sumMax = 0;
      for (std::uint32_t k = 0; k < n.nChildren; ++k) {
        const std::uint32_t c = n.children[k];
        if (c >= trie->nodeCount) continue;
        sumMin += trie->nodes[c].minDur;
        sumMax += trie->nodes[c].maxDur;
      }
      // Division truncates: child minimums 30, 50 and 45 sum to 125 and give 41. The sums are 64
      // bits wide, and a mean of 16-bit values fits 16 bits again.
      n.minDur = static_cast<std::uint16_t>(sumMin / n.nChildren);
      n.maxDur = static_cast<std::uint16_t>(sumMax / n.nChildren);
    }
    --depth;
  }
  DBFree(stack);
}

void PhoneTrie_fillAllAverages(nn_durmodel* trie) {
  if (!trie) return;
  const std::uint32_t roots = 2 * std::uint32_t{trie->nModels};
  for (std::uint32_t r = 0; r < roots && r < trie->nodeCount; ++r) PhoneTrie_fillAverages(trie, r);
}

int PhoneTrie_copyMapped(std::uint32_t oldNode, int rightContext, const std::uint16_t* path,
                         std::uint32_t pathLength, const nn_durmodel* oldTrie, const std::uint16_t* oldToNew,
                         nn_durmodel* newTrie) {
  if (!oldTrie || oldNode >= oldTrie->nodeCount) return 1;
  const std::uint32_t start = insertPath(newTrie, rightContext, path, pathLength);
  // The result is 1 here too, so callers cannot tell from it whether anything was copied.
  if (start == kTrieNotFound) return 1;
  // Unset values are copied as they are; averaging is left to the caller, once all copying is
  // done.
  newTrie->nodes[start].minDur = oldTrie->nodes[oldNode].minDur;
  newTrie->nodes[start].maxDur = oldTrie->nodes[oldNode].maxDur;

  // Depth-first, children in order, each new node made under its new parent
  // directly (the same result as inserting every extended path from the root).
  struct Frame {
    std::uint32_t oldNode;
    std::uint32_t next;
    std::uint32_t newNode;
  };
  const std::uint64_t cap = oldTrie->nodeCount;
  auto* stack = DBAllocArray<Frame>(cap);
  std::uint64_t depth = 0;
  stack[depth++] = Frame{oldNode, 0, start};
  while (depth > 0) {
    Frame& f = stack[depth - 1];
    const nn_durmodele& o = oldTrie->nodes[f.oldNode];
    if (f.next >= o.nChildren) {
      --depth;
      continue;
    }
    const std::uint32_t child = o.children[f.next++];
    if (child >= oldTrie->nodeCount || depth >= cap) continue;
    // This reference stays in use across childOrNew, which may move the node array of newTrie, so
    // the two tries must be different objects.
    const nn_durmodele& oc = oldTrie->nodes[child];
    const std::uint16_t mapped = oc.id < oldTrie->nModels ? oldToNew[oc.id] : kUnmapped;
    if (mapped == kUnmapped || mapped >= newTrie->nModels) continue;  // dropped with its subtree
    // The mapping need not keep the order of ids, so the place is searched anew under the new ids.
    // Two old siblings that map to one new model share a node: the later one's values win and
    // their children are merged.
    const std::uint32_t made = childOrNew(newTrie, f.newNode, mapped);
    if (made == kTrieNotFound) continue;
    newTrie->nodes[made].minDur = oc.minDur;
    newTrie->nodes[made].maxDur = oc.maxDur;
    stack[depth++] = Frame{child, 0, made};
  }
  DBFree(stack);
  return 1;
}

nn_durmodel* PhoneTrie_retarget(const nn_durmodel* trie, const nn_descript3* oldNames,
                                const nn_descript3* newNames) {
  if (!trie || !oldNames || !newNames) return nullptr;
  nn_durmodel* out = PhoneTrie_create(newNames);
  // Without this match the ids in the trie would be looked up in a names object they do not belong
  // to.
  if (trie->signature != Descript3_crc(oldNames) || trie->nModels != oldNames->nModels) {
    PhoneTrie_destroy(out);
    return nullptr;
  }
  const std::uint32_t nOld = oldNames->nModels;
  const std::uint32_t nNew = newNames->nModels;

  // New models sorted by (name, index): the first equal name is found by halving.
  auto* sorted = DBAllocArray<std::uint16_t>(nNew ? nNew : 1);
  for (std::uint32_t k = 0; k < nNew; ++k) sorted[k] = static_cast<std::uint16_t>(k);
  // Breaking ties by index makes lower_bound land on the lowest index among equal names. New names
  // b, a, a sort to indices 1, 2, 0, so an old "a" maps to 1, and model 2 gets no old counterpart.
  std::sort(sorted, sorted + nNew, [&](std::uint16_t a, std::uint16_t b) {
    const int c = std::strcmp(modelName(newNames, a), modelName(newNames, b));
    return c != 0 ? c < 0 : a < b;
  });
  auto* oldToNew = DBAllocArray<std::uint16_t>(nOld ? nOld : 1);
  auto* newToOld = DBAllocArray<std::uint16_t>(nNew ? nNew : 1);
  for (std::uint32_t k = 0; k < nNew; ++k) newToOld[k] = kUnmapped;
  for (std::uint32_t o = 0; o < nOld; ++o) {
    const char* name = modelName(oldNames, o);
    const std::uint16_t* it = std::lower_bound(sorted, sorted + nNew, name, [&](std::uint16_t k, const char* key) {
      return std::strcmp(modelName(newNames, k), key) < 0;
    });
    oldToNew[o] = kUnmapped;
    if (it != sorted + nNew && std::strcmp(modelName(newNames, *it), name) == 0) {
      oldToNew[o] = *it;
      // When several old models share the name, the first supplies the root's values and subtree;
      // the others still map where they occur as neighbours.
      if (newToOld[*it] == kUnmapped) newToOld[*it] = static_cast<std::uint16_t>(o);
    }
  }
  for (std::uint32_t k = 0; k < nNew; ++k) {
    const std::uint16_t o = newToOld[k];
    // A new model without an old counterpart keeps its two unset, childless roots.
    if (o == kUnmapped) continue;
    const std::uint16_t path[1] = {static_cast<std::uint16_t>(k)};
    PhoneTrie_copyMapped(o, 0, path, 1, trie, oldToNew, out);
    // The same old model's root in the right-context tree lies nModels further on.
    PhoneTrie_copyMapped(std::uint32_t{trie->nModels} + o, 1, path, 1, trie, oldToNew, out);
  }
  DBFree(sorted);
  DBFree(oldToNew);
  DBFree(newToOld);
  // Comes after all copying, so that each unset node averages only the children that survived the
  // mapping.
  PhoneTrie_fillAllAverages(out);
  return out;
}

bool PhoneTrie_validate(const nn_durmodel* trie, char* reason, std::size_t reasonSize) {
  if (!trie) return failWithReason(reason, reasonSize, "no duration model");
  // Computed in 64 bits so that doubling the model count cannot wrap.
  const std::uint64_t roots = 2 * std::uint64_t{trie->nModels};
  const std::uint64_t n = trie->nodeCount;
  if (n < roots)
    return failWithReason(reason, reasonSize, "%llu nodes, fewer than the %llu roots", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(roots));
  if (n > 0 && !trie->nodes) return failWithReason(reason, reasonSize, "node records missing");

  // The marks are read before they are first written, so this relies on the array arriving zeroed.
  auto* hasParent = DBAllocArray<std::uint8_t>(n ? n : 1);
  bool ok = true;
  for (std::uint64_t i = 0; i < n && ok; ++i) {
    const nn_durmodele& node = trie->nodes[i];
    if (node.id >= trie->nModels) {
      ok = failWithReason(reason, reasonSize, "node %llu: model %u out of range", static_cast<unsigned long long>(i), node.id);
      break;
    }
    if (node.nChildren > 0 && !node.children) {
      ok = failWithReason(reason, reasonSize, "node %llu: children missing", static_cast<unsigned long long>(i));
      break;
    }
    for (std::uint32_t k = 0; k < node.nChildren; ++k) {
      const std::uint32_t c = node.children[k];
      // Must precede the id comparison below, which reads node c. Refusing roots as children also
      // keeps every root without a parent, on which the walk further down relies.
      if (c >= n || c < roots) {
        ok = failWithReason(reason, reasonSize, "node %llu: child index %u out of range", static_cast<unsigned long long>(i), c);
        break;
      }
      // Strict order serves the halving search and rules out two children with one id. The
      // previous child passed its range check one step earlier.
      if (k > 0 && trie->nodes[node.children[k - 1]].id >= trie->nodes[c].id) {
        ok = failWithReason(reason, reasonSize, "node %llu: children not sorted by model", static_cast<unsigned long long>(i));
        break;
      }
      if (hasParent[c]) {
        ok = failWithReason(reason, reasonSize, "node %u has two parents", c);
        break;
      }
      hasParent[c] = 1;
    }
  }

  // Every node with a parent must be reached from a root; one that is not
  // lies on (or under) a cycle. Each node has at most one parent here, so the
  // stack never holds more than n entries.
  if (ok) {
    auto* stack = DBAllocArray<std::uint32_t>(n ? n : 1);
    std::uint64_t depth = 0, reached = 0, withParent = 0;
    // Roots have no parent, so the walk from them ends even if a cycle exists elsewhere. If nodes
    // 8 and 9 are each other's only child, both count as having a parent but neither is reached,
    // and the totals differ. A stray node with neither parent nor children changes neither total
    // and is accepted.
    for (std::uint64_t i = 0; i < n; ++i) withParent += hasParent[i];
    for (std::uint64_t r = 0; r < roots; ++r) {
      stack[depth++] = static_cast<std::uint32_t>(r);
      while (depth > 0) {
        const nn_durmodele& node = trie->nodes[stack[--depth]];
        for (std::uint32_t k = 0; k < node.nChildren; ++k) {
          stack[depth++] = node.children[k];
          ++reached;
        }
      }
    }
    DBFree(stack);
    if (reached != withParent) ok = failWithReason(reason, reasonSize, "nodes form a cycle");
  }
  DBFree(hasParent);
  return ok;
}

}  // namespace kvr
