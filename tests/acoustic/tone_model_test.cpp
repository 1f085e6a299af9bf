// The tone task: its synthesis (tests/support/tone_task.h) keeps the task's
// rules, and the committed acoustic model (models/tone/acoustic.raw) holds what
// a recogniser needs and classifies held-out frames through the front end and
// Nnet_forward as the recogniser computes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/nnet.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace {

using namespace kvrtest::tone;

constexpr double kPi = 3.14159265358979323846;

// The largest |sample| over [from, to).
int peakOf(const std::vector<std::int16_t>& x, std::uint32_t from, std::uint32_t to) {
  int peak = 0;
  for (std::uint32_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{x[i]}));
  return peak;
}

// Frequency from the zero crossings over [from, to).
double crossingHz(const std::vector<std::int16_t>& x, std::uint32_t from, std::uint32_t to) {
  int crossings = 0;
  for (std::uint32_t i = from + 1; i < to; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  return crossings / 2.0 * kSampleRate / (to - from);
}

TEST(ToneTask, PhonesAreSinesAtTheirFrequencyLevelAndRamps) {
  Random rng(7);
  Scene scene = emptyScene(kSampleRate * 2, Background::kSilence, -200.0);
  addItem(scene, rng, "abc", kSampleRate / 10, -12.0);
  const Stream s = renderScene(scene, 1);
  ASSERT_EQ(s.scene.tones.size(), 3u);
  for (const Tone& t : s.scene.tones) {
    SCOPED_TRACE(t.hz);
    EXPECT_EQ(t.hz, kPhoneHz[t.phone]);
    EXPECT_GE(t.length, 120u * kSamplesPerMs);
    EXPECT_LE(t.length, 300u * kSamplesPerMs);
    EXPECT_GE(t.levelDb, -15.0);
    EXPECT_LE(t.levelDb, -9.0);
    const std::uint32_t body = t.start + t.ramp, end = t.start + t.length - t.ramp;
    EXPECT_NEAR(crossingHz(s.samples, body, end), t.hz, 0.02 * t.hz);
    // The samples sit on a grid of phases: the peak is within 1 % of the sine's.
    const double amplitude = 32767.0 * std::pow(10.0, t.levelDb / 20.0);
    EXPECT_LE(peakOf(s.samples, body, end), amplitude + 0.5);
    EXPECT_GE(peakOf(s.samples, body, end), 0.99 * amplitude);
    // The ramps start and end near silence.
    EXPECT_LT(peakOf(s.samples, t.start, t.start + 2), 0.05 * 32767.0);
    EXPECT_LT(peakOf(s.samples, t.start + t.length - 2, t.start + t.length), 0.05 * 32767.0);
  }
  for (std::size_t i = 1; i < 3; ++i) {
    const Tone &a = s.scene.tones[i - 1], &b = s.scene.tones[i];
    EXPECT_LE(b.start - (a.start + a.length), 40u * kSamplesPerMs);
    EXPECT_EQ(peakOf(s.samples, a.start + a.length, b.start), 0);
  }
}

TEST(ToneTask, RandomStreamsKeepTheTaskRules) {
  std::set<std::string> kinds;
  for (std::uint32_t index = 0; index < 6; ++index) {
    SCOPED_TRACE(index);
    const Stream s = makeStream(3, index, 20.0);
    const Scene& sc = s.scene;
    ASSERT_EQ(s.samples.size(), sc.length);
    ASSERT_FALSE(sc.items.empty());
    for (std::size_t i = 0; i < sc.items.size(); ++i) {
      const Item& it = sc.items[i];
      EXPECT_LE(it.end, sc.length);
      if (i > 0) {
        EXPECT_GE(it.start - sc.items[i - 1].end, 300u * kSamplesPerMs);
      }
      const Tone& first = sc.tones[it.firstTone];
      if (it.text.empty()) {
        EXPECT_EQ(it.toneCount, 1u);
        EXPECT_EQ(first.phone, kNoPhone);
        for (const double hz : kPhoneHz) EXPECT_NE(first.hz, hz);
      } else {
        ASSERT_EQ(it.toneCount, it.text.size());
        for (std::size_t k = 0; k < it.toneCount; ++k) EXPECT_EQ(sc.tones[it.firstTone + k].phone, it.text[k] - 'a');
      }
      kinds.insert(it.text);
      for (std::size_t k = 0; k < it.toneCount; ++k) {
        const Tone& t = sc.tones[it.firstTone + k];
        EXPECT_GE(t.levelDb, kMinLevelDb);
        EXPECT_LE(t.levelDb, kMaxLevelDb);
        if (sc.background != Background::kSilence) {
          EXPECT_GE(t.levelDb - sc.noiseDb, kMinSnrDb);
        }
      }
    }
  }
  // Every kind of item turns up: the phrase, the other orders, the partial
  // phrases and distractor tones.
  EXPECT_EQ(kinds, (std::set<std::string>{"", "ab", "abc", "acb", "bac", "bc", "cba"}));
  // The same seed and index give the same samples; another index does not.
  EXPECT_EQ(makeStream(3, 1, 5.0).samples, makeStream(3, 1, 5.0).samples);
  EXPECT_NE(makeStream(3, 1, 5.0).samples, makeStream(3, 2, 5.0).samples);
}

// Frame labels by the sample under each frame's centre, worked by hand: with
// a 160-sample shift and a 400-sample window, frame v is centred on
// 160 v + 200, so a tone over [16000, 19200) holds frames 99 .. 118; the marks
// of a 3-frame margin (480 samples either side of 16000 and of 19200) cover
// frames 96 .. 101 and 116 .. 121.
TEST(ToneTask, LabelsFollowTheFrameCentres) {
  Scene scene = emptyScene(32000, Background::kSilence, -200.0);
  scene.tones.push_back(Tone{1200.0, kB, 16000, 3200, 80, -12.0, 0.0});
  scene.tones.push_back(Tone{800.0, kNoPhone, 25000, 3200, 80, -12.0, 0.0});
  const FrameGeometry g{160, 400};
  const std::vector<std::uint8_t> labels = frameLabels(scene, 200, g);
  const std::vector<std::uint8_t> near = nearPhoneBoundary(scene, 200, g, 3);
  for (std::uint32_t v = 0; v < 200; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(labels[v], v >= 99 && v <= 118 ? kB : kPau);
    EXPECT_EQ(near[v], (v >= 96 && v <= 101) || (v >= 116 && v <= 121) ? 1 : 0);
  }
}

// Streams the training never saw: another seed than the tool's.
constexpr std::uint32_t kHeldOutSeed = 2022;
// Samples per front-end call: a 10 ms pipe buffer, not the tool's 30 ms.
constexpr std::uint32_t kPiece = 160;

std::string describe(const Accuracy& a) {
  std::string text = std::to_string(a.totalCorrect()) + " of " + std::to_string(a.total()) + " frames right (";
  for (std::uint32_t c = 0; c < kClassCount; ++c)
    text += std::string(c ? ", " : "") + kClassNames[c] + " " + std::to_string(a.correct[c]) + "/" +
            std::to_string(a.frames[c]);
  return text + ")";
}

class ToneModel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(model_.read(committedModelPath(), &why)) << committedModelPath() << ": " << why;
  }
  ModelFile model_;
};

