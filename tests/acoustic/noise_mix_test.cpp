/*
 * Checks measureSnrAndMixNoise, which measures how far the speech in a time window stands above
 * the background and adds noise to bring it to a target in dB. Most tests build a synthetic
 * recording, run it through the mix wrapper, and compare samples and measures with referenceMix, a
 * second computation of the same result. Both sides use the real high-pass filter and random
 * generator, so an error in either of those would not show up here. The remaining checks cover
 * input that is handed back unmixed, peak scaling and a window that leaves no background.
 */
#include "acoustic/noise_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "acoustic/highpass.h"
#include "core/heap.h"
#include "speaker/base/random.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// Owns a returned buffer.
struct Out {
  std::int16_t* p = nullptr;
  std::uint32_t n = 0;
  ~Out() { DBFree(p); }
  Samples vec() const { return Samples(p, p + n); }
};

// Copies the filter's buffer into a vector and frees it. Pass only rates that have a filter,
// because the returned pointer is read straight away.
Samples filtered(const Samples& x, std::uint32_t rate) {
  std::int16_t* f = highPassFilter(x.data(), static_cast<std::uint32_t>(x.size()), rate);
  Samples v(f, f + x.size());
  DBFree(f);
  return v;
}

// The measurement and mix written out step by step, independently,
// for inputs where the filter exists and the window is not empty.
struct Reference {
  float before = -1000.0f, after = -1000.0f;
  Samples out;
};
Reference referenceMix(const Samples& x, const Samples* givenNoise, std::uint32_t rate, double target,
                       double startMs, double endMs) {
  Reference r;
  const std::uint32_t n = static_cast<std::uint32_t>(x.size());
  std::uint32_t s = 0, e = n;
  if (startMs != endMs) {
    // Bounds round to the nearest sample: at 11025 Hz, 200 to 700 ms becomes samples 2205 up to
    // but not including 7718. The start must not be negative and must fall before the clipped end,
    // since the powers below divide by e - s.
    s = static_cast<std::uint32_t>(startMs / 1000 * rate + 0.5);
    e = std::min<std::uint32_t>(static_cast<std::uint32_t>(rate * endMs / 1000 + 0.5), n);
  }
  const Samples fx = filtered(x, rate);
  double ps = 0, pn = 0;
  for (std::uint32_t k = s; k < e; ++k) ps += double(fx[k]) * fx[k];
  ps /= (e - s);
  for (std::uint32_t k = 0; k < n; ++k)
    if (k < s || k >= e) pn += double(fx[k]) * fx[k];
  // With no sample outside the window, a tiny power stands in for the background so that the ratio
  // stays finite.
  pn = (n - (e - s)) ? pn / (n - (e - s)) : 1e-10;
  r.before = ps - pn > 0 ? float(10 * std::log10((ps - pn) / pn)) : -50.0f;
  r.after = r.before;
  r.out = x;
  if (target >= 255) return r;
  // Sign-extends both end samples before the unsigned sum: a first sample of -5, 100 samples and a
  // last sample of 3 give 98. The same recording therefore gives the same noise and offset.
  const std::uint32_t seed = std::uint32_t(std::int32_t(x[0])) + n + std::uint32_t(std::int32_t(x[n - 1]));
  Samples noise;
  if (givenNoise) {
    noise = *givenNoise;
  } else {
    srandom_srandom* g = srandom_create(seed);
    for (std::uint32_t k = 0; k < rate / 4; ++k)
      noise.push_back(std::int16_t(std::int32_t(srandom_next(g) / 1073741823.0 * 8000.0) - 4000));
    srandom_destroy(g);
  }
  const std::size_t L = noise.size();
  if (L == 0) return r;
  // A fresh generator makes the offset the first draw for this seed, whether or not noise was
  // generated above.
  srandom_srandom* g = srandom_create(seed);
  const std::size_t o = srandom_next(g) % L;
  srandom_destroy(g);
  // The noise is filtered once as a whole and then read in a loop, not looped first and filtered
  // after. With a short noise the two orders give different powers.
  const Samples fnoise = filtered(noise, rate);
  double pnn = 0;
  for (std::uint32_t k = s; k < e; ++k) pnn += double(fnoise[(o + k) % L]) * fnoise[(o + k) % L];
  pnn /= (e - s);
  // Solves (ps - pn) / (pn + g2 * pnn) = 10^(target/10) for the squared gain. With speech power
  // 1000, background 20, noise 40 and a 10 dB target, g2 is (100 - 20) / 40 = 2. Zero or less
  // means the background already reaches the target level, so nothing is added.
  const double g2 = pnn == 0 ? 0 : ((ps - pn) / std::pow(10.0, target / 10) - pn) / pnn;
  if (pnn == 0 || g2 <= 0) return r;
  const double gain = std::sqrt(g2);
  double peak = 0;
  for (std::uint32_t k = 0; k < n; ++k)
    peak = std::max(peak, std::fabs(std::trunc(x[k] + gain * noise[(o + k) % L] + 0.5)));
  const double scale = peak > 32766 ? 32766 / peak : 1.0;
  // Adding 0.5 and truncating is not symmetric: 2.6 becomes 3, but -2.6 becomes -2. The tests
  // compare samples exactly, so this rounding matters.
  for (std::uint32_t k = 0; k < n; ++k)
    r.out[k] = std::int16_t(std::trunc((x[k] + gain * noise[(o + k) % L]) * scale + 0.5));
  const Samples fo = filtered(r.out, rate);
  double p2 = 0;
  for (std::uint32_t k = 0; k < n; ++k)
    if (k < s || k >= e) p2 += double(fo[k]) * fo[k];
  p2 = (n - (e - s)) ? p2 / (n - (e - s)) : 0;
  // The speech power is still the one from before the mix; only the background is measured again.
  // A background of zero makes the result infinite.
  r.after = ps - pn > 0 ? float(10 * std::log10((ps - pn) / p2)) : -50.0f;
  return r;
}

