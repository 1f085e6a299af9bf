/*
 * Pins down the contracts of the error status and the UTF-8 coder with fixed vectors. Both coder
 * calls move a caller-owned index through a buffer and leave it in place on failure, so a scanning
 * loop must stop or step on by itself. Encoded output is fed back through the decoder to show that
 * the two agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errstatus.h"
#include "core/utf8.h"

namespace kvr {
namespace {

TEST(ErrorStatus, SetClearAndCut) {
  ErrorStatus st;
  ErrorStatus_set(&st, 5, "unknown phone %s", "zz");
  EXPECT_EQ(st.code, 5);
  EXPECT_STREQ(st.text, "unknown phone zz");
  std::string big(2000, 'q');
  ErrorStatus_set(&st, 7, "%s", big.c_str());
  // Text is cut to 1023 characters, so 2000 in leaves 1023; the code is stored regardless.
  EXPECT_EQ(std::string(st.text), big.substr(0, 1023));
  ErrorStatus_set(&st, 9, "%s", "");
  // An empty message still carries its code, so callers must test the code and not the text.
  EXPECT_EQ(st.code, 9);
  EXPECT_STREQ(st.text, "");
  ErrorStatus_clear(&st);
  EXPECT_EQ(st.code, 0);
  EXPECT_STREQ(st.text, "");
  EXPECT_EQ(ErrorStatus_set(nullptr, 1, "x"), 0);
}

struct DecodeCase {
  std::vector<std::uint8_t> bytes;
  std::int32_t cp;
  int advance;  // 0 when the index must stay put
};

TEST(Utf8, DecodeVectors) {
  const DecodeCase cases[] = {
      {{0x41}, 0x41, 1},
      {{0xC3, 0xA9}, 0xE9, 2},
      {{0xC3}, -1, 0},
      {{0xC3, 0x41}, -1, 0},
      {{0xE2, 0x82, 0xAC}, 0x20AC, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0x200000, 5},
      {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0x4000000, 6},
      {{0x80}, -1, 0},
      {{0xFE}, -1, 0},
      {{0xFF}, -1, 0},
      {{0xF0, 0x9F, 0x98}, -1, 0},
      {{0xC0, 0x80}, 0, 2},  // overlong forms are not rejected
      {{0xED, 0xA0, 0x80}, 0xD800, 3},  // nor surrogates
  };
  for (const auto& c : cases) {
    std::uint16_t idx = 0;
    EXPECT_EQ(utf8_decodeNext(c.bytes.data(), &idx, static_cast<std::uint16_t>(c.bytes.size())), c.cp);
    EXPECT_EQ(idx, c.advance);
  }
  std::uint8_t b[2] = {0x41, 0x42};
  std::uint16_t idx = 2;
  // An index equal to the length means no input is left, which gives the same -1 as malformed
  // bytes.
  EXPECT_EQ(utf8_decodeNext(b, &idx, 2), -1);
  EXPECT_EQ(utf8_decodeNext(b, nullptr, 2), -1);
}

TEST(Utf8, EncodeVectors) {
  struct Case {
    std::uint32_t cp;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {0x41, {0x41}},
      {0xE9, {0xC3, 0xA9}},
      {0x20AC, {0xE2, 0x82, 0xAC}},
      {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
      {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[8] = {};
    // Starting at 1 proves that writing begins at the index: the four bytes of 0x1F600 fill 1 to 4
    // and leave 5.
    std::uint16_t idx = 1;
    EXPECT_EQ(utf8_encode(c.cp, buf, &idx, 8), 0);
    EXPECT_EQ(idx, 1 + c.bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buf + 1, buf + idx), c.bytes);
    // Round trip through the decoder.
    std::uint16_t r = 1;
    // The limit is an end position counted from the buffer start, not a count of remaining bytes.
    EXPECT_EQ(utf8_decodeNext(buf, &r, idx), static_cast<std::int32_t>(c.cp));
  }
}

TEST(Utf8, EncodeRefusalsAndSkips) {
  std::uint8_t buf[4] = {9, 9, 9, 9};
  std::uint16_t idx = 2;
  EXPECT_EQ(utf8_encode(0x20AC, buf, &idx, 4), -1);  // needs 3, has 2
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(buf[2], 9);
  // Zero does not prove that bytes were written; only a moved index does.
  EXPECT_EQ(utf8_encode(0x200000, buf, &idx, 4), 0);  // not encodable: skipped
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(buf[2], 9);
  EXPECT_EQ(utf8_encode(0x41, buf, nullptr, 4), -1);
  // The 5-byte decode result is skipped by the encoder.
  const std::uint8_t five[] = {0xF8, 0x88, 0x80, 0x80, 0x80};
  std::uint16_t d = 0;
  // The second byte, 0x88, contributes 8 << 18 = 0x200000, one past the encoder's four-byte
  // maximum.
  std::int32_t cp = utf8_decodeNext(five, &d, 5);
  idx = 0;
  EXPECT_EQ(utf8_encode(static_cast<std::uint32_t>(cp), buf, &idx, 4), 0);
  EXPECT_EQ(idx, 0);
}

}  // namespace
}  // namespace kvr
