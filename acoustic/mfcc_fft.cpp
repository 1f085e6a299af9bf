/*
 * Turns n real 16-bit samples into a power spectrum with integer arithmetic, treating them as n/2
 * complex points packed in z. The complex transform works in place, halves whole stages when
 * values grow large and returns the total number of halvings. The last of these is only reported
 * through finalShift; the real-power step carries it out while separating and squaring the result,
 * so the two must run in this order on the same z and twiddles. The twiddle values decide whether
 * a plain C or a vector kernel runs.
 */
#include "acoustic/mfcc_fft.h"

#include <cstring>

#include "acoustic/simd_level.h"
#include "core/fixed.h"

namespace kvr {

namespace {

inline std::int32_t magnitude(std::int32_t v) { return v < 0 ? -v : v; }

// Q0 x Q8 >> 8 = Q0, saturated to 16 bits.
inline std::int16_t rotQ8(std::int64_t x, std::int64_t wx, std::int64_t y, std::int64_t wy) {
  return sat16(asr64(x * wx + y * wy, 8));
}

}  // namespace

int MfccFft_complex_c(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift) {
  const std::uint32_t m = n / 2;

  MfccFft_bitReverse(z, m);

  int halvings = 0;
  std::int32_t previousMax = 0;
  for (std::uint32_t span = 1; span < m; span <<= 1) {
    // One shift for the whole stage keeps all points on a common exponent. It comes from the
    // previous stage's peak, so the first stage, with nothing measured, never shifts.
    const int s = (span > 1 && previousMax > kFftStageLimit) ? 1 : 0;
    halvings += s;
    const std::uint32_t step = m / (2 * span);
    std::int32_t stageMax = 0;
    for (std::uint32_t q = 0; q < span; ++q) {
      std::int32_t wr, wi;
      MfccFft_twiddle(twiddles, n, q * step, wr, wi);
      for (std::uint32_t a = q; a < m; a += 2 * span) {
        const std::uint32_t b = a + span;
        const std::int32_t br = z[2 * b], bi = z[2 * b + 1];
        const std::int32_t tr = rotQ8(br, wr, bi, -wi);
        const std::int32_t ti = rotQ8(br, wi, bi, wr);
        const std::int32_t ar = z[2 * a], ai = z[2 * a + 1];
        // Sums of two 16-bit values are formed in 32 bits and halved before saturation; all four
        // results are ready before z is overwritten.
        const std::int16_t outBr = sat16(asr32(ar - tr, s)), outBi = sat16(asr32(ai - ti, s));
        const std::int16_t outAr = sat16(asr32(ar + tr, s)), outAi = sat16(asr32(ai + ti, s));
        z[2 * b] = outBr;
        z[2 * b + 1] = outBi;
        z[2 * a] = outAr;
        z[2 * a + 1] = outAi;
        std::int32_t mx = magnitude(outBr);
        if (magnitude(outBi) > mx) mx = magnitude(outBi);
        if (magnitude(outAr) > mx) mx = magnitude(outAr);
        if (magnitude(outAi) > mx) mx = magnitude(outAi);
        if (mx > stageMax) stageMax = mx;
      }
    }
    previousMax = stageMax;
  }
  const int f = previousMax > kFftFinalLimit ? 1 : 0;
  *finalShift = f;
  return halvings + f;
}

namespace {

// Order matters: MfccFft_pick takes entry 0 as the plain C fallback and the last usable entry as
// its normal choice.
constexpr MfccFftKernel kKernels[] = {
    {"c", MfccFft_complex_c, MfccFft_realPower_c},
#if defined(__x86_64__)
    {"sse41", MfccFft_complex_sse41, MfccFft_realPower_sse41},
#elif defined(__aarch64__)
    {"neon", MfccFft_complex_neon, MfccFft_realPower_neon},
#endif
};

std::uint32_t supportedKernels() { return simdForms(sizeof(kKernels) / sizeof(kKernels[0])); }

}  // namespace

std::uint32_t MfccFft_kernels(const MfccFftKernel** list) {
  *list = kKernels;
  return supportedKernels();
}

const MfccFftKernel* MfccFft_pick(const std::int16_t* twiddles, std::uint32_t n) {
  // Four values a word: a lane is 0x8000 when it is zero after
  // flipping its top bit, and (x - 1 per lane) & ~x has a lane's top bit set
  // only for a zero lane, or below one (borrows start at the lowest zero lane).
  const std::uint32_t count = n / 4 + 1;
  constexpr std::uint64_t kTops = 0x8000800080008000u, kOnes = 0x0001000100010001u;
  std::uint64_t found = 0;
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    std::uint64_t x;
    std::memcpy(&x, twiddles + i, sizeof x);
    x ^= kTops;
    found |= (x - kOnes) & ~x & kTops;
  }
  bool wide = found != 0;
  // The table has n/4 + 1 entries, so for n = 512 the word loop covers 128 and this loop the last
  // one.
  for (; i < count; ++i) wide |= twiddles[i] == -32768;
  return wide ? &kKernels[0] : &kKernels[supportedKernels() - 1];
}

