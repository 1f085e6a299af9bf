#include "recog/history.h"

#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

constexpr std::uint32_t kShortPredMask = 0x7FFF;
constexpr std::uint32_t kLongPredMask = 0x0FFFFFFF;
constexpr int kLevelShift = 28;
constexpr std::uint32_t kKeyPrime = 7919;

HistoryStore* createStore(std::uint32_t growthStep, std::uint32_t capacity, std::uint8_t shortLinks, bool keyed) {
  auto* s = DBNew<HistoryStore>();
  if (capacity > kHistoryMaxNodes) capacity = kHistoryMaxNodes;
  s->capacity = capacity;
  s->growthStep = growthStep;
  s->cursor = 0;
  s->freeHead = kHistoryNone32;
  s->wide = (shortLinks != 0 && capacity < kHistoryNone16) ? 0 : 1;
  s->keyed = keyed ? 1 : 0;
  if (capacity == 0) return s;
  s->label = DBAllocArray<std::uint16_t>(capacity);
  if (keyed) s->pathKey = DBAllocArray<std::uint16_t>(capacity);
  s->score = DBAllocArray<std::int16_t>(capacity);
  s->frame = DBAllocArray<std::uint16_t>(capacity);
  if (s->wide) {
    s->longLinks = DBAllocArray<std::uint32_t>(capacity);
    for (std::uint32_t i = 0; i < capacity; ++i) s->longLinks[i] = kLongFreeMark;
  } else {
    s->shortLinks = DBAllocArray<std::uint16_t>(capacity);
    for (std::uint32_t i = 0; i < capacity; ++i) s->shortLinks[i] = kShortFreeMark;
  }
  return s;
}

void freeArrays(HistoryStore* s) {
  DBFreeAndNull(s->label);
  DBFreeAndNull(s->pathKey);
  DBFreeAndNull(s->score);
  DBFreeAndNull(s->frame);
  DBFreeAndNull(s->shortLinks);
  DBFreeAndNull(s->longLinks);
  DBFreeAndNull(s->reached);
  s->reachedWords = 0;
}

void destroyStore(HistoryStore* s) {
  if (!s) return;
  freeArrays(s);
  DBFree(s);
}

bool isFree(const HistoryStore* s, std::uint32_t n) {
  return s->wide ? (s->longLinks[n] & kLongFreeMark) != 0 : (s->shortLinks[n] & kShortFreeMark) != 0;
}

// Predecessor of node n, or none (a value >= capacity ends every walk).
std::uint32_t predecessorOf(const HistoryStore* s, std::uint32_t n) {
  return s->wide ? (s->longLinks[n] & kLongPredMask) : (s->shortLinks[n] & kShortPredMask);
}

unsigned levelOf(const HistoryStore* s, std::uint32_t n) {
  return s->wide ? (s->longLinks[n] >> kLevelShift) & 7u : 0u;
}

// Free node n, linked to `next` on the free list.
void setFreeLink(HistoryStore* s, std::uint32_t n, std::uint32_t next) {
  if (s->wide) {
    s->longLinks[n] = kLongFreeMark | (next & kLongPredMask);
  } else {
    s->shortLinks[n] = static_cast<std::uint16_t>(kShortFreeMark | (next < kHistoryNone16 ? next : kHistoryNone16));
  }
}

// Makes the free list of every node for which isFreeNode(i) holds, lowest first.
template <class IsFree>
void listFree(HistoryStore* s, IsFree isFreeNode) {
  std::uint32_t head = kHistoryNone32, count = 0;
  for (std::uint32_t i = s->capacity; i-- > 0;) {
    if (!isFreeNode(i)) continue;
    setFreeLink(s, i, head);
    head = i;
    ++count;
  }
  s->freeHead = head;
  s->freeCount = count;
  s->listed = 1;
}

// The free list after the free marks: every marked node.
void threadFreeList(HistoryStore* s) {
  listFree(s, [s](std::uint32_t i) { return isFree(s, i); });
}

