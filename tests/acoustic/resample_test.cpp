/*
 * Checks a streaming fixed-point rate converter against a direct evaluation of the same filter
 * sum, and against sines, constants and squares whose result can be worked out. Input goes in
 * through process, what the converter still holds comes out through flush, and convertInPieces
 * joins both into one output. The flush also puts the converter back at the start of a stream, so
 * a test can run several streams through one converter and compare them. Other tests look straight
 * at the converter's fields.
 */
#include "acoustic/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/heap.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// Owns a converter for one test.
struct Converter {
  // Null when createRateConverter refuses the rates, so assert on it before reading its fields.
  // The destructor passes its address on either way.
  SampleRateConverter* c;
  Converter(std::uint64_t out, std::uint32_t in) : c(createRateConverter(out, in)) {}
  ~Converter() { freeRateConverter(&c); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
};

// Copies the n samples at p into a vector and releases the buffer with DBFree. A call without
// output gives null and a count of 0, which makes an empty vector.
Samples take(std::int16_t* p, std::uint64_t n) {
  Samples s(p, p + n);
  if (p) DBFree(p);
  EXPECT_EQ(p == nullptr, n == 0) << "a buffer comes exactly when there are samples";
  return s;
}

Samples process(SampleRateConverter* c, const Samples& in, std::size_t from, std::size_t n) {
  std::uint64_t count = 0;
  std::int16_t* out = rateConverterProcess(c, in.data() + from, n, &count);
  return take(out, count);
}

Samples flush(SampleRateConverter* c) {
  std::uint64_t count = 0;
  std::int16_t* out = rateConverterFlush(c, &count);
  return take(out, count);
}

// The stream through the converter in the given pieces, then flushed.
Samples convertInPieces(SampleRateConverter* c, const Samples& in, const std::vector<std::size_t>& pieces) {
  Samples out;
  std::size_t pos = 0;
  // pos moves on by n unchecked, so the pieces must not add up to more than in.size(). If they add
  // up to less, the rest of the input is left out.
  for (std::size_t n : pieces) {
    const Samples part = process(c, in, pos, n);
    out.insert(out.end(), part.begin(), part.end());
    pos += n;
  }
  const Samples tail = flush(c);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Samples convertWhole(SampleRateConverter* c, const Samples& in) { return convertInPieces(c, in, {in.size()}); }

// Output k straight from the definition, over the whole stream at once: the
// stream is T/2 zeros, the input, then zeros; the sum is 64-bit and clamped.
// Shares only the coefficient table with the converter, none of its
// buffering. `unclamped` receives the values before clamping.
Samples directConvert(const SampleRateConverter* c, const Samples& in, std::vector<std::int64_t>* unclamped = nullptr) {
  const std::uint64_t L = c->up, M = c->down, T = c->tapsPerPhase, lead = T / 2;
  // Rounded down: 3000 samples from 11025 to 16000 Hz, with L / M = 640 / 441, give 4353 outputs,
  // not 4354.
  const std::uint64_t total = in.size() * L / M;
  Samples out(total);
  for (std::uint64_t k = 0; k < total; ++k) {
    // The table's rows follow the order of the outputs, not the size of the fraction. With L / M =
    // 160 / 441, output 1 lies at input 441 / 160 = 2 + 121 / 160 and uses row 1; row 0 comes
    // round again at output 160.
    const std::int16_t* coef = c->coefficients + (k % L) * T;
    const std::uint64_t start = k * M / L;
    std::int64_t acc = 0;
    for (std::uint64_t j = 0; j < T; ++j) {
      const std::uint64_t i = start + j;
      // i >= lead has to be tested first: i - lead is unsigned and would wrap to a huge value
      // inside the leading zeros.
      const std::int32_t x = i >= lead && i - lead < in.size() ? in[i - lead] : 0;
      // Each product is cut toward zero on its own before it is added, and an exact match depends
      // on that: products of 1000 and 1000 add 0 + 0 here, while dividing their sum would give 1.
      // This 1024 and the 16 below make 16384, the Q14 scale of the coefficients.
      acc += (std::int32_t{coef[j]} * x) / 1024;
    }
    acc /= 16;
    if (unclamped) unclamped->push_back(acc);
    out[k] = static_cast<std::int16_t>(acc > 32767 ? 32767 : acc < -32768 ? -32768 : acc);
  }
  return out;
}

Samples sine(double hz, std::uint32_t rate, std::size_t n, double amplitude) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate)));
  return s;
}

