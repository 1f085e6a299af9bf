// Block-floating-point FFT of the front end: a complex radix-2 transform of
// N/2 points followed by the split into the spectrum of N real values, all in
// 16-bit values with Q8 twiddles. Stages halve their outputs only when the
// previous stage came near the 16-bit range; the caller undoes the halvings in
// the log domain.
#pragma once

#include <cstdint>

namespace kvr {

// In place on z: n/2 complex points, real parts at even indices, imaginary at
// odd. twiddles[i] = round(256 cos(2 pi i / n)), i = 0 .. n/4; n a power of two
// of at least 8. Returns the number of halving stages; *finalShift is 1 when the
// last stage's largest magnitude exceeded 8192 (already counted in the result).
int MfccFft_complex(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int* finalShift);

// Turns the complex transform in z into the power of the real spectrum:
// power[0 .. n/2 - 1] for bins 0 .. n/2 - 1 and power[n/2] the Nyquist bin.
// finalShift is the value MfccFft_complex gave. z is overwritten.
void MfccFft_realPower(std::int16_t* z, std::uint32_t n, const std::int16_t* twiddles, int finalShift,
                       std::uint32_t* power);

}  // namespace kvr
