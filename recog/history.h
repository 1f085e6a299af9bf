// Traceback history stores. Each live token of a decoder holds a back-pointer
// into a pool of history nodes; a node records one event of a path (a word,
// phone or model boundary) and links to the node before it. The pool is a set
// of parallel growable arrays with a free mark per node: the decoder marks all
// nodes free at the end of every frame and clears the marks along the chains of
// its live tokens, and allocation reuses what no chain reached. Links start
// 16 bits wide and widen to 32 bits, once and for good, when the pool reaches
// 32767 nodes. At the end of a path the decoder turns a chain into alignment
// levels (recog/align.h).
//
// Variant A serves the phrase-spotting decoder, variant B the general decoder.
// B also keeps a path key per node (a hash of the path's word sequence, which
// keeps N-best tokens distinct) and never gives its model level a states array.
//
// The phrase-spotting decoder uses variant A differently: it never marks
// per frame. Free nodes form a list threaded through their links, allocation
// takes the list's head (HistoryA_takeNode), and only when the list is empty
// does a collection mark what the decoder's back-pointers (and a few further
// nodes) reach and return the rest to the list, growing the pool when less
// than a quarter of it came back. Which node a path gets differs from the
// scan above; the chains, and so every traceback, are the same. A store is
// used in one of the two ways, never both.
//
// Growth cannot fail (exhausted heap memory stops the process). Every walk
// over a chain visits at most `capacity` nodes, so a corrupt chain that loops
// ends the walk instead of hanging it.
#pragma once

#include <cstdint>

#include "recog/align.h"

