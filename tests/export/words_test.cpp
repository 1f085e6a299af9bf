/*
 * Checks the table of embedded target codes and the exporters that turn values into a byte stream
 * and a matching C source text. A lookup by code fills an EmbeddedTarget with word size, byte
 * order and variant flags, and the writers take that target to decide how a value is laid out.
 * Tests run the writers inside capture, which hands them two streams and returns what reached them
 * as bin and text. The target also carries the running word and array counters, so exportNetWord
 * needs the same target object from call to call. The remaining tests cover the value, name,
 * zero-run and shared-list helpers.
 */
#include "export/words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/nnet.h"
#include "core/heap.h"
#include "export/export_support.h"
#include "export/targets.h"
#include "kvr.h"
#include "support/model_builder.h"

namespace kvr {
namespace {

using kvrtest::exporting::Bytes;
using kvrtest::exporting::capture;

// Uses EXPECT because googletest's ASSERT macros need a void function. After a failed lookup the
// caller therefore goes on with a target of family 0, and its own checks fail too.
EmbeddedTarget targetOf(const char* code) {
  EmbeddedTarget t;
  EXPECT_EQ(embeddedTargetLookup(code, &t), 0) << code;
  return t;
}

TEST(EmbeddedTargets, EveryCodeHasTheFormAndAFamily) {
  const char* const* table = nullptr;
  std::uint16_t count = 0;
  ASSERT_EQ(embeddedTargetList(&table, &count), 0);
  ASSERT_EQ(count, 56);
  // Slots 1 to 14 are counted and slot 0 stays unused, hence 15 elements.
  std::vector<int> perFamily(15, 0);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::string code = table[i];
    // Fatal, because substr(2, 2) and the suffix check index the code on the strength of this
    // length.
    ASSERT_TRUE(code.size() == 4 || code.size() == 5) << code;
    EXPECT_TRUE(code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z') << code;
    const std::string number = code.substr(2, 2);
    EXPECT_TRUE(number == "34" || number == "36" || number == "38") << code;
    if (code.size() == 5) {
      EXPECT_NE(std::string("uLxt").find(code[4]), std::string::npos) << code;
    }
    EmbeddedTarget t;
    ASSERT_EQ(embeddedTargetLookup(table[i], &t), 0) << code;
    // The two range checks are fatal since family indexes perFamily just below.
    ASSERT_GE(t.family, 1) << code;
    ASSERT_LE(t.family, 14) << code;
    ++perFamily[t.family];
    EXPECT_EQ(t.code, table[i]);
    // The first letter is the high byte: "ab" gives 0x61 * 256 + 0x62 = 0x6162.
    EXPECT_EQ(t.codeWord, code[0] * 256 + code[1]);
    for (std::uint16_t j = 0; j < i; ++j) EXPECT_STRNE(table[j], table[i]);
  }
  for (int f = 1; f <= 14; ++f) EXPECT_GT(perFamily[f], 0) << "family " << f;
}

TEST(EmbeddedTargets, UnknownCodesAreRefused) {
  // Covers wrong case in the letters and in the suffix, a code too short, one too long, the empty
  // string, and a well-formed code that is not in the table.
  for (const char* code : {"AA38", "aa38U", "Aa38", "aa3", "aa38uu", "", "zz38"}) {
    EmbeddedTarget t;
    // A stale value is planted so that the zero below proves a refused lookup resets the target
    // instead of leaving it untouched.
    t.family = 9;
    EXPECT_EQ(embeddedTargetLookup(code, &t), 1) << code;
    EXPECT_EQ(t.family, 0) << code;
    EXPECT_EQ(t.wordBits, 8) << code;
  }
  EmbeddedTarget t;
  EXPECT_EQ(embeddedTargetLookup(nullptr, &t), 1);
  EXPECT_EQ(embeddedTargetLookup("ab38", &t), 0);
  EXPECT_EQ(t.codeWord, 0x6162);
}

// The properties each family sets, from one code of it.
TEST(EmbeddedTargets, FamiliesSetTheirWordFormAndVariants) {
  struct Row {
    const char* code;
    std::uint16_t family, wordBits, byteSwap, word24, word32, flag32, uVariant, packed24, xVariant;
  };
  // The suffix alone does not settle the flags: cd38 sets uVariant without a u, jj38t leaves
  // flag32 clear although ee38t sets it, and dd38 is packed24 while dd38u is not.
  const Row rows[] = {
      {"aa36", 1, 8, 0, 0, 0, 0, 0, 0, 0},   {"aa36u", 1, 8, 0, 0, 0, 0, 1, 0, 0},
      {"bb38u", 2, 16, 0, 0, 0, 0, 1, 0, 0}, {"cc38", 3, 8, 0, 0, 0, 0, 0, 0, 0},
      {"cd38", 3, 8, 0, 0, 0, 0, 1, 0, 0},   {"dd38", 4, 24, 0, 1, 0, 0, 0, 1, 0},
      {"dd38u", 4, 24, 0, 1, 0, 0, 1, 0, 0}, {"ee38t", 5, 32, 0, 0, 1, 1, 0, 0, 0},
      {"ff38", 6, 16, 0, 0, 0, 0, 0, 0, 0},  {"gg38L", 7, 16, 1, 0, 0, 0, 0, 0, 0},
      {"hh38", 8, 8, 1, 0, 0, 0, 0, 0, 0},   {"ii38", 9, 16, 1, 0, 0, 0, 0, 0, 0},
      {"jj38t", 10, 16, 0, 0, 0, 0, 0, 0, 0}, {"kk38u", 11, 8, 0, 0, 0, 0, 1, 0, 0},
      {"ll38", 12, 16, 0, 0, 0, 0, 0, 0, 0}, {"mm38x", 13, 16, 0, 0, 0, 0, 0, 0, 1},
      {"mm38", 13, 16, 0, 0, 0, 0, 0, 0, 0}, {"nn38L", 14, 8, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const EmbeddedTarget t = targetOf(r.code);
    EXPECT_EQ(t.family, r.family) << r.code;
    EXPECT_EQ(t.wordBits, r.wordBits) << r.code;
    EXPECT_EQ(t.byteSwap, r.byteSwap) << r.code;
    EXPECT_EQ(t.word24, r.word24) << r.code;
    EXPECT_EQ(t.word32, r.word32) << r.code;
    EXPECT_EQ(t.flag32, r.flag32) << r.code;
    EXPECT_EQ(t.uVariant, r.uVariant) << r.code;
    EXPECT_EQ(t.packed24, r.packed24) << r.code;
    EXPECT_EQ(t.xVariant, r.xVariant) << r.code;
    // A fresh lookup starts both counters at zero; exportNetWord advances them later.
    EXPECT_EQ(t.wordCount, 0u);
    EXPECT_EQ(t.chunkIndex, 0);
  }
}

// The number is found by searching the text, not the target table, so strings that are no codes
// give a result too.
TEST(EmbeddedTargets, FormatNumberOfACode) {
  EXPECT_EQ(embeddedSearchFormat("aa36"), 36);
  EXPECT_EQ(embeddedSearchFormat("aa38u"), 38);
  EXPECT_EQ(embeddedSearchFormat("dd34"), 34);
  EXPECT_EQ(embeddedSearchFormat("x38y34"), 34);  // both: 34 wins
  EXPECT_EQ(embeddedSearchFormat("x34y38"), 34);
}

TEST(EmbeddedTargets, PublicListAndItsRefusal) {
  kvrSession_t* s = kvrSessionCreate();
  const char* const* table = nullptr;
  uint32_t count = 0;
  // The public call returns 1 on success, the reverse of embeddedTargetList, which returns 0.
  ASSERT_EQ(kvrEmbeddedTargetsGet(s, &table, &count), 1);
  EXPECT_EQ(count, 56u);
  const char* const* internal = nullptr;
  embeddedTargetList(&internal, nullptr);
  // Equal pointers: the caller receives the library's own table, not a copy, and must not free it.
  EXPECT_EQ(table, internal);
  EXPECT_EQ(kvrEmbeddedTargetsGet(s, &table, nullptr), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrEmbeddedTargetsGet failed: could not determine valid target list");
  EXPECT_EQ(kvrEmbeddedTargetsGet(nullptr, &table, &count), 0);
  kvrSessionDestroy(s);
}

// One 16-bit value in every word form: bytes and the text line.
TEST(ExportWords, Word16InEveryWordForm) {
  struct Row {
    const char* code;  // nullptr: no target
    std::uint16_t value;
    Bytes bytes;
    const char* line;
  };
  // Byte swapping changes the bytes but not the text: gg38 stores 12 34 and still prints 0x1234.
  // ee38 widens to four bytes, high byte first, and dd38 appends a zero third byte to the
  // low-first pair. The padding before the number is part of the expected output.
  const Row rows[] = {
      {nullptr, 0x1234, {0x34, 0x12}, " 4660,\t // 0x1234\n"},
      {"aa38", 0x1234, {0x34, 0x12}, " 4660,\t // 0x1234\n"},
      {"gg38", 0x1234, {0x12, 0x34}, " 4660,\t // 0x1234\n"},
      {"hh38", 0x00FF, {0x00, 0xFF}, "  255,\t // 0x00ff\n"},
      {"ee38", 0x1234, {0x00, 0x00, 0x12, 0x34}, "        4660,\t // 0x00001234\n"},
      {"dd38", 0xABCD, {0xCD, 0xAB, 0x00}, "    43981,\t // 0x00abcd\n"},
      {"bb38", 65535, {0xFF, 0xFF}, "65535,\t // 0xffff\n"},
  };
  for (const Row& r : rows) {
    EmbeddedTarget t{};
    if (r.code) t = targetOf(r.code);
    // Without a target the writer must behave as for aa38: two bytes, low byte first.
    const auto c = capture([&](std::FILE* b, std::FILE* x) { exportWord16(r.code ? &t : nullptr, r.value, b, x); });
    EXPECT_EQ(c.bin, r.bytes) << (r.code ? r.code : "none");
    EXPECT_EQ(c.text, r.line) << (r.code ? r.code : "none");
  }
  // Without a text stream only the bytes are written.
  const EmbeddedTarget t = targetOf("gg38");
  const auto c = capture([&](std::FILE* b, std::FILE*) { exportWord16(&t, 0x0102, b, nullptr); });
  EXPECT_EQ(c.bin, (Bytes{0x01, 0x02}));
}

TEST(ExportWords, Word32AndWord24) {
  const EmbeddedTarget t32 = targetOf("ee38");
  auto c = capture([&](std::FILE* b, std::FILE* x) { exportWord32(&t32, 0x11223344u, b, x); });
  // The text shows the word whose high-first bytes are those written, so 0x11223344 prints as
  // 0x44332211, or 1144201745.
  EXPECT_EQ(c.bin, (Bytes{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(c.text, "  1144201745,\t // 0x44332211\n");
  const EmbeddedTarget t16 = targetOf("ll38");
  c = capture([&](std::FILE* b, std::FILE* x) { exportWord32(&t16, 0x11223344u, b, x); });
  EXPECT_EQ(c.bin, (Bytes{0x44, 0x33, 0x22, 0x11}));
  // A 16-bit target splits the value into two words, low half first: 0x3344 = 13124, then 0x1122 =
  // 4386.
  EXPECT_EQ(c.text, "13124,\t // 0x3344\n 4386,\t // 0x1122\n");

  c = capture([&](std::FILE* b, std::FILE* x) { exportWord24(0x123456, b, x); });
  EXPECT_EQ(c.bin, (Bytes{0x56, 0x34, 0x12}));
  EXPECT_EQ(c.text, "   1193046,\t // 0x123456\n");
  c = capture([&](std::FILE* b, std::FILE* x) { exportWord24(-2, b, x); });
  EXPECT_EQ(c.bin, (Bytes{0xFE, 0xFF, 0xFF}));
  // The bytes keep the low 24 bits of -2, while the hex comment shows all 32.
  EXPECT_EQ(c.text, "        -2,\t // 0xfffffffe\n");
}

// The older network layout's arrays: 32767 words in the first, then a new
// array per 32768 for family 13; other families only count.
TEST(ExportWords, NetWordsSplitIntoArraysOfFamily13) {
  for (const char* code : {"mm34", "mm36x"}) {
    // Not const: the calls update wordCount and chunkIndex in it.
    EmbeddedTarget t = targetOf(code);
    const auto c = capture([&](std::FILE* b, std::FILE* x) {
      for (std::uint32_t i = 0; i < 32767 + 32768 + 1; ++i)
        exportNetWord(&t, static_cast<std::uint16_t>(i), b, x, "lab");
    });
    // The split happens as the 32768th word arrives, before it is written, and again at the
    // 65536th. The last word thus opens array 2 and leaves the count at 0.
    EXPECT_EQ(t.chunkIndex, 2);
    EXPECT_EQ(t.wordCount, 0u);
    ASSERT_EQ(c.bin.size(), 2u * (32767 + 32768 + 1));
    // Word 40000 is 0x9C40 and sits at byte 80000 with its low byte 0x40 first; array splits add
    // nothing to the binary stream.
    EXPECT_EQ(c.bin[2 * 40000], 40000 & 0xFF);
    const std::string open1 = std::string(t.xVariant ? "_EXTMEM" : "NDATA") + " u16 _nn_lab1[] = {\n";
    const std::string open2 = std::string(t.xVariant ? "_EXTMEM" : "NDATA") + " u16 _nn_lab2[] = {\n";
    const std::size_t first = c.text.find("};\n" + open1);
    ASSERT_NE(first, std::string::npos) << code;
    // 32767 lines of 18 characters come before the first split.
    EXPECT_EQ(first, 32767u * 18u) << code;
    const std::size_t second = c.text.find("};\n" + open2);
    ASSERT_NE(second, std::string::npos) << code;
    // The 3 is the length of "};\n"; after it come the opening line and the 32768 lines of array
    // 1.
    EXPECT_EQ(second, first + 3 + open1.size() + 32768u * 18u) << code;
  }
  EmbeddedTarget t = targetOf("ii34");  // byte-swapped, no arrays of its own
  const auto c = capture([&](std::FILE* b, std::FILE* x) {
    for (std::uint32_t i = 0; i < 32768; ++i) exportNetWord(&t, 0x0102, b, x, "lab");
  });
  // The counter moves on here as well, although no array text is written.
  EXPECT_EQ(t.chunkIndex, 1);
  EXPECT_EQ(c.text.find("};"), std::string::npos);
  EXPECT_EQ(c.bin[0], 0x01);
  EXPECT_EQ(c.bin[1], 0x02);
}

TEST(ExportWords, Int8ClampCountsOverflowAndUnderflow) {
  struct Row {
    std::int32_t in, out;
    std::uint32_t over, under;
  };
  // The limits are not symmetric: 128 becomes 127 without being counted and 129 is the first
  // overflow, whereas -129 already counts as underflow.
  const Row rows[] = {{128, 127, 0, 0}, {129, 127, 1, 0}, {-129, -128, 0, 1}, {-128, -128, 0, 0},
                      {127, 127, 0, 0}, {0, 0, 0, 0},     {100000, 127, 1, 0}, {-100000, -128, 0, 1}};
  for (const Row& r : rows) {
    std::uint32_t over = 0, under = 0;
    EXPECT_EQ(clampInt8Count(r.in, &over, &under), r.out) << r.in;
    EXPECT_EQ(over, r.over) << r.in;
    EXPECT_EQ(under, r.under) << r.in;
    EXPECT_EQ(clampInt8Count(r.in, nullptr, nullptr), r.out);
  }
}

TEST(ExportWords, OldLogValues) {
  // Negative values are halved without sign and rounded up, so -33 gives 17 and -32767 gives
  // 16384; zero and positive values give 0.
  const std::pair<std::int16_t, std::uint16_t> rows[] = {{-64, 32},   {64, 0},   {-32768, 16384}, {0, 0},
                                                         {-1, 1},     {-3, 2},   {-32767, 16384}, {32767, 0},
                                                         {-2000, 1000}, {-33, 17}};
  for (const auto& [in, out] : rows) EXPECT_EQ(exportOldLogValue(in), out) << in;
}

TEST(ExportWords, CNames) {
  const struct {
    const char* in;
    int upper;
    const char* out;
  } rows[] = {{"my net.1", 1, "MYXNETX1"}, {"my net.1", 0, "myXnetX1"}, {"a_b-C9", 1, "A_B-C9"},
              {"", 1, ""},               {nullptr, 0, ""},          {"\xc3\xa9t\xe9", 0, "XXtX"}};
  for (const auto& r : rows) {
    char* name = exportCName(r.in, r.upper);
    EXPECT_STREQ(name, r.out);
    // The name is a heap string owned by the caller, also for null or empty input.
    DBFree(name);
  }
}

TEST(ExportWords, ZeroRunsOfOutputRows) {
  nn_cnnC* net = kvrtest::makeTestNet(4, 10, 4);
  nn_cnn* rt = Nnet_createRuntime(net);
  ASSERT_NE(rt, nullptr);
  auto setRow = [&](int r, std::vector<int> w) {
    // The runtime exposes its rows as const, so the cast is needed to plant known weights.
    for (int i = 0; i < 10; ++i) const_cast<std::int8_t*>(rt->outputRows[r])[i] = static_cast<std::int8_t>(w[i]);
  };
  setRow(0, {0, 0, 0, 5, 1, 1, 1, 0, 0, 0});
  setRow(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  setRow(2, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  setRow(3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  EXPECT_EQ(rowLeadingZeros(rt, 0, 3), 3u);
  // Widening the range to 4 takes in the 5 at index 3, and the result drops to 0 instead of
  // staying at 3.
  EXPECT_EQ(rowLeadingZeros(rt, 0, 4), 0u);
  EXPECT_EQ(rowTrailingZeros(rt, 0, 3), 3u);
  EXPECT_EQ(rowLeadingZeros(rt, 1, 10), 10u);
  // 11 exceeds the row width of 10 and yields 0, even though the whole row is zero.
  EXPECT_EQ(rowTrailingZeros(rt, 1, 11), 0u);
  EXPECT_EQ(rowLeadingZeros(rt, 2, 0), 0u);
  EXPECT_EQ(rowTrailingZeros(rt, 2, 9), 9u);
  EXPECT_EQ(rowLeadingZeros(rt, 3, 9), 9u);
  EXPECT_EQ(rowTrailingZeros(rt, 3, 0), 0u);
  // The runtime was created from the constants, so it goes first.
  Nnet_destroyRuntime(rt);
  Nnet_destroyConstants(net);
}

// Shared-list lookup over states with left and right lists, some stored and
// some reusing an earlier copy.
TEST(ExportWords, SharedListOffsets) {
  const std::uint32_t a[] = {1, 2}, b[] = {5, 6}, c[] = {7, 8, 9}, one[] = {4};
  // state 0: left a (stored at 0), right one; state 1: left none, right b (stored at 2);
  // state 2: left c (stored at 4), right b (reuses 2); state 3: what is looked up.
  const ExportStateLists lists[] = {{a, 2, one, 1}, {nullptr, 0, b, 2}, {c, 3, b, 2}, {nullptr, 0, nullptr, 0}};
  // A negative entry marks a list stored at that state, a positive one a reuse. Lists a, b and c
  // start at 0, 2 and 4 by their lengths 2, 2 and 3; the one-element list takes no room. A 0 can
  // mean offset 0 or nothing stored.
  const std::int32_t left[] = {0, 0, -4, 0}, right[] = {0, -2, 2, 0};
  EXPECT_EQ(exportPronunOffset(3, lists, 2, b, left, right), 2u);
  EXPECT_EQ(exportPronunOffset(3, lists, 3, c, left, right), 4u);
  const std::uint32_t c2[] = {7, 8};
  // The first two elements match c, but the lengths differ, and a prefix does not count as equal.
  EXPECT_EQ(exportPronunOffset(3, lists, 2, c2, left, right), 0u);  // no equal list
  // Equal to the very first stored list: offset 0, which means "not found".
  EXPECT_EQ(exportPronunOffset(3, lists, 2, a, left, right), 0u);
  // Only states before s are searched.
  EXPECT_EQ(exportPronunOffset(2, lists, 3, c, left, right), 0u);
  // List b first appears at state 1, which a search from state 1 leaves out.
  EXPECT_EQ(exportPronunOffset(1, lists, 2, b, left, right), 0u);
}

TEST(ExportWords, ArrayPreambles) {
  struct Row {
    const char* code;
    const char* text;
  };
  const Row rows[] = {
      {"aa38", "#include \"quorveltypes.h\"\n\n#ifndef __gs_t\ntypedef const u16  __gs_t;\n#endif\n\n"
               "__gs_t gs_lab[] = {\n\n"},
      {"dd38", "#include \"quorveltypes.h\"\n\n#ifndef __gs_t\ntypedef const u16 __Y  __gs_t;\n#endif\n\n"
               "__gs_t gs_lab[] = {\n\n"},
      {"ee38", "#ifndef __gs_t\ntypedef __memY unsigned int  __gs_t;\n#endif\n\n__gs_t gs_lab[] = {\n\n"},
      {"ff38", "#include \"diraderoZAdefs.h\"\n__DATA_SEGMENT_DSP_MOD_YM32_ROM__\n\n#ifndef _gs_t\n"
               "typedef const u16 ALTMEM  _gs_t;\n#endif\n\n_gs_t gs_lab[] = {\n\n"},
      {"mm38", "#include \"nlpdefs.h\"\n\nLONGPTR(gs_lab, _gs_lab);\nNDATA u16 _gs_lab[] = {\n\n"},
      {"mm38x", "#include \"nlpdefs.h\"\n\nLONGPTR(gs_lab, _gs_lab);\n_EXTMEM u16 _gs_lab[] = {\n\n"},
  };
  for (const Row& r : rows) {
    const EmbeddedTarget t = targetOf(r.code);
    // Prefix and label are joined into the array name gs_lab; for family 13 the array itself is
    // _gs_lab, and gs_lab is declared through LONGPTR.
    const auto c = capture([&](std::FILE*, std::FILE* x) { exportArrayPreamble(&t, x, "gs", "lab"); });
    EXPECT_EQ(c.text, r.text) << r.code;
  }
}

}  // namespace
}  // namespace kvr
