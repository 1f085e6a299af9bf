// The public WAVE, playback and audio-object calls (declared in kvr.h).
#pragma once

#include <cstdint>

#include "kvr.h"

// What an audio-device build captures with. This build creates none; the
// stored count is read by nothing here.
struct kvrAudio {
  std::uint32_t discardInitialSamples;  // samples dropped at the start of a capture
};
