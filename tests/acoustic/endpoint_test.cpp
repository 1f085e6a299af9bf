/*
 * Checks three ways of locating the signal in 16-bit samples: energyEndpoint, ampEndpointDetect
 * and findNonZeroSpan. Inputs are mostly zeros or seeded noise with sine bursts added at known
 * positions, so the expected limits follow from frame number times frame length. Where they are
 * less obvious, the brute-force search in referenceEndpoint supplies them. Outputs are preset to
 * odd values such as 77 or 9, so a result left unwritten shows up. Finding nothing looks different
 * per function: with two frames or more energyEndpoint still returns true and gives 0 and n - 1,
 * while ampEndpointDetect gives 0 and 0.
 */
#include "acoustic/endpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/heap.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// A `wave` view over test samples (the record does not own them here).
struct WaveView {
  float params[2];
  wave w{};
  // w points into this object's own params array and into the buffer of x. A copied WaveView would
  // still point at the params of its source, and resizing x may leave w.samples dangling.
  WaveView(Samples& x, float rate) : params{rate, 0.0f} {
    w.numSamples = static_cast<std::uint32_t>(x.size());
    w.samples = x.data();
    w.numParams = 2;
    w.params = params;
  }
};

// Sample positions, not frame numbers. A span that was found is half-open with both ends on frame
// borders; the fallback {0, n - 1} instead ends on the last index.
struct Span {
  std::uint32_t start, end;
  bool operator==(const Span&) const = default;
};
// Lets gtest print spans on failure. It is found by argument-dependent lookup, so it has to stay
// in the namespace of Span.
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.start << ", " << s.end << ")"; }

// Expects success on every call, even when no span qualifies or the recording is empty; refused
// input has to call energyEndpoint directly.
Span endpoint(Samples& x, float rate, float minSpanMs = 500, float ratioDb = 18, float spikeDb = 10) {
  WaveView v(x, rate);
  Span s{77, 77};
  EXPECT_TRUE(energyEndpoint(&v.w, &s.start, &s.end, minSpanMs, ratioDb, spikeDb));
  return s;
}

// Low-level deterministic background noise, n samples.
Samples background(std::size_t n, int amplitude, unsigned seed) {
  // The same seed repeats the same noise within one standard library, but the distribution's
  // algorithm is not fixed by the C++ standard. Expected values should therefore not depend on
  // particular noise samples.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  Samples x(n);
  for (auto& v : x) v = static_cast<std::int16_t>(d(rng));
  return x;
}

// Adds to what is already in [from, to), so bursts may overlap as long as the sum fits 16 bits.
// The phase counts from sample 0 of the buffer, not from the start of the burst. The caller keeps
// to within x.size().
void addTone(Samples& x, std::size_t from, std::size_t to, double amplitude, double hz, double rate) {
  for (std::size_t i = from; i < to; ++i)
    x[i] = static_cast<std::int16_t>(std::lround(x[i] + amplitude * std::sin(2 * M_PI * hz * i / rate)));
}

