#include "acoustic/mfcc_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvr {
namespace {

constexpr std::int16_t kGuard = 0x5A5A;
constexpr std::uint32_t kGuards = 16;

// Samples that reach every clamp: noise, full scale either way or
// alternating, the most negative value throughout, an impulse, quiet.
std::vector<std::int16_t> samples(std::mt19937& rng, std::uint32_t n, int kind) {
  std::vector<std::int16_t> x(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: x[i] = static_cast<std::int16_t>(rng()); break;
      case 1: x[i] = rng() % 2 ? 32767 : -32768; break;
      case 2: x[i] = i % 2 ? 32767 : -32768; break;
      case 3: x[i] = -32768; break;
      case 4: x[i] = i == n / 3 ? 32767 : 0; break;
      default: x[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 81) - 40); break;
    }
  }
  return x;
}
constexpr int kSampleKinds = 6;

// Windows: a Q15 Hamming window as the front end builds one, any 16-bit
// values (a file may hold those above 32767), and the largest throughout.
std::vector<std::uint16_t> windowTable(std::mt19937& rng, std::uint32_t L, int kind) {
  std::vector<std::uint16_t> w(L);
  for (std::uint32_t i = 0; i < L; ++i) {
    if (kind == 0)
      w[i] = static_cast<std::uint16_t>(
          std::lround(32767.0 * (0.54 - 0.46 * std::cos(2.0 * 3.14159265358979323846 * i / (L > 1 ? L - 1 : 1)))));
    else if (kind == 1)
      w[i] = static_cast<std::uint16_t>(rng());
    else
      w[i] = 65535;
  }
  return w;
}

// Every form against the reference on window lengths around the vector
// widths and the front end's own (200 and 400 samples), bit for bit in the
// values and the peak; guard words after z catch a stray write.
TEST(MfccWindow, EveryFormEqualsTheReferenceBitForBit) {
  const MfccWindowKernel* kernels = nullptr;
  const std::uint32_t count = MfccWindow_kernels(&kernels);
  ASSERT_GE(count, 1u);
  EXPECT_STREQ(kernels[0].name, "c");
  const std::uint32_t seed = 5150;
  std::mt19937 rng(seed);
  const std::uint32_t lengths[] = {1, 2, 3, 8, 9, 15, 16, 17, 18, 31, 33, 34, 200, 201, 400, 401, 1023};
  const std::int32_t befores[] = {0, -32768, 32767, 1234};
  for (std::uint32_t L : lengths) {
    for (int windowKind = 0; windowKind < 3; ++windowKind) {
      const std::vector<std::uint16_t> w = windowTable(rng, L, windowKind);
      for (int kind = 0; kind < kSampleKinds; ++kind) {
        for (std::int32_t before : befores) {
          SCOPED_TRACE("L " + std::to_string(L) + " window " + std::to_string(windowKind) + " samples " +
                       std::to_string(kind) + " before " + std::to_string(before) + " seed " + std::to_string(seed));
          const std::vector<std::int16_t> x = samples(rng, L, kind);
          std::vector<std::int16_t> want(L + kGuards, kGuard);
          const std::int32_t wantPeak = MfccWindow_emphasise_c(x.data(), before, w.data(), L, want.data());
          for (std::uint32_t k = 0; k < count; ++k) {
            std::vector<std::int16_t> got(L + kGuards, kGuard);
            ASSERT_EQ(kernels[k].emphasise(x.data(), before, w.data(), L, got.data()), wantPeak) << kernels[k].name;
            ASSERT_EQ(got, want) << kernels[k].name;
          }
        }
      }
    }
  }
}

// The reference itself, by hand: 0.97 of the sample before comes off (Q15,
// floored), the difference is clamped to +-32767, and the window's Q15 value
// keeps half of it (>> 16, floored); the second half reads the window
// backwards.
TEST(MfccWindow, TheReferenceEmphasisesClampsAndMirrors) {
  const std::int16_t x[] = {100, -32768, 32767, 0};
  const std::uint16_t w[] = {32768, 65535, 0, 0};  // read as 32768, 65535, 65535, 32768
  std::int16_t z[4] = {};
  const std::int32_t peak = MfccWindow_emphasise_c(x, -200, w, 4, z);
  // 100 + 194 (floor(-200 x 0.97) = -194); -32768 - 97 clamps; 32767 + 31785
  // clamps; 0 - 31784.
  EXPECT_EQ(z[0], (294 * 32768) >> 16);
  EXPECT_EQ(z[1], (-32767 * 65535) >> 16);
  EXPECT_EQ(z[2], (32767 * 65535) >> 16);
  EXPECT_EQ(z[3], (-31784 * 32768) >> 16);
  EXPECT_EQ(peak, 32767);  // z[1], floored to -32767
}

// The normalisation's shift, every form against the reference for every
// shift the block exponent gives (and beyond), on values that wrap.
TEST(MfccWindow, EveryScaleEqualsTheReferenceBitForBit) {
  const MfccWindowKernel* kernels = nullptr;
  const std::uint32_t count = MfccWindow_kernels(&kernels);
  std::mt19937 rng(77);
  const std::uint32_t lengths[] = {0, 1, 7, 8, 9, 17, 200, 401};
  for (std::uint32_t L : lengths) {
    for (int e = -16; e <= 16; ++e) {
      for (int kind = 0; kind < kSampleKinds; ++kind) {
        SCOPED_TRACE("L " + std::to_string(L) + " e " + std::to_string(e) + " samples " + std::to_string(kind));
        std::vector<std::int16_t> in = samples(rng, L, kind);
        in.resize(L + kGuards, kGuard);
        std::vector<std::int16_t> want(in);
        MfccWindow_scale_c(want.data(), L, e);
        for (std::uint32_t k = 0; k < count; ++k) {
          std::vector<std::int16_t> got(in);
          kernels[k].scale(got.data(), L, e);
          ASSERT_EQ(got, want) << kernels[k].name;
        }
      }
    }
  }
  std::int16_t z[3] = {-32768, 16384, -5};
  MfccWindow_scale_c(z, 3, 1);
  EXPECT_EQ(z[0], 0);  // wraps as int16 arithmetic does
  EXPECT_EQ(z[1], -32768);
  EXPECT_EQ(z[2], -10);
  MfccWindow_scale_c(z, 3, -2);
  EXPECT_EQ(z[2], -3);  // floored
}

}  // namespace
}  // namespace kvr