// Least-squares fit of a sinusoid at `hz` over out[from, to): its amplitude
// and the RMS of what the fit leaves (other frequencies, distortion).
struct SineFit {
  double amplitude;
  double residualRms;
};
// Solves the 2 x 2 normal equations for y = a sin(w) + b cos(w), then walks the range again to sum
// the squared errors. The range must hold enough samples to tell sine from cosine: a single one
// makes det 0.
SineFit fitSine(const Samples& out, double hz, std::uint32_t rate, std::size_t from, std::size_t to) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, y0 = 0, n = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * i / rate;
    const double s = std::sin(w), c = std::cos(w), y = out[i];
    ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c, y0 += y, n += 1;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double res = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * i / rate;
    const double e = out[i] - a * std::sin(w) - b * std::cos(w);
    res += e * e;
  }
  return {std::hypot(a, b), std::sqrt(res / n)};
}

TEST(RateConverter, TapsAndRatiosOfRatePairs) {
  // L / M is out / in in lowest terms: 16000 / 44100 is 160 / 441. T is 162 times the larger of L
  // / M and M / L, cut to an integer. H is T + 2, plus M - L when downsampling: 486 + 2 + 3 - 1 =
  // 490 for 48 to 16 kHz.
  struct Case {
    std::uint64_t out;
    std::uint32_t in;
    std::uint32_t L, M, T, H;
  };
  const Case cases[] = {
      {16000, 8000, 2, 1, 324, 326},     // upsampling: 162 x 2
      {16000, 16000, 1, 1, 162, 164},    // equal rates still filter
      {16000, 44100, 160, 441, 446, 729},  // trunc(162 x 441 / 160) = 446; H = T + 2 + M - L
      {16000, 11025, 640, 441, 235, 237},
      {16000, 48000, 1, 3, 486, 490},
      {8000, 16000, 1, 2, 324, 327},
      {16200, 153600, 27, 256, 1536, 1767},  // 162 x 256 / 27 = 1536 exactly: the most taps allowed
      {153600, 16200, 256, 27, 1536, 1538},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.in << " Hz -> " << k.out << " Hz");
    Converter cv(k.out, k.in);
    ASSERT_NE(cv.c, nullptr);
    EXPECT_EQ(cv.c->inputRate, k.in);
    EXPECT_EQ(cv.c->up, k.L);
    EXPECT_EQ(cv.c->down, k.M);
    EXPECT_EQ(cv.c->tapsPerPhase, k.T);
    EXPECT_EQ(cv.c->historyLength, k.H);
    // A new converter already counts T / 2 leading zeros as buffered, which puts the middle of the
    // kernel at the start of the input.
    EXPECT_EQ(cv.c->buffered, k.T / 2);
    EXPECT_EQ(cv.c->outputCount, 0u);
  }
}