// An independent span search with direct sums for every span.
Span referenceEndpoint(const Samples& x, double rate, double minSpanMs, double ratioDb, double spikeDb) {
  const std::uint32_t n = static_cast<std::uint32_t>(x.size());
  // Frames last 15 ms, rounded down to whole samples: 240 at 16 kHz, 120 at 8 kHz, and 165 at
  // 11025 Hz (from 165.375). Samples after the last whole frame count neither for the mean nor for
  // any energy.
  const std::uint32_t L = static_cast<std::uint32_t>(std::floor(rate * 0.015));
  const std::uint32_t F = n / L;
  if (F < 2) return {0, 0};
  double mean = 0;
  for (std::uint32_t i = 0; i < F * L; ++i) mean += x[i];
  mean /= F * L;
  std::vector<double> E(F, 0.0), D(F);
  for (std::uint32_t f = 0; f < F; ++f)
    for (std::uint32_t i = 0; i < L; ++i) E[f] += (x[f * L + i] - mean) * (x[f * L + i] - mean);
  // A click is one frame that rises and falls again by more than spikeDb. Levels in D are taken
  // before any smoothing, so replacing one frame cannot change the verdict on the next. The first
  // and last frames lack a neighbour on one side and are never replaced.
  if (spikeDb > 0) {
    for (std::uint32_t f = 0; f < F; ++f) D[f] = 10 * std::log10(E[f]);
    for (std::uint32_t f = 0; f + 2 < F; ++f)
      if (D[f + 1] - D[f] > spikeDb && D[f + 2] - D[f + 1] < -spikeDb) E[f + 1] = (E[f] + E[f + 2]) / 2;
  }
  double T = 0;
  for (double e : E) T += e;
  // One percent of the total energy is spread evenly over all frames as a floor. Without it,
  // digital silence outside a burst would give a mean of zero and no usable ratio.
  const double eps = 0.01 * T;
  auto before = [&](std::uint32_t a) {
    double s = 0;
    for (std::uint32_t i = 0; i < a; ++i) s += E[i];
    return s + a * eps / F;
  };
  auto after = [&](std::uint32_t b) {
    if (b == F) return 0.0;
    double s = 0;
    for (std::uint32_t i = b; i < F; ++i) s += E[i];
    return s + (F - b) * eps / F;
  };
  Span best{0, 0};
  double bestRatio = 0;
  for (std::uint32_t a = 0; a < F; ++a)
    for (std::uint32_t b = a + 1; b <= F; ++b) {
      const double out = before(a) + after(b);
      // At least 8 frames must remain outside the span, otherwise their mean says too little about
      // the background. A recording of 8 frames can therefore never yield a span.
      const std::uint32_t k = F - (b - a);
      if (k >= 8 && out / k > 0) {
        const double ratio = (T - out) / (b - a) / (out / k);
        // ratioDb 18 asks for a mean energy ratio above 10^1.2, about 15.8. The comparison with
        // bestRatio is strict, so of equal spans the first one tried wins: lowest start, then
        // lowest end.
        if (ratio > bestRatio && ratio > std::pow(10.0, (ratioDb - 6) / 10) &&
            double(b - a) * L > std::trunc(minSpanMs / 1000 * rate)) {
          bestRatio = ratio;
          best = {a * L, b * L};
        }
      }
    }
  // A real span ends at L or later, so an end of 0 can only mean that none qualified.
  if (best.end == 0) best.end = n - 1;
  return best;
}

TEST(EnergyEndpoint, ToneBurstBetweenSilencesGivesItsFrames) {
  // 16 kHz, 240-sample frames: 0.5 s of faint noise, a 1 kHz burst over
  // frames 34 .. 100, then 0.6 s of faint noise.
  Samples x = background(16000 * 21 / 10, 3, 1);
  // A 240-sample frame holds exactly 15 periods of 1 kHz, so all burst frames carry nearly the
  // same energy and the best span has sharp borders.
  addTone(x, 34 * 240, 100 * 240, 8000, 1000, 16000);
  EXPECT_EQ(endpoint(x, 16000), (Span{34 * 240, 100 * 240}));
  // The same at 8 kHz (120-sample frames) with digital silence around it.
  Samples y(8000 * 2, 0);
  addTone(y, 20 * 120, 90 * 120, 5000, 500, 8000);
  EXPECT_EQ(endpoint(y, 8000), (Span{20 * 120, 90 * 120}));
}

TEST(EnergyEndpoint, ShortRecordingsAndNoSpan) {
  struct Case {
    const char* what;
    std::size_t n;
    bool tone;
    Span want;
  } cases[] = {
      {"empty", 0, false, {0, 0}},
      {"under one frame", 239, true, {0, 0}},
      {"one frame and a bit", 479, true, {0, 0}},
      {"two frames", 480, true, {0, 479}},
      {"eight frames", 8 * 240, true, {0, 8 * 240 - 1}},
      {"nine frames of tone", 9 * 240 + 17, true, {0, 9 * 240 + 16}},
      {"speech only, two seconds", 32000, true, {0, 31999}},
      {"noise only", 32000, false, {0, 31999}},
  };
  // The minimum length is 0 here, so only the frame count and the ratio can rule a span out. Nine
  // frames leave room for a one-frame span, but an even tone has no frame that stands out enough.
  for (const Case& c : cases) {
    Samples x = background(c.n, 200, 2);
    if (c.tone) addTone(x, 0, c.n, 9000, 700, 16000);
    EXPECT_EQ(endpoint(x, 16000, 0), c.want) << c.what;
  }
}

