/*
 * Checks the RIFF/WAVE writer and reader against each other, against hand-built bytes and against
 * sox as an independent program. The fixture tests write sample vectors to a scratch directory,
 * through riffWriteWave or sox, then read them back with the kvrtest helpers and compare samples,
 * rate and channels. The WaveMalformed tests need neither sox nor the fixture: they assemble
 * broken headers in memory or open streams that fail, and compare the exact error texts. The last
 * test ties the stored fuzz corpus to the writer's output, so a change in the written bytes shows
 * up there too.
 */
#include "acoustic/wave.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "acoustic/g711.h"
#include "acoustic/g721.h"
#include "audio_fixtures.h"
#include "core/heap.h"

namespace kvr {
namespace {

using kvrtest::Bytes;
using kvrtest::chunk;
using kvrtest::fmtBody;
using kvrtest::riff;
using kvrtest::WaveRead;
using Samples = std::vector<std::int16_t>;

// The sox commands are built as one string, so a path must be quoted to stay a single argument.
// The path itself must not contain a single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Converts raw little-endian samples with sox into a WAVE file. rawFormat and
// wavFormat are sox format options such as "-e signed-integer -b 16".
bool soxRawToWav(const std::string& raw, const std::string& rawFormat, int channels, const std::string& wav,
                 const std::string& wavFormat) {
  // -D turns off sox's dithering, which would otherwise add noise and spoil the exact sample
  // comparisons. -L matches the little-endian bytes that the raw input files are written with.
  return kvrtest::run("sox -D -t raw -r 8000 " + rawFormat + " -c " + std::to_string(channels) + " -L " +
                      quoted(raw) + " -t wav " + wavFormat + " " + quoted(wav));
}

// The chunks of a RIFF WAVE file in file order (id, body).
std::vector<std::pair<std::string, Bytes>> splitChunks(const Bytes& file) {
  std::vector<std::pair<std::string, Bytes>> out;
  // The first 12 bytes are the RIFF id, its size and the form type, so the first chunk header
  // starts at offset 12.
  std::size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const std::uint32_t size = getLE32(file.data() + pos + 4);
    // A chunk that claims more bytes than the file holds is cut at the end of the file, which
    // keeps the iterators below in range and ends the loop.
    const std::size_t end = std::min(file.size(), pos + 8 + size);
    out.emplace_back(std::string(file.begin() + pos, file.begin() + pos + 4),
                     Bytes(file.begin() + pos + 8, file.begin() + end));
    // RIFF pads odd-sized bodies to an even offset. A 3-byte body whose header is at 12 ends at
    // 23, and the next header is expected at 24.
    pos = end + (size & 1);
  }
  return out;
}

// Reduces a writer call to one comparable string: "<ok>" for return code 0, otherwise the error
// text. The default count stands for s.size(); an explicit one lets a test claim more samples than
// the vector holds.
std::string writeError(const char* path, const Samples& s, std::uint16_t tag, std::uint32_t rate = 8000,
                       std::uint64_t count = UINT64_MAX) {
  GS_String* err = GS_create();
  // An empty vector is passed as a null pointer, which is how the "no samples given" case is
  // reached.
  const int rc = riffWriteWave(err, path, s.empty() ? nullptr : s.data(), count == UINT64_MAX ? s.size() : count,
                               rate, tag);
  // The text is copied into the std::string here because err is destroyed before the function
  // returns.
  std::string text = rc == 0 ? "<ok>" : err->text;
  GS_destroy(err);
  return text;
}

// Gives each test its own scratch directory. A failed ASSERT in SetUp keeps the test body from
// running, so without sox these tests fail with the setup hint instead of a chain of later errors.
class WaveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(kvrtest::haveSox()) << "sox is missing (scripts/setup installs it)";
  }
  kvrtest::ScratchDir dir;
};

// ------------------------------------------------------------------ writer

