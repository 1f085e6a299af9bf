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

// Linear interpolation between table entries idx and idx + 1, r of `step`
// along: ((step - r) x T[idx] + r x T[idx + 1]) >> shift, truncated to 16
// bits. With idx in 0..62 and r within a step (-5..566) the sum stays below
// 2^26 and the result in 16 bits. The activations below form it for every
// unit, with the index clamped into the table, and keep it only when the
// unit lies inside the table: selections instead of branches, whose outcome
// a random-looking stream of units would make unpredictable.
std::int16_t interpolate(const std::int16_t* table, std::int32_t idx, std::int32_t r, std::int32_t step, int shift) {
  const std::int64_t sum = std::int64_t{step - r} * table[idx] + std::int64_t{r} * table[idx + 1];
  return static_cast<std::int16_t>(asr64(sum, shift));
}

std::int32_t clampIndex(std::int32_t idx) { return idx < 0 ? 0 : idx > 62 ? 62 : idx; }

// Hidden unit from its row sum: Q12 sigmoid. Table entry i stands for a
// pre-activation of (i - 32) x 565 in Q12; 116 / 65536 is 1 / 565 to 0.01 %.
// Below the table 0, above it 4096.
std::int16_t hiddenActivation(const std::int16_t* sigmoid, std::int16_t scale, std::int32_t acc) {
  // scale x (acc >> 7) >> 9: the row sum in Q12, weights scaled by scale / 65536.
  // The product is formed in 64 bits, so a unit driven far past the table
  // saturates on the side of its sign instead of wrapping.
  const std::int64_t x = mulShift(scale, asr32(acc, 7), 9);
  const std::int64_t q = mulShift(x, 116, 16);  // floor(x / 565)
  const std::int16_t idx = sat16(q + 32);
  const auto r = static_cast<std::int16_t>(x - 565 * q);  // position within the step, Q12
  std::int16_t v = interpolate(sigmoid, clampIndex(idx), r, 565, 12);
  v = idx > 62 ? kNnetBiasQ12 : v;
  return idx < 0 ? std::int16_t{0} : v;
}

// Output unit from its row sum: log-sigmoid in log units x 1024. Entry i stands
// for (i - 32) x 356 in Q10 (x is Q12 here; 184 / 65536 is 1 / 356). Above the
// table 0; far below it the log-sigmoid equals its argument, x / 4 in Q10,
// never below the floor.
std::int16_t outputActivation(const std::int16_t* logSigmoid, std::int16_t scale, std::int32_t acc) {
  const std::int64_t t = std::int64_t{scale} * asr32(acc, 7);
  const std::int64_t x = asr64(t, 9);
  const std::int64_t q = mulShift(x, 184, 16);  // floor(x / 356)
  const std::int16_t idx = sat16(q + 32);
  const std::int64_t linear = asr64(t, 11);  // below -2849 where it is used
  const auto below = static_cast<std::int16_t>(linear < kNnetScoreFloor ? kNnetScoreFloor : linear);
  const auto r = static_cast<std::int16_t>(x - 356 * q);
  std::int16_t v = interpolate(logSigmoid, clampIndex(idx), r, 356, 10);
  v = idx > 62 ? std::int16_t{0} : v;
  return idx < 0 ? below : v;
}

}  // namespace

void nnet_hidden_c(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                   std::int16_t* out) {
  for (std::uint32_t i = 0; i < n; ++i) out[i] = hiddenActivation(table, scales[i], sums[i]);
}

void nnet_output_c(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                   std::int16_t* out) {
  for (std::uint32_t i = 0; i < n; ++i) out[i] = outputActivation(table, scales[i], sums[i]);
}

namespace {

constexpr NnetKernel kKernels[] = {
    {"c", nnet_dot_c, nnet_rows_c, nnet_hidden_c, nnet_output_c, nullptr, 0},
#if defined(__x86_64__)
    {"sse41", nnet_dot_sse41, nnet_rows_sse41, nnet_hidden_c, nnet_output_c, nnet_peak_sse41, 96 * 8},
    {"avx2", nnet_dot_avx2, nnet_rows_avx2, nnet_hidden_avx2, nnet_output_avx2, nnet_peak_avx2, 96 * 16},
#elif defined(__aarch64__)
    {"neon", nnet_dot_neon, nnet_rows_neon, nnet_hidden_c, nnet_output_c, nullptr, 0},
#endif
};

// The forms this processor runs: one per level of simdLevel, in its order.
std::uint32_t supportedKernels() { return simdForms(sizeof(kKernels) / sizeof(kKernels[0])); }

}  // namespace

std::uint32_t Nnet_kernels(const NnetKernel** list) {
  *list = kKernels;
  return supportedKernels();
}

const NnetKernel& Nnet_bestKernel() { return kKernels[supportedKernels() - 1]; }

}  // namespace kvr
