/*
 * Checks the G.721 coder, which turns each 16-bit sample into a 4-bit code, at three levels: the
 * reset state and fmult arithmetic, single codes, and whole buffers. Encoder and decoder each
 * adapt a G721State as they go, so a code has a meaning only after the codes before it, and both
 * sides must start from the same reset. The buffer functions do that reset on every call and
 * return heap blocks that the tests release with DBFree. Signal-to-noise ratios on synthetic and
 * spoken signals then cover the quality of the full round trip.
 */
#include "acoustic/g721.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "core/heap.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// Two samples share a byte, so an odd input comes back one sample longer. x must not be empty,
// since both buffer functions return null for no data.
Samples roundTrip(const Samples& x) {
  std::uint64_t nBytes = 0, n = 0;
  std::uint8_t* enc = g721_encodeBuffer(x.data(), x.size(), &nBytes);
  std::int16_t* dec = g721_decodeBuffer(enc, nBytes, &n);
  Samples y(dec, dec + n);
  DBFree(enc);
  DBFree(dec);
  return y;
}

// Runs over the length of x, so y must be at least as long; extra samples in y are ignored.
// Identical signals would divide by zero and give infinity.
double snrDb(const Samples& x, const Samples& y) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    signal += double(x[i]) * x[i];
    noise += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
  }
  return 10.0 * std::log10(signal / noise);
}

TEST(G721, FreshStateIsTheStandardsReset) {
  G721State s;
  // Fills the state with a nonzero pattern first, so a field that g721_initState leaves alone
  // cannot pass as 0 by luck.
  std::memset(&s, 0x5A, sizeof s);
  g721_initState(&s);
  // 34816 is 544 << 6: the slow scale factor starts at the same value as yu, with six more
  // fractional bits.
  EXPECT_EQ(s.yl, 34816);
  EXPECT_EQ(s.yu, 544);
  EXPECT_EQ(s.dms, 0);
  EXPECT_EQ(s.dml, 0);
  EXPECT_EQ(s.ap, 0);
  EXPECT_EQ(s.td, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.a[i], 0);
    EXPECT_EQ(s.pk[i], 0);
    // 32 is zero in the floating form used by fmult: exponent 0 with mantissa 32. A plain 0 would
    // have no leading mantissa bit.
    EXPECT_EQ(s.sr[i], 32);
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.b[i], 0);
    EXPECT_EQ(s.dq[i], 32);
  }
}

TEST(G721, FmultHandComputed) {
  // 1000 in floating form: exponent 10, mantissa (1000 << 6) >> 10 = 62 -> 702;
  // negative: 702 - 0x400. an = 4096 is a coefficient of 1.0 (>> 2).
  EXPECT_EQ(g721_fmult(4096, 702), 2032);
  // The result has one more fractional bit than the sample, so 1.0 times 1000 gives about 2000.
  // The 6-bit mantissa and its rounding account for the rest.
  EXPECT_EQ(g721_fmult(-4096, 702), -2032);
  EXPECT_EQ(g721_fmult(4096, 702 - 0x400), -2032);
  EXPECT_EQ(g721_fmult(0, 32), 0);
  G721State s;
  g721_initState(&s);
  // All six b coefficients are 0 after the reset, so the prediction is 0 whatever the delay line
  // holds.
  EXPECT_EQ(g721_predictorZero(&s), 0);
}

