/*
 * Exercises a growing pool of linked history nodes through a table of function pointers, so that
 * most test bodies run on both variant A and variant B. Nodes are recorded with a predecessor
 * link, a traceback turns the chain behind a node into per-level alignments, and marking decides
 * which nodes may be handed out again. Links start as 16 or 32 bits wide, and several tests check
 * that widening converts the store and the caller's back-pointer arrays together. Expected values
 * come from hand-worked totals, from a parent map kept by the test, or from a second store that
 * reclaims on every frame. Reclaiming has a required order: mark everything free first, then mark
 * each chain that must survive.
 */
#include "recog/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "platform/platform.h"

namespace kvr {
namespace {

// The link value for "no predecessor" in 32-bit form. It fits in the low 28 bits of a long link,
// so it can be combined with a level in the bits above without either disturbing the other.
constexpr std::uint32_t kNone = kHistoryNone32;

// The operations both variants share, so one test covers both.
struct Variant {
  const char* name;
  // True when the variant stores a path key per node. Tests use it to decide whether pathKey must
  // exist, how many back-pointer slots to pass, and whether the model level carries a states array
  // (which the unkeyed variant alone provides).
  bool keyed;
  HistoryStore* (*create)(std::uint32_t, std::uint32_t, std::uint8_t);
  void (*destroy)(HistoryStore*);
  void (*markAllFree)(HistoryStore*);
  void (*markChain)(HistoryStore*, std::uint32_t);
  void (*reset)(HistoryStore*, std::uint8_t);
  // Arguments are label, frame, predecessor, score and level, then the caller's back-pointer
  // arrays with their count. Those arrays are passed on each allocation because any allocation can
  // grow the pool far enough to widen the links, and the arrays must then change width too.
  std::uint32_t (*alloc)(HistoryStore*, std::uint16_t, std::uint16_t, std::uint32_t, std::int16_t, std::uint8_t,
                         const BackPointerSlot*, std::uint32_t);
  // Arguments are the start node, the closing label per level, the outputs, first and last frame,
  // the cumulative array with its length, and the score offset. The result is the number of
  // entries at the word level.
  std::uint32_t (*traceback)(const HistoryStore*, std::uint32_t, const std::uint16_t*, alignTrace**, std::uint16_t,
                             std::uint16_t, const std::uint32_t*, std::uint32_t, std::uint32_t);
};

const Variant kA{"A",           false,          createHistoryA,     destroyHistoryA,   HistoryA_markAllFree,
                 HistoryA_markChain, HistoryA_reset, HistoryA_allocNode, HistoryA_traceback};
const Variant kB{"B",           true,           createHistoryB,     destroyHistoryB,   HistoryB_markAllFree,
                 HistoryB_markChain, HistoryB_reset, HistoryB_allocNode, HistoryB_traceback};
const Variant* const kVariants[] = {&kA, &kB};

// The free mark sits in the top bit of the link itself, so the array to test depends on the
// store's current width. The width is read at each call since a store may widen between two calls.
bool nodeFree(const HistoryStore* s, std::uint32_t n) {
  return s->wide ? (s->longLinks[n] & kLongFreeMark) != 0 : (s->shortLinks[n] & kShortFreeMark) != 0;
}

// Strips the free mark, and in a long link the level too, so a freed node still shows its stored
// predecessor. A short link goes through historyLinkFromShort, so "none" reads as kNone at either
// width and tests can compare one value.
std::uint32_t nodePred(const HistoryStore* s, std::uint32_t n) {
  return s->wide ? s->longLinks[n] & 0x0FFFFFFF : historyLinkFromShort(s->shortLinks[n] & 0x7FFF);
}

// Shorthand for tests that hold no back-pointer arrays: it passes a null slot list with count 0.
// Tests in which the pool widens while a decoder array is alive call v.alloc directly.
std::uint32_t alloc(const Variant& v, HistoryStore* s, std::uint16_t label, std::uint16_t frame, std::uint32_t pred,
                    std::int16_t score = 0, std::uint8_t level = 0) {
  return v.alloc(s, label, frame, pred, score, level, nullptr, 0);
}

// Clears each pointer after freeing its level, so the same array can go to another traceback or be
// freed again without keeping stale pointers.
void freeLevels(alignTrace* out[kAlignLevels]) {
  for (unsigned l = 0; l < kAlignLevels; ++l) {
    freeAlignmentLevel(out[l]);
    out[l] = nullptr;
  }
}

// ---------------------------------------------------------------------------

TEST(HistoryStore, CreationPicksLinkWidthAndStartsEveryNodeFree) {
  struct Case {
    std::uint32_t capacity;
    std::uint8_t shortFlag;
    bool wide;
  };
  // The short flag is a request that capacity can overrule. A pool of 32766 nodes still takes
  // short links, while 32767 nodes force long ones because 32767 is the short "none". With
  // capacity 0 the flag alone decides, and the choice must be remembered although no arrays exist
  // yet.
  const Case cases[] = {{100, 1, false}, {100, 0, true}, {32766, 1, false}, {32767, 1, true}, {0, 1, false},
                        {0, 0, true}};
  for (const Variant* v : kVariants) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v->name) + " capacity " + std::to_string(c.capacity) + " short " +
                   std::to_string(c.shortFlag));
      HistoryStore* s = v->create(100, c.capacity, c.shortFlag);
      EXPECT_EQ(s->capacity, c.capacity);
      EXPECT_EQ(s->growthStep, 100u);
      EXPECT_EQ(s->cursor, 0u);
      EXPECT_EQ(s->wide != 0, c.wide);
      const bool arrays = c.capacity > 0;
      EXPECT_EQ(s->label != nullptr, arrays);
      EXPECT_EQ(s->score != nullptr, arrays);
      EXPECT_EQ(s->frame != nullptr, arrays);
      EXPECT_EQ(s->pathKey != nullptr, arrays && v->keyed);
      EXPECT_EQ(s->shortLinks != nullptr, arrays && !c.wide);
      EXPECT_EQ(s->longLinks != nullptr, arrays && c.wide);
      for (std::uint32_t i = 0; i < c.capacity; ++i) {
        if (c.wide) {
          // A new node has just the free mark set and zero in its predecessor bits. This differs
          // from nodes added by growth, which are all ones, so a link is meaningful only once its
          // node has been allocated.
          ASSERT_EQ(s->longLinks[i], 0x80000000u) << i;
        } else {
          ASSERT_EQ(s->shortLinks[i], 0x8000) << i;
        }
        ASSERT_EQ(s->label[i], 0);
        ASSERT_EQ(s->score[i], 0);
        ASSERT_EQ(s->frame[i], 0);
        if (v->keyed) {
          ASSERT_EQ(s->pathKey[i], 0);
        }
      }
      v->destroy(s);
    }
  }
  destroyHistoryA(nullptr);
  destroyHistoryB(nullptr);
}

TEST(HistoryStore, FullStoreOf100GrowsTo200AndReturnsNode100) {
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long"));
      HistoryStore* s = v->create(100, 100, shortFlag);
      for (std::uint32_t i = 0; i < 100; ++i) {
        const std::uint32_t pred = i == 0 ? kNone : i - 1;
        // Label, frame and score all depend on i, so an entry lost or moved while the pool grows
        // shows up as a mismatch at its own index.
        ASSERT_EQ(alloc(*v, s, static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(i), pred,
                        static_cast<std::int16_t>(-static_cast<int>(i))),
                  i);
      }
      EXPECT_EQ(s->capacity, 100u);
      // All 100 nodes are taken, so this call adds one growth step of 100 and returns the first
      // new node. Predecessor 99 is the last old node and must still be valid after the growth.
      EXPECT_EQ(alloc(*v, s, 7, 200, 99, -5), 100u);
      EXPECT_EQ(s->capacity, 200u);
      // The cursor rests on the node just handed out, not on the one after it. The next search
      // moves on from there, which is why the last allocation of this test yields 101.
      EXPECT_EQ(s->cursor, 100u);
      for (std::uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(s->label[i], 1000 + i);
        ASSERT_EQ(s->frame[i], i);
        ASSERT_EQ(s->score[i], -static_cast<int>(i));
        ASSERT_FALSE(nodeFree(s, i));
        ASSERT_EQ(nodePred(s, i), i == 0 ? kNone : i - 1);
      }
      EXPECT_EQ(s->label[100], 7);
      EXPECT_EQ(s->frame[100], 200);
      EXPECT_EQ(s->score[100], -5);
      EXPECT_EQ(nodePred(s, 100), 99u);
      EXPECT_FALSE(nodeFree(s, 100));
      for (std::uint32_t i = 101; i < 200; ++i) {
        // Nodes added by growth are all ones: free, no predecessor.
        if (shortFlag) {
          ASSERT_EQ(s->shortLinks[i], 0xFFFF) << i;
        } else {
          ASSERT_EQ(s->longLinks[i], 0xFFFFFFFFu) << i;
        }
      }
      EXPECT_EQ(alloc(*v, s, 8, 201, 100), 101u);
      v->destroy(s);
    }
  }
}

