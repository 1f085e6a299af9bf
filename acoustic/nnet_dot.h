// The network's inner product: one weight row (int8) against one activation
// vector (s16), summed as 32-bit two's complement. Every variant gives the
// same sum for every input, whatever its grouping of the products; the
// reference is nnet_dot_c, the vector forms live in arch/ and exactly one is
// chosen here at build time.
#pragma once

#include <cstdint>

namespace kvr {

// Sum of w[i] * x[i] for i < n, wrapping modulo 2^32. Reads exactly n weights
// and n activations; no alignment needed.
using NnetDotFn = std::int32_t (*)(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);

// Portable reference, one product at a time.
std::int32_t nnet_dot_c(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);

#if defined(__x86_64__)
// 16 weights per step: sign-extended to 16 bits, pairwise multiply-add into four 32-bit lanes.
std::int32_t nnet_dot_sse41(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
inline constexpr NnetDotFn kNnetDot = nnet_dot_sse41;
inline constexpr const char* kNnetDotName = "sse41";
#elif defined(__aarch64__)
// 16 weights per step: widened to 16 bits, widening multiply-accumulate into four 32-bit lanes.
std::int32_t nnet_dot_neon(const std::int8_t* w, const std::int16_t* x, std::uint32_t n);
inline constexpr NnetDotFn kNnetDot = nnet_dot_neon;
inline constexpr const char* kNnetDotName = "neon";
#else
inline constexpr NnetDotFn kNnetDot = nnet_dot_c;
inline constexpr const char* kNnetDotName = "c";
#endif

}  // namespace kvr
