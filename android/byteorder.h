// The byte-order hook of the raw-audio reader.
#pragma once

#include <cstdint>

namespace kvr {

// Raw audio files and the device are both little-endian, so the value comes
// back unchanged and the samples untouched.
std::int32_t checkEndian(std::int32_t value, std::int16_t* samples);

}  // namespace kvr
