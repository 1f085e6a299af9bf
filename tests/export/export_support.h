// Helpers of the export tests: capturing what a writer puts into its binary
// and text streams, and reading exported images back as words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kvrtest::exporting {

using Bytes = std::vector<std::uint8_t>;

// What a writer wrote into a binary and a text stream.
struct Captured {
  Bytes bin;
  std::string text;
};

inline std::string readStream(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Runs fn(bin, text) on two temporary streams and returns their contents.
inline Captured capture(const std::function<void(std::FILE*, std::FILE*)>& fn) {
  std::FILE* bin = std::tmpfile();
  std::FILE* text = std::tmpfile();
  fn(bin, text);
  Captured c;
  const std::string b = readStream(bin);
  c.bin.assign(b.begin(), b.end());
  c.text = readStream(text);
  std::fclose(bin);
  std::fclose(text);
  return c;
}

inline std::string readText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s = readStream(f);
  std::fclose(f);
  return s;
}

// An image of 16-bit little-endian words (targets with plain 16-bit words).
inline std::vector<std::uint16_t> wordsLE(const Bytes& b) {
  std::vector<std::uint16_t> w(b.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return w;
}

}  // namespace kvrtest::exporting
