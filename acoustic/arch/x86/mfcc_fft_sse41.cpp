// SSE4.1 forms of the front end's complex FFT and of its split into the real
// spectrum's power (this file alone is built with -msse4.1): four points at a
// time, bit for bit the scalar forms.
#include <smmintrin.h>

#include "acoustic/mfcc_fft.h"

namespace kvr {

namespace {

// The twiddles of four butterflies, one complex point each: w1 = (wr, -wi)
// and w2 = (wi, wr) per 32-bit lane, so that pmaddwd of a point (br, bi)
// gives br wr - bi wi and br wi + bi wr exactly (|product| < 2^30: no
// twiddle is -32768).
struct Twiddles {
  __m128i w1, w2;
};

inline std::int32_t pair(std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(hi) << 16) | (static_cast<std::uint32_t>(lo) & 0xFFFFu));
}

// Both pmaddwd operands of every twiddle index k < m/2, built once a call:
// the stages read them instead of unfolding the quarter-wave table again for
// every group (the last stage has one butterfly a group).
constexpr std::uint32_t kMaxTableTwiddles = 1024;
struct TwiddleTable {
  alignas(16) std::int32_t w1[kMaxTableTwiddles];
  alignas(16) std::int32_t w2[kMaxTableTwiddles];
};

void fillTable(const std::int16_t* tw, std::uint32_t n, TwiddleTable& t) {
  const std::uint32_t eighth = n / 8, quarter = n / 4;
  if (eighth % 4 == 0) {
    // Four indices at a time: the cosines read forwards are the even lanes
    // of eight values from tw[2k] (already the low halves of the pairs); those
    // read backwards are lanes 7, 5, 3, 1 of eight values ending at the first
    // one wanted, moved to the low halves. Every read stays within the table.
    const __m128i backwards = _mm_setr_epi8(14, 15, -1, -1, 10, 11, -1, -1, 6, 7, -1, -1, 2, 3, -1, -1);
    auto at = [&](std::uint32_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(tw + i)); };
    auto put = [&](std::uint32_t k, __m128i wr, __m128i wi) {
      const __m128i minusWi = _mm_sub_epi16(_mm_setzero_si128(), wi);
      _mm_store_si128(reinterpret_cast<__m128i*>(t.w1 + k), _mm_blend_epi16(wr, _mm_slli_epi32(minusWi, 16), 0xAA));
      _mm_store_si128(reinterpret_cast<__m128i*>(t.w2 + k), _mm_blend_epi16(wi, _mm_slli_epi32(wr, 16), 0xAA));
    };
    for (std::uint32_t k = 0; k < eighth; k += 4)
      put(k, at(2 * k), _mm_shuffle_epi8(at(2 * (eighth - k) - 7), backwards));
    for (std::uint32_t k = eighth; k < quarter; k += 4)
      put(k, _mm_sub_epi16(_mm_setzero_si128(), _mm_shuffle_epi8(at(2 * (quarter - k) - 7), backwards)),
          at(2 * (k - eighth)));
    return;
  }
  for (std::uint32_t k = 0; k < eighth; ++k) {
    const std::int32_t wr = tw[2 * k], wi = tw[2 * (eighth - k)];
    t.w1[k] = pair(wr, -wi);
    t.w2[k] = pair(wi, wr);
  }
  for (std::uint32_t k = eighth; k < quarter; ++k) {
    const std::int32_t wr = -tw[2 * (quarter - k)], wi = tw[2 * (k - eighth)];
    t.w1[k] = pair(wr, -wi);
    t.w2[k] = pair(wi, wr);
  }
}

inline Twiddles fromTable(const TwiddleTable& t, std::uint32_t k, std::uint32_t step) {
  if (step == 1)
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(t.w1 + k)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(t.w2 + k))};
  return {_mm_setr_epi32(t.w1[k], t.w1[k + step], t.w1[k + 2 * step], t.w1[k + 3 * step]),
          _mm_setr_epi32(t.w2[k], t.w2[k + step], t.w2[k + 2 * step], t.w2[k + 3 * step])};
}

inline __attribute__((always_inline)) Twiddles twiddles4(const std::int16_t* tw, std::uint32_t n,
                                                           const std::uint32_t k[4]) {
  std::int32_t wr[4], wi[4];
  for (int i = 0; i < 4; ++i) MfccFft_twiddle(tw, n, k[i], wr[i], wi[i]);
  return {_mm_setr_epi32(pair(wr[0], -wi[0]), pair(wr[1], -wi[1]), pair(wr[2], -wi[2]), pair(wr[3], -wi[3])),
          _mm_setr_epi32(pair(wi[0], wr[0]), pair(wi[1], wr[1]), pair(wi[2], wr[2]), pair(wi[3], wr[3]))};
}

