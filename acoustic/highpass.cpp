#include "acoustic/highpass.h"

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {
namespace {

struct RateSet {
  std::uint32_t rate;  // Hz
  BiquadQ12 c;
};

// -3 dB near 1000 Hz at each rate.
constexpr RateSet kHighPass[] = {
    {8000, {2331, -4662, 2331, -3862, 1365}},  {11025, {2731, -5461, 2731, -4993, 1834}},
    {16000, {3101, -6202, 3101, -5956, 2351}}, {18655, {3227, -6454, 3227, -6267, 2544}},
    {18656, {3227, -6454, 3227, -6267, 2544}}, {22050, {3348, -6696, 3348, -6558, 2738}},
    {44100, {3703, -7407, 3703, -7369, 3349}},
};

// Filter memory: the last two inputs and the last two outputs at full width.
struct BiquadState {
  std::int32_t x1, x2, y1, y2;
};

// One output at full width. The sum is formed in 64 bits; it fits 32 bits for
// every stable set and 16-bit input, so this equals the 32-bit arithmetic.
inline std::int32_t biquadStep(const BiquadQ12& c, BiquadState& s, std::int16_t x) {
  const std::int64_t acc = std::int64_t{c.b0} * x + std::int64_t{c.b1} * s.x1 + std::int64_t{c.b2} * s.x2 -
                           std::int64_t{c.a1} * s.y1 - std::int64_t{c.a2} * s.y2;
  const std::int32_t y = satNarrow<std::int32_t>(asr64(acc, 12));  // Q12 x Q0 >> 12 = Q0
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

constexpr std::uint32_t kEnergyLimit = 268435455;  // 2^28 - 1: halve the accumulator above this

}  // namespace

const BiquadQ12* highPassCoefficients(std::uint32_t rate) {
  for (const RateSet& r : kHighPass)
    if (r.rate == rate) return &r.c;
  return nullptr;
}

std::int16_t* highPassFilter(const std::int16_t* samples, std::uint32_t n, std::uint32_t rate) {
  const BiquadQ12* c = highPassCoefficients(rate);
  if (!c || (!samples && n > 0)) return nullptr;
  auto* out = DBAllocArray<std::int16_t>(n);
  BiquadState s{};
  for (std::uint32_t i = 0; i < n; ++i) out[i] = sat16(biquadStep(*c, s, samples[i]));
  return out;
}

std::uint32_t biquadEnergy(const std::int16_t* samples, std::uint32_t n, const BiquadQ12* coeffs) {
  if (n == 0 || !samples || !coeffs) return 0;
  BiquadState s{};
  std::uint32_t acc = 0;
  int sh = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The squared output is that of the saturated 16-bit sample, so it fits 32 bits unsigned.
    const std::int32_t y = sat16(biquadStep(*coeffs, s, samples[i]));
    acc += static_cast<std::uint32_t>(y * y) >> sh;
    if (acc > kEnergyLimit) {
      if ((n >> (sh + 1)) == 0) break;  // no finer count left to divide by
      acc >>= 1;
      ++sh;
    }
  }
  return acc / (n >> sh);
}

}  // namespace kvr
