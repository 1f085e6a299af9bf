// Helpers of the export tests: capturing what a writer puts into its binary
// and text streams, and reading exported images back as words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Whether generated C can be compiled and run here: not in a cross build,
// whose tests run under emulation.
#ifdef KVR_TEST_C_COMPILER
inline constexpr bool kHaveHostCompiler = true;
#else
inline constexpr bool kHaveHostCompiler = false;
#endif

// Compiles a generated C array file with the host C compiler, together with
// stand-ins for the target headers it includes, and returns the array's
// elements as the target would hold them in memory: each element as
// wordBytes bytes, most significant first when bigEndian. `array` names the
// array; `u16` is the element type the stand-in headers give u16 (a wider
// one for 24-bit targets). Fails the test (and returns nothing) when the
// source does not compile or the program does not run; `extra` is C code
// compiled as a translation unit of its own into the same program (checks
// of a vocabulary header, which declares the arrays with the target's types).
inline Bytes compileAndDump(const std::string& dir, const std::string& cFile, const std::string& array,
                            int wordBytes, bool bigEndian, const std::string& u16 = "unsigned short",
                            const std::string& extra = "") {
#ifndef KVR_TEST_C_COMPILER
  (void)dir, (void)cFile, (void)array, (void)wordBytes, (void)bigEndian, (void)u16, (void)extra;
  ADD_FAILURE() << "no host C compiler in this build";
  return {};
#else
  auto write = [&](const std::string& name, const std::string& body) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    std::fputs(body.c_str(), f);
    std::fclose(f);
  };
  const std::string types = "typedef " + u16 + " u16;\ntypedef unsigned int u32;\n";
  write("quorveltypes.h", types);
  write("nlpdefs.h", types + "#define NDATA const\n#define _EXTMEM const\n#define LONGPTR(a, b) extern const u16 b[]\n");
  write("diraderoZAdefs.h", types + "#define __DATA_SEGMENT_DSP_MOD_YM32_ROM__\n#define ALTMEM\n");
  write("checks.c", types + extra + "\nint kvr_checks_linked;\n");
  write("dump_main.c", "#include <stdio.h>\n#define __Y\n#define __memY\n#include \"" + cFile + "\"\n" +
                           "\nint main(int argc, char** argv) {\n"
                           "  FILE* f = fopen(argv[1], \"wb\");\n"
                           "  if (!f) return 2;\n"
                           "  for (size_t i = 0; i < sizeof " + array + " / sizeof " + array + "[0]; ++i) {\n"
                           "    unsigned long v = (unsigned long)" + array + "[i];\n"
                           "    for (int k = 0; k < " + std::to_string(wordBytes) + "; ++k) {\n"
                           "      int shift = " + (bigEndian ? std::to_string(8 * (wordBytes - 1)) + " - 8 * k" : "8 * k") +
                           ";\n      fputc((int)((v >> shift) & 0xFFu), f);\n    }\n  }\n"
                           "  return fclose(f) == 0 ? 0 : 3;\n}\n");
  const std::string cmd = std::string("'") + KVR_TEST_C_COMPILER + "' -std=c99 -w -I'" + dir + "' -o '" + dir +
                          "/dump' '" + dir + "/dump_main.c' '" + dir + "/checks.c' > '" + dir + "/cc.log' 2>&1 && '" + dir + "/dump' '" +
                          dir + "/dump.bin'";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    ADD_FAILURE() << "compiling or running " << cFile << " failed (" << rc << "):\n" << readText(dir + "/cc.log");
    return {};
  }
  const std::string out = readText(dir + "/dump.bin");
  return Bytes(out.begin(), out.end());
#endif
}

}  // namespace kvrtest::exporting
