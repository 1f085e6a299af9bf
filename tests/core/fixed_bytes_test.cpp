#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/bytes.h"
#include "core/fixed.h"

namespace kvr {
namespace {

TEST(NumericHelpers, SaturatingFloatToInt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    std::int16_t s16;
    std::uint16_t u16;
    std::int32_t s32;
  };
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {1.9, 1, 1, 1},
      {-1.9, -1, 0, -1},
      {40000.0, 32767, 40000, 40000},
      {-40000.0, -32768, 0, -40000},
      {1e12, 32767, 65535, 2147483647},
      {-1e12, -32768, 0, -2147483647 - 1},
      {nan, 0, 0, 0},
      {INFINITY, 32767, 65535, 2147483647},
      {-INFINITY, -32768, 0, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(satTrunc<std::int16_t>(c.x), c.s16) << c.x;
    EXPECT_EQ(satTrunc<std::uint16_t>(c.x), c.u16) << c.x;
    EXPECT_EQ(satTrunc<std::int32_t>(c.x), c.s32) << c.x;
  }
  EXPECT_EQ(satRound<std::int32_t>(2.5), 3);
  EXPECT_EQ(satRound<std::int32_t>(-2.5), -2);
  EXPECT_EQ(satRound<std::int32_t>(-2.6), -3);
}

TEST(NumericHelpers, Log32) {
  EXPECT_EQ(log32(1.0), 0);
  EXPECT_EQ(log32(0.0), 0);
  EXPECT_EQ(log32(-3.0), 0);
  EXPECT_EQ(log32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(log32(2.0), 22);     // 32 ln 2 = 22.18
  EXPECT_EQ(log32(0.5), -22);    // -22.18 + 0.5 -> floor -21.68 = -22
  EXPECT_EQ(log32(M_E), 32);
  EXPECT_EQ(log32(1e-300), -22105);  // 32 ln 1e-300 = -22104.8; floor(-22104.3)
  EXPECT_EQ(scale32(1.5), 48);
  EXPECT_EQ(scale32(-0.01), 0);
}

TEST(NumericHelpers, NarrowingAndWrapping) {
  EXPECT_EQ(sat16(40000), 32767);
  EXPECT_EQ(sat16(-40000), -32768);
  EXPECT_EQ(satSym16(-40000), -32767);
  EXPECT_EQ(satSym16(-32768), -32767);
  EXPECT_EQ(satSym16(123), 123);
  EXPECT_EQ((satNarrow<std::uint16_t>(-5)), 0);
  EXPECT_EQ((satNarrow<std::uint16_t>(70000u)), 65535);
  EXPECT_EQ((satNarrow<std::int16_t>(std::uint32_t{4000000000u})), 32767);
  EXPECT_EQ((satNarrow<std::uint8_t>(std::int64_t{255})), 255);
  EXPECT_EQ(wrapAdd32(2147483647, 1), -2147483647 - 1);
  EXPECT_EQ(wrapSub32(-2147483647 - 1, 1), 2147483647);
  EXPECT_EQ(wrapMul32(65536, 65536), 0);
  EXPECT_EQ(wrapMul32(-3, 5), -15);
  EXPECT_EQ(asr32(-5, 1), -3);
  EXPECT_EQ(mulShift(4096, 32767, 15), 4095);  // Q12 x Q15 >> 15 = Q12
  EXPECT_EQ(satAdd16(30000, 30000), 32767);
}

TEST(ByteOrder, BigAndLittleEndian) {
  std::uint8_t b[8];
  putBE16(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(getBE16(b), 0x1234);
  putBE32(b, 0xDEADBEEF);
  EXPECT_EQ(b[0], 0xDE);
  EXPECT_EQ(b[3], 0xEF);
  EXPECT_EQ(getBE32(b), 0xDEADBEEFu);
  putBE64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(getBE64(b), 0x0102030405060708ull);
  putLE32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(getLE32(b), 0x11223344u);
  putLEf32(b, 1.5f);
  EXPECT_EQ(getLEf32(b), 1.5f);
  putBE32(b, 0x3FC00000);
  EXPECT_EQ(getBEf32(b), 1.5f);
}

TEST(ByteOrder, ReaderNeverRunsPastItsEnd) {
  const std::uint8_t data[5] = {0, 0, 0, 7, 9};
  ByteReader r{data, sizeof data, 0};
  std::uint32_t v = 0;
  EXPECT_TRUE(r.be32(v));
  EXPECT_EQ(v, 7u);
  std::uint16_t s = 0;
  EXPECT_FALSE(r.be16(s));  // one byte left
  EXPECT_EQ(r.pos, 4u);
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.skip(1));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.take(~std::uint64_t{0}), nullptr);
  std::uint8_t out[3];
  ByteWriter w{out, sizeof out, 0};
  EXPECT_TRUE(w.be16(0xABCD));
  EXPECT_FALSE(w.be16(1));
  EXPECT_TRUE(w.u8(5));
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[2], 5);
}

}  // namespace
}  // namespace kvr