TEST(RateConverter, RefusesImpossibleRatePairs) {
  struct Case {
    std::uint64_t out;
    std::uint32_t in;
    const char* why;
  };
  const Case cases[] = {
      {8000, 96000, "12 x 162 = 1944 taps"},
      {16200, 153700, "162 x 1537 / 162 = 1537 taps, one too many"},
      {153700, 16200, "upsampling by 1537 / 162: 1537 taps"},
      {0, 8000, "no output rate"},
      {16000, 0, "no input rate"},
      {std::uint64_t{1} << 32, 16000, "an output rate beyond 32 bits"},
      {4000000000u, 3999999999u, "4e9 phases of 162 taps: beyond any model's table"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    SampleRateConverter* c = createRateConverter(k.out, k.in);
    EXPECT_EQ(c, nullptr);
    // c is null here, and the call after the loop passes no address at all; freeRateConverter has
    // to take both.
    freeRateConverter(&c);
  }
  freeRateConverter(nullptr);
}

TEST(RateConverter, KernelIsSymmetricWithUnitDcGainTimesPointEight) {
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 44100, 48000};
  for (std::uint32_t in : rates) {
    SCOPED_TRACE(testing::Message() << in << " Hz");
    Converter cv(16000, in);
    ASSERT_NE(cv.c, nullptr);
    const std::uint32_t T = cv.c->tapsPerPhase;
    const std::int16_t* phase0 = cv.c->coefficients;
    // The mirror at T - 1 - j holds for phase 0, whose fraction is 0. Other phases are shifted:
    // phase 1 of 8 to 16 kHz is centred on tap 162 of 324, not on 161.5.
    for (std::uint32_t j = 0; j < T; ++j) ASSERT_EQ(phase0[j], phase0[T - 1 - j]) << "tap " << j;
    // Every phase sums to about 0.8 in Q14 (13107).
    for (std::uint32_t p = 0; p < cv.c->up; ++p) {
      std::int64_t sum = 0;
      for (std::uint32_t j = 0; j < T; ++j) sum += cv.c->coefficients[p * T + j];
      ASSERT_NEAR(sum, 13107, 20) << "phase " << p;
    }
  }
}

TEST(RateConverter, CentreTapIsTwiceTheCutoffTimesTheGain) {
  // floor(0.8 x 16384 x 2 x 0.461 + 0.5) = 12085, where t = 0 falls on a tap:
  // phase 0 of an odd T, phase 1 of 8 -> 16 kHz (frac 1/2 on centre 161.5).
  Converter odd(16000, 11025);
  ASSERT_EQ(odd.c->tapsPerPhase, 235u);
  EXPECT_EQ(odd.c->coefficients[117], 12085);
  Converter twice(16000, 8000);
  // Row 1 starts at 324, and 162 is the tap at 161.5 + 0.5.
  EXPECT_EQ(twice.c->coefficients[324 + 162], 12085);
  // Even T = 162 centres phase 0 between taps 80 and 81 (t = +-0.5).
  Converter same(16000, 16000);
  EXPECT_EQ(same.c->coefficients[80], same.c->coefficients[81]);
  EXPECT_LT(same.c->coefficients[80], 12085);
}

TEST(RateConverter, SinesKeepFrequencyAndAreScaledByPointEight) {
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 44100, 48000};
  constexpr double amplitude = 20000.0;
  for (std::uint32_t in : rates) {
    SCOPED_TRACE(testing::Message() << "1 kHz at " << in << " Hz -> 16 kHz");
    Converter cv(16000, in);
    ASSERT_NE(cv.c, nullptr);
    const Samples x = sine(1000.0, in, in / 2, amplitude);  // half a second
    const Samples y = convertWhole(cv.c, x);
    // At 11025 Hz the input is 5512 samples, and 5512 x 16000 / 11025 is cut to 7999.
    ASSERT_EQ(y.size(), x.size() * 16000 / in);
    // Away from the ends, where the stream's zero padding shows.
    const SineFit fit = fitSine(y, 1000.0, 16000, 1000, y.size() - 1000);
    EXPECT_NEAR(fit.amplitude, 0.8 * amplitude, 0.002 * 0.8 * amplitude);
    EXPECT_LT(fit.residualRms, 0.0005 * amplitude);
  }
}

