/*
 * Drives the public C calls that read, save and play waves, with a session that keeps the text of
 * the last failure. Files are made in a scratch directory, either by riffWriteWave or chunk by
 * chunk from the RIFF helpers, and read back through load. Reading and saving return 1 on success
 * and 0 on failure, and the failure tests also look at the session's text and the number of live
 * heap blocks.
 */
#include "acoustic/wave_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acoustic/wave.h"
#include "audio_fixtures.h"
#include "core/heap.h"
#include "kvr.h"
#include "platform/platform.h"

namespace kvr {
namespace {

using kvrtest::Bytes;
using Samples = std::vector<std::int16_t>;

struct Session {
  kvrSession_t* s = kvrSessionCreate();
  ~Session() { kvrSessionDestroy(s); }
  std::string text() const { return kvrGetLastError(s); }
};

// What kvrWaveFromFile gave.
struct Loaded {
  int rc = -1;
  Samples samples;
  std::uint32_t rate = 0;
  bool nullOnFailure = true;
};

Loaded load(kvrSession_t* s, const char* path) {
  Loaded r;
  // Both outputs start as values that a failing call must not leave in place, so nullOnFailure
  // shows that the call itself cleared them. The pointer is no real buffer: it may be read or
  // freed only after a return of 1, once the call has replaced it.
  int16_t* samples = reinterpret_cast<int16_t*>(std::uintptr_t{0x1});
  uint64_t count = 12345;
  r.rc = kvrWaveFromFile(s, path, &samples, &count, &r.rate);
  if (r.rc == 1) {
    r.samples.assign(samples, samples + count);
    kvrFree(samples);
  } else {
    r.nullOnFailure = samples == nullptr && count == 0;
  }
  return r;
}

Samples ramp(std::size_t n) {
  Samples s(n);
  // Not a straight line: the cast keeps bits 16 to 31 of the product, which scatters the values
  // over the 16-bit range. s[0] is 0 and s[1] is 0x9E37, or -25033. The same n gives the same
  // samples again.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 2654435761u >> 16);
  return s;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this function but not the
// caller, which goes on to read the file.
void writeWith(const std::string& path, const Samples& s, std::uint32_t rate, std::uint16_t tag) {
  GS_String* err = GS_create();
  ASSERT_EQ(riffWriteWave(err, path.c_str(), s.data(), s.size(), rate, tag), 0) << err->text;
  GS_destroy(err);
}

TEST(WaveCalls, ReadsPcmUlawAndG721FilesAsWritten) {
  kvrtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Session session;
  Samples x = ramp(1001);  // odd: G.721 packs the last code alone
  x[0] = -32768, x[1] = 32767, x[2] = 0;

  writeWith(dir.file("pcm.wav"), x, 16000, kWaveFormatPcm);
  const Loaded pcm = load(session.s, dir.file("pcm.wav").c_str());
  ASSERT_EQ(pcm.rc, 1);
  EXPECT_EQ(pcm.samples, x);
  EXPECT_EQ(pcm.rate, 16000u);

  writeWith(dir.file("ulaw.wav"), x, 8000, kWaveFormatUlaw);
  const Loaded u = load(session.s, dir.file("ulaw.wav").c_str());
  ASSERT_EQ(u.rc, 1);
  EXPECT_EQ(u.samples, kvrtest::ulawRoundTrip(x));
  EXPECT_EQ(u.rate, 8000u);

  writeWith(dir.file("g721.wav"), x, 8000, kWaveFormatG721);
  const Loaded g = load(session.s, dir.file("g721.wav").c_str());
  ASSERT_EQ(g.rc, 1);
  // 1001 codes fill 501 bytes, the last one half used, and the reader decodes two samples from
  // each.
  EXPECT_EQ(g.samples.size(), 1002u);  // two per data byte
  EXPECT_EQ(g.samples, kvrtest::g721RoundTrip(x));
}

TEST(WaveCalls, AveragesTwoChannels) {
  kvrtest::ScratchDir dir;
  Session session;
  // Pairs (3, -4) -> 0 (toward zero), (100, 200) -> 150, (-7, -8) -> -7.
  const Samples frames = {3, -4, 100, 200, -7, -8};
  // Built from chunks, as riffWriteWave takes no channel count.
  kvrtest::writeBytes(dir.file("stereo.wav"),
                      kvrtest::riff("WAVE", {kvrtest::chunk("fmt ", kvrtest::fmtBody(1, 2, 22050, 16)),
                                             kvrtest::chunk("data", kvrtest::le16Bytes(frames))}));
  const Loaded r = load(session.s, dir.file("stereo.wav").c_str());
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.samples, (Samples{0, 150, -7}));
  EXPECT_EQ(r.rate, 22050u);
}

TEST(WaveCalls, SavesPcm16MonoByteExactAndRoundTrips) {
  kvrtest::ScratchDir dir;
  Session session;
  const Samples x = ramp(777);
  const std::string first = dir.file("first.wav"), second = dir.file("second.wav");
  ASSERT_EQ(kvrWaveSaveToFile(session.s, first.c_str(), x.data(), x.size(), 11025), 1);
  const Bytes expected = kvrtest::riff("WAVE", {kvrtest::chunk("fmt ", kvrtest::fmtBody(1, 1, 11025, 16)),
                                                kvrtest::chunk("data", kvrtest::le16Bytes(x))});
  // 12 bytes of RIFF header, 8 + 16 of fmt and 8 of data header make 44; the 777 samples add 1554.
  ASSERT_EQ(expected.size(), 44u + 2 * x.size());
  EXPECT_EQ(kvrtest::readBytes(first), expected);

  const Loaded r = load(session.s, first.c_str());
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.samples, x);
  EXPECT_EQ(r.rate, 11025u);
  ASSERT_EQ(kvrWaveSaveToFile(session.s, second.c_str(), r.samples.data(), r.samples.size(), r.rate), 1);
  EXPECT_EQ(kvrtest::readBytes(second), expected);

