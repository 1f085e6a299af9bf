// G.721 ADPCM at 32 kbit/s (4-bit codes), the ITU-T algorithm with 14-bit
// internal linear values: 16-bit samples are shifted right by 2 on the way in
// and decoded values shifted left by 2 (saturated) on the way out. Codes are
// packed two per byte, the first sample of each pair in the low nibble.
#pragma once

#include <cstdint>

namespace kvr {

// Coder state; every buffer starts from g721_initState.
struct G721State {
  std::int32_t yl;      // steady-state step size multiplier (locked), Q6 of yu
  std::int16_t yu;      // unlocked step size multiplier, 544..5120
  std::int16_t dms;     // short-term average of the transition weight
  std::int16_t dml;     // long-term average of the transition weight
  std::int16_t ap;      // adaptation speed control, 0..256+
  std::int16_t a[2];    // pole predictor coefficients
  std::int16_t b[6];    // zero predictor coefficients
  std::int16_t pk[2];   // signs of the last two partial reconstructions
  std::int16_t dq[6];   // last six quantised differences, 4-bit exponent + 6-bit mantissa form
  std::int16_t sr[2];   // last two reconstructed signals, same form
  std::int8_t td;       // tone detector: 1 when the signal may be data
};

// yl = 34816, yu = 544, dq and sr entries 32, everything else 0.
void g721_initState(G721State* state);

// Encodes one 16-bit sample into a 4-bit code and updates the state.
int g721_encodeSample(std::int16_t sample, G721State* state);
// Decodes one 4-bit code (higher bits ignored) into a 16-bit sample and updates the state.
std::int16_t g721_decodeCode(int code, G721State* state);

// Codes count samples with a fresh state into a new heap buffer of
// (count + 1) / 2 bytes (an odd count leaves the last high nibble 0).
// NULL and 0 for count 0. The caller frees the buffer with DBFree.
std::uint8_t* g721_encodeBuffer(const std::int16_t* samples, std::uint64_t count, std::uint64_t* byteCount);
// Decodes n bytes with a fresh state into a new heap array of 2n samples, each
// byte's low nibble first. NULL and 0 for n = 0. The caller frees it with DBFree.
std::int16_t* g721_decodeBuffer(const std::uint8_t* bytes, std::uint64_t n, std::uint64_t* count);

// Steps of the algorithm, exposed for tests.
// Multiplies a predictor coefficient (an >> 2) by a value in exponent/mantissa form.
int g721_fmult(int an, int srn);
// Zero-predictor estimate: sum of b[i] >> 2 times dq[i].
int g721_predictorZero(const G721State* state);
// Updates the state after one sample: y step size, wi and fi the code's
// weights, dq the quantised difference, sr the reconstruction, dqsez the
// partial reconstruction.
void g721_update(int y, int wi, int fi, int dq, int sr, int dqsez, G721State* state);

}  // namespace kvr
