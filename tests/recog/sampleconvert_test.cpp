/*
 * Streams samples through kvrRecogSampleConvert and compares the output with a converter driven
 * directly, which must agree sample for sample. The recogniser caches its converter between calls,
 * so a stream may arrive in pieces; a call with zero samples and a valid pointer flushes the rest
 * and ends the stream. The cached converter is replaced when the input rate changes, and it is
 * freed when a call fails or the recogniser is destroyed. The fixture's convert() makes one such
 * call, checks the buffer it gets back and frees it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "acoustic/resample.h"
#include "core/heap.h"
#include "kvr.h"
#include "platform/platform.h"
#include "recog/recog.h"
#include "support/model_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using Samples = std::vector<std::int16_t>;

// A sine of n samples with amplitude 15000, well inside the 16-bit range, so the rounding before
// the cast cannot overflow.
Samples tone(double hz, std::uint32_t rate, std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(std::lround(15000.0 * std::sin(2.0 * std::numbers::pi * hz * i / rate)));
  return s;
}

class SampleConvert : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }

  // One call; the samples it returned are appended to `into`.
  int convert(kvrRecog_t* r, std::uint32_t rate, const std::int16_t* in, std::uint64_t n, Samples* into = nullptr) {
    // Both outputs start with values a call would not return for an empty result, so the check
    // below shows that a successful call wrote them even when no samples were ready.
    int16_t* out = reinterpret_cast<int16_t*>(std::uintptr_t{0x1});
    uint64_t count = 77;
    const int rc = kvrRecogSampleConvert(s, r, rate, in, n, &out, &count);
    if (rc == 1) {
      EXPECT_EQ(out == nullptr, count == 0) << "a buffer comes exactly when there are samples";
      if (into && out) into->insert(into->end(), out, out + count);
      kvrFree(out);
    }
    return rc;
  }

  std::string error() const { return kvrGetLastError(s); }
  kvrSession_t* s = nullptr;
};

// The same stream straight through a converter of its own.
Samples reference(std::uint64_t outRate, std::uint32_t inRate, const Samples& in) {
  // The whole input goes in at once and is then flushed, so equality with the recogniser's output
  // also shows that cutting the stream into pieces changes nothing.
  SampleRateConverter* c = createRateConverter(outRate, inRate);
  std::uint64_t n = 0, m = 0;
  std::int16_t* a = rateConverterProcess(c, in.data(), in.size(), &n);
  std::int16_t* b = rateConverterFlush(c, &m);
  Samples out(a, a + n);
  out.insert(out.end(), b, b + m);
  DBFree(a);
  DBFree(b);
  freeRateConverter(&c);
  return out;
}

TEST_F(SampleConvert, ConvertsAStreamInPiecesToTheRecognisersRate) {
  kvrRecog_t* r = kvrRecogCreateStub(s, 16000);
  const Samples x = tone(1000.0, 8000, 4000);
  Samples y;
  // Pieces of 333 do not divide 4000: twelve full ones cover 3996 samples and the last has 4. From
  // 8 to 16 kHz the count doubles, hence 8000 after the flush.
  for (std::size_t at = 0; at < x.size(); at += 333)
    ASSERT_EQ(convert(r, 8000, x.data() + at, std::min<std::size_t>(333, x.size() - at), &y), 1);
  ASSERT_EQ(convert(r, 8000, x.data(), 0, &y), 1);  // flush
  EXPECT_EQ(y.size(), 8000u);
  EXPECT_EQ(y, reference(16000, 8000, x));
  // The flush started a new stream: the same input gives the same output.
  Samples again;
  ASSERT_EQ(convert(r, 8000, x.data(), x.size(), &again), 1);
  ASSERT_EQ(convert(r, 8000, x.data(), 0, &again), 1);
  EXPECT_EQ(again, y);
  kvrRecogDestroy(r);
}

TEST_F(SampleConvert, NothingReadyYetIsSuccessWithoutABuffer) {
  kvrRecog_t* r = kvrRecogCreateStub(s, 16000);
  const Samples x = tone(440.0, 16000, 10);
  Samples y;
  EXPECT_EQ(convert(r, 16000, x.data(), x.size(), &y), 1);
  EXPECT_TRUE(y.empty());
  ASSERT_NE(r->rateConverter, nullptr);
  // The count includes 81 positions that were filled before the first sample arrived. Ten new
  // samples are not enough to produce output, so they wait here for the next call.
  EXPECT_EQ(r->rateConverter->buffered, 81u + 10u);
  kvrRecogDestroy(r);
}

TEST_F(SampleConvert, ANewInputRateRebuildsTheConverter) {
  kvrRecog_t* r = kvrRecogCreateStub(s, 16000);
  const Samples a = tone(1000.0, 8000, 1000), b = tone(1000.0, 11025, 3000);
  // This 8 kHz stream is left without a flush on purpose, so samples are still held in the
  // converter when the rate changes. They must be discarded and not appear at the head of the
  // 11025 Hz output.
  ASSERT_EQ(convert(r, 8000, a.data(), a.size()), 1);
  ASSERT_EQ(r->rateConverter->inputRate, 8000u);
  Samples y;
  ASSERT_EQ(convert(r, 11025, b.data(), b.size(), &y), 1);
  ASSERT_EQ(convert(r, 11025, b.data(), 0, &y), 1);
  EXPECT_EQ(r->rateConverter->inputRate, 11025u);
  EXPECT_EQ(y, reference(16000, 11025, b)) << "nothing of the 8 kHz stream carries over";
  kvrRecogDestroy(r);
}

TEST_F(SampleConvert, RecogniserFromAModelFileConvertsAndFreesItsConverter) {
  // Taken before the recogniser exists, so any block that it or its converter failed to free would
  // show in the comparison at the end.
  const std::int64_t before = plat_allocStats().liveBlocks;
  kvrtest::TempDir dir;
  ASSERT_TRUE(kvrtest::standardModel().write(dir.file("model.bin")));
  kvrRecog_t* r = kvrRecogCreateFromFile(s, dir.file("model.bin").c_str(), 1600, 0, 0);
  ASSERT_NE(r, nullptr) << error();
  ASSERT_EQ(r->modelInfo->sampleRate, 16000u);
  // A quarter of a second, 11025 samples, which makes 16000 / 4 = 4000 at the recogniser's rate.
  const Samples x = tone(1000.0, 44100, 44100 / 4);
  Samples y;
  ASSERT_EQ(convert(r, 44100, x.data(), x.size(), &y), 1);
  ASSERT_EQ(convert(r, 44100, x.data(), 0, &y), 1);
  EXPECT_EQ(y.size(), 4000u);
  EXPECT_EQ(y, reference(16000, 44100, x));
  ASSERT_EQ(convert(r, 44100, x.data(), 100), 1);  // leave one cached
  kvrRecogDestroy(r);
  EXPECT_EQ(plat_allocStats().liveBlocks, before) << "destruction frees the cached converter";
}

// Each row must return 0, leave the output pointer null and leave no converter behind. The two
// rows with a null sample pointer also expect a text, and a flush is no exception: it needs a
// valid pointer although its count is 0.
TEST_F(SampleConvert, FailuresFreeTheConverterAndOnlyAMissingBufferSaysSo) {
  const Samples x = tone(1000.0, 8000, 1000);
  int16_t* out = nullptr;
  uint64_t count = 0;
  struct Case {
    const char* what;
    std::uint64_t recogRate;
    std::function<int(kvrRecog_t*)> call;
    const char* text;  // the session text after the call ("" when none is written)
  };
  const Case cases[] = {
      {"no session", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(nullptr, r, 8000, x.data(), x.size(), &out, &count); }, ""},
      {"no output pointer", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 8000, x.data(), x.size(), nullptr, &count); }, ""},
      {"no output count", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 8000, x.data(), x.size(), &out, nullptr); }, ""},
      {"input rate 0", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 0, x.data(), x.size(), &out, &count); }, ""},
      {"no samples", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 8000, nullptr, x.size(), &out, &count); },
       "kvrRecogSampleConvert failed: invalid input buffer"},
      {"no samples for a flush", 16000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 8000, nullptr, 0, &out, &count); },
       "kvrRecogSampleConvert failed: invalid input buffer"},
      {"1944 taps per phase", 8000,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 96000, x.data(), x.size(), &out, &count); }, ""},
      {"recogniser without a rate", 0,
       [&](kvrRecog_t* r) { return kvrRecogSampleConvert(s, r, 8000, x.data(), x.size(), &out, &count); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A stub refuses 0 Hz; the recogniser without a rate is one changed by hand.
    kvrRecog_t* r = kvrRecogCreateStub(s, c.recogRate ? c.recogRate : 16000);
    ASSERT_NE(r, nullptr);
    if (c.recogRate == 0) r->modelInfo->sampleRate = 0;
    // Rows at 16000 Hz first convert something, so that there is a cached converter for the
    // failing call to free. The other two rows start without one.
    if (c.recogRate == 16000) {
      ASSERT_EQ(convert(r, 8000, x.data(), x.size()), 1);
      ASSERT_NE(r->rateConverter, nullptr);
    }
    kvrResetLastError(s);
    out = nullptr;
    count = 0;
    EXPECT_EQ(c.call(r), 0);
    EXPECT_EQ(r->rateConverter, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(error(), c.text);
    kvrRecogDestroy(r);
  }
  // Without a recogniser there is nothing to convert with or free.
  kvrResetLastError(s);
  // Without a recogniser the call fails silently, yet a null sample pointer still gets its text,
  // so that check does not depend on the recogniser.
  EXPECT_EQ(kvrRecogSampleConvert(s, nullptr, 8000, x.data(), x.size(), &out, &count), 0);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(kvrRecogSampleConvert(s, nullptr, 8000, nullptr, x.size(), &out, &count), 0);
  EXPECT_EQ(error(), "kvrRecogSampleConvert failed: invalid input buffer");
}

}  // namespace
}  // namespace kvr