void markAllFree(HistoryStore* s) {
  if (!s) return;
  if (s->wide) {
    for (std::uint32_t i = 0; i < s->capacity; ++i) s->longLinks[i] |= kLongFreeMark;
  } else {
    for (std::uint32_t i = 0; i < s->capacity; ++i) s->shortLinks[i] |= kShortFreeMark;
  }
}

void markChain(HistoryStore* s, std::uint32_t node) {
  if (!s) return;
  // Each step clears a set mark, so the walk ends within `capacity` steps even
  // when a corrupt chain loops.
  while (node < s->capacity && isFree(s, node)) {
    if (s->wide) {
      s->longLinks[node] &= ~kLongFreeMark;
    } else {
      s->shortLinks[node] = static_cast<std::uint16_t>(s->shortLinks[node] & ~kShortFreeMark);
    }
    node = predecessorOf(s, node);
  }
}

void reset(HistoryStore* s, std::uint8_t release) {
  if (!s) return;
  if (release) {
    freeArrays(s);
    s->capacity = 0;
  } else {
    markAllFree(s);
  }
  s->listed = 0;
  s->cursor = 0;
}

// The decoder's 16-bit back-pointer arrays become 32-bit ones.
void widenSlots(const BackPointerSlot* slots, std::uint32_t slotCount) {
  if (!slots) return;
  for (std::uint32_t k = 0; k < slotCount; ++k) {
    const BackPointerSlot& slot = slots[k];
    if (!slot.narrow || !*slot.narrow || !slot.wide) continue;
    std::uint32_t* wide = DBAllocArray<std::uint32_t>(slot.length);
    for (std::uint32_t i = 0; i < slot.length; ++i) wide[i] = historyLinkFromShort((*slot.narrow)[i]);
    DBFree(*slot.wide);
    *slot.wide = wide;
    DBFreeAndNull(*slot.narrow);
  }
}

// Replaces the short links by long links for a pool of `newCapacity` nodes
// (at least the current capacity): the current nodes keep their predecessor
// with level 0 or become none; the nodes beyond are free.
void widenLinks(HistoryStore* s, std::uint32_t newCapacity) {
  std::uint32_t* links = newCapacity ? DBAllocArray<std::uint32_t>(newCapacity) : nullptr;
  for (std::uint32_t i = 0; i < s->capacity; ++i) links[i] = historyLinkFromShort(s->shortLinks[i]);
  for (std::uint32_t i = s->capacity; i < newCapacity; ++i) links[i] = 0xFFFFFFFFu;
  DBFreeAndNull(s->shortLinks);
  s->longLinks = links;
  s->wide = 1;
}

void widen(HistoryStore* s, const BackPointerSlot* slots, std::uint32_t slotCount) {
  if (!s || s->wide) return;
  widenLinks(s, s->capacity);
  widenSlots(slots, slotCount);
}

template <class T>
void growArray(T*& a, std::uint32_t oldCount, std::uint32_t newCount, T fill) {
  a = static_cast<T*>(DBRealloc(a, std::uint64_t{newCount} * sizeof(T)));
  for (std::uint32_t i = oldCount; i < newCount; ++i) a[i] = fill;
}