TEST(G721, FirstCodesFromAFreshStateAreHandComputed) {
  // From the reset: estimate 0, step size 544. 1000 >> 2 = 250 has log
  // 7 * 128 + 122 = 1018, minus 544 >> 2 = 882: above every decision level -> code 7.
  const Samples plus{1000}, minus{-1000}, silence(64, 0);
  // A single sample fills only the low nibble; the high one stays 0, hence 0x07 and 0x08. Code 8
  // is the 4-bit complement of 7, the same magnitude with a negative sign.
  std::uint64_t n = 0;
  std::uint8_t* b = g721_encodeBuffer(plus.data(), 1, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(b[0], 0x07);
  DBFree(b);
  b = g721_encodeBuffer(minus.data(), 1, &n);
  EXPECT_EQ(b[0], 0x08);
  DBFree(b);
  // A zero difference codes as 15 (the complement of 0), and silence stays there.
  b = g721_encodeBuffer(silence.data(), silence.size(), &n);
  ASSERT_EQ(n, 32u);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(b[i], 0xFF) << i;
  DBFree(b);

  // Code 7 reconstructs log 425 + 136 = 561: (177 << 7) >> 10 = 22, shifted left by 2.
  G721State s;
  // Decoding a code adapts the state, so each of these checks needs its own reset; a second code 7
  // in a row would not give 88 again.
  g721_initState(&s);
  EXPECT_EQ(g721_decodeCode(7, &s), 88);
  g721_initState(&s);
  EXPECT_EQ(g721_decodeCode(8, &s), -88);
  g721_initState(&s);
  EXPECT_EQ(g721_decodeCode(0x17, &s), 88);  // bits above the nibble are ignored
}

TEST(G721, LowNibbleIsTheFirstSampleOfEachByte) {
  // After code 7 the step size is 697 and the estimate still 0, so code 8
  // reconstructs -26 (log 425 + 174 = 599 -> (215 << 7) >> 10).
  const std::uint8_t a[] = {0x87}, b[] = {0x78};
  std::uint64_t n = 0;
  std::int16_t* out = g721_decodeBuffer(a, 1, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0], 88);
  EXPECT_EQ(out[1], -104);
  DBFree(out);
  out = g721_decodeBuffer(b, 1, &n);
  EXPECT_EQ(out[0], -88);
  EXPECT_EQ(out[1], 104);
  DBFree(out);
}

