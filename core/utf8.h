// UTF-8 over byte buffers addressed by 16-bit indices (texts of up to 65535
// bytes). Accepts the historic 5- and 6-byte forms; does not reject overlong
// forms or surrogates.
#pragma once

#include <cstdint>

namespace kvr {

// The code point at *index, with *index moved past it; -1 (index unchanged) on
// a bad, cut-off or missing sequence.
std::int32_t utf8_decodeNext(const std::uint8_t* bytes, std::uint16_t* index, std::uint16_t end);

// Writes c at *index and moves past it; -1 when it does not fit. Code points of
// 0x200000 and above write nothing and return 0.
int utf8_encode(std::uint32_t c, std::uint8_t* buffer, std::uint16_t* index, std::uint16_t end);

}  // namespace kvr
