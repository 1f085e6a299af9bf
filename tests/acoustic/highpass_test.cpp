/*
 * Checks the fixed-point high-pass filter and its energy measure against plain reimplementations,
 * plus a few values worked out by hand. The references take a row of a local rate table, while the
 * code under test is given the rate itself or the coefficient record looked up from it. Outputs
 * are compared sample for sample, and a filtered buffer belongs to the caller, which releases it
 * with DBFree. Random inputs come from fixed seeds, so a failure can be repeated.
 */
#include "acoustic/highpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/heap.h"

namespace kvr {
namespace {

// Coefficients in Q12, so 4096 stands for 1.0 and b0 = 2331 is about 0.569. a1 and a2 are
// subtracted in the recursion. b1 is -2 x b0 to within one unit, which makes the b terms sum to
// about zero and removes a constant input.
struct RateRow {
  std::uint32_t rate;
  std::int16_t b0, b1, b2, a1, a2;
};
// Order matters: the energy tests pick rows 0 (8000) and 2 (16000) by index.
const RateRow kTable[] = {
    {8000, 2331, -4662, 2331, -3862, 1365},  {11025, 2731, -5461, 2731, -4993, 1834},
    {16000, 3101, -6202, 3101, -5956, 2351}, {18655, 3227, -6454, 3227, -6267, 2544},
    {18656, 3227, -6454, 3227, -6267, 2544}, {22050, 3348, -6696, 3348, -6558, 2738},
    {44100, 3703, -7407, 3703, -7369, 3349},
};

// An independent filter: 64-bit sums (equal to 32-bit ones where those do
// not overflow), memory at full width, output clamped to 16 bits.
std::vector<std::int16_t> referenceFilter(const std::vector<std::int16_t>& x, const RateRow& c,
                                          std::vector<std::int64_t>* full = nullptr) {
  std::vector<std::int16_t> out;
  std::int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::int16_t v : x) {
    const std::int64_t acc = c.b0 * std::int64_t{v} + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    // The arithmetic shift rounds down, not toward zero: -2464522 / 4096 = -601.7 gives -602.
    const std::int64_t y = acc >> 12;
    if (full) full->push_back(y);
    out.push_back(static_cast<std::int16_t>(y > 32767 ? 32767 : y < -32768 ? -32768 : y));
    x2 = x1;
    x1 = v;
    y2 = y1;
    // The unclamped value is fed back. Storing the clamped output instead would alter the samples
    // that follow an overflow.
    y1 = y;
  }
  return out;
}

// An independent energy measure, with one halving test per sample.
std::uint32_t referenceEnergy(const std::vector<std::int16_t>& y, std::uint32_t n) {
  if (n == 0) return 0;
  std::uint64_t acc = 0;
  int sh = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // New squares are scaled by the halvings done so far, so they add to a sum of the same scale.
    acc += (std::uint64_t(std::int64_t{y[i]} * y[i])) >> sh;
    if (acc > 268435455u) {
      // Stops before the divisor n >> sh could reach zero, dropping the remaining samples. With n
      // = 3 one halving is allowed (3 >> 1 = 1) but not a second (3 >> 2 = 0).
      if ((n >> (sh + 1)) == 0) break;
      acc /= 2;
      ++sh;
    }
  }
  return static_cast<std::uint32_t>(acc / (n >> sh));
}

std::vector<std::int16_t> randomSamples(std::mt19937& rng, std::size_t n, int amplitude) {
  // The upper bound is one less than the amplitude, so 32768 covers exactly the 16-bit range.
  std::uniform_int_distribution<int> d(-amplitude, amplitude - 1);
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>(d(rng));
  return v;
}

TEST(HighPass, RateTableMatchesExactlyAndSharesTheNearRate) {
  for (const RateRow& r : kTable) {
    const BiquadQ12* c = highPassCoefficients(r.rate);
    ASSERT_NE(c, nullptr) << r.rate;
    EXPECT_EQ(c->b0, r.b0) << r.rate;
    EXPECT_EQ(c->b1, r.b1) << r.rate;
    EXPECT_EQ(c->b2, r.b2) << r.rate;
    EXPECT_EQ(c->a1, r.a1) << r.rate;
    EXPECT_EQ(c->a2, r.a2) << r.rate;
  }
  // Rates next to a listed one are refused, so the lookup is exact rather than nearest.
  for (std::uint32_t rate : {0u, 7999u, 8001u, 12000u, 18654u, 18657u, 32000u, 48000u, 96000u}) {
    EXPECT_EQ(highPassCoefficients(rate), nullptr) << rate;
    const std::int16_t x[4] = {1, 2, 3, 4};
    EXPECT_EQ(highPassFilter(x, 4, rate), nullptr) << rate;
  }
}

TEST(HighPass, ImpulseResponseAt8kHzByHand) {
  // y0 = 2331000 >> 12 = 569; y1 = (-4662000 + 3862*569) >> 12 = -602;
  // y2 = (2331000 - 3862*602 - 1365*569) >> 12 = -189; then 22, 83.
  const std::int16_t x[5] = {1000, 0, 0, 0, 0};
  std::int16_t* y = highPassFilter(x, 5, 8000);
  ASSERT_NE(y, nullptr);
  const std::int16_t want[5] = {569, -602, -189, 22, 83};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], want[i]) << i;
  DBFree(y);
}

