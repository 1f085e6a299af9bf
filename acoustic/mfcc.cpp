// Per-stream front end: state lifecycle, streaming with the h-frame lag, frame
// analysis, running mean, deltas, and whole-recording features.
#include "acoustic/mfcc.h"

#include <cstring>

#include "acoustic/mfcc_fft.h"
#include "acoustic/mfcc_window.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"

namespace kvr {

namespace {

constexpr std::int32_t kPeakTarget = 10921;      // block-normalised peak lies in (target/4, target/2]
constexpr int kMaxBlockExponent = 10;
constexpr std::uint64_t kAccLimit = std::uint64_t{1} << 31;  // filter-bank accumulator stays below 2^31
constexpr std::uint64_t kLogSpanLimit = 1048576;           // interpolation operands stay within 2^20
constexpr std::int64_t kLn2Q15 = 22713;
constexpr std::uint16_t kUnitWeight = 32768;  // Q15 1.0: the bin's power is taken whole

// Outputs are clamped to the symmetric 16-bit range.
inline std::int16_t clampOut(std::int64_t v) { return satSym16(v); }

inline std::uint32_t lagOf(const mfccdd_iconstant5* c) { return c->deltaWindow / 2u; }

// e such that the peak times 2^e lies in (kPeakTarget/4, kPeakTarget/2], at
// most 10; -1 for a silent frame.
int blockExponent(std::int32_t peak) {
  if (peak < 1) return -1;
  int j = 0;  // the largest j with peak x 2^j <= kPeakTarget
  if (peak <= kPeakTarget) {
    while ((peak << (j + 1)) <= kPeakTarget) ++j;
  } else {
    j = -1;
    while (peak > (kPeakTarget << -j)) --j;
  }
  return j - 1 < kMaxBlockExponent ? j - 1 : kMaxBlockExponent;
}

// Filter-bank sum of channel k with its own exponent sh (halvings), below
// the top log threshold (or at most 2).
struct ChannelSum {
  std::uint64_t acc;
  unsigned sh;
};

ChannelSum channelSum(const mfccdd_iconstant5* c, const std::uint32_t* power, std::uint32_t m, std::uint32_t k) {
  const std::uint32_t pair = 2 * (k - c->firstFilter);
  const std::uint32_t lo = c->weightRanges[pair], hi = c->weightRanges[pair + 1];
  const std::uint32_t firstBin = c->edges[k];
  auto powerAt = [&](std::uint32_t w) -> std::uint64_t {
    const std::uint32_t b = firstBin + (w - lo);
    return power[b < m ? b : m];
  };
  std::uint64_t acc = 0;
  unsigned sh = 0;
  auto halve = [&](std::uint64_t limit) {
    while (acc >= limit && acc > 2) {
      acc >>= 1;
      ++sh;
    }
  };
  if (hi >= lo) {
    // Until the first halving (most channels never reach one) the sum of
    // the halves below is one product, V x Wt >> 15, for the unit weight too.
    std::uint32_t w = lo;
    if (std::uint64_t{firstBin} + (hi - lo) <= m) {  // always, for checked constants
      // Four weights a step: the sums only grow, so when the step's end
      // stays below 2^31 every partial sum inside it did too; otherwise the
      // loop below takes the step again one weight at a time.
      const std::uint32_t* v = power + firstBin;
      const std::uint16_t* wt = c->weights + lo;
      for (std::uint32_t i = 0; w + 3 <= hi; i += 4, w += 4) {
        const std::uint64_t step = ((std::uint64_t{v[i]} * wt[i]) >> 15) + ((std::uint64_t{v[i + 1]} * wt[i + 1]) >> 15) +
                                   ((std::uint64_t{v[i + 2]} * wt[i + 2]) >> 15) +
                                   ((std::uint64_t{v[i + 3]} * wt[i + 3]) >> 15);
        if (acc + step >= kAccLimit) break;
        acc += step;
      }
    }
    for (; w <= hi; ++w) {
      acc += (powerAt(w) * c->weights[w]) >> 15;
      if (acc >= kAccLimit) break;
    }
    if (w <= hi) {
      halve(kAccLimit);
      for (++w; w <= hi; ++w) {
        const std::uint64_t wt = c->weights[w];
        const std::uint64_t v = powerAt(w);
        std::uint64_t term;
        if (wt == kUnitWeight) {
          term = v;
        } else {
          // V x Wt / 2^15 as its low and high halves: (Vlo Wt) >> 15 plus Vhi Wt 2.
          acc += shr64u((v & 0xFFFFu) * wt, sh + 15);
          term = wt * (v >> 16) * 2;
        }
        acc += shr64u(term, sh);
        halve(kAccLimit);
      }
    }
  }
  halve(static_cast<std::uint64_t>(c->logThresholds[c->logTableLength - 1]));
  return {acc, sh};
}

// Filter-bank energies of channels first .. last - 1 as ln x 1024, into out[k].
// scale = e - g, the block exponent less the FFT's halvings, is undone
// together with each channel's sh through the ln 2 table. Channels go in
// blocks whose threshold searches run side by side, so that the searches'
// loads do not wait on each other.
void channelLogEnergies(const mfccdd_iconstant5* c, const std::uint32_t* power, std::uint32_t m,
                        std::int32_t scale, std::int16_t* out) {
  constexpr std::uint32_t kBlock = 32;
  const std::int32_t* thr = c->logThresholds;
  const std::uint32_t length = c->logTableLength;
  std::uint32_t firstStep = 1;
  while (2 * firstStep < length) firstStep *= 2;
  for (std::uint32_t k0 = c->firstFilter; k0 < c->lastFilter; k0 += kBlock) {
    const std::uint32_t count = c->lastFilter - k0 < kBlock ? c->lastFilter - k0 : kBlock;
    ChannelSum sums[kBlock];
    std::uint32_t at[kBlock];
    for (std::uint32_t i = 0; i < count; ++i) {
      sums[i] = channelSum(c, power, m, k0 + i);
      at[i] = 0;
    }
    // The bracketing thresholds: the last at with thr[at] <= acc (the
    // thresholds ascend from at most 2, and acc lies below the top one).
    for (std::uint32_t step = firstStep; step > 0; step >>= 1) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t j = at[i] + step;
        const std::uint32_t read = j < length ? j : length - 1;
        const bool up = j < length && sums[i].acc >= static_cast<std::uint64_t>(thr[read]);
        at[i] = up ? j : at[i];
      }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t acc = sums[i].acc;
      if (acc < 2) {
        out[k0 + i] = 0;
        continue;
      }
      // Interpolate ln between the bracketing thresholds.
      const std::uint32_t lo2 = at[i], hi2 = lo2 + 1;
      std::uint64_t d = acc - static_cast<std::uint64_t>(thr[lo2]);
      std::uint64_t r = static_cast<std::uint64_t>(thr[hi2]) - static_cast<std::uint64_t>(thr[lo2]);
      while (d > kLogSpanLimit) {
        d >>= 1;
        r >>= 1;
      }
      std::int64_t value = 0;
      if (r != 0) {
        const std::uint64_t rise = static_cast<std::uint64_t>(c->logValues[hi2] - c->logValues[lo2]);
        value = static_cast<std::int64_t>(d * rise / r) + c->logValues[lo2];
      }
      const std::int32_t t = 2 * scale - static_cast<std::int32_t>(sums[i].sh);
      out[k0 + i] = clampOut(value - Mfcc_ln2Correction(c, t));
    }
  }
}