TEST(EnergyEndpoint, SpanMustBeLongEnoughAndLoudEnough) {
  Samples x = background(16000 * 3, 20, 3);
  addTone(x, 100 * 240, 130 * 240, 6000, 1000, 16000);  // 450 ms
  // The burst has 7200 samples and the limit is 449 ms, or 7184. The length must exceed the limit,
  // so a minimum of 450 ms would already reject it.
  EXPECT_EQ(endpoint(x, 16000, 449), (Span{100 * 240, 130 * 240})) << "longer than the minimum";
  // Under a 500 ms minimum the span must grow past 8000 samples (34 frames)
  // around the burst.
  const Span wide = endpoint(x, 16000, 500);
  EXPECT_EQ(wide, referenceEndpoint(x, 16000, 500, 18, 10));
  // 33 frames are 7920 samples and fall short of 8000; 34 frames are 8160. The burst fills only 30
  // of them, and the noise decides where the other four go, hence the loose checks on start and
  // end.
  EXPECT_EQ(wide.end - wide.start, 34u * 240);
  EXPECT_LE(wide.start, 100u * 240);
  EXPECT_GE(wide.end, 130u * 240);
  // A minimum that would leave fewer than 8 frames outside: no span.
  EXPECT_EQ(endpoint(x, 16000, 2900).end, x.size() - 1);
  // A burst 10 dB above its surroundings passes ratioDb 12 (10^0.6 = 4) but not 18.
  Samples y = background(16000 * 3, 1000, 4);
  // Uniform noise of amplitude 1000 has a power of about 1000² / 3. The tone's power is 1000² ·
  // (2/3) · 9 / 2, nine times that, so tone plus noise is ten times the noise, or 10 dB.
  addTone(y, 60 * 240, 140 * 240, 1000 * std::sqrt(2.0 / 3.0) * std::sqrt(9.0), 1000, 16000);
  EXPECT_EQ(endpoint(y, 16000, 500, 18).end, y.size() - 1);
  const Span s = endpoint(y, 16000, 500, 12);
  EXPECT_LT(s.end, y.size() - 1);
  // Noise energy varies from frame to frame, so with this small contrast the borders may shift by
  // up to three frames.
  EXPECT_NEAR(double(s.start), 60 * 240, 3 * 240);
  EXPECT_NEAR(double(s.end), 140 * 240, 3 * 240);
}

TEST(EnergyEndpoint, SingleClickFrameIsSmoothedAway) {
  Samples x = background(16000 * 2, 30, 5);
  addTone(x, 50 * 240, 51 * 240, 20000, 1000, 16000);  // one loud frame
  // Without click removal the frame alone is the span (no minimum length).
  EXPECT_EQ(endpoint(x, 16000, 0, 18, 0), (Span{50 * 240, 51 * 240}));
  // With it the frame takes its neighbours' mean and no span is left.
  EXPECT_EQ(endpoint(x, 16000, 0, 18, 10), (Span{0, static_cast<std::uint32_t>(x.size() - 1)}));
  // Two loud frames are not a click.
  Samples y = background(16000 * 2, 30, 5);
  // The rise into frame 50 is not followed by a fall, and the fall after frame 51 is not preceded
  // by a rise, so neither frame matches the click pattern.
  addTone(y, 50 * 240, 52 * 240, 20000, 1000, 16000);
  EXPECT_EQ(endpoint(y, 16000, 0, 18, 10), (Span{50 * 240, 52 * 240}));
  // A click next to the burst goes, the burst stays.
  Samples z = background(16000 * 3, 30, 6);
  addTone(z, 20 * 240, 21 * 240, 20000, 1000, 16000);
  addTone(z, 80 * 240, 150 * 240, 8000, 1000, 16000);
  EXPECT_EQ(endpoint(z, 16000, 500, 18, 10), (Span{80 * 240, 150 * 240}));
}

