// Which vector forms of the acoustic kernels this processor runs: the one
// place that asks the processor. Each kernel table (nnet_dot.h, mfcc_fft.h)
// lists its forms in this order and uses the best one the level allows.
#pragma once

#include <cstdint>

namespace kvr {

// x86-64: 0 scalar only, 1 SSE4.1, 2 AVX2 (which every AVX2 processor pairs
// with SSE4.1). arm64: 1, NEON (part of every arm64 processor). Elsewhere 0.
std::uint32_t simdLevel();

// How many of a kernel table's forms (the scalar one first, then one per
// level) this processor runs; an AVX2 processor runs the SSE4.1 form of a
// table without an AVX2 one.
inline std::uint32_t simdForms(std::uint32_t forms) {
  const std::uint32_t level = simdLevel() + 1;
  return level < forms ? level : forms;
}

}  // namespace kvr
