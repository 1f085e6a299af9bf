// The network's inner products: weight rows (int8) against one activation
// vector (s16), each summed as 32-bit two's complement. Every form gives the
// same sums for every input, whatever its grouping of the products (each
// pairwise product sum stays within 2^23, so no form saturates); the
// reference is the _c form, the vector forms live in arch/, and
// Nnet_bestKernel is the one place that picks among them at run time.
#pragma once

#include <cstdint>

#include "core/fixed.h"

namespace kvr {

// Sum of w[i] * x[i] for i < n, wrapping modulo 2^32. Reads exactly n weights
// and n activations; no alignment needed.
using NnetDotFn = std::int32_t (*)(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
// sums[r] = the sum above for rows[r], r < count: the rows share the loads of x.
using NnetRowsFn = void (*)(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x,
                            std::uint32_t n, std::int32_t* sums);
// The activations of n units from their row sums and unit scales: hidden
// units the Q12 sigmoid of `table`, outputs the log-sigmoid in log units x
// 1024 (nnet.h gives the rules). `out` may be `scales`.
using NnetActivationsFn = void (*)(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums,
                                   std::uint32_t n, std::int16_t* out);

inline constexpr std::int16_t kNnetScoreFloor = -11789;  // log units x 1024
inline constexpr std::int16_t kNnetBiasQ12 = 4096;       // the bias input, 1.0 in Q12

struct NnetKernel {
  const char* name;  // "c", "sse41", "avx2", "neon"
  NnetDotFn dot;
  NnetRowsFn rows;
  NnetActivationsFn hidden;
  NnetActivationsFn output;
  // The in-run peak of the multiply-add instruction the form uses (for the
  // benchmarks; NULL when there is none): `rounds` rounds of `peakMacs`
  // multiply-accumulates on registers alone.
  std::int32_t (*peak)(std::uint64_t rounds);
  std::uint32_t peakMacs;
};

// The products of w and x from `from` to n added to sum one by one, wrapping:
// the rest of a row after a vector form's whole steps.
inline std::int32_t nnet_dotTail(std::int32_t sum, const std::int8_t* w, const std::int16_t* x, std::uint32_t from,
                                 std::uint32_t n) {
  for (std::uint32_t i = from; i < n; ++i) sum = wrapAdd32(sum, std::int32_t{w[i]} * x[i]);
  return sum;
}

// Portable reference, one product at a time.
std::int32_t nnet_dot_c(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
void nnet_rows_c(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                 std::int32_t* sums);
void nnet_hidden_c(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                   std::int16_t* out);
void nnet_output_c(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                   std::int16_t* out);

#if defined(__x86_64__)
// 16 weights per step, sign-extended to 16 bits, pairwise multiply-add
// (pmaddwd) into 32-bit lanes: 4 lanes (SSE4.1) or 8 (AVX2).
std::int32_t nnet_dot_sse41(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
void nnet_rows_sse41(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                     std::int32_t* sums);
std::int32_t nnet_dot_avx2(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
void nnet_rows_avx2(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                    std::int32_t* sums);
// Eight units at a time, the table entries gathered in pairs.
void nnet_hidden_avx2(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                      std::int16_t* out);
void nnet_output_avx2(const std::int16_t* table, const std::int16_t* scales, const std::int32_t* sums, std::uint32_t n,
                      std::int16_t* out);
// Rounds of 96 independent pmaddwd of the form's width, each feeding its own
// accumulate (the in-run peak the forward pass is measured against); returns
// a value that depends on every product.
std::int32_t nnet_peak_sse41(std::uint64_t rounds);
std::int32_t nnet_peak_avx2(std::uint64_t rounds);
#elif defined(__aarch64__)
// 16 weights per step, widened to 16 bits, widening multiply-accumulate
// (smlal) into four 32-bit lanes.
std::int32_t nnet_dot_neon(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
void nnet_rows_neon(const std::int8_t* const* rows, std::uint32_t count, const std::int16_t* x, std::uint32_t n,
                    std::int32_t* sums);
#endif

// Every form this processor can run: the reference first, the best last.
// *list points at a constant table; returns its length (at least 1).
std::uint32_t Nnet_kernels(const NnetKernel** list);
// The best of them.
const NnetKernel& Nnet_bestKernel();

}  // namespace kvr