TEST(EnergyEndpoint, RunningSumsPickTheSameSpanAsDirectSums) {
  const unsigned seed = 2106;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 60; ++trial) {
    const double rate = trial % 2 ? 8000 : 11025;
    const std::uint32_t L = static_cast<std::uint32_t>(std::floor(rate * 0.015));
    // From 2 to 41 frames, so some trials are too short for any span and compare the fallback
    // instead.
    const std::uint32_t frames = 2 + rng() % 40;
    Samples x = background(frames * L + rng() % L, 10 + rng() % 200, static_cast<unsigned>(rng()));
    for (int bursts = rng() % 3; bursts > 0; --bursts) {
      // a and b may coincide, which adds nothing. Two overlapping bursts plus noise peak at 2 ·
      // 12999 + 209 = 26207 and still fit 16 bits.
      const std::size_t a = rng() % x.size(), b = std::min(x.size(), a + rng() % (12 * L));
      addTone(x, a, b, 1000 + rng() % 12000, 300 + rng() % 2000, rate);
    }
    const float minSpan = float(rng() % 3) * 100;
    const float ratioDb = float(6 + rng() % 20);
    // 0, 6 or 12 dB, where 0 turns click removal off.
    const float spikeDb = float(rng() % 3) * 6;
    EXPECT_EQ(endpoint(x, float(rate), minSpan, ratioDb, spikeDb),
              referenceEndpoint(x, rate, minSpan, ratioDb, spikeDb))
        << "seed " << seed << " trial " << trial;
  }
}

TEST(EnergyEndpoint, RefusedRecordings) {
  Samples x = background(16000, 100, 7);
  WaveView v(x, 16000);
  std::uint32_t s = 5, e = 5;
  // Copies only the struct; params and samples still point into v and x, so each variant differs
  // from a valid record in one field.
  wave noParams = v.w;
  noParams.numParams = 0;
  EXPECT_FALSE(energyEndpoint(&noParams, &s, &e, 500, 18, 10));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);
  wave nullParams = v.w;
  nullParams.params = nullptr;
  EXPECT_FALSE(energyEndpoint(&nullParams, &s, &e, 500, 18, 10));
  wave noSamples = v.w;
  noSamples.samples = nullptr;
  EXPECT_FALSE(energyEndpoint(&noSamples, &s, &e, 500, 18, 10));
  // At 66 Hz a 15 ms frame is 0.99 samples, which rounds down to a frame length of 0 that nothing
  // can be divided by.
  for (float rate : {0.0f, -16000.0f, 66.0f, NAN, INFINITY}) {
    WaveView bad(x, rate);
    EXPECT_FALSE(energyEndpoint(&bad.w, &s, &e, 500, 18, 10)) << rate;
  }
  EXPECT_FALSE(energyEndpoint(nullptr, &s, &e, 500, 18, 10));
  EXPECT_FALSE(energyEndpoint(&v.w, nullptr, &e, 500, 18, 10));
  // One parameter (the rate) is enough.
  wave rateOnly = v.w;
  rateOnly.numParams = 1;
  EXPECT_TRUE(energyEndpoint(&rateOnly, &s, &e, 500, 18, 10));
}

TEST(AmpEndpoint, DefaultsAreTheDocumentedBlock) {
  AmpEndpointParams* p = ampEndpointDefaults();
  EXPECT_EQ(p->thresholdFactor, 0.5f);
  EXPECT_EQ(p->endSilenceMs, 200u);
  EXPECT_EQ(p->onsetMs, 40u);
  EXPECT_EQ(p->startWindowMs, 2000u);
  EXPECT_EQ(p->smoothing, 0.05f);
  EXPECT_EQ(p->minDeviation, 50.0f);
  EXPECT_EQ(p->maxDeviation, 300.0f);
  EXPECT_EQ(p->sampleRate, 8000.0f);
  // The defaults come as a fresh heap block that the caller releases with DBFree.
  DBFree(p);
}

struct AmpResult {
  std::uint32_t start = 9, end = 9;
  float mean = 9, deviation = 9;
};
AmpResult amp(const Samples& x, bool adaptive, const AmpEndpointParams* p) {
  AmpResult r;
  ampEndpointDetect(x.data(), static_cast<std::uint32_t>(x.size()), p, adaptive, &r.start, &r.end, &r.mean,
                    &r.deviation);
  return r;
}

