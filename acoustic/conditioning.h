// Audio conditioning on whole recordings: the 1 kHz high-pass filter with its
// energy measure (from the speaker engine's base services) and the mixing of
// noise into speech at a chosen signal-to-noise ratio in fixed point.
#pragma once

#include <cstdint>

#include "acoustic/highpass.h"

namespace kvr {

// A span of samples [start, end).
struct SampleSpan {
  std::uint64_t start;
  std::uint64_t end;
};

// A new heap array (free with DBFree) of the n speech samples, first passed
// through the symmetric Q12 filter `response` (responseLength taps, centre
// first; NULL for none), then, when noise is given, mixed with it so that the
// filtered speech energy over `segments` (segmentCount spans; none: all of
// it) stands snrDb above the noise, scaled so no sample exceeds 32700 in
// magnitude. Without noise the filtered copy is returned.
// NULL when speech is NULL, or with noise: the rate has no high-pass set, the
// noise is shorter than the speech or has no energy after the filter, or a
// segment is reversed or runs past the end (or they cover no sample).
std::int16_t* addNoiseAtSnr(const std::int16_t* speech, std::uint32_t n, std::uint32_t rate,
                            const std::int16_t* noise, std::uint32_t noiseLength, const SampleSpan* segments,
                            std::uint32_t segmentCount, const std::int16_t* response, std::uint32_t responseLength,
                            float snrDb);

}  // namespace kvr
