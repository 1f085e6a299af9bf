// Numeric helpers every stage uses: saturating conversions, fixed-point
// operations and the 32-ln log conversions. Code uses these names instead of
// ad-hoc casts and shifts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kvr {

// Float to integer with C truncation toward zero, saturated to I's range; NaN gives 0.
template <class I>
constexpr I satTrunc(double x) {
  static_assert(std::is_integral_v<I>);
  if (x != x) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Float to integer as floor(x + 0.5), saturated; NaN gives 0.
template <class I>
inline I satRound(double x) {
  return satTrunc<I>(std::floor(x + 0.5));
}

// floor(32 ln x + 0.5) as a 32-bit value; 0 for x <= 0 (and NaN).
inline std::int32_t log32(double x) {
  if (!(x > 0.0)) return 0;
  return satRound<std::int32_t>(32.0 * std::log(x));
}

// floor(32 x + 0.5): beams and other linear values in 1/32 units.
inline std::int32_t scale32(double x) { return satRound<std::int32_t>(32.0 * x); }

// Integer narrowing that saturates instead of wrapping.
template <class To, class From>
constexpr To satNarrow(From v) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  using Wide = std::conditional_t<std::is_signed_v<From> || std::is_signed_v<To>, std::int64_t, std::uint64_t>;
  const auto w = static_cast<Wide>(v);
  if constexpr (std::is_signed_v<From> && !std::is_signed_v<To>) {
    if (v < 0) return 0;
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else if constexpr (!std::is_signed_v<From> && std::is_signed_v<To>) {
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    if (w < static_cast<Wide>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (w > static_cast<Wide>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  }
}

// Saturate to the full signed 16-bit range -32768..32767.
constexpr std::int16_t sat16(std::int64_t v) { return satNarrow<std::int16_t>(v); }
// Saturate to the symmetric 16-bit range -32767..32767 (audio and score outputs).
constexpr std::int16_t satSym16(std::int64_t v) {
  return static_cast<std::int16_t>(v < -32767 ? -32767 : v > 32767 ? 32767 : v);
}
// Clamp to [lo, hi].
template <class T>
constexpr T clampTo(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Wrapping two's-complement 32-bit arithmetic, computed unsigned.
constexpr std::int32_t wrapAdd32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapSub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapMul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Arithmetic right shift (defined for negative values in C++20).
constexpr std::int32_t asr32(std::int32_t v, int s) { return v >> s; }
constexpr std::int64_t asr64(std::int64_t v, int s) { return v >> s; }

// a * b >> s with a 64-bit product: QA x QB >> s = Q(A+B-s).
constexpr std::int64_t mulShift(std::int64_t a, std::int64_t b, int s) { return (a * b) >> s; }

// Unsigned right shift that gives 0 once the shift reaches the width (plain >> is undefined there).
constexpr std::uint64_t shr64u(std::uint64_t v, unsigned s) { return s >= 64 ? 0 : v >> s; }

// Saturating 16-bit add.
constexpr std::int16_t satAdd16(std::int32_t a, std::int32_t b) { return sat16(std::int64_t{a} + b); }

}  // namespace kvr
