// Block-floating-point FFT of the front end: a complex radix-2 transform of
// N/2 points followed by the split into the spectrum of N real values, all in
// 16-bit values with Q8 twiddles. Stages halve their outputs only when the
// previous stage came near the 16-bit range; the caller undoes the halvings in
// the log domain.
//
// The complex transform and the split have vector forms (arch/) that give the
// same values bit for bit: products by pairwise multiply-add into 32-bit
// lanes, sums and stage shifts in 32-bit lanes, then the saturating narrowing
// of the scalar form. MfccFft_pick chooses the best form the processor runs.
#pragma once

#include <cstdint>

namespace kvr {

// In place on z: n/2 complex points, real parts at even indices, imaginary at
// odd. twiddles[i] = round(256 cos(2 pi i / n)), i = 0 .. n/4; n a power of two
// of at least 8. Returns the number of halving stages; *finalShift is 1 when the
// last stage's largest magnitude exceeded 8192 (already counted in the result).
int MfccFft_complex(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);

// Turns the complex transform in z into the power of the real spectrum:
// power[0 .. n/2 - 1] for bins 0 .. n/2 - 1 and power[n/2] the Nyquist bin.
// finalShift is the value MfccFft_complex gave. z is overwritten.
void MfccFft_realPower(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                       std::uint32_t* power);

// One form of MfccFft_complex and of MfccFft_realPower.
using MfccFftFn = int (*)(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
using MfccPowerFn = void (*)(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                             std::uint32_t* power);

struct MfccFftKernel {
  const char* name;  // "c", "sse41", "neon"
  MfccFftFn complex;
  MfccPowerFn realPower;
};

// The portable reference.
int MfccFft_complex_c(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
void MfccFft_realPower_c(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                         std::uint32_t* power);
#if defined(__x86_64__)
int MfccFft_complex_sse41(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
void MfccFft_realPower_sse41(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                             std::uint32_t* power);
#elif defined(__aarch64__)
int MfccFft_complex_neon(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);
void MfccFft_realPower_neon(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                            std::uint32_t* power);
#endif

// Every form this processor runs, the reference first and the best last;
// *list points at a constant table.
std::uint32_t MfccFft_kernels(const MfccFftKernel** list);

// The form to run on this twiddle table: the best one, or the reference when
// the table holds -32768 (beyond the vector forms' 16-bit operands; a cosine
// table never holds it). MfccFft_complex and MfccFft_realPower pick with it.
const MfccFftKernel* MfccFft_pick(const std::int16_t* twiddles, std::uint32_t n);

// The pieces of MfccFft_realPower, for the vector forms' ends and tails:
// the bins that pair with no other (0, n/2 and the middle point), the split of
// points k and n/2 - k for from <= k < to (1 <= from, to <= n/4), and the
// powers of points from .. to - 1 once split.
void MfccFft_splitEnds(std::int16_t* z, std::uint32_t n, int finalShift, std::uint32_t* power);
void MfccFft_splitPoints(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                         std::uint32_t from, std::uint32_t to);
void MfccFft_powers(const std::int16_t* z, std::uint32_t from, std::uint32_t to, std::uint32_t* power);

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

// The stage loop of the vector forms: stage(span, halve) runs the butterflies
// of one span, halving its outputs when asked, and returns the largest
// magnitude it wrote. Returns the halvings, the final one included.
template <class Stage>
inline int MfccFft_stages(std::uint32_t m, int* finalShift, Stage&& stage) {
  int halvings = 0;
  std::int32_t previousMax = 0;
  for (std::uint32_t span = 1; span < m; span <<= 1) {
    const bool halve = span > 1 && previousMax > kFftStageLimit;
    halvings += halve ? 1 : 0;
    previousMax = stage(span, halve);
  }
  const int f = previousMax > kFftFinalLimit ? 1 : 0;
  *finalShift = f;
  return halvings + f;
}

}  // namespace kvr