TEST(RateConverter, DownsamplingRemovesWhatTheLowerRateCannotHold) {
  Converter cv(8000, 16000);
  ASSERT_NE(cv.c, nullptr);
  const Samples pass = convertWhole(cv.c, sine(1000.0, 16000, 8000, 20000.0));
  EXPECT_NEAR(fitSine(pass, 1000.0, 8000, 500, pass.size() - 500).amplitude, 16000.0, 160.0);
  // 6 kHz would fold to 2 kHz at 8 kHz.
  const Samples stop = convertWhole(cv.c, sine(6000.0, 16000, 8000, 20000.0));
  const SineFit alias = fitSine(stop, 2000.0, 8000, 500, stop.size() - 500);
  // 20 against an input of 20000 is 60 dB down. The residual is bounded too, so energy away from 2
  // kHz also fails the test.
  EXPECT_LT(alias.amplitude, 20.0);
  EXPECT_LT(alias.residualRms, 20.0);
}

TEST(RateConverter, ConstantInputSettlesAtPointEight) {
  Converter cv(16000, 44100);
  const Samples y = convertWhole(cv.c, Samples(44100, 10000));
  // The sum i + 1000 cannot wrap, as y.size() - 1000 would on a short output. The margin of 30
  // leaves room for rounded taps and for the fraction each product loses.
  for (std::size_t i = 1000; i + 1000 < y.size(); ++i) ASSERT_NEAR(y[i], 8000, 30) << i;
}

TEST(RateConverter, OutputsMatchTheDefinitionOverTheWholeStream) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> sample(-30000, 30000);
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 24000, 44100, 48000};
  for (std::uint32_t in : rates) {
    SCOPED_TRACE(testing::Message() << in << " Hz, seed 21");
    Converter cv(16000, in);
    Samples x(3000);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    // The match is exact, so both sides must round in the same places. directConvert reads the
    // ratio, tap count and table but no stream position, so it does not matter which argument runs
    // first.
    EXPECT_EQ(convertWhole(cv.c, x), directConvert(cv.c, x));
  }
}

TEST(RateConverter, FullScaleSquareSaturatesInsteadOfWrapping) {
  // A 400 Hz square at full scale overshoots by the ringing of the kernel.
  Converter cv(16000, 8000);
  Samples x(4000);
  // Ten samples high and ten low make a period of 20, which is 400 Hz at 8000. The gain of 0.8
  // brings full scale down to about 26214, so a peak has to pass 1.25 times that level to reach
  // the clamp.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 10) % 2 ? -32768 : 32767;
  std::vector<std::int64_t> unclamped;
  const Samples expected = directConvert(cv.c, x, &unclamped);
  const Samples y = convertWhole(cv.c, x);
  ASSERT_EQ(y, expected);
  int over = 0, under = 0;
  for (std::size_t k = 0; k < y.size(); ++k) {
    if (unclamped[k] > 32767) {
      ++over;
      ASSERT_EQ(y[k], 32767) << k;
    }
    if (unclamped[k] < -32768) {
      ++under;
      ASSERT_EQ(y[k], -32768) << k;
    }
  }
  // If no output went past the limits, the loop above would check nothing and still pass.
  EXPECT_GT(over, 0) << "the square should overshoot";
  EXPECT_GT(under, 0);
}

TEST(RateConverter, OutputDoesNotDependOnHowTheStreamIsSplit) {
  // 11025 and 22050 Hz are pairs whose fractional input position after a
  // call is not 0; counting outputs per call from what the call holds would
  // give an extra sample for some splits there.
  const std::uint64_t pairs[][2] = {{16000, 8000},  {16000, 11025}, {16000, 22050}, {16000, 44100},
                                    {16000, 48000}, {8000, 16000},  {24000, 16000}, {16000, 16000}};
  const unsigned seed = 2105;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  const std::size_t sizes[] = {1, 2, 3, 7, 50, 163, 300, 1000, 4000};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(sizes) - 1);
  for (const auto& pr : pairs) {
    SCOPED_TRACE(testing::Message() << pr[1] << " Hz -> " << pr[0] << " Hz, seed " << seed);
    Converter cv(pr[0], static_cast<std::uint32_t>(pr[1]));
    ASSERT_NE(cv.c, nullptr);
    Samples x(20000);
    for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
    const Samples whole = convertWhole(cv.c, x);
    EXPECT_EQ(whole.size(), x.size() * pr[0] / pr[1]);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::size_t> pieces;
      for (std::size_t left = x.size(); left > 0;) {
        // Capping at left makes the pieces add up to exactly x.size(), and sizes of at least 1
        // make the loop end.
        const std::size_t n = std::min(sizes[pick(rng)], left);
        pieces.push_back(n);
        left -= n;
      }
      ASSERT_EQ(convertInPieces(cv.c, x, pieces), whole) << "trial " << trial;
    }
  }
}