// Ring slot of frame centre + j, centre = F - h, for -h <= j <= h.
inline const std::int16_t* ringAt(const mfccdd_ivariable2* s, std::int32_t j) {
  const std::uint32_t D = s->constants->deltaWindow;
  const std::uint32_t h = D / 2;
  return s->ring[(s->frames + D - h + static_cast<std::uint32_t>(j)) % D];
}

// Level, mean and vector for the frame just analysed (F >= h).
void emitVector(mfccdd_ivariable2* s, std::int16_t* vector, std::int16_t* level) {
  const std::uint32_t D = s->constants->deltaWindow;
  if (level) *level = s->ring[(s->frames - lagOf(s->constants)) % D][0];
  Mfcc_updateMean(s);
  if (vector) Mfcc_computeDeltas(s, vector);
}

}  // namespace

std::int64_t Mfcc_ln2Correction(const mfccdd_iconstant5* c, std::int32_t t) {
  const std::int64_t a = t < 0 ? -std::int64_t{t} : t;
  const std::int64_t v = a < c->expTableLength ? c->expCorrections[a] : (kLn2Q15 * a + 16) >> 5;
  return t < 0 ? -v : v;
}

// ---------------------------------------------------------------- state

mfccdd_ivariable2* Mfcc_createState(const mfccdd_iconstant5* constants) {
  if (!constants || !Mfcc_checkConstants(constants, nullptr)) return nullptr;
  auto* s = Obj_new<mfccdd_ivariable2>(nullptr);
  if (!s) return nullptr;
  const mfccdd_iconstant5* c = constants;
  s->constants = c;
  s->sampleBuffer = DBAllocArray<std::int16_t>(c->windowLength);
  s->fftBuffer = DBAllocArray<std::int16_t>(c->fftSize);
  s->power = DBAllocArray<std::uint32_t>(c->fftSize / 2u + 1u);
  s->logEnergies = DBAllocArray<std::int16_t>(c->lastFilter ? c->lastFilter : 1u);
  s->mean = DBAllocArray<std::int16_t>(c->numCep);
  s->ring = DBAllocArray<std::int16_t*>(c->deltaWindow);
  std::int16_t* block = DBAllocArray<std::int16_t>(std::uint64_t{c->deltaWindow} * c->numCep);
  for (std::uint32_t i = 0; i < c->deltaWindow; ++i) s->ring[i] = block + std::uint64_t{i} * c->numCep;
  // The twiddle table is constant: which FFT form it allows is decided here,
  // not on every frame.
  s->fft = MfccFft_pick(c->twiddles, c->fftSize);
  s->window = MfccWindow_pick();
  return s;
}

