#include "acoustic/mfcc_fft.h"

#include "core/fixed.h"

namespace kvr {

namespace {

// A stage halves its outputs when the previous stage wrote a magnitude above
// this: the next butterfly can then grow a value by up to 1 + sqrt(2).
constexpr std::int32_t kStageLimit = 10922;
// The split step halves once more when the last stage wrote more than this.
constexpr std::int32_t kFinalLimit = 8192;

inline std::int32_t magnitude(std::int32_t v) { return v < 0 ? -v : v; }

// Q0 x Q8 >> 8 = Q0, saturated to 16 bits.
inline std::int16_t rotQ8(std::int64_t x, std::int64_t wx, std::int64_t y, std::int64_t wy) {
  return sat16(asr64(x * wx + y * wy, 8));
}

// (cos, sin) of 2 pi k / M in Q8, M = n/2, k < M/2, from the quarter-wave cosine table.
inline void twiddleOf(const std::int16_t* tw, std::uint32_t n, std::uint32_t k, std::int32_t& wr, std::int32_t& wi) {
  const std::uint32_t eighth = n / 8;
  if (k < eighth) {
    wr = tw[2 * k];
    wi = tw[2 * (eighth - k)];
  } else {
    wr = -tw[2 * (n / 4 - k)];
    wi = tw[2 * (k - eighth)];
  }
}

}  // namespace

int MfccFft_complex(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift) {
  const std::uint32_t m = n / 2;

  // Bit-reversal permutation of the complex points.
  for (std::uint32_t i = 0, j = 0; i + 1 < m; ++i) {
    if (i < j) {
      const std::int16_t re = z[2 * i], im = z[2 * i + 1];
      z[2 * i] = z[2 * j];
      z[2 * i + 1] = z[2 * j + 1];
      z[2 * j] = re;
      z[2 * j + 1] = im;
    }
    std::uint32_t bit = m >> 1;
    while (bit <= j) {
      j -= bit;
      bit >>= 1;
    }
    j += bit;
  }

  int halvings = 0;
  std::int32_t previousMax = 0;
  for (std::uint32_t span = 1; span < m; span <<= 1) {
    const int s = (span > 1 && previousMax > kStageLimit) ? 1 : 0;
    halvings += s;
    const std::uint32_t step = m / (2 * span);
    std::int32_t stageMax = 0;
    for (std::uint32_t q = 0; q < span; ++q) {
      std::int32_t wr, wi;
      twiddleOf(twiddles, n, q * step, wr, wi);
      for (std::uint32_t a = q; a < m; a += 2 * span) {
        const std::uint32_t b = a + span;
        const std::int32_t br = z[2 * b], bi = z[2 * b + 1];
        const std::int32_t tr = rotQ8(br, wr, bi, -wi);
        const std::int32_t ti = rotQ8(br, wi, bi, wr);
        const std::int32_t ar = z[2 * a], ai = z[2 * a + 1];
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
  const int f = previousMax > kFinalLimit ? 1 : 0;
  *finalShift = f;
  return halvings + f;
}

void MfccFft_realPower(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                       std::uint32_t* power) {
  const std::uint32_t m = n / 2;
  const int f = finalShift;
  const int s2 = f + 1;

  const std::int32_t r0 = asr32(std::int32_t{z[0]} + z[1], f);
  const std::int32_t rn = asr32(std::int32_t{z[0]} - z[1], f);
  z[m] = static_cast<std::int16_t>(asr32(z[m], f));          // point m/2, real part
  z[m + 1] = static_cast<std::int16_t>(asr32(z[m + 1], f));  // and imaginary part

  for (std::uint32_t k = 1; k < m / 2; ++k) {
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

  power[0] = static_cast<std::uint32_t>(r0 * r0);
  for (std::uint32_t k = 1; k < m; ++k) {
    const std::int32_t re = z[2 * k], im = z[2 * k + 1];
    power[k] = static_cast<std::uint32_t>(re * re) + static_cast<std::uint32_t>(im * im);
  }
  power[m] = static_cast<std::uint32_t>(rn * rn);
}

}  // namespace kvr
