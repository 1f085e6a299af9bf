// SSE4.1 forms of the front end's pre-emphasis and window and of the block
// normalisation's shift (this file alone is built with -msse4.1): eight
// samples at a time in 16-bit lanes, bit for bit the scalar forms.
#include <smmintrin.h>

#include "acoustic/mfcc_window.h"

namespace kvr {

namespace {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Eight samples, exactly as MfccWindow_one:
//  - (before 31785) >> 15 = before + ((before (-1966)) >> 16), since
//    31785 = 32768 - 983; the sum fits 16 bits;
//  - the saturating subtraction, then the floor at -32767, is the clamp;
//  - (y w) >> 16 with w unsigned is the signed high product plus y where
//    w's top bit is set (the signed product took w - 65536); the result
//    fits 16 bits.
inline __m128i emphasised(__m128i sample, __m128i before, __m128i w) {
  const __m128i t = _mm_add_epi16(before, _mm_mulhi_epi16(before, _mm_set1_epi16(-1966)));
  const __m128i y = _mm_max_epi16(_mm_subs_epi16(sample, t), _mm_set1_epi16(-32767));
  return _mm_add_epi16(_mm_mulhi_epi16(y, w), _mm_and_si128(y, _mm_srai_epi16(w, 15)));
}

std::int32_t largest(__m128i peak) {
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 8));
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 4));
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 2));
  return _mm_extract_epi16(peak, 0);
}

}  // namespace

std::int32_t MfccWindow_emphasise_sse41(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                        std::uint32_t L, std::int16_t* z) {
  if (L < 2) return MfccWindow_emphasise_c(x, before, window, L, z);
  const std::uint32_t half = L / 2;
  const std::int32_t first = MfccWindow_one(x[0], before, window[0]);
  z[0] = static_cast<std::int16_t>(first);
  __m128i peak = _mm_cvtsi32_si128(first < 0 ? -first : first);  // magnitudes are at most 32767
  // First half, window read forwards; second half, backwards from L-1-n.
  std::uint32_t n = 1;
  for (; n + 8 <= half; n += 8) {
    const __m128i v = emphasised(load(x + n), load(x + n - 1), load(window + n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + n), v);
    peak = _mm_max_epi16(peak, _mm_abs_epi16(v));
  }
  std::int32_t tail = MfccWindow_emphasiseRange(x, window, L, n, half, z, 0);
  const __m128i reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  n = half;
  for (; n + 8 <= L; n += 8) {
    const __m128i w = _mm_shuffle_epi8(load(window + (L - 8 - n)), reverse);
    const __m128i v = emphasised(load(x + n), load(x + n - 1), w);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + n), v);
    peak = _mm_max_epi16(peak, _mm_abs_epi16(v));
  }
  tail = MfccWindow_emphasiseRange(x, window, L, n, L, z, tail);
  const std::int32_t body = largest(peak);
  return body > tail ? body : tail;
}

void MfccWindow_scale_sse41(std::int16_t* z, std::uint32_t L, int e) {
  if (e == 0) return;
  const __m128i count = _mm_cvtsi32_si128(e > 0 ? e : -e);
  std::uint32_t n = 0;
  for (; n + 8 <= L; n += 8) {
    const __m128i v = load(z + n);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + n), e > 0 ? _mm_sll_epi16(v, count) : _mm_sra_epi16(v, count));
  }
  MfccWindow_scaleRange(z, n, L, e);
}

}  // namespace kvr