void Mfcc_resetState(mfccdd_ivariable2* state, int clearMean) {
  if (!state || !state->constants) return;
  const mfccdd_iconstant5* c = state->constants;
  state->frames = 0;
  state->buffered = 0;
  state->lastSample = 0;
  std::memset(state->ring[0], 0, sizeof(std::int16_t) * c->deltaWindow * c->numCep);
  if (clearMean) std::memset(state->mean, 0, sizeof(std::int16_t) * c->numCep);
}

void Mfcc_destroyState(mfccdd_ivariable2* state) {
  if (!state) return;
  DBFree(state->sampleBuffer);
  DBFree(state->fftBuffer);
  DBFree(state->power);
  DBFree(state->logEnergies);
  DBFree(state->mean);
  if (state->ring) DBFree(state->ring[0]);
  DBFree(state->ring);
  Obj_delete(nullptr, state);
}

// ---------------------------------------------------------------- one frame

void Mfcc_analyseFrame(mfccdd_ivariable2* s) {
  const mfccdd_iconstant5* c = s->constants;
  const std::uint32_t L = c->windowLength, S = c->frameShift, N = c->fftSize, M = N / 2;
  const std::int16_t* x = s->sampleBuffer;
  std::int16_t* z = s->fftBuffer;

  // A state that was not made here (a clone's runtime members are zero)
  // chooses its forms now.
  const MfccWindowKernel* windowing = s->window ? s->window : MfccWindow_pick();
  const std::int32_t peak = windowing->emphasise(x, s->lastSample, c->window, L, z);
  if (N > L) std::memset(z + L, 0, sizeof(std::int16_t) * (N - L));
  s->lastSample = x[S - 1];

  const int e = blockExponent(peak);
  if (peak >= 1) windowing->scale(z, L, e);

  int f = 0;
  const MfccFftKernel* fft = s->fft ? s->fft : MfccFft_pick(c->twiddles, N);
  const int g = fft->complex(z, N, c->twiddles, &f);
  fft->realPower(z, N, c->twiddles, f, s->power);

  channelLogEnergies(c, s->power, M, e - g, s->logEnergies);

  // Cepstra: DCT (Q8) then lifter (Q8, with 1/K): ln x 1024 throughout.
  const std::uint32_t K = c->lastFilter - c->firstFilter;
  std::int16_t* cep = s->ring[s->frames % c->deltaWindow];
  const std::int16_t* energies = s->logEnergies + c->firstFilter;
  for (std::uint32_t q = 0; q < c->numCep; ++q) {
    if (K == 0) {
      cep[q] = 0;
      continue;
    }
    const std::int16_t* row = c->dct + std::uint64_t{q} * K;
    std::int64_t sum = 0;
    for (std::uint32_t j = 0; j < K; ++j) sum += std::int64_t{energies[j]} * row[j];
    cep[q] = clampOut(asr64(asr64(sum, 8) * c->lifter[q], 8));
  }
}