TEST(AmpEndpoint, FindsAToneBetweenSilences) {
  AmpEndpointParams* p = ampEndpointDefaults();
  Samples x(8000 * 3, 0);
  addTone(x, 4000, 12000, 3000, 400, 8000);
  for (bool adaptive : {false, true}) {
    const AmpResult r = amp(x, adaptive, p);
    // The envelope needs a few samples to rise over the threshold and a few
    // dozen to fall under it again.
    EXPECT_GE(r.start, 4000u) << adaptive;
    EXPECT_LT(r.start, 4060u) << adaptive;
    // The end lies where the envelope drops, not after the 200 ms of silence that confirm it:
    // those would put it 1600 samples later, far past 12080.
    EXPECT_GE(r.end, 12000u) << adaptive;
    EXPECT_LT(r.end, 12080u) << adaptive;
  }
  DBFree(p);
}

TEST(AmpEndpoint, StatisticsOfTheWholeSignalOrRunning) {
  AmpEndpointParams* p = ampEndpointDefaults();
  Samples alt(800);
  // Every sample lies exactly 120 from the mean of 20, so the mean absolute deviation and the
  // standard deviation are both 120.
  for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = std::int16_t(i % 2 ? -100 : 140);
  AmpResult r = amp(alt, false, p);
  EXPECT_FLOAT_EQ(r.mean, 20.0f);
  EXPECT_FLOAT_EQ(r.deviation, 120.0f);
  // Running statistics start from a second of deviation 50 and are clamped to [50, 300].
  Samples silence(4000, 0);
  r = amp(silence, true, p);
  EXPECT_FLOAT_EQ(r.mean, 0.0f);
  EXPECT_FLOAT_EQ(r.deviation, 50.0f);
  Samples loud(4000);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = std::int16_t(i % 2 ? -20000 : 20000);
  r = amp(loud, true, p);
  EXPECT_FLOAT_EQ(r.deviation, 300.0f);
  DBFree(p);
}

TEST(AmpEndpoint, StartsOnlyWithinTheWindowAndAfterTheOnset) {
  AmpEndpointParams* p = ampEndpointDefaults();
  // A tone after the 2 s start window is never found.
  Samples late(8000 * 4, 0);
  // The tone starts at sample 20000, while the 2 s window closes at 16000.
  addTone(late, 8000 * 5 / 2, 8000 * 7 / 2, 3000, 400, 8000);
  AmpResult r = amp(late, false, p);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 0u);
  // A 10 ms blip is shorter than the 40 ms onset: the start moves on to the real tone.
  Samples blip(8000 * 3, 0);
  addTone(blip, 2000, 2080, 3000, 400, 8000);
  addTone(blip, 6000, 14000, 3000, 400, 8000);
  r = amp(blip, false, p);
  EXPECT_GE(r.start, 6000u);
  EXPECT_LT(r.start, 6060u);
  EXPECT_GE(r.end, 14000u);
  // Silence, empty input and missing arguments give zeros.
  Samples zero(8000, 0);
  r = amp(zero, false, p);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 0u);
  r = amp(Samples{}, false, p);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.deviation, 0.0f);
  r = amp(blip, false, nullptr);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 0u);
  std::uint32_t s = 9;
  // Null samples with a nonzero count, and null for the outputs the caller does not want, are both
  // accepted.
  ampEndpointDetect(nullptr, 10, p, false, &s, nullptr, nullptr, nullptr);
  EXPECT_EQ(s, 0u);
  DBFree(p);
}

TEST(NonZeroSpan, FirstAndLastNonZeroSample) {
  // last is inclusive. With no nonzero sample, first equals the count and last is 0xFFFFFFFF, so
  // last + 1 wraps to 0. Testing first > last would not detect that case.
  struct Case {
    Samples x;
    std::uint32_t first, last;
  } cases[] = {
      {{}, 0, 0xFFFFFFFFu},
      {{0, 0, 0}, 3, 0xFFFFFFFFu},
      {{5}, 0, 0},
      {{0, 0, -1, 0, 7, 0}, 2, 4},
      {{1, 0, 0, 0}, 0, 0},
      {{0, 0, 0, -32768}, 3, 3},
  };
  for (const Case& c : cases) {
    std::uint32_t first = 1234, last = 1234;
    findNonZeroSpan(c.x.data(), static_cast<std::uint32_t>(c.x.size()), &first, &last);
    EXPECT_EQ(first, c.first) << ::testing::PrintToString(c.x);
    EXPECT_EQ(last, c.last) << ::testing::PrintToString(c.x);
  }
}

}  // namespace
}  // namespace kvr