TEST(HistoryStore, AllocationSearchesFromTheCursorThenWrapsToTheStart) {
  for (const Variant* v : kVariants) {
    SCOPED_TRACE(v->name);
    HistoryStore* s = v->create(10, 10, 1);
    // Nodes 0..9; the chain 9 -> 7 -> 2 is the only one kept.
    for (std::uint32_t i = 0; i < 10; ++i) {
      // Node 9 links to 7, node 7 links to 2, and the others have no predecessor. Marking from 9
      // therefore keeps 9, 7 and 2 and leaves seven nodes free.
      const std::uint32_t pred = i == 9 ? 7 : i == 7 ? 2 : kNone;
      ASSERT_EQ(alloc(*v, s, 1, 1, pred), i);
    }
    v->markAllFree(s);
    v->markChain(s, 9);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(nodeFree(s, i), i != 9 && i != 7 && i != 2) << i;
    // The cursor is at 9 (taken), so the search wraps to 0 and then walks on.
    const std::uint32_t expected[] = {0, 1, 3, 4, 5, 6, 8, 10};
    // The first seven values are the free nodes in rising order, skipping 2, 7 and 9. The eighth
    // request finds nothing free, so the pool grows from 10 to 20 and node 10 is returned.
    for (std::uint32_t e : expected) EXPECT_EQ(alloc(*v, s, 2, 2, kNone), e);
    EXPECT_EQ(s->capacity, 20u);
    v->destroy(s);
  }
}

TEST(HistoryStore, GrowthStepOfZeroStillAddsANode) {
  // With one node and a step of 0, the second and third requests must each add one node
  // themselves, taking the capacity from 1 to 3. Growing by the bare step would leave the pool
  // full and the request without a node.
  HistoryStore* s = createHistoryA(0, 1, 1);
  EXPECT_EQ(HistoryA_allocNode(s, 1, 1, kNone, 0, 0, nullptr, 0), 0u);
  EXPECT_EQ(HistoryA_allocNode(s, 1, 1, 0, 0, 0, nullptr, 0), 1u);
  EXPECT_EQ(HistoryA_allocNode(s, 1, 1, 1, 0, 0, nullptr, 0), 2u);
  EXPECT_EQ(s->capacity, 3u);
  destroyHistoryA(s);
}

TEST(HistoryStore, ResetMarksEverythingFreeOrReleasesTheArraysAndKeepsTheLinkWidth) {
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long"));
      HistoryStore* s = v->create(100, 100, shortFlag);
      // 150 requests on 100 nodes cause one growth to 200, so the reset below has to cover nodes
      // from growth as well as those made at creation. The last node handed out is 149.
      for (int i = 0; i < 150; ++i) alloc(*v, s, 3, 4, kNone);
      EXPECT_EQ(s->cursor, 149u);
      // With argument 0 the arrays and the grown capacity stay. The nodes are marked free and the
      // cursor returns to 0, so the next allocation starts again at node 0.
      v->reset(s, 0);
      EXPECT_EQ(s->capacity, 200u);
      EXPECT_EQ(s->cursor, 0u);
      for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(nodeFree(s, i)) << i;
      EXPECT_EQ(alloc(*v, s, 3, 4, kNone), 0u);

      // Saved before the releasing reset because the width has to outlive the link arrays: with
      // both link pointers null, this field alone tells the next growth which array to create.
      const std::uint8_t wide = s->wide;
      v->reset(s, 1);
      EXPECT_EQ(s->capacity, 0u);
      EXPECT_EQ(s->cursor, 0u);
      EXPECT_EQ(s->label, nullptr);
      EXPECT_EQ(s->pathKey, nullptr);
      EXPECT_EQ(s->score, nullptr);
      EXPECT_EQ(s->frame, nullptr);
      EXPECT_EQ(s->shortLinks, nullptr);
      EXPECT_EQ(s->longLinks, nullptr);
      EXPECT_EQ(s->wide, wide);
      // A released store grows again from nothing.
      EXPECT_EQ(alloc(*v, s, 5, 6, kNone), 0u);
      // Capacity 0 plus one growth step of 100. The step passed at creation is kept through the
      // release as well.
      EXPECT_EQ(s->capacity, 100u);
      EXPECT_EQ(s->wide, wide);
      EXPECT_EQ((s->shortLinks != nullptr), !wide);
      EXPECT_EQ(alloc(*v, s, 5, 7, 0), 1u);
      EXPECT_EQ(nodePred(s, 1), 0u);
      v->destroy(s);
    }
  }
}

TEST(HistoryStore, PredecessorOutsideThePoolIsStoredAsNone) {
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long"));
      HistoryStore* s = v->create(100, 10, shortFlag);
      // Three of these are "none" patterns, while 10 and 50 are plain indices at or past the
      // capacity of 10. Five allocations fit in the pool, so it does not grow and 10 stays out of
      // range throughout.
      const std::uint32_t preds[] = {kNone, kHistoryNone16, 10, 50, 0xFFFFFFFFu};
      for (std::uint32_t p : preds) {
        const std::uint32_t n = alloc(*v, s, 1, 1, p);
        EXPECT_EQ(nodePred(s, n), kNone) << p;
        if (shortFlag) {
          EXPECT_EQ(s->shortLinks[n], kHistoryNone16) << p;
        } else {
          EXPECT_EQ(s->longLinks[n] & 0x0FFFFFFF, kNone) << p;
        }
      }
      v->destroy(s);
    }
  }
}

TEST(HistoryStore, LongLinksCarryTheLevelShortLinksDoNot) {
  HistoryStore* wide = createHistoryA(100, 100, 0);
  HistoryStore* narrow = createHistoryA(100, 100, 1);
  // The level occupies bits 28 to 30 of a long link, below the free mark in bit 31, which leaves
  // room for the values 0 to 7. A short link has no spare bits, so the narrow store gives the same
  // link for each level.
  for (std::uint8_t level = 0; level < 8; ++level) {
    const std::uint32_t a = HistoryA_allocNode(wide, 1, 1, kNone, 0, level, nullptr, 0);
    EXPECT_EQ(wide->longLinks[a], (std::uint32_t{level} << 28) | kNone);
    const std::uint32_t b = HistoryA_allocNode(narrow, 1, 1, kNone, 0, level, nullptr, 0);
    EXPECT_EQ(narrow->shortLinks[b], kHistoryNone16);
  }
  // Only the low three bits of the level are kept.
  const std::uint32_t c = HistoryA_allocNode(wide, 1, 1, 3, 0, 9, nullptr, 0);
  // Level 9 is binary 1001, so 001 remains and the link carries level 1. Without the mask, the
  // fourth bit would land in the free mark and the new node would look free at once.
  EXPECT_EQ(wide->longLinks[c], (1u << 28) | 3u);
  destroyHistoryA(wide);
  destroyHistoryA(narrow);
}

// ---------------------------------------------------------------------------
// Reclaiming: against reachability computed from the test's own record of
// every node's predecessor.