TEST(RateConverter, FirstCallHoldsBackTheLeadingZerosAndTheKernel) {
  Converter cv(16000, 8000);  // T = 324, H = 326
  const Samples x = sine(500.0, 8000, 2000, 10000.0);
  const Samples first = process(cv.c, x, 0, 1000);
  const Samples second = process(cv.c, x, 1000, 1000);
  // (162 + 1000 - 324) x 2 outputs, then 1000 x 2.
  EXPECT_EQ(first.size(), 1676u);
  EXPECT_EQ(second.size(), 2000u);
  EXPECT_EQ(flush(cv.c).size(), 324u);  // the 162 held back
}

TEST(RateConverter, ShortStreamIsHeldUntilTheFlush) {
  Converter cv(16000, 8000);
  const Samples x = sine(500.0, 8000, 100, 10000.0);
  EXPECT_TRUE(process(cv.c, x, 0, 100).empty());  // 162 + 100 <= 326: kept
  EXPECT_EQ(cv.c->buffered, 262u);
  const Samples y = flush(cv.c);
  EXPECT_EQ(y, directConvert(cv.c, x));
  EXPECT_EQ(y.size(), 200u);
  // Nothing held: a flush gives nothing.
  EXPECT_TRUE(flush(cv.c).empty());
}

TEST(RateConverter, FlushStartsANewStream) {
  Converter cv(16000, 22050);
  Samples x = sine(700.0, 22050, 5000, 12000.0);
  const Samples first = convertInPieces(cv.c, x, {1234, 3766});
  EXPECT_EQ(cv.c->buffered, cv.c->tapsPerPhase / 2);
  EXPECT_EQ(cv.c->outputCount, 0u);
  EXPECT_EQ(cv.c->inputBase, 0u);
  EXPECT_EQ(cv.c->phase, 0u);
  EXPECT_EQ(convertInPieces(cv.c, x, {5000}), first);
}

TEST(RateConverter, RewindDropsHeldSamplesAndKeepsCounting) {
  Converter cv(16000, 22050);
  const Samples x = sine(700.0, 22050, 3000, 12000.0);
  ASSERT_FALSE(process(cv.c, x, 0, 3000).empty());
  // Read before the rewind, which unlike a flush must leave them as they are.
  const std::uint64_t outputs = cv.c->outputCount, base = cv.c->inputBase;
  const std::uint32_t phase = cv.c->phase, T = cv.c->tapsPerPhase;
  rateConverterRewind(cv.c);
  EXPECT_EQ(cv.c->buffered, T / 2);
  for (std::uint32_t i = 0; i < T; ++i) ASSERT_EQ(cv.c->history[i], 0) << i;
  EXPECT_EQ(cv.c->outputCount, outputs);
  EXPECT_EQ(cv.c->inputBase, base);
  EXPECT_EQ(cv.c->phase, phase);
  // The next samples are filtered as a fresh start, from the kept phase: any
  // split of them gives the same output, and history never overflows.
  const Samples more = sine(300.0, 22050, 2000, 12000.0);
  const Samples once = convertInPieces(cv.c, more, {2000});
  // convertInPieces ended with a flush, so the converter is at phase 0 again. Feeding the same
  // 3000 samples brings it back to the phase that was kept the first time, without which the two
  // outputs could not be compared.
  ASSERT_FALSE(process(cv.c, x, 0, 3000).empty());
  rateConverterRewind(cv.c);
  EXPECT_EQ(convertInPieces(cv.c, more, {1, 600, 3, 1396}), once);
}

}  // namespace
}  // namespace kvr