TEST_F(WaveFiles, WriterProducesThe44ByteHeaderAndData) {
  // Five samples, an odd count, so that the 4-bit and 8-bit encodings both end up with an odd
  // number of data bytes.
  const Samples s{0, 1000, -1000, 32767, -32768};
  struct Case {
    std::uint16_t tag;
    std::uint32_t byteRate;
    std::uint16_t align, bits;
    Bytes data;
  };
  Bytes pcm = kvrtest::le16Bytes(s);
  Bytes ulaw;
  for (std::int16_t v : s) ulaw.push_back(linearToUlaw(v));
  std::uint64_t n = 0;
  std::uint8_t* g = g721_encodeBuffer(s.data(), s.size(), &n);
  // The encoder hands back a heap buffer that the caller must release with DBFree, so its bytes
  // are copied out first.
  Bytes g721(g, g + n);
  DBFree(g);
  // Five samples of 4 bits make 20 bits, hence 3 bytes. The high nibble of the last byte has no
  // sample and must be zero.
  ASSERT_EQ(g721.size(), 3u);
  EXPECT_EQ(g721[2] >> 4, 0);

  // At 16000 Hz, PCM has a byte rate of 16000 * 2 = 32000 and u-law 16000 * 1. For G.721 the
  // writer stores 0 for both byte rate and block align, and this pins that.
  for (const Case& c : {Case{1, 32000, 2, 16, pcm}, Case{7, 16000, 1, 8, ulaw}, Case{64, 0, 0, 4, g721}}) {
    const std::string path = dir.file("w" + std::to_string(c.tag) + ".wav");
    ASSERT_EQ(writeError(path.c_str(), s, c.tag, 16000), "<ok>");
    const Bytes file = kvrtest::readBytes(path);
    Bytes want = kvrtest::tag4("RIFF");
    // The RIFF size leaves out its own 8 bytes of id and size, so it is 44 - 8 = 36 plus the data:
    // 46 for the 10 PCM bytes. The 5 u-law and 3 G.721 bytes give 41 and 39, which also fixes that
    // no pad byte is written or counted.
    kvrtest::append(want, kvrtest::le32(36 + static_cast<std::uint32_t>(c.data.size())));
    kvrtest::append(want, Bytes{'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0});
    // The tag's low byte, a zero high byte, then one channel. This works because the tags tried
    // here are below 256.
    kvrtest::append(want, Bytes{static_cast<std::uint8_t>(c.tag), 0, 1, 0});
    kvrtest::append(want, kvrtest::le32(16000));
    kvrtest::append(want, kvrtest::le32(c.byteRate));
    kvrtest::append(want, Bytes{static_cast<std::uint8_t>(c.align), 0, static_cast<std::uint8_t>(c.bits), 0});
    kvrtest::append(want, kvrtest::tag4("data"));
    kvrtest::append(want, kvrtest::le32(static_cast<std::uint32_t>(c.data.size())));
    ASSERT_EQ(want.size(), 44u);
    kvrtest::append(want, c.data);
    EXPECT_EQ(file, want) << "format " << c.tag;
  }
}

TEST_F(WaveFiles, WrittenFilesReadBackAndSoxAgrees) {
  Samples s(801);
  // Spreads the values over -30000 to 30000. The largest product, 800 * 977, is far from
  // overflowing an int.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((static_cast<int>(i) * 977) % 60001 - 30000);

  const std::string pcm = dir.file("pcm.wav"), ulaw = dir.file("ulaw.wav"), g721 = dir.file("g721.wav");
  ASSERT_EQ(writeError(pcm.c_str(), s, kWaveFormatPcm), "<ok>");
  ASSERT_EQ(writeError(ulaw.c_str(), s, kWaveFormatUlaw), "<ok>");
  ASSERT_EQ(writeError(g721.c_str(), s, kWaveFormatG721), "<ok>");

  WaveRead r = kvrtest::readWaveFile(pcm);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.samples, s);
  EXPECT_EQ(r.rate, 8000u);
  EXPECT_EQ(r.channels, 1);

  // u-law and G.721 lose precision, so the file is compared with a direct encode and decode of the
  // same samples rather than with s itself.
  const Samples viaUlaw = kvrtest::ulawRoundTrip(s);
  r = kvrtest::readWaveFile(ulaw);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.samples, viaUlaw);

  // G.721: 401 data bytes give 802 samples, the last from the empty high nibble.
  const Samples viaG721 = kvrtest::g721RoundTrip(s);
  r = kvrtest::readWaveFile(g721);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.samples.size(), 802u);
  EXPECT_EQ(r.samples, viaG721);

  // An independent reader takes our PCM and u-law headers.
  ASSERT_TRUE(kvrtest::run("sox -D " + quoted(pcm) + " -t raw -e signed-integer -b 16 -L " + quoted(dir.file("p.raw"))));
  EXPECT_EQ(kvrtest::fromLe16(kvrtest::readBytes(dir.file("p.raw"))), s);
  ASSERT_TRUE(
      kvrtest::run("sox -D " + quoted(ulaw) + " -t raw -e signed-integer -b 16 -L " + quoted(dir.file("u.raw"))));
  EXPECT_EQ(kvrtest::fromLe16(kvrtest::readBytes(dir.file("u.raw"))), viaUlaw);
}

