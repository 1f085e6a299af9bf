/*
 * Tests addNoiseAtSnr in three ways: the response filter alone against hand-worked values, inputs
 * that must give null, and full mixes compared sample for sample with values computed in the test.
 * referenceMix repeats the gain and peak scaling but takes coefficients and energies from
 * highPassCoefficients and biquadEnergy, so the mixing is checked and not those two functions.
 * Random inputs use fixed seeds, so a failing run can be repeated.
 */
#include "acoustic/conditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/heap.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// Copies a result and frees the original. p must hold n values: the null of a refused call would
// be read here.
Samples take(std::int16_t* p, std::size_t n) {
  Samples v(p, p + n);
  DBFree(p);
  return v;
}

Samples randomSamples(std::mt19937& rng, std::size_t n, int amplitude) {
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  Samples v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(d(rng));
  return v;
}

// An independent mix in 64-bit integers, from a speech copy that has
// already been through the response filter.
Samples referenceMix(Samples y, const Samples& noise, std::uint32_t rate, const std::vector<SampleSpan>& segs,
                     double snrDb) {
  const BiquadQ12* hp = highPassCoefficients(rate);
  const std::uint32_t n = static_cast<std::uint32_t>(y.size());
  double speechE;
  if (segs.empty()) {
    speechE = biquadEnergy(y.data(), n, hp);
  } else {
    // Segment energies are weighted by length: 500 samples at 900 and 100 at 300 give (450000 +
    // 30000) / 600 = 800. len must end above 0.
    double w = 0, len = 0;
    for (const SampleSpan& s : segs) {
      w += double(biquadEnergy(y.data() + s.start, std::uint32_t(s.end - s.start), hp)) * double(s.end - s.start);
      len += double(s.end - s.start);
    }
    speechE = std::floor(w / len + 0.5);
  }
  const double noiseE = biquadEnergy(noise.data(), n, hp);
  // The SNR is a power ratio, so a square root turns it into an amplitude gain, rounded to Q12.
  // Equal energies give 4096 at 0 dB and 1295 at 10 dB (4096 x sqrt(0.1) = 1295.3).
  const std::int64_t g = std::int64_t(std::floor(4096 * std::sqrt(speechE / (noiseE * std::pow(10, snrDb / 10))) + 0.5));
  // The first pass finds one scale for the whole mix. A sum of 40000 lowers s from 4096 to 4096 x
  // 32700 / 40000 = 3348, which brings that sample to 32695. Later samples are tested with the
  // lowered s, so it can only shrink.
  std::int64_t s = 4096;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int64_t m = (s * (y[i] + ((noise[i] * g) >> 12))) >> 12;
    if (std::abs(m) > 32700) s = s * 32700 / std::abs(m);
  }
  // y is still unscaled here, so the final s is applied once to each sample, from the first one
  // on.
  for (std::uint32_t i = 0; i < n; ++i) y[i] = std::int16_t(((y[i] + ((noise[i] * g) >> 12)) * s) >> 12);
  return y;
}

TEST(AddNoise, ResponseFilterIsSymmetricQ12AndSaturates) {
  // Null noise leaves just the response filter at work. response[0] weighs the sample itself and
  // response[k] both neighbours k away, with 4096 as 1.0.
  const Samples x = {100, -200, 300, 4000, -5000};
  // Unit response: a plain copy.
  const std::int16_t unit[1] = {4096};
  EXPECT_EQ(take(addNoiseAtSnr(x.data(), 5, 16000, nullptr, 0, nullptr, 0, unit, 1, 10), 5), x);
  EXPECT_EQ(take(addNoiseAtSnr(x.data(), 5, 16000, nullptr, 0, nullptr, 0, nullptr, 0, 10), 5), x);
  // Half in the centre, a quarter on each side (missing neighbours left out):
  // y0 = (2048*100 + 1024*-200) >> 12 = 0; y1 = (2048*-200 + 1024*(300 + 100)) >> 12 = 0;
  // y2 = (614400 + 1024*3800) >> 12 = 1100; y3 = (8192000 + 1024*-4700) >> 12 = 825;
  // y4 = (-10240000 + 4096000) >> 12 = -1500.
  const std::int16_t smooth[2] = {2048, 1024};
  EXPECT_EQ(take(addNoiseAtSnr(x.data(), 5, 16000, nullptr, 0, nullptr, 0, smooth, 2, 10), 5),
            (Samples{0, 0, 1100, 825, -1500}));
  // A gain of 2 on loud samples saturates instead of wrapping.
  const Samples loud = {30000, -30000, 100};
  const std::int16_t twice[1] = {8192};
  EXPECT_EQ(take(addNoiseAtSnr(loud.data(), 3, 16000, nullptr, 0, nullptr, 0, twice, 1, 10), 3),
            (Samples{32767, -32768, 200}));
  // Without noise the rate does not matter.
  EXPECT_EQ(take(addNoiseAtSnr(x.data(), 5, 48000, nullptr, 0, nullptr, 0, nullptr, 0, 10), 5), x);
}

