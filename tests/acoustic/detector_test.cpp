// Speech endpoint detector: creation checks, averages, the state machine and
// the hand-out of spans, on synthetic level sequences whose frames carry their
// own frame number in their blocks.
#include "acoustic/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/heap.h"
#include "platform/platform.h"

namespace {

using namespace kvr;

constexpr std::int16_t kSilence = 0;
constexpr std::int16_t kSpeech = 10000;

// Runs of (frames, level).
std::vector<std::int16_t> runs(std::initializer_list<std::pair<int, std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& [count, level] : parts) out.insert(out.end(), count, level);
  return out;
}

// Feeds a detector and records, per call, the state and the frame numbers
// that the handed-out spans carry (each block holds its frame number).
struct Feeder {
  explicit Feeder(ezvdet1* d) : det(d) {}
  ezvdet1* det;
  std::uint32_t next = 0;              // frame number of the first frame of the current call
  std::vector<std::uint32_t> handed;   // in hand-out order
  std::vector<std::uint8_t> states;    // after each call
  bool spansWellFormed = true;

  std::uint8_t call(const std::int16_t* levels, std::uint16_t n, bool giveBlocks = true) {
    // Frames are numbered as the detector counts them: from its frame counter,
    // or from 0 when this call starts a fresh detector (both counts 0).
    next = (n > 0 && det->backgroundCount == 0 && det->fastCount == 0) ? 0 : det->frameCounter;
    std::vector<std::array<std::int16_t, 2>> store(n);
    std::vector<const std::int16_t*> ptrs(n + 1u);  // never a NULL array, even for n = 0
    for (std::uint16_t i = 0; i < n; ++i) {
      const std::uint32_t f = next + i;
      store[i] = {static_cast<std::int16_t>(f & 0xFFFF), static_cast<std::int16_t>(f >> 16)};
      ptrs[i] = store[i].data();
    }
    const std::int16_t* const* outBlocks[3] = {reinterpret_cast<const std::int16_t* const*>(1), nullptr, nullptr};
    std::uint16_t outCounts[3] = {9, 9, 9};
    const std::uint8_t st = SpeechDetector_process(det, levels, n, giveBlocks ? ptrs.data() : nullptr,
                                                   outBlocks, outCounts);
    if (giveBlocks) {
      for (int s = 0; s < 3; ++s) {
        if ((outCounts[s] == 0) != (outBlocks[s] == nullptr)) spansWellFormed = false;
        for (std::uint16_t i = 0; i < outCounts[s]; ++i) {
          const std::int16_t* b = outBlocks[s][i];
          handed.push_back(static_cast<std::uint16_t>(b[0]) | (std::uint32_t{static_cast<std::uint16_t>(b[1])} << 16));
        }
      }
    }
    next += n;
    states.push_back(st);
    return st;
  }

  // The whole sequence in chunks of `chunk` frames.
  std::uint8_t feed(const std::vector<std::int16_t>& levels, std::size_t chunk) {
    std::uint8_t st = det->state;
    for (std::size_t at = 0; at < levels.size(); at += chunk) {
      const std::size_t n = std::min(chunk, levels.size() - at);
      st = call(levels.data() + at, static_cast<std::uint16_t>(n));
    }
    return st;
  }
};

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t f = from; f < to; ++f) v.push_back(f);
  return v;
}

// 10 ms frames. Time-out 100 frames, trailing silence 20, lead-in 5, maximum
// speech 100, onset 4, minimum speech 10, ring 5 + 4 + 1 = 10 blocks of 2
// values. A fast length of 4 ms is 0 frames, so the fast level is the frame's
// own level; the background averages over 1000 frames. Start threshold 400,
// speech threshold 100: silence (0) is below both, speech (10000) above.
ezvdet1* makeCrisp() {
  std::uint32_t err = 99;
  ezvdet1* d = SpeechDetector_create(1000, 200, 50, 1000, 40, 100, 2, 4, 10000, &err, 10.0f, 0.4f, 0.1f);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(err, 0u);
  return d;
}

// ---------------------------------------------------------------- creation