TEST_F(WaveFiles, WriterFailuresAppendTheirTexts) {
  const Samples s{1, 2, 3};
  const std::string path = dir.file("never.wav");
  // The writer takes tags 1, 7 and 64; 3 and 0xFFFE stand for the rest.
  EXPECT_EQ(writeError(path.c_str(), s, 3), "format not supported");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is opened for a bad format";
  EXPECT_EQ(writeError(path.c_str(), s, 0xFFFE), "format not supported");

  const std::string missing = dir.file("no/such/dir.wav");
  EXPECT_EQ(writeError(missing.c_str(), s, 1), "could not open \"" + missing + "\" for output: No such file or directory");

  // A full device: small files fail when the buffered bytes are flushed, large
  // ones while the data is written.
  EXPECT_EQ(writeError("/dev/full", s, 1), "fwrite of '/dev/full' failed: No space left on device");
  // 100000 one-byte u-law samples are more than stdio keeps in its buffer, so the error comes from
  // the write itself and not from the final flush.
  const Samples big(100000, 7);
  EXPECT_EQ(writeError("/dev/full", big, 7), "fwrite of '/dev/full' failed: No space left on device");

  // The writer appends to what the text already holds.
  GS_String* err = GS_create();
  GS_set(err, "kvrWaveSaveToFile failed: ", kGSBorrowed);
  EXPECT_EQ(riffWriteWave(err, path.c_str(), s.data(), s.size(), 8000, 2), 1);
  EXPECT_STREQ(err->text, "kvrWaveSaveToFile failed: format not supported");
  GS_destroy(err);

  // Values the header's 32-bit fields cannot hold are refused before anything is written.
  EXPECT_EQ(writeError(path.c_str(), s, 1, 8000, std::uint64_t{1} << 31), "too many samples for a WAVE file");
  // The data size alone would fit in 32 bits here, but the RIFF size adds 36 to it and does not.
  EXPECT_EQ(writeError(path.c_str(), s, 7, 8000, std::uint64_t{UINT32_MAX}), "too many samples for a WAVE file");
  // Two G.721 samples share a byte, so 2^33 samples are needed to reach 2^32 bytes.
  EXPECT_EQ(writeError(path.c_str(), s, 64, 8000, std::uint64_t{1} << 33), "too many samples for a WAVE file");
  // The rate fits its own field, but the byte rate, 0x80000000 * 2, does not.
  EXPECT_EQ(writeError(path.c_str(), s, 1, 0x80000000u), "sample rate out of range");
  EXPECT_EQ(writeError(path.c_str(), {}, 1, 8000, 3), "no samples given");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(WaveFiles, WriteInChunksWritesEverythingOrReportsAllOnes) {
  Bytes b(25001);
  // The pattern repeats after 256 bytes, so a piece written twice, dropped or misplaced by an
  // offset that is not a multiple of 256 shows up in the comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(writeInChunks(b.data(), 1, b.size(), f), b.size());
  // The result counts items, not bytes: 12500 items of 2 bytes add 25000 bytes, which brings the
  // position to 25001 + 25000 = 50001.
  EXPECT_EQ(writeInChunks(b.data(), 2, 12500, f), 12500u);
  EXPECT_EQ(std::ftell(f), 50001);
  std::rewind(f);
  // Reads back the first write only; the second one is checked through its count and the file
  // position.
  Bytes back(25001);
  ASSERT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
  EXPECT_EQ(back, b);
  std::fclose(f);

  // A stream opened for reading makes every fwrite fail. writeInChunks then reports SIZE_MAX
  // rather than a partial count, and riffWriteU32 returns 1.
  std::FILE* ro = std::fopen("/dev/null", "rb");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(writeInChunks(b.data(), 1, b.size(), ro), SIZE_MAX);
  EXPECT_EQ(riffWriteU32(ro, 5), 1);
  std::fclose(ro);
}

// ------------------------------------------------------------------ reading sox's files

TEST_F(WaveFiles, ReadsSoxPcm16MonoAndStereo) {
  const Samples mono{0, 1, -1, 3, -4, 32767, -32768, 12345, -12345};
  kvrtest::writeBytes(dir.file("m.raw"), kvrtest::le16Bytes(mono));
  ASSERT_TRUE(soxRawToWav(dir.file("m.raw"), "-e signed-integer -b 16", 1, dir.file("m.wav"), "-e signed-integer -b 16"));
  WaveRead r = kvrtest::readWaveFile(dir.file("m.wav"));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.samples, mono);
  EXPECT_EQ(r.rate, 8000u);
  EXPECT_EQ(r.channels, 1);
  // With one channel the selector has no effect.
  for (int selector : {1, 2}) EXPECT_EQ(kvrtest::readWaveFile(dir.file("m.wav"), selector).samples, mono);

  // Left/right pairs; the average truncates toward zero.
  const Samples stereo{3, -4, -3, -4, 32767, 32767, -32768, -32768, 100, -100, 1, 2, -1, -2, 32767, -32768};
  kvrtest::writeBytes(dir.file("s.raw"), kvrtest::le16Bytes(stereo));
  ASSERT_TRUE(soxRawToWav(dir.file("s.raw"), "-e signed-integer -b 16", 2, dir.file("s.wav"), "-e signed-integer -b 16"));
  // Selector 1 picks the left channel and 2 the right; any other value tried below gives the
  // average of both.
  r = kvrtest::readWaveFile(dir.file("s.wav"), 1);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.channels, 2);
  EXPECT_EQ(r.samples, (Samples{3, -3, 32767, -32768, 100, 1, -1, 32767}));
  EXPECT_EQ(kvrtest::readWaveFile(dir.file("s.wav"), 2).samples, (Samples{-4, -4, 32767, -32768, -100, 2, -2, -32768}));
  // Traced: (3, -4) sums to -1 and gives 0, (-3, -4) sums to -7 and gives -3. The pair (32767,
  // 32767) must stay 32767, so the sum needs more than 16 bits.
  for (int selector : {0, 3, -1})
    EXPECT_EQ(kvrtest::readWaveFile(dir.file("s.wav"), selector).samples, (Samples{0, -3, 32767, -32768, 0, 1, -1, 0}));
}

