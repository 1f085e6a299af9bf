/*
 * Checks that log calls arrive formatted, with priority and tag, in a capture object and on
 * stderr, and that the clock can be pinned and released.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace kvr {
namespace {

TEST(PlatformLog, CaptureSeesFormattedText) {
  kvrtest::LogCapture cap;
  plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found\n", 3);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].priority, 4);
  EXPECT_EQ(cap.lines()[0].tag, "ZUZER");
  EXPECT_EQ(cap.lines()[0].text, "Error: subject ID 3 not found\n");
}

TEST(PlatformLog, StandInWritesPriorityTagAndText) {
  ::testing::internal::CaptureStderr();
  plat_logPrint(kLogError, "ZUZER", "abc %s", "def");
  // Already ends in a newline and gets no second one, while the message before it gains one.
  plat_logPrint(kLogInfo, "ZUZER", "line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "6/ZUZER: abc def\n4/ZUZER: line\n");
}

TEST(PlatformClock, FixedTimeForTests) {
  plat_setFixedTime(1234567);
  EXPECT_EQ(plat_time(), 1234567);
  // Zero lifts the pin rather than setting the time to 0.
  plat_setFixedTime(0);
  EXPECT_GT(plat_time(), 1234567);
}

}  // namespace
}  // namespace kvr
