// The trigger object's creation, destruction and settings, through the
// public calls on the tone task's files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "kvr.h"
#include "platform/platform.h"
#include "support/udt_support.h"
#include "udt/udt_object.h"

namespace {

using kvrtest::UdtTest;

// A failed read leaves this in the caller's variable. A power of two is exact in a float, so the
// tests can compare with plain equality.
constexpr float kNotRead = 9223372036854775808.0f;  // 2^63

// A signed count of the allocation blocks alive right now. Taking it before and after a step and
// expecting the same number shows that the step gave back what it took.
std::int64_t liveBlocks() { return kvr::plat_allocStats().liveBlocks; }

// Reads one setting and records a test failure if the key is refused. It uses EXPECT and not
// ASSERT because googletest's ASSERT macros can only return from void functions; after a failure
// the caller still gets whatever the call wrote to v.
float get(kvrSession_t* s, kvrUdt_t* udt, std::uint32_t key) {
  float v = 0.0f;
  EXPECT_EQ(kvrUdtConfigGet(s, udt, key, &v), 1) << "key " << key << ": " << kvrGetLastError(s);
  return v;
}

TEST_F(UdtTest, EveryReadableKeyStartsAtItsDefault) {
  // The position in this table is the key, so an entry inserted in the middle would shift the ones
  // after it. Positions 12 and 33 both hold 50 because those two keys read the same threshold.
  const float defaults[] = {
      512,    -1100, 1,    20,   850,  1,   100,  200,  20,        20000000, 1000, 0,     50,   800,  500,
      0.05f,  16,    1,    10,   40,   1,   5,    0.5f, 1.25f,     10,       1,    20,    0,    30,   2.5f,
      180,    180,   7,    50,   0.01f, 0.2f, -150, 150, 1,         1,        0.1640625f, 0.1640625f, 0, 0};
  // Ties the table to the highest readable key: 44 values for keys 0 to 43. If a key is added
  // without a default, the build stops here, before the loop below could read past the end of the
  // table.
  static_assert(sizeof defaults / sizeof defaults[0] == UDT_FLOAT_TRAINER + 1);
  for (std::uint32_t key = 0; key <= UDT_FLOAT_TRAINER; ++key) EXPECT_EQ(get(s, udt, key), defaults[key]) << key;
  EXPECT_EQ(udt->samplerate, 16000u);
  EXPECT_EQ(udt->debugPrintMode, 0);
  // Neither the cache nor the feature object exists yet after creation; the first check of a
  // user's recordings makes them.
  EXPECT_EQ(udt->numCachedUsers, 0);
  EXPECT_EQ(udt->userCache, nullptr);
  EXPECT_EQ(udt->featureObject, nullptr);
  ASSERT_NE(udt->phonemeRecog, nullptr);
  // The phoneme recogniser points at the same search object as the trigger object, not at a copy,
  // so a change made through one is seen through the other.
  EXPECT_EQ(udt->phonemeRecog->phonemeSearch, udt->phonemeSearch);
  ASSERT_NE(udt->triggerRecog, nullptr);
  ASSERT_NE(udt->triggerRecog->speaker, nullptr);
  EXPECT_EQ(udt->triggerRecog->speaker->maxRecordings, 3u);
}

// Every key, set in this order on one object: accepted (and read back as
// `readBack`) or refused with the exact text (and the value unchanged).
TEST_F(UdtTest, EveryKeySetsOrRefusesAndReadsBack) {
  // NaN compares false with any bound, so a range test alone could let it through. The expected
  // text shows that it is refused as not finite, and so is minus infinity.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::string set = "kvrUdtConfigSet failed: ";
  struct Case {
    std::uint32_t key;
    float value;
    std::string refusal;  // empty: accepted
    float readBack;       // when accepted
  };
  // Rows for one key build on each other, since a refused value must leave what the row before
  // stored. Integer settings drop the fraction toward zero: -1200.7 reads back as -1200, and 0.5
  // for key 2 counts as zero and is refused. Key 10 keeps the low 16 bits of a value that is too
  // large but turns a negative one into 0, where key 7 refuses both.
  const Case cases[] = {
      {0, 300.0f, "", 300.0f},
      {0, -32768.0f, "", -32768.0f},
      {0, 32768.0f, set + "value must be in 'short' range", 0},
      {0, kNaN, set + "value must be a finite number", 0},
      {1, -1200.7f, "", -1200.0f},
      {1, -kInf, set + "value must be a finite number", 0},
      {2, 0.0f, set + "can't set num param A to zero", 0},
      {2, 0.5f, set + "can't set num param A to zero", 0},
      {2, 3.0f, "", 3.0f},
      {3, 25.0f, "", 25.0f},
      {4, 900.0f, "", 900.0f},
      {5, 0.0f, set + "can't set num param B to zero", 0},
      {5, 2.0f, "", 2.0f},
      {6, -50.0f, "", -50.0f},
      {7, 65535.0f, "", 65535.0f},
      {7, 65536.0f, set + "value must be in 'ushort' range", 0},
      {7, -1.0f, set + "value must be in 'ushort' range", 0},
      {7, 100.9f, "", 100.0f},
      {8, 0.0f, set + "can't set num chunks to zero", 0},
      {8, 70000.0f, set + "value must be in 'ushort' range", 0},
      {8, 5.0f, "", 5.0f},
      {9, -1.0f, set + "value must be in 'long' range", 0},
      {9, 3.5f, "", 3.0f},
      {9, 1e20f, set + "value must be in 'long' range", 0},
      {10, 70000.7f, "", 4464.0f},  // 70000 - 65536
      {10, -5.0f, "", 0.0f},
      {10, 123.9f, "", 123.0f},
      {11, 0.5f, set + "value must be 0 or 1", 0},
      {11, 2.0f, set + "value must be 0 or 1", 0},
      {11, 1.0f, "", 1.0f},
      {12, 40.0f, "", 40.0f},
      {13, 750.5f, "", 750.5f},
      {14, 400.25f, "", 400.25f},
      {15, 0.125f, "", 0.125f},
      {16, -1.0f, set + "value must be >= 0", 0},
      {16, 40000.0f, set + "value must be in 'short' range", 0},
      {16, 8.0f, "", 8.0f},
      {17, 2.0f, set + "value must be 0 or 1", 0},
      {17, 0.0f, "", 0.0f},
      {18, 100.0f, set + "value must be between 0 and 99", 0},
      {18, -1.0f, set + "value must be between 0 and 99", 0},
      {18, 99.0f, "", 99.0f},
      {19, 0.0f, "", 0.0f},
      {20, 2.0f, "", 2.0f},
      {21, 0.0f, "", 0.0f},
      {22, 2.0f, "", 2.0f},
      {23, 1.0f, "", 1.0f},
      {24, 12.5f, "", 12.5f},
      {25, 2.0f, "", 2.0f},
      {26, 30.0f, "", 30.0f},
      {27, 257.0f, "", 1.0f},  // low 8 bits
      {27, -3.0f, "", 0.0f},
      {28, 25.0f, "", 25.0f},
      {29, 1.5f, "", 1.5f},
      {30, 100.0f, "", 100.0f},
      {31, 120.0f, "", 120.0f},
      {32, 9.0f, "", 9.0f},
      {33, 60.0f, "", 60.0f},
      {34, 0.02f, "", 0.02f},
      {35, 0.5f, "", 0.5f},
      {36, 0.0f, set + "POOR_RECORDINGS threshold must be less than 0", 0},
      {36, 5.0f, set + "POOR_RECORDINGS threshold must be less than 0", 0},
      {36, -120.0f, "", -120.0f},
      {37, 90.0f, "", 90.0f},
      {38, 0.0f, set + "value must be >= 1", 0},
      {38, 2.0f, "", 2.0f},
      {39, 0.5f, set + "value must be >= 1", 0},
      {39, 3.0f, "", 3.0f},
      {40, -0.1f, set + "value must be >= 0", 0},
      {40, 0.2f, "", 0.2f},
      {41, -1.0f, set + "value must be >= 0", 0},
      {41, 0.3f, "", 0.3f},
      {42, -0.5f, set + "value must be >= 0", 0},
      {42, 0.25f, "", 0.25f},
      {43, -1.0f, set + "value must be >= 0", 0},
      {43, 1.0f, "", 1.0f},
      {44, 68.0f, "", 0},  // set only
      {45, 1.0f, set + "unknown key", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " value " + std::to_string(c.value));
    // Keys 44 and 45 can't be read back, so for them this start value stays and the comparisons of
    // values below are skipped.
    float before = kNotRead;
    if (c.key <= UDT_FLOAT_TRAINER) before = get(s, udt, c.key);
    // Clears the text left by the previous row. Without this an accepted value could not be told
    // by its empty error text, and a refusal could pass on an old message.
    kvrResetLastError(s);
    const int rc = kvrUdtConfigSet(s, udt, c.key, c.value);
    if (c.refusal.empty()) {
      EXPECT_EQ(rc, 1) << error();
      EXPECT_EQ(error(), "");
      if (c.key <= UDT_FLOAT_TRAINER) {
        EXPECT_EQ(get(s, udt, c.key), c.readBack);
      }
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(error(), c.refusal);
      if (c.key <= UDT_FLOAT_TRAINER) {
        // A refusal must not store anything, not even a clamped or truncated form of the value.
        EXPECT_EQ(get(s, udt, c.key), before);
      }
    }
  }
  // Key 44 can be set but not read through the public call, so its effect is checked in the field
  // itself: 68 is the character code of 'D'.
  EXPECT_EQ(udt->debugPrintMode, 'D');
  float v = 0.0f;
  EXPECT_EQ(kvrUdtConfigGet(s, udt, UDT_DEBUG_PRINT_MODE, &v), 0);
  EXPECT_EQ(error(), "kvrUdtConfigGet failed: unknown key");
  // The variable held 0 before the call, so this value proves that the failing read wrote to it.
  EXPECT_EQ(v, kNotRead);
}

TEST_F(UdtTest, KeysTwelveAndThirtyThreeShareTheScoreDiffThreshold) {
  // Writes through one key and reads through the other, then the reverse with a different number,
  // so that neither direction can pass on a value left over from the other.
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_SCORE_DIFF_ALT, 42.0f), 1);
  EXPECT_EQ(get(s, udt, UDT_SCORE_DIFF), 42.0f);
  ASSERT_EQ(kvrUdtConfigSet(s, udt, UDT_SCORE_DIFF, 17.0f), 1);
  EXPECT_EQ(get(s, udt, UDT_SCORE_DIFF_ALT), 17.0f);
  // The thresholds live in the phoneme recogniser's block, slot 8 for score_diff.
  EXPECT_EQ(udt->phonemeRecog->checkParams[8], 17.0f);
}