TEST_F(WaveFiles, ReadsSoxPcm8MonoAndStereo) {
  const Bytes mono{0, 128, 255, 1, 127, 129};
  kvrtest::writeBytes(dir.file("m8.raw"), mono);
  ASSERT_TRUE(soxRawToWav(dir.file("m8.raw"), "-e unsigned-integer -b 8", 1, dir.file("m8.wav"), "-e unsigned-integer -b 8"));
  WaveRead r = kvrtest::readWaveFile(dir.file("m8.wav"));
  ASSERT_EQ(r.rc, 0) << r.text;
  // 8-bit WAVE samples are unsigned with 128 as silence and are scaled as (b - 128) * 256: 0 gives
  // -32768, 255 gives 32512 and 127 gives -256.
  EXPECT_EQ(r.samples, (Samples{-32768, 0, 32512, -32512, -256, 256}));

  const Bytes stereo{0, 0, 255, 255, 128, 128, 0, 255, 1, 2, 200, 100};
  kvrtest::writeBytes(dir.file("s8.raw"), stereo);
  ASSERT_TRUE(soxRawToWav(dir.file("s8.raw"), "-e unsigned-integer -b 8", 2, dir.file("s8.wav"), "-e unsigned-integer -b 8"));
  EXPECT_EQ(kvrtest::readWaveFile(dir.file("s8.wav"), 1).samples, (Samples{-32768, 32512, 0, -32768, -32512, 18432}));
  EXPECT_EQ(kvrtest::readWaveFile(dir.file("s8.wav"), 2).samples, (Samples{-32768, 32512, 0, 32512, -32256, -7168}));
  // (a + b - 256) * 128
  EXPECT_EQ(kvrtest::readWaveFile(dir.file("s8.wav"), 0).samples, (Samples{-32768, 32512, 0, -128, -32384, 5632}));
}

TEST_F(WaveFiles, ReadsSoxUlawAsSoxDecodesIt) {
  Samples s(2000);
  // 4099 is odd, so the 2000 values are distinct modulo 65536 and cover the 16-bit range widely.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((static_cast<int>(i) * 4099) % 65536 - 32768);
  kvrtest::writeBytes(dir.file("in.raw"), kvrtest::le16Bytes(s));
  ASSERT_TRUE(soxRawToWav(dir.file("in.raw"), "-e signed-integer -b 16", 1, dir.file("u.wav"), "-e mu-law"));
  // sox writes an 18-byte "fmt " chunk and a "fact" chunk before the data.
  const auto chunks = splitChunks(kvrtest::readBytes(dir.file("u.wav")));
  // Must be fatal, because chunks[0] is indexed next.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].first, "fmt ");
  EXPECT_EQ(chunks[0].second.size(), 18u);

  ASSERT_TRUE(kvrtest::run("sox -D " + quoted(dir.file("u.wav")) + " -t raw -e signed-integer -b 16 -L " +
                           quoted(dir.file("ref.raw"))));
  const Samples ref = kvrtest::fromLe16(kvrtest::readBytes(dir.file("ref.raw")));
  WaveRead r = kvrtest::readWaveFile(dir.file("u.wav"));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.samples, ref);
  // The last argument asks for a count instead of samples. u-law has one byte per sample, so the
  // 2000 inputs are counted as 2000.
  WaveRead c = kvrtest::readWaveFile(dir.file("u.wav"), 0, 0, -1, true);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.count, 2000u);
}

TEST_F(WaveFiles, ReadsAFileWhoseDataChunkPrecedesFmt) {
  const Samples s{5, -6, 7, -8, 9};
  kvrtest::writeBytes(dir.file("in.raw"), kvrtest::le16Bytes(s));
  ASSERT_TRUE(soxRawToWav(dir.file("in.raw"), "-e signed-integer -b 16", 1, dir.file("a.wav"), "-e signed-integer -b 16"));
  const auto chunks = splitChunks(kvrtest::readBytes(dir.file("a.wav")));
  Bytes dataFirst = kvrtest::tag4("WAVE");
  // One pass over the chunks per wanted id puts the data body in front of the fmt body and drops
  // any other chunk. A reader that looked for data only after the position of fmt would miss it.
  for (const char* want : {"data", "fmt "})
    for (const auto& [id, body] : chunks)
      if (id == want) kvrtest::append(dataFirst, chunk(want, body));
  Bytes file = chunk("RIFF", dataFirst);
  WaveRead r = kvrtest::readWaveBytes(file);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.samples, s);
  EXPECT_EQ(r.rate, 8000u);
}