TEST(HistoryStore, ReclaimFreesExactlyTheNodesNoLiveChainReaches) {
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long") + " seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Starting from capacity 0 with a step of 7 makes the pool grow many times per round, so
        // chains run across nodes that came from different growth steps.
        HistoryStore* s = v->create(7, 0, shortFlag);
        std::map<std::uint32_t, std::uint32_t> parent;  // node -> predecessor, for live nodes
        std::vector<std::uint32_t> live;
        for (int round = 0; round < 4; ++round) {
          const int adds = 50 + static_cast<int>(rng() % 200);
          for (int k = 0; k < adds; ++k) {
            std::uint32_t pred = kNone;
            // About four nodes in five extend a random live node, so chains branch and share
            // tails. The rest start new chains, as does the first node while nothing is live.
            if (!live.empty() && rng() % 5 != 0) pred = live[rng() % live.size()];
            const std::uint32_t n = alloc(*v, s, 1, 1, pred);
            ASSERT_LT(n, s->capacity);
            // The parent map holds exactly the nodes considered live, so finding n in it would
            // mean that the store gave away a node that a chain still needs.
            ASSERT_EQ(parent.count(n), 0u) << "node " << n << " handed out while live";
            parent[n] = pred;
            live.push_back(n);
          }
          // Some live tokens survive the frame.
          std::vector<std::uint32_t> heads;
          for (std::uint32_t n : live) {
            if (rng() % 10 == 0) heads.push_back(n);
          }
          heads.push_back(kNone);  // a token without history marks nothing
          std::set<std::uint32_t> reach;
          for (std::uint32_t h : heads) {
            // Follows the test's own parent record rather than the store's links. The walk stops
            // at the first node already in the set, because whatever lies behind that node was
            // added when it was first reached.
            for (std::uint32_t n = h; n != kNone && reach.insert(n).second; n = parent.at(n)) {
            }
          }
          v->markAllFree(s);
          // Marking must follow markAllFree, which sets the free mark on every node; each walk
          // then clears it along one chain. In the other order the kept chains would be freed
          // again.
          for (std::uint32_t h : heads) v->markChain(s, h);
          for (std::uint32_t i = 0; i < s->capacity; ++i) {
            ASSERT_EQ(nodeFree(s, i), reach.count(i) == 0) << "node " << i;
          }
          // Later allocations reuse exactly the unmarked nodes before the pool grows.
          std::map<std::uint32_t, std::uint32_t> kept;
          for (std::uint32_t n : reach) kept[n] = parent.at(n);
          // Freed nodes are dropped from the record before allocation resumes. Otherwise their
          // legitimate reuse would trip the "handed out while live" check in the next round.
          parent = kept;
          live.assign(reach.begin(), reach.end());
          const std::uint32_t freeCount = s->capacity - static_cast<std::uint32_t>(reach.size());
          std::set<std::uint32_t> reused;
          for (std::uint32_t k = 0; k < freeCount; ++k) {
            const std::uint32_t n = alloc(*v, s, 2, 2, kNone);
            ASSERT_EQ(reach.count(n), 0u);
            // A second insert of the same number would mean one free node was handed out twice.
            // Together with the loop count, this shows that each unmarked node is used exactly
            // once.
            ASSERT_TRUE(reused.insert(n).second);
            parent[n] = kNone;
            live.push_back(n);
          }
          const std::uint32_t capacity = s->capacity;
          const std::uint32_t grown = alloc(*v, s, 2, 2, kNone);
          // All free nodes are used up now, so this request must grow the pool. The first added
          // node has the old capacity as its index, which is why that value is saved before the
          // call.
          ASSERT_EQ(grown, capacity);
          parent[grown] = kNone;
          live.push_back(grown);
        }
        v->destroy(s);
      }
    }
  }
}

TEST(HistoryStore, WalksOverACorruptLoopEndWithinTheCapacity) {
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long"));
      HistoryStore* s = v->create(100, 3, shortFlag);
      alloc(*v, s, 10, 1, kNone);
      alloc(*v, s, 11, 2, 0);
      alloc(*v, s, 12, 3, 1);
      // Corrupt: node 0 points at node 2, closing a loop 2 -> 1 -> 0 -> 2.
      if (shortFlag) {
        s->shortLinks[0] = 2;
      } else {
        s->longLinks[0] = 2;
      }
      v->markAllFree(s);
      v->markChain(s, 2);
      for (std::uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(nodeFree(s, i));

      // Only the word level has a closing label, so the other levels produce no output and the
      // returned count describes the whole walk.
      const std::uint16_t labels[kAlignLevels] = {99, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
      alignTrace* out[kAlignLevels] = {};
      // In a loop no link ever says "none", so the walk has to be bounded by the number of nodes.
      // With capacity 3 it visits 2, 1 and 0 once each and then stops.
      EXPECT_EQ(v->traceback(s, 2, labels, out, 0, 5, nullptr, 0, 0), 4u);  // three nodes + the closing entry
      ASSERT_NE(out[kAlignWord], nullptr);
      EXPECT_EQ(out[kAlignWord]->labelIndex[3], 99);
      EXPECT_EQ(out[kAlignWord]->labelIndex[2], 12);
      EXPECT_EQ(out[kAlignWord]->labelIndex[1], 11);
      EXPECT_EQ(out[kAlignWord]->labelIndex[0], 10);
      freeLevels(out);

      // A link past the pool ends the chain.
      if (shortFlag) {
        // Index 3 equals the capacity, the smallest value that is out of range. The long case uses
        // an index far outside the pool, with level 0 in its upper bits.
        s->shortLinks[1] = 3;
      } else {
        s->longLinks[1] = 0x0ABCDEF;
      }
      // Nodes 2 and 1 plus the closing entry give 3. Node 0 is no longer reached, so the marking
      // below leaves it free.
      EXPECT_EQ(v->traceback(s, 2, labels, out, 0, 5, nullptr, 0, 0), 3u);
      freeLevels(out);
      v->markAllFree(s);
      v->markChain(s, 2);
      EXPECT_TRUE(nodeFree(s, 0));
      v->destroy(s);
    }
  }
}

// ---------------------------------------------------------------------------
// Widening.

struct DecoderArrays {
  // Holds decoder link arrays at both widths, of which one per pair is in use. Construction fills
  // the 16-bit arrays; when the store widens it frees them, sets the pointers to null and puts new
  // arrays in the 32-bit pointers.
  std::uint16_t* state16 = nullptr;
  std::uint32_t* state32 = nullptr;
  std::uint16_t* recurrent16 = nullptr;
  std::uint32_t* recurrent32 = nullptr;
  DecoderArrays(const std::vector<std::uint16_t>& s, const std::vector<std::uint16_t>& r) {
    state16 = DBAllocArray<std::uint16_t>(s.size());
    std::copy(s.begin(), s.end(), state16);
    recurrent16 = DBAllocArray<std::uint16_t>(r.size());
    std::copy(r.begin(), r.end(), recurrent16);
    // A slot stores the addresses of the two pointers, not the pointers themselves, so the store
    // can replace the arrays in place. The slots therefore point into this object and are valid
    // only while it lives at the same address.
    slots[0] = {&state16, &state32, static_cast<std::uint32_t>(s.size())};
    slots[1] = {&recurrent16, &recurrent32, static_cast<std::uint32_t>(r.size())};
  }
  ~DecoderArrays() {
    // Both widths are released here, since the object owns whichever arrays the store left behind,
    // whether or not a widening took place.
    DBFree(state16);
    DBFree(state32);
    DBFree(recurrent16);
    DBFree(recurrent32);
  }
  // A copy would hold slots that point into the source object, and both destructors would free the
  // same arrays, so copying is ruled out.
  DecoderArrays(const DecoderArrays&) = delete;
  DecoderArrays& operator=(const DecoderArrays&) = delete;
  BackPointerSlot slots[2];
};