TEST_F(UdtTest, SettingCallsRefuseMissingSessionAndObject) {
  // Error texts are read from a session, so with a null session only the return value can be
  // checked.
  EXPECT_EQ(kvrUdtConfigSet(nullptr, udt, 0, 1.0f), 0);
  EXPECT_EQ(kvrUdtConfigSet(s, nullptr, 0, 1.0f), 0);
  EXPECT_EQ(error(), "kvrUdtConfigSet failed: udt object not found");
  float v = 0.0f;
  EXPECT_EQ(kvrUdtConfigGet(nullptr, udt, 0, &v), 0);
  EXPECT_EQ(v, kNotRead);
  // Set back to 0 so that the marker expected below must come from the second call and not from
  // the first.
  v = 0.0f;
  EXPECT_EQ(kvrUdtConfigGet(s, nullptr, 0, &v), 0);
  EXPECT_EQ(error(), "kvrUdtConfigGet failed: udt object not found");
  EXPECT_EQ(v, kNotRead);
  EXPECT_EQ(kvrUdtConfigGet(s, udt, 46, &v), 0);
  EXPECT_EQ(error(), "kvrUdtConfigGet failed: unknown key");
}

// Creation refuses each missing part and a model of another rate, and leaves
// nothing allocated; a created object is freed whole.
TEST(UdtCreate, RefusalsLeakNothing) {
  // This test builds its own files and session because it needs to call creation itself, with
  // arguments that fail.
  kvrtest::UdtFiles f;
  std::string why;
  ASSERT_TRUE(f.make(&why)) << why;
  kvrSession_t* s = kvrSessionCreate();
  struct Case {
    const char* name;
    std::string model, phonemes, speaker;
    std::uint16_t enrollments;
    std::uint64_t rate;
    std::string message;
  };
  // The first row names a missing file for all three paths and still gets the message about
  // enrollments, so the count is checked before a file is opened. The next three rows each take
  // away one file. The last two have their files in place and differ only in rate, once in each
  // direction.
  const Case cases[] = {
      {"no enrollments", f.missing, f.missing, f.missing, 0, 16000,
       "kvrUdtCreate failed: Need at least one enrollment per user, not zero"},
      {"no model file", f.missing, f.phonemes, f.speaker, 3, 16000,
       "kvrRecogCreateFromFile failed: Could not open file \"" + f.missing + "\""},
      {"no phoneme-search file", f.model, f.missing, f.speaker, 3, 16000,
       "kvrObjRead failed: Could not open raw file \"" + f.missing + "\""},
      {"no speaker file", f.model, f.phonemes, f.missing, 3, 16000,
       "kvrSpeakerCreateFromFile failed: unable to open data file\n"},
      {"8 kHz model for 16 kHz audio", f.model8k, f.phonemes, f.speaker, 3, 16000,
       "kvrUdtCreate failed: Trigger recognizer is incompatible with audio samplerate"},
      {"16 kHz model for 8 kHz audio", f.model, f.phonemes, f.speaker, 3, 8000,
       "kvrUdtCreate failed: Trigger recognizer is incompatible with audio samplerate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row and after the session exists, so the session's own blocks are part
    // of the starting count and a leak in one row does not show up again in the next.
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(kvrUdtCreate(s, c.model.c_str(), c.phonemes.c_str(), c.speaker.c_str(), c.enrollments, c.rate),
              nullptr);
    EXPECT_EQ(kvrGetLastError(s), c.message);
    EXPECT_EQ(liveBlocks(), before);
  }
  const std::int64_t before = liveBlocks();
  kvrUdt_t* udt = kvrUdtCreate(s, f.model.c_str(), f.phonemes.c_str(), f.speaker.c_str(), 2, 16000);
  ASSERT_NE(udt, nullptr) << kvrGetLastError(s);
  kvrUdtDestroy(udt);
  // Creation and destruction together must bring the count back to where it was, which covers the
  // parts that the object owns.
  EXPECT_EQ(liveBlocks(), before);
  // Destroying a null object has to return quietly, so callers can clean up after a failed
  // creation without a test of their own.
  kvrUdtDestroy(nullptr);
  kvrSessionDestroy(s);
}

}  // namespace