  // No samples: a header with an empty data chunk.
  ASSERT_EQ(kvrWaveSaveToFile(session.s, second.c_str(), nullptr, 0, 8000), 1);
  // The path held 1598 bytes from the save before, so a match also shows that saving replaces the
  // old contents.
  EXPECT_EQ(kvrtest::readBytes(second),
            kvrtest::riff("WAVE", {kvrtest::chunk("fmt ", kvrtest::fmtBody(1, 1, 8000, 16)),
                                   kvrtest::chunk("data", {})}));
}

TEST(WaveCalls, FailureTexts) {
  kvrtest::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir.file("none/x.wav");
  // Longer than the 255 characters kept of the text, so the cut falls inside the path and the
  // system's reason drops off the message.
  const std::string longMissing = dir.file("none/" + std::string(300, 'a') + ".wav");
  const std::string noEntry = std::strerror(ENOENT);
  const std::string junk = dir.file("junk.wav");
  // Serves twice: as a file that is not RIFF, and as the target of saves that must be refused
  // before they open it.
  kvrtest::writeBytes(junk, Bytes(64, 'x'));
  const std::string noData = dir.file("nodata.wav");
  kvrtest::writeBytes(noData, kvrtest::riff("WAVE", {kvrtest::chunk("fmt ", kvrtest::fmtBody(1, 1, 8000, 16))}));
  const Samples x = ramp(10);

  struct Case {
    const char* what;
    std::function<int(kvrSession_t*)> call;
    std::string text;
  };
  // The rate 0x80000000 at 2 bytes a sample is 2^32 bytes a second, one more than 32 bits hold.
  // /dev/full is a Linux device that opens normally but fails writes with ENOSPC, which gets a
  // save past its open and into the write error.
  const Case cases[] = {
      {"read: no such file", [&](kvrSession_t* s) { return load(s, missing.c_str()).rc; },
       "kvrWaveFromFile failed: Could not open file"},
      {"read: no path", [&](kvrSession_t* s) { return load(s, nullptr).rc; },
       "kvrWaveFromFile failed: Could not open file"},
      {"read: not RIFF", [&](kvrSession_t* s) { return load(s, junk.c_str()).rc; },
       "kvrWaveFromFile failed: riffReadWave"},
      {"read: no data chunk", [&](kvrSession_t* s) { return load(s, noData.c_str()).rc; },
       "kvrWaveFromFile failed: riffReadWave"},
      {"save: directory missing",
       [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, missing.c_str(), x.data(), x.size(), 8000); },
       "kvrWaveSaveToFile failed: could not open \"" + missing + "\" for output: " + noEntry},
      {"save: text cut to 255 characters",
       [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, longMissing.c_str(), x.data(), x.size(), 8000); },
       ("kvrWaveSaveToFile failed: could not open \"" + longMissing + "\" for output: " + noEntry).substr(0, 255)},
      {"save: no path", [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, nullptr, x.data(), x.size(), 8000); },
       "kvrWaveSaveToFile failed: could not open \"\" for output: " + noEntry},
      {"save: no samples", [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, junk.c_str(), nullptr, 5, 8000); },
       "kvrWaveSaveToFile failed: no samples given"},
      {"save: rate too high for the byte rate",
       [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, junk.c_str(), x.data(), x.size(), 0x80000000u); },
       "kvrWaveSaveToFile failed: sample rate out of range"},
      {"save: the write fails",
       [&](kvrSession_t* s) { return kvrWaveSaveToFile(s, "/dev/full", x.data(), x.size(), 8000); },
       "kvrWaveSaveToFile failed: fwrite of '/dev/full' failed: " + std::string(std::strerror(ENOSPC))},
      {"play", [&](kvrSession_t* s) { return kvrWavePlay(s, x.data(), x.size(), 8000); },
       "kvrWavePlay failed: no audio support."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    // Counted after the session exists, so its own blocks are in both numbers. An equal count then
    // means the failing call, its error text included, added none.
    const AllocStats before = plat_allocStats();
    EXPECT_EQ(c.call(session.s), 0);
    const AllocStats after = plat_allocStats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "a failing call leaves nothing behind";
    EXPECT_EQ(session.text(), c.text);
  }
  EXPECT_EQ(kvrtest::readBytes(junk), Bytes(64, 'x')) << "refused before the file is touched";
}

