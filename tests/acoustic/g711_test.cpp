#include "acoustic/g711.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio_fixtures.h"

namespace kvr {
namespace {

TEST(Ulaw, DecodesHandComputedCodes) {
  struct Case {
    std::uint8_t code;
    int linear;
  };
  // ~code: sign bit 7, exponent bits 4..6, mantissa bits 0..3; (((m << 3) + 132) << e) - 132.
  for (const Case c : {Case{0xFF, 0}, Case{0x7F, 0}, Case{0xFE, 8}, Case{0xF0, 120}, Case{0x70, -120},
                       Case{0xEF, 132}, Case{0xDF, 396}, Case{0x80, 32124}, Case{0x00, -32124},
                       Case{0x8F, 16764}, Case{0x0F, -16764}}) {
    EXPECT_EQ(ulawToLinear(c.code), c.linear) << std::hex << int(c.code);
  }
}

TEST(Ulaw, EncodesHandComputedSamples) {
  struct Case {
    int linear;
    std::uint8_t code;
  };
  for (const Case c : {Case{0, 0xFF}, Case{3, 0xFF}, Case{4, 0xFE}, Case{11, 0xFE}, Case{12, 0xFD}, Case{-1, 0x7F}, Case{120, 0xF0},
                       Case{32767, 0x80}, Case{32635, 0x80}, Case{-32767, 0x02}, Case{-32768, 0x02},
                       Case{-32124, 0x02}}) {
    EXPECT_EQ(linearToUlaw(static_cast<std::int16_t>(c.linear)), c.code) << c.linear;
  }
}

TEST(Ulaw, EveryCodeRoundTripsExceptTheSuppressedAndNegativeZero) {
  for (int code = 0; code < 256; ++code) {
    const std::uint8_t back = linearToUlaw(ulawToLinear(static_cast<std::uint8_t>(code)));
    // 0x00 is never written (0x02 takes its place); 0x7F decodes to 0, which encodes as 0xFF.
    const int want = code == 0x00 ? 0x02 : code == 0x7F ? 0xFF : code;
    EXPECT_EQ(back, want) << std::hex << code;
  }
}

TEST(Ulaw, EncoderNeverEmitsZeroAndStaysWithinHalfAStep) {
  int previous = -40000;
  for (int x = -32768; x <= 32767; ++x) {
    const std::uint8_t code = linearToUlaw(static_cast<std::int16_t>(x));
    ASSERT_NE(code, 0x00) << x;
    const int y = ulawToLinear(code);
    // The samples whose code would be 0x00 (magnitudes from 0x7C00 - 132 =
    // 31612 up, negative) get 0x02 instead; elsewhere the coder is monotonic
    // and, within the clip range, off by at most half a step of its segment
    // (steps are 8 << e in the 16-bit domain).
    if (x <= -31612) {
      ASSERT_EQ(code, 0x02) << x;
      continue;
    }
    ASSERT_GE(y, previous) << x;
    previous = y;
    if (std::abs(x) <= 32635) {
      const int e = ((~code) >> 4) & 7;
      ASSERT_LE(std::abs(y - x), 4 << e) << x;
    }
  }
}

// sox's own u-law decoder agrees on all 256 codes.
TEST(Ulaw, DecodesAsSoxDoes) {
  ASSERT_TRUE(kvrtest::haveSox()) << "sox is missing (scripts/setup installs it)";
  kvrtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  kvrtest::Bytes codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
  kvrtest::writeBytes(dir.file("all.ul"), codes);
  ASSERT_TRUE(kvrtest::run("sox -D -t raw -r 8000 -e mu-law -b 8 -c 1 '" + dir.file("all.ul") +
                           "' -t raw -e signed-integer -b 16 -L '" + dir.file("all.s16") + "'"));
  const std::vector<std::int16_t> sox = kvrtest::fromLe16(kvrtest::readBytes(dir.file("all.s16")));
  ASSERT_EQ(sox.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(ulawToLinear(static_cast<std::uint8_t>(i)), sox[i]) << std::hex << i;
}

}  // namespace
}  // namespace kvr