// Four butterflies on the points of a and b (one per 32-bit lane, real part
// low). t = sat16((b w) >> 8): pmaddwd's exact products, shifted, narrowed
// with saturation and put back in point order. Then the sums, exact in 16-bit
// lanes: with no stage shift the saturating adds are sat16(a + t) and
// sat16(a - t); with one, floor((a + t) / 2) = (a & t) + ((a ^ t) >> 1) and
// floor((a - t) / 2), that less t, both fit 16 bits. `peak` keeps the largest
// magnitude written (as unsigned 16 bits, so that -32768 counts as 32768).
template <bool kHalve>
inline void butterflies(__m128i& a, __m128i& b, const Twiddles& w, __m128i& peak) {
  const __m128i interleave = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i t = _mm_shuffle_epi8(
      _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(b, w.w1), 8), _mm_srai_epi32(_mm_madd_epi16(b, w.w2), 8)),
      interleave);
  __m128i outA, outB;
  if (kHalve) {
    outA = _mm_add_epi16(_mm_and_si128(a, t), _mm_srai_epi16(_mm_xor_si128(a, t), 1));
    outB = _mm_sub_epi16(outA, t);
  } else {
    outA = _mm_adds_epi16(a, t);
    outB = _mm_subs_epi16(a, t);
  }
  peak = _mm_max_epu16(peak, _mm_max_epu16(_mm_abs_epi16(outA), _mm_abs_epi16(outB)));
  a = outA;
  b = outB;
}

std::int32_t largest(__m128i peak) {
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 8));
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 4));
  peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 2));
  return _mm_extract_epi16(peak, 0);
}

inline __m128i load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

namespace {

// The bit-reversal permutation of m >= 16 points in 4 x 4 blocks. Point
// (h, c, l), h its top two bits, l its low two and c the ones between, goes to
// (rev l, rev c, rev h): the block of c's sixteen points, four rows h of four
// neighbours, lands transposed in the block of rev c, its rows in the order
// 0, 2, 1, 3 and the columns l at rows rev l. Block pairs swap in place.
void bitReverseBlocks(std::int16_t* z, std::uint32_t m) {
  const std::uint32_t quarter = m / 4, blocks = m / 16;
  auto row = [&](std::uint32_t c, std::uint32_t h) { return z + 2 * (h * quarter + 4 * c); };
  auto loadTransposed = [&](std::uint32_t c, __m128i col[4]) {
    const __m128i r0 = load(row(c, 0)), r1 = load(row(c, 2)), r2 = load(row(c, 1)), r3 = load(row(c, 3));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    col[0] = _mm_unpacklo_epi64(t0, t1);
    col[1] = _mm_unpackhi_epi64(t0, t1);
    col[2] = _mm_unpacklo_epi64(t2, t3);
    col[3] = _mm_unpackhi_epi64(t2, t3);
  };
  auto storeRows = [&](std::uint32_t c, const __m128i col[4]) {
    store(row(c, 0), col[0]);
    store(row(c, 2), col[1]);
    store(row(c, 1), col[2]);
    store(row(c, 3), col[3]);
  };
  for (std::uint32_t c = 0, rc = 0; c < blocks; ++c) {
    if (c <= rc) {
      __m128i a[4], b[4];
      loadTransposed(c, a);
      loadTransposed(rc, b);
      storeRows(rc, a);
      storeRows(c, b);
    }
    std::uint32_t bit = blocks >> 1;  // rc + 1 with the bits reversed
    while (bit != 0 && (rc & bit) != 0) {
      rc ^= bit;
      bit >>= 1;
    }
    rc |= bit;
  }
}

// One stage: every butterfly of span `span`, twiddle step m / (2 span).
// Returns the largest magnitude written.
template <bool kHalve>
std::int32_t stage(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, const TwiddleTable* table,
                   std::uint32_t span) {
  const std::uint32_t m = n / 2;
  const std::uint32_t step = m / (2 * span);
  __m128i peak = _mm_setzero_si128();
  if (span <= 2) {
    // Eight points a time: butterflies between neighbours (span 1) or
    // pairs (span 2), separated into a and b lanes and put back after.
    const std::uint32_t k[4] = {0, span == 2 ? step : 0, 0, span == 2 ? step : 0};
    const Twiddles w = twiddles4(twiddles, n, k);
    for (std::uint32_t p = 0; p < m; p += 8) {
      const __m128i v0 = load(z + 2 * p), v1 = load(z + 2 * p + 8);
      __m128i a, b;
      if (span == 1) {
        a = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(v0), _mm_castsi128_ps(v1), _MM_SHUFFLE(2, 0, 2, 0)));
        b = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(v0), _mm_castsi128_ps(v1), _MM_SHUFFLE(3, 1, 3, 1)));
      } else {
        a = _mm_unpacklo_epi64(v0, v1);
        b = _mm_unpackhi_epi64(v0, v1);
      }
      butterflies<kHalve>(a, b, w, peak);
      if (span == 1) {
        store(z + 2 * p, _mm_unpacklo_epi32(a, b));
        store(z + 2 * p + 8, _mm_unpackhi_epi32(a, b));
      } else {
        store(z + 2 * p, _mm_unpacklo_epi64(a, b));
        store(z + 2 * p + 8, _mm_unpackhi_epi64(a, b));
      }
    }
  } else {
    // Four neighbouring butterflies of each group share nothing but their
    // twiddles' spacing: points q .. q + 3 against q + span .. q + span + 3.
    for (std::uint32_t q = 0; q < span; q += 4) {
      Twiddles w;
      if (table) {
        w = fromTable(*table, q * step, step);
      } else {
        const std::uint32_t k[4] = {q * step, (q + 1) * step, (q + 2) * step, (q + 3) * step};
        w = twiddles4(twiddles, n, k);
      }
      for (std::uint32_t a0 = q; a0 < m; a0 += 2 * span) {
        std::int16_t* pa = z + 2 * a0;
        std::int16_t* pb = z + 2 * (a0 + span);
        __m128i a = load(pa), b = load(pb);
        butterflies<kHalve>(a, b, w, peak);
        store(pa, a);
        store(pb, b);
      }
    }
  }
  return largest(peak);
}

}  // namespace