TEST(SpeechDetector, CreateConvertsMillisecondsAndThresholds) {
  std::uint32_t err = 99;
  // The recogniser's settings with a 300 ms lead-in and 13 cepstra.
  ezvdet1* d = SpeechDetector_create(5000, 400, 300, 10000, 60, 100, 39, 60, 1500, &err, 10.0f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(d->framePeriodUs, 10000);
  EXPECT_EQ(d->noSpeechTimeout, 500);
  EXPECT_EQ(d->trailingSilence, 40);
  EXPECT_EQ(d->leadIn, 30);
  EXPECT_EQ(d->maxSpeech, 1000);
  EXPECT_EQ(d->onset, 6);
  EXPECT_EQ(d->minSpeech, 10);
  EXPECT_EQ(d->fastLength, 6);
  EXPECT_EQ(d->backgroundLength, 150);
  EXPECT_EQ(d->ringLength, 37);
  EXPECT_EQ(d->blockSize, 39);
  EXPECT_EQ(d->startThreshold, 400);
  EXPECT_EQ(d->speechThreshold, 0);
  EXPECT_EQ(d->useDifference, 1);
  EXPECT_EQ(d->state, kDetNoSpeech);
  EXPECT_EQ(d->ringSlots, 37);
  ASSERT_NE(d->ring, nullptr);
  EXPECT_EQ(d->ring[1] - d->ring[0], 39);
  SpeechDetector_destroy(d);

  // Halves round up (15 ms at 10 ms is 2 frames, 14 ms is 1); thresholds round
  // to the nearest thousandth; no ring without a block size.
  d = SpeechDetector_create(15, 14, 0, 25, 5, 0, 0, 10, 11, &err, 10.0f, 1.2345f, -1.5f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->noSpeechTimeout, 2);
  EXPECT_EQ(d->trailingSilence, 1);
  EXPECT_EQ(d->maxSpeech, 3);
  EXPECT_EQ(d->onset, 1);
  EXPECT_EQ(d->fastLength, 1);
  EXPECT_EQ(d->backgroundLength, 1);
  EXPECT_EQ(d->ringLength, 2);
  EXPECT_EQ(d->ring, nullptr);
  EXPECT_EQ(d->startThreshold, 1235);  // 1234.5 rounds up
  EXPECT_EQ(d->speechThreshold, -1500);
  SpeechDetector_destroy(d);

  // A frame period that is not whole microseconds rounds: 16.0004 ms is 16000 us.
  d = SpeechDetector_create(100, 100, 50, 100, 0, 0, 1, 10, 20, nullptr, 16.0004f, 0.0f, -2.0f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->framePeriodUs, 16000);
  EXPECT_EQ(d->leadIn, 3);  // 50 ms / 16 ms = 3.125
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, CreateRefusesInconsistentOrUnstorableParameters) {
  struct Args {
    std::uint16_t timeout = 5000, trailing = 400, leadIn = 300, maxSpeech = 10000, onset = 60, minSpeech = 100,
                  block = 39, fast = 60, background = 1500;
    float period = 10.0f, start = 0.4f, speech = 0.0f;
  };
  struct Case {
    const char* what;
    void (*edit)(Args&);
    bool ok;
  };
  const float nan = std::nanf("");
  static float sNan;
  sNan = nan;
  const Case cases[] = {
      {"defaults", [](Args&) {}, true},
      {"minimum speech equal to maximum", [](Args& a) { a.minSpeech = a.maxSpeech = 500; }, true},
      {"minimum speech above maximum", [](Args& a) { a.minSpeech = 501; a.maxSpeech = 500; }, false},
      {"start threshold 0", [](Args& a) { a.start = 0.0f; }, true},
      {"start threshold below 0", [](Args& a) { a.start = -0.0001f; }, false},
      {"start threshold NaN", [](Args& a) { a.start = sNan; }, false},
      {"start threshold 65.535 (stored 65535)", [](Args& a) { a.start = 65.535f; }, true},
      {"start threshold 65.6 (stored 65600)", [](Args& a) { a.start = 65.6f; }, false},
      {"speech threshold -2.0", [](Args& a) { a.speech = -2.0f; }, true},
      {"speech threshold below -2.0", [](Args& a) { a.speech = -2.001f; }, false},
      {"speech threshold 32.767", [](Args& a) { a.speech = 32.767f; }, true},
      {"speech threshold 32.768 (past 16 bits)", [](Args& a) { a.speech = 32.768f; }, false},
      {"speech threshold NaN", [](Args& a) { a.speech = sNan; }, false},
      {"fast length 0", [](Args& a) { a.fast = 0; }, false},
      {"background length equal to fast length", [](Args& a) { a.background = a.fast; }, false},
      {"background length below fast length", [](Args& a) { a.background = 50; }, false},
      {"frame period 0", [](Args& a) { a.period = 0.0f; }, false},
      {"frame period below half a microsecond", [](Args& a) { a.period = 0.0004f; }, false},
      {"frame period NaN", [](Args& a) { a.period = sNan; }, false},
      {"frame period 65.535 ms", [](Args& a) { a.period = 65.535f; }, true},
      {"frame period 65.536 ms (past 16 bits)", [](Args& a) { a.period = 65.536f; }, false},
      {"time-out of 80000 frames at 0.5 ms",
       [](Args& a) { a.period = 0.5f; a.timeout = 40000; a.maxSpeech = 30000; a.background = 1500; }, false},
      {"all durations fit at 0.5 ms", [](Args& a) { a.period = 0.5f; a.timeout = 30000; }, true},
      {"ring of 70001 blocks at 1 ms", [](Args& a) { a.period = 1.0f; a.leadIn = 40000; a.onset = 30000; }, false},
      {"ring of 65535 blocks at 1 ms", [](Args& a) { a.period = 1.0f; a.leadIn = 35534; a.onset = 30000;
         a.block = 1; }, true},
  };
  for (const Case& c : cases) {
    Args a;
    c.edit(a);
    std::uint32_t err = 77;
    ezvdet1* d = SpeechDetector_create(a.timeout, a.trailing, a.leadIn, a.maxSpeech, a.onset, a.minSpeech, a.block,
                                       a.fast, a.background, &err, a.period, a.start, a.speech);
    if (c.ok) {
      EXPECT_NE(d, nullptr) << c.what;
      EXPECT_EQ(err, 0u) << c.what;
    } else {
      EXPECT_EQ(d, nullptr) << c.what;
      EXPECT_EQ(err, 2u) << c.what;
    }
    SpeechDetector_destroy(d);
  }
  // Without an error pointer a refusal is still NULL.
  EXPECT_EQ(SpeechDetector_create(1, 1, 1, 1, 1, 2, 1, 10, 20, nullptr, 10.0f, 0.4f, 0.0f), nullptr);
  SpeechDetector_destroy(nullptr);
  SpeechDetector_reset(nullptr, 1, 1);
}

// ---------------------------------------------------------------- averages

TEST(SpeechDetector, AveragesFollowTheirRoundingAndCountRules) {
  // 10 ms frames, fast length 20 frames, background 150 frames.
  ezvdet1* d = SpeechDetector_create(5000, 400, 0, 10000, 60, 100, 0, 200, 1500, nullptr, 10.0f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  // Frame 0 starts a fresh detector: background = first level, fast = 0, then
  // both averages take the level with count 0: (v + 0 + 0) / 1.
  const std::int16_t first[] = {-1000};
  SpeechDetector_process(d, first, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->fastLevel, -1000);
  EXPECT_EQ(d->backgroundLevel, -1000);
  EXPECT_EQ(d->fastCount, 1);
  EXPECT_EQ(d->backgroundCount, 1);
  // (-2000 + 1 x -1000 + 1) / 2 = -2999 / 2 = -1499, truncated toward zero.
  const std::int16_t second[] = {-2000};
  SpeechDetector_process(d, second, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->fastLevel, -1499);
  EXPECT_EQ(d->backgroundLevel, -1499);
  // Counts grow by one while count x 10000 us is below 100001 (fast) or
  // 80001 (background), then jump to their caps.
  const std::int16_t more[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SpeechDetector_process(d, more, 7, nullptr, nullptr, nullptr);  // 9 frames so far
  EXPECT_EQ(d->backgroundCount, 9);
  EXPECT_EQ(d->fastCount, 9);
  SpeechDetector_process(d, more, 1, nullptr, nullptr, nullptr);  // count 9: 90000 >= 80001
  EXPECT_EQ(d->backgroundCount, 150);
  EXPECT_EQ(d->fastCount, 10);
  SpeechDetector_process(d, more, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->fastCount, 11);  // count 10: 100000 < 100001
  SpeechDetector_process(d, more, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->fastCount, 20);  // count 11: 110000 >= 100001
  EXPECT_EQ(d->frameCounter, 12u);
  SpeechDetector_destroy(d);

  // With 8 ms frames and a fast length of 12 frames the fast average steadies
  // at count 12, which uses (20 v + 236 f + 128) >> 8: v 3000, f 1000 gives
  // 296128 >> 8 = 1156 (the general form would give 1154).
  d = SpeechDetector_create(5000, 400, 0, 10000, 64, 96, 0, 96, 200, nullptr, 8.0f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->fastLength, 12);
  EXPECT_EQ(SpeechDetector_setParam(d, 2, 1000.0f), 0);
  EXPECT_EQ(d->fastCount, 12);
  EXPECT_EQ(SpeechDetector_setParam(d, 1, 500.0f), 0);
  const std::int16_t v3000[] = {3000};
  SpeechDetector_process(d, v3000, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->fastLevel, 1156);
  // Background count 25: (3000 + 25 x 500 + 13) / 26 = 596.
  EXPECT_EQ(d->backgroundLevel, 596);
  SpeechDetector_destroy(d);

  // With 2.5 ms frames and a background of 29 frames the background steadies
  // at count 29, which uses (v + 31 b + 16) >> 5: v 3000, b 1000 gives
  // 34016 >> 5 = 1063 (the general form would give 1067).
  d = SpeechDetector_create(5000, 400, 0, 10000, 60, 100, 0, 10, 72, nullptr, 2.5f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->backgroundLength, 29);
  EXPECT_EQ(SpeechDetector_setParam(d, 1, 1000.0f), 0);
  EXPECT_EQ(SpeechDetector_setParam(d, 2, 0.0f), 0);
  SpeechDetector_process(d, v3000, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->backgroundLevel, 1063);
  SpeechDetector_destroy(d);
}

// The comparison value saturates to 16 bits: a value far past 32767 compares as
// exactly 32767 (a start threshold of 32767 is reached, 32768 never).
TEST(SpeechDetector, ComparisonSaturatesInsteadOfWrapping) {
  struct Case {
    bool difference;
    std::int16_t first, second;  // first sets the background, second the fast level
    float threshold;
    std::uint8_t state;
  };
  const Case cases[] = {
      {false, 1, 30000, 32.767f, kDetCandidate},  // 1000 x 30000 / 1
      {false, 1, 30000, 32.768f, kDetNoSpeech},
      {true, -32768, 32767, 32.767f, kDetCandidate},  // 32767 - -32768 = 65535
      {true, -32768, 32767, 32.768f, kDetNoSpeech},
  };
  for (const Case& c : cases) {
    // Fast length 4 ms = 0 frames: the fast level is the frame's level.
    ezvdet1* d = SpeechDetector_create(5000, 400, 0, 10000, 60, 100, 0, 4, 1500, nullptr, 10.0f, c.threshold, 0.0f);
    ASSERT_NE(d, nullptr);
    d->useDifference = c.difference ? 1 : 0;
    const std::int16_t levels[] = {c.first, c.second};
    EXPECT_EQ(SpeechDetector_process(d, levels, 2, nullptr, nullptr, nullptr), c.state)
        << c.difference << " " << c.threshold;
    SpeechDetector_destroy(d);
  }
}

TEST(SpeechDetector, HoldOffFreezesTheAveragesForAllButItsLastFrame) {
  ezvdet1* d = SpeechDetector_create(5000, 400, 0, 10000, 60, 100, 0, 60, 1500, nullptr, 10.0f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  std::vector<std::int16_t> warm(30, 500);
  SpeechDetector_process(d, warm.data(), 30, nullptr, nullptr, nullptr);
  // 45 ms is 4.5 frames: rounds to 5.
  EXPECT_EQ(SpeechDetector_setParam(d, 0, 45.0f), 0);
  EXPECT_EQ(d->holdOff, 5u);
  float ms = 0;
  SpeechDetector_getParam(d, 0, &ms);
  EXPECT_EQ(ms, 50.0f);
  const std::int16_t fastBefore = d->fastLevel, bgBefore = d->backgroundLevel;
  const std::int16_t loud[] = {20000};
  for (int i = 0; i < 4; ++i) {
    SpeechDetector_process(d, loud, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(d->fastLevel, fastBefore) << i;
    EXPECT_EQ(d->backgroundLevel, bgBefore) << i;
    EXPECT_EQ(d->state, kDetNoSpeech) << "the comparison uses the frozen levels";
  }
  SpeechDetector_process(d, loud, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->holdOff, 0u);
  EXPECT_GT(d->fastLevel, fastBefore);
  EXPECT_GT(d->backgroundLevel, bgBefore);
  EXPECT_EQ(d->state, kDetCandidate);
  EXPECT_EQ(d->speechStart, 34u);
  // A negative hold-off is none.
  SpeechDetector_setParam(d, 0, -30.0f);
  EXPECT_EQ(d->holdOff, 0u);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, LevelParametersTakeOnlyWhatTheFieldHolds) {
  ezvdet1* d = SpeechDetector_create(5000, 400, 0, 10000, 60, 100, 0, 60, 1500, nullptr, 10.0f, 0.4f, 0.0f);
  ASSERT_NE(d, nullptr);
  struct Case {
    float value;
    int result;
  };
  const Case cases[] = {{0.0f, 0}, {1234.7f, 0}, {32767.0f, 0}, {-1.0f, 1}, {-0.5f, 1},
                        {32768.0f, 1}, {65535.0f, 1}, {65536.0f, 1}, {std::nanf(""), 1}};
  for (int which = 1; which <= 2; ++which) {
    for (const Case& c : cases) {
      SpeechDetector_setParam(d, which, 100.0f);
      d->backgroundCount = d->fastCount = 3;
      EXPECT_EQ(SpeechDetector_setParam(d, which, c.value), c.result) << which << " " << c.value;
      float got = -9;
      EXPECT_EQ(SpeechDetector_getParam(d, which, &got), 0);
      const std::uint16_t count = which == 1 ? d->backgroundCount : d->fastCount;
      if (c.result == 0) {
        EXPECT_EQ(got, std::trunc(c.value)) << which << " " << c.value;
        EXPECT_EQ(count, which == 1 ? d->backgroundLength : d->fastLength);
      } else {
        EXPECT_EQ(got, 100.0f) << which << " " << c.value;
        EXPECT_EQ(count, 3);
      }
    }
  }
  float untouched = 42.0f;
  EXPECT_EQ(SpeechDetector_getParam(d, 3, &untouched), 0);
  EXPECT_EQ(untouched, 42.0f);
  EXPECT_EQ(SpeechDetector_setParam(d, 3, 5.0f), 0);
  EXPECT_EQ(SpeechDetector_setParam(nullptr, 1, 5.0f), 0);
  EXPECT_EQ(SpeechDetector_getParam(nullptr, 1, &untouched), 0);
  SpeechDetector_destroy(d);
}

// ---------------------------------------------------------------- state machine and hand-out

TEST(SpeechDetector, StepOfSpeechIsHandedOutOnceWithItsLeadInWhateverTheChunking) {
  // 30 silent frames, 40 speech, 60 silent: candidate at 30, speech at 34
  // (= S + onset), possible end at 70 (E), end of utterance at 90 (E + 20).
  const std::vector<std::int16_t> levels = runs({{30, kSilence}, {40, kSpeech}, {60, kSilence}});
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 10u, 11u, 16u, 29u, 64u, 130u}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    EXPECT_EQ(f.feed(levels, chunk), kDetEnd);
    EXPECT_EQ(d->speechStart, 30u);
    EXPECT_EQ(d->speechEnd, 70u);
    // Frames 25 .. 89: the lead-in of 5 before S, through the trailing silence.
    EXPECT_EQ(f.handed, range(25, 90));
    EXPECT_TRUE(f.spansWellFormed);
    SpeechDetector_destroy(d);
  }
  // Frame by frame, the state after every frame.
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  f.feed(levels, 1);
  std::vector<std::uint8_t> expected;
  expected.insert(expected.end(), 30, kDetNoSpeech);
  expected.insert(expected.end(), 4, kDetCandidate);     // 30 .. 33
  expected.insert(expected.end(), 36, kDetSpeech);       // 34 .. 69
  expected.insert(expected.end(), 20, kDetPossibleEnd);  // 70 .. 89
  expected.insert(expected.end(), 40, kDetEnd);          // 90 on, final
  EXPECT_EQ(f.states, expected);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, OnsetFramesAloneFallBackAndOnsetPlusOneConfirm) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  // A burst of onset (4) frames: candidate, then back to no speech.
  f.feed(runs({{20, kSilence}, {4, kSpeech}}), 1);
  EXPECT_EQ(d->state, kDetCandidate);
  EXPECT_EQ(d->speechStart, 20u);
  f.feed(runs({{1, kSilence}}), 1);
  EXPECT_EQ(d->state, kDetNoSpeech);
  EXPECT_EQ(d->speechStart, 0u);
  EXPECT_TRUE(f.handed.empty());
  // A burst of onset + 1 frames: confirmed on its last frame (F = S + onset).
  f.feed(runs({{10, kSilence}, {5, kSpeech}}), 1);
  EXPECT_EQ(d->state, kDetSpeech);
  EXPECT_EQ(d->speechStart, 35u);
  // Lead-in 30..34 and the candidate 35..38 from the ring, then frame 39.
  EXPECT_EQ(f.handed, range(30, 40));
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, SpeechShorterThanMinimumIsForgottenAfterTheTrailingSilence) {
  // Speech of L frames from S = 20: E = 20 + L, minimum 10.
  struct Case {
    int length;
    std::uint8_t state;
  };
  for (const Case& c : {Case{5, kDetNoSpeech}, Case{9, kDetNoSpeech}, Case{10, kDetEnd}, Case{11, kDetEnd}}) {
    SCOPED_TRACE(::testing::Message() << "speech of " << c.length << " frames");
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    f.feed(runs({{20, kSilence}, {c.length, kSpeech}, {20, kSilence}}), 3);  // through E + 19
    EXPECT_EQ(d->state, kDetPossibleEnd);
    f.feed(runs({{1, kSilence}}), 1);  // frame E + 20
    EXPECT_EQ(d->state, c.state);
    EXPECT_EQ(d->speechStart, c.state == kDetEnd ? 20u : 0u);
    EXPECT_EQ(d->speechEnd, 20u + c.length);
    // Either way the hand-out stopped after the trailing silence.
    f.feed(runs({{30, kSilence}}), 4);
    EXPECT_EQ(f.handed, range(15, 20 + c.length + 20));
    SpeechDetector_destroy(d);
  }
}

TEST(SpeechDetector, TooMuchSpeechEndsAtMaximumLength) {
  for (std::size_t chunk : {1u, 9u, 300u}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    // Speech from 30 on: S + maxSpeech <= F + 1 first at F = 129.
    f.feed(runs({{30, kSilence}, {250, kSpeech}}), chunk);
    EXPECT_EQ(d->state, kDetMaxSpeech);
    EXPECT_EQ(d->speechStart, 30u);
    EXPECT_EQ(d->speechEnd, 130u);
    EXPECT_EQ(f.handed, range(25, 150));  // through E + trailing silence
    SpeechDetector_destroy(d);
  }
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  f.feed(runs({{30, kSilence}, {120, kSpeech}}), 1);
  EXPECT_EQ(f.states[128], kDetSpeech);
  EXPECT_EQ(f.states[129], kDetMaxSpeech);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, LongSilenceTimesOutExactlyAfterTheTimeout) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  f.feed(runs({{130, kSilence}}), 1);
  EXPECT_EQ(f.states[99], kDetNoSpeech);
  EXPECT_EQ(f.states[100], kDetTimeout);  // F = timeoutStart + 100
  EXPECT_EQ(d->speechStart, 0u);
  EXPECT_EQ(d->speechEnd, 0u);
  // Final: speech after the time-out changes nothing and nothing is handed out.
  f.feed(runs({{30, kSpeech}}), 5);
  EXPECT_EQ(d->state, kDetTimeout);
  EXPECT_TRUE(f.handed.empty());

  // Keeping frame count and averages restarts the time-out from frame 160.
  SpeechDetector_reset(d, 1, 1);
  EXPECT_EQ(d->timeoutStart, 160u);
  f.feed(runs({{100, kSilence}}), 10);  // frames 160 .. 259
  EXPECT_EQ(d->state, kDetNoSpeech);
  f.feed(runs({{1, kSilence}}), 1);  // frame 260
  EXPECT_EQ(d->state, kDetTimeout);
  EXPECT_EQ(d->speechStart, 160u);
  EXPECT_EQ(d->speechEnd, 160u);
  // Without the averages the next frame makes a fresh detector, which counts
  // frames from 0 again.
  SpeechDetector_reset(d, 1, 0);
  f.feed(runs({{100, kSilence}}), 25);
  EXPECT_EQ(d->state, kDetNoSpeech);
  f.feed(runs({{1, kSilence}}), 1);  // frame 100 of the fresh count
  EXPECT_EQ(d->state, kDetTimeout);
  EXPECT_EQ(d->speechStart, 0u);
  EXPECT_EQ(d->frameCounter, 101u);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, LeadInIsShortAtTheStartOfTheStream) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  // Speech from frame 2: only 2 lead-in frames exist.
  f.feed(runs({{2, kSilence}, {10, kSpeech}}), 1);
  EXPECT_EQ(d->speechStart, 2u);
  EXPECT_EQ(f.handed, range(0, 12));
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, WithoutBlocksNothingIsBufferedOrHandedOut) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  const std::vector<std::int16_t> levels = runs({{30, kSilence}, {10, kSpeech}});
  for (std::size_t at = 0; at < levels.size(); at += 5) f.call(levels.data() + at, 5, false);
  EXPECT_EQ(d->state, kDetSpeech);
  EXPECT_EQ(d->ringFill, 0);
  EXPECT_EQ(d->delivered, 0);
  // The first call with blocks delivers, but the ring holds nothing: only the
  // call's own blocks come out.
  f.feed(runs({{3, kSpeech}}), 3);
  EXPECT_EQ(f.handed, range(40, 43));
  EXPECT_TRUE(f.spansWellFormed);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, HandOutIsLimitedToWhatTheRingHolds) {
  // Blocks skipped before speech: the ring holds frames 30..33 only, though the
  // lead-in reaches back to 25.
  {
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    const std::vector<std::int16_t> silence = runs({{30, kSilence}});
    f.call(silence.data(), 30, false);
    f.feed(runs({{4, kSpeech}}), 2);
    EXPECT_EQ(d->state, kDetCandidate);
    f.feed(runs({{3, kSpeech}}), 3);
    EXPECT_EQ(f.handed, range(30, 37));
    SpeechDetector_destroy(d);
  }
  // A shorter onset configured while a candidate is running: the utterance
  // now starts further back than the rebuilt ring reaches.
  {
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    f.feed(runs({{30, kSilence}, {3, kSpeech}}), 1);  // candidate since 30
    std::uint16_t onset = 10;                         // 1 frame; ring 5 + 1 + 1 = 7
    SpeechDetector_config(d, nullptr, nullptr, nullptr, nullptr, &onset, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
    EXPECT_EQ(d->ringLength, 7);
    f.feed(runs({{1, kSpeech}}), 1);  // frame 33: F >= S + 1, delivered
    EXPECT_EQ(d->state, kDetSpeech);
    EXPECT_EQ(f.handed, range(33, 34));
    SpeechDetector_destroy(d);
  }
  // A reset that keeps the frame counter starts from an empty ring.
  {
    ezvdet1* d = makeCrisp();
    Feeder f(d);
    f.feed(runs({{30, kSilence}}), 1);
    SpeechDetector_reset(d, 1, 1);
    f.feed(runs({{2, kSilence}, {5, kSpeech}}), 1);
    EXPECT_EQ(d->speechStart, 32u);
    EXPECT_EQ(f.handed, range(30, 37));  // lead-in cut to the two frames since the reset
    SpeechDetector_destroy(d);
  }
}

TEST(SpeechDetector, ConfigStoresReadsAndIgnoresOutOfRangeValues) {
  ezvdet1* d = makeCrisp();
  std::uint16_t timeout = 2000, trailing = 65535, leadIn = 100, maxSpeech = 65535, onset = 65535, minSpeech = 120,
                fast = 65535, background = 65535;
  float start = -1.0f, speech = -2.0f;
  SpeechDetector_config(d, &timeout, &trailing, &leadIn, &maxSpeech, &onset, &minSpeech, &start, &speech, &fast,
                        &background);
  EXPECT_EQ(d->noSpeechTimeout, 200);
  EXPECT_EQ(d->trailingSilence, 20);
  EXPECT_EQ(d->leadIn, 10);
  EXPECT_EQ(d->minSpeech, 12);
  EXPECT_EQ(d->startThreshold, 400);    // -1 ignored
  EXPECT_EQ(d->speechThreshold, -2000);  // -2.0 stored
  EXPECT_EQ(d->ringLength, 15);
  EXPECT_EQ(d->ringSlots, 15);
  EXPECT_EQ(timeout, 2000);
  EXPECT_EQ(trailing, 200);
  EXPECT_EQ(leadIn, 100);
  EXPECT_EQ(maxSpeech, 1000);
  EXPECT_EQ(onset, 40);
  EXPECT_EQ(minSpeech, 120);
  EXPECT_EQ(start, 0.4f);
  EXPECT_EQ(speech, -2.0f);
  EXPECT_EQ(fast, 0);  // 0 frames
  EXPECT_EQ(background, 10000);

  // Out of range: a start threshold past 16 bits, a speech threshold below
  // -2.0 and one past 16 bits are ignored.
  start = 70.0f;
  speech = -2.5f;
  SpeechDetector_config(d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &start, &speech, nullptr, nullptr);
  EXPECT_EQ(start, 0.4f);
  EXPECT_EQ(speech, -2.0f);
  speech = 40.0f;
  SpeechDetector_config(d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &speech, nullptr, nullptr);
  EXPECT_EQ(speech, -2.0f);
  SpeechDetector_destroy(d);

  // Frames to milliseconds truncate (3 frames of 16 ms: 48 ms); frame counts
  // past 16 bits and rings past 65535 blocks are ignored.
  d = SpeechDetector_create(100, 100, 50, 100, 0, 0, 1, 10, 20, nullptr, 16.0f, 0.0f, 0.0f);
  leadIn = 50;
  SpeechDetector_config(d, nullptr, nullptr, &leadIn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(leadIn, 48);
  SpeechDetector_destroy(d);
  d = SpeechDetector_create(100, 100, 50, 100, 0, 0, 1, 10, 20, nullptr, 0.5f, 0.0f, 0.0f);
  timeout = 40000;  // 80000 frames
  SpeechDetector_config(d, &timeout, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(d->noSpeechTimeout, 200);
  EXPECT_EQ(timeout, 100);
  SpeechDetector_destroy(d);
  d = SpeechDetector_create(100, 100, 30000, 100, 30000, 0, 1, 10, 20, nullptr, 1.0f, 0.0f, 0.0f);
  ASSERT_NE(d, nullptr);
  leadIn = 40000;  // 40000 + 30000 + 1 blocks
  onset = 35534;   // 30000 + 35534 + 1 = 65535 blocks: fits
  SpeechDetector_config(d, nullptr, nullptr, &leadIn, nullptr, &onset, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(leadIn, 30000);
  EXPECT_EQ(onset, 35534);
  EXPECT_EQ(d->ringLength, 65535);
  SpeechDetector_destroy(d);
  SpeechDetector_config(nullptr, &timeout, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
}

TEST(SpeechDetector, ConfiguringDiscardsTheBufferedBlocks) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  f.feed(runs({{30, kSilence}, {2, kSpeech}}), 1);
  EXPECT_EQ(d->ringFill, 10);
  std::uint16_t trailing = 65535;  // only reads, still rebuilds the ring
  SpeechDetector_config(d, nullptr, &trailing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
  EXPECT_EQ(d->ringFill, 0);
  EXPECT_EQ(d->ringIndex, 0);
  f.feed(runs({{3, kSpeech}}), 1);  // frames 32..34, confirmed at 34
  EXPECT_EQ(d->state, kDetSpeech);
  EXPECT_EQ(f.handed, range(32, 35));
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, ProcessAllocatesNothing) {
  ezvdet1* d = makeCrisp();
  Feeder f(d);
  const std::vector<std::int16_t> levels = runs({{30, kSilence}, {40, kSpeech}, {60, kSilence}});
  std::vector<std::array<std::int16_t, 2>> store(levels.size());
  std::vector<const std::int16_t*> ptrs(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) ptrs[i] = store[i].data();
  const std::int16_t* const* outBlocks[3];
  std::uint16_t outCounts[3];
  const AllocStats before = plat_allocStats();
  for (int round = 0; round < 5; ++round) {
    for (std::size_t at = 0; at < levels.size(); at += 10)
      SpeechDetector_process(d, levels.data() + at, 10, ptrs.data() + at, outBlocks, outCounts);
    SpeechDetector_reset(d, round % 2, 1);
  }
  const AllocStats after = plat_allocStats();
  EXPECT_EQ(after.mallocs, before.mallocs);
  EXPECT_EQ(after.frees, before.frees);
  EXPECT_EQ(after.reallocs, before.reallocs);
  SpeechDetector_destroy(d);
}

TEST(SpeechDetector, CopiedRecordWithoutRingBuffersNothingAndStaysInBounds) {
  ezvdet1* d = makeCrisp();
  // A copy of the record's fields (as a read or clone makes it): no ring, a
  // ring position beyond any ring.
  auto* copy = DBNew<ezvdet1>();
  *copy = *d;
  copy->ring = nullptr;
  copy->ringSlots = 0;
  copy->ringFill = 0;
  copy->ringIndex = 500;
  Feeder f(copy);
  f.feed(runs({{30, kSilence}, {10, kSpeech}}), 4);
  EXPECT_EQ(copy->state, kDetSpeech);
  EXPECT_EQ(f.handed, range(32, 40));  // only the delivering call's own blocks
  EXPECT_TRUE(f.spansWellFormed);
  SpeechDetector_destroy(copy);
  SpeechDetector_destroy(d);
  // NULL detector or levels.
  const std::int16_t* const* ob[3];
  std::uint16_t oc[3] = {1, 1, 1};
  EXPECT_EQ(SpeechDetector_process(nullptr, nullptr, 5, nullptr, ob, oc), 0);
}

// ---------------------------------------------------------------- random sequences against a model

// The detector's rules written out once more, frame by frame, with the
// hand-out expressed as frame ranges rather than ring slots.
struct Model {
  // Parameters, frames.
  std::uint32_t P, trailing, timeout, maxSpeech, minSpeech, leadIn, onset, fastLen, bgLen;
  std::int32_t startT, speechT;
  bool diff;
  // State.
  std::int32_t fast = 0, bg = 0;
  std::uint32_t fastN = 0, bgN = 0, holdOff = 0;
  std::uint64_t frame = 0, timeoutStart = 0, S = 0, E = 0;
  std::uint64_t ringFrom = 0;  // first frame whose block the ring got since the last reset
  int state = 0;
  bool delivered = false;

  static std::int32_t clamp16(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }
  static std::int32_t avg(std::int32_t v, std::int32_t a, std::uint32_t n) {
    return clamp16((std::int64_t{v} + std::int64_t{n} * a + (n + 1) / 2) / (std::int64_t{n} + 1));
  }

  void reset(bool keepFrames, bool keepAverages) {
    if (keepFrames) timeoutStart = frame;
    else frame = timeoutStart = 0;
    ringFrom = frame;
    if (!keepAverages) fast = bg = 0, fastN = bgN = 0;
    S = E = 0;
    state = 0;
    delivered = false;
    holdOff = 0;
  }

  // Steps n frames and appends the frames handed out to `handed`.
  void process(const std::int16_t* v, std::uint16_t n, std::vector<std::uint32_t>& handed) {
    if (n > 0 && fastN == 0 && bgN == 0) {
      bg = v[0];
      fast = 0;
      frame = timeoutStart = ringFrom = 0;
    }
    for (std::uint16_t i = 0; i < n; ++i) {
      const std::uint64_t F = frame + i;
      bool held = false;
      if (holdOff > 0) held = --holdOff > 0;
      if (!held) {
        fast = fastN == 12 ? clamp16((20 * v[i] + 236 * fast + 128) >> 8) : avg(v[i], fast, fastN);
        if (fastN < fastLen) fastN = fastN * P < 100001 ? fastN + 1 : fastLen;
      }
      std::int32_t c = diff ? clamp16(fast - bg) : (bg == 0 ? 0 : clamp16(std::int64_t{1000} * fast / bg));
      const bool below = state == 2 ? c < speechT : (state <= 3 ? c < startT : true);
      if (!held) {
        bg = bgN == 29 ? clamp16((v[i] + 31 * bg + 16) >> 5) : avg(v[i], bg, bgN);
        if (bgN < bgLen) bgN = bgN * P < 80001 ? bgN + 1 : bgLen;
      }
      switch (state) {
        case 0:
          if (!below) S = F, state = 1;
          else if (F >= timeoutStart + timeout) state = 7, S = E = timeoutStart;
          break;
        case 1:
          if (below) S = 0, state = 0;
          else if (F >= S + onset) state = 2;
          break;
        case 2:
          if (below) E = F, state = 3;
          break;
        case 3:
          if (!below) state = 2, E = 0;
          else if (F >= E + trailing) {
            if (E < S + minSpeech) S = 0, state = 0;
            else state = 4;
          }
          break;
      }
      if (state >= 1 && state <= 3 && S + maxSpeech <= F + 1) state = 5, E = F + 1;
    }
    frame += n;
    const std::uint64_t Fc = frame;
    const std::uint64_t t = (S < E && E + trailing < Fc) ? Fc - E - trailing : 0;
    std::uint64_t lo = 0, hi = 0;
    if (delivered) {
      lo = Fc - n;
      hi = Fc - std::min<std::uint64_t>(t, n);
    } else if (state >= 2 && state <= 5) {
      // The lead-in, as far as the ring got blocks since the last reset.
      lo = std::max(S - std::min<std::uint64_t>(leadIn, S), ringFrom);
      hi = Fc - std::min<std::uint64_t>(t, n);
      delivered = true;
    }
    for (std::uint64_t f = lo; f < hi; ++f) handed.push_back(static_cast<std::uint32_t>(f));
  }
};

TEST(SpeechDetector, RandomSequencesFollowTheModelFrameForFrame) {
  const std::uint32_t seed = 4242;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  std::array<int, 8> reached{};  // calls ending in each state
  int forgotten = 0;             // possible ends that fell back to no speech
  for (int run = 0; run < 400; ++run) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " run " << run);
    const int minSpeech = pick(0, 12);
    const float start = static_cast<float>(pick(0, 2000)) / 1000.0f;
    const float speech = static_cast<float>(pick(-2000, 1000)) / 1000.0f;
    const int fastMs = pick(1, 12) * 10;
    const int bgMs = fastMs + pick(1, 200) * 10;
    ezvdet1* d = SpeechDetector_create(static_cast<std::uint16_t>(pick(0, 300) * 10),
                                       static_cast<std::uint16_t>(pick(0, 12) * 10),
                                       static_cast<std::uint16_t>(pick(0, 8) * 10),
                                       static_cast<std::uint16_t>(pick(minSpeech, 80) * 10),
                                       static_cast<std::uint16_t>(pick(0, 6) * 10),
                                       static_cast<std::uint16_t>(minSpeech * 10), 2,
                                       static_cast<std::uint16_t>(fastMs), static_cast<std::uint16_t>(bgMs), nullptr,
                                       10.0f, start, speech);
    ASSERT_NE(d, nullptr);
    if (rng() % 4 == 0) d->useDifference = 0;
    Model m{d->framePeriodUs, d->trailingSilence, d->noSpeechTimeout, d->maxSpeech, d->minSpeech, d->leadIn,
            d->onset, d->fastLength, d->backgroundLength, d->startThreshold, d->speechThreshold,
            d->useDifference != 0};
    Feeder f(d);
    std::vector<std::uint32_t> expected;
    // Runs of silence and speech around random bases, now and then extremes.
    const int silenceBase = pick(-3000, 3000), speechBase = silenceBase + pick(-500, 6000);
    for (int step = 0; step < 60; ++step) {
      const bool speaking = rng() % 2 == 0;
      const int len = pick(1, 25);
      std::vector<std::int16_t> levels(len);
      for (auto& v : levels) {
        const int base = speaking ? speechBase : silenceBase;
        v = rng() % 50 == 0 ? (rng() % 2 ? 32767 : -32768) : static_cast<std::int16_t>(base + pick(-400, 400));
      }
      for (int at = 0; at < len;) {
        const int n = std::min(len - at, pick(0, 9));
        const int stateBefore = m.state;
        f.call(levels.data() + at, static_cast<std::uint16_t>(n));
        m.process(levels.data() + at, static_cast<std::uint16_t>(n), expected);
        ++reached[m.state];
        if (stateBefore == kDetPossibleEnd && m.state == kDetNoSpeech) ++forgotten;
        at += n;
        ASSERT_EQ(d->state, m.state);
        ASSERT_EQ(d->speechStart, m.S);
        ASSERT_EQ(d->speechEnd, m.E);
        ASSERT_EQ(d->fastLevel, m.fast);
        ASSERT_EQ(d->backgroundLevel, m.bg);
        ASSERT_EQ(d->fastCount, m.fastN);
        ASSERT_EQ(d->backgroundCount, m.bgN);
        ASSERT_EQ(d->frameCounter, m.frame);
        ASSERT_EQ(f.handed, expected);
        ASSERT_TRUE(f.spansWellFormed);
      }
      switch (rng() % 30) {
        case 0: {
          const bool keepFrames = rng() % 2, keepAverages = rng() % 2;
          SpeechDetector_reset(d, keepFrames, keepAverages);
          m.reset(keepFrames, keepAverages);
          break;
        }
        case 1: {
          const int ms = pick(0, 80);
          SpeechDetector_setParam(d, 0, static_cast<float>(ms));
          m.holdOff = static_cast<std::uint32_t>((ms * 1000 * 2 + 10000) / 20000);
          break;
        }
        default:
          break;
      }
    }
    SpeechDetector_destroy(d);
  }
  // The runs reached every state, and short speech was forgotten now and then.
  for (int st : {0, 1, 2, 3, 4, 5, 7}) EXPECT_GT(reached[st], 100) << "state " << st;
  EXPECT_GT(forgotten, 10);
}

}  // namespace
