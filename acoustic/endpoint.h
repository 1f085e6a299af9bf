// Endpointing on whole recordings (sample buffers, not feature streams): the
// speech span from 15 ms frame energies, an amplitude state machine and the
// span of non-zero samples.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// The speech span of a recording as sample indices [start, end): the span of
// whole 15 ms frames whose mean energy most exceeds that of the frames outside
// it (at least 8 frames must stay outside), by more than ratioDb - 6 dB, and
// longer than minSpanMs. A single frame more than spikeDb above both its
// neighbours is treated as a click and smoothed away first (spikeDb <= 0:
// no click removal). Typical arguments: 500, 18, 10.
// When no span qualifies start is 0 and end numSamples - 1; with fewer than
// two frames both are 0. Returns false, with start = end = 0, when the record
// is refused: no sample rate parameter, samples missing, or a rate too low for
// a one-sample frame.
bool energyEndpoint(const wave* recording, std::uint32_t* start, std::uint32_t* end, float minSpanMs,
                    float ratioDb, float spikeDb);

// Settings of the amplitude endpointer.
struct AmpEndpointParams {
  float thresholdFactor;       // threshold = factor x noise deviation
  std::uint32_t endSilenceMs;  // quiet this long ends the speech
  std::uint32_t onsetMs;       // loud this long confirms a start
  std::uint32_t startWindowMs; // a start must come within this window
  float smoothing;             // envelope weight of the new sample, 0..1
  float minDeviation;          // adaptive noise deviation is kept in [min, max]
  float maxDeviation;
  float sampleRate;            // Hz
};

// A new parameter block with the defaults (free with DBFree).
AmpEndpointParams* ampEndpointDefaults();

// Runs the amplitude endpointer over n samples. Noise statistics are those of
// the whole signal, or with `adaptive` running statistics seeded as one second
// of mean 0 and deviation minDeviation. start and end (sample indices) are 0
// when not found; mean and deviation are the noise statistics in force at the
// end. Any output may be NULL. With NULL samples (n > 0) or parameters every
// output is 0.
void ampEndpointDetect(const std::int16_t* samples, std::uint32_t n, const AmpEndpointParams* params,
                       bool adaptive, std::uint32_t* start, std::uint32_t* end, float* mean, float* deviation);

// Index of the first and the last non-zero sample. All zero: first = n and
// last = 0xFFFFFFFF; n = 0 (or NULL samples): first = 0 and last = 0xFFFFFFFF.
void findNonZeroSpan(const std::int16_t* samples, std::uint32_t n, std::uint32_t* first, std::uint32_t* last);

}  // namespace kvr