int MfccFft_complex(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift) {
  return MfccFft_pick(twiddles, n)->complex(z, n, twiddles, finalShift);
}

void MfccFft_realPower(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                       std::uint32_t* power) {
  MfccFft_pick(twiddles, n)->realPower(z, n, twiddles, finalShift, power);
}

void MfccFft_splitEnds(std::int16_t* z, std::uint32_t n, int finalShift, std::uint32_t* power) {
  const std::uint32_t m = n / 2;
  const int f = finalShift;
  // The two parts of complex point 0 hold both real-valued ends of the spectrum: their sum is the
  // 0 Hz value, their difference the value at half the sample rate.
  const std::int32_t r0 = asr32(std::int32_t{z[0]} + z[1], f);
  const std::int32_t rn = asr32(std::int32_t{z[0]} - z[1], f);
  z[m] = static_cast<std::int16_t>(asr32(z[m], f));          // point m/2, real part
  z[m + 1] = static_cast<std::int16_t>(asr32(z[m + 1], f));  // and imaginary part
  power[0] = static_cast<std::uint32_t>(r0 * r0);
  power[m] = static_cast<std::uint32_t>(rn * rn);
}

void MfccFft_splitPoints(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                         std::uint32_t from, std::uint32_t to) {
  const std::uint32_t m = n / 2;
  // The extra 1 is the factor 1/2 of the split formula, applied together with the pending halving.
  const int s2 = finalShift + 1;
  // Points k and m - k are rewritten together, so the range must stay within 1 .. m/2 - 1: k = 0
  // would pair with point m, past the end of z.
  for (std::uint32_t k = from; k < to; ++k) {
    const std::uint32_t p = m - k;
    const std::int32_t rk = z[2 * k], ik = z[2 * k + 1];
    const std::int32_t rp = z[2 * p], ip = z[2 * p + 1];
    const std::int32_t a = asr32(rp - rk, s2);
    const std::int32_t b = asr32(ik + ip, s2);
    const std::int32_t c = asr32(rk + rp, s2);
    const std::int32_t d = asr32(ik - ip, s2);
    const std::int32_t wr = twiddles[n / 4 - k], wi = twiddles[k];
    const std::int32_t u = rotQ8(a, wr, b, -wi);
    const std::int32_t v = rotQ8(b, wr, a, wi);
    z[2 * k] = sat16(c - u);
    z[2 * k + 1] = sat16(v + d);
    z[2 * p] = sat16(c + u);
    z[2 * p + 1] = sat16(v - d);
  }
}

void MfccFft_powers(const std::int16_t* z, std::uint32_t from, std::uint32_t to, std::uint32_t* power) {
  for (std::uint32_t k = from; k < to; ++k) {
    const std::int32_t re = z[2 * k], im = z[2 * k + 1];
    // Each square is at most 2^30, but two can reach 2^31, which the unsigned sum holds and a
    // signed one would not.
    power[k] = static_cast<std::uint32_t>(re * re) + static_cast<std::uint32_t>(im * im);
  }
}

void MfccFft_realPower_c(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                         std::uint32_t* power) {
  const std::uint32_t m = n / 2;
  MfccFft_splitEnds(z, n, finalShift, power);
  // For n = 512 this handles points 1 .. 127 and their mirrors 255 .. 129; point 128 has already
  // been shifted by MfccFft_splitEnds, so the squaring below finds all of 1 .. 255 ready.
  MfccFft_splitPoints(z, n, twiddles, finalShift, 1, m / 2);
  MfccFft_powers(z, 1, m, power);
}

}  // namespace kvr
