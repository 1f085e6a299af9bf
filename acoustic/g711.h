// G.711 u-law coding of 16-bit linear samples (bias 132, clip 32635), as the
// WAVE reader and writer use it.
#pragma once

#include <cstdint>

namespace kvr {

// Decodes one u-law byte: magnitude (((m << 3) + 132) << e) - 132 of the
// complemented byte; -32124 .. 32124.
std::int16_t ulawToLinear(std::uint8_t code);

// Encodes one sample. Never returns 0x00: that code is written as 0x02.
std::uint8_t linearToUlaw(std::int16_t sample);

}  // namespace kvr
