#include "acoustic/noise_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "acoustic/highpass.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "speaker/base/random.h"

namespace kvr {
namespace {

constexpr float kSnrUnmeasured = -1000.0f;
constexpr float kSnrNoSpeech = -50.0f;  // speech power not above the noise power
constexpr double kNoTargetDb = 255.0;   // targets at or above this mean "do not mix"
constexpr double kPeak = 32766.0;       // the mix is scaled down to at most this

// Mean square over [from, to) of a buffer; the caller guarantees from < to.
double meanSquare(const std::int16_t* x, std::uint32_t from, std::uint32_t to) {
  double sum = 0.0;
  for (std::uint32_t k = from; k < to; ++k) sum += static_cast<double>(x[k]) * x[k];
  return sum / (to - from);
}

// Mean square of the samples outside [s, e); 0 when there are none.
double meanSquareOutside(const std::int16_t* x, std::uint32_t n, std::uint32_t s, std::uint32_t e, bool* any) {
  double sum = 0.0;
  for (std::uint32_t k = 0; k < s; ++k) sum += static_cast<double>(x[k]) * x[k];
  for (std::uint32_t k = e; k < n; ++k) sum += static_cast<double>(x[k]) * x[k];
  const std::uint32_t count = s + (n - e);
  *any = count > 0;
  return count ? sum / count : 0.0;
}

// A milliseconds bound as a sample index: trunc(v + 0.5), kept within [0, n].
std::uint32_t msToSample(double samplesExact, std::uint32_t n) {
  const std::int64_t v = satTrunc<std::int64_t>(samplesExact + 0.5);
  return static_cast<std::uint32_t>(clampTo<std::int64_t>(v, 0, n));
}

double snrDb(double num, double den) { return 10.0 * std::log10(num / den); }

}  // namespace

std::int16_t* measureSnrAndMixNoise(const std::int16_t* samples, std::uint32_t n, const std::int16_t* noise,
                                    std::uint32_t noiseLength, std::uint32_t rate, float* snrBefore,
                                    float* snrAfter, float targetSnrDb, float speechStartMs, float speechEndMs) {
  if (!samples || n == 0) return nullptr;
  if (snrBefore) *snrBefore = kSnrUnmeasured;
  if (snrAfter) *snrAfter = kSnrUnmeasured;
  auto* out = DBAllocArray<std::int16_t>(n);
  auto copyInput = [&]() {
    std::memcpy(out, samples, std::size_t{n} * sizeof(std::int16_t));
    return out;
  };

  // Speech window [s, e) in samples.
  std::uint32_t s = 0;
  std::uint32_t e = n;
  if (speechStartMs != speechEndMs) {
    s = msToSample(static_cast<double>(speechStartMs) / 1000.0 * rate, n);
    e = msToSample(static_cast<double>(rate) * speechEndMs / 1000.0, n);
  }

  // Without a filter for the rate nothing can be measured: hand back the
  // recording unmixed rather than a silent buffer.
  std::int16_t* filtered = highPassFilter(samples, n, rate);
  if (!filtered) return copyInput();
  if (s >= e) {
    DBFree(filtered);
    return copyInput();
  }

  const double ps = meanSquare(filtered, s, e);
  bool anyOutside = false;
  double pn = meanSquareOutside(filtered, n, s, e, &anyOutside);
  if (!anyOutside) pn = 1e-10;
  DBFree(filtered);
  const double speechExcess = ps - pn;
  const float before = speechExcess > 0.0 ? static_cast<float>(snrDb(speechExcess, pn)) : kSnrNoSpeech;
  if (snrBefore) {
    *snrBefore = before;
    if (snrAfter) *snrAfter = before;
  }
  if (static_cast<double>(targetSnrDb) >= kNoTargetDb) return copyInput();

  // The seed comes from the recording itself, so one input always gets the
  // same noise and offset: first + count + last, as signed values wrapped to 32 bits.
  const std::uint32_t seed = static_cast<std::uint32_t>(std::int32_t{samples[0]}) + n +
                             static_cast<std::uint32_t>(std::int32_t{samples[n - 1]});
  std::int16_t* generated = nullptr;
  if (!noise) {
    noiseLength = rate / 4;
    if (noiseLength > 0) {
      generated = DBAllocArray<std::int16_t>(noiseLength);
      srandom_srandom* gen = srandom_create(seed);
      for (std::uint32_t k = 0; k < noiseLength; ++k) {
        const double u = srandom_next(gen);
        generated[k] = static_cast<std::int16_t>(satTrunc<std::int32_t>(u / 1073741823.0 * 8000.0) - 4000);
      }
      srandom_destroy(gen);
    }
    noise = generated;
  }
  if (noiseLength == 0) {
    DBFree(generated);
    return copyInput();
  }

  srandom_srandom* gen = srandom_create(seed);
  const std::uint32_t offset = srandom_next(gen) % noiseLength;
  srandom_destroy(gen);
  auto pairedIndex = [&](std::uint32_t k) {
    return static_cast<std::uint32_t>((std::uint64_t{offset} + k) % noiseLength);
  };

  std::int16_t* filteredNoise = highPassFilter(noise, noiseLength, rate);
  double pnn = 0.0;
  for (std::uint32_t k = s; k < e; ++k) {
    const double v = filteredNoise[pairedIndex(k)];
    pnn += v * v;
  }
  pnn /= (e - s);
  DBFree(filteredNoise);

  const double g2 = pnn == 0.0 ? 0.0 : (speechExcess / std::pow(10.0, static_cast<double>(targetSnrDb) / 10.0) - pn) / pnn;
  const double g = g2 > 0.0 ? std::sqrt(g2) : 0.0;
  if (!(pnn != 0.0 && g2 > 0.0 && g > 0.0)) {
    DBFree(generated);
    return copyInput();
  }

  // First pass finds the peak of the mix, the second writes it scaled so the
  // peak is at most 32766.
  double peak = 0.0;  // |trunc(mix + 0.5)|, a whole number
  for (std::uint32_t k = 0; k < n; ++k) {
    const double v = samples[k] + g * noise[pairedIndex(k)];
    peak = std::max(peak, std::fabs(std::trunc(v + 0.5)));
  }
  const double scale = peak > kPeak ? kPeak / peak : 1.0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const double v = (samples[k] + g * noise[pairedIndex(k)]) * scale;
    out[k] = satTrunc<std::int16_t>(v + 0.5);
  }
  DBFree(generated);

  if (snrAfter) {
    std::int16_t* filteredOut = highPassFilter(out, n, rate);
    bool any = false;
    const double p2 = meanSquareOutside(filteredOut, n, s, e, &any);
    DBFree(filteredOut);
    *snrAfter = speechExcess > 0.0 ? static_cast<float>(snrDb(speechExcess, p2)) : kSnrNoSpeech;
  }
  return out;
}

}  // namespace kvr
