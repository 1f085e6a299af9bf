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

namespace {

// Rows w[0..7] against x from step i on: eight accumulators, one load of x
// for the eight rows.
struct Eight {
  __m256i a0, a1, a2, a3, a4, a5, a6, a7;
  inline void step(const std::int8_t* const* w, const std::int16_t* x, std::uint32_t i) {
    const __m256i xv = load16(x + i);
    a0 = _mm256_add_epi32(a0, madd16(w[0] + i, xv));
    a1 = _mm256_add_epi32(a1, madd16(w[1] + i, xv));
    a2 = _mm256_add_epi32(a2, madd16(w[2] + i, xv));
    a3 = _mm256_add_epi32(a3, madd16(w[3] + i, xv));
    a4 = _mm256_add_epi32(a4, madd16(w[4] + i, xv));
    a5 = _mm256_add_epi32(a5, madd16(w[5] + i, xv));
    a6 = _mm256_add_epi32(a6, madd16(w[6] + i, xv));
    a7 = _mm256_add_epi32(a7, madd16(w[7] + i, xv));
  }
  // Ends a step for the compiler: without it, it interleaves the loads of
  // consecutive steps and runs out of registers for the accumulators.
  inline void settle() {
    __asm__("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7));
  }
  // The eight lane sums in row order (phaddd wraps like the lanes).
  inline __m256i sums() const {
    const __m256i s03 = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    const __m256i s47 = _mm256_hadd_epi32(_mm256_hadd_epi32(a4, a5), _mm256_hadd_epi32(a6, a7));
    // s03 holds rows 0..3 of the low lane halves, then of the high ones.
    return _mm256_add_epi32(_mm256_permute2x128_si256(s03, s47, 0x20), _mm256_permute2x128_si256(s03, s47, 0x31));
  }
};

}  // namespace

void nnet_rows_avx2(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                    std::int32_t* sums) {
  const std::uint32_t body = n & ~15u;
  std::uint32_t r = 0;
  // Eight rows at a time share each load of x; their lane sums come out together.
  for (; count - r >= 8; r += 8) {
    const std::int8_t* const* w = rows + r;
    Eight e{};
    for (std::uint32_t i = 0; i < body; i += 16) {
      e.step(w, x, i);
      e.settle();
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + r), e.sums());
    if (body != n) {
      for (std::uint32_t k = 0; k < 8; ++k) sums[r + k] = nnet_dotTail(sums[r + k], w[k], x, body, n);
    }
  }
  // Then four rows at a time likewise.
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

namespace {

// (scale x a) >> 9 per lane, exactly: bits 9 to 40 of the 64-bit product
// (|scale x a| < 2^40, so they hold the shifted value).
inline __m256i scaledShift9(__m256i a, __m256i scale) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, scale), 9);  // lanes 0, 2, 4, 6
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(scale, 32));
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32 - 9), 0xAA);
}

// The constant c in all lanes, as a register the compiler may not see into:
// it would otherwise turn a multiply by it into a chain of shifts and adds,
// several vector instructions where vpmulld is one.
inline __m256i opaque(int c) {
  __m256i v = _mm256_set1_epi32(c);
  __asm__("" : "+x"(v));
  return v;
}

