// Test fixtures for the audio tests: a scratch directory, running sox and
// espeak-ng, byte files, hand-built RIFF files and a reader wrapper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "acoustic/g711.h"
#include "acoustic/g721.h"
#include "acoustic/wave.h"
#include "core/bytes.h"
#include "core/gstring.h"
#include "core/heap.h"

namespace kvrtest {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvr-audio-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Runs a shell command (sox, espeak-ng); true when it exits with 0.
inline bool run(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// sox and espeak-ng are installed by scripts/setup; a test that needs them fails without them.
inline bool haveSox() { return run("sox --version >/dev/null"); }
inline bool haveEspeak() { return run("espeak-ng --version >/dev/null"); }

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes le16Bytes(const std::vector<std::int16_t>& s) {
  Bytes b(2 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) kvr::putLE16(b.data() + 2 * i, static_cast<std::uint16_t>(s[i]));
  return b;
}
inline std::vector<std::int16_t> fromLe16(const Bytes& b) {
  std::vector<std::int16_t> s(b.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(kvr::getLE16(b.data() + 2 * i));
  return s;
}

// What the codecs make of samples: through u-law and back, and through G.721
// and back (an odd count gains the sample of the empty last nibble).
inline std::vector<std::int16_t> ulawRoundTrip(const std::vector<std::int16_t>& s) {
  std::vector<std::int16_t> out;
  for (std::int16_t v : s) out.push_back(kvr::ulawToLinear(kvr::linearToUlaw(v)));
  return out;
}
inline std::vector<std::int16_t> g721RoundTrip(const std::vector<std::int16_t>& s) {
  std::uint64_t nBytes = 0, nDec = 0;
  std::uint8_t* enc = kvr::g721_encodeBuffer(s.data(), s.size(), &nBytes);
  std::int16_t* dec = kvr::g721_decodeBuffer(enc, nBytes, &nDec);
  std::vector<std::int16_t> out(dec, dec + nDec);
  kvr::DBFree(enc);
  kvr::DBFree(dec);
  return out;
}

// Hand-built RIFF pieces.
inline void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
inline Bytes le32(std::uint32_t v) {
  Bytes b(4);
  kvr::putLE32(b.data(), v);
  return b;
}
inline Bytes tag4(const char* id) { return Bytes(id, id + 4); }
// A chunk with a stated size (by default its body's size); no pad byte is added.
inline Bytes chunk(const char* id, const Bytes& body, std::int64_t statedSize = -1) {
  Bytes out = tag4(id);
  append(out, le32(statedSize < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(statedSize)));
  append(out, body);
  return out;
}
// "RIFF" <size> <form type> <chunks>; the size is 4 + the chunks' bytes unless stated.
inline Bytes riff(const char* form, std::initializer_list<Bytes> chunks, std::int64_t statedSize = -1) {
  Bytes inner = tag4(form);
  for (const Bytes& c : chunks) append(inner, c);
  return chunk("RIFF", inner, statedSize);
}
inline Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b(16);
  const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
  kvr::putLE16(b.data(), tag);
  kvr::putLE16(b.data() + 2, channels);
  kvr::putLE32(b.data() + 4, rate);
  kvr::putLE32(b.data() + 8, rate * align);
  kvr::putLE16(b.data() + 12, align);
  kvr::putLE16(b.data() + 14, bits);
  return b;
}

// What riffReadWave gave.
struct WaveRead {
  int rc = -1;
  std::string text;
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
  std::uint64_t count = 0;
  std::uint16_t channels = 0;
};

// Reads an open stream; countOnly passes no samples pointer.
inline WaveRead readWaveStream(std::FILE* f, int selector = 0, std::int32_t startMs = 0, std::int32_t endMs = -1,
                               bool countOnly = false) {
  WaveRead r;
  kvr::GS_String* err = kvr::GS_create();
  std::int16_t* samples = reinterpret_cast<std::int16_t*>(std::uintptr_t{0x1});  // must come back NULL on failure
  r.rc = kvr::riffReadWave(err, f, countOnly ? nullptr : &samples, &r.rate, &r.count, selector, &r.channels,
                           startMs, endMs);
  r.text = err->text;
  kvr::GS_destroy(err);
  if (!countOnly) {
    if (r.rc == 0) {
      r.samples.assign(samples, samples + r.count);
      kvr::DBFree(samples);
    } else {
      EXPECT_EQ(samples, nullptr) << "samples returned on failure";
    }
  }
  return r;
}

inline WaveRead readWaveFile(const std::string& path, int selector = 0, std::int32_t startMs = 0,
                             std::int32_t endMs = -1, bool countOnly = false) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  WaveRead r = readWaveStream(f, selector, startMs, endMs, countOnly);
  std::fclose(f);
  return r;
}

// Reads bytes through a real (anonymous temporary) file.
inline WaveRead readWaveBytes(const Bytes& b, int selector = 0, std::int32_t startMs = 0, std::int32_t endMs = -1,
                              bool countOnly = false) {
  std::FILE* f = std::tmpfile();
  if (!f) {
    ADD_FAILURE() << "tmpfile failed";
    return {};
  }
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  WaveRead r = readWaveStream(f, selector, startMs, endMs, countOnly);
  std::fclose(f);
  return r;
}

}  // namespace kvrtest
