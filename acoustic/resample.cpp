#include "acoustic/resample.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <numeric>

#include "acoustic/audio_texts.h"
#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

// Kernel design: cut-off and Gaussian window width in cycles per input
// sample, and the taps per phase for a ratio of 1 (scaled by the ratio).
constexpr double kCutoff = 0.461;
constexpr double kWindowWidth = 0.0116;
constexpr float kBaseTaps = 162.0f;
// Q14 with a gain of 0.8, so that full-scale input keeps some headroom.
constexpr double kCoefficientScale = 0.8 * 16384.0;

// floor(a * b / c) without overflow for b, c < 2^32 (a result that fits 64 bits).
std::uint64_t mulDivFloor(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return (a / c) * b + (a % c) * b / c;
}

// Sum of trunc(coef * x / 1024) over n taps: Q14 x Q0 / 1024 = Q4, each
// product truncated toward zero.
std::int64_t tapSum(const std::int16_t* coef, const std::int16_t* x, std::uint32_t n) {
  std::int64_t acc = 0;
  for (std::uint32_t j = 0; j < n; ++j) acc += (std::int32_t{coef[j]} * x[j]) / 1024;
  return acc;
}

// One kernel value: a windowed sinc at t input samples from the centre.
std::int16_t kernelCoefficient(double t, double fc, double w, std::uint64_t index) {
  constexpr double twoPi = 2.0 * std::numbers::pi;
  const double arg = twoPi * fc * t;
  // The sine of the argument reduced modulo 2 pi; fmod keeps the sign, so the
  // kernel stays exactly even in t.
  const double s = std::fabs(arg) < 1e-50 ? 1.0 : std::sin(std::fmod(arg, twoPi)) / arg;
  const double h = 2.0 * fc * s * std::exp(-std::numbers::pi * (2.0 * w * t) * (2.0 * w * t));
  const double v = std::floor(kCoefficientScale * h + 0.5);
  // Cannot happen with these cut-offs (|h| <= 2 fc < 1); kept as a diagnostic.
  if (v < -32768.0 || v > 32767.0)
    std::fprintf(stderr, kAudioTexts[kTextCoefficientOverflow], static_cast<unsigned>(index));
  return satTrunc<std::int16_t>(v);
}

// Output sample at window start `pos` of x = history[0..b) followed by in[0..n)
// (nothing beyond n: a flush passes n = 0 and reads zeros there).
std::int16_t convolve(const SampleRateConverter* c, const std::int16_t* coef, std::uint64_t pos,
                      const std::int16_t* in, std::uint64_t n) {
  const std::uint32_t T = c->tapsPerPhase;
  const std::uint64_t b = c->buffered;
  std::uint32_t fromHistory = 0;
  std::int64_t acc = 0;
  if (pos < b) {
    fromHistory = static_cast<std::uint32_t>(b - pos < T ? b - pos : T);
    acc += tapSum(coef, c->history + pos, fromHistory);
  }
  const std::uint64_t inStart = pos + fromHistory - b;  // index into `in` of the next tap
  if (fromHistory < T && inStart < n) {
    const std::uint64_t avail = n - inStart;
    const std::uint32_t rest = T - fromHistory;
    acc += tapSum(coef + fromHistory, in + inStart, static_cast<std::uint32_t>(avail < rest ? avail : rest));
  }
  return sat16(acc / 16);  // Q4 -> Q0, toward zero
}

// Computes outputs outputCount .. last - 1 from x = history + in[0..n).
std::int16_t* produce(SampleRateConverter* c, std::uint64_t last, const std::int16_t* in, std::uint64_t n,
                      std::uint64_t* outCount) {
  *outCount = 0;
  if (last <= c->outputCount) return nullptr;
  const std::uint64_t count = last - c->outputCount;
  auto* out = DBAllocArray<std::int16_t>(count);
  const std::uint32_t L = c->up, M = c->down, T = c->tapsPerPhase;
  // Output k uses phase k mod L and starts at floor(k M / L), tracked as the
  // window start relative to history[0] (inputBase = floor(outputCount M / L))
  // and the remainder k M mod L.
  std::uint64_t phase = c->phase;
  std::uint64_t pos = 0;
  std::uint64_t rem = phase * M % L;
  for (std::uint64_t i = 0; i < count; ++i) {
    out[i] = convolve(c, c->coefficients + phase * T, pos, in, n);
    if (++phase == L) phase = 0;
    rem += M;
    pos += rem / L;
    rem %= L;
  }
  c->outputCount = last;
  c->phase = static_cast<std::uint32_t>(phase);
  *outCount = count;
  return out;
}

}  // namespace

