#include "acoustic/simd_level.h"

namespace kvr {

std::uint32_t simdLevel() {
#if defined(__x86_64__)
  // The compiler's processor check (CPUID, and XGETBV for the AVX state the
  // operating system saves).
  if (!__builtin_cpu_supports("sse4.1")) return 0;
  return __builtin_cpu_supports("avx2") ? 2 : 1;
#elif defined(__aarch64__)
  return 1;
#else
  return 0;
#endif
}

}  // namespace kvr
