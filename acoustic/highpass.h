// The 1 kHz high-pass biquad that conditions audio before energy measures:
// a second-order Butterworth section in Q12 per supported sample rate. The
// audio conditioning (conditioning.h), the phoneme recogniser's endpointing
// and the noise mixer (noise_mix.h) filter with it.
#pragma once

#include <cstdint>

namespace kvr {

// y = (b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2) >> 12; all five in Q12.
struct BiquadQ12 {
  std::int16_t b0, b1, b2, a1, a2;
};

// The high-pass set for a rate in Hz, matched exactly (18655 and 18656 share
// one); NULL for a rate without a set.
const BiquadQ12* highPassCoefficients(std::uint32_t rate);

// A new heap array (free with DBFree) of the n samples filtered from zero
// state; outputs beyond the 16-bit range saturate. NULL when the rate has no
// set or samples is NULL with n > 0.
std::int16_t* highPassFilter(const std::int16_t* samples, std::uint32_t n, std::uint32_t rate);

// Mean energy of the filtered signal, y^2 averaged with a running shift that
// keeps the 32-bit accumulator in range; 0 for n = 0, NULL samples or NULL
// coefficients.
std::uint32_t biquadEnergy(const std::int16_t* samples, std::uint32_t n, const BiquadQ12* coeffs);

}  // namespace kvr