// Expects state arrays that were built as 0, 17, 32766 and two values that are not nodes, and
// recurrent arrays built as one such value followed by 5. Callers have to use that layout.
void expectConverted(const DecoderArrays& d) {
  EXPECT_EQ(d.state16, nullptr);
  EXPECT_EQ(d.recurrent16, nullptr);
  // A fatal assertion leaves only this helper, not the calling test. It still has to come before
  // the reads below, which would otherwise go through a null pointer.
  ASSERT_NE(d.state32, nullptr);
  ASSERT_NE(d.recurrent32, nullptr);
  const std::uint32_t state[] = {0, 17, 32766, kNone, kNone};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.state32[i], state[i]) << i;
  EXPECT_EQ(d.recurrent32[0], kNone);
  EXPECT_EQ(d.recurrent32[1], 5u);
}

TEST(HistoryStore, GrowthTo32767NodesWidensKeepingEveryPredecessor) {
  for (const Variant* v : kVariants) {
    // The first value is the newest node, a real predecessor. The second is the short "none",
    // which becomes a possible index once the pool is larger, so its meaning has to be settled by
    // the width the store had when the call began.
    for (std::uint32_t newPred : {32699u, kHistoryNone16}) {
      SCOPED_TRACE(std::string(v->name) + " new predecessor " + std::to_string(newPred));
      // The next growth would give 32700 + 100 = 32800 nodes. That is beyond what short links can
      // number, so the same allocation has to both grow and widen.
      HistoryStore* s = v->create(100, 32700, 1);
      ASSERT_FALSE(s->wide);
      // General decoder: two N-best copies, each with a state and a recurrent array.
      DecoderArrays copy0({0, 17, 32766, 32767, 0x8005}, {32767, 5});
      DecoderArrays copy1({0, 17, 32766, 32767, 0xFFFF}, {0xFFFF, 5});
      const BackPointerSlot slots[4] = {copy0.slots[0], copy0.slots[1], copy1.slots[0], copy1.slots[1]};
      // The keyed variant receives both copies, the other one only the first. That leaves copy1 as
      // a control: arrays not passed to the store must keep their 16-bit form.
      const std::uint32_t slotCount = v->keyed ? 4 : 2;
      for (std::uint32_t i = 0; i < 32700; ++i) {
        ASSERT_EQ(v->alloc(s, static_cast<std::uint16_t>(i % 50), static_cast<std::uint16_t>(i), i == 0 ? kNone : i - 1,
                           0, 0, slots, slotCount),
                  i);
      }
      std::vector<std::uint16_t> keysBefore;
      // Copies the keys because the growth may move the pathKey array. Widening affects links
      // only, so the keys must be the same afterwards.
      if (v->keyed) keysBefore.assign(s->pathKey, s->pathKey + 32700);
      ASSERT_FALSE(s->wide);
      EXPECT_EQ(copy0.state16[2], 32766);  // untouched until the pool widens

      // This call does everything at once: it finds the pool full, grows it, converts links and
      // caller arrays, and records the new node. Frame 40000 also shows that frames use the full
      // 16 bits.
      const std::uint32_t n = v->alloc(s, 3, 40000, newPred, -9, 0, slots, slotCount);
      EXPECT_EQ(n, 32700u);
      EXPECT_TRUE(s->wide);
      EXPECT_EQ(s->shortLinks, nullptr);
      ASSERT_NE(s->longLinks, nullptr);
      EXPECT_EQ(s->capacity, 32800u);
      EXPECT_EQ(s->longLinks[0], kNone);  // short "none" became the long one, level 0, not free
      for (std::uint32_t i = 1; i < 32700; ++i) ASSERT_EQ(s->longLinks[i], i - 1) << i;
      // The short "none" is 32767, which is less than the new capacity of 32800. Checked against
      // the grown pool it would pass as a link to an unused node, so the stored link must be
      // kNone.
      EXPECT_EQ(s->longLinks[32700], newPred == 32699u ? 32699u : kNone);
      for (std::uint32_t i = 32701; i < 32800; ++i) ASSERT_EQ(s->longLinks[i], 0xFFFFFFFFu) << i;
      if (v->keyed) {
        for (std::uint32_t i = 0; i < 32700; ++i) ASSERT_EQ(s->pathKey[i], keysBefore[i]) << i;
      }
      expectConverted(copy0);
      if (v->keyed) {
        expectConverted(copy1);
      } else {
        EXPECT_NE(copy1.state16, nullptr);  // not given to the store
      }
      // The next allocation writes long links with the level.
      EXPECT_EQ(v->alloc(s, 4, 40001, 32700, 0, 2, slots, slotCount), 32701u);
      // Level 2 goes into the bits above the index, so the link is 0x20000000 combined with 32700.
      // The same call before widening would have dropped the level.
      EXPECT_EQ(s->longLinks[32701], (2u << 28) | 32700u);
      v->destroy(s);
    }
  }
}

TEST(HistoryStore, SeparateWideningConvertsLinksAndDecoderArraysOnce) {
  HistoryStore* s = createHistoryA(100, 10, 1);
  // Two separate chains, 2 to 1 to 0 and 4 to 3, so the conversion meets both real links and
  // "none" among the used nodes.
  const std::uint32_t preds[] = {kNone, 0, 1, kNone, 3};
  for (std::uint32_t i = 0; i < 5; ++i) HistoryA_allocNode(s, 1, 1, preds[i], 0, 0, nullptr, 0);
  DecoderArrays d({0, 17, 32766, 32767, 0x8001}, {32767, 5});
  // Widening on its own does not add nodes: the capacity stays at 10 while the link array and the
  // two given arrays change width.
  HistoryA_widen(s, d.slots, 2);
  EXPECT_TRUE(s->wide);
  EXPECT_EQ(s->shortLinks, nullptr);
  EXPECT_EQ(s->capacity, 10u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(s->longLinks[i], preds[i]) << i;
  // Free nodes and "none" alike become "none", not free, until the next reclaim.
  for (std::uint32_t i = 5; i < 10; ++i) EXPECT_EQ(s->longLinks[i], kNone) << i;
  expectConverted(d);

  // Already long: nothing changes, neither the store nor 16-bit arrays given now.
  std::uint32_t* before = d.state32;
  std::uint16_t* late16 = DBAllocArray<std::uint16_t>(2);
  std::uint32_t* late32 = nullptr;
  const BackPointerSlot late{&late16, &late32, 2};
  // The early return on a wide store covers the slots too, so an array handed over now is neither
  // converted nor freed. It still belongs to the test, which frees it below.
  HistoryA_widen(s, &late, 1);
  EXPECT_EQ(d.state32, before);
  EXPECT_NE(late16, nullptr);
  EXPECT_EQ(late32, nullptr);
  DBFree(late16);

  // Widening never reverses, not even through a releasing reset.
  HistoryA_reset(s, 1);
  // The store was created with short links, yet after the release it allocates long ones, as the
  // stored level 1 shows. Falling back to short links would break the caller's arrays, which are
  // already 32 bits wide.
  EXPECT_EQ(HistoryA_allocNode(s, 1, 1, kNone, 0, 1, nullptr, 0), 0u);
  ASSERT_NE(s->longLinks, nullptr);
  EXPECT_EQ(s->longLinks[0], (1u << 28) | kNone);
  destroyHistoryA(s);
}

TEST(HistoryStore, LinkFromShortKeepsNodesAndTurnsEverythingElseIntoNone) {
  EXPECT_EQ(historyLinkFromShort(0), 0u);
  // 32766 is the largest node a short link can name. The next value is "none", and anything with
  // the top bit set is not a node either.
  EXPECT_EQ(historyLinkFromShort(32766), 32766u);
  EXPECT_EQ(historyLinkFromShort(32767), kNone);
  EXPECT_EQ(historyLinkFromShort(0x8000), kNone);
  EXPECT_EQ(historyLinkFromShort(0xFFFF), kNone);
}

// ---------------------------------------------------------------------------
// Traceback.

TEST(HistoryStore, TracebackWithoutPredecessorGivesOneEntryPerWantedLevel) {
  std::uint32_t cumulative[20];
  // Entry f holds the sum up to and including frame f, so the value before frame f is found at
  // index f - 1. For frame 20 that is cumulative[19] = 200.
  for (std::uint32_t f = 0; f < 20; ++f) cumulative[f] = 10 * (f + 1);
  struct Case {
    std::uint16_t lastFrame;
    bool withCumulative;
    std::int32_t closing;  // cumulative[last - 1] + offset
  };
  // With last frame 0 there is no entry at index -1, so the sum counts as 0 and the closing score
  // is the offset 5 alone. A missing cumulative array gives the same result at any last frame.
  const Case cases[] = {{20, true, 200 + 5}, {0, true, 5}, {20, false, 5}, {1, true, 10 + 5}};
  for (const Variant* v : kVariants) {
    for (std::uint8_t shortFlag : {1, 0}) {
      HistoryStore* s = v->create(100, 100, shortFlag);
      alloc(*v, s, 1, 1, kNone);  // a node the traceback must not reach
      for (std::uint32_t start : {kNone, kHistoryNone16, 0xFFFFFFFFu}) {
        if (!shortFlag && start == kHistoryNone16) continue;  // a node index in a long store
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(v->name) + (shortFlag ? " short" : " long") + " start " + std::to_string(start) +
                       " last " + std::to_string(c.lastFrame));
          const std::uint16_t labels[kAlignLevels] = {7, kNoLevelLabel, 9, 65534};
          // Left uninitialised on purpose of the call below: traceback must write each output,
          // with null for a level whose label is kNoLevelLabel.
          alignTrace* out[kAlignLevels];
          const std::uint32_t words = v->traceback(s, start, labels, out, 3, c.lastFrame,
                                                   c.withCumulative ? cumulative : nullptr, 20, 5);
          EXPECT_EQ(words, 1u);
          EXPECT_EQ(out[kAlignPhone], nullptr);
          for (unsigned l : {kAlignWord, kAlignModel, kAlignFourth}) {
            const alignTrace* t = out[l];
            ASSERT_NE(t, nullptr) << l;
            EXPECT_EQ(t->count, 1u);
            // With no nodes on the path, the single entry is the closing one. Its label comes from
            // the caller's list and it spans the range from first to last frame, here 3 to last.
            EXPECT_EQ(t->labelIndex[0], labels[l]);
            EXPECT_EQ(t->labelText[0], nullptr);
            EXPECT_EQ(t->startFrame[0], 3);
            EXPECT_EQ(t->endFrame[0], c.lastFrame);
            EXPECT_EQ(t->scores[0], c.closing);
            EXPECT_EQ(t->score, c.closing);
            EXPECT_EQ(t->finalScore, 0);
            EXPECT_EQ(t->avgPosterior, 0.0);
            EXPECT_EQ(t->states != nullptr, !v->keyed && l == kAlignModel);
          }
          freeLevels(out);
        }
      }
      v->destroy(s);
    }
  }
}