// Adds the growth step to the pool; false when it cannot grow (the largest
// representable pool).
bool grow(HistoryStore* s, std::uint32_t step, const BackPointerSlot* slots, std::uint32_t slotCount) {
  if (step == 0) step = 1;
  std::uint64_t wanted = std::uint64_t{s->capacity} + step;
  if (wanted > kHistoryMaxNodes) wanted = kHistoryMaxNodes;
  const auto newCapacity = static_cast<std::uint32_t>(wanted);
  if (newCapacity <= s->capacity) return false;
  const std::uint32_t old = s->capacity;
  growArray<std::uint16_t>(s->label, old, newCapacity, 0);
  if (s->keyed) growArray<std::uint16_t>(s->pathKey, old, newCapacity, 0);
  growArray<std::int16_t>(s->score, old, newCapacity, 0);
  growArray<std::uint16_t>(s->frame, old, newCapacity, 0);
  if (s->wide) {
    growArray<std::uint32_t>(s->longLinks, old, newCapacity, 0xFFFFFFFFu);
  } else if (newCapacity >= kHistoryNone16) {
    widenLinks(s, newCapacity);
    widenSlots(slots, slotCount);
  } else {
    growArray<std::uint16_t>(s->shortLinks, old, newCapacity, 0xFFFF);
  }
  s->capacity = newCapacity;
  return true;
}

// The first free node of [from, to), or kHistoryNone32.
std::uint32_t firstFree(const HistoryStore* s, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i)
    if (isFree(s, i)) return i;
  return kHistoryNone32;
}

void writeNode(HistoryStore* s, std::uint32_t node, std::uint16_t label, std::uint16_t frame, std::uint32_t pred,
               std::int16_t score, std::uint8_t level);

std::uint32_t allocNode(HistoryStore* s, std::uint16_t label, std::uint16_t frame, std::uint32_t predecessor,
                        std::int16_t score, std::uint8_t level, const BackPointerSlot* slots,
                        std::uint32_t slotCount) {
  if (!s) return kHistoryNone32;
  // The predecessor in the store's current terms, before a growth can widen
  // the links: a short store's 32767 must not turn into node 32767.
  std::uint32_t pred = s->wide ? (predecessor & kLongPredMask) : historyLinkFromShort(predecessor & kShortPredMask);
  if (pred >= s->capacity) pred = kHistoryNone32;

  const std::uint32_t start = s->cursor < s->capacity ? s->cursor : 0;
  std::uint32_t node = firstFree(s, start, s->capacity);
  if (node == kHistoryNone32) node = firstFree(s, 0, start);
  if (node == kHistoryNone32) {
    const std::uint32_t first = s->capacity;
    if (!grow(s, s->growthStep, slots, slotCount)) return kHistoryNone32;
    node = first;
  }

  writeNode(s, node, label, frame, pred, score, level);
  s->cursor = node;
  return node;
}

// Writes node `node`; `pred` is a node of the store or kHistoryNone32.
void writeNode(HistoryStore* s, std::uint32_t node, std::uint16_t label, std::uint16_t frame, std::uint32_t pred,
               std::int16_t score, std::uint8_t level) {
  const unsigned nodeLevel = s->wide ? (level & 7u) : 0u;
  if (s->keyed) {
    // Read before the node is written: a stale predecessor may be the node itself.
    const bool hasPred = pred != kHistoryNone32;
    std::uint32_t key;
    if (nodeLevel == kAlignWord) {
      key = hasPred ? std::uint32_t{s->pathKey[pred]} * kKeyPrime + label + 1u : label + 1u;
    } else {
      key = hasPred ? s->pathKey[pred] : 0u;
    }
    s->pathKey[node] = static_cast<std::uint16_t>(key & 0xFFFFu);
  }
  s->label[node] = label;
  s->frame[node] = frame;
  s->score[node] = score;
  if (s->wide) {
    s->longLinks[node] = (std::uint32_t{nodeLevel} << kLevelShift) | (pred & kLongPredMask);
  } else {
    s->shortLinks[node] = static_cast<std::uint16_t>(pred == kHistoryNone32 ? kHistoryNone16 : pred);
  }
}

// Collecting use ------------------------------------------------------------

std::uint32_t slotValue(const BackPointerSlot& slot, std::uint32_t i) {
  if (slot.narrow && *slot.narrow) return historyLinkFromShort((*slot.narrow)[i]);
  return slot.wide && *slot.wide ? (*slot.wide)[i] : kHistoryNone32;
}

