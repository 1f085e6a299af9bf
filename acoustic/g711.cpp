#include "acoustic/g711.h"

namespace kvr {

namespace {

constexpr int kUlawBias = 132;   // 0x84
constexpr int kUlawClip = 32635;  // 32767 - 132

}  // namespace

std::int16_t ulawToLinear(std::uint8_t code) {
  const int u = ~code & 0xFF;
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  const int magnitude = ((((mantissa << 3) + kUlawBias) << exponent) - kUlawBias);
  return static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
}

std::uint8_t linearToUlaw(std::int16_t sample) {
  const int sign = sample < 0 ? 0x80 : 0;
  int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;  // -32768 gives 32768
  if (magnitude > kUlawClip) magnitude = kUlawClip;
  magnitude += kUlawBias;
  // Segment: position of the highest set bit among bits 7..14 (0 when none).
  int exponent = 7;
  while (exponent > 0 && !(magnitude & (0x80 << exponent))) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  const auto code = static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa) & 0xFF);
  return code == 0x00 ? 0x02 : code;  // zero-code suppression
}

}  // namespace kvr
