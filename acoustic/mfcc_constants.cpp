// Building, checking and freeing the front end's constants.
#include <cmath>
#include <cstring>

#include "acoustic/mfcc.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"

namespace kvr {

namespace {

constexpr std::uint16_t kFormatCode = 7;
constexpr std::uint16_t kLogTableLength = 180;
constexpr std::uint16_t kExpTableLength = 24;
// Each log threshold is the previous one times this ratio; 179 steps from 1 end near 1.7e9, which
// still fits a signed 32-bit threshold.
constexpr double kLogTableRatio = 1.126098090464291;
constexpr std::int32_t kLn2Q15 = 22713;
constexpr double kPi = 3.14159265358979323846;

double roundHalfUp(double x) { return std::floor(x + 0.5); }

double melOf(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool refuse(const char** reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

// Goes from scalars to counts to pointers to contents, because the later checks subtract and index
// with values the earlier ones have bounded.
bool checkAll(const mfccdd_iconstant5* c, const char** reason) {
  if (!c) return refuse(reason, "no constants");
  const std::uint32_t L = c->windowLength, S = c->frameShift, N = c->fftSize;
  if (c->sampleRate == 0) return refuse(reason, "sample rate is 0");
  if (L == 0 || S == 0 || S > L) return refuse(reason, "frame shift is not 1 .. window length");
  if (!isPowerOfTwo(N) || N < L || N < 8) return refuse(reason, "FFT size is not a power of two >= window and 8");
  // A quarter wave with both end points: a 512-point FFT needs 129 entries.
  if (c->numTwiddles != N / 4 + 1) return refuse(reason, "twiddle count does not match the FFT size");
  if (c->numCep == 0 || 3u * c->numCep > 65535u) return refuse(reason, "cepstrum count out of range");
  if (c->deltaWindow != 3 && c->deltaWindow != 5 && c->deltaWindow != 7 && c->deltaWindow != 9)
    return refuse(reason, "delta window is not 3, 5, 7 or 9");
  if (c->firstFilter > c->lastFilter || c->lastFilter > c->numFilters)
    return refuse(reason, "channels in use lie outside the filters");
  const std::uint32_t K = c->lastFilter - c->firstFilter;
  if (c->dctSize != c->numCep * K) return refuse(reason, "DCT size does not match cepstra x channels");
  if (c->numEdges != c->numFilters + 1u) return refuse(reason, "edge count does not match the filters");
  if (c->numPairs != 2u * c->numFilters) return refuse(reason, "weight-range count does not match the filters");
  if (c->logTableLength != kLogTableLength) return refuse(reason, "log tables are not 180 entries");
  if (c->expTableLength != kExpTableLength) return refuse(reason, "ln 2 table is not 24 entries");

  // Every table with a non-zero count must be there (a record read from a file always has them).
  if (!c->window || (c->dctSize && !c->dct) || !c->logValues || !c->logThresholds || !c->lifter || !c->twiddles ||
      !c->edges || (c->numPairs && !c->weightRanges) || (c->numWeights && !c->weights) || !c->expCorrections)
    return refuse(reason, "a table is missing");

  // The log search needs ordered thresholds that bracket every accumulator from 2 up.
  if (c->logThresholds[0] < 1 || c->logThresholds[0] > 2 || c->logThresholds[kLogTableLength - 1] <= 2)
    return refuse(reason, "log thresholds do not span 2 .. top");
  // Equal neighbours must pass: rounding makes the first four thresholds of a built table all 1.
  for (int i = 1; i < kLogTableLength; ++i) {
    if (c->logThresholds[i] < c->logThresholds[i - 1]) return refuse(reason, "log thresholds are not ascending");
    if (c->logValues[i] < c->logValues[i - 1]) return refuse(reason, "log values are not ascending");
  }

  // Bin M is the last bin of the spectrum, so a channel's first bin plus (hi - lo) may equal M but
  // not exceed it.
  const std::uint32_t M = N / 2;
  for (std::uint32_t k = c->firstFilter; k < c->lastFilter; ++k) {
    const std::uint32_t i = k - c->firstFilter;
    const std::uint32_t lo = c->weightRanges[2 * i], hi = c->weightRanges[2 * i + 1];
    if (hi < lo) continue;  // an empty channel
    if (hi >= c->numWeights) return refuse(reason, "a weight range runs past the weights");
    if (std::uint64_t{c->edges[k]} + (hi - lo) > M) return refuse(reason, "a channel runs past the spectrum");
  }
  return true;
}

}  // namespace

int Mfcc_checkConstants(const mfccdd_iconstant5* constants, const char** reason) {
  return checkAll(constants, reason) ? 1 : 0;
}

void Mfcc_destroyConstants(mfccdd_iconstant5* constants) {
  Obj_destroy(nullptr, &typeEntryOf<mfccdd_iconstant5>(), constants);
}

// Bounds the sizes first so that the later casts to 16-bit fields lose nothing, then sets the
// counts, has the tables allocated and fills them.
mfccdd_iconstant5* Mfcc_buildConstants(const MfccParams* params) {
  if (!params) return nullptr;
  const MfccParams& p = *params;
  // The negated comparisons also catch NaN, which a plain <= 0 test would let through.
  if (!(p.frameShiftMs > 0.0f) || !(p.windowMs > 0.0f) || !std::isfinite(p.frameShiftMs) ||
      !std::isfinite(p.windowMs))
    return nullptr;
  // 32767 filters keep the 2 x numFilters weight-range count within 16 bits, and 21845 cepstra do
  // the same for the vector length.
  if (p.sampleRate == 0 || p.sampleRate > 65535 || p.numFilters < 2 || p.numFilters > 32767 || p.numCep == 0 ||
      p.numCep > 21845)
    return nullptr;
  const double R = p.sampleRate;

  const double shift = roundHalfUp(double(p.frameShiftMs) * R / 1000.0);
  const double window = roundHalfUp(double(p.windowMs) * R / 1000.0);
  // For a 10 ms shift this gives 50 - 1 = 49; a shift above 1000 ms rounds to 0 - 1 and is refused
  // below.
  const double meanWindow = roundHalfUp(500.0 / double(p.frameShiftMs)) - 1.0;
  if (window > 32768.0 || shift < 1.0 || shift > window || meanWindow < 0.0 || meanWindow > 65535.0) return nullptr;
  const std::uint32_t L = static_cast<std::uint32_t>(window);
  // N stays 0 for a one-sample window. Windows of up to 4 samples are refused here, so L - 1 in
  // the Hamming formula below is at least 4.
  std::uint32_t N = 0;
  if (L > 1) {
    N = 1;
    while (N < L) N <<= 1;
  }
  if (N < 8) return nullptr;

  // Mel-spaced edges: edge i at f_i = 700 (10^(i step / 2595) - 1).
  const std::uint32_t nF = p.numFilters;
  const double step = melOf(R / 2.0) / double(nF);
  auto edgeHz = [&](std::uint32_t i) { return 700.0 * (std::pow(10.0, double(i) * step / 2595.0) - 1.0); };
  // The first edge at 1 Hz or more. Edge 0 lies at exactly 0 Hz, so first is at least 1 and first
  // - 1 below cannot wrap.
  std::uint32_t first = nF;
  for (std::uint32_t i = 0; i < nF; ++i)
    if (std::floor(edgeHz(i)) > 0.0) {
      first = i;
      break;
    }
  std::uint32_t last = 0;
  bool haveLast = false;
  for (std::uint32_t i = nF; i-- > 0;)
    if (std::floor(edgeHz(i)) <= R / 2.0) {
      last = i;
      haveLast = true;
      break;
    }
  // With two filters first and last are both 1 at best, so at least three are needed to get one
  // channel.
  if (first >= nF || !haveLast || last <= first) return nullptr;
  const std::uint32_t K = last - first;
  if (std::uint64_t{p.numCep} * K > 65535) return nullptr;

  // Bins of edges first-1 .. last+1 (the last one only sizes the unused range
  // of channel `last`), bin(i) = ceil(f_i N / R).
  const std::uint32_t nBins = K + 3;
  auto* bins = DBAllocArray<std::int64_t>(nBins);
  for (std::uint32_t i = 0; i < nBins; ++i) bins[i] = static_cast<std::int64_t>(std::ceil(edgeHz(first - 1 + i) * double(N) / R));
  auto bin = [&](std::uint32_t edge) { return bins[edge - (first - 1)]; };

  std::int64_t numWeights = 0;
  for (std::uint32_t k = first; k < last; ++k) numWeights += bin(k + 1) - bin(k - 1);
  // An empty first channel would need the inclusive range 0 .. -1, which the unsigned table cannot
  // express; later empty channels are stored as end = start - 1.
  if (bin(first + 1) - bin(first - 1) < 1 || numWeights > 65535) {
    DBFree(bins);
    return nullptr;
  }

  auto* c = static_cast<mfccdd_iconstant5*>(DBCalloc(sizeof(mfccdd_iconstant5)));
  c->frameShiftMs = p.frameShiftMs;
  c->windowMs = p.windowMs;
  c->sampleRate = static_cast<std::uint16_t>(p.sampleRate);
  c->formatCode = kFormatCode;
  c->numFilters = static_cast<std::uint16_t>(nF);
  c->firstFilter = static_cast<std::uint16_t>(first);
  c->lastFilter = static_cast<std::uint16_t>(last);
  c->frameShift = static_cast<std::uint16_t>(shift);
  c->windowLength = static_cast<std::uint16_t>(L);
  c->fftSize = static_cast<std::uint16_t>(N);
  c->numCep = static_cast<std::uint16_t>(p.numCep);
  c->dctSize = static_cast<std::uint16_t>(p.numCep * K);
  c->logTableLength = kLogTableLength;
  c->numEdges = static_cast<std::uint16_t>(nF + 1);
  c->numPairs = static_cast<std::uint16_t>(2 * nF);
  c->numWeights = static_cast<std::uint16_t>(numWeights);
  c->numTwiddles = static_cast<std::uint16_t>(N / 4 + 1);
  // Not range-checked before this point: the final Mfcc_checkConstants refuses unsupported widths.
  // A plain cast would turn 65539 into 3 and let it pass.
  c->deltaWindow = satNarrow<std::uint16_t>(p.deltaWindow);
  c->meanWindow = static_cast<std::uint16_t>(meanWindow);
  c->expTableLength = kExpTableLength;
  if (!Obj_alloc(nullptr, &typeEntryOf<mfccdd_iconstant5>(), c, 1)) {
    DBFree(bins);
    Mfcc_destroyConstants(c);
    return nullptr;
  }

  // Weight ranges, channel k in pair k - first: a run of bin(k+1) - bin(k-1)
  // weights, inclusive ends.
  std::int64_t start = 0;
  // With bins 2, 5, 9, 12 the first channel takes 9 - 2 = 7 weights, range 0 .. 6, and the next 12
  // - 5 = 7, range 7 .. 13. Channel `last` gets a range too, but no weights are written for it.
  for (std::uint32_t k = first; k <= last; ++k) {
    const std::int64_t count = bin(k + 1) - bin(k - 1);
    const std::uint32_t i = k - first;
    c->weightRanges[2 * i] = satNarrow<std::uint16_t>(start);
    c->weightRanges[2 * i + 1] = satNarrow<std::uint16_t>(start + count - 1);
    start += count;
  }

  // Triangular weights in Q15 over bins bin(k-1) .. bin(k+1)-1, rising to
  // 32768 (exactly 1.0) at bin(k).
  std::uint32_t w = 0;
  // Must visit channels and bins in the order the ranges were laid out, since w just runs on. Bins
  // 2, 5, 9 give 0, 10923, 21845, 32768, 24576, 16384, 8192.
  for (std::uint32_t k = first; k < last; ++k) {
    const std::int64_t lo = bin(k - 1), peak = bin(k), hi = bin(k + 1);
    for (std::int64_t j = lo; j < hi; ++j) {
      double v;
      // Testing the peak first keeps both divisors non-zero when two edges share a bin: j < peak
      // implies peak > lo, and j > peak implies hi > peak.
      if (j == peak)
        v = 32768.0;
      else if (j < peak)
        v = double(j - lo) * 32768.0 / double(peak - lo);
      else
        v = double(hi - j) * 32768.0 / double(hi - peak);
      c->weights[w++] = satRound<std::uint16_t>(v);
    }
  }

  // Edges: bin(i) at i = first-1 .. last, then shifted up one so that
  // edges[k] = bin(k-1) is the first bin of channel k.
  for (std::uint32_t i = first - 1; i <= last; ++i) c->edges[i] = satNarrow<std::uint16_t>(bin(i));
  // Runs downwards so that each entry is read before it is overwritten.
  for (std::uint32_t k = last; k-- > first;) c->edges[k] = c->edges[k - 1];
  DBFree(bins);

  // Hamming window in Q15: floor(round(65536 h) / 2), at most 32767.
  for (std::uint32_t n = 0; n < L; ++n) {
    const double h = 0.54 - 0.46 * std::cos(2.0 * kPi * double(n) / double(L - 1));
    const std::int64_t twice = satRound<std::int64_t>(65536.0 * h);
    // The centre of an odd-length window has h = 1, which would give 32768; the clamp keeps it at
    // 32767. The ends, h = 0.08, give 5243 >> 1 = 2621.
    c->window[n] = static_cast<std::uint16_t>(clampTo<std::int64_t>(twice >> 1, 0, 32767));
  }

  // Lifter in Q8 with the DCT's 1/K folded in; the product 256 c^0.6 in single precision.
  for (std::uint32_t q = 0; q < p.numCep; ++q) {
    double v;
    if (q == 0) {
      v = 256.0 / double(K);
    } else {
      // Keep the float arithmetic: in double a product could fall on the other side of a rounding
      // step. With K = 22, q = 2 gives 388 / 22, stored as 18.
      const float product = 256.0f * std::pow(static_cast<float>(q), 0.6f);
      v = double(product) / double(K);
    }
    c->lifter[q] = satRound<std::int16_t>(v);
  }

  // DCT in Q8, all in single precision.
  const float piF = static_cast<float>(kPi);
  for (std::uint32_t q = 0; q < p.numCep; ++q)
    for (std::uint32_t j = 0; j < K; ++j) {
      const float arg = (static_cast<float>(j) + 0.5f) * static_cast<float>(q) * piF / static_cast<float>(K);
      c->dct[q * K + j] = satTrunc<std::int16_t>(std::floor(256.0f * std::cos(arg) + 0.5f));
    }

  // Quarter-wave cosine table in Q8 by the rotation recurrence from 2 pi / N.
  {
    const double theta = 2.0 * kPi / double(N);
    const double ct = std::cos(theta), st = std::sin(theta);
    double cs = 1.0, sn = 0.0;
    // Ends at i = N/4, where the cosine is 0. The sine needs no table of its own: the FFT's split
    // step reads it from the far end, entry N/4 - k.
    for (std::uint32_t i = 0; i <= N / 4; ++i) {
      c->twiddles[i] = satRound<std::int16_t>(256.0 * cs);
      // Held in a temporary because the sine update on the next line still needs the old cosine.
      const double nc = cs * ct - sn * st;
      sn = sn * ct + cs * st;
      cs = nc;
    }
  }

  // Log tables: thresholds at powers of the ratio, values ln x in Q10 truncated.
  {
    double x = 1.0;
    c->logThresholds[0] = 1;
    c->logValues[0] = 0;
    for (int i = 1; i < kLogTableLength; ++i) {
      x *= kLogTableRatio;
      c->logThresholds[i] = satRound<std::int32_t>(x);
      // Taken from the unrounded x, so values go on rising while thresholds repeat: entries 1 to 3
      // have threshold 1 but values 121, 243, 364.
      c->logValues[i] = satSym16(satTrunc<std::int32_t>(1024.0 * std::log(x)));
    }
  }

  // i x ln 2 in Q10, rounded: (ln2_Q15 i + 16) >> 5.
  for (std::int32_t i = 0; i < kExpTableLength; ++i)
    c->expCorrections[i] = static_cast<std::int16_t>((kLn2Q15 * i + 16) >> 5);

  if (!Mfcc_checkConstants(c, nullptr)) {
    Mfcc_destroyConstants(c);
    return nullptr;
  }
  return c;
}

}  // namespace kvr