TEST(HistoryStore, TracebackWithNoWordLevelReturnsZero) {
  HistoryStore* s = createHistoryA(100, 100, 0);
  const std::uint32_t n = HistoryA_allocNode(s, 4, 2, kNone, 0, 1, nullptr, 0);
  const std::uint16_t labels[kAlignLevels] = {kNoLevelLabel, 8, kNoLevelLabel, kNoLevelLabel};
  alignTrace* out[kAlignLevels];
  // The result counts word entries, so it is 0 when no word label is given even though another
  // level is filled. Callers can't use it to tell whether there is anything to free.
  EXPECT_EQ(HistoryA_traceback(s, n, labels, out, 0, 5, nullptr, 0, 0), 0u);
  EXPECT_EQ(out[kAlignWord], nullptr);
  ASSERT_NE(out[kAlignPhone], nullptr);
  // One entry for the recorded node, whose level 1 is the phone level, and one closing entry with
  // label 8.
  EXPECT_EQ(out[kAlignPhone]->count, 2u);
  freeLevels(out);
  destroyHistoryA(s);
}

// A path as a decoder records it: a start node, then, per state left, a model
// node followed by the phone or word node of the names after that state.
struct PathNode {
  std::uint16_t label;
  std::uint16_t frame;
  std::int16_t score;
  std::uint8_t level;
};
// Scores are running values along the path, not per-node amounts, which is why they fall steadily
// and why two nodes made at the same frame carry the same score.
const PathNode kPath[] = {
    {65535, 0, 0, kAlignWord},   // start node
    {11, 4, -20, kAlignModel},   //
    {21, 4, -20, kAlignPhone},   //
    {12, 9, -50, kAlignModel},   //
    {3, 9, -50, kAlignWord},     //
    {13, 15, -70, kAlignModel},  // the token's last node
};

// One expected alignment entry. The score is the entry's own share, meaning the difference between
// its running total and that of the entry before it on the same level.
struct Entry {
  std::uint16_t label;
  std::uint16_t start;
  std::uint16_t end;
  std::int32_t score;
};

// Compares one level in path order. The closing argument is the total of the whole path, and the
// entry scores must add up to it because they are consecutive differences.
void expectLevel(const alignTrace* t, const std::vector<Entry>& want, std::int32_t closing) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, want.size());
  EXPECT_EQ(t->score, closing);
  for (std::uint32_t i = 0; i < t->count; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(t->labelIndex[i], want[i].label);
    EXPECT_EQ(t->startFrame[i], want[i].start);
    EXPECT_EQ(t->endFrame[i], want[i].end);
    EXPECT_EQ(t->scores[i], want[i].score);
    EXPECT_EQ(t->labelText[i], nullptr);
  }
}

// Hand-computed: the value before frame f is 10 f, the offset 5, so the
// closing score is 10 x 20 + 5 = 205 and a node's running total is its score
// + 10 x its frame; entries hold differences of consecutive totals.
TEST(HistoryStore, TracebackSplitsAPathIntoLevelsWithPerEntryScores) {
  std::uint32_t cumulative[20];
  for (std::uint32_t f = 0; f < 20; ++f) cumulative[f] = 10 * (f + 1);
  for (const Variant* v : kVariants) {
    SCOPED_TRACE(v->name);
    // Two nodes plus one step of 4 give exactly the six nodes of kPath, so the growth happens in
    // the middle of the chain and later links cross it.
    HistoryStore* s = v->create(4, 2, 0);  // grows while the path is recorded
    std::uint32_t last = kNone;
    for (const PathNode& p : kPath) last = alloc(*v, s, p.label, p.frame, last, p.score, p.level);
    const std::uint16_t labels[kAlignLevels] = {8, 22, 14, kNoLevelLabel};
    alignTrace* out[kAlignLevels];
    EXPECT_EQ(v->traceback(s, last, labels, out, 2, 20, cumulative, 20, 5), 3u);
    // Running totals: word 0, 40, 205; phone 20, 205; model 20, 40, 80, 205.
    expectLevel(out[kAlignWord], {{65535, 2, 0, 0}, {3, 0, 9, 40}, {8, 9, 20, 165}}, 205);
    expectLevel(out[kAlignPhone], {{21, 2, 4, 20}, {22, 4, 20, 185}}, 205);
    expectLevel(out[kAlignModel], {{11, 2, 4, 20}, {12, 4, 9, 20}, {13, 9, 15, 40}, {14, 15, 20, 125}}, 205);
    EXPECT_EQ(out[kAlignFourth], nullptr);
    ASSERT_EQ(out[kAlignModel]->states != nullptr, !v->keyed);
    if (!v->keyed) {
      for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[kAlignModel]->states[i], 0);
    }
    EXPECT_EQ(out[kAlignWord]->states, nullptr);
    freeLevels(out);

    // Without the cumulative array (a spotting search) totals are the node
    // scores alone and the closing score is the offset: the exit's score.
    EXPECT_EQ(v->traceback(s, last, labels, out, 0, 20, nullptr, 0, 100), 3u);
    // The last entry takes what remains up to the closing score: 100 - (-50) = 150 for words and
    // 100 - (-70) = 170 for models.
    expectLevel(out[kAlignWord], {{65535, 0, 0, 0}, {3, 0, 9, -50}, {8, 9, 20, 150}}, 100);
    expectLevel(out[kAlignModel], {{11, 0, 4, -20}, {12, 4, 9, -30}, {13, 9, 15, -20}, {14, 15, 20, 170}}, 100);
    freeLevels(out);
    v->destroy(s);
  }
}

