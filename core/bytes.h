// Byte order and the bounded byte reader/writer. Every number in the engine's
// files is big-endian; a few "raw" payloads are little-endian. Nothing reads
// past what a reader holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvr {

// The value is built with shifts, so the result does not depend on the host's byte order and p
// needs no alignment: bytes 12 34 give 0x1234. The caller must guarantee that two bytes are
// readable.
inline std::uint16_t getBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t getBE32(const std::uint8_t* p) {
  // Each shifted byte is widened to 32 unsigned bits first; left as a promoted int, a leading byte
  // of 0x80 or more would be shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t getBE64(const std::uint8_t* p) {
  // The word at the lower address supplies the upper 32 bits.
  return (std::uint64_t{getBE32(p)} << 32) | getBE32(p + 4);
}
inline std::uint16_t getLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
// Reinterprets the bit pattern instead of converting a number: bytes 00 00 80 3F load as
// 0x3F800000, which is 1.0f.
inline float getLEf32(const std::uint8_t* p) { return std::bit_cast<float>(getLE32(p)); }
inline float getBEf32(const std::uint8_t* p) { return std::bit_cast<float>(getBE32(p)); }

inline void putBE16(std::uint8_t* p, std::uint16_t v) {
  // The casts keep the low eight bits, so 0x1234 is stored as 12, then 34.
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void putBE64(std::uint8_t* p, std::uint64_t v) {
  putBE32(p, static_cast<std::uint32_t>(v >> 32));
  putBE32(p + 4, static_cast<std::uint32_t>(v));
}
inline void putLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void putLEf32(std::uint8_t* p, float v) { putLE32(p, std::bit_cast<std::uint32_t>(v)); }

// Reads from a buffer of known size; every read checks what remains and fails
// (returns false, reads nothing) rather than running past the end.
struct ByteReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Must stay at or below size: remaining() subtracts unsigned values and would wrap to a huge
  // count otherwise.
  std::size_t pos = 0;

  std::size_t remaining() const { return size - pos; }
  // Compares with what is left rather than computing pos + n, which could wrap for a huge n and
  // pass. Once this holds, narrowing n to size_t loses nothing.
  bool has(std::uint64_t n) const { return n <= remaining(); }
  // Returns a pointer into the buffer, not a copy, so it lives only as long as the buffer does.
  // The typed reads below go through here, and a failed one leaves both pos and its output
  // untouched.
  const std::uint8_t* take(std::uint64_t n) {
    if (!has(n)) return nullptr;
    const std::uint8_t* p = data + pos;
    pos += static_cast<std::size_t>(n);
    return p;
  }
  bool skip(std::uint64_t n) {
    if (!has(n)) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  bool u8(std::uint8_t& v) {
    const std::uint8_t* p = take(1);
    if (!p) return false;
    v = p[0];
    return true;
  }
  bool be16(std::uint16_t& v) {
    const std::uint8_t* p = take(2);
    if (!p) return false;
    v = getBE16(p);
    return true;
  }
  bool be32(std::uint32_t& v) {
    const std::uint8_t* p = take(4);
    if (!p) return false;
    v = getBE32(p);
    return true;
  }
  bool be64(std::uint64_t& v) {
    const std::uint8_t* p = take(8);
    if (!p) return false;
    v = getBE64(p);
    return true;
  }
};

// Writes into a buffer of known capacity; a write that would not fit fails.
struct ByteWriter {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  std::size_t remaining() const { return size - pos; }
  // Hands out the next n bytes and advances at once; the caller must then fill all of them, since
  // nothing here does.
  std::uint8_t* reserve(std::uint64_t n) {
    if (n > remaining()) return nullptr;
    std::uint8_t* p = data + pos;
    pos += static_cast<std::size_t>(n);
    return p;
  }
  bool bytes(const void* src, std::uint64_t n) {
    std::uint8_t* p = reserve(n);
    if (!p) return false;
    // A zero-length write may come with a null src, which memcpy does not accept even for zero
    // bytes.
    if (n) std::memcpy(p, src, static_cast<std::size_t>(n));
    return true;
  }
  bool u8(std::uint8_t v) { return bytes(&v, 1); }
  bool be16(std::uint16_t v) {
    std::uint8_t* p = reserve(2);
    if (!p) return false;
    putBE16(p, v);
    return true;
  }
  bool be32(std::uint32_t v) {
    std::uint8_t* p = reserve(4);
    if (!p) return false;
    putBE32(p, v);
    return true;
  }
  bool be64(std::uint64_t v) {
    std::uint8_t* p = reserve(8);
    if (!p) return false;
    putBE64(p, v);
    return true;
  }
};

}  // namespace kvr
