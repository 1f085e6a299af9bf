/*
 * Checks a block of float parameters whose slots are chosen by bits of a mask. Tests fill the
 * block with defaults or NaN, write through a mask and then look at the raw slots, so a wrong
 * bit-to-slot mapping shows directly. Null pointers must be refused with 0.
 */
#include "speaker/base/checkparams.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvr {
namespace {

TEST(CheckParams, DefaultsFillEverySlot) {
  float block[kCheckParamCount];
  // None of the defaults is -1, so a slot that was skipped would show.
  for (float& v : block) v = -1.0f;
  EXPECT_EQ(checkParams_setDefaults(block), 1);
  const float expected[kCheckParamCount] = {32000, 0.01f, 0.2f, 30, 2.5f, 180, 180, 7, 50, -150, 0, 150};
  for (std::uint32_t i = 0; i < kCheckParamCount; ++i) EXPECT_EQ(block[i], expected[i]) << i;
}

TEST(CheckParams, ClearLeavesEverySlotNaN) {
  float block[kCheckParamCount] = {};
  EXPECT_EQ(checkParams_clear(block), 1);
  for (float v : block) EXPECT_TRUE(std::isnan(v));
}

// Each bit and its slot; slot 0 (the clip level) has no bit.
TEST(CheckParams, EachBitSelectsItsSlot) {
  const struct {
    std::uint16_t bit;
    std::uint32_t slot;
  } bits[] = {{0x1, 3},  {0x2, 4},  {0x4, 5},   {0x8, 6},   {0x10, 7},  {0x20, 8},
              {0x40, 1}, {0x80, 2}, {0x100, 9}, {0x200, 10}, {0x400, 11}};
  for (const auto& b : bits) {
    float block[kCheckParamCount];
    // NaN equals nothing, so after this the comparison with 42 can hold in the written slot alone.
    checkParams_clear(block);
    EXPECT_EQ(checkParams_set(block, b.bit, 42.0f), 1);
    for (std::uint32_t i = 0; i < kCheckParamCount; ++i) EXPECT_EQ(block[i] == 42.0f, i == b.slot) << b.bit << " " << i;
    float got = 0;
    EXPECT_EQ(checkParams_get(block, b.bit, &got), 1);
    EXPECT_EQ(got, 42.0f) << b.bit;
  }
}

TEST(CheckParams, SetWritesSeveralGetReadsTheFirstInItsOrder) {
  float block[kCheckParamCount];
  checkParams_setDefaults(block);
  checkParams_set(block, 0x1 | 0x400 | 0x800, 5.0f);  // 0x800 belongs to no slot
  EXPECT_EQ(block[3], 5.0f);
  EXPECT_EQ(block[11], 5.0f);
  EXPECT_EQ(block[0], 32000.0f);
  float got = 0;
  checkParams_get(block, 0x41, &got);  // 0x40 comes before 0x1
  // Mask 0x41 names slots 1 and 3. Slot 1 wins and still has its default, because the set above
  // did not include 0x40; slot 3 would have given 5.
  EXPECT_EQ(got, 0.01f);
  got = 123.0f;
  EXPECT_EQ(checkParams_get(block, 0x800, &got), 1);  // no bit present: unchanged
  EXPECT_EQ(got, 123.0f);
}

TEST(CheckParams, NullBlockDoesNothing) {
  float v = 0;
  EXPECT_EQ(checkParams_setDefaults(nullptr), 0);
  EXPECT_EQ(checkParams_clear(nullptr), 0);
  EXPECT_EQ(checkParams_set(nullptr, 1, 1.0f), 0);
  EXPECT_EQ(checkParams_get(nullptr, 1, &v), 0);
  // May stay unfilled, since the null output is refused.
  float block[kCheckParamCount];
  EXPECT_EQ(checkParams_get(block, 1, nullptr), 0);
}

}  // namespace
}  // namespace kvr