// Negative renormalisation (log-likelihoods) wraps in the unsigned running
// sum; totals are read back as signed values. Reference computed from the
// rules: total(node) = score + cum(frame), total(last) = cum(last) + offset.
TEST(HistoryStore, TracebackReadsNegativeRunningSumsAsSignedTotals) {
  std::uint32_t cumulative[20];
  auto before = [](std::int64_t f) { return static_cast<std::int32_t>(-1000 * f); };
  for (std::uint32_t f = 0; f < 20; ++f) cumulative[f] = static_cast<std::uint32_t>(before(f + 1));
  // The offset is an unsigned parameter, so -300 is passed as its value modulo 2^32. Adding it to
  // the wrapped sums and reading the result as signed gives the intended negative total.
  const std::uint32_t offset = static_cast<std::uint32_t>(-300);
  HistoryStore* s = createHistoryB(100, 100, 0);
  std::uint32_t last = kNone;
  for (const PathNode& p : kPath) last = HistoryB_allocNode(s, p.label, p.frame, last, p.score, p.level, nullptr, 0);
  const std::uint16_t labels[kAlignLevels] = {8, kNoLevelLabel, 14, kNoLevelLabel};
  alignTrace* out[kAlignLevels];
  HistoryB_traceback(s, last, labels, out, 0, 20, cumulative, 20, offset);
  // This is -20000 - 300 = -20300. The word totals are 0, -9050 and -20300, so the entry scores
  // are 0, -9050 and -11250.
  const std::int32_t closing = before(20) - 300;
  const std::int32_t wordTotals[] = {0, -50 + before(9), closing};
  const std::int32_t modelTotals[] = {-20 + before(4), -50 + before(9), -70 + before(15), closing};
  ASSERT_EQ(out[kAlignWord]->count, 3u);
  ASSERT_EQ(out[kAlignModel]->count, 4u);
  EXPECT_EQ(out[kAlignWord]->score, closing);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[kAlignWord]->scores[i], wordTotals[i] - (i ? wordTotals[i - 1] : 0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[kAlignModel]->scores[i], modelTotals[i] - (i ? modelTotals[i - 1] : 0));
  freeLevels(out);
  destroyHistoryB(s);
}

TEST(HistoryStore, TracebackReadsFramesPastTheCumulativeArrayAsZero) {
  // Three entries give the sums before frames 1, 2 and 3. Frame 9 would need index 8 and frame 50
  // index 49, so the length argument has to stop both reads and the sum counts as 0.
  const std::uint32_t cumulative[3] = {10, 20, 30};
  HistoryStore* s = createHistoryA(100, 100, 1);
  const std::uint32_t a = HistoryA_allocNode(s, 1, 2, kNone, 4, 0, nullptr, 0);
  const std::uint32_t b = HistoryA_allocNode(s, 2, 9, a, 6, 0, nullptr, 0);
  const std::uint16_t labels[kAlignLevels] = {3, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
  alignTrace* out[kAlignLevels];
  EXPECT_EQ(HistoryA_traceback(s, b, labels, out, 0, 50, cumulative, 3, 1), 3u);
  // Totals: 4 + cum(2) = 24; 6 + 0 (frame 9 is past the array); closing 0 + 1.
  expectLevel(out[kAlignWord], {{1, 0, 2, 24}, {2, 2, 9, 6 - 24}, {3, 9, 50, 1 - 6}}, 1);
  freeLevels(out);
  destroyHistoryA(s);
}

TEST(HistoryStore, ShortStoreTracesEveryNodeAsAWordNode) {
  for (const Variant* v : kVariants) {
    SCOPED_TRACE(v->name);
    HistoryStore* s = v->create(100, 100, 1);
    std::uint32_t last = kNone;
    for (const PathNode& p : kPath) last = alloc(*v, s, p.label, p.frame, last, p.score, p.level);
    const std::uint16_t labels[kAlignLevels] = {8, 22, 14, 30};
    alignTrace* out[kAlignLevels];
    // Six nodes plus the closing entry. Short links hold no level, so the model and phone nodes of
    // the path are counted as words, and the three other levels receive just their closing entry.
    EXPECT_EQ(v->traceback(s, last, labels, out, 0, 20, nullptr, 0, 0), 7u);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out[kAlignWord]->labelIndex[i], kPath[i].label);
    for (unsigned l : {kAlignPhone, kAlignModel, kAlignFourth}) {
      ASSERT_NE(out[l], nullptr);
      EXPECT_EQ(out[l]->count, 1u);
      EXPECT_EQ(out[l]->labelIndex[0], labels[l]);
    }
    freeLevels(out);
    v->destroy(s);
  }
}

// ---------------------------------------------------------------------------
// Path keys (variant B).

// The key of a word sequence, from the rule alone.
std::uint16_t referenceKey(const std::vector<std::uint16_t>& words) {
  std::uint32_t key = 0;
  bool first = true;
  for (std::uint16_t w : words) {
    // The words 4, 9 give 5 and then 5 x 7919 + 10 = 39605, while 9, 4 gives 79195, which is cut
    // to 13659, so order matters. Adding 1 keeps word 0 apart from an empty sequence. A lone word
    // 65535 wraps to 0, the key of the empty sequence.
    key = first ? (w + 1u) & 0xFFFF : (key * 7919u + w + 1u) & 0xFFFF;
    first = false;
  }
  return static_cast<std::uint16_t>(key);
}

// Records a path: each word is preceded by `fillers` model and phone nodes.
std::uint32_t recordPath(HistoryStore* s, const std::vector<std::uint16_t>& words, int fillers, std::uint16_t frame0) {
  // With no words the result stays kNone whatever fillers says, because fillers are recorded per
  // word. The frame rises by one per node and plays no part in the key.
  std::uint32_t last = kNone;
  std::uint16_t frame = frame0;
  for (std::uint16_t w : words) {
    for (int k = 0; k < fillers; ++k) {
      last = HistoryB_allocNode(s, static_cast<std::uint16_t>(100 + k), frame++, last, static_cast<std::int16_t>(-k),
                                static_cast<std::uint8_t>(k % 2 ? kAlignPhone : kAlignModel), nullptr, 0);
    }
    last = HistoryB_allocNode(s, w, frame++, last, -1, kAlignWord, nullptr, 0);
  }
  return last;
}

TEST(HistoryStore, PathKeysFollowTheWordRuleAndCopyThroughOtherLevels) {
  for (std::uint8_t shortFlag : {0, 1}) {
    SCOPED_TRACE(shortFlag ? "short" : "long");
    HistoryStore* s = createHistoryB(100, 100, shortFlag);
    const std::uint32_t w = HistoryB_allocNode(s, 4, 1, kNone, 0, kAlignWord, nullptr, 0);
    EXPECT_EQ(HistoryB_nodeKey(s, w), 5);
    const std::uint32_t w2 = HistoryB_allocNode(s, 65535, 1, w, 0, kAlignWord, nullptr, 0);
    // 65535 + 1 is a multiple of 65536 and vanishes under the mask, leaving 5 x 7919 = 39595. The
    // key still changes, because the predecessor's key is multiplied first.
    EXPECT_EQ(HistoryB_nodeKey(s, w2), (5u * 7919u + 65535u + 1u) & 0xFFFF);
    if (!shortFlag) {
      // Other levels copy the predecessor's key, or take 0 without one.
      const std::uint32_t m = HistoryB_allocNode(s, 9, 2, kNone, 0, kAlignModel, nullptr, 0);
      EXPECT_EQ(HistoryB_nodeKey(s, m), 0);
      const std::uint32_t p = HistoryB_allocNode(s, 9, 2, w2, 0, kAlignPhone, nullptr, 0);
      EXPECT_EQ(HistoryB_nodeKey(s, p), HistoryB_nodeKey(s, w2));
      // The predecessor here is itself a phone node, so the word key has to pass through two
      // non-word nodes in a row. The allocation therefore needs just the direct predecessor and no
      // walk back.
      const std::uint32_t f = HistoryB_allocNode(s, 9, 2, p, 0, kAlignFourth, nullptr, 0);
      EXPECT_EQ(HistoryB_nodeKey(s, f), HistoryB_nodeKey(s, w2));
    } else {
      // Short nodes are word nodes whatever level the caller names.
      const std::uint32_t m = HistoryB_allocNode(s, 9, 2, kNone, 0, kAlignModel, nullptr, 0);
      EXPECT_EQ(HistoryB_nodeKey(s, m), 10);
    }
    EXPECT_EQ(HistoryB_nodeKey(s, kNone), 0);
    // Index 100 is the first one past the pool. Like "none" and a null store, it reads as key 0,
    // so callers may ask for the key of any link value.
    EXPECT_EQ(HistoryB_nodeKey(s, 100), 0);
    EXPECT_EQ(HistoryB_nodeKey(nullptr, 0), 0);
    destroyHistoryB(s);
  }
}

