/*
 * Locates the spoken part of a recording in independent ways that share no state. One cuts the
 * recording into short frames and searches every allowed span for the highest ratio of mean energy
 * inside to mean energy outside. Another runs a small state machine over a smoothed amplitude,
 * sample by sample, and can stop before the end. The last merely skips zero samples at both ends.
 */
#include "acoustic/endpoint.h"

#include <algorithm>
#include <cmath>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {
namespace {

// At 8000 samples per second a frame is 120 samples.
constexpr double kFrameSeconds = 0.015;
constexpr std::uint32_t kMinFramesOutside = 8;  // 120 ms of reference frames outside a span

// Frame energies about the mean of the whole-frame part of the recording.
void frameEnergies(const std::int16_t* x, std::uint32_t frameLength, std::uint32_t frames, double* energy) {
  // Samples after the last whole frame are ignored. Both frames and frameLength must be above 0,
  // or the mean divides by zero.
  const std::uint64_t used = std::uint64_t{frames} * frameLength;
  double sum = 0.0;
  for (std::uint64_t i = 0; i < used; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(used);
  for (std::uint32_t f = 0; f < frames; ++f) {
    double e = 0.0;
    const std::int16_t* p = x + std::uint64_t{f} * frameLength;
    for (std::uint32_t i = 0; i < frameLength; ++i) {
      // Removing the mean keeps a constant offset in the signal from counting as energy.
      const double d = p[i] - mean;
      e += d * d;
    }
    energy[f] = e;
  }
}

// A frame that jumps more than spikeDb above its predecessor and falls more
// than spikeDb to its successor takes the mean of the two. The levels are
// taken once, before any frame is replaced.
void removeClicks(double* energy, std::uint32_t frames, double spikeDb) {
  auto* level = DBAllocArray<double>(frames);
  // A silent frame gets minus infinity. A click between two silent frames still passes both tests,
  // while two silent frames in a row give NaN, which fails them.
  for (std::uint32_t f = 0; f < frames; ++f) level[f] = 10.0 * std::log10(energy[f]);
  // The first and last frames are never replaced. With spikeDb above 0 two adjacent frames cannot
  // both qualify, so the neighbours averaged here still hold their original energies.
  for (std::uint32_t f = 0; f + 2 < frames; ++f)
    if (level[f + 1] - level[f] > spikeDb && level[f + 2] - level[f + 1] < -spikeDb)
      energy[f + 1] = (energy[f] + energy[f + 2]) / 2.0;
  DBFree(level);
}

}  // namespace

bool energyEndpoint(const wave* recording, std::uint32_t* start, std::uint32_t* end, float minSpanMs,
                    float ratioDb, float spikeDb) {
  if (!start || !end) return false;
  *start = 0;
  *end = 0;
  if (!recording || recording->numParams < 1 || !recording->params) return false;
  const std::uint32_t n = recording->numSamples;
  if (n > 0 && !recording->samples) return false;
  const double rate = recording->params[0];
  // Written as a negated comparison so that NaN is refused as well.
  if (!(rate > 0.0) || !std::isfinite(rate)) return false;
  const std::uint32_t frameLength = satTrunc<std::uint32_t>(std::floor(rate * kFrameSeconds));
  if (frameLength == 0) return false;

  const std::uint32_t frames = n / frameLength;
  // Counts as success, with the span left at 0 and 0.
  if (frames < 2) return true;

  // energy, then running sums from the front (before) and from the back (after).
  auto* energy = DBAllocArray<double>(frames);
  auto* head = DBAllocArray<double>(std::uint64_t{frames} + 1);  // head[a] = sum of energy[0 .. a-1]
  auto* tail = DBAllocArray<double>(std::uint64_t{frames} + 1);  // tail[b] = sum of energy[b .. F-1]
  frameEnergies(recording->samples, frameLength, frames, energy);
  if (spikeDb > 0.0f) removeClicks(energy, frames, spikeDb);
  // With these sums the energy outside any span takes two lookups, so the search costs on the
  // order of frames squared. They start from head[0] and tail[frames], which must be zero from the
  // allocation.
  for (std::uint32_t f = 0; f < frames; ++f) head[f + 1] = head[f] + energy[f];
  for (std::uint32_t f = frames; f > 0; --f) tail[f - 1] = tail[f] + energy[f - 1];

  const double total = head[frames];
  const double eps = 0.01 * total;  // spread evenly over the frames so silence never divides by zero
  const double F = frames;
  // The limit lies 6 dB below ratioDb: a ratioDb of 10 gives 10^0.4, about 2.51.
  const double minRatio = std::pow(10.0, (static_cast<double>(ratioDb) - 6.0) / 10.0);
  // A span must be strictly longer than this. At 8000 Hz 200 ms is 1600 samples, so 13 frames
  // (1560) are too short and 14 (1680) pass.
  const std::int64_t minSpanSamples = satTrunc<std::int64_t>(static_cast<double>(minSpanMs) / 1000.0 * rate);
  double best = 0.0;
  for (std::uint32_t a = 0; a < frames; ++a) {
    const double before = head[a] + a * eps / F;
    for (std::uint32_t b = a + 1; b <= frames; ++b) {
      const std::uint32_t len = b - a;
      const std::uint32_t k = frames - len;  // frames outside the span
      if (k < kMinFramesOutside) break;     // only shrinks as b grows
      const double after = tail[b] + (frames - b) * eps / F;
      const double outside = before + after;
      const double outsideMean = outside / k;
      // Happens when the recording has no energy at all, since otherwise the added share keeps the
      // outside above zero.
      if (!(outsideMean > 0.0)) continue;
      const double ratio = (total - outside) / len / outsideMean;
      // Only a strictly better ratio replaces the best, so among equals the earliest start wins,
      // then the shortest span. The length is multiplied in 64 bits to avoid wrapping.
      if (ratio > best && ratio > minRatio && std::int64_t{len} * frameLength > minSpanSamples) {
        best = ratio;
        *start = a * frameLength;
        *end = b * frameLength;
      }
    }
  }
  // An accepted span ends at least one frame in, so 0 means that none qualified and the whole
  // recording is given. Recordings of 8 frames or fewer end up here, as no span leaves enough
  // frames outside.
  if (*end == 0) *end = n - 1;
  DBFree(energy);
  DBFree(head);
  DBFree(tail);
  return true;
}

// The caller owns the record. At its rate of 8000 the times come to 1600 samples of end silence,
// 320 of onset and a start window of 16000.
AmpEndpointParams* ampEndpointDefaults() {
  auto* p = DBNew<AmpEndpointParams>();
  p->thresholdFactor = 0.5f;
  p->endSilenceMs = 200;
  p->onsetMs = 40;
  p->startWindowMs = 2000;
  p->smoothing = 0.05f;
  p->minDeviation = 50.0f;
  p->maxDeviation = 300.0f;
  p->sampleRate = 8000.0f;
  return p;
}

void ampEndpointDetect(const std::int16_t* samples, std::uint32_t n, const AmpEndpointParams* params,
                       bool adaptive, std::uint32_t* start, std::uint32_t* end, float* mean, float* deviation) {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  double mu = 0.0;
  double sigma = 0.0;
  if (params && (samples || n == 0)) {
    const double rate = params->sampleRate;
    auto toSamples = [rate](std::uint32_t ms) { return satTrunc<std::int64_t>(std::floor(ms * rate / 1000.0)); };
    const std::int64_t startWindow = toSamples(params->startWindowMs);
    const std::int64_t onset = toSamples(params->onsetMs);
    const std::int64_t endSilence = toSamples(params->endSilenceMs);
    const double smoothing = params->smoothing;
    const double minDev = params->minDeviation;
    const double maxDev = params->maxDeviation;

    // Running sums: count, sum and sum of squares.
    double count = 0.0;
    double sum = 0.0;
    double sumSq = 0.0;
    if (adaptive) {
      // This head start keeps the first few samples from swinging the estimates: at 8000 Hz and a
      // deviation of 50, count is 8000 and sumSq 20000000, which gives back exactly 50.
      count = rate > 0.0 ? rate : 0.0;  // one second of mean 0, deviation minDeviation
      sumSq = count * minDev * minDev;
      sigma = minDev;
    } else if (n > 0) {
      for (std::uint32_t i = 0; i < n; ++i) {
        sum += samples[i];
        sumSq += static_cast<double>(samples[i]) * samples[i];
      }
      mu = sum / n;
      // Rounding can push the difference slightly below zero, where the square root would be NaN.
      sigma = std::sqrt(std::max(0.0, sumSq / n - mu * mu));
    }
    double threshold = params->thresholdFactor * sigma;

    double env = 0.0;
    int state = 0;
    std::int64_t quietSince = 0;
    for (std::uint32_t i = 0; i < n && state != 4; ++i) {
      const double x = samples[i];
      if (adaptive) {
        count += 1.0;
        sum += x;
        sumSq += x * x;
        mu = sum / count;
        // The limits also bound the threshold: with the defaults it stays between 25 and 150.
        sigma = clampTo(std::sqrt(std::max(0.0, sumSq / count - mu * mu)), minDev, maxDev);
        threshold = params->thresholdFactor * sigma;
      }
      // With smoothing 0.05 and a steady distance of 1000 from the mean, env goes 0, 50, 97.
      // Rounding down lets it fall all the way to 0 in quiet, and distances below 20 never lift it
      // from there.
      env = std::floor(smoothing * std::fabs(x - mu) + (1.0 - smoothing) * env);
      // An env equal to the threshold is neither above nor below, so it does not break an onset
      // and neither ends nor resumes speech.
      const bool above = env > threshold;
      const bool below = env < threshold;
      switch (state) {
        case 0:  // waiting for a start within the window
          if (above) {
            first = i;
            state = 1;
          }
          if (i > startWindow) state = 4;  // the window has passed, even for a start just set
          break;
        // A drop returns to waiting, and the next rise overwrites first. The start window is
        // tested only while waiting, so an onset begun in time may complete after it.
        case 1:  // onset: must stay up for onsetMs
          if (below)
            state = 0;
          else if (std::int64_t{i} - first > onset)
            state = 2;
          break;
        case 2:  // speech
          // Moves only in this state, so the trailing quiet stays out of the span, and last
          // remains 0 when no onset was ever confirmed.
          last = i;
          if (below) {
            quietSince = i;
            state = 3;
          }
          break;
        // A pause that ends in time leads back to speech and becomes part of the span.
        case 3:  // trailing quiet
          if (above)
            state = 2;
          else if (below && std::int64_t{i} - quietSince > endSilence)
            state = 4;
          break;
        default:
          break;
      }
    }
  }
  if (start) *start = first;
  if (end) *end = last;
  if (mean) *mean = static_cast<float>(mu);
  if (deviation) *deviation = static_cast<float>(sigma);
}

// Both results are inclusive indices: 0, 0, 5, 0, -3, 0 gives 2 and 4. If every sample is zero,
// first is n and last 0xFFFFFFFF; for NULL samples first is 0 and last the same 0xFFFFFFFF.
void findNonZeroSpan(const std::int16_t* samples, std::uint32_t n, std::uint32_t* first, std::uint32_t* last) {
  std::uint32_t lo = n;
  std::uint32_t hi = 0xFFFFFFFFu;
  if (!samples) lo = 0;
  for (std::uint32_t i = 0; samples && i < n; ++i)
    if (samples[i] != 0) {
      lo = i;
      break;
    }
  // Counts one above the index it tests, so the unsigned counter can stop at 0 without wrapping.
  for (std::uint32_t i = n; samples && i > 0; --i)
    if (samples[i - 1] != 0) {
      hi = i - 1;
      break;
    }
  if (first) *first = lo;
  if (last) *last = hi;
}

}  // namespace kvr