bool isReached(const HistoryStore* s, std::uint32_t node) { return (s->reached[node >> 6] >> (node & 63)) & 1u; }
void markReached(HistoryStore* s, std::uint32_t node) { s->reached[node >> 6] |= std::uint64_t{1} << (node & 63); }

// Sets the reached bit of every node along the chain from `node`, stopping
// at one already reached (each step sets a bit, so a loop ends too).
void reach(HistoryStore* s, std::uint32_t node) {
  while (node < s->capacity && !isReached(s, node)) {
    markReached(s, node);
    node = predecessorOf(s, node);
  }
}

// reach() from every back-pointer of a slot, several chains at a time (each
// lane from its own part of the array): a walk is a chain of dependent loads,
// and the lanes' walks overlap. A lane stops at a node any lane has reached,
// so the marks are the same as one chain at a time.
void reachSlot(HistoryStore* s, const BackPointerSlot& slot) {
  constexpr std::uint32_t kLanes = 4;
  const std::uint32_t capacity = s->capacity;
  auto unreached = [s, capacity](std::uint32_t n) { return n < capacity && !isReached(s, n); };
  std::uint32_t node[kLanes], next[kLanes], end[kLanes];
  for (std::uint32_t l = 0; l < kLanes; ++l) {
    node[l] = kHistoryNone32;
    next[l] = static_cast<std::uint32_t>(std::uint64_t{slot.length} * l / kLanes);
    end[l] = static_cast<std::uint32_t>(std::uint64_t{slot.length} * (l + 1) / kLanes);
  }
  for (bool moved = true; moved;) {
    moved = false;
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      const std::uint32_t n = node[l];
      if (unreached(n)) {
        markReached(s, n);
        node[l] = predecessorOf(s, n);
        moved = true;
      } else if (next[l] < end[l]) {
        node[l] = slotValue(slot, next[l]++);
        moved = true;
      }
    }
  }
}

void reachSlots(HistoryStore* s, const HistoryRoots& roots) {
  for (std::uint32_t k = 0; k < roots.slotCount; ++k) reachSlot(s, roots.slots[k]);
}

// The free list of every node the collection's bitmap leaves unmarked,
// lowest first, as listFree makes it: each links to the next one up. The
// bitmap is read a word at a time and the free nodes taken by their bits,
// without a branch on every node (which nodes a collection keeps looks random).
template <class Link>
void listUnreachedWith(HistoryStore* s, Link* links, std::uint32_t freeMark, std::uint32_t none) {
  const std::uint32_t capacity = s->capacity;
  std::uint32_t head = kHistoryNone32, count = 0;
  Link* prev = nullptr;
  for (std::uint32_t w = 0; w * 64 < capacity; ++w) {
    std::uint64_t unmarked = ~s->reached[w];
    if (capacity - w * 64 < 64) unmarked &= (std::uint64_t{1} << (capacity - w * 64)) - 1;
    while (unmarked) {
      const std::uint32_t i = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(unmarked));
      unmarked &= unmarked - 1;
      if (prev) {
        *prev = static_cast<Link>(freeMark | (i < none ? i : none));
      } else {
        head = i;
      }
      prev = links + i;
      ++count;
    }
  }
  if (prev) *prev = static_cast<Link>(freeMark | none);
  s->freeHead = head;
  s->freeCount = count;
  s->listed = 1;
}

void listUnreached(HistoryStore* s) {
  if (s->wide) {
    listUnreachedWith(s, s->longLinks, kLongFreeMark, kLongPredMask);
  } else {
    listUnreachedWith(s, s->shortLinks, kShortFreeMark, kHistoryNone16);
  }
}