TEST(HistoryStore, PathKeysAreEqualExactlyForTheSameWordSequence) {
  using Words = std::vector<std::uint16_t>;
  struct Path {
    Words words;
    int fillers;
  };
  const Path paths[] = {
      {{4, 9, 2}, 0}, {{4, 9, 2}, 1}, {{4, 9, 2}, 3},  // the same words, different phone and model nodes
      {{4, 9, 3}, 2}, {{9, 4, 2}, 2}, {{4, 9}, 2},     {{4, 9, 2, 2}, 0}, {{2}, 1}, {{0}, 0}, {{}, 2},
  };
  HistoryStore* s = createHistoryB(100, 100, 0);
  std::vector<std::uint16_t> keys;
  std::uint16_t frame = 0;
  for (const Path& p : paths) {
    const std::uint32_t last = recordPath(s, p.words, p.fillers, frame);
    // The longest path here takes 12 frames, so a step of 20 gives each path its own frames. Equal
    // keys for the same words then show that frames do not enter the key.
    frame = static_cast<std::uint16_t>(frame + 20);
    keys.push_back(HistoryB_nodeKey(s, last));
    EXPECT_EQ(keys.back(), referenceKey(p.words));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      // Checks both directions: the same words must give the same key, and different words
      // different keys. A 16-bit key can't be unique for all sequences, so the second half holds
      // for the sequences chosen here; a new path in the list may collide.
      EXPECT_EQ(keys[i] == keys[j], paths[i].words == paths[j].words) << i << " vs " << j;
    }
  }
  destroyHistoryB(s);
}

// ---------------------------------------------------------------------------
// Frame renumbering helpers (phrase-spotting decoder).

TEST(HistoryStore, RenumberingSeesAndShiftsOnlyLiveNodes) {
  HistoryStore* s = createHistoryA(100, 10, 1);
  // 65535 is the answer when no node is live. Node frames that take part in the renumbering
  // therefore have to stay below it; the highest one used here is 65534.
  EXPECT_EQ(HistoryA_lowestLiveFrame(s), 65535);
  const std::uint16_t frames[] = {40000, 32767, 33000, 65534, 100};
  for (std::uint16_t f : frames) HistoryA_allocNode(s, 1, f, kNone, 0, 0, nullptr, 0);
  // Node 4 (frame 100) is free after the reclaim: it does not count.
  HistoryA_markAllFree(s);
  // The nodes have no links, so each one has to be marked on its own. Node 4 is left out and stays
  // free.
  for (std::uint32_t n = 0; n < 4; ++n) HistoryA_markChain(s, n);
  EXPECT_EQ(HistoryA_lowestLiveFrame(s), 32767);
  HistoryA_shiftFrames(s, 33000);
  // Live frames drop by 33000 and stop at 0 instead of wrapping: 40000 becomes 7000, 32767 and
  // 33000 become 0, and 65534 becomes 32534. Free node 4 keeps its 100.
  const std::uint16_t shifted[] = {7000, 0, 0, 32534, 100};
  for (std::uint32_t n = 0; n < 5; ++n) EXPECT_EQ(s->frame[n], shifted[n]) << n;
  HistoryA_markAllFree(s);
  EXPECT_EQ(HistoryA_lowestLiveFrame(s), 65535);
  EXPECT_EQ(HistoryA_lowestLiveFrame(nullptr), 65535);
  HistoryA_shiftFrames(nullptr, 1);
  destroyHistoryA(s);
}

// ---------------------------------------------------------------------------

// The collecting use against the per-frame reclaim, on seeded random
// searches: both stores see the same decoder (tokens taking one another's
// paths with up to three new nodes, dropping out, a pending path held for a
// while), the reference marking every frame as the scan allocation needs,
// the collecting one only when it runs out. Every state's traceback agrees
// every frame; a held path traced back when it is let go equals its
// traceback when it was taken; the lowest frame the states reach agrees; and
// the collecting pool holds no more than a third above the reference's plus
// a step.
struct Levels {
  std::vector<std::vector<std::uint32_t>> rows;  // per level: count, then (label, start, end, score) per entry
};

// Turns a chain into plain values without node numbers, so that two stores which number their
// nodes differently can be compared. A closing label is given for each level, so no output is null
// and the loop may read t directly.
Levels traced(const HistoryStore* s, std::uint32_t node, std::uint16_t last) {
  const std::uint16_t labels[kAlignLevels] = {9, 8, 7, 6};
  alignTrace* out[kAlignLevels];
  HistoryA_traceback(s, node, labels, out, 0, last, nullptr, 0, 5);
  Levels l;
  for (alignTrace* t : out) {
    std::vector<std::uint32_t> row{t->count};
    for (std::uint32_t i = 0; i < t->count; ++i) {
      row.push_back(t->labelIndex[i]);
      row.push_back(t->startFrame[i]);
      row.push_back(t->endFrame[i]);
      row.push_back(static_cast<std::uint32_t>(t->scores[i]));
    }
    l.rows.push_back(row);
  }
  freeLevels(out);
  return l;
}

