// NEON form of nnet_dot for 64-bit Arm.
#include "acoustic/nnet_dot.h"

#include <arm_neon.h>

#include "core/fixed.h"

namespace kvr {

std::int32_t nnet_dot_neon(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  // Weights widened to 16 bits, then widening multiply-accumulate (smlal) into
  // four 32-bit lanes; two accumulators so consecutive steps overlap. Lane
  // additions wrap, so the total is the 32-bit sum mod 2^32.
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  std::uint32_t i = 0;
  for (; n - i >= 16; i += 16) {
    const int8x16_t wb = vld1q_s8(w + i);
    const int16x8_t wLo = vmovl_s8(vget_low_s8(wb));
    const int16x8_t wHi = vmovl_high_s8(wb);
    const int16x8_t xLo = vld1q_s16(x + i);
    const int16x8_t xHi = vld1q_s16(x + i + 8);
    acc0 = vmlal_s16(acc0, vget_low_s16(wLo), vget_low_s16(xLo));
    acc1 = vmlal_high_s16(acc1, wLo, xLo);
    acc0 = vmlal_s16(acc0, vget_low_s16(wHi), vget_low_s16(xHi));
    acc1 = vmlal_high_s16(acc1, wHi, xHi);
  }
  // Across-lane sum in unsigned lanes: modulo 2^32 like the scalar sum.
  const uint32x4_t lanes = vaddq_u32(vreinterpretq_u32_s32(acc0), vreinterpretq_u32_s32(acc1));
  std::int32_t sum = static_cast<std::int32_t>(vaddvq_u32(lanes));
  // The rest of the row (fewer than 16) one by one.
  for (; i < n; ++i) sum = wrapAdd32(sum, std::int32_t{w[i]} * x[i]);
  return sum;
}

}  // namespace kvr