// Marks what the roots reach, in a bitmap (the links of live nodes are only
// read), then lists every other node as free.
void collect(HistoryStore* s, const HistoryRoots& roots, std::uint32_t extra, std::uint16_t* lowestFromSlots) {
  const std::uint32_t words = (s->capacity + 63) / 64;
  if (s->reachedWords < words) {
    s->reached = static_cast<std::uint64_t*>(DBRealloc(s->reached, std::uint64_t{words} * sizeof(std::uint64_t)));
    s->reachedWords = words;
  }
  if (words) std::memset(s->reached, 0, std::uint64_t{words} * sizeof(std::uint64_t));
  reachSlots(s, roots);
  if (lowestFromSlots) {
    std::uint16_t lowest = 65535;
    for (std::uint32_t i = 0; i < s->capacity; ++i)
      if (isReached(s, i) && s->frame[i] < lowest) lowest = s->frame[i];
    *lowestFromSlots = lowest;
  }
  for (std::uint32_t k = 0; k < roots.nodeCount; ++k) reach(s, roots.nodes[k]);
  reach(s, extra);
  listUnreached(s);
}

// Appends nodes [from, capacity) to the free list.
void freeTail(HistoryStore* s, std::uint32_t from) {
  for (std::uint32_t i = s->capacity; i-- > from;) {
    setFreeLink(s, i, s->freeHead);
    s->freeHead = i;
    ++s->freeCount;
  }
}

// The decoder's running renormalisation before `frame` (0 at frame 0, without
// an array or past its end).
std::uint32_t cumulativeBefore(const std::uint32_t* cumulative, std::uint32_t count, std::uint32_t frame) {
  if (!cumulative || frame == 0 || frame - 1 >= count) return 0;
  return cumulative[frame - 1];
}

std::uint32_t traceback(const HistoryStore* s, std::uint32_t startNode, const std::uint16_t levelLabels[kAlignLevels],
                        alignTrace* out[kAlignLevels], std::uint16_t firstFrame, std::uint16_t lastFrame,
                        const std::uint32_t* cumulative, std::uint32_t cumulativeCount, std::uint32_t scoreOffset,
                        bool modelStates) {
  if (!out) return 0;
  for (unsigned l = 0; l < kAlignLevels; ++l) out[l] = nullptr;
  if (!levelLabels) return 0;
  const std::uint32_t capacity = s ? s->capacity : 0;

  bool wanted[kAlignLevels];
  std::uint32_t count[kAlignLevels] = {};
  for (unsigned l = 0; l < kAlignLevels; ++l) {
    wanted[l] = levelLabels[l] < kNoLevelLabel;
    if (wanted[l]) count[l] = 1;
  }
  // Both walks take the same bounded path, so the second fills exactly what
  // the first counted.
  std::uint32_t node = startNode;
  for (std::uint32_t steps = 0; node < capacity && steps < capacity; ++steps) {
    const unsigned l = levelOf(s, node);
    if (l < kAlignLevels && wanted[l]) ++count[l];
    node = predecessorOf(s, node);
  }

  const auto closing =
      static_cast<std::int32_t>(cumulativeBefore(cumulative, cumulativeCount, lastFrame) + scoreOffset);
  std::uint32_t nextFree[kAlignLevels] = {};  // entries still to fill, from the end
  for (unsigned l = 0; l < kAlignLevels; ++l) {
    if (!wanted[l]) continue;
    alignTrace* t = alignTrace_create(count[l], modelStates && l == kAlignModel);
    t->score = closing;
    for (std::uint32_t i = 0; i < t->count; ++i) t->startFrame[i] = firstFrame;
    const std::uint32_t last = t->count - 1;
    t->labelIndex[last] = levelLabels[l];
    t->endFrame[last] = lastFrame;
    t->scores[last] = closing;
    nextFree[l] = last;
    out[l] = t;
  }

  node = startNode;
  for (std::uint32_t steps = 0; node < capacity && steps < capacity; ++steps) {
    const unsigned l = levelOf(s, node);
    if (l < kAlignLevels && wanted[l] && nextFree[l] > 0) {
      alignTrace* t = out[l];
      const std::uint32_t i = --nextFree[l];
      const std::uint16_t f = s->frame[node];
      t->labelIndex[i] = s->label[node];
      t->endFrame[i] = f;
      t->scores[i] = wrapAdd32(s->score[node], static_cast<std::int32_t>(cumulativeBefore(cumulative, cumulativeCount, f)));
      t->startFrame[i + 1] = f;
    }
    node = predecessorOf(s, node);
  }

  // Running totals become the score of each entry alone.
  for (unsigned l = 0; l < kAlignLevels; ++l) {
    alignTrace* t = out[l];
    if (!t) continue;
    for (std::uint32_t i = t->count - 1; i > 0; --i) t->scores[i] = wrapSub32(t->scores[i], t->scores[i - 1]);
  }
  return out[kAlignWord] ? out[kAlignWord]->count : 0;
}

}  // namespace