// Quiet background with a louder two-tone passage in [startMs, endMs).
Samples recording(std::uint32_t rate, double seconds, double startMs, double endMs, double amplitude,
                  unsigned seed) {
  // The fixed seed repeats the recording from run to run, but normal_distribution may differ
  // between standard libraries. Expected values are therefore computed from x, not stored.
  std::mt19937 rng(seed);
  std::normal_distribution<double> bg(0.0, 30.0);
  Samples x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate;
    double v = bg(rng);
    if (t * 1000 >= startMs && t * 1000 < endMs)
      v += amplitude * (0.6 * std::sin(2 * M_PI * 1800 * t) + 0.4 * std::sin(2 * M_PI * 2900 * t));
    x[i] = static_cast<std::int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }
  return x;
}

// A null noise pointer is passed on with length 0, which asks for generated noise.
Out mix(const Samples& x, const Samples* noise, std::uint32_t rate, float* before, float* after, float target,
        float startMs, float endMs) {
  Out o;
  o.n = static_cast<std::uint32_t>(x.size());
  o.p = measureSnrAndMixNoise(x.data(), o.n, noise ? noise->data() : nullptr,
                              noise ? static_cast<std::uint32_t>(noise->size()) : 0, rate, before, after, target,
                              startMs, endMs);
  return o;
}

TEST(NoiseMix, NullOnlyForAbsentOrEmptySamples) {
  float before = 7.0f, after = 7.0f;
  const std::int16_t one[1] = {5};
  EXPECT_EQ(measureSnrAndMixNoise(nullptr, 10, nullptr, 0, 16000, &before, &after, 10, 0, 0), nullptr);
  EXPECT_EQ(measureSnrAndMixNoise(one, 0, nullptr, 0, 16000, &before, &after, 10, 0, 0), nullptr);
  // Everything else gives a buffer: a one-sample recording, a rate without a
  // filter, an empty window, a reversed window.
  for (std::uint32_t rate : {16000u, 48000u, 0u}) {
    std::int16_t* p = measureSnrAndMixNoise(one, 1, nullptr, 0, rate, nullptr, nullptr, 10, 0, 0);
    ASSERT_NE(p, nullptr) << rate;
    EXPECT_EQ(DBMemSize(p), 2u);
    DBFree(p);
  }
}

TEST(NoiseMix, UnmixedCopiesAndTheirMeasures) {
  const Samples x = recording(16000, 1.5, 400, 1100, 4000, 1);
  struct Case {
    const char* what;
    std::uint32_t rate;
    float target, startMs, endMs;
    // False where both measures must come back as -1000. The reference is skipped for those cases
    // because it needs a filter and a window holding samples. For example, 2000 ms is sample
    // 32000, past the 24000 recorded.
    bool measured;
  } cases[] = {
      {"target of 255 dB", 16000, 255.0f, 400, 1100, true},
      {"target above 255 dB", 16000, 1e6f, 400, 1100, true},
      {"rate without a filter", 48000, 10.0f, 400, 1100, false},
      {"window after the end", 16000, 10.0f, 2000, 3000, false},
      {"reversed window", 16000, 10.0f, 900, 300, false},
      {"negative window", 16000, 10.0f, -500, -100, false},
      {"target above the recording's own SNR", 16000, 80.0f, 400, 1100, true},
  };
  for (const Case& c : cases) {
    float before = 0, after = 0;
    Out o = mix(x, nullptr, c.rate, &before, &after, c.target, c.startMs, c.endMs);
    ASSERT_NE(o.p, nullptr) << c.what;
    EXPECT_EQ(o.vec(), x) << c.what;
    if (c.measured) {
      const Reference r = referenceMix(x, nullptr, c.rate, c.target, c.startMs, c.endMs);
      EXPECT_FLOAT_EQ(before, r.before) << c.what;
      EXPECT_GT(before, 20.0f) << c.what;
      EXPECT_EQ(after, before) << c.what;  // nothing mixed: the second measure repeats the first
    } else {
      EXPECT_EQ(before, -1000.0f) << c.what;
      EXPECT_EQ(after, -1000.0f) << c.what;
    }
  }
}

