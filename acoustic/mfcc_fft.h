// Block-floating-point FFT of the front end: a complex radix-2 transform of
// N/2 points followed by the split into the spectrum of N real values, all in
// 16-bit values with Q8 twiddles. Stages halve their outputs only when the
// previous stage came near the 16-bit range; the caller undoes the halvings in
// the log domain.
//
// The complex transform has vector forms (arch/) that give the same values
// bit for bit: products by pairwise multiply-add into 32-bit lanes, sums and
// stage shifts in 32-bit lanes, then the saturating narrowing of the scalar
// form. MfccFft_complex picks the best form the processor runs.
#pragma once

#include <cstdint>

namespace kvr {

// In place on z: n/2 complex points, real parts at even indices, imaginary at
// odd. twiddles[i] = round(256 cos(2 pi i / n)), i = 0 .. n/4; n a power of two
// of at least 8. Returns the number of halving stages; *finalShift is 1 when the
// last stage's largest magnitude exceeded 8192 (already counted in the result).
int MfccFft_complex(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);

// One form of MfccFft_complex.
using MfccFftFn = int (*)(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);

struct MfccFftKernel {
  const char* name;  // "c", "sse41", "neon"
  MfccFftFn complex;
};

// The portable reference.
int MfccFft_complex_c(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
#if defined(__x86_64__)
int MfccFft_complex_sse41(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
#elif defined(__aarch64__)
int MfccFft_complex_neon(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
#endif

// Every form this processor runs, the reference first and the best last;
// *list points at a constant table. The vector forms need twiddles other than
// -32768 (a cosine table never holds it); MfccFft_complex uses the reference
// for a table that does.
std::uint32_t MfccFft_kernels(const MfccFftKernel** list);

// Turns the complex transform in z into the power of the real spectrum:
// power[0 .. n/2 - 1] for bins 0 .. n/2 - 1 and power[n/2] the Nyquist bin.
// finalShift is the value MfccFft_complex gave. z is overwritten.
void MfccFft_realPower(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                       std::uint32_t* power);

// The (cos, sin) pair in Q8 of twiddle index k < n/4 of the n/2-point
// transform, from the quarter-wave cosine table.
inline void MfccFft_twiddle(const std::int16_t* tw, std::uint32_t n, std::uint32_t k, std::int32_t& wr,
                            std::int32_t& wi) {
  const std::uint32_t eighth = n / 8;
  if (k < eighth) {
    wr = tw[2 * k];
    wi = tw[2 * (eighth - k)];
  } else {
    wr = -tw[2 * (n / 4 - k)];
    wi = tw[2 * (k - eighth)];
  }
}

// Bit-reversal permutation of the m complex points of z.
inline void MfccFft_bitReverse(std::int16_t* z, std::uint32_t m) {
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
}

// A stage halves its outputs when the previous stage wrote a magnitude above
// kFftStageLimit (the next butterfly can grow a value by up to 1 + sqrt(2));
// the split halves once more when the last stage wrote more than kFftFinalLimit.
inline constexpr std::int32_t kFftStageLimit = 10922;
inline constexpr std::int32_t kFftFinalLimit = 8192;

}  // namespace kvr