// Variant A ------------------------------------------------------------------

HistoryStore* createHistoryA(std::uint32_t growthStep, std::uint32_t capacity, std::uint8_t shortLinks) {
  return createStore(growthStep, capacity, shortLinks, false);
}

void destroyHistoryA(HistoryStore* store) { destroyStore(store); }

void HistoryA_markAllFree(HistoryStore* store) { markAllFree(store); }

void HistoryA_markChain(HistoryStore* store, std::uint32_t node) { markChain(store, node); }

void HistoryA_reset(HistoryStore* store, std::uint8_t release) { reset(store, release); }

void HistoryA_widen(HistoryStore* store, const BackPointerSlot* slots, std::uint32_t slotCount) {
  widen(store, slots, slotCount);
}

std::uint32_t HistoryA_allocNode(HistoryStore* store, std::uint16_t label, std::uint16_t frame,
                                 std::uint32_t predecessor, std::int16_t score, std::uint8_t level,
                                 const BackPointerSlot* slots, std::uint32_t slotCount) {
  return allocNode(store, label, frame, predecessor, score, level, slots, slotCount);
}

std::uint32_t HistoryA_traceback(const HistoryStore* store, std::uint32_t startNode,
                                 const std::uint16_t levelLabels[kAlignLevels], alignTrace* out[kAlignLevels],
                                 std::uint16_t firstFrame, std::uint16_t lastFrame,
                                 const std::uint32_t* cumulative, std::uint32_t cumulativeCount,
                                 std::uint32_t scoreOffset) {
  return traceback(store, startNode, levelLabels, out, firstFrame, lastFrame, cumulative, cumulativeCount,
                   scoreOffset, true);
}

namespace {

// Takes the free list's head for a node; the list holds one.
std::uint32_t popFree(HistoryStore* s, std::uint16_t label, std::uint16_t frame, std::uint32_t pred,
                      std::int16_t score, std::uint8_t level) {
  const std::uint32_t node = s->freeHead;
  s->freeHead = predecessorOf(s, node);
  if (!s->wide && s->freeHead == kShortPredMask) s->freeHead = kHistoryNone32;
  --s->freeCount;
  writeNode(s, node, label, frame, pred, score, level);
  return node;
}

}  // namespace

std::uint32_t HistoryA_takeNode(HistoryStore* s, std::uint16_t label, std::uint16_t frame, std::uint32_t predecessor,
                                std::int16_t score, std::uint8_t level, const HistoryRoots& roots) {
  if (!s) return kHistoryNone32;
  std::uint32_t pred = s->wide ? (predecessor & kLongPredMask) : historyLinkFromShort(predecessor & kShortPredMask);
  if (pred >= s->capacity) pred = kHistoryNone32;
  if (!s->listed) threadFreeList(s);  // a new or reset store: every node is free
  if (s->freeCount == 0) {
    collect(s, roots, pred, nullptr);
    // Keep a quarter of the pool free, so that a collection comes only after
    // that many allocations and costs O(1) per node taken.
    while (s->freeCount == 0 || s->freeCount < s->capacity / 4) {
      const std::uint32_t old = s->capacity;
      const std::uint32_t step = s->growthStep > old / 4 ? s->growthStep : old / 4;
      const bool wasWide = s->wide != 0;
      if (!grow(s, step, roots.slots, roots.slotCount)) break;
      if (!wasWide && s->wide) {
        // Widening turned the free nodes into ends of chains: collect again.
        collect(s, roots, pred, nullptr);
      } else {
        freeTail(s, old);
      }
    }
    if (s->freeCount == 0) return kHistoryNone32;
  }
  return popFree(s, label, frame, pred, score, level);
}

