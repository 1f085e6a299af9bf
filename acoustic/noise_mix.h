// Signal-to-noise measurement of a recording and mixing of noise into it at a
// chosen ratio, for enrollment checks and noisy training material. A service
// of the speaker engine that the phoneme recogniser also uses; it lives here,
// beside the high-pass filter it measures with, because the speaker engine's
// lowest layer (speaker/base) sits below acoustic.
#pragma once

#include <cstdint>

namespace kvr {

// Measures the SNR of `samples` (n at `rate` Hz), taking [speechStartMs,
// speechEndMs) as speech and the rest as noise (equal bounds: all of it is
// speech), and mixes noise in so that the speech has `targetSnrDb`.
//   noise/noiseLength  the noise to mix, read circularly from an offset drawn
//                      from a seed made of the input; NULL generates a quarter
//                      second (rate / 4 samples) of white noise from that seed;
//                      a given noise of length 0 mixes nothing.
//   snrBefore          the measured SNR in dB, or NULL; -1000 when it could not
//                      be measured, -50 when the speech is not above the noise.
//   snrAfter           the SNR measured again after mixing, or NULL; it takes
//                      the first measure when nothing is mixed.
// Returns a new buffer of n samples (free with DBFree): the mix, or an
// unchanged copy when the target is 255 dB or more, the window is empty, the
// rate has no high-pass filter, the noise is empty or no gain reaches the
// target. NULL only when samples is NULL or n is 0.
std::int16_t* measureSnrAndMixNoise(const std::int16_t* samples, std::uint32_t n, const std::int16_t* noise,
                                    std::uint32_t noiseLength, std::uint32_t rate, float* snrBefore,
                                    float* snrAfter, float targetSnrDb, float speechStartMs, float speechEndMs);

}  // namespace kvr
