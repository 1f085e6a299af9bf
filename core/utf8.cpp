/*
 * Converts between code points and UTF-8 bytes, one character per call, with the caller's index as
 * the only state carried between calls. Both directions check the remaining space before touching
 * the buffer and move the index only on success.
 */
#include "core/utf8.h"

namespace kvr {

std::int32_t utf8_decodeNext(const std::uint8_t* bytes, std::uint16_t* index, std::uint16_t end) {
  if (!index) return -1;
  const int avail = static_cast<int>(end) - static_cast<int>(*index);
  if (avail <= 0) return -1;
  const std::uint8_t* p = bytes + *index;
  const std::uint8_t b = p[0];
  if (b < 0x80) {
    *index += 1;
    return b;
  }
  int len;
  std::uint32_t cp;
  // Each mask covers the length bits and the zero after them, so at most one test matches. E2 82
  // AC starts with cp 2, then becomes 0x82 and finally 0x20AC.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  } else if ((b & 0xFC) == 0xF8) {
    len = 5, cp = b & 0x03;
  } else if ((b & 0xFE) == 0xFC) {
    len = 6, cp = b & 0x01;
  } else {
    return -1;  // lone continuation byte, 0xFE or 0xFF
  }
  if (avail < len) return -1;
  for (int i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  *index = static_cast<std::uint16_t>(*index + len);
  // Six bytes carry at most 31 bits, so the result is never negative and cannot be mistaken for
  // -1.
  return static_cast<std::int32_t>(cp);
}

int utf8_encode(std::uint32_t c, std::uint8_t* buffer, std::uint16_t* index, std::uint16_t end) {
  if (!index) return -1;
  const int room = static_cast<int>(end) - static_cast<int>(*index);
  // Bytes are staged here so that a character that does not fit leaves the buffer unchanged.
  std::uint8_t out[4];
  int n;
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    n = 1;
  } else if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 3;
  } else if (c < 0x200000) {
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 4;
  } else {
    // Returns before the room check, so even a full buffer gives 0 here.
    return 0;  // not encodable in four bytes: skipped
  }
  if (room < n) return -1;
  for (int i = 0; i < n; ++i) buffer[*index + i] = out[i];
  *index = static_cast<std::uint16_t>(*index + n);
  return 0;
}

}  // namespace kvr