TEST(AddNoise, RefusedInputs) {
  std::mt19937 rng(7);
  const Samples x = randomSamples(rng, 1000, 3000);
  const Samples noise = randomSamples(rng, 1000, 3000);
  const Samples silent(1000, 0);
  const SampleSpan reversed[1] = {{600, 500}};
  // Ends are exclusive, so 1001 reaches one sample past a recording of 1000.
  const SampleSpan pastEnd[1] = {{500, 1001}};
  const SampleSpan empty[2] = {{10, 10}, {20, 20}};
  struct Case {
    const char* what;
    const Samples* speech;
    std::uint32_t rate;
    const Samples* noise;
    std::uint32_t noiseLength;
    const SampleSpan* segs;
    std::uint32_t segCount;
  } cases[] = {
      {"no speech", nullptr, 16000, &noise, 1000, nullptr, 0},
      {"rate without a set", &x, 48000, &noise, 1000, nullptr, 0},
      {"noise shorter than the speech", &x, 16000, &noise, 999, nullptr, 0},
      {"silent noise", &x, 16000, &silent, 1000, nullptr, 0},
      {"reversed segment", &x, 16000, &noise, 1000, reversed, 1},
      {"segment past the end", &x, 16000, &noise, 1000, pastEnd, 1},
      {"segments covering nothing", &x, 16000, &noise, 1000, empty, 2},
  };
  // Each row breaks one condition, so a non-null result points at the check that let it through.
  for (const Case& c : cases)
    EXPECT_EQ(addNoiseAtSnr(c.speech ? c.speech->data() : nullptr, 1000, c.rate, c.noise->data(), c.noiseLength,
                            c.segs, c.segCount, nullptr, 0, 10),
              nullptr)
        << c.what;
}

TEST(AddNoise, MixNeverExceeds32700AndOneScaleCoversEverySample) {
  const unsigned seed = 2106;
  std::mt19937 rng(seed);
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 18656u, 22050u, 44100u}) {
    for (float snr : {-30.0f, -10.0f, 0.0f, 10.0f, 30.0f}) {
      // The peak starts at 2000 so that a scale adjusted along the way would leave the earlier
      // samples too loud and fail the comparison. The noise is 500 samples longer than the speech,
      // and the surplus must have no effect.
      Samples x = randomSamples(rng, 3000, 2000);
      for (std::size_t i = 2000; i < 2100; ++i) x[i] = std::int16_t(i % 2 ? 32000 : -32000);  // a late loud peak
      const Samples noise = randomSamples(rng, 3500, 8000);
      const Samples got = take(
          addNoiseAtSnr(x.data(), 3000, rate, noise.data(), 3500, nullptr, 0, nullptr, 0, snr), 3000);
      ASSERT_EQ(got.size(), 3000u);
      for (std::int16_t v : got) ASSERT_LE(std::abs(int(v)), 32700) << "seed " << seed << " rate " << rate;
      // Samples before the peak carry the final, smaller scale as well.
      EXPECT_EQ(got, referenceMix(x, noise, rate, {}, snr)) << "seed " << seed << " rate " << rate << " snr " << snr;
    }
  }
}

TEST(AddNoise, QuietMixAddsTheGainedNoiseExactly) {
  std::mt19937 rng(11);
  const Samples x = randomSamples(rng, 2000, 1000);
  const Samples noise = randomSamples(rng, 2000, 1000);
  const Samples got = take(addNoiseAtSnr(x.data(), 2000, 16000, noise.data(), 2000, nullptr, 0, nullptr, 0, 0), 2000);
  // At 0 dB with equal-level noise the gain is near unity (Q12 4096) and nothing needs scaling.
  const BiquadQ12* hp = highPassCoefficients(16000);
  const double g = std::floor(
      4096 * std::sqrt(double(biquadEnergy(x.data(), 2000, hp)) / double(biquadEnergy(noise.data(), 2000, hp))) + 0.5);
  // Guards the premise of the test: with a gain of at most 4296 the sum stays within about 2050,
  // far below 32700, so the plain sum is exact.
  EXPECT_NEAR(g, 4096, 200);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(got[i], x[i] + ((noise[i] * std::int64_t(g)) >> 12)) << i;
}

TEST(AddNoise, SegmentsWeightTheSpeechEnergyByLength) {
  std::mt19937 rng(12);
  Samples x = randomSamples(rng, 4000, 100);
  for (std::size_t i = 1000; i < 1500; ++i) x[i] = std::int16_t(i % 2 ? 6000 : -6000);
  for (std::size_t i = 3000; i < 3100; ++i) x[i] = std::int16_t(i % 3 ? 3000 : -3000);
  const Samples noise = randomSamples(rng, 4000, 2000);
  const std::vector<SampleSpan> segs = {{1000, 1500}, {3000, 3100}};
  // 3000 + 2 x (400 + 148) = 4096, so away from the ends a constant signal keeps its level.
  const std::int16_t response[3] = {3000, 400, 148};
  const Samples filtered =
      take(addNoiseAtSnr(x.data(), 4000, 8000, nullptr, 0, nullptr, 0, response, 3, 0), 4000);
  const Samples got = take(
      addNoiseAtSnr(x.data(), 4000, 8000, noise.data(), 4000, segs.data(), 2, response, 3, 5.0f), 4000);
  EXPECT_EQ(got, referenceMix(filtered, noise, 8000, segs, 5.0));
  // The segments are louder than the recording as a whole, so more noise goes in.
  const Samples whole =
      take(addNoiseAtSnr(x.data(), 4000, 8000, noise.data(), 4000, nullptr, 0, response, 3, 5.0f), 4000);
  double eSeg = 0, eWhole = 0;
  // These samples lie outside both segments, so their difference from filtered is the added noise.
  // Nearly all speech energy sits in 600 of 4000 samples: its mean there is roughly 6.7 times the
  // overall mean, and the gain about sqrt(6.7) = 2.6 times as high, above the factor of 2 tested.
  for (std::size_t i = 0; i < 1000; ++i) {
    eSeg += std::abs(got[i] - filtered[i]);
    eWhole += std::abs(whole[i] - filtered[i]);
  }
  EXPECT_GT(eSeg, 2 * eWhole);
}

}  // namespace
}  // namespace kvr