void HistoryA_collect(HistoryStore* store, const HistoryRoots& roots, std::uint16_t* lowestFromSlots) {
  if (!store) return;
  collect(store, roots, kHistoryNone32, lowestFromSlots);
}

void HistoryA_widenKeeping(HistoryStore* store, const HistoryRoots& roots) {
  if (!store || store->wide) return;
  widen(store, roots.slots, roots.slotCount);
  collect(store, roots, kHistoryNone32, nullptr);
}

std::uint16_t HistoryA_earliestFrameOfLevel(const HistoryStore* store, std::uint32_t node, unsigned level) {
  std::uint16_t frame = 65535;
  if (!store) return frame;
  for (std::uint32_t steps = 0; node < store->capacity && steps < store->capacity; ++steps) {
    if (levelOf(store, node) == level) frame = store->frame[node];
    node = predecessorOf(store, node);
  }
  return frame;
}

std::uint16_t HistoryA_lowestLiveFrame(const HistoryStore* store) {
  std::uint16_t lowest = 65535;
  if (!store) return lowest;
  for (std::uint32_t i = 0; i < store->capacity; ++i) {
    if (!isFree(store, i) && store->frame[i] < lowest) lowest = store->frame[i];
  }
  return lowest;
}

void HistoryA_shiftFrames(HistoryStore* store, std::uint32_t shift) {
  if (!store) return;
  for (std::uint32_t i = 0; i < store->capacity; ++i) {
    if (isFree(store, i)) continue;
    const std::uint16_t f = store->frame[i];
    store->frame[i] = f > shift ? static_cast<std::uint16_t>(f - shift) : 0;
  }
}

// Variant B ------------------------------------------------------------------

HistoryStore* createHistoryB(std::uint32_t growthStep, std::uint32_t capacity, std::uint8_t shortLinks) {
  return createStore(growthStep, capacity, shortLinks, true);
}

void destroyHistoryB(HistoryStore* store) { destroyStore(store); }

void HistoryB_markAllFree(HistoryStore* store) { markAllFree(store); }

void HistoryB_markChain(HistoryStore* store, std::uint32_t node) { markChain(store, node); }

void HistoryB_reset(HistoryStore* store, std::uint8_t release) { reset(store, release); }

std::uint32_t HistoryB_allocNode(HistoryStore* store, std::uint16_t label, std::uint16_t frame,
                                 std::uint32_t predecessor, std::int16_t score, std::uint8_t level,
                                 const BackPointerSlot* slots, std::uint32_t slotCount) {
  return allocNode(store, label, frame, predecessor, score, level, slots, slotCount);
}

std::uint32_t HistoryB_traceback(const HistoryStore* store, std::uint32_t startNode,
                                 const std::uint16_t levelLabels[kAlignLevels], alignTrace* out[kAlignLevels],
                                 std::uint16_t firstFrame, std::uint16_t lastFrame,
                                 const std::uint32_t* cumulative, std::uint32_t cumulativeCount,
                                 std::uint32_t scoreOffset) {
  return traceback(store, startNode, levelLabels, out, firstFrame, lastFrame, cumulative, cumulativeCount,
                   scoreOffset, false);
}

std::uint16_t HistoryB_nodeKey(const HistoryStore* store, std::uint32_t node) {
  if (!store || !store->pathKey || node >= store->capacity) return 0;
  return store->pathKey[node];
}

}  // namespace kvr
