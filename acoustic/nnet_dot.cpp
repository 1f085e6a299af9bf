#include "acoustic/nnet_dot.h"

#include "acoustic/simd_level.h"
#include "core/fixed.h"

namespace kvr {

std::int32_t nnet_dot_c(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  // Each product fits 23 bits; only the running sum can pass 32 bits, and it wraps.
  return nnet_dotTail(0, w, x, 0, n);
}

void nnet_rows_c(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                 std::int32_t* sums) {
  for (std::uint32_t r = 0; r < count; ++r) sums[r] = nnet_dot_c(rows[r], x, n);
}

namespace {

constexpr NnetKernel kKernels[] = {
    {"c", nnet_dot_c, nnet_rows_c, nullptr, 0},
#if defined(__x86_64__)
    {"sse41", nnet_dot_sse41, nnet_rows_sse41, nnet_peak_sse41, 96 * 8},
    {"avx2", nnet_dot_avx2, nnet_rows_avx2, nnet_peak_avx2, 96 * 16},
#elif defined(__aarch64__)
    {"neon", nnet_dot_neon, nnet_rows_neon, nullptr, 0},
#endif
};

// The forms this processor runs: one per level of simdLevel, in its order.
std::uint32_t supportedKernels() {
  const std::uint32_t forms = sizeof(kKernels) / sizeof(kKernels[0]);
  const std::uint32_t level = simdLevel() + 1;
  return level < forms ? level : forms;
}

}  // namespace

std::uint32_t Nnet_kernels(const NnetKernel** list) {
  *list = kKernels;
  return supportedKernels();
}

const NnetKernel& Nnet_bestKernel() { return kKernels[supportedKernels() - 1]; }

}  // namespace kvr