TEST_F(WaveFiles, SpanKeepsTheSamplesFromStartUpToTheRoundedEnd) {
  Samples s(8000);  // one second at 8000 Hz
  // Each sample equals its own index, so a wrong bound is visible directly in the values.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i);
  kvrtest::writeBytes(dir.file("in.raw"), kvrtest::le16Bytes(s));
  ASSERT_TRUE(soxRawToWav(dir.file("in.raw"), "-e signed-integer -b 16", 1, dir.file("r.wav"), "-e signed-integer -b 16"));
  // At 8000 Hz, 10..20 ms gives a start of 80 and an end of ceil(160.5) = 161. An end of 1000 ms
  // gives 8001, past the count, so the span runs to the last sample; -1 gives -7 and does the
  // same. For 20..10 the end, 81, lies before the start, 160, and the result is empty. A start of
  // 5000 ms is clamped to 8000.
  struct Case {
    std::int32_t start, end;
    std::size_t first, stop;  // expected [first, stop)
  };
  // s = max(floor(R start / 1000), 0); e = ceil(R end / 1000 + 0.5), used when 0 <= e <= count.
  for (const Case c : {Case{0, -1, 0, 8000}, Case{-1, -1, 0, 8000}, Case{10, 20, 80, 161}, Case{0, 1, 0, 9},
                       Case{100, -1, 800, 8000}, Case{-50, 2, 0, 17}, Case{0, 999, 0, 7993}, Case{0, 1000, 0, 8000},
                       Case{0, 100000, 0, 8000}, Case{500, -7, 4000, 8000}, Case{20, 10, 160, 160},
                       Case{5000, -1, 8000, 8000}}) {
    WaveRead r = kvrtest::readWaveFile(dir.file("r.wav"), 0, c.start, c.end);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.samples, Samples(s.begin() + c.first, s.begin() + c.stop)) << c.start << ".." << c.end;
  }
  // Counting ignores the span.
  EXPECT_EQ(kvrtest::readWaveFile(dir.file("r.wav"), 0, 10, 20, true).count, 8000u);
}

// ------------------------------------------------------------------ malformed files

