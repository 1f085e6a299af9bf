// paramA, the offset added to the spotting search's entry scores, moves the
// spotter along the trade between missed phrases and false spots: lowering
// it never adds a spot, and a sweep around 0 goes from missing phrases to
// spotting distractors, with the committed search's own setting (0) finding
// every phrase and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "tone_e2e.h"

namespace {

using namespace e2e;

// Offsets of the sweep in 1/32 natural-log units, lowest first. The phrases'
// spot scores lie a few hundred above 0, so the lowest offset misses them;
// a distractor path that forces a wrong phone through its minimum duration
// loses about a thousand, so the highest offsets spot distractors.
constexpr float kSweep[] = {-700.0f, -400.0f, -200.0f, 0.0f, 400.0f, 800.0f, 1600.0f, 3200.0f};
constexpr std::size_t kSweepCount = sizeof(kSweep) / sizeof(kSweep[0]);
constexpr std::uint32_t kSweepStreams = 2;

struct Point {
  float paramA;
  std::vector<Spot> spots;
  SpotMatch match;
};

Point spotWithParamA(const Stream& s, float paramA) {
  Point p{paramA, {}, {}};
  ToneRun run;
  EXPECT_TRUE(run.open(kSpotSearch)) << run.error();
  EXPECT_EQ(kvrPhrasespotConfigSet(run.session(), run.recog(), run.search(), PS_PARAM_A, paramA), 1)
      << kvrGetLastError(run.session());
  float back = 0.0f;
  EXPECT_EQ(kvrPhrasespotConfigGet(run.session(), run.recog(), run.search(), PS_PARAM_A, &back), 1);
  EXPECT_EQ(back, paramA) << "paramA reads back as the offset set on a fresh search";
  EXPECT_TRUE(run.spot(s.samples, kLargestPiece, &p.spots)) << run.error();
  p.match = matchSpots(s.scene, p.spots, kPhrase, kEndToleranceMs);
  return p;
}

// One sweep serves both properties: each point is a 60 s run.
TEST(ParamALong, LoweringNeverAddsASpotAndASweepTradesMissesForFalseSpots) {
  for (std::uint32_t i = 0; i < kSweepStreams; ++i) {
    const Stream s = spotStream(i);
    std::vector<Point> sweep;
    for (const float v : kSweep) sweep.push_back(spotWithParamA(s, v));

    for (std::size_t k = 0; k + 1 < kSweepCount; ++k) {
      const Point& lower = sweep[k];
      const Point& higher = sweep[k + 1];
      SCOPED_TRACE(testing::Message() << "stream " << i << ", paramA " << lower.paramA << " against "
                                      << higher.paramA);
      // Lowering paramA never adds a spot: each spot of the lower offset
      // meets a spot of the higher one, and each phrase found at the lower
      // offset is found at the higher one at the same frame. (A higher offset
      // may spot a distractor earlier; a later path over it that starts
      // where that spot ended is then refused as the same phrase again.)
      EXPECT_LE(lower.spots.size(), higher.spots.size());
      for (std::size_t j = 0; j < lower.spots.size(); ++j) {
        const Spot& spot = lower.spots[j];
        bool overlapped = false, same = false;
        for (std::size_t h = 0; h < higher.spots.size(); ++h) {
          const Spot& other = higher.spots[h];
          const bool meets = other.startMs <= spot.endMs && spot.startMs <= other.endMs;
          overlapped = overlapped || (other.text == spot.text && meets);
          same = same || (higher.match.itemOfSpot[h] == lower.match.itemOfSpot[j] && other.endMs == spot.endMs);
        }
        EXPECT_TRUE(overlapped) << "the spot ending at " << spot.endMs << " ms appears only at the lower paramA";
        if (lower.match.itemOfSpot[j] >= 0)
          EXPECT_TRUE(same) << "the phrase ending at " << spot.endMs << " ms moves or goes at the higher paramA";
      }
      // Along the sweep, misses only fall and false spots only rise.
      EXPECT_GE(lower.match.missed.size(), higher.match.missed.size());
      EXPECT_LE(lower.match.falseSpots(), higher.match.falseSpots());
    }

    SCOPED_TRACE(testing::Message() << "stream " << i);
    const Point& lowest = sweep.front();
    const Point& highest = sweep.back();
    for (const Point& p : sweep) {
      if (p.paramA != 0.0f) continue;
      EXPECT_TRUE(p.match.missed.empty()) << p.match.describe(s.scene, p.spots);
      EXPECT_EQ(p.match.falseSpots(), 0u) << p.match.describe(s.scene, p.spots);
    }
    EXPECT_GT(lowest.match.missed.size(), 0u) << "paramA " << lowest.paramA << " still finds every phrase";
    EXPECT_EQ(lowest.match.falseSpots(), 0u) << lowest.match.describe(s.scene, lowest.spots);
    EXPECT_GT(highest.match.falseSpots(), 0u) << "paramA " << highest.paramA << " spots no distractor";
    EXPECT_TRUE(highest.match.missed.empty()) << highest.match.describe(s.scene, highest.spots);
  }
}

}  // namespace