namespace kvr {

inline constexpr std::uint32_t kHistoryNone16 = 32767;       // "no node" in short links and 16-bit back-pointers
inline constexpr std::uint32_t kHistoryNone32 = 0x0FFFFFFF;  // "no node" in long links and 32-bit back-pointers
inline constexpr std::uint32_t kHistoryMaxNodes = 0x0FFFFFFF;  // indices 0..0xFFFFFFE are representable
inline constexpr std::uint16_t kShortFreeMark = 0x8000;
inline constexpr std::uint32_t kLongFreeMark = 0x80000000u;
inline constexpr std::uint16_t kNoLevelLabel = 65535;        // a traceback level that is not wanted

// A 16-bit back-pointer or short link read as a 32-bit one: values below
// 32767 are nodes, anything else (none, or a free mark) is none.
constexpr std::uint32_t historyLinkFromShort(std::uint32_t v) {
  return v < kHistoryNone16 ? v : kHistoryNone32;
}

struct HistoryStore {
  std::uint32_t capacity;     // nodes
  std::uint32_t growthStep;   // nodes added when the pool is full (100 from the decoders)
  std::uint32_t cursor;       // node allocated last; the next search for a free node starts here
  std::uint16_t* label;       // [capacity] word or name index, phone or model label
  std::uint16_t* pathKey;     // [capacity] variant B only, else NULL
  std::int16_t* score;        // [capacity] token score at the event, 1/32 log units, relative to
                              // the decoder's cumulative renormalisation at the node's frame
  std::uint16_t* frame;       // [capacity] frame of the event
  std::uint16_t* shortLinks;  // [capacity] bit 15 free, bits 0-14 predecessor (32767 none); or NULL
  std::uint32_t* longLinks;   // [capacity] bit 31 free, bits 28-30 level (0 word, 1 phone, 2 model,
                              // 3 fourth), bits 0-27 predecessor (0xFFFFFFF none); or NULL
  std::uint8_t wide;          // links are 32-bit; set once, kept by a releasing reset
  std::uint8_t keyed;         // variant B
  // The free list of stores used with HistoryA_takeNode: free nodes link to
  // the next free one (kHistoryNone32 ends it). Made by the first take after
  // create or reset (which leave every node free, unlisted) and by each
  // collection; the scan allocation ignores it.
  std::uint32_t freeHead;
  std::uint32_t freeCount;
  std::uint8_t listed;        // the free list is made
  std::uint64_t* reached;     // [reachedWords] a collection's marks, one bit per node
  std::uint32_t reachedWords;
};

// One back-pointer array of the owning decoder (per state, per recurrent
// state; per N-best copy in the general decoder), given to the store so that
// widening can convert it: the 32-bit array replaces the 16-bit one, values
// below 32767 kept and the rest 0xFFFFFFF, and the 16-bit field becomes NULL,
// which tells the decoder to use the 32-bit one from then on.
struct BackPointerSlot {
  std::uint16_t** narrow;  // address of the decoder's 16-bit array field
  std::uint32_t** wide;    // address of the decoder's 32-bit array field
  std::uint32_t length;    // entries of the array
};

// What a collection keeps: every node that a back-pointer of `slots` (16-bit
// arrays read as in historyLinkFromShort) or one of `nodes` leads to. Values
// that are not nodes of the store are ignored.
struct HistoryRoots {
  const BackPointerSlot* slots;
  std::uint32_t slotCount;
  const std::uint32_t* nodes;
  std::uint32_t nodeCount;
};

// Variant A ------------------------------------------------------------------

// A store of `capacity` nodes (at most kHistoryMaxNodes), every node free.
// Short links when `shortLinks` is not 0 and the capacity is below 32767,
// else long links. Capacity 0 makes the record without arrays. A growth step
// of 0 grows by one node.
HistoryStore* createHistoryA(std::uint32_t growthStep, std::uint32_t capacity, std::uint8_t shortLinks);
// Frees the arrays and the record; NULL is ignored.
void destroyHistoryA(HistoryStore* store);
// Sets the free mark of every node (the start of the per-frame reclaim).
void HistoryA_markAllFree(HistoryStore* store);
// Clears the free marks along the chain from `node` back to the start,
// stopping at a node already marked live or at no predecessor. `node` may be
// none (32767 or 0xFFFFFFF) or any value past the pool: nothing happens.
void HistoryA_markChain(HistoryStore* store, std::uint32_t node);
// Start of an utterance: release 0 marks every node free and puts the cursor
// at 0; otherwise every array is freed (capacity 0, cursor 0; the link width
// stays).
void HistoryA_reset(HistoryStore* store, std::uint8_t release);
// Switches a short store to long links: each short predecessor below 32767 is
// kept with level 0, every other value (free, or none) becomes 0xFFFFFFF (none,
// not free). The decoder's 16-bit arrays among `slots` are converted (see
// BackPointerSlot). Nothing happens to a store that is already long.
void HistoryA_widen(HistoryStore* store, const BackPointerSlot* slots, std::uint32_t slotCount);
// A new node: the first free node from the cursor on (wrapping to 0), else
// the first node of a growth by the growth step (widening first when the pool
// reaches 32767 nodes with short links; `slots` are converted then). A
// predecessor that is not a node of the store is stored as none; in short mode
// it is read as a 16-bit back-pointer, and `level` is not kept (every short
// node is a word node). Returns the node's index; 0xFFFFFFF only when the pool
// already holds kHistoryMaxNodes nodes and none is free.
std::uint32_t HistoryA_allocNode(HistoryStore* store, std::uint16_t label, std::uint16_t frame,
                                 std::uint32_t predecessor, std::int16_t score, std::uint8_t level,
                                 const BackPointerSlot* slots, std::uint32_t slotCount);
// Collecting use (the phrase-spotting decoder) ----------------------------
// A new node from the free list, as HistoryA_allocNode writes it. When the
// list is empty, a collection over `roots` (and `predecessor`) runs first,
// and the pool grows while less than a quarter of it is free (by a quarter,
// at least the growth step; widening as HistoryA_allocNode does, converting
// the arrays among the roots' slots). 0xFFFFFFF only when the pool holds
// kHistoryMaxNodes nodes and none is free.
std::uint32_t HistoryA_takeNode(HistoryStore* store, std::uint16_t label, std::uint16_t frame,
                                std::uint32_t predecessor, std::int16_t score, std::uint8_t level,
                                const HistoryRoots& roots);
// The same when the free list holds a node (no collection needed); else
// 0xFFFFFFF with nothing changed. Inline: the decoder takes a node on most
// state changes.
inline std::uint32_t HistoryA_takeListed(HistoryStore* s, std::uint16_t label, std::uint16_t frame,
                                         std::uint32_t predecessor, std::int16_t score, std::uint8_t level) {
  if (!s || !s->listed || s->freeCount == 0 || s->keyed) return kHistoryNone32;
  const std::uint32_t node = s->freeHead;
  if (s->wide) {
    std::uint32_t pred = predecessor & kHistoryNone32;
    if (pred >= s->capacity) pred = kHistoryNone32;
    s->freeHead = s->longLinks[node] & kHistoryNone32;
    s->longLinks[node] = (std::uint32_t{level & 7u} << 28) | pred;
  } else {
    std::uint32_t pred = historyLinkFromShort(predecessor & 0x7FFFu);
    if (pred >= s->capacity) pred = kHistoryNone32;
    const std::uint32_t next = s->shortLinks[node] & 0x7FFFu;
    s->freeHead = next == kHistoryNone16 ? kHistoryNone32 : next;
    s->shortLinks[node] = static_cast<std::uint16_t>(pred == kHistoryNone32 ? kHistoryNone16 : pred);
  }
  --s->freeCount;
  s->label[node] = label;
  s->frame[node] = frame;
  s->score[node] = score;
  return node;
}
// Returns every node that no root reaches to the free list. With
// `lowestFromSlots`, that receives the lowest frame of the nodes the slots
// alone reach (65535 when none), before the further nodes are marked.
void HistoryA_collect(HistoryStore* store, const HistoryRoots& roots, std::uint16_t* lowestFromSlots);
// HistoryA_widen for a store in collecting use: the free nodes stay free.
void HistoryA_widenKeeping(HistoryStore* store, const HistoryRoots& roots);
// The frame of the node of `level` nearest the start of the chain from
// `node` (level 0 in short mode), 65535 when the chain has none.
std::uint16_t HistoryA_earliestFrameOfLevel(const HistoryStore* store, std::uint32_t node, unsigned level);
// Calls visit(label, frame) for every node of `level` along the chain from
// `node`, newest first; stops early when visit returns true, and returns
// whether it did.
template <class Visit>
bool HistoryA_anyOnChain(const HistoryStore* store, std::uint32_t node, unsigned level, Visit visit);

// Builds the alignment levels of the chain from `startNode` back to the start.
// Level l is wanted when levelLabels[l] is below 65535; out[l] then receives a
// new level (owned by the caller) of one entry per node of that level plus a
// last entry labelled levelLabels[l] that ends at `lastFrame`, else NULL (what
// out held before is overwritten, not freed). `cumulative` holds the decoder's
// running renormalisation per frame (cumulativeCount entries; NULL or frames
// past it read as 0); the level's score is cumulative[lastFrame - 1] +
// scoreOffset, and entry scores are per entry (each running total minus the
// one before it). The model level gets a states array (zeroed). Returns the
// word level's entry count (0 when it is not wanted).
std::uint32_t HistoryA_traceback(const HistoryStore* store, std::uint32_t startNode,
                                 const std::uint16_t levelLabels[kAlignLevels], alignTrace* out[kAlignLevels],
                                 std::uint16_t firstFrame, std::uint16_t lastFrame,
                                 const std::uint32_t* cumulative, std::uint32_t cumulativeCount,
                                 std::uint32_t scoreOffset);
// Frame renumbering of long spotting runs: the lowest frame of a live (not
// free) node, 65535 when none is live; and the subtraction of `shift` from the
// frame of every live node, with 0 as floor.
std::uint16_t HistoryA_lowestLiveFrame(const HistoryStore* store);
void HistoryA_shiftFrames(HistoryStore* store, std::uint32_t shift);

template <class Visit>
bool HistoryA_anyOnChain(const HistoryStore* store, std::uint32_t node, unsigned level, Visit visit) {
  if (!store) return false;
  for (std::uint32_t steps = 0; node < store->capacity && steps < store->capacity; ++steps) {
    std::uint32_t next;
    unsigned l;
    if (store->wide) {
      next = store->longLinks[node] & kHistoryNone32;
      l = (store->longLinks[node] >> 28) & 7u;
    } else {
      next = store->shortLinks[node] & 0x7FFFu;
      l = 0;
    }
    if (l == level && visit(store->label[node], store->frame[node])) return true;
    node = next;
  }
  return false;
}

// Variant B ------------------------------------------------------------------
// As variant A, with a path key per node, no separate widening (allocation
// widens, converting every back-pointer array of the decoder given in
// `slots`) and no states array on the model level. Path key of a new node: a
// word node (level 0) gets (predecessor's key x 7919 + label + 1) mod 65536,
// or label + 1 without predecessor; a node of another level copies its
// predecessor's key, or 0 without predecessor.

HistoryStore* createHistoryB(std::uint32_t growthStep, std::uint32_t capacity, std::uint8_t shortLinks);
void destroyHistoryB(HistoryStore* store);
void HistoryB_markAllFree(HistoryStore* store);
void HistoryB_markChain(HistoryStore* store, std::uint32_t node);
void HistoryB_reset(HistoryStore* store, std::uint8_t release);
std::uint32_t HistoryB_allocNode(HistoryStore* store, std::uint16_t label, std::uint16_t frame,
                                 std::uint32_t predecessor, std::int16_t score, std::uint8_t level,
                                 const BackPointerSlot* slots, std::uint32_t slotCount);
std::uint32_t HistoryB_traceback(const HistoryStore* store, std::uint32_t startNode,
                                 const std::uint16_t levelLabels[kAlignLevels], alignTrace* out[kAlignLevels],
                                 std::uint16_t firstFrame, std::uint16_t lastFrame,
                                 const std::uint32_t* cumulative, std::uint32_t cumulativeCount,
                                 std::uint32_t scoreOffset);
// The path key of a node, 0 for none or a value past the pool.
std::uint16_t HistoryB_nodeKey(const HistoryStore* store, std::uint32_t node);

}  // namespace kvr