SampleRateConverter* createRateConverter(std::uint64_t outputRate, std::uint32_t inputRate) {
  if (outputRate == 0 || inputRate == 0 || outputRate > UINT32_MAX) return nullptr;
  const std::uint64_t g = std::gcd(outputRate, std::uint64_t{inputRate});
  const auto L = static_cast<std::uint32_t>(outputRate / g);
  const auto M = static_cast<std::uint32_t>(inputRate / g);

  double fc = kCutoff, w = kWindowWidth;
  float taps = 0.0f;
  if (M < L) {
    taps = kBaseTaps * static_cast<float>(L) / static_cast<float>(M);
  } else {
    // Downsampling: the cut-off follows the output's Nyquist frequency.
    fc = kCutoff * L / M;
    w = kWindowWidth * L / M;
    taps = kBaseTaps * static_cast<float>(M) / static_cast<float>(L);
  }
  const auto T = satTrunc<std::uint32_t>(taps);
  if (T < 1 || T > kMaxTapsPerPhase) return nullptr;
  if (std::uint64_t{L} * T > kMaxRateCoefficients) return nullptr;
  const std::uint64_t H = std::uint64_t{T} + 2 + (M > L ? M - L : 0);
  if (H > UINT32_MAX) return nullptr;

  auto* c = DBNew<SampleRateConverter>();
  c->inputRate = inputRate;
  c->up = L;
  c->down = M;
  c->tapsPerPhase = T;
  c->historyLength = static_cast<std::uint32_t>(H);
  c->coefficients = DBAllocArray<std::int16_t>(std::uint64_t{L} * T);
  c->history = DBAllocArray<std::int16_t>(H);
  // The real centre (T - 1) / 2: for even T it falls between two taps, which
  // keeps phase 0 symmetric and the filter linear-phase.
  const double centre = (static_cast<double>(T) - 1.0) / 2.0;
  for (std::uint64_t p = 0; p < L; ++p) {
    const double frac = static_cast<double>(p * M % L) / L;  // frac(p M / L), exact
    for (std::uint32_t j = 0; j < T; ++j) {
      const std::uint64_t index = p * T + j;
      c->coefficients[index] = kernelCoefficient(centre + frac - j, fc, w, index);
    }
  }
  rateConverterRestart(c);
  return c;
}

void freeRateConverter(SampleRateConverter** slot) {
  if (!slot || !*slot) return;
  DBFree((*slot)->coefficients);
  DBFree((*slot)->history);
  DBFreeAndNull(*slot);
}

void rateConverterRestart(SampleRateConverter* c) {
  std::memset(c->history, 0, sizeof(std::int16_t) * c->historyLength);
  c->buffered = c->tapsPerPhase / 2;  // leading zeros: the kernel's delay
  c->outputCount = 0;
  c->inputBase = 0;
  c->phase = 0;
}

void rateConverterRewind(SampleRateConverter* c) {
  std::memset(c->history, 0, sizeof(std::int16_t) * c->tapsPerPhase);
  c->buffered = c->tapsPerPhase / 2;
}

std::int16_t* rateConverterProcess(SampleRateConverter* c, const std::int16_t* in, std::uint64_t n,
                                   std::uint64_t* outCount) {
  *outCount = 0;
  const std::uint64_t b = c->buffered;
  if (n == 0) return nullptr;
  if (n <= c->historyLength - b) {
    std::memcpy(c->history + b, in, sizeof(std::int16_t) * n);
    c->buffered = static_cast<std::uint32_t>(b + n);
    return nullptr;
  }
  // Every output whose T samples have all arrived: outputs k with
  // k < floor((A - T) L / M), A the stream samples received so far. Counting
  // from the stream position (not from what this call holds) keeps the
  // output independent of how the stream is split.
  const std::uint64_t received = c->inputBase + b + n;
  std::int16_t* out =
      produce(c, mulDivFloor(received - c->tapsPerPhase, c->up, c->down), in, n, outCount);

  // Keep x from the first sample the next output needs.
  const std::uint64_t newBase = mulDivFloor(c->outputCount, c->down, c->up);
  const std::uint64_t drop = newBase - c->inputBase;
  const std::uint64_t keep = b + n - drop;
  if (keep > c->historyLength) DBPanic("rate converter history overrun");  // excluded by the count above
  if (drop < b) {
    std::memmove(c->history, c->history + drop, sizeof(std::int16_t) * (b - drop));
    std::memcpy(c->history + (b - drop), in, sizeof(std::int16_t) * n);
  } else {
    std::memcpy(c->history, in + (drop - b), sizeof(std::int16_t) * keep);
  }
  c->buffered = static_cast<std::uint32_t>(keep);
  c->inputBase = newBase;
  return out;
}

std::int16_t* rateConverterFlush(SampleRateConverter* c, std::uint64_t* outCount) {
  *outCount = 0;
  std::int16_t* out = nullptr;
  const std::uint32_t half = c->tapsPerPhase / 2;
  // The trailing T/2 zeros mirror the leading ones: a stream of N samples
  // ends with floor(N L / M) outputs in all.
  if (c->buffered > half)
    out = produce(c, mulDivFloor(c->inputBase + c->buffered - half, c->up, c->down), nullptr, 0, outCount);
  rateConverterRestart(c);
  return out;
}

}  // namespace kvr
