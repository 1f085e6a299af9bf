// What the end-to-end tests on the tone task share: the set of 60 s streams,
// the spotting search's expected report latency, and the checks of a run's
// spots against a scene's truth.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/tone_model.h"
#include "support/tone_run.h"
#include "support/tone_task.h"

namespace e2e {

using namespace kvrtest::tone;

// The spotting search and its phrase.
inline constexpr const char* kSpotSearch = "spot-abc.raw";
inline constexpr const char* kPhrase = "abc";

// The 60 s streams: random scenes of every kind of item over silence, white
// or pink noise, drawn from this seed.
inline constexpr std::uint32_t kStreamSeed = 24;
inline constexpr std::uint32_t kStreamCount = 3;
inline constexpr double kStreamSeconds = 60.0;

inline Stream spotStream(std::uint32_t index) { return makeStream(kStreamSeed, index, kStreamSeconds); }

// A 14 s scene of every kind of item, levels drawn from seed.
inline Scene itemsOfEveryKind(Background background, double noiseDb, std::uint32_t seed) {
  Random rng(seed);
  Scene scene = emptyScene(16000 * 14, background, noiseDb);
  std::uint32_t t = 6000;
  for (const char* text : {"bac", "abc", "ab", "cba", "", "abc", "bc", "acb"})
    t = addItem(scene, rng, text, t, rng.uniform(-27.0, -9.0)) + 7000;
  return scene;
}

// A spot's end may lie this far from the end of its phrase's last tone.
inline constexpr double kEndToleranceMs = 30.0;

// The front end's frame geometry, read from the committed model file.
struct FrontEnd {
  double shiftMs = 0.0;
  double windowMs = 0.0;
  double deltaLagMs = 0.0;  // the deltas look this far ahead: deltaWindow / 2 frames
  // What the front end holds back past a frame's time: the rest of its window
  // (window - shift beyond its own shift) and the delta look-ahead.
  double lagMs() const { return windowMs - shiftMs + deltaLagMs; }
};

inline FrontEnd frontEnd() {
  ModelFile model;
  std::string why;
  FrontEnd f;
  EXPECT_TRUE(model.read(committedModelPath(), &why)) << why;
  if (!model.constants()) return f;
  const kvr::mfccdd_iconstant5* c = model.constants();
  f.shiftMs = taskMs(c->frameShift);
  f.windowMs = taskMs(c->windowLength);
  f.deltaLagMs = (c->deltaWindow / 2) * f.shiftMs;
  return f;
}

// The spots of a stream through a new run of the spotting search in pieces
// of `piece` samples; fails the test when a call fails.
inline std::vector<Spot> spotsOf(const std::vector<std::int16_t>& samples, std::size_t piece) {
  ToneRun run;
  std::vector<Spot> spots;
  EXPECT_TRUE(run.open(kSpotSearch)) << run.error();
  EXPECT_TRUE(run.spot(samples, piece, &spots)) << run.error();
  return spots;
}

// Every phrase of the scene found once, with its end within kEndToleranceMs,
// and no other spot.
inline void expectExactlyTheTrueSpots(const Scene& scene, const std::vector<Spot>& spots) {
  const SpotMatch m = matchSpots(scene, spots, kPhrase, kEndToleranceMs);
  EXPECT_GT(m.phrases, 0u) << "the scene holds no phrase";
  EXPECT_EQ(m.falseSpots(), 0u) << m.describe(scene, spots);
  EXPECT_TRUE(m.missed.empty()) << m.describe(scene, spots);
  EXPECT_EQ(spots.size(), m.phrases) << m.describe(scene, spots);
}

// The same spots: texts, times, scores and report positions.
inline void expectSameSpots(const std::vector<Spot>& got, const std::vector<Spot>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].text, want[k].text) << k;
    EXPECT_EQ(got[k].startMs, want[k].startMs) << k;
    EXPECT_EQ(got[k].endMs, want[k].endMs) << k;
    EXPECT_EQ(got[k].score, want[k].score) << k;
    EXPECT_EQ(got[k].reportedAt, want[k].reportedAt) << k;
  }
}

// The time from a spot's reported end to the pipe position at which it was
// reported: the decision delay plus the front end's lag, within one frame.
// A pipe call of `piece` samples reports at its end what became known
// anywhere inside it, so the position may lie up to one piece late. Spots
// that only the flush reported have no position.
inline void expectReportLatency(const std::vector<Spot>& spots, double delayMs, const FrontEnd& fe, std::size_t piece) {
  const double expected = delayMs + fe.lagMs();
  const double late = taskMs(piece);
  std::size_t checked = 0;
  for (const Spot& s : spots) {
    if (s.reportedAt == kReportedByFlush) continue;
    ++checked;
    const double latency = taskMs(s.reportedAt) - static_cast<double>(s.endMs);
    EXPECT_GE(latency, expected - fe.shiftMs) << "spot ending at " << s.endMs << " ms";
    EXPECT_LE(latency, expected + fe.shiftMs + late) << "spot ending at " << s.endMs << " ms";
  }
  EXPECT_GT(checked, 0u) << "no spot was reported by a pipe call";
}

// The phrase-spotting delay of a run's recogniser in milliseconds.
inline double delayOf(ToneRun& run) {
  float delay = -1.0f;
  EXPECT_EQ(kvrPhrasespotConfigGet(run.session(), run.recog(), run.search(), PS_DELAY, &delay), 1)
      << kvrGetLastError(run.session());
  return delay;
}

// The tone words, and their pronunciations as the committed searches lay them
// out: the phones with an optional short pause between each two.
inline constexpr const char* kToneWords[3] = {"abc", "cba", "bac"};
inline constexpr const char* kPlainPronuns[3] = {"a [.pau,0,60] b [.pau,0,60] c", "c [.pau,0,60] b [.pau,0,60] a",
                                                 "b [.pau,0,60] a [.pau,0,60] c"};

// An utterance: one word between 300 and 500 ms of background.
inline Stream wordUtterance(Random& rng, const char* word, Background background) {
  Scene scene = emptyScene(16000 * 2, background, -45.0);
  const std::uint32_t start = kSamplesPerMs * (300 + rng.below(200));
  const std::uint32_t end = addItem(scene, rng, word, start, rng.uniform(-27.0, -9.0));
  scene.length = end + kSamplesPerMs * (300 + rng.below(200));
  return renderScene(scene, rng.next());
}

}  // namespace e2e
