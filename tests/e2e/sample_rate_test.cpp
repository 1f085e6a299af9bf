// The same streams recorded at 8 and 48 kHz and converted to the model's
// 16 kHz with kvrRecogSampleConvert, piece by piece as they arrive, give the
// spots of the 16 kHz recording within one frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tone_e2e.h"

namespace {

using namespace e2e;

constexpr std::uint32_t kRateStreams = 2;
// The noise of the renderings at every rate comes from one seed.
constexpr std::uint32_t kNoiseSeed = 99;

TEST(SampleRateLong, StreamsAt8And48kHzGiveTheSameSpotsWithinAFrame) {
  const FrontEnd fe = frontEnd();
  for (std::uint32_t i = 0; i < kRateStreams; ++i) {
    const Scene scene = spotStream(i).scene;
    const std::vector<Spot> reference = spotsOf(renderScene(scene, kNoiseSeed).samples, 160);
    {
      SCOPED_TRACE(testing::Message() << "stream " << i << " at 16000 Hz");
      expectExactlyTheTrueSpots(scene, reference);
    }
    for (const std::uint32_t rate : {8000u, 48000u}) {
      SCOPED_TRACE(testing::Message() << "stream " << i << " at " << rate << " Hz");
      const Stream recorded = renderSceneAt(scene, kNoiseSeed, rate);
      ToneRun run;
      ASSERT_TRUE(run.open(kSpotSearch)) << run.error();
      ASSERT_EQ(kvrRecogGetSampleRate(run.session(), run.recog()), kSampleRate);
      std::vector<Spot> spots;
      // 100 ms of input per conversion, as a capture callback would hand it over.
      ASSERT_TRUE(run.spotConverted(recorded.samples, rate, rate / 10, &spots)) << run.error();
      ASSERT_EQ(spots.size(), reference.size());
      for (std::size_t k = 0; k < spots.size(); ++k) {
        EXPECT_EQ(spots[k].text, reference[k].text) << "spot " << k;
        EXPECT_LE(std::abs(spots[k].startMs - reference[k].startMs), fe.shiftMs) << "spot " << k;
        EXPECT_LE(std::abs(spots[k].endMs - reference[k].endMs), fe.shiftMs) << "spot " << k;
      }
    }
  }
}

}  // namespace
