// NEON forms of the network's inner products for 64-bit Arm.
#include <arm_neon.h>

#include "acoustic/nnet_dot.h"

namespace kvr {

namespace {

// 16 products of row w against x (two halves of eight), widened to 16 bits and
// multiply-accumulated (smlal) into four 32-bit lanes of acc.
inline int32x4_t mac16(int32x4_t acc, const std::int8_t* w, int16x8_t xLo, int16x8_t xHi) {
  const int8x16_t wb = vld1q_s8(w);
  const int16x8_t wLo = vmovl_s8(vget_low_s8(wb));
  const int16x8_t wHi = vmovl_high_s8(wb);
  acc = vmlal_s16(acc, vget_low_s16(wLo), vget_low_s16(xLo));
  acc = vmlal_high_s16(acc, wLo, xLo);
  acc = vmlal_s16(acc, vget_low_s16(wHi), vget_low_s16(xHi));
  return vmlal_high_s16(acc, wHi, xHi);
}

// Across-lane sum in unsigned lanes: modulo 2^32 like the scalar sum.
inline std::int32_t laneSum(int32x4_t acc) {
  return static_cast<std::int32_t>(vaddvq_u32(vreinterpretq_u32_s32(acc)));
}

}  // namespace

std::int32_t nnet_dot_neon(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  std::uint32_t i = 0;
  for (; n - i >= 32; i += 32) {
    acc0 = mac16(acc0, w + i, vld1q_s16(x + i), vld1q_s16(x + i + 8));
    acc1 = mac16(acc1, w + i + 16, vld1q_s16(x + i + 16), vld1q_s16(x + i + 24));
  }
  for (; n - i >= 16; i += 16) acc0 = mac16(acc0, w + i, vld1q_s16(x + i), vld1q_s16(x + i + 8));
  const int32x4_t acc = vreinterpretq_s32_u32(vaddq_u32(vreinterpretq_u32_s32(acc0), vreinterpretq_u32_s32(acc1)));
  return nnet_dotTail(laneSum(acc), w, x, i, n);
}

void nnet_rows_neon(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                    std::int32_t* sums) {
  const std::uint32_t body = n & ~15u;
  std::uint32_t r = 0;
  // Four rows at a time share each load of x.
  for (; count - r >= 4; r += 4) {
    int32x4_t a[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
    for (std::uint32_t i = 0; i < body; i += 16) {
      const int16x8_t xLo = vld1q_s16(x + i);
      const int16x8_t xHi = vld1q_s16(x + i + 8);
      for (int k = 0; k < 4; ++k) a[k] = mac16(a[k], rows[r + k] + i, xLo, xHi);
    }
    for (int k = 0; k < 4; ++k) sums[r + k] = nnet_dotTail(laneSum(a[k]), rows[r + k], x, body, n);
  }
  for (; r < count; ++r) sums[r] = nnet_dot_neon(rows[r], x, n);
}

}  // namespace kvr
