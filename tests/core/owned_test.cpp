#include "core/owned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace kvr {
namespace {

std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

// What the destroy function saw, in order: the value each freed object held.
std::vector<std::uint32_t> destroyed;

void destroyNumber(std::uint32_t* p) {
  destroyed.push_back(*p);
  DBFree(p);
}

std::uint32_t* heapNumber(std::uint32_t v) {
  auto* p = static_cast<std::uint32_t*>(DBMalloc(sizeof v));
  *p = v;
  return p;
}

// Past several doublings of the block; entries 3 and 7 are empty and entry 5
// is taken out, so the list frees the rest, in order, each once.
TEST(OwnedList, FreesWhatItStillHoldsInOrderAndNothingTaken) {
  destroyed.clear();
  const std::int64_t before = liveBlocks();
  std::uint32_t* kept = nullptr;
  {
    OwnedList<std::uint32_t, destroyNumber> list;
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.data(), nullptr) << "no block until one is needed";
    for (std::uint32_t i = 0; i < 40; ++i) list.push(i == 3 || i == 7 ? nullptr : heapNumber(i));
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(liveBlocks(), before + 38 + 1) << "the entries and one block for the list";
    EXPECT_EQ(list[3], nullptr);
    EXPECT_EQ(*list[39], 39u);
    EXPECT_EQ(list.data()[12], list[12]);
    kept = list.take(5);
    EXPECT_EQ(list[5], nullptr);
    EXPECT_EQ(list.size(), 40u) << "a taken entry stays as an empty one";
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 40; ++i)
    if (i != 3 && i != 5 && i != 7) expected.push_back(i);
  EXPECT_EQ(destroyed, expected);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, 5u);
  EXPECT_EQ(liveBlocks(), before + 1) << "only the taken entry is left";
  DBFree(kept);
  EXPECT_EQ(liveBlocks(), before);
}

TEST(OwnedList, ReleaseHandsOverAnExactArrayAndClearFreesTheBlock) {
  destroyed.clear();
  const std::int64_t before = liveBlocks();
  OwnedList<std::uint32_t, destroyNumber> list;
  for (std::uint32_t i = 0; i < 9; ++i) list.push(heapNumber(i * 10));
  std::uint32_t** all = list.release();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.data(), nullptr) << "release leaves the list empty, its block freed";
  EXPECT_TRUE(destroyed.empty()) << "released entries are the caller's";
  EXPECT_EQ(DBMemSize(all), 9 * sizeof(std::uint32_t*));
  for (std::uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(*all[i], i * 10);
    DBFree(all[i]);
  }
  DBFree(all);
  EXPECT_EQ(liveBlocks(), before);

  std::uint32_t** none = list.release();
  ASSERT_NE(none, nullptr) << "an empty list still hands over a block";
  DBFree(none);

  // A cleared list frees its entries and block and can be filled again.
  list.push(heapNumber(1));
  list.push(nullptr);
  list.clear();
  EXPECT_EQ(destroyed, std::vector<std::uint32_t>{1});
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.data(), nullptr);
  EXPECT_EQ(liveBlocks(), before);
  list.push(heapNumber(2));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0], 2u);
}

}  // namespace
}  // namespace kvr