// ---------------------------------------------------------------- mean and deltas

void Mfcc_updateMean(mfccdd_ivariable2* s) {
  const mfccdd_iconstant5* c = s->constants;
  const std::uint32_t D = c->deltaWindow;
  // Wraps while F + 1 < D: the mean then moves by 1/(W+1) from whichever slot
  // the wrapped value names, and restarts at F = D - 1.
  const std::uint32_t u = s->frames + 1u - D;
  const std::int16_t* x = s->ring[u % D];
  const std::int64_t k = u <= c->meanWindow ? std::int64_t{u} + 1 : std::int64_t{c->meanWindow} + 1;
  for (std::uint32_t q = 0; q < c->numCep; ++q)
    s->mean[q] = clampOut((std::int64_t{x[q]} + std::int64_t{s->mean[q]} * (k - 1)) / k);
}

void Mfcc_deltas3(const mfccdd_ivariable2* s, std::int16_t* out) {
  const std::uint32_t nc = s->constants->numCep;
  const std::int16_t *m1 = ringAt(s, -1), *c0 = ringAt(s, 0), *p1 = ringAt(s, 1);
  for (std::uint32_t q = 0; q < nc; ++q) {
    const std::int32_t a = m1[q], b = c0[q], d = p1[q];
    out[q] = clampOut(b - s->mean[q]);
    out[nc + q] = clampOut(d - a);
    out[2 * nc + q] = clampOut(d + a - 2 * b);
  }
}

void Mfcc_deltas5(const mfccdd_ivariable2* s, std::int16_t* out) {
  const std::uint32_t nc = s->constants->numCep;
  const std::int16_t *m2 = ringAt(s, -2), *m1 = ringAt(s, -1), *c0 = ringAt(s, 0), *p1 = ringAt(s, 1),
                     *p2 = ringAt(s, 2);
  for (std::uint32_t q = 0; q < nc; ++q) {
    out[q] = clampOut(2 * (std::int32_t{c0[q]} - s->mean[q]));
    out[nc + q] = clampOut(std::int32_t{p1[q]} + p2[q] - m1[q] - m2[q]);
    out[2 * nc + q] = clampOut(std::int32_t{p2[q]} + m2[q] - 2 * c0[q]);
  }
}

void Mfcc_deltas7(const mfccdd_ivariable2* s, std::int16_t* out) {
  const std::uint32_t nc = s->constants->numCep;
  const std::int16_t *m3 = ringAt(s, -3), *m2 = ringAt(s, -2), *m1 = ringAt(s, -1), *c0 = ringAt(s, 0),
                     *p1 = ringAt(s, 1), *p2 = ringAt(s, 2), *p3 = ringAt(s, 3);
  for (std::uint32_t q = 0; q < nc; ++q) {
    out[q] = clampOut(2 * (std::int32_t{c0[q]} - s->mean[q]));
    out[nc + q] = clampOut(std::int32_t{p1[q]} + p2[q] - m1[q] - m2[q]);
    const std::int32_t acc = 2 * m3[q] + m2[q] - m1[q] - 4 * c0[q] - p1[q] + p2[q] + 2 * p3[q];
    out[2 * nc + q] = clampOut(asr32(acc, 1));
  }
}

