/*
 * Checks the growable array against the tagged heap beneath it: what it holds, how often it asks
 * for memory and whether it gives everything back. The leak checks compare the live block count
 * before and after an inner scope, so the arrays must be destroyed at its closing brace before the
 * final count is read. Owning elements and nested arrays show that growth moves elements and that
 * shrinking destroys them.
 */
#include "core/heaparray.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/owned.h"
#include "platform/platform.h"

namespace kvr {
namespace {

std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

TEST(HeapArray, GrowsFromTheHeapKeepingEveryElementInOrder) {
  const std::int64_t before = liveBlocks();
  {
    HeapArray<std::uint32_t> a;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr) << "no block until one is needed";
    EXPECT_EQ(liveBlocks(), before);
    // Past several doublings of the block.
    for (std::uint32_t i = 0; i < 1000; ++i) a.push(i * 7u);
    ASSERT_EQ(a.size(), 1000u);
    EXPECT_EQ(liveBlocks(), before + 1) << "one block, grown in place of the old";
    EXPECT_GE(DBMemSize(a.data()), 1000 * sizeof(std::uint32_t)) << "the block is the tagged heap's";
    std::uint32_t at = 0;
    for (std::uint32_t v : a) EXPECT_EQ(v, 7u * at++);
    // An element of the array itself, pushed while the block moves.
    HeapArray<std::uint32_t> b(8, 5u);
    // b[3] refers into the old block, so push must take the value before that block goes away; a 5
    // at the end shows it did.
    b.push(b[3]);
    EXPECT_EQ(b.size(), 9u);
    EXPECT_EQ(b[8], 5u);
  }
  EXPECT_EQ(liveBlocks(), before);
}

// Growing by resize, a row at a time, moves the block a logarithmic number
// of times, as growing by push does.
TEST(HeapArray, GrowingRowByRowMovesTheBlockRarely) {
  const AllocStats before = plat_allocStats();
  {
    HeapArray<std::int16_t> rows;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const std::uint64_t at = rows.size();
      rows.resize(at + 39);
      rows[at] = static_cast<std::int16_t>(i);
    }
    EXPECT_EQ(rows.size(), 39000u);
    EXPECT_EQ(rows[39 * 999], 999);
    HeapArray<std::uint8_t> pushed;
    for (std::uint32_t i = 0; i < 4096; ++i) pushed.push(1);
  }
  const AllocStats after = plat_allocStats();
  // 4096 pushes need about 12 doublings (2^12), and 39 * 2^10 = 39936 covers the 39000 row
  // elements after 10. The factor 2 leaves room for slower growth, while a block move on each
  // resize would cost about 1000 calls.
  EXPECT_LE(after.mallocs + after.reallocs - before.mallocs - before.reallocs, 2u * (12 + 10));
}

TEST(HeapArray, SizesFillsCopiesAndClears) {
  HeapArray<std::int16_t> zeros(5);
  for (std::int16_t v : zeros) EXPECT_EQ(v, 0);
  const std::int16_t src[4] = {3, -1, 4, -1};
  HeapArray<std::int16_t> copy(src, 4);
  ASSERT_EQ(copy.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy[i], src[i]);
  copy.resize(6);
  EXPECT_EQ(copy[3], -1);
  EXPECT_EQ(copy[4], 0);
  EXPECT_EQ(copy[5], 0);
  copy.resize(2);
  EXPECT_EQ(copy.size(), 2u);
  // Index 2 held 4 before the cut to two elements, so a stale value would show here.
  copy.resize(3);
  EXPECT_EQ(copy[2], 0) << "a shrunk-away element comes back value-initialised";
  const std::int16_t* block = copy.data();
  copy.clear();
  EXPECT_TRUE(copy.empty());
  copy.push(9);
  EXPECT_EQ(copy.data(), block) << "clear keeps the block for reuse";
  HeapArray<std::int16_t> moved(std::move(copy));
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.data(), nullptr);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], 9);
  moved = std::move(zeros);
  EXPECT_EQ(moved.size(), 5u);
}

// Elements that own heap blocks are moved, not copied byte-wise, when the
// array grows, and freed exactly once with it, also when nested.
TEST(HeapArray, OwningElementsMoveWithTheBlockAndAreFreedOnce) {
  const std::int64_t before = liveBlocks();
  {
    HeapArray<Owned<std::uint32_t[]>> owners;
    for (std::uint32_t i = 0; i < 20; ++i) {
      owners.push(ownArray<std::uint32_t>(1));
      owners[i][0] = i;
    }
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(owners[i][0], i);
    // 20 owned blocks plus the array's own make 21; after the cut to 10 the array keeps its block,
    // hence 11.
    EXPECT_EQ(liveBlocks(), before + 21);
    owners.resize(10);
    EXPECT_EQ(liveBlocks(), before + 11) << "resize frees what it drops";

    HeapArray<HeapArray<std::uint8_t>> nested(3);
    for (auto& row : nested) row.resize(4);
    nested.push(HeapArray<std::uint8_t>(2, 1));
    EXPECT_EQ(nested[3].size(), 2u);
    EXPECT_EQ(nested[0].size(), 4u);
  }
  EXPECT_EQ(liveBlocks(), before);
}

}  // namespace
}  // namespace kvr
