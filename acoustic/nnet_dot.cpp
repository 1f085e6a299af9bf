#include "acoustic/nnet_dot.h"

#include "core/fixed.h"

namespace kvr {

std::int32_t nnet_dot_c(const std::int8_t* w, const std::int16_t* x, std::uint32_t n) {
  std::int32_t acc = 0;
  // Each product fits 23 bits; only the running sum can pass 32 bits, and it wraps.
  for (std::uint32_t i = 0; i < n; ++i) acc = wrapAdd32(acc, std::int32_t{w[i]} * x[i]);
  return acc;
}

}  // namespace kvr
