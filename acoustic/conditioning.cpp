#include "acoustic/conditioning.h"

#include <cmath>
#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {
namespace {

constexpr std::int64_t kMixPeak = 32700;  // largest magnitude of a mixed sample
constexpr std::int32_t kUnityQ12 = 4096;

// y[i] = (sum_k x[i+k] r[k] + sum_(k>=1) x[i-k] r[k]) >> 12, taps that fall
// outside the recording left out; saturated to 16 bits.
void applyResponse(const std::int16_t* x, std::uint32_t n, const std::int16_t* r, std::uint32_t m,
                   std::int16_t* y) {
  for (std::uint32_t i = 0; i < n; ++i) {
    std::int64_t acc = 0;
    for (std::uint32_t k = 0; k < m && std::uint64_t{i} + k < n; ++k) acc += std::int64_t{x[i + k]} * r[k];
    for (std::uint32_t k = 1; k < m && k <= i; ++k) acc += std::int64_t{x[i - k]} * r[k];
    y[i] = sat16(asr64(acc, 12));  // Q0 x Q12 >> 12 = Q0
  }
}

}  // namespace

std::int16_t* addNoiseAtSnr(const std::int16_t* speech, std::uint32_t n, std::uint32_t rate,
                            const std::int16_t* noise, std::uint32_t noiseLength, const SampleSpan* segments,
                            std::uint32_t segmentCount, const std::int16_t* response, std::uint32_t responseLength,
                            float snrDb) {
  if (!speech) return nullptr;
  auto* y = DBAllocArray<std::int16_t>(n);
  if (response && responseLength > 0)
    applyResponse(speech, n, response, responseLength, y);
  else
    std::memcpy(y, speech, std::size_t{n} * sizeof(std::int16_t));
  if (!noise) return y;

  auto refuse = [&]() -> std::int16_t* {
    DBFree(y);
    return nullptr;
  };
  const BiquadQ12* hp = highPassCoefficients(rate);
  if (!hp || noiseLength < n) return refuse();

  // Speech energy: length-weighted mean over the segments, or of everything.
  std::uint32_t speechEnergy = 0;
  if (segments && segmentCount > 0) {
    double weighted = 0.0;
    std::uint64_t covered = 0;
    for (std::uint32_t j = 0; j < segmentCount; ++j) {
      const SampleSpan& seg = segments[j];
      if (seg.start > seg.end || seg.end > n) return refuse();
      const auto len = static_cast<std::uint32_t>(seg.end - seg.start);
      weighted += static_cast<double>(biquadEnergy(y + seg.start, len, hp)) * len;
      covered += len;
    }
    if (covered == 0) return refuse();
    speechEnergy = satRound<std::uint32_t>(weighted / static_cast<double>(covered));
  } else {
    speechEnergy = biquadEnergy(y, n, hp);
  }
  const std::uint32_t noiseEnergy = biquadEnergy(noise, n, hp);
  if (noiseEnergy == 0) return refuse();  // silent noise cannot reach any ratio

  // Q12 noise gain.
  const std::int64_t g = satRound<std::int32_t>(
      4096.0 * std::sqrt(speechEnergy / (noiseEnergy * std::pow(10.0, static_cast<double>(snrDb) / 10.0))));
  auto mixed = [&](std::uint32_t i) { return std::int64_t{y[i]} + asr64(std::int64_t{noise[i]} * g, 12); };

  // The output scale (Q12) only ever falls, so once it has adapted to the
  // loudest sample it holds every sample within 32700; it is applied to all
  // samples at the end.
  std::int64_t scale = kUnityQ12;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::int64_t m = asr64(scale * mixed(i), 12);  // |m| < 2^47: the gain is 32 bits
    if (m < 0) m = -m;
    if (m > kMixPeak) scale = scale * kMixPeak / m;
  }
  for (std::uint32_t i = 0; i < n; ++i) y[i] = sat16(asr64(mixed(i) * scale, 12));
  return y;
}

}  // namespace kvr