int MfccFft_complex_sse41(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift) {
  const std::uint32_t m = n / 2;
  if (m < 16) return MfccFft_complex_c(z, n, twiddles, finalShift);
  bitReverseBlocks(z, m);
  TwiddleTable table;
  const bool tabled = m / 2 <= kMaxTableTwiddles;
  if (tabled) fillTable(twiddles, n, table);

  const TwiddleTable* read = tabled ? &table : nullptr;
  return MfccFft_stages(m, finalShift, [&](std::uint32_t span, bool halve) {
    return halve ? stage<true>(z, n, twiddles, read, span) : stage<false>(z, n, twiddles, read, span);
  });
}

void MfccFft_realPower_sse41(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                             std::uint32_t* power) {
  const std::uint32_t m = n / 2;
  MfccFft_splitEnds(z, n, finalShift, power);
  const __m128i s2 = _mm_cvtsi32_si128(finalShift + 1);
  const __m128i lo = _mm_set1_epi32(-32768), hi = _mm_set1_epi32(32767);
  const __m128i interleave = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i reversePoints = _mm_setr_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m128i reverseValues = _mm_setr_epi8(6, 7, 4, 5, 2, 3, 0, 1, 8, 9, 10, 11, 12, 13, 14, 15);
  // Points k .. k + 3 against m - k - 3 .. m - k, read backwards: every
  // intermediate fits 32 bits (a and b are halved sums, so within 16 bits,
  // and no twiddle is -32768), and u, v are narrowed with saturation first as
  // the scalar form does.
  std::uint32_t k = 1;
  for (; k + 4 <= m / 2; k += 4) {
    std::int16_t* pk = z + 2 * k;
    std::int16_t* pp = z + 2 * (m - k - 3);
    const __m128i vk = load(pk), vp = _mm_shuffle_epi8(load(pp), reversePoints);
    const __m128i rk = _mm_srai_epi32(_mm_slli_epi32(vk, 16), 16), ik = _mm_srai_epi32(vk, 16);
    const __m128i rp = _mm_srai_epi32(_mm_slli_epi32(vp, 16), 16), ip = _mm_srai_epi32(vp, 16);
    const __m128i a = _mm_sra_epi32(_mm_sub_epi32(rp, rk), s2);
    const __m128i b = _mm_sra_epi32(_mm_add_epi32(ik, ip), s2);
    const __m128i c = _mm_sra_epi32(_mm_add_epi32(rk, rp), s2);
    const __m128i d = _mm_sra_epi32(_mm_sub_epi32(ik, ip), s2);
    const __m128i wr = _mm_cvtepi16_epi32(
        _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(twiddles + n / 4 - k - 3)), reverseValues));
    const __m128i wi = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(twiddles + k)));
    const __m128i ab = _mm_blend_epi16(a, _mm_slli_epi32(b, 16), 0xAA);  // (a, b) per lane
    const __m128i w1 = _mm_blend_epi16(wr, _mm_slli_epi32(_mm_sub_epi32(_mm_setzero_si128(), wi), 16), 0xAA);
    const __m128i w2 = _mm_blend_epi16(wi, _mm_slli_epi32(wr, 16), 0xAA);
    const __m128i u = _mm_min_epi32(_mm_max_epi32(_mm_srai_epi32(_mm_madd_epi16(ab, w1), 8), lo), hi);
    const __m128i v = _mm_min_epi32(_mm_max_epi32(_mm_srai_epi32(_mm_madd_epi16(ab, w2), 8), lo), hi);
    store(pk, _mm_shuffle_epi8(_mm_packs_epi32(_mm_sub_epi32(c, u), _mm_add_epi32(v, d)), interleave));
    const __m128i outP = _mm_shuffle_epi8(_mm_packs_epi32(_mm_add_epi32(c, u), _mm_sub_epi32(v, d)), interleave);
    store(pp, _mm_shuffle_epi8(outP, reversePoints));
  }
  MfccFft_splitPoints(z, n, twiddles, finalShift, k, m / 2);

  // re^2 + im^2 by pmaddwd: it wraps only for (-32768, -32768), to the
  // 2^31 that the unsigned sum gives.
  k = 1;
  for (; k + 4 <= m; k += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(power + k), _mm_madd_epi16(load(z + 2 * k), load(z + 2 * k)));
  MfccFft_powers(z, k, m, power);
}

}  // namespace kvr