void Mfcc_deltas9(const mfccdd_ivariable2* s, std::int16_t* out) {
  const std::uint32_t nc = s->constants->numCep;
  const std::int16_t *m4 = ringAt(s, -4), *m3 = ringAt(s, -3), *m2 = ringAt(s, -2), *m1 = ringAt(s, -1),
                     *c0 = ringAt(s, 0), *p1 = ringAt(s, 1), *p2 = ringAt(s, 2), *p3 = ringAt(s, 3),
                     *p4 = ringAt(s, 4);
  // Each value is shifted on its own before the sum; x 128 / 10 and / 100
  // truncate toward zero.
  for (std::uint32_t q = 0; q < nc; ++q) {
    out[q] = clampOut(asr32(std::int32_t{c0[q]} - s->mean[q], 5) * 128);
    const std::int32_t delta = asr32(p1[q], 5) + asr32(p2[q], 4) - asr32(m1[q], 5) - asr32(m2[q], 4);
    out[nc + q] = clampOut(delta * 128 / 10);
    const std::int32_t acc = asr32(m4[q], 3) + asr32(m3[q], 3) + asr32(m2[q], 5) - asr32(m1[q], 3) -
                             5 * asr32(c0[q], 4) - asr32(p1[q], 3) + asr32(p2[q], 5) + asr32(p3[q], 3) +
                             asr32(p4[q], 3);
    out[2 * nc + q] = clampOut(acc * 128 / 100);
  }
}

void Mfcc_computeDeltas(const mfccdd_ivariable2* s, std::int16_t* out) {
  switch (s->constants->deltaWindow) {
    case 3: Mfcc_deltas3(s, out); break;
    case 5: Mfcc_deltas5(s, out); break;
    case 7: Mfcc_deltas7(s, out); break;
    default: Mfcc_deltas9(s, out); break;
  }
}

// ---------------------------------------------------------------- streaming

std::uint32_t Mfcc_countFrames(const mfccdd_ivariable2* state, std::uint32_t n, int flush) {
  if (!state || !state->constants) return 0;
  const mfccdd_iconstant5* c = state->constants;
  const std::int64_t L = c->windowLength, S = c->frameShift;
  const std::int64_t h = lagOf(c), F = state->frames;
  std::int64_t q = (std::int64_t{n} + state->buffered - (L - S)) / S;
  if (q < 0) q = 0;
  std::int64_t count;
  if (flush)
    count = q + (h < F ? h : F);
  else if (F >= h)
    count = q;
  else
    count = F + q <= h ? 0 : F + q - h;
  return satNarrow<std::uint32_t>(count);
}

std::int32_t Mfcc_processSamples(mfccdd_ivariable2* state, const std::int16_t* samples, std::uint32_t n,
                                 std::int16_t** vectors, std::uint32_t maxVectors, std::int16_t* levels, int flush) {
  if (!state || !state->constants || !state->sampleBuffer) return 0;
  mfccdd_ivariable2* s = state;
  const mfccdd_iconstant5* c = s->constants;
  const std::uint32_t L = c->windowLength, S = c->frameShift, D = c->deltaWindow, h = D / 2;
  const std::uint32_t nc = c->numCep;
  if (!samples) n = 0;
  if (!vectors) maxVectors = 0;
  std::int16_t* buffer = s->sampleBuffer;

  const std::uint32_t b = s->buffered;
  std::uint64_t used = 0;
  if (n > 0 && b < L) {
    const std::uint32_t take = n < L - b ? n : L - b;
    std::memcpy(buffer + b, samples, sizeof(std::int16_t) * take);
    s->buffered = b + take;
    used = take;
  }
  const std::int64_t q = (std::int64_t{b} + n - (std::int64_t{L} - S)) / S;

  std::uint32_t count = 0;
  auto produce = [&]() {
    if (s->frames >= h && count < maxVectors) {
      emitVector(s, vectors[count], levels ? &levels[count] : nullptr);
      ++count;
    }
  };
  for (std::int64_t i = 0; i < q; ++i) {
    Mfcc_analyseFrame(s);
    if (s->frames == 0)  // frames before the start repeat the first
      for (std::uint32_t slot = h + 1; slot < D; ++slot) std::memcpy(s->ring[slot], s->ring[0], sizeof(std::int16_t) * nc);
    produce();
    std::memmove(buffer, buffer + S, sizeof(std::int16_t) * (L - S));
    const std::uint64_t left = n - used;
    const std::uint32_t take = left < S ? static_cast<std::uint32_t>(left) : S;
    std::memcpy(buffer + (L - S), samples + used, sizeof(std::int16_t) * take);
    used += take;
    s->buffered = L - S + take;
    ++s->frames;
  }

  // The flush repeats the last frame h times, so that the last h centre
  // frames (all of them in a stream shorter than h frames) get their vectors.
  if (flush && s->frames > 0) {
    for (std::uint32_t i = 0; i < h; ++i) {
      const std::uint32_t F = s->frames;
      std::memcpy(s->ring[F % D], s->ring[(F + D - 1) % D], sizeof(std::int16_t) * nc);
      produce();
      ++s->frames;
    }
  }
  return satNarrow<std::int32_t>(count);
}