Bytes pcmData(std::size_t n) {
  Bytes b(2 * n);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(WaveMalformed, EveryBadHeaderGivesItsTextWithoutCrashOrHang) {
  const Bytes fmt = chunk("fmt ", fmtBody(1, 1, 8000, 16));
  const Bytes data = chunk("data", pcmData(8));
  // Failures that start in a search carry two lines: the text of the search, then what the reader
  // was looking for.
  const std::string noFmt = "RIFF chunk not found\nwaveform audio file has no \"fmt \" chunk.";
  const std::string noData = "RIFF chunk not found\nwaveform audio file has no \"data\" chunk.";
  const std::string notWave = "RIFF form type not found\nnot a RIFF waveform audio file";
  struct Case {
    const char* name;
    Bytes file;
    std::string text;  // "" = reads
  };
  Bytes truncatedFmt = riff("WAVE", {fmt});
  // Keeps the 12-byte RIFF header, the 8-byte chunk header and 10 of the 16 fmt bytes, while the
  // chunk still declares 16.
  truncatedFmt.resize(12 + 8 + 10);
  Bytes tinyFmt = fmtBody(1, 1, 8000, 16);
  // Fields beyond a short fmt body read as 0, so this one has 1 channel and 0 bits per sample.
  tinyFmt.resize(4);  // format tag and channels only
  Bytes manyForms;
  // The size bytes are little-endian 0xFFFFFFF0. Each form claims far more than the file holds, so
  // the search has to end at the real end of the file.
  for (int i = 0; i < 2000; ++i) kvrtest::append(manyForms, Bytes{'R', 'I', 'F', 'F', 0xF0, 0xFF, 0xFF, 0xFF, 'A', 'V', 'I', ' '});

  // Chunk lengths from 1 to 0xFFFF0000 are accepted; 0 and 0xFFFF0001 are out of range. Positions
  // must be wider than 32 bits: a size of 0xFFFFFFF8 plus the 8-byte header is 2^32, which would
  // wrap to the same chunk and loop. The reader goes straight from the end of a body to the next
  // header without skipping a pad byte, so a padded odd chunk shifts the search by one and fmt is
  // not found. A RIFF size of 4 + 24 covers the form type and fmt but leaves data outside.
  const std::vector<Case> cases = {
      {"empty file", {}, notWave},
      {"RIFF id only", Bytes{'R', 'I', 'F', 'F', 0}, notWave},
      {"RIFF without form type", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0}, notWave},
      {"RIFX (big-endian) file", chunk("RIFX", kvrtest::tag4("WAVE")), notWave},
      {"other form type", riff("AVI ", {fmt, data}), notWave},
      {"2000 nested non-WAVE forms with huge sizes", manyForms, notWave},
      {"WAVE form nested in another form", riff("JUNK", {chunk("junk", Bytes(3, 1)), riff("WAVE", {fmt, data})}), ""},
      {"no fmt", riff("WAVE", {data}), noFmt},
      {"no data", riff("WAVE", {fmt}), noData},
      {"fmt only partly in the file", truncatedFmt, "fmt chunk read failed."},
      {"fmt size 0", riff("WAVE", {chunk("fmt ", {}), data}), "RIFF chunk length out of range"},
      {"fmt size above the limit", riff("WAVE", {chunk("fmt ", fmtBody(1, 1, 8000, 16), 0xFFFF0001), data}),
       "RIFF chunk length out of range"},
      {"fmt size at the limit, beyond the file", riff("WAVE", {chunk("fmt ", fmtBody(1, 1, 8000, 16), 0xFFFF0000)}),
       "fmt chunk read failed."},
      {"short fmt lacks bits", riff("WAVE", {chunk("fmt ", tinyFmt), data}), "0 bits per sample PCM format not supported"},
      {"short fmt lacks channels", riff("WAVE", {chunk("fmt ", Bytes{1, 0}), data}),
       "PCM WAVE file contains more than 2 data channels"},
      {"long fmt (extensible size)", riff("WAVE", {chunk("fmt ", [] {
                                                           Bytes b = fmtBody(1, 1, 8000, 16);
                                                           // The 24 extra bytes are filled with a non-zero
                                                           // value; the reader must take the first 16 and
                                                           // ignore the rest.
                                                           b.resize(40, 0xAB);
                                                           return b;
                                                         }()),
                                                   data}),
       ""},
      {"data size 0", riff("WAVE", {fmt, chunk("data", {})}), "RIFF chunk length out of range"},
      {"data size above the limit", riff("WAVE", {fmt, chunk("data", pcmData(8), 0xFFFFFFFF)}),
       "RIFF chunk length out of range"},
      {"data size at the limit, file far shorter", riff("WAVE", {fmt, chunk("data", pcmData(8), 0xFFFF0000)}),
       "truncated \"data\" chunk"},
      {"truncated data", riff("WAVE", {fmt, chunk("data", pcmData(8), 100)}), "truncated \"data\" chunk"},
      {"chunk size that wraps to the same place in 32 bits",
       riff("WAVE", {chunk("junk", Bytes(8, 0), 0xFFFFFFF8), fmt, data}), noFmt},
      {"chunk size that would seek backwards in 32 bits",
       riff("WAVE", {chunk("junk", Bytes(8, 0), 0xFFFFFFF0), fmt, data}), noFmt},
      {"huge chunk before data", riff("WAVE", {fmt, chunk("LIST", Bytes(4, 0), 0xFFFFFF00), data}), noData},
      {"nested RIFF chunk inside the form is skipped", riff("WAVE", {riff("WAVE", {}), fmt, data}), ""},
      {"nested RIFF chunk with a huge size hides the rest", riff("WAVE", {chunk("RIFF", kvrtest::tag4("WAVE"), 0x7FFFFFFF), fmt, data}),
       noFmt},
      {"odd-sized chunk without pad byte", riff("WAVE", {chunk("junk", Bytes(3, 9)), fmt, data}), ""},
      {"odd-sized chunk with pad byte hides what follows", riff("WAVE", {chunk("junk", Bytes{9, 9, 9, 0}, 3), fmt, data}),
       noFmt},
      {"RIFF size shorter than its chunks", riff("WAVE", {fmt, data}, 4 + 24), noData},
      {"RIFF size 0", riff("WAVE", {fmt, data}, 0), noFmt},
      {"chunk header cut short by the end of the file", [&] {
         // The form claims 1000 bytes so that its size does not end the search first. The appended
         // header has just 5 of its 8 bytes.
         Bytes b = riff("WAVE", {fmt}, 1000);
         kvrtest::append(b, Bytes{'d', 'a', 't', 'a', 16});
         return b;
       }(),
       noData},
      {"float format", riff("WAVE", {chunk("fmt ", fmtBody(3, 1, 8000, 32)), data}), "WAVE format (id 0x3) not supported"},
      {"extensible format", riff("WAVE", {chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 16)), data}),
       "WAVE format (id 0xfffe) not supported"},
      {"PCM with 3 channels", riff("WAVE", {chunk("fmt ", fmtBody(1, 3, 8000, 16)), data}),
       "PCM WAVE file contains more than 2 data channels"},
      {"PCM with 24 bits", riff("WAVE", {chunk("fmt ", fmtBody(1, 1, 8000, 24)), data}),
       "24 bits per sample PCM format not supported"},
      {"u-law stereo", riff("WAVE", {chunk("fmt ", fmtBody(7, 2, 8000, 8)), data}),
       "u-law WAVE file contains more than one data channel"},
      {"u-law with 16 bits", riff("WAVE", {chunk("fmt ", fmtBody(7, 1, 8000, 16)), data}),
       "16 bits per sample u-law format not supported"},
      {"G.721 stereo", riff("WAVE", {chunk("fmt ", fmtBody(64, 2, 8000, 4)), data}),
       "G721 WAVE file contains more than one data channel"},
      {"G.721 with 8 bits", riff("WAVE", {chunk("fmt ", fmtBody(64, 1, 8000, 8)), data}),
       "# of bits per sample is inconsistent with G721 format"},
      {"odd-sized 16-bit data", riff("WAVE", {fmt, chunk("data", Bytes{1, 0, 2, 0, 3})}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveRead r = kvrtest::readWaveBytes(c.file);
    if (c.text.empty()) {
      EXPECT_EQ(r.rc, 0) << r.text;
    } else {
      EXPECT_EQ(r.rc, 1);
      // The whole text is compared, so rewording a reader message means updating this table.
      EXPECT_EQ(r.text, c.text);
    }
  }
}

