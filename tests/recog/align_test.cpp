/*
 * Exercises alignTrace levels from creation to release. Each test creates its own level, works on
 * the parallel per-entry arrays that count bounds, and hands the level to freeAlignmentLevel.
 * Label texts belong to the level, so the ownership test brackets its whole life with allocation
 * counts. Null levels and a count of zero are passed in as accepted input.
 */
#include "recog/align.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kvr {
namespace {

TEST(AlignmentLevel, CreatedZeroedWithStatesOnlyWhenAsked) {
  for (bool withStates : {false, true}) {
    alignTrace* t = alignTrace_create(3, withStates);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 3u);
    EXPECT_EQ(t->score, 0);
    EXPECT_EQ(t->finalScore, 0);
    EXPECT_EQ(t->avgPosterior, 0.0);
    EXPECT_EQ(t->spare[0], 0u);
    EXPECT_EQ(t->spare[1], 0u);
    EXPECT_EQ(t->states != nullptr, withStates);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(t->startFrame[i], 0);
      EXPECT_EQ(t->endFrame[i], 0);
      EXPECT_EQ(t->scores[i], 0);
      EXPECT_EQ(t->labelIndex[i], 0);
      EXPECT_EQ(t->labelText[i], nullptr);
      if (withStates) {
        EXPECT_EQ(t->states[i], 0);
      }
    }
    freeAlignmentLevel(t);
  }
}

TEST(AlignmentLevel, ShiftSubtractsFromEveryFrameWithZeroAsFloor) {
  struct Case {
    std::uint32_t shift;
    std::uint16_t start[4];
    std::uint16_t end[4];
  };
  const std::uint16_t start[4] = {0, 5, 10, 65534};
  const std::uint16_t end[4] = {4, 9, 32768, 65535};
  // Frames are 16-bit but the shift is 32-bit. With shift 5, start 0 stays at 0 instead of
  // wrapping to 65531, and 65534 becomes 65529. Ends of 32768 and above fail if frames are handled
  // as signed. Shift 0x10000 fails if it is cut to 16 bits, since it would then act as 0 and
  // change nothing.
  const Case cases[] = {
      {0, {0, 5, 10, 65534}, {4, 9, 32768, 65535}},
      {5, {0, 0, 5, 65529}, {0, 4, 32763, 65530}},
      {32767, {0, 0, 0, 32767}, {0, 0, 1, 32768}},
      {65535, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {0x10000, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("shift " + std::to_string(c.shift));
    // The shift works in place, so each case needs a fresh level.
    alignTrace* t = alignTrace_create(4, false);
    for (int i = 0; i < 4; ++i) {
      t->startFrame[i] = start[i];
      t->endFrame[i] = end[i];
      t->scores[i] = 100 + i;
    }
    shiftAlignmentFrames(t, c.shift);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(t->startFrame[i], c.start[i]) << i;
      EXPECT_EQ(t->endFrame[i], c.end[i]) << i;
      EXPECT_EQ(t->scores[i], 100 + i);
    }
    freeAlignmentLevel(t);
  }
  shiftAlignmentFrames(nullptr, 3);  // ignored
}

TEST(AlignmentLevel, LabelTextsAreOwnedCopiesAndFreedWithTheLevel) {
  const AllocStats before = plat_allocStats();
  alignTrace* t = alignTrace_create(2, true);
  char source[] = "hello";
  ASSERT_TRUE(alignTrace_setLabelText(t, 0, source));
  // Changing the source after the call shows that the level holds its own copy.
  source[0] = 'j';
  EXPECT_STREQ(t->labelText[0], "hello");
  EXPECT_NE(t->labelText[0], source);

  ASSERT_TRUE(alignTrace_setLabelText(t, 0, "*garbage"));  // replaces, freeing the old text
  EXPECT_STREQ(t->labelText[0], "*garbage");
  ASSERT_TRUE(alignTrace_setLabelText(t, 1, ""));
  EXPECT_STREQ(t->labelText[1], "");
  // Null clears the slot and still counts as success.
  ASSERT_TRUE(alignTrace_setLabelText(t, 1, nullptr));
  EXPECT_EQ(t->labelText[1], nullptr);
  // Slot 1 is filled again so that both slots hold text when the refused calls and the final free
  // come.
  ASSERT_TRUE(alignTrace_setLabelText(t, 1, "dummy"));

  // Index 2 equals count, the first index out of range.
  EXPECT_FALSE(alignTrace_setLabelText(t, 2, "past the end"));
  EXPECT_FALSE(alignTrace_setLabelText(nullptr, 0, "x"));
  EXPECT_STREQ(t->labelText[0], "*garbage");
  EXPECT_STREQ(t->labelText[1], "dummy");

  freeAlignmentLevel(t);
  freeAlignmentLevel(nullptr);
  // The count matches only if the replaced and cleared texts were released too, not just the last
  // two.
  EXPECT_EQ(plat_allocStats().liveBlocks, before.liveBlocks);
}

TEST(AlignmentLevel, EmptyLevelIsValid) {
  alignTrace* t = alignTrace_create(0, true);
  EXPECT_EQ(t->count, 0u);
  shiftAlignmentFrames(t, 10);
  // With no entries, even index 0 is out of range.
  EXPECT_FALSE(alignTrace_setLabelText(t, 0, "x"));
  freeAlignmentLevel(t);
}

}  // namespace
}  // namespace kvr