TEST(HighPass, EveryRateMatchesTheReferenceOnRandomAndFullScaleInput) {
  const unsigned seed = 1106;
  std::mt19937 rng(seed);
  for (const RateRow& r : kTable) {
    for (int amplitude : {300, 32768}) {
      const auto x = randomSamples(rng, 4000, amplitude);
      std::int16_t* y = highPassFilter(x.data(), static_cast<std::uint32_t>(x.size()), r.rate);
      ASSERT_NE(y, nullptr);
      const auto want = referenceFilter(x, r);
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(y[i], want[i]) << "seed " << seed << " rate " << r.rate << " sample " << i;
      DBFree(y);
    }
  }
}

TEST(HighPass, OutputsBeyond16BitsSaturateWhileTheMemoryKeepsFullWidth) {
  // Full-scale alternation sits at the Nyquist frequency, where the rounded
  // coefficients have a gain just above 1, and a full-scale step overshoots.
  std::vector<std::int16_t> x;
  for (int i = 0; i < 200; ++i) x.push_back(i % 2 ? -32768 : 32767);
  for (int i = 0; i < 50; ++i) x.push_back(-32768);
  for (int i = 0; i < 50; ++i) x.push_back(32767);
  for (const RateRow& r : kTable) {
    std::vector<std::int64_t> full;
    const auto want = referenceFilter(x, r, &full);
    bool overflowed = false;
    for (std::int64_t v : full) overflowed |= v > 32767 || v < -32768;
    EXPECT_TRUE(overflowed) << r.rate;  // the fixture really leaves the 16-bit range
    std::int16_t* y = highPassFilter(x.data(), static_cast<std::uint32_t>(x.size()), r.rate);
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(y[i], want[i]) << "rate " << r.rate << " sample " << i;
      // Pins the clamp to the ends of the range by the full-width value, independently of the
      // clamp inside referenceFilter.
      if (full[i] > 32767) {
        ASSERT_EQ(y[i], 32767);
      }
      if (full[i] < -32768) {
        ASSERT_EQ(y[i], -32768);
      }
    }
    DBFree(y);
  }
}

TEST(HighPass, EnergyIsTheMeanSquareOfTheFilteredSignal) {
  const unsigned seed = 6120;
  std::mt19937 rng(seed);
  const RateRow& r = kTable[2];
  const BiquadQ12* c = highPassCoefficients(r.rate);
  for (std::uint32_t n : {1u, 2u, 3u, 5u, 64u, 1000u, 16000u, 100000u}) {
    for (int amplitude : {40, 3000, 32768}) {
      const auto x = randomSamples(rng, n, amplitude);
      const auto y = referenceFilter(x, r);
      // biquadEnergy takes the unfiltered samples and referenceEnergy the filtered ones, so
      // equality covers the filter and the averaging together.
      const std::uint32_t got = biquadEnergy(x.data(), n, c);
      EXPECT_EQ(got, referenceEnergy(y, n)) << "seed " << seed << " n " << n << " amplitude " << amplitude;
      // The running shift costs precision, not magnitude, once there are
      // enough samples to average; the shift can never exceed log2(n), so a
      // mean square above 2^28 (RMS beyond half of full scale) reads as about 2^28.
      if (n >= 1000) {
        double ms = 0;
        for (std::int16_t v : y) ms += static_cast<double>(v) * v;
        ms /= n;
        if (ms < 268435455.0) {
          EXPECT_NEAR(got, ms, ms * 0.02 + 2.0) << "n " << n << " amplitude " << amplitude;
        } else {
          EXPECT_NEAR(got, 268435455.0, 268435455.0 * 0.01) << "n " << n << " amplitude " << amplitude;
        }
      }
    }
  }
}

TEST(HighPass, EnergyOfTooFewSamplesStopsInsteadOfDividingByZero) {
  const BiquadQ12* c = highPassCoefficients(8000);
  const std::int16_t one[1] = {32767};  // y0 = 32767 * 2331 >> 12 = 18647, y0^2 > 2^28
  // With n = 1 no halving is allowed, so the whole square 347710609 comes back, divided by 1.
  EXPECT_EQ(biquadEnergy(one, 1, c), 18647u * 18647u);
  const std::int16_t some[3] = {32767, -32768, 32767};
  const std::vector<std::int16_t> v(some, some + 3);
  EXPECT_EQ(biquadEnergy(some, 3, c), referenceEnergy(referenceFilter(v, kTable[0]), 3));
  EXPECT_EQ(biquadEnergy(some, 0, c), 0u);
  EXPECT_EQ(biquadEnergy(nullptr, 3, c), 0u);
  EXPECT_EQ(biquadEnergy(some, 3, nullptr), 0u);
}

}  // namespace
}  // namespace kvr