TEST(G721, BuffersPackCodesInSampleOrderWithAFreshStateEach) {
  std::mt19937 rng(721);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  Samples x(101);
  for (auto& v : x) v = static_cast<std::int16_t>(dist(rng));

  std::uint64_t n = 0;
  std::uint8_t* enc = g721_encodeBuffer(x.data(), x.size(), &n);
  ASSERT_EQ(n, 51u);
  G721State s;
  g721_initState(&s);
  // One state is carried through all samples, as the buffer function must do internally. A reset
  // or skipped sample in between would make the codes drift apart from there on.
  for (std::size_t i = 0; i < x.size(); ++i) {
    const int code = g721_encodeSample(x[i], &s);
    const int packed = i % 2 == 0 ? enc[i / 2] & 0x0F : enc[i / 2] >> 4;
    ASSERT_EQ(packed, code) << "sample " << i << " seed 721";
  }
  EXPECT_EQ(enc[50] >> 4, 0) << "odd count leaves the last high nibble 0";

  // A second buffer codes the same way: nothing carries over.
  std::uint64_t n2 = 0;
  std::uint8_t* again = g721_encodeBuffer(x.data(), x.size(), &n2);
  EXPECT_EQ(std::memcmp(enc, again, n), 0);

  std::uint64_t count = 0;
  std::int16_t* dec = g721_decodeBuffer(enc, n, &count);
  // The decoder cannot tell the padding nibble from a real code 0, so 51 bytes give 102 samples
  // for the 101 encoded. A caller that needs the exact length has to keep it separately.
  ASSERT_EQ(count, 102u);
  g721_initState(&s);
  for (std::uint64_t i = 0; i < count; ++i) {
    const int code = i % 2 == 0 ? enc[i / 2] & 0x0F : enc[i / 2] >> 4;
    ASSERT_EQ(dec[i], g721_decodeCode(code, &s)) << i;
  }
  DBFree(enc);
  DBFree(again);
  DBFree(dec);

  const Samples five{100, 200, 300, 400, 500};
  enc = g721_encodeBuffer(five.data(), five.size(), &n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(enc[2] & 0xF0, 0);
  DBFree(enc);
}

TEST(G721, EmptyBuffersGiveNothing) {
  // 99 shows that the count is written even though no buffer is returned. There is nothing to free
  // in this case.
  std::uint64_t n = 99;
  EXPECT_EQ(g721_encodeBuffer(nullptr, 0, &n), nullptr);
  EXPECT_EQ(n, 0u);
  n = 99;
  const std::uint8_t b[1] = {0};
  EXPECT_EQ(g721_decodeBuffer(b, 0, &n), nullptr);
  EXPECT_EQ(n, 0u);
}

// A voiced, vowel-like signal: harmonics of a gliding pitch under formant
// peaks, with a syllable-rate envelope.
Samples syntheticVoice(double rate, double seconds) {
  Samples x(static_cast<std::size_t>(rate * seconds));
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = i / rate;
    const double f0 = 110 + 20 * std::sin(2 * pi * 1.5 * t);
    const double env = 0.5 + 0.5 * std::sin(2 * pi * 3 * t);
    double v = 0;
    // Harmonics stop at 3800 Hz, below the 4000 Hz limit of an 8 kHz signal, so none of them fold
    // back.
    for (int h = 1; h * f0 < 3800; ++h) {
      const double fh = h * f0;
      // The constant 0.05 keeps harmonics between the peaks from vanishing.
      const double amp = std::exp(-std::pow((fh - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((fh - 1200) / 400, 2)) +
                         0.3 * std::exp(-std::pow((fh - 2500) / 500, 2)) + 0.05;
      // The offset of h radians gives each harmonic its own phase; otherwise all of them would
      // start together from zero.
      v += amp * std::sin(2 * pi * fh * t + h);
    }
    x[i] = static_cast<std::int16_t>(std::lround(env * 3000 * v));
  }
  return x;
}

TEST(G721, KeepsAHighSnrOnAVoicedSignal) {
  const Samples x8 = syntheticVoice(8000, 2.0);
  const Samples y8 = roundTrip(x8);
  ASSERT_EQ(y8.size(), x8.size());
  EXPECT_GT(snrDb(x8, y8), 14.0);
  // The coder is not told the sample rate. At 16 kHz neighbouring samples lie closer together and
  // are easier to predict, so the bound is higher.
  const Samples x16 = syntheticVoice(16000, 2.0);
  EXPECT_GT(snrDb(x16, roundTrip(x16)), 15.0);
}

TEST(G721, KeepsAHighSnrOnSynthesisedSpeech) {
  // A missing tool fails the test instead of skipping it.
  ASSERT_TRUE(kvrtest::haveEspeak()) << "espeak-ng is missing (scripts/setup installs it)";
  ASSERT_TRUE(kvrtest::haveSox()) << "sox is missing (scripts/setup installs it)";
  kvrtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(kvrtest::run("espeak-ng -w '" + dir.file("speech.wav") +
                           "' 'The quick brown fox jumps over the lazy dog. Seven recognisers spot the phrase.'"));
  for (const int rate : {8000, 16000}) {
    const std::string path = dir.file("speech" + std::to_string(rate) + ".wav");
    // -D turns off sox's dither, which would add random noise and make the measured ratio vary
    // between runs.
    ASSERT_TRUE(kvrtest::run("sox -D '" + dir.file("speech.wav") + "' -r " + std::to_string(rate) + " -b 16 '" +
                             path + "'"));
    const kvrtest::WaveRead w = kvrtest::readWaveFile(path);
    ASSERT_EQ(w.rc, 0) << w.text;
    ASSERT_EQ(w.rate, static_cast<std::uint32_t>(rate));
    // More than one second of audio must arrive, so a truncated file cannot pass as speech.
    ASSERT_GT(w.samples.size(), static_cast<std::size_t>(rate));
    const Samples y = roundTrip(w.samples);
    ASSERT_GE(y.size(), w.samples.size());
    // Cuts off the extra sample that an odd count leaves at the end of y.
    EXPECT_GT(snrDb(w.samples, Samples(y.begin(), y.begin() + w.samples.size())), rate == 8000 ? 18.0 : 23.0)
        << rate;
  }
}

TEST(G721, DecodesArbitraryCodesWithinRange) {
  // Any code stream keeps the state in its ranges (UBSan watches the arithmetic).
  std::mt19937 rng(4321);
  std::vector<std::uint8_t> bytes(200000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Long runs of the largest codes push the predictor hardest.
  for (std::size_t i = 100000; i < 150000; ++i) bytes[i] = (i / 5000) % 2 ? 0x77 : 0x88;
  std::uint64_t n = 0;
  std::int16_t* out = g721_decodeBuffer(bytes.data(), bytes.size(), &n);
  ASSERT_EQ(n, 2 * bytes.size()) << "seed 4321";
  DBFree(out);
}

}  // namespace
}  // namespace kvr