TEST(WaveCalls, FailedReadReturnsNoSamples) {
  kvrtest::ScratchDir dir;
  Session session;
  const Loaded r = load(session.s, dir.file("absent.wav").c_str());
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.nullOnFailure);
}

TEST(WaveCalls, NullArgumentsFailWithoutText) {
  kvrtest::ScratchDir dir;
  const std::string path = dir.file("a.wav");
  writeWith(path, ramp(5), 8000, kWaveFormatPcm);
  Session session;
  // Starts from an empty text, so one found at the end would come from the calls below.
  kvrResetLastError(session.s);
  int16_t* samples = nullptr;
  uint64_t count = 0;
  uint32_t rate = 0;
  EXPECT_EQ(kvrWaveFromFile(nullptr, path.c_str(), &samples, &count, &rate), 0);
  EXPECT_EQ(kvrWaveFromFile(session.s, path.c_str(), nullptr, &count, &rate), 0);
  EXPECT_EQ(kvrWaveFromFile(session.s, path.c_str(), &samples, nullptr, &rate), 0);
  EXPECT_EQ(kvrWaveFromFile(session.s, path.c_str(), &samples, &count, nullptr), 0);
  // Still null after calls that did receive its address, so no buffer was handed out that nobody
  // would free.
  EXPECT_EQ(samples, nullptr);
  const Samples x = ramp(5);
  EXPECT_EQ(kvrWaveSaveToFile(nullptr, path.c_str(), x.data(), x.size(), 8000), 0);
  EXPECT_EQ(kvrWavePlay(nullptr, x.data(), x.size(), 8000), 0);
  EXPECT_EQ(session.text(), "");
}

TEST(WaveCalls, PlayStopAndDiscardCount) {
  EXPECT_EQ(kvrWavePlayStop(), 0);
  kvrAudio audio{};
  EXPECT_EQ(kvrAudioDiscardInitialSamples(&audio, 480), 480u);
  EXPECT_EQ(audio.discardInitialSamples, 480u);
  // Without an audio object there is nowhere to store the number, yet the call still returns it.
  EXPECT_EQ(kvrAudioDiscardInitialSamples(nullptr, 7), 7u);
}

}  // namespace
}  // namespace kvr
