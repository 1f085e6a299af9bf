// Configuration keys seen from the pipeline: a detector key and a spotting
// key change what kvrRecogPipe reports, the way the key says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/model_builder.h"
#include "support/search_builder.h"

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kBuffer = 1600;  // 100 ms, 10 frames

// Quiet noise, or a loud 440 Hz tone over it.
std::vector<std::int16_t> audio(double seconds, bool tone, std::uint32_t seed = 3) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> noise(-30, 30);
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double v = noise(gen);
    if (tone) v += 12000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate);
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

class ConfigPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = kvrSessionCreate();
    const kvrtest::ByteVec bytes = kvrtest::standardModel().bytes();
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    r_ = kvrRecogCreateFromFunc(s_, kvrtest::memoryRead, &m, kBuffer, 65535, 1);
    ASSERT_NE(r_, nullptr) << kvrGetLastError(s_);
  }
  void TearDown() override {
    kvrRecogDestroy(r_);
    kvrSearchDestroy(search_);
    kvrSessionDestroy(s_);
  }
  // The state after each buffer, up to the first final one.
  std::vector<std::uint16_t> pipe(const std::vector<std::int16_t>& samples, std::uint8_t mode) {
    std::vector<std::uint16_t> states;
    for (std::size_t at = 0; at + kBuffer <= samples.size(); at += kBuffer) {
      std::uint16_t state = 99;
      EXPECT_EQ(kvrRecogPipe(s_, r_, kBuffer, samples.data() + at, mode, &state), 1) << kvrGetLastError(s_);
      states.push_back(state);
      if (state == 1 || state == 3 || state == 4) break;
    }
    return states;
  }

  kvrSession_t* s_ = nullptr;
  RecogObject* r_ = nullptr;
  SearchObject* search_ = nullptr;
};

// REC_NO_SPEECH_TIMEOUT: with the default 5000 ms two seconds of quiet pass
// without a verdict; at 800 ms the time-out (state 1) comes after 0.8 s.
TEST_F(ConfigPipeTest, NoSpeechTimeoutEndsTheWait) {
  const std::vector<std::int16_t> quiet = audio(2.0, false);
  ASSERT_EQ(kvrRecogInit(s_, r_, nullptr, 0), 1) << kvrGetLastError(s_);
  std::vector<std::uint16_t> states = pipe(quiet, 1);
  EXPECT_EQ(states, std::vector<std::uint16_t>(20, 0));

  ASSERT_EQ(kvrRecogConfigSet(s_, r_, REC_NO_SPEECH_TIMEOUT, 800.0f), 1);
  ASSERT_EQ(kvrRecogReset(s_, r_), 1);
  states = pipe(quiet, 1);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), 1);
  // 80 frames, behind the front end's one-window lag: the 9th or 10th buffer.
  EXPECT_GE(states.size(), 8u);
  EXPECT_LE(states.size(), 10u);
}

// REC_MAX_SPEECH: a two-second tone is too much speech (state 4) once the
// limit is 500 ms, and still speech in progress with the default 10 s.
TEST_F(ConfigPipeTest, MaxSpeechCutsALongUtterance) {
  std::vector<std::int16_t> input = audio(0.5, false);
  const std::vector<std::int16_t> tone = audio(2.0, true, 4);
  input.insert(input.end(), tone.begin(), tone.end());
  ASSERT_EQ(kvrRecogInit(s_, r_, nullptr, 0), 1) << kvrGetLastError(s_);
  std::vector<std::uint16_t> states = pipe(input, 1);
  EXPECT_EQ(states.size(), 25u);
  EXPECT_EQ(states.back(), 2);

  ASSERT_EQ(kvrRecogConfigSet(s_, r_, REC_MAX_SPEECH, 500.0f), 1);
  ASSERT_EQ(kvrRecogReset(s_, r_), 1);
  states = pipe(input, 1);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), 4);
  // The tone starts after 5 buffers; 50 frames of it and the onset later it is cut.
  EXPECT_GE(states.size(), 10u);
  EXPECT_LE(states.size(), 13u);
}

// PS_PARAM_A: a one-state spotting search whose entry score is far above the
// spotting threshold spots at once in mode 2; an offset that puts the entry
// far below it leaves every buffer without a spot (state 2).
TEST_F(ConfigPipeTest, ParamAMovesTheSpottingThreshold) {
  kvrtest::SearchBuilder b;
  const auto st = b.state(0, 1, 255);
  b.toWord(st, b.word("yes"));
  b.entry(st, 3000);
  b.exit(st);
  b.setSpotting(true);
  b.setModelCount(15);
  const std::vector<std::int16_t> quiet = audio(1.0, false);

  for (const float paramA : {0.0f, -6000.0f}) {
    SCOPED_TRACE(paramA);
    kvrSearchDestroy(search_);
    search_ = kvr::DBNew<SearchObject>();
    search_->garbagePenalty = r_->modelInfo->garbagePenalty;
    search_->anyPenalty = r_->modelInfo->anyPenalty;
    search_->notaPenalty = r_->modelInfo->notaPenalty;
    search_->fast = kvr::initFastSearch(b.build(), nullptr, 0, 0, 30, 1.0f, 1000.0f, 1000.0f, 0.75f, 0.05f);
    ASSERT_NE(search_->fast, nullptr);
    ASSERT_EQ(kvrPhrasespotConfigSet(s_, r_, search_, PS_DELAY, 30.0f), 1) << kvrGetLastError(s_);
    ASSERT_EQ(kvrPhrasespotConfigSet(s_, r_, search_, PS_PARAM_A, paramA), 1) << kvrGetLastError(s_);
    ASSERT_EQ(kvrRecogInit(s_, r_, search_, 3), 1) << kvrGetLastError(s_);
    const std::vector<std::uint16_t> states = pipe(quiet, 2);
    if (paramA == 0.0f) {
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), 3);
      EXPECT_LE(states.size(), 2u);
      float score = 0;
      char* text = nullptr;
      ASSERT_EQ(kvrRecogResult(s_, r_, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, "yes");
    } else {
      EXPECT_EQ(states, std::vector<std::uint16_t>(10, 2));
    }
  }
}

}  // namespace