// One activation table read as the scalar forms read it: the pre-activation
// x (Q12) falls in step idx = floor(x * inverse / 65536) + 32 at r = x -
// step * (idx - 32), and lies inside the table when idx is in 0..62, that is
// when x is in [lowest, highest]. The value there is ((step - r) x T[idx] +
// r x T[idx + 1]) >> shift, the two entries gathered as one 32-bit pair (T[idx]
// in the low half) and multiplied with the pair (step - r, r) by one
// vpmaddwd; inside the table r lies within a step of 0, so both weights and
// the entries are 16-bit values and the sum is the scalar one. Lanes outside
// are read at x clamped into the range and replaced by the caller.
struct Table {
  const std::int16_t* entries;
  __m256i inverse, step, lowest, highest;
  int shift;
  Table(const std::int16_t* t, int inv, int st, int lo, int hi, int sh)
      : entries(t), inverse(opaque(inv)), step(opaque(st)), lowest(_mm256_set1_epi32(lo)),
        highest(_mm256_set1_epi32(hi)), shift(sh) {}
  inline __m256i interpolate(__m256i x) const {
    const __m256i xc = _mm256_min_epi32(_mm256_max_epi32(x, lowest), highest);
    const __m256i q = _mm256_srai_epi32(_mm256_mullo_epi32(xc, inverse), 16);
    const __m256i idx = _mm256_add_epi32(q, _mm256_set1_epi32(32));
    const __m256i r = _mm256_sub_epi32(xc, _mm256_mullo_epi32(q, step));
    const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(entries), idx, 2);
    const __m256i weights = _mm256_blend_epi16(_mm256_sub_epi32(step, r), _mm256_slli_epi32(r, 16), 0xAA);
    return _mm256_srai_epi32(_mm256_madd_epi16(pair, weights), shift);
  }
  inline __m256i above(__m256i x) const { return _mm256_cmpgt_epi32(x, highest); }
  inline __m256i below(__m256i x) const { return _mm256_cmpgt_epi32(lowest, x); }
};

// Hidden units: step 565, inverse 116 (floor(x * 116 / 65536) + 32 is in
// 0..62 for x in -18078..17513). Outputs: step 356, inverse 184 (x in
// -11397..11041).
inline Table hiddenTable(const std::int16_t* t) { return Table(t, 116, 565, -18078, 17513, 12); }
inline Table outputTable(const std::int16_t* t) { return Table(t, 184, 356, -11397, 11041, 10); }

// Eight 32-bit lanes holding 16-bit values, stored as eight int16.
inline void store8(std::int16_t* out, __m256i v) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), _MM_SHUFFLE(3, 1, 2, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// Sixteen such lanes, v0 first, stored as sixteen int16.
inline void store16(std::int16_t* out, __m256i v0, __m256i v1) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(v0, v1), _MM_SHUFFLE(3, 1, 2, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
}

// The pre-activations x of eight units at i: (scale x (sum >> 7)) >> 9.
inline __m256i preActivations(const std::int16_t* scales, const std::int32_t* sums, std::uint32_t i) {
  const __m256i a = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i)), 7);
  return scaledShift9(a, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + i))));
}

// unit(x) for the units from 0 while eight remain, sixteen a round so two
// table gathers are in flight; returns the units done.
template <class Unit>
inline std::uint32_t activations(const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                                 std::int16_t* out, Unit&& unit) {
  std::uint32_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m256i v0 = unit(preActivations(scales, sums, i));
    const __m256i v1 = unit(preActivations(scales, sums, i + 8));
    store16(out + i, v0, v1);
  }
  if (n - i >= 8) {
    store8(out + i, unit(preActivations(scales, sums, i)));
    i += 8;
  }
  return i;
}

}  // namespace

void nnet_hidden_avx2(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                      std::int16_t* out) {
  const Table t = hiddenTable(table);
  const std::uint32_t i = activations(scales, sums, n, out, [&t](__m256i x) {
    const __m256i v = _mm256_blendv_epi8(t.interpolate(x), _mm256_set1_epi32(kNnetBiasQ12), t.above(x));
    return _mm256_andnot_si256(t.below(x), v);  // 0 below the table
  });
  nnet_hidden_c(table, scales + i, sums + i, n - i, out + i);
}

void nnet_output_avx2(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                      std::int16_t* out) {
  const Table t = outputTable(table);
  const std::uint32_t i = activations(scales, sums, n, out, [&t](__m256i x) {
    const __m256i v = _mm256_andnot_si256(t.above(x), t.interpolate(x));  // 0 above the table
    // Below it x / 4 (x >> 2 in Q10), never under the floor.
    const __m256i linear = _mm256_max_epi32(_mm256_srai_epi32(x, 2), _mm256_set1_epi32(kNnetScoreFloor));
    return _mm256_blendv_epi8(v, linear, t.below(x));
  });
  nnet_output_c(table, scales + i, sums + i, n - i, out + i);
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
