// SSE4.1 form of nnet_dot (this file alone is built with -msse4.1).
#include "acoustic/nnet_dot.h"

#include <smmintrin.h>

#include "core/fixed.h"

namespace kvr {

std::int32_t nnet_dot_sse41(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  // Two accumulators so consecutive steps do not wait on each other. A lane
  // gets pairs of int8 x s16 products (|pair| <= 2^23, no saturation in
  // pmaddwd); lane additions wrap, so the total is the 32-bit sum mod 2^32.
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  std::uint32_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i wLo = _mm_cvtepi8_epi16(wb);
    const __m128i wHi = _mm_cvtepi8_epi16(_mm_srli_si128(wb, 8));
    const __m128i xLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i xHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(wLo, xLo));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(wHi, xHi));
  }
  __m128i acc = _mm_add_epi32(acc0, acc1);
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  std::int32_t sum = _mm_cvtsi128_si32(acc);
  // The rest of the row (fewer than 16) one by one.
  for (; i < n; ++i) sum = wrapAdd32(sum, std::int32_t{w[i]} * x[i]);
  return sum;
}

}  // namespace kvr
