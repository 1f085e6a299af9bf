// A stream longer than the phrase-spotting decoder's 16-bit frame count
// (65534 frames, 655.34 s at 10 ms): the decoder renumbers its frames on the
// way, and the spots' absolute times continue without a jump: every phrase
// before, across and after the renumbering is found at its true time and
// reported the delay plus the front end's lag after its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/long_tests.h"
#include "tone_e2e.h"

namespace {

using namespace e2e;

constexpr double kStreamSeconds = 700.0;
// The frame whose step renumbers (the counter reaches 65534), in ms.
constexpr double kRenumberMs = 65534 * 10.0;

// Renders the items, 400 to 700 ms apart from `startMs` on, over silence and
// copies them into `out`; their times go into `truth`. Returns the end of
// what was copied (the last item and the gap after it) in ms, 0 when it does
// not fit.
double placeItems(std::vector<std::int16_t>& out, Scene& truth, Random& rng, double startMs,
                  const std::vector<std::string>& texts) {
  Scene part = emptyScene(0, Background::kSilence, -200.0);
  std::uint32_t t = 0;
  for (const std::string& text : texts)
    t = addItem(part, rng, text, t, rng.uniform(-27.0, -9.0)) + kSamplesPerMs * (400 + rng.below(300));
  part.length = t;
  const Stream rendered = renderScene(part, 1);
  const auto offset = static_cast<std::uint32_t>(startMs * kSamplesPerMs);
  if (offset + rendered.samples.size() > out.size()) return 0.0;
  std::copy(rendered.samples.begin(), rendered.samples.end(), out.begin() + offset);
  for (Item item : part.items) {
    item.start += offset;
    item.end += offset;
    truth.items.push_back(item);
  }
  return taskMs(offset + rendered.samples.size());
}

TEST(RenumberLong, AbsoluteTimesContinueAcrossTheFrameCountLimit) {
  const auto length = static_cast<std::uint32_t>(kStreamSeconds * 1000 * kSamplesPerMs);
  std::vector<std::int16_t> samples(length, 0);
  Scene truth = emptyScene(length, Background::kSilence, -200.0);
  Random rng(65534);
  // Items near the start, in the middle, on both sides of the renumbering
  // (phrases end, are pending and are reported around it, and one phrase
  // runs across it) and near the end; each group after the previous one.
  struct Group {
    double startMs;
    std::vector<std::string> texts;
  };
  const Group groups[] = {
      {1000.0, {"abc", "ab", "abc"}},
      {300000.0, {"cba", "abc"}},
      {kRenumberMs - 6000.0, {"abc", "cba", "abc"}},
      {kRenumberMs - 400.0, {"abc", "bc", "abc", "", "abc", "acb", "abc", "bac", "abc"}},
      {kStreamSeconds * 1000.0 - 6000.0, {"abc", "", "abc"}},
  };
  double free = 0.0;
  for (const Group& g : groups) {
    ASSERT_GE(g.startMs, free) << "groups overlap";
    free = placeItems(samples, truth, rng, g.startMs, g.texts);
    ASSERT_GT(free, 0.0) << "a group runs past the end";
  }
  bool across = false;
  for (const Item& item : truth.items)
    across = across || (item.text == kPhrase && taskMs(item.start) < kRenumberMs && taskMs(item.end) > kRenumberMs);
  ASSERT_TRUE(across) << "no phrase runs across the renumbering";

  const FrontEnd fe = frontEnd();
  for (const std::size_t piece : kvrtest::longTestBufferSizes({kLargestPiece, 160})) {
    SCOPED_TRACE(testing::Message() << piece << " samples per call");
    ToneRun run;
    ASSERT_TRUE(run.open(kSpotSearch)) << run.error();
    std::vector<Spot> spots;
    ASSERT_TRUE(run.spot(samples, piece, &spots)) << run.error();
    expectExactlyTheTrueSpots(truth, spots);
    expectReportLatency(spots, delayOf(run), fe, piece);
    ASSERT_FALSE(spots.empty());
    EXPECT_GT(static_cast<double>(spots.back().endMs), kRenumberMs) << "no spot after the renumbering";
  }
}

}  // namespace