// The first raw record makes the garbage reference a little below a matched
// frame and far above a mismatched one, and leaving a state early costs.
TEST_F(ToneModel, ModelValuesRewardMatchedFramesAndPunishMismatchedOnes) {
  EXPECT_EQ(model_.recordCount(), 16u);  // raw, names, front end, network, 12 settings
  // The pipeline puts the penalty (truncated to an integer) among the network
  // scores; the decoder adds (score >> 5) - (penalty >> 5) per frame.
  const int g = static_cast<int>(model_.value(kGarbagePenalty)) >> 5;
  const int matched = (0 >> 5) - g;                 // the network's best score
  const int mismatched = (-4716 >> 5) - g;          // probability 0.01
  EXPECT_GT(matched, 0);
  EXPECT_LE(matched, 16);                           // at most half a natural-log unit
  EXPECT_LE(mismatched, -4 * 32);                   // at least four natural-log units
  const double earlyLeave = std::floor(32.0 * std::log(model_.value(kEarlyLeaveFactor)) + 0.5);
  EXPECT_LE(earlyLeave, -32.0);
}

// The gate: per-frame classification of held-out streams away from phone
// boundaries, with features from the file's own front-end constants.
TEST_F(ToneModel, ClassifiesHeldOutFramesThroughTheFrontEnd) {
  const FrameSet set = collectFrames(model_.constants(), kHeldOutSeed, 0, 8, 20.0, kPiece);
  const Accuracy acc = classifyFrames(model_.net(), set, true);
  ASSERT_GT(acc.total(), 12000u);
  EXPECT_GE(acc.overall(), 0.95) << describe(acc);
  for (std::uint32_t c = 0; c < kClassCount; ++c)
    EXPECT_GE(acc.ofClass(c), 0.90) << kClassNames[c] << ": " << describe(acc);
}

// The corners of the task: the quietest and the loudest tones, in silence and
// with white and pink noise 15 dB below the quietest tone, every kind of item.
TEST_F(ToneModel, ClassifiesAtTheTaskCorners) {
  struct Corner {
    const char* name;
    Background background;
    double levelDb;  // items' level; tones within 3 dB of it, inside the task's range
  };
  const Corner corners[] = {
      {"silence, quiet", Background::kSilence, -30.0}, {"silence, loud", Background::kSilence, -6.0},
      {"white, quiet", Background::kWhite, -30.0},     {"white, loud", Background::kWhite, -6.0},
      {"pink, quiet", Background::kPink, -30.0},       {"pink, loud", Background::kPink, -6.0},
  };
  const char* const items[] = {"abc", "cba", "", "acb", "bac", "", "ab", "bc", "abc", ""};
  std::uint32_t seed = 40;
  for (const Corner& corner : corners) {
    SCOPED_TRACE(corner.name);
    Random rng(++seed);
    const double quietest = std::max(corner.levelDb - 3.0, kMinLevelDb);
    Scene scene = emptyScene(15 * kSampleRate, corner.background, quietest - kMinSnrDb);
    std::uint32_t t = kSampleRate / 2;
    for (const char* text : items)
      t = addItem(scene, rng, text, t, corner.levelDb) + 300 * kSamplesPerMs + rng.below(4800);  // 300..600 ms apart
    ASSERT_LE(t, scene.length);
    FrameSet set;
    addStream(set, model_.constants(), renderScene(scene, rng.next()), kPiece);
    const Accuracy acc = classifyFrames(model_.net(), set, true);
    ASSERT_GT(acc.total(), 1000u);
    EXPECT_GE(acc.overall(), 0.95) << describe(acc);
  }
}

}  // namespace