TEST(NoiseMix, EqualBoundsTakeTheWholeRecordingAsSpeech) {
  const Samples x = recording(8000, 1.0, 0, 1000, 3000, 2);
  float before = 0, after = 0;
  Out o = mix(x, nullptr, 8000, &before, &after, 255.0f, 300, 300);
  const Samples fx = filtered(x, 8000);
  double ps = 0;
  for (std::int16_t v : fx) ps += double(v) * v;
  ps /= fx.size();
  EXPECT_FLOAT_EQ(before, float(10 * std::log10((ps - 1e-10) / 1e-10)));  // noise power 1e-10
  EXPECT_GT(before, 150.0f);
}

TEST(NoiseMix, GeneratedNoiseIsRepeatableAndReachesTheTarget) {
  for (float target : {20.0f, 10.0f, 5.0f, 0.0f}) {
    const Samples x = recording(16000, 2.0, 500, 1500, 3000, 3);
    float b1 = 0, a1 = 0, b2 = 0, a2 = 0;
    Out o1 = mix(x, nullptr, 16000, &b1, &a1, target, 500, 1500);
    Out o2 = mix(x, nullptr, 16000, &b2, &a2, target, 500, 1500);
    EXPECT_EQ(o1.vec(), o2.vec()) << target;
    EXPECT_NE(o1.vec(), x) << target;
    EXPECT_EQ(a1, a2);
    const Reference r = referenceMix(x, nullptr, 16000, target, 500, 1500);
    EXPECT_EQ(o1.vec(), r.out) << target;
    EXPECT_FLOAT_EQ(b1, r.before);
    // The gain is set from noise inside the window, while the second measure looks outside it.
    // They agree closely here because the 4000 generated samples loop four times in each region.
    EXPECT_FLOAT_EQ(a1, r.after);
    // The point of the mix: the speech now stands `target` dB above the noise.
    EXPECT_NEAR(a1, target, 0.5) << target;
  }
}

TEST(NoiseMix, GivenNoiseIsReadCircularlyFromTheDrawnOffset) {
  const unsigned seed = 6120;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-3000, 3000);
  const Samples x = recording(11025, 1.0, 200, 700, 2500, 4);
  // Lengths run from far shorter than the 11025-sample recording, through equal, to longer, so the
  // noise wraps many times or only if the offset lies near its end.
  for (std::size_t len : {7u, 1000u, 11025u, 40000u}) {
    Samples noise(len);
    for (auto& v : noise) v = std::int16_t(d(rng));
    float before = 0, after = 0;
    Out o = mix(x, &noise, 11025, &before, &after, 6.0f, 200, 700);
    const Reference r = referenceMix(x, &noise, 11025, 6.0f, 200, 700);
    EXPECT_EQ(o.vec(), r.out) << "seed " << seed << " noise length " << len;
    EXPECT_FLOAT_EQ(after, r.after) << len;
  }
  // A given noise of length 0 is not mixed.
  const std::int16_t dummy = 1;
  float before = 0, after = 0;
  std::int16_t* p = measureSnrAndMixNoise(x.data(), std::uint32_t(x.size()), &dummy, 0, 11025, &before, &after,
                                          6.0f, 200, 700);
  EXPECT_EQ(Samples(p, p + x.size()), x);
  EXPECT_EQ(after, before);
  DBFree(p);
}

TEST(NoiseMix, LoudMixIsScaledSoItsPeakIs32766) {
  const Samples x = recording(16000, 1.0, 100, 900, 30000, 5);
  Samples noise(16000);
  // Averages close to zero, so a high-pass filter keeps most of its power. The positive peaks are
  // twice the negative ones, which makes the loudest mixed sample positive; a negative one could
  // round to one short of 32766.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::int16_t(i % 3 == 0 ? 9000 : -4500);
  // At -10 dB the noise is stronger than the speech, which pushes the sum far beyond 16 bits.
  Out o = mix(x, &noise, 16000, nullptr, nullptr, -10.0f, 100, 900);
  const Samples out = o.vec();
  int peak = 0;
  for (std::int16_t v : out) peak = std::max(peak, std::abs(int(v)));
  EXPECT_EQ(peak, 32766);
  EXPECT_EQ(out, referenceMix(x, &noise, 16000, -10.0f, 100, 900).out);
}

TEST(NoiseMix, WindowWithNothingOutsideGivesAnInfiniteSecondMeasure) {
  const Samples x = recording(8000, 0.5, 0, 500, 2000, 6);
  float before = 0, after = 0;
  Out o = mix(x, nullptr, 8000, &before, &after, 10.0f, 0, 500);  // the window covers every sample
  EXPECT_NE(o.vec(), x);
  EXPECT_EQ(after, std::numeric_limits<float>::infinity());
  // Only the second output asked for: it is measured after the mix, never copied.
  float onlyAfter = 0;
  Out o2 = mix(x, nullptr, 8000, nullptr, &onlyAfter, 10.0f, 0, 500);
  EXPECT_EQ(onlyAfter, std::numeric_limits<float>::infinity());
  // Leaving out the first measure must not change the mixed samples.
  EXPECT_EQ(o2.vec(), o.vec());
}

}  // namespace
}  // namespace kvr
