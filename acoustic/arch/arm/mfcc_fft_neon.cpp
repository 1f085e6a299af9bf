// NEON forms of the front end's complex FFT and of its split into the real
// spectrum's power, for 64-bit Arm: four points at a time, bit for bit the
// scalar forms.
#include <arm_neon.h>

#include "acoustic/mfcc_fft.h"

namespace kvr {

namespace {

struct Twiddles {
  int16x4_t wr, wi;
};

// The twiddles of every index k < m/2, unfolded once a call: the stages read
// them instead of unfolding the quarter-wave table again for every group
// (the last stage has one butterfly a group).
constexpr std::uint32_t kMaxTableTwiddles = 1024;
struct TwiddleTable {
  std::int16_t wr[kMaxTableTwiddles], wi[kMaxTableTwiddles];
};

void fillTable(const std::int16_t* tw, std::uint32_t n, TwiddleTable& t) {
  const std::uint32_t eighth = n / 8, quarter = n / 4;
  for (std::uint32_t k = 0; k < eighth; ++k) {
    t.wr[k] = tw[2 * k];
    t.wi[k] = tw[2 * (eighth - k)];
  }
  for (std::uint32_t k = eighth; k < quarter; ++k) {
    t.wr[k] = static_cast<std::int16_t>(-tw[2 * (quarter - k)]);  // no twiddle is -32768
    t.wi[k] = tw[2 * (k - eighth)];
  }
}

inline Twiddles fromTable(const TwiddleTable& t, std::uint32_t k, std::uint32_t step) {
  if (step == 1) return {vld1_s16(t.wr + k), vld1_s16(t.wi + k)};
  const std::int16_t wr[4] = {t.wr[k], t.wr[k + step], t.wr[k + 2 * step], t.wr[k + 3 * step]};
  const std::int16_t wi[4] = {t.wi[k], t.wi[k + step], t.wi[k + 2 * step], t.wi[k + 3 * step]};
  return {vld1_s16(wr), vld1_s16(wi)};
}

inline __attribute__((always_inline)) Twiddles twiddles4(const std::int16_t* tw, std::uint32_t n,
                                                           const std::uint32_t k[4]) {
  std::int16_t wr[4], wi[4];
  for (int i = 0; i < 4; ++i) {
    std::int32_t r, m;
    MfccFft_twiddle(tw, n, k[i], r, m);  // both fit 16 bits: no twiddle is -32768
    wr[i] = static_cast<std::int16_t>(r);
    wi[i] = static_cast<std::int16_t>(m);
  }
  return {vld1_s16(wr), vld1_s16(wi)};
}

// Four butterflies: t = sat16((b w) >> 8) from exact 32-bit products
// (saturating narrowing shift), then the sums, exact in 16-bit lanes: with no
// stage shift the saturating adds are sat16(a + t) and sat16(a - t); with
// one, the halving adds are floor((a + t) / 2) and floor((a - t) / 2), which
// fit 16 bits. `peak` keeps the largest magnitude written (as unsigned 16
// bits, so that -32768 counts as 32768).
template <bool kHalve>
inline void butterflies(int16x4_t& ar, int16x4_t& ai, int16x4_t& br, int16x4_t& bi, const Twiddles& w,
                        uint16x4_t& peak) {
  const int16x4_t tr = vqshrn_n_s32(vmlsl_s16(vmull_s16(br, w.wr), bi, w.wi), 8);
  const int16x4_t ti = vqshrn_n_s32(vmlal_s16(vmull_s16(br, w.wi), bi, w.wr), 8);
  const int16x4_t r = ar, i = ai;
  if (kHalve) {
    ar = vhadd_s16(r, tr);
    ai = vhadd_s16(i, ti);
    br = vhsub_s16(r, tr);
    bi = vhsub_s16(i, ti);
  } else {
    ar = vqadd_s16(r, tr);
    ai = vqadd_s16(i, ti);
    br = vqsub_s16(r, tr);
    bi = vqsub_s16(i, ti);
  }
  const uint16x4_t m = vmax_u16(vmax_u16(vreinterpret_u16_s16(vabs_s16(ar)), vreinterpret_u16_s16(vabs_s16(ai))),
                                vmax_u16(vreinterpret_u16_s16(vabs_s16(br)), vreinterpret_u16_s16(vabs_s16(bi))));
  peak = vmax_u16(peak, m);
}

// The points of lanes 0, 1 and 4, 5 (a) or 2, 3 and 6, 7 (b) of eight values.
inline int16x4_t evenPairs(int16x8_t v) {
  const int32x4_t p = vreinterpretq_s32_s16(v);
  return vreinterpret_s16_s32(vget_low_s32(vuzp1q_s32(p, p)));
}
inline int16x4_t oddPairs(int16x8_t v) {
  const int32x4_t p = vreinterpretq_s32_s16(v);
  return vreinterpret_s16_s32(vget_low_s32(vuzp2q_s32(p, p)));
}
inline int16x8_t joinPairs(int16x4_t a, int16x4_t b) {
  const int32x2x2_t z = vzip_s32(vreinterpret_s32_s16(a), vreinterpret_s32_s16(b));
  return vreinterpretq_s16_s32(vcombine_s32(z.val[0], z.val[1]));
}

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
  auto load = [](const std::int16_t* p) { return vreinterpretq_s32_s16(vld1q_s16(p)); };
  auto loadTransposed = [&](std::uint32_t c, int32x4_t col[4]) {
    const int32x4x2_t t0 = vtrnq_s32(load(row(c, 0)), load(row(c, 2)));
    const int32x4x2_t t1 = vtrnq_s32(load(row(c, 1)), load(row(c, 3)));
    col[0] = vcombine_s32(vget_low_s32(t0.val[0]), vget_low_s32(t1.val[0]));
    col[1] = vcombine_s32(vget_low_s32(t0.val[1]), vget_low_s32(t1.val[1]));
    col[2] = vcombine_s32(vget_high_s32(t0.val[0]), vget_high_s32(t1.val[0]));
    col[3] = vcombine_s32(vget_high_s32(t0.val[1]), vget_high_s32(t1.val[1]));
  };
  auto storeRows = [&](std::uint32_t c, const int32x4_t col[4]) {
    vst1q_s16(row(c, 0), vreinterpretq_s16_s32(col[0]));
    vst1q_s16(row(c, 2), vreinterpretq_s16_s32(col[1]));
    vst1q_s16(row(c, 1), vreinterpretq_s16_s32(col[2]));
    vst1q_s16(row(c, 3), vreinterpretq_s16_s32(col[3]));
  };
  for (std::uint32_t c = 0, rc = 0; c < blocks; ++c) {
    if (c <= rc) {
      int32x4_t a[4], b[4];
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
  uint16x4_t peak = vdup_n_u16(0);
  if (span == 1) {
    // Neighbouring points: vld4 gives the four a and four b parts of eight points.
    const std::uint32_t k[4] = {0, 0, 0, 0};
    const Twiddles w = twiddles4(twiddles, n, k);
    for (std::uint32_t p = 0; p < m; p += 8) {
      int16x4x4_t v = vld4_s16(z + 2 * p);
      butterflies<kHalve>(v.val[0], v.val[1], v.val[2], v.val[3], w, peak);
      vst4_s16(z + 2 * p, v);
    }
  } else if (span == 2) {
    // Pairs of points: a is points 0, 1, 4, 5 of eight, b points 2, 3, 6, 7.
    const std::uint32_t k[4] = {0, step, 0, step};
    const Twiddles w = twiddles4(twiddles, n, k);
    for (std::uint32_t p = 0; p < m; p += 8) {
      int16x8x2_t v = vld2q_s16(z + 2 * p);  // real parts, imaginary parts
      int16x4_t ar = evenPairs(v.val[0]), ai = evenPairs(v.val[1]);
      int16x4_t br = oddPairs(v.val[0]), bi = oddPairs(v.val[1]);
      butterflies<kHalve>(ar, ai, br, bi, w, peak);
      v.val[0] = joinPairs(ar, br);
      v.val[1] = joinPairs(ai, bi);
      vst2q_s16(z + 2 * p, v);
    }
  } else {
    for (std::uint32_t q = 0; q < span; q += 4) {
      const std::uint32_t k[4] = {q * step, (q + 1) * step, (q + 2) * step, (q + 3) * step};
      const Twiddles w = table ? fromTable(*table, q * step, step) : twiddles4(twiddles, n, k);
      for (std::uint32_t a0 = q; a0 < m; a0 += 2 * span) {
        std::int16_t* pa = z + 2 * a0;
        std::int16_t* pb = z + 2 * (a0 + span);
        int16x4x2_t a = vld2_s16(pa), b = vld2_s16(pb);
        butterflies<kHalve>(a.val[0], a.val[1], b.val[0], b.val[1], w, peak);
        vst2_s16(pa, a);
        vst2_s16(pb, b);
      }
    }
  }
  return vmaxv_u16(peak);
}

}  // namespace

int MfccFft_complex_neon(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift) {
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

void MfccFft_realPower_neon(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                            std::uint32_t* power) {
  const std::uint32_t m = n / 2;
  MfccFft_splitEnds(z, n, finalShift, power);
  const int32x4_t s2 = vdupq_n_s32(-(finalShift + 1));  // a negative left shift shifts right, arithmetically
  // Points k .. k + 3 against m - k - 3 .. m - k, read backwards: a and b are
  // halved sums, so within 16 bits; the products are exact and their sums fit
  // 32 bits (no twiddle is -32768); u and v are narrowed with saturation first
  // as the scalar form does.
  std::uint32_t k = 1;
  for (; k + 4 <= m / 2; k += 4) {
    std::int16_t* pk = z + 2 * k;
    std::int16_t* pp = z + 2 * (m - k - 3);
    int16x4x2_t vk = vld2_s16(pk), vp = vld2_s16(pp);
    const int16x4_t rk = vk.val[0], ik = vk.val[1];
    const int16x4_t rp = vrev64_s16(vp.val[0]), ip = vrev64_s16(vp.val[1]);
    const int16x4_t a = vmovn_s32(vshlq_s32(vsubl_s16(rp, rk), s2));
    const int16x4_t b = vmovn_s32(vshlq_s32(vaddl_s16(ik, ip), s2));
    const int32x4_t c = vshlq_s32(vaddl_s16(rk, rp), s2);
    const int32x4_t d = vshlq_s32(vsubl_s16(ik, ip), s2);
    const int16x4_t wr = vrev64_s16(vld1_s16(twiddles + n / 4 - k - 3)), wi = vld1_s16(twiddles + k);
    const int32x4_t u = vmovl_s16(vqmovn_s32(vshrq_n_s32(vmlsl_s16(vmull_s16(a, wr), b, wi), 8)));
    const int32x4_t v = vmovl_s16(vqmovn_s32(vshrq_n_s32(vmlal_s16(vmull_s16(b, wr), a, wi), 8)));
    vk.val[0] = vqmovn_s32(vsubq_s32(c, u));
    vk.val[1] = vqmovn_s32(vaddq_s32(v, d));
    vp.val[0] = vrev64_s16(vqmovn_s32(vaddq_s32(c, u)));
    vp.val[1] = vrev64_s16(vqmovn_s32(vsubq_s32(v, d)));
    vst2_s16(pk, vk);
    vst2_s16(pp, vp);
  }
  MfccFft_splitPoints(z, n, twiddles, finalShift, k, m / 2);

  // re^2 + im^2 in 32-bit lanes: the sum wraps only for (-32768, -32768), to
  // the 2^31 that the unsigned sum gives.
  k = 1;
  for (; k + 4 <= m; k += 4) {
    const int16x4x2_t v = vld2_s16(z + 2 * k);
    const int32x4_t p = vmlal_s16(vmull_s16(v.val[0], v.val[0]), v.val[1], v.val[1]);
    vst1q_u32(power + k, vreinterpretq_u32_s32(p));
  }
  MfccFft_powers(z, k, m, power);
}

}  // namespace kvr
