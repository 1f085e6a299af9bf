#include "acoustic/mfcc_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvr {
namespace {

constexpr std::int16_t kGuard = 0x5A5A;
constexpr int kGuards = 16;

// Q8 quarter-wave cosines as the front end builds them.
std::vector<std::int16_t> cosineTable(std::uint32_t n) {
  std::vector<std::int16_t> t(n / 4 + 1);
  for (std::uint32_t i = 0; i <= n / 4; ++i)
    t[i] = static_cast<std::int16_t>(std::lround(256.0 * std::cos(2.0 * 3.14159265358979323846 * i / n)));
  return t;
}

// Inputs that reach every stage decision: block-normalised frames (peak near
// 10921/2, as the front end feeds it), full-scale values that saturate, and
// small ones that never halve.
constexpr int kInputKinds = 8;
std::vector<std::int16_t> input(std::mt19937& rng, std::uint32_t n, int kind) {
  std::vector<std::int16_t> z(n);
  switch (kind) {
    case 0: {  // normalised noise
      std::uniform_int_distribution<int> d(-5460, 5460);
      for (auto& v : z) v = static_cast<std::int16_t>(d(rng));
      break;
    }
    case 1:  // full scale, either sign
      for (auto& v : z) v = rng() % 2 ? 32767 : -32768;
      break;
    case 2: {  // quiet
      std::uniform_int_distribution<int> d(-40, 40);
      for (auto& v : z) v = static_cast<std::int16_t>(d(rng));
      break;
    }
    case 3:  // an impulse
      z[2 * (rng() % (n / 2))] = static_cast<std::int16_t>(rng());
      break;
    case 4:  // a constant
      for (auto& v : z) v = -32768;
      break;
    case 5:  // full scale, alternating value by value
      for (std::uint32_t i = 0; i < n; ++i) z[i] = i % 2 ? 32767 : -32768;
      break;
    case 6:  // full scale, alternating point by point
      for (std::uint32_t i = 0; i < n; ++i) z[i] = (i / 2) % 2 ? -32768 : 32767;
      break;
    default:  // anything
      for (auto& v : z) v = static_cast<std::int16_t>(rng());
      break;
  }
  return z;
}

// Every form of the complex transform against the scalar reference, bit for
// bit with its halvings and final shift, on real and random twiddle tables;
// guard words after the buffer catch a stray write.
TEST(MfccFft, EveryFormEqualsTheReferenceBitForBit) {
  const MfccFftKernel* kernels = nullptr;
  const std::uint32_t count = MfccFft_kernels(&kernels);
  ASSERT_GE(count, 1u);
  EXPECT_STREQ(kernels[0].name, "c");
  const std::uint32_t seed = 4242;
  std::mt19937 rng(seed);
  for (std::uint32_t n = 8; n <= 8192; n *= 2) {  // 8192: beyond the vector forms' twiddle table
    for (int table = 0; table < 3; ++table) {
      std::vector<std::int16_t> tw = cosineTable(n);
      if (table == 1) {
        for (auto& v : tw) v = static_cast<std::int16_t>(static_cast<int>(rng() % 513) - 256);
      } else if (table == 2) {  // anything but -32768
        for (auto& v : tw) v = static_cast<std::int16_t>(static_cast<int>(rng() % 65535) - 32767);
      }
      for (int trial = 0; trial < 60; ++trial) {
        const int kind = trial % kInputKinds;
        SCOPED_TRACE("n " + std::to_string(n) + " table " + std::to_string(table) + " input " +
                     std::to_string(kind) + " trial " + std::to_string(trial) + " seed " + std::to_string(seed));
        const std::vector<std::int16_t> in = input(rng, n, kind);
        std::vector<std::int16_t> want(in);
        want.resize(n + kGuards, kGuard);
        int wantShift = -1;
        const int wantHalvings = MfccFft_complex_c(want.data(), n, tw.data(), &wantShift);
        for (std::uint32_t k = 0; k < count; ++k) {
          std::vector<std::int16_t> got(in);
          got.resize(n + kGuards, kGuard);
          int shift = -1;
          ASSERT_EQ(kernels[k].complex(got.data(), n, tw.data(), &shift), wantHalvings) << kernels[k].name;
          ASSERT_EQ(shift, wantShift) << kernels[k].name;
          ASSERT_EQ(got, want) << kernels[k].name;
        }
        std::vector<std::int16_t> picked(in);
        picked.resize(n + kGuards, kGuard);
        int shift = -1;
        ASSERT_EQ(MfccFft_complex(picked.data(), n, tw.data(), &shift), wantHalvings);
        ASSERT_EQ(picked, want);
      }
    }
  }
}

// The split into the power spectrum, every form against the reference on
// the same input (any the transform can give: any 16-bit values with the
// final shift, magnitudes up to 8192 without), bit for bit in the spectrum
// left in z and in the powers; guards after both buffers.
TEST(MfccFft, EverySplitEqualsTheReferenceBitForBit) {
  const MfccFftKernel* kernels = nullptr;
  const std::uint32_t count = MfccFft_kernels(&kernels);
  const std::uint32_t seed = 977;
  std::mt19937 rng(seed);
  for (std::uint32_t n = 8; n <= 8192; n *= 2) {
    for (int table = 0; table < 2; ++table) {
      std::vector<std::int16_t> tw = cosineTable(n);
      if (table == 1)  // anything but -32768
        for (auto& v : tw) v = static_cast<std::int16_t>(static_cast<int>(rng() % 65535) - 32767);
      for (int trial = 0; trial < 2 * kInputKinds; ++trial) {
        const int kind = trial % kInputKinds, finalShift = (trial / kInputKinds) % 2;
        SCOPED_TRACE("n " + std::to_string(n) + " table " + std::to_string(table) + " input " +
                     std::to_string(kind) + " final shift " + std::to_string(finalShift) + " seed " +
                     std::to_string(seed));
        std::vector<std::int16_t> in = input(rng, n, kind);
        // Without a final shift the transform leaves no magnitude above 8192.
        if (finalShift == 0)
          for (auto& v : in) v = static_cast<std::int16_t>(v / 4);
        in.resize(n + kGuards, kGuard);
        std::vector<std::int16_t> want(in);
        std::vector<std::uint32_t> wantPower(n / 2 + 1 + kGuards, 0xA5A5A5A5u);
        MfccFft_realPower_c(want.data(), n, tw.data(), finalShift, wantPower.data());
        for (std::uint32_t k = 0; k < count; ++k) {
          std::vector<std::int16_t> got(in);
          std::vector<std::uint32_t> power(n / 2 + 1 + kGuards, 0xA5A5A5A5u);
          kernels[k].realPower(got.data(), n, tw.data(), finalShift, power.data());
          ASSERT_EQ(got, want) << kernels[k].name;
          ASSERT_EQ(power, wantPower) << kernels[k].name;
        }
        std::vector<std::int16_t> picked(in);
        std::vector<std::uint32_t> power(n / 2 + 1 + kGuards, 0xA5A5A5A5u);
        MfccFft_realPower(picked.data(), n, tw.data(), finalShift, power.data());
        ASSERT_EQ(picked, want);
        ASSERT_EQ(power, wantPower);
      }
    }
  }
}

// A table holding -32768 (no cosine table does) is beyond the vector forms'
// 16-bit operands: the picked form is then the reference.
TEST(MfccFft, ATwiddleOfMinus32768FallsBackToTheReference) {
  const std::uint32_t n = 64;
  std::vector<std::int16_t> tw = cosineTable(n);
  tw[3] = -32768;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<std::int16_t> in = input(rng, n, kInputKinds - 1);
    std::vector<std::int16_t> want(in), got(in);
    int wantShift = -1, shift = -1;
    const int halvings = MfccFft_complex_c(want.data(), n, tw.data(), &wantShift);
    ASSERT_EQ(MfccFft_complex(got.data(), n, tw.data(), &shift), halvings);
    ASSERT_EQ(shift, wantShift);
    ASSERT_EQ(got, want);
    std::vector<std::uint32_t> wantPower(n / 2 + 1), power(n / 2 + 1);
    MfccFft_realPower_c(want.data(), n, tw.data(), wantShift, wantPower.data());
    MfccFft_realPower(got.data(), n, tw.data(), shift, power.data());
    ASSERT_EQ(got, want);
    ASSERT_EQ(power, wantPower);
  }
  // Wherever the value sits, and only then; its neighbours in value do not count.
  const MfccFftKernel* kernels = nullptr;
  const std::uint32_t forms = MfccFft_kernels(&kernels);
  const char* best = kernels[forms - 1].name;
  for (std::uint32_t size : {8u, 32u, 64u, 512u}) {
    std::vector<std::int16_t> table(size / 4 + 1);
    const std::int16_t near[] = {-32767, 0, -1, 32767, 1, -256};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = near[i % 6];
    EXPECT_STREQ(MfccFft_pick(table.data(), size)->name, best) << size;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const std::int16_t kept = table[i];
      table[i] = -32768;
      EXPECT_STREQ(MfccFft_pick(table.data(), size)->name, "c") << size << " at " << i;
      table[i] = kept;
    }
  }
}

}  // namespace
}  // namespace kvr
