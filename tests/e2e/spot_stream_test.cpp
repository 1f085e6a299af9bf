// Phrase spotting end to end on the tone task: the committed model and
// spotting search, driven through the public calls in spotting mode, find
// every "abc" of a stream and nothing else, report each one the decision
// delay plus the front end's lag after its end, and give the same spots
// whatever the pipe buffer size.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/long_tests.h"
#include "tone_e2e.h"

namespace {

using namespace e2e;

// A hand-made scene with one item of every kind: the phrase, each other
// order, both partial phrases and a distractor tone, then the phrase again.
Scene everyKindOfItem(Background background, double noiseDb, std::uint32_t seed) {
  Random rng(seed);
  Scene scene = emptyScene(16000 * 14, background, noiseDb);
  std::uint32_t t = 8000;
  for (const char* text : {"abc", "cba", "acb", "bac", "ab", "bc", "", "abc"})
    t = addItem(scene, rng, text, t, -18.0) + 8000;
  return scene;
}

TEST(Spotting, FindsThePhraseAmongEveryKindOfDistractor) {
  struct Case {
    Background background;
    double noiseDb;
  };
  for (const Case c : {Case{Background::kSilence, -200.0}, Case{Background::kWhite, -45.0},
                       Case{Background::kPink, -40.0}}) {
    SCOPED_TRACE(static_cast<int>(c.background));
    const Stream s = renderScene(everyKindOfItem(c.background, c.noiseDb, 7), 8);
    const std::vector<Spot> spots = spotsOf(s.samples, 160);
    expectExactlyTheTrueSpots(s.scene, spots);
    for (const Spot& spot : spots) EXPECT_GT(spot.score, 0.0f) << "a spot passes the threshold 0";
  }
}

// A phrase that ends the input is still pending when the last samples have
// been piped: the flush's padding carries the decision through, whatever
// buffer size the recogniser was made for (kvr-spot makes it for 30 ms at
// 48 kHz, 1440 samples).
TEST(Spotting, FlushReportsAPhraseThatEndsTheInput) {
  Random rng(11);
  Scene scene = emptyScene(0, Background::kPink, -45.0);
  const std::uint32_t end = addItem(scene, rng, "abc", addItem(scene, rng, "cba", 8000) + 8000);
  scene.length = end + 30 * kSamplesPerMs;
  const Stream s = renderScene(scene, 12);
  for (const std::uint64_t buffer : {160u, 1440u, 4000u}) {
    SCOPED_TRACE(testing::Message() << "recogniser for " << buffer << " samples per call");
    ToneRun run;
    ASSERT_TRUE(run.open(kSpotSearch, 0, buffer)) << run.error();
    std::vector<Spot> spots;
    ASSERT_TRUE(run.spot(s.samples, 160, &spots)) << run.error();
    expectExactlyTheTrueSpots(s.scene, spots);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0].reportedAt, kReportedByFlush);
  }
}

// kvrRecogReset starts the next stream at time 0, and a recogniser reset
// between streams finds each stream's phrases at their own times.
TEST(Spotting, TimesRestartAfterAReset) {
  ToneRun run;
  ASSERT_TRUE(run.open(kSpotSearch)) << run.error();
  const Stream first = renderScene(everyKindOfItem(Background::kWhite, -45.0, 3), 4);
  const Stream second = renderScene(everyKindOfItem(Background::kSilence, -200.0, 5), 6);
  for (const Stream* s : {&first, &second, &first}) {
    std::vector<Spot> spots;
    ASSERT_TRUE(run.reset()) << run.error();
    ASSERT_TRUE(run.spot(s->samples, 160, &spots)) << run.error();
    expectExactlyTheTrueSpots(s->scene, spots);
  }
}

TEST(SpotStreamLong, FindsExactlyTheTruePhrases) {
  for (std::uint32_t i = 0; i < kStreamCount; ++i) {
    SCOPED_TRACE(i);
    const Stream s = spotStream(i);
    expectExactlyTheTrueSpots(s.scene, spotsOf(s.samples, 160));
  }
}

// With one sample per call the position of a report is exact; with a frame
// per call it is known to within that frame.
TEST(SpotStreamLong, ReportsAfterTheDelayAndTheFrontEndLag) {
  const FrontEnd fe = frontEnd();
  for (const std::size_t piece : kvrtest::longTestBufferSizes({1, 160})) {
    for (std::uint32_t i = 0; i < kStreamCount; ++i) {
      SCOPED_TRACE(testing::Message() << "stream " << i << ", " << piece << " samples per call");
      const Stream s = spotStream(i);
      ToneRun run;
      ASSERT_TRUE(run.open(kSpotSearch)) << run.error();
      const double delay = delayOf(run);
      EXPECT_EQ(delay, 200.0) << "the delay of the committed search file";
      std::vector<Spot> spots;
      ASSERT_TRUE(run.spot(s.samples, piece, &spots)) << run.error();
      expectReportLatency(spots, delay, fe, piece);
    }
  }
}

TEST(SpotStreamLong, SameSpotsAndScoresWhateverTheBufferSize) {
  const std::vector<std::size_t> pieces = kvrtest::longTestBufferSizes({160, 1, 250, 4000});
  for (std::uint32_t i = 0; i < kStreamCount; ++i) {
    const Stream s = spotStream(i);
    const std::vector<Spot> first = spotsOf(s.samples, pieces[0]);
    EXPECT_FALSE(first.empty());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "stream " << i << ", " << pieces[k] << " against " << pieces[0]
                                      << " samples per call");
      const std::vector<Spot> other = spotsOf(s.samples, pieces[k]);
      ASSERT_EQ(other.size(), first.size());
      for (std::size_t j = 0; j < first.size(); ++j) {
        EXPECT_EQ(other[j].text, first[j].text) << "spot " << j;
        EXPECT_EQ(other[j].startMs, first[j].startMs) << "spot " << j;
        EXPECT_EQ(other[j].endMs, first[j].endMs) << "spot " << j;
        EXPECT_EQ(other[j].score, first[j].score) << "spot " << j;
      }
    }
  }
}

}  // namespace