TEST(HistoryStore, CollectingOnDemandTracesBackAsReclaimingEveryFrame) {
  for (std::uint8_t shortFlag : {0, 1}) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(shortFlag ? "short" : "long") + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      const std::uint32_t states = 20 + rng() % 200;
      HistoryStore* ref = createHistoryA(100, 100, shortFlag);
      HistoryStore* col = createHistoryA(100, 100, shortFlag);
      // Back-pointers of both decoders: the values of the last frame, which
      // the frame reads, and those it writes (as the decoder's current and
      // saved arrays); the collecting one's are its roots.
      std::vector<std::uint32_t> refBack(states, kNone);
      std::uint32_t* colBack = DBAllocArray<std::uint32_t>(states);
      std::uint32_t* colNext = DBAllocArray<std::uint32_t>(states);
      // The caller's arrays are 32 bits wide from the start, even when the store uses short links,
      // so the 16-bit side of each slot stays null.
      std::uint16_t* noNarrow = nullptr;
      std::uint16_t* noNarrowNext = nullptr;
      for (std::uint32_t i = 0; i < states; ++i) colBack[i] = colNext[i] = kNone;
      const BackPointerSlot slots[2] = {{&noNarrow, &colBack, states}, {&noNarrowNext, &colNext, states}};
      std::uint32_t extra[2] = {kNone, kNone};  // this frame's start node, the held path
      // The roots refer to slots and extra by address. Later writes to colBack, colNext and extra
      // are seen by the next collection without rebuilding this object.
      const HistoryRoots roots{slots, 2, extra, 2};
      std::uint32_t heldRef = kNone;
      Levels heldAtTake;
      std::uint16_t heldFrame = 0;
      for (std::uint16_t f = 1; f < 300; ++f) {
        // One start node a frame, for the tokens that enter.
        const std::uint32_t startRef = HistoryA_allocNode(ref, 65535, f, kNone, 0, 0, nullptr, 0);
        // Stored in a root slot at once, because a later takeNode in this frame may collect, and
        // until some state enters through it no back-pointer names this node.
        extra[0] = HistoryA_takeNode(col, 65535, f, kNone, 0, 0, roots);
        std::vector<std::uint32_t> nextRef(refBack);
        // Both arrays are roots during the frame. States handled later still read old paths from
        // colBack, while finished ones exist only in colNext, so dropping either one could free a
        // chain that is still needed.
        std::copy(colBack, colBack + states, colNext);
        for (std::uint32_t st = 0; st < states; ++st) {
          const unsigned what = rng() % 10;
          if (what < 4) continue;  // stays
          if (what == 4) {         // dropped
            nextRef[st] = colNext[st] = kNone;
            continue;
          }
          // Takes the path of another state (or enters), adding nodes.
          const std::uint32_t from = rng() % states;
          // Both decoders read last frame's values, not those already written in this frame, so
          // the result does not depend on the order in which states are visited.
          std::uint32_t r = what == 5 ? startRef : refBack[from];
          std::uint32_t c = what == 5 ? extra[0] : colBack[from];
          const unsigned nodes = 1 + rng() % 3;
          for (unsigned k = 0; k < nodes; ++k) {
            // Each random value is drawn once and given to both stores. Drawing inside the two
            // calls would advance the generator differently and the paths would no longer match.
            const auto label = static_cast<std::uint16_t>(rng() % 50);
            const auto level = static_cast<std::uint8_t>(shortFlag ? 0 : rng() % 3);
            const auto score = static_cast<std::int16_t>(static_cast<int>(rng() % 2000) - 1000);
            r = HistoryA_allocNode(ref, label, f, r, score, level, nullptr, 0);
            // Between the steps of this loop the newest node c is held in no root. It is passed as
            // the predecessor, so takeNode has to keep that chain alive if it collects during the
            // call.
            c = HistoryA_takeNode(col, label, f, c, score, level, roots);
          }
          nextRef[st] = r;
          colNext[st] = c;
        }
        refBack = nextRef;
        std::copy(colNext, colNext + states, colBack);
        // The start node is now either reachable from a state or unused. Clearing the entry lets a
        // later collection take it back in the second case.
        extra[0] = kNone;
        // A path is held for a few frames (the reference keeps only its levels).
        if (heldRef == kNone && rng() % 20 == 0) {
          const std::uint32_t st = rng() % states;
          heldRef = refBack[st];
          extra[1] = colBack[st];
          heldFrame = f;
          // Traced right away, because the reference marks only the states' chains below and may
          // free this path in the same frame. If the chosen state has no history, heldRef stays
          // kNone and nothing is held.
          heldAtTake = traced(ref, heldRef, heldFrame);
        } else if (heldRef != kNone && rng() % 8 == 0) {
          // Uses the frame at which the path was taken, not the current one, since the closing
          // entry ends at that frame and would otherwise differ.
          const Levels late = traced(col, extra[1], heldFrame);
          ASSERT_EQ(late.rows, heldAtTake.rows) << "held path at frame " << f;
          heldRef = kNone;
          extra[1] = kNone;
        }
        // The reference reclaims every frame.
        HistoryA_markAllFree(ref);
        // Runs after the hold was traced and before the comparison, so the reference is compared
        // in the reclaimed state that its next allocations start from.
        for (std::uint32_t r : refBack) HistoryA_markChain(ref, r);
        for (std::uint32_t st = 0; st < states; ++st)
          ASSERT_EQ(traced(col, colBack[st], f).rows, traced(ref, refBack[st], f).rows) << "state " << st << " frame " << f;
        if (f % 50 == 0) {
          std::uint16_t lowest = 0;
          HistoryA_collect(col, roots, &lowest);
          // The reference has not marked the held path, while extra keeps it live in the
          // collecting store. The two values agree only if the reported lowest frame is taken from
          // the states' links and not from the extra roots.
          ASSERT_EQ(lowest, HistoryA_lowestLiveFrame(ref)) << "frame " << f;
          std::uint32_t live = 0;
          for (std::uint32_t i = 0; i < col->capacity; ++i) live += nodeFree(col, i) ? 0 : 1;
          // The free count is kept separately from the marks in the links, so it is checked
          // against a full count. A mismatch would make the store collect or grow at the wrong
          // moment.
          ASSERT_EQ(col->freeCount, col->capacity - live);
          // About the reference's pool: what is live at once, a third more and a step.
          ASSERT_LE(col->capacity, ref->capacity + ref->capacity / 3 + 200) << "frame " << f;
        }
      }
      DBFree(colBack);
      DBFree(colNext);
      destroyHistoryA(ref);
      destroyHistoryA(col);
    }
  }
}

// Widening a store in collecting use keeps its free nodes free and its chains.
TEST(HistoryStore, WideningACollectingStoreKeepsItsFreeList) {
  HistoryStore* s = createHistoryA(100, 100, 1);
  std::uint32_t* back = DBAllocArray<std::uint32_t>(1);
  std::uint16_t* narrow = DBAllocArray<std::uint16_t>(1);
  // Until the chain exists the root must hold the short "none". Any smaller value would name a
  // node as live, and garbage in the array could keep arbitrary nodes.
  narrow[0] = 32767;
  const BackPointerSlot slot{&narrow, &back, 1};
  const HistoryRoots roots{&slot, 1, nullptr, 0};
  std::uint32_t n = kNone;
  for (std::uint16_t k = 0; k < 5; ++k) n = HistoryA_takeNode(s, k, k, n, 0, 0, roots);
  // The head has to be in the root before widening, since that call converts the array and, by the
  // check below, the 32-bit side must then hold the same node.
  narrow[0] = static_cast<std::uint16_t>(n);
  const Levels before = traced(s, n, 9);
  HistoryA_widenKeeping(s, roots);
  ASSERT_TRUE(s->wide);
  ASSERT_EQ(narrow, nullptr);
  EXPECT_EQ(back[0], n);
  EXPECT_EQ(traced(s, n, 9).rows, before.rows);
  // 100 nodes less the five in the chain. A plain widening would turn free nodes into used ones
  // with no predecessor, and the count would no longer describe nodes that can be taken.
  EXPECT_EQ(s->freeCount, 95u);
  for (std::uint32_t k = 0; k < 95; ++k) {
    // Takes the 95 free nodes one after another with long links at level 1. The chain is traced
    // again after each one, so overwriting a live node is reported at the step that did it.
    const std::uint32_t m = HistoryA_takeNode(s, 1, 1, kNone, 0, 1, roots);
    ASSERT_LT(m, 100u);
    ASSERT_EQ(traced(s, n, 9).rows, before.rows) << "node " << m << " taken over the live chain";
  }
  // An unchanged capacity shows that all 95 requests were served from the kept free nodes, with no
  // growth to cover for lost ones.
  EXPECT_EQ(s->capacity, 100u);
  DBFree(back);
  destroyHistoryA(s);
}

TEST(HistoryStore, NothingIsLeftOnTheHeapAfterDestroy) {
  // Compared as a difference, so blocks that were already allocated when this test started do not
  // matter.
  const AllocStats before = plat_allocStats();
  for (const Variant* v : kVariants) {
    HistoryStore* s = v->create(100, 32700, 1);
    DecoderArrays d({1, 2, 3, 32767, 0}, {4, 5});
    std::uint32_t last = kNone;
    // 32750 requests on 32700 nodes force the growth that also widens, so the short links, the
    // long links and the replaced decoder arrays are all part of the count.
    for (int i = 0; i < 32750; ++i) last = v->alloc(s, 1, 1, last, 0, 0, d.slots, 2);
    const std::uint16_t labels[kAlignLevels] = {1, 2, 3, 4};
    alignTrace* out[kAlignLevels];
    v->traceback(s, last, labels, out, 0, 2, nullptr, 0, 0);
    // The text is attached to the level, so freeing the level must release it together with the
    // arrays.
    alignTrace_setLabelText(out[kAlignWord], 0, "word");
    freeLevels(out);
    v->reset(s, 1);
    // Allocates once more after the releasing reset, so destroy has new arrays to free instead of
    // an empty store.
    alloc(*v, s, 1, 1, kNone);
    v->destroy(s);
  }
  // Read after the loop, because the decoder arrays are freed by their destructor at the end of
  // each pass, later than the store itself.
  EXPECT_EQ(plat_allocStats().liveBlocks, before.liveBlocks);
}

}  // namespace
}  // namespace kvr
