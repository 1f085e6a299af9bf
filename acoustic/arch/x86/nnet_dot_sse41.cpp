// SSE4.1 forms of the network's inner products (this file alone is built with -msse4.1).
#include <smmintrin.h>

#include "acoustic/nnet_dot.h"

namespace kvr {

namespace {

// 16 products of row w against x at i, pairwise summed into four 32-bit lanes.
inline __m128i madd16(const std::int8_t* w, __m128i xLo, __m128i xHi) {
  const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i lo = _mm_madd_epi16(_mm_cvtepi8_epi16(wb), xLo);
  const __m128i hi = _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(wb, 8)), xHi);
  return _mm_add_epi32(lo, hi);
}

// Lane additions wrap, so every grouping gives the 32-bit sum mod 2^32.
inline std::int32_t laneSum(__m128i acc) {
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}

}  // namespace

std::int32_t nnet_dot_sse41(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  // Two accumulators so consecutive steps do not wait on each other. A lane
  // gets pairs of int8 x s16 products (|pair| <= 2^23, no saturation in pmaddwd).
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  std::uint32_t i = 0;
  for (; n - i >= 32; i += 32) {
    acc0 = _mm_add_epi32(acc0, madd16(w + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8))));
    acc1 = _mm_add_epi32(acc1, madd16(w + i + 16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 24))));
  }
  for (; n - i >= 16; i += 16) {
    acc0 = _mm_add_epi32(acc0, madd16(w + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8))));
  }
  return nnet_dotTail(laneSum(_mm_add_epi32(acc0, acc1)), w, x, i, n);
}

void nnet_rows_sse41(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                     std::int32_t* sums) {
  const std::uint32_t body = n & ~15u;
  std::uint32_t r = 0;
  // Four rows at a time share each load of x; their lane sums come out together.
  for (; count - r >= 4; r += 4) {
    const std::int8_t* w0 = rows[r];
    const std::int8_t* w1 = rows[r + 1];
    const std::int8_t* w2 = rows[r + 2];
    const std::int8_t* w3 = rows[r + 3];
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128(), a2 = _mm_setzero_si128(), a3 = _mm_setzero_si128();
    for (std::uint32_t i = 0; i < body; i += 16) {
      const __m128i xLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i xHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8));
      a0 = _mm_add_epi32(a0, madd16(w0 + i, xLo, xHi));
      a1 = _mm_add_epi32(a1, madd16(w1 + i, xLo, xHi));
      a2 = _mm_add_epi32(a2, madd16(w2 + i, xLo, xHi));
      a3 = _mm_add_epi32(a3, madd16(w3 + i, xLo, xHi));
    }
    // phaddd adds neighbouring lanes (wrapping): [s0 s1 s2 s3] after two rounds.
    const __m128i s = _mm_hadd_epi32(_mm_hadd_epi32(a0, a1), _mm_hadd_epi32(a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + r), s);
    if (body != n) {
      sums[r] = nnet_dotTail(sums[r], w0, x, body, n);
      sums[r + 1] = nnet_dotTail(sums[r + 1], w1, x, body, n);
      sums[r + 2] = nnet_dotTail(sums[r + 2], w2, x, body, n);
      sums[r + 3] = nnet_dotTail(sums[r + 3], w3, x, body, n);
    }
  }
  for (; r < count; ++r) sums[r] = nnet_dot_sse41(rows[r], x, n);
}

std::int32_t nnet_peak_sse41(std::uint64_t rounds) {
  // Twelve independent chains, each a pmaddwd feeding its own accumulate, on
  // registers only: 8 multiply-accumulates an instruction, 64 per chain a round.
  constexpr int kChains = 12;
  __m128i a[kChains];
  const __m128i c = _mm_set1_epi16(-3);
  for (int k = 0; k < kChains; ++k) a[k] = _mm_set1_epi32(k + 1);
  for (std::uint64_t i = 0; i < rounds; ++i) {
    for (int rep = 0; rep < 8; ++rep) {
      for (int k = 0; k < kChains; ++k) a[k] = _mm_add_epi32(a[k], _mm_madd_epi16(a[k], c));
    }
  }
  __m128i s = a[0];
  for (int k = 1; k < kChains; ++k) s = _mm_add_epi32(s, a[k]);
  return laneSum(s);
}

}  // namespace kvr
