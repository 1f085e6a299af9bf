// AVX2 forms of the network's inner products (this file alone is built with -mavx2).
#include <immintrin.h>

#include "acoustic/nnet_dot.h"

namespace kvr {

namespace {

// 16 products of row w against the 16 activations x, pairwise summed into
// eight 32-bit lanes.
inline __m256i madd16(const std::int8_t* w, __m256i x) {
  const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  return _mm256_madd_epi16(_mm256_cvtepi8_epi16(wb), x);
}

inline __m256i load16(const std::int16_t* x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)); }

// Lane additions wrap, so every grouping gives the 32-bit sum mod 2^32.
inline __m128i halves(__m256i v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

inline std::int32_t laneSum(__m256i v) {
  __m128i acc = halves(v);
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}

}  // namespace

std::int32_t nnet_dot_avx2(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::uint32_t i = 0;
  for (; n - i >= 32; i += 32) {
    acc0 = _mm256_add_epi32(acc0, madd16(w + i, load16(x + i)));
    acc1 = _mm256_add_epi32(acc1, madd16(w + i + 16, load16(x + i + 16)));
  }
  for (; n - i >= 16; i += 16) acc0 = _mm256_add_epi32(acc0, madd16(w + i, load16(x + i)));
  return nnet_dotTail(laneSum(_mm256_add_epi32(acc0, acc1)), w, x, i, n);
}

void nnet_rows_avx2(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                    std::int32_t* sums) {
  const std::uint32_t body = n & ~15u;
  std::uint32_t r = 0;
  // Four rows at a time share each load of x; their lane sums come out together.
  for (; count - r >= 4; r += 4) {
    const std::int8_t* w0 = rows[r];
    const std::int8_t* w1 = rows[r + 1];
    const std::int8_t* w2 = rows[r + 2];
    const std::int8_t* w3 = rows[r + 3];
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    __m256i a2 = _mm256_setzero_si256(), a3 = _mm256_setzero_si256();
    for (std::uint32_t i = 0; i < body; i += 16) {
      const __m256i xv = load16(x + i);
      a0 = _mm256_add_epi32(a0, madd16(w0 + i, xv));
      a1 = _mm256_add_epi32(a1, madd16(w1 + i, xv));
      a2 = _mm256_add_epi32(a2, madd16(w2 + i, xv));
      a3 = _mm256_add_epi32(a3, madd16(w3 + i, xv));
    }
    // Halves added, then phaddd twice (wrapping): [s0 s1 s2 s3].
    const __m128i s = _mm_hadd_epi32(_mm_hadd_epi32(halves(a0), halves(a1)), _mm_hadd_epi32(halves(a2), halves(a3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + r), s);
    if (body != n) {
      sums[r] = nnet_dotTail(sums[r], w0, x, body, n);
      sums[r + 1] = nnet_dotTail(sums[r + 1], w1, x, body, n);
      sums[r + 2] = nnet_dotTail(sums[r + 2], w2, x, body, n);
      sums[r + 3] = nnet_dotTail(sums[r + 3], w3, x, body, n);
    }
  }
  for (; r < count; ++r) sums[r] = nnet_dot_avx2(rows[r], x, n);
}

std::int32_t nnet_peak_avx2(std::uint64_t rounds) {
  // Twelve independent chains, each a vpmaddwd feeding its own accumulate, on
  // registers only: 16 multiply-accumulates an instruction, 128 per chain a round.
  constexpr int kChains = 12;
  __m256i a[kChains];
  const __m256i c = _mm256_set1_epi16(-3);
  for (int k = 0; k < kChains; ++k) a[k] = _mm256_set1_epi32(k + 1);
  for (std::uint64_t i = 0; i < rounds; ++i) {
    for (int rep = 0; rep < 8; ++rep) {
      for (int k = 0; k < kChains; ++k) a[k] = _mm256_add_epi32(a[k], _mm256_madd_epi16(a[k], c));
    }
  }
  __m256i s = a[0];
  for (int k = 1; k < kChains; ++k) s = _mm256_add_epi32(s, a[k]);
  return laneSum(s);
}

}  // namespace kvr
