/*
 * Turns a frame of samples into windowed, pre-emphasised values and then shifts the block by a
 * given exponent. Sample 0 is done apart because its predecessor comes from the caller; the others
 * go through a range routine that carries the peak so far. A table lists the available forms of
 * both passes.
 */
#include "acoustic/mfcc_window.h"

#include "acoustic/simd_level.h"

namespace kvr {

std::int32_t MfccWindow_emphasiseRange(const std::int16_t* x, const std::uint16_t* window, std::uint32_t L,
                                       std::uint32_t from, std::uint32_t to, std::int16_t* z, std::int32_t peak) {
  const std::uint32_t half = L / 2;
  // Split at the mirror point, each half reading the sample before from the
  // buffer, so that the loops carry nothing but the peak.
  auto keep = [&](std::uint32_t n, std::int32_t v) {
    z[n] = static_cast<std::int16_t>(v);
    const std::int32_t mag = v < 0 ? -v : v;
    peak = mag > peak ? mag : peak;
  };
  // With L = 5, half is 2: samples 0 and 1 take window[0] and window[1], samples 2 to 4 take
  // window[2], window[1] and window[0]. from must be at least 1, because x[n - 1] is read.
  const std::uint32_t mid = to < half ? to : half;
  for (std::uint32_t n = from; n < mid; ++n) keep(n, MfccWindow_one(x[n], x[n - 1], window[n]));
  for (std::uint32_t n = from > half ? from : half; n < to; ++n)
    keep(n, MfccWindow_one(x[n], x[n - 1], window[L - 1 - n]));
  return peak;
}

std::int32_t MfccWindow_emphasise_c(const std::int16_t* x, std::int32_t before, const std::uint16_t* window,
                                    std::uint32_t L, std::int16_t* z) {
  if (L == 0) return 0;
  const std::int32_t v = MfccWindow_one(x[0], before, window[0]);
  z[0] = static_cast<std::int16_t>(v);
  return MfccWindow_emphasiseRange(x, window, L, 1, L, z, v < 0 ? -v : v);
}

void MfccWindow_scaleRange(std::int16_t* z, std::uint32_t from, std::uint32_t to, int e) {
  if (e > 0) {
    // A product rather than a shift, since z[n] may be negative; the cast keeps the low 16 bits.
    for (std::uint32_t n = from; n < to; ++n) z[n] = static_cast<std::int16_t>(z[n] * (1 << e));
  } else if (e < 0) {
    for (std::uint32_t n = from; n < to; ++n) z[n] = static_cast<std::int16_t>(z[n] >> -e);
  }
}

void MfccWindow_scale_c(std::int16_t* z, std::uint32_t L, int e) { MfccWindow_scaleRange(z, 0, L, e); }

namespace {

// Order matters: MfccWindow_pick takes the last entry within the supported count.
constexpr MfccWindowKernel kKernels[] = {
    {"c", MfccWindow_emphasise_c, MfccWindow_scale_c},
#if defined(__x86_64__)
    {"sse41", MfccWindow_emphasise_sse41, MfccWindow_scale_sse41},
#elif defined(__aarch64__)
    {"neon", MfccWindow_emphasise_neon, MfccWindow_scale_neon},
#endif
};

std::uint32_t supportedKernels() { return simdForms(sizeof(kKernels) / sizeof(kKernels[0])); }

}  // namespace

std::uint32_t MfccWindow_kernels(const MfccWindowKernel** list) {
  *list = kKernels;
  return supportedKernels();
}

const MfccWindowKernel* MfccWindow_pick() { return &kKernels[supportedKernels() - 1]; }

}  // namespace kvr
