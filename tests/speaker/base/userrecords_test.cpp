#include "speaker/base/userrecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvr {
namespace {

TEST(AudioSignature, WeighsMagnitudesByPosition) {
  const std::int16_t samples[] = {1, -2, 3};
  EXPECT_EQ(audioSignature(samples, 3), 14u);  // 1*1 + 2*2 + 3*3
  const std::int16_t reordered[] = {3, -2, 1};
  EXPECT_EQ(audioSignature(reordered, 3), 10u);  // 1*3 + 2*2 + 3*1
  const std::int16_t extreme[] = {-32768, 32767};
  EXPECT_EQ(audioSignature(extreme, 2), 32768u + 2u * 32767u);
  EXPECT_EQ(audioSignature(samples, 0), 0u);
  EXPECT_EQ(audioSignature(nullptr, 3), 0u);
}

TEST(AudioSignature, WrapsModulo2To32AndIsZeroExtended) {
  // n samples of -32768 sum to 32768 * n (n + 1) / 2, far past 32 bits.
  const std::uint64_t n = 100000;
  std::vector<std::int16_t> samples(n, -32768);
  const std::uint64_t exact = 32768ull * n * (n + 1) / 2;
  EXPECT_EQ(audioSignature(samples.data(), n), exact & 0xFFFFFFFFull);
}

TEST(UserRecordings, CompleteOnlyWhenEveryRecordingHasAudio) {
  const std::int16_t audio[] = {1, 2, 3};
  udtEnrollment_t full{audio, 3, 0, nullptr, nullptr, nullptr};
  udtEnrollment_t noSamples{nullptr, 3, 0, nullptr, nullptr, nullptr};
  udtEnrollment_t emptyCount{audio, 0, 0, nullptr, nullptr, nullptr};

  struct Case {
    const char* what;
    std::vector<udtEnrollment_t> enrollments;
    int expected;
  };
  const Case cases[] = {
      {"no enrollments", {}, 0},
      {"one full recording", {full}, 1},
      {"three full recordings", {full, full, full}, 1},
      {"last recording has no samples", {full, full, noSamples}, 0},
      {"last recording has a zero count", {full, emptyCount}, 0},
      {"first recording has a zero count", {emptyCount, full}, 0},
  };
  for (const Case& c : cases) {
    std::vector<udtEnrollment_t> enrollments = c.enrollments;
    kvrUser_t users[2] = {};
    users[1].userName = "second";
    users[1].numEnrollments = static_cast<std::uint16_t>(enrollments.size());
    users[1].enrollments = enrollments.empty() ? nullptr : enrollments.data();
    EXPECT_EQ(Speaker_userRecordingsComplete(users, 1), c.expected) << c.what;
    EXPECT_EQ(Speaker_userRecordingsComplete(users, 0), 0) << "user without recordings";
  }
  EXPECT_EQ(Speaker_userRecordingsComplete(nullptr, 0), 0);
}

}  // namespace
}  // namespace kvr