// ---------------------------------------------------------------- whole recordings

std::int16_t** Mfcc_newVectors(std::uint32_t count, std::uint32_t dim) {
  if (count == 0) return nullptr;
  auto** rows = DBAllocArray<std::int16_t*>(count);
  std::int16_t* block = DBAllocArray<std::int16_t>(std::uint64_t{count} * dim);
  for (std::uint32_t i = 0; i < count; ++i) rows[i] = block + std::uint64_t{i} * dim;
  return rows;
}

void Mfcc_freeVectors(std::int16_t** rows) {
  if (!rows) return;
  DBFree(rows[0]);
  DBFree(rows);
}

int Mfcc_computeFeatures(mfccdd_ivariable2* state, const mfccdd_iconstant5* constants, int prime,
                         const std::int16_t* samples, std::uint32_t n, std::int16_t*** vectors, std::uint32_t* count,
                         std::uint16_t* dim) {
  if (!constants) {
    plat_logPrint(kLogInfo, kLogTag, "Error: featObC is NULL\n");
    return 0;
  }
  if (!vectors || !count || !dim) return 0;
  *vectors = nullptr;
  *count = 0;
  *dim = 0;
  mfccdd_ivariable2* made = nullptr;
  if (!state) {
    made = Mfcc_createState(constants);
    if (!made) {
      plat_logPrint(kLogInfo, kLogTag, "Error: featOb is NULL\n");
      return 0;
    }
    state = made;
  } else {
    Mfcc_resetState(state, 1);
  }
  if (!samples) n = 0;
  const std::uint32_t width = 3u * state->constants->numCep;

  if (prime) {
    const std::uint32_t count0 = Mfcc_countFrames(state, n, 0);
    if (count0 == 0) {
      plat_logPrint(kLogInfo, kLogTag, "Error: no frames of data were generated\n");
      Mfcc_destroyState(made);
      return 0;
    }
    std::int16_t** scratch = Mfcc_newVectors(count0, width);
    Mfcc_processSamples(state, samples, n, scratch, count0, nullptr, 0);
    Mfcc_freeVectors(scratch);
    const std::uint32_t countF = Mfcc_countFrames(state, n, 1);
    scratch = Mfcc_newVectors(countF, width);
    Mfcc_processSamples(state, samples, n, scratch, countF, nullptr, 1);
    Mfcc_freeVectors(scratch);
  }

  const std::uint32_t count1 = Mfcc_countFrames(state, n, 1);
  std::int16_t** rows = Mfcc_newVectors(count1, width);
  Mfcc_resetState(state, 0);
  const std::int32_t written = Mfcc_processSamples(state, samples, n, rows, count1, nullptr, 1);
  Mfcc_resetState(state, 1);
  Mfcc_destroyState(made);
  if (written <= 0) {
    Mfcc_freeVectors(rows);
    rows = nullptr;
  }

  *vectors = rows;
  *count = written > 0 ? static_cast<std::uint32_t>(written) : 0;
  *dim = static_cast<std::uint16_t>(width);
  return 1;
}

}  // namespace kvr