TEST(WaveMalformed, CountingChecksFormatAndLengthToo) {
  const Bytes fmt = chunk("fmt ", fmtBody(1, 2, 8000, 16));
  struct Case {
    const char* name;
    Bytes file;
    int rc;
    std::uint64_t count;
    std::string text;
  };
  // Counting is more lenient than reading: 4-bit PCM and zero channels give 0 samples instead of
  // an error. Stereo PCM16 counts sample pairs, 20 bytes / (2 channels * 2 bytes) = 5, and G.721
  // counts two per byte, 6 * 2 = 12. An unknown format or truncated data still fails.
  const std::vector<Case> cases = {
      {"stereo PCM16", riff("WAVE", {fmt, chunk("data", pcmData(10))}), 0, 5, ""},
      {"PCM with 4 bits counts 0", riff("WAVE", {chunk("fmt ", fmtBody(1, 1, 8000, 4)), chunk("data", pcmData(3))}), 0, 0, ""},
      {"channels 0 counts 0", riff("WAVE", {chunk("fmt ", fmtBody(7, 0, 8000, 8)), chunk("data", pcmData(3))}), 0, 0, ""},
      {"u-law", riff("WAVE", {chunk("fmt ", fmtBody(7, 1, 8000, 8)), chunk("data", pcmData(3))}), 0, 6, ""},
      {"G.721 gives twice the bytes", riff("WAVE", {chunk("fmt ", fmtBody(64, 1, 8000, 4)), chunk("data", pcmData(3))}), 0,
       12, ""},
      {"other format", riff("WAVE", {chunk("fmt ", fmtBody(2, 1, 8000, 4)), chunk("data", pcmData(3))}), 1, 0,
       "WAVE encoding format not supported"},
      {"truncated data", riff("WAVE", {fmt, chunk("data", pcmData(3), 1000)}), 1, 0, "truncated \"data\" chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveRead r = kvrtest::readWaveBytes(c.file, 0, 0, -1, true);
    EXPECT_EQ(r.rc, c.rc) << r.text;
    if (c.rc == 0) {
      EXPECT_EQ(r.count, c.count);
    } else {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

TEST(WaveMalformed, StreamFailuresAndSearchFlags) {
  GS_String* err = GS_create();
  // The fields are id, position and size. A search takes the id as input and fills in the other
  // two.
  RiffChunk want = {{'f', 'm', 't', ' '}, 0, 0};

  // A stream that cannot seek.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The explicit length is needed because the text contains zero bytes. Twelve bytes fit in the
  // pipe, so the write does not block without a reader running.
  ASSERT_EQ(write(fds[1], "RIFF\4\0\0\0WAVE", 12), 12);
  // With the write end closed, a read past the 12 bytes sees the end of the stream instead of
  // waiting forever.
  close(fds[1]);
  std::FILE* p = fdopen(fds[0], "rb");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kvrtest::readWaveStream(p).text, "seek failed\nnot a RIFF waveform audio file");
  EXPECT_EQ(riffSkipChunk(err, p, &want), 1);
  EXPECT_STREQ(err->text, "seek failed");
  // fdopen took over fds[0], so this closes the descriptor as well.
  std::fclose(p);

  // A stream that cannot be read: the file holds the bytes but fread fails.
  const std::string path = (std::filesystem::temp_directory_path() / "kvr-wave-writeonly.wav").string();
  std::FILE* w = std::fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  const Bytes file = riff("WAVE", {chunk("fmt ", fmtBody(1, 1, 8000, 16))});
  std::fwrite(file.data(), 1, file.size(), w);
  // Brings the bytes from the stdio buffer into the file before the reader seeks and reads, so the
  // failing fread is the only obstacle.
  std::fflush(w);
  EXPECT_EQ(kvrtest::readWaveStream(w).text, "Corrupt RIFF file\nnot a RIFF waveform audio file");
  // Describes the search area: 24 bytes from offset 12, exactly the fmt chunk with its 8-byte
  // header and 16-byte body.
  const RiffChunk parent = {{'W', 'A', 'V', 'E'}, 12, 24};
  EXPECT_EQ(riffFindChunk(err, w, &want, &parent, kRiffSearchChunk), 1);
  // err still held "seek failed" from the skip above, so the exact match shows that the search
  // replaces the text. The writer, by contrast, appends to it.
  EXPECT_STREQ(err->text, "corrupt RIFF file");
  std::fclose(w);
  std::remove(path.c_str());

  std::FILE* t = std::tmpfile();
  ASSERT_NE(t, nullptr);
  std::fwrite(file.data(), 1, file.size(), t);
  // The value 2 is neither of the two search kinds and must be refused.
  EXPECT_EQ(riffFindChunk(err, t, &want, &parent, 2), 1);
  EXPECT_STREQ(err->text, "bad search flag");
  // The stream stands at its end after the fwrite, so the search has to seek to the parent's
  // position by itself.
  EXPECT_EQ(riffFindChunk(err, t, &want, &parent, kRiffSearchChunk), 0);
  // A found chunk's position is that of its body: 12 plus the 8-byte header.
  EXPECT_EQ(want.position, 20u);
  EXPECT_EQ(want.size, 16u);
  RiffChunk form = {{'W', 'A', 'V', 'E'}, 0, 0};
  EXPECT_EQ(riffFindChunk(err, t, &form, nullptr, kRiffSearchForm), 0);
  // For a form, the position is past the form type, while the size is the one stored in the header
  // and still includes those 4 bytes: 4 + 8 + 16 = 28.
  EXPECT_EQ(form.position, 12u);
  EXPECT_EQ(form.size, 28u);
  EXPECT_EQ(riffSkipChunk(err, t, &want), 0);
  // Skipping moves to position + size, 20 + 16 = 36, which is where the next chunk header would
  // start.
  EXPECT_EQ(std::ftell(t), 36);
  std::fclose(t);
  GS_destroy(err);
}

// ------------------------------------------------------------------ fuzz seeds

// The seed corpus of the reader's fuzz target is our writer's output (and one
// rearrangement of it). KVR_REGENERATE_FUZZ_SEEDS=1 rewrites the files.
TEST_F(WaveFiles, FuzzSeedsAreTheWritersOutput) {
  Samples s(33);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((static_cast<int>(i) * 1237) % 20000 - 10000);
  const std::filesystem::path corpus = std::filesystem::path(KVR_SOURCE_DIR) / "tests/fuzz/corpus/wave";
  // Only the presence of the variable counts; setting it to 0 also rewrites the files.
  const bool regenerate = std::getenv("KVR_REGENERATE_FUZZ_SEEDS") != nullptr;

  // The PCM file must stay first, because the rearranged seed is built from seeds[0].
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const auto& [name, tag] : {std::pair{"pcm16.wav", kWaveFormatPcm}, std::pair{"ulaw.wav", kWaveFormatUlaw},
                                  std::pair{"g721.wav", kWaveFormatG721}}) {
    const std::string path = dir.file(name);
    ASSERT_EQ(writeError(path.c_str(), s, tag), "<ok>");
    seeds.emplace_back(name, kvrtest::readBytes(path));
  }
  // Data before fmt, from the PCM file.
  const auto chunks = splitChunks(seeds[0].second);
  // The writer emits fmt and then data and nothing else; the indexes below rely on that order.
  ASSERT_EQ(chunks.size(), 2u);
  Bytes inner = kvrtest::tag4("WAVE");
  kvrtest::append(inner, chunk("data", chunks[1].second));
  kvrtest::append(inner, chunk("fmt ", chunks[0].second));
  seeds.emplace_back("data-first.wav", chunk("RIFF", inner));

  for (const auto& [name, bytes] : seeds) {
    ASSERT_LT(bytes.size(), 4096u);
    const std::string path = (corpus / name).string();
    // Rewriting comes before the comparison, so a regenerating run compares the files with what it
    // has just stored. In a normal run, a missing or differing corpus file fails the test.
    if (regenerate) kvrtest::writeBytes(path, bytes);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(kvrtest::readBytes(path), bytes) << name;
    // Each seed, the rearranged one included, must be accepted by the reader.
    EXPECT_EQ(kvrtest::readWaveBytes(bytes).rc, 0) << name;
  }
}

}  // namespace
}  // namespace kvr
