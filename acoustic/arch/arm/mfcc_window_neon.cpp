// NEON forms of the front end's pre-emphasis and window and of the block
// normalisation's shift, for 64-bit Arm: eight samples at a time, bit for bit
// the scalar forms.
#include <arm_neon.h>

#include "acoustic/mfcc_window.h"

namespace kvr {

namespace {

// (v w) >> 16 for four signed v and unsigned w: the product is below 2^31.
inline int16x4_t windowed(int16x4_t v, uint16x4_t w) {
  const int32x4_t p = vmulq_s32(vmovl_s16(v), vreinterpretq_s32_u32(vmovl_u16(w)));
  return vshrn_n_s32(p, 16);
}

// Eight samples, exactly as MfccWindow_one: (before 31785) >> 15 fits 16
// bits, and the saturating subtraction, then the floor at -32767, is the clamp.
inline int16x8_t emphasised(int16x8_t sample, int16x8_t before, uint16x8_t w) {
  const int16x8_t t = vcombine_s16(vshrn_n_s32(vmull_n_s16(vget_low_s16(before), kPreEmphasisQ15), 15),
                                   vshrn_n_s32(vmull_n_s16(vget_high_s16(before), kPreEmphasisQ15), 15));
  const int16x8_t y = vmaxq_s16(vqsubq_s16(sample, t), vdupq_n_s16(-32767));
  return vcombine_s16(windowed(vget_low_s16(y), vget_low_u16(w)), windowed(vget_high_s16(y), vget_high_u16(w)));
}

inline uint16x8_t magnitude(int16x8_t v) { return vreinterpretq_u16_s16(vabsq_s16(v)); }

}  // namespace

std::int32_t MfccWindow_emphasise_neon(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                       std::uint32_t L, std::int16_t* z) {
  if (L < 2) return MfccWindow_emphasise_c(x, before, window, L, z);
  const std::uint32_t half = L / 2;
  const std::int32_t first = MfccWindow_one(x[0], before, window[0]);
  z[0] = static_cast<std::int16_t>(first);
  uint16x8_t peak = vdupq_n_u16(0);
  // First half, window read forwards; second half, backwards from L-1-n.
  std::uint32_t n = 1;
  for (; n + 8 <= half; n += 8) {
    const int16x8_t v = emphasised(vld1q_s16(x + n), vld1q_s16(x + n - 1), vld1q_u16(window + n));
    vst1q_s16(z + n, v);
    peak = vmaxq_u16(peak, magnitude(v));
  }
  std::int32_t tail = MfccWindow_emphasiseRange(x, window, L, n, half, z, first < 0 ? -first : first);
  n = half;
  for (; n + 8 <= L; n += 8) {
    const uint16x8_t r = vrev64q_u16(vld1q_u16(window + (L - 8 - n)));
    const uint16x8_t w = vcombine_u16(vget_high_u16(r), vget_low_u16(r));
    const int16x8_t v = emphasised(vld1q_s16(x + n), vld1q_s16(x + n - 1), w);
    vst1q_s16(z + n, v);
    peak = vmaxq_u16(peak, magnitude(v));
  }
  tail = MfccWindow_emphasiseRange(x, window, L, n, L, z, tail);
  const std::int32_t body = vmaxvq_u16(peak);
  return body > tail ? body : tail;
}

void MfccWindow_scale_neon(std::int16_t* z, std::uint32_t L, int e) {
  if (e == 0) return;
  const int16x8_t count = vdupq_n_s16(static_cast<std::int16_t>(e));  // a negative left shift shifts right
  std::uint32_t n = 0;
  for (; n + 8 <= L; n += 8) vst1q_s16(z + n, vshlq_s16(vld1q_s16(z + n), count));
  MfccWindow_scaleRange(z, n, L, e);
}

}  // namespace kvr
