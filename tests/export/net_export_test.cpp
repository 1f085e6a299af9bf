#include "export/net_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acoustic/nnet.h"
#include "export/export_support.h"
#include "export/words.h"
#include "support/model_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using kvrtest::exporting::Bytes;
using kvrtest::exporting::readText;
using kvrtest::exporting::wordsLE;
using Words = std::vector<std::uint16_t>;

// A network with the given rows (hidden rows of nIn weights, output rows of
// nHid) and scales, with its runtime.
struct Net {
  nn_cnnC* net = nullptr;
  nn_cnn* rt = nullptr;
  Net(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, const std::vector<int>& weights,
      const std::vector<int>& scales) {
    net = kvrtest::makeTestNet(nIn, nHid, nOut);
    for (std::size_t i = 0; i < weights.size(); ++i) net->weights[i] = static_cast<std::int8_t>(weights[i]);
    for (std::size_t i = 0; i < scales.size(); ++i) net->scales[i] = static_cast<std::int16_t>(scales[i]);
    rt = Nnet_createRuntime(net);
  }
  ~Net() {
    Nnet_destroyRuntime(rt);
    Nnet_destroyConstants(net);
  }
};

// 3 inputs, 3 hidden units, 2 outputs.
Net smallNet() {
  return Net(3, 3, 2, {1, -2, 3, 4, 5, -6, -7, 8, 9, 10, -11, 12, 0, 0, -1}, {100, 200, 300, 400, -500});
}

struct NetRun {
  kvrtest::TempDir dir;
  std::string bin() const { return dir.file("n.bin"); }
  std::string text() const { return dir.file("n.c"); }
  int run(const nn_cnn* rt, const char* target, std::int32_t version = 14, bool withText = false) {
    return exportNeuralNet(rt, nullptr, "lab", "a comment", withText ? text().c_str() : nullptr, bin().c_str(),
                           version, target);
  }
  Bytes image() const {
    const std::string s = readText(bin());
    return Bytes(s.begin(), s.end());
  }
};

TEST(NetExport, V14TwoWeightsPerWord) {
  Net n = smallNet();
  ASSERT_NE(n.rt, nullptr);
  NetRun r;
  ASSERT_EQ(r.run(n.rt, "bb38"), 0);
  const Words expected = {14,     3,      3,      3, 2, 10, 14, 20, 22, 0x6262,  // header
                          100,    200,    300,    0,                             // hidden scales, padded
                          0xFE01, 0x0003, 0x0504, 0x00FA, 0x08F9, 0x0009,        // hidden rows
                          400,    0xFE0C,                                        // output scales
                          0xF50A, 0x000C, 0x0000, 0x00FF};                       // output rows
  EXPECT_EQ(wordsLE(r.image()), expected);
}

TEST(NetExport, V12ForVersion12AndForCodesWith34) {
  Net n = smallNet();
  const Words expected = {780, 2, 3 * 256 + 3, 5, 3 + 2 * 3 + 5,
                          100, 0xFE01, 0x0003, 200, 0x0504, 0x00FA, 300, 0x08F9, 0x0009,
                          400, 0xF50A, 0x000C, 0xFE0C, 0x0000, 0x00FF};
  for (auto [code, version] : {std::pair{"aa34", 14}, std::pair{"aa36", 12}, std::pair{"aa34", 12}}) {
    NetRun r;
    ASSERT_EQ(r.run(n.rt, code, version, true), 0) << code;
    EXPECT_EQ(wordsLE(r.image()), expected) << code << " " << version;
    const std::string text = readText(r.text());
    const std::string head = "/* Speech Recognition Neural Net file V12 for " + std::string(code) + " platform */\n/* " +
                             kExportNotice + " */\n/* a comment */\n#include \"quorveltypes.h\"\n\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - 3), "};\n");
  }
  NetRun swapped;
  ASSERT_EQ(swapped.run(n.rt, "ii34"), 0);
  const Bytes b = swapped.image();
  ASSERT_EQ(b.size(), 2 * expected.size());
  EXPECT_EQ(b[0], 780 >> 8);
  EXPECT_EQ(b[1], 780 & 0xFF);
}

// One hidden row of five weights and one output row of one weight, packed
// by each target's rule.
TEST(NetExport, WeightPackingOfEachTarget) {
  Net n(5, 1, 1, {1, 2, 3, 4, 5, -1}, {7, 9});
  struct Row {
    const char* code;
    Bytes hidden, output;  // the weight bytes of the two rows
    std::uint16_t codeWord;
    Words starts;
  };
  const Row rows[] = {
      {"aa38", {1, 2, 3, 4, 5, 0}, {0xFF, 0}, 0x6161, {20, 24, 30, 34}},
      {"bb38u", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, {0xFF, 0xFF}, 0xE262, {10, 12, 17, 19}},
      {"ee38", {1, 2, 3, 4, 5, 0, 0, 0}, {0xFF, 0, 0, 0}, 0x6565, {10, 12, 14, 16}},
      {"kk38", {0x81, 0x83, 0x82, 0x84, 0x85, 0, 0, 0}, {0x7F, 0, 0, 0}, 0x6B6B, {20, 24, 32, 36}},
      {"ll38", {2, 4, 1, 3, 0, 0, 5, 0}, {0, 0, 0xFF, 0}, 0x6C6C, {10, 12, 16, 18}},
      {"dd38", {1, 2, 3, 4, 5, 0}, {0xFF, 0, 0}, 0x6464, {10, 12, 14, 16}},
      {"dd38u", {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0}, {0xFF, 0xFF, 0xFF}, 0xE464, {10, 12, 17, 19}},
  };
  for (const Row& row : rows) {
    EmbeddedTarget t;
    ASSERT_EQ(embeddedTargetLookup(row.code, &t), 0);
    auto word = [&](std::uint16_t v) {
      Bytes b;
      if (t.word32) b = {0, 0, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      else if (t.word24) b = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0};
      else b = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
      return b;
    };
    Bytes expected;
    auto add = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    for (std::uint16_t v : {14, 3, 5, 1, 1}) add(word(v));
    for (std::uint16_t v : row.starts) add(word(v));
    add(word(row.codeWord));
    add(word(7));
    add(word(0));
    add(row.hidden);
    add(word(9));
    add(word(0));
    add(row.output);
    NetRun r;
    ASSERT_EQ(r.run(n.rt, row.code), 0) << row.code;
    EXPECT_EQ(r.image(), expected) << row.code;
  }
}

TEST(NetExport, ThreeWeightWordsAreSignExtendedFromBit23) {
  Net n(3, 1, 1, {1, 2, -3, 4}, {1, 1});
  NetRun r;
  ASSERT_EQ(r.run(n.rt, "dd36", 14, true), 0);
  const std::string text = readText(r.text());
  EXPECT_NE(text.find("   -196095,\t // 0xfffd0201\n"), std::string::npos) << text;
  const Bytes b = r.image();
  // After 10 header words and two scale words of three bytes.
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 39), (Bytes{1, 2, 0xFD}));
}

// Output rows with long leading zero runs: rows whose runs differ by less
// than 65 share a segment and store only the window past their common lead.
TEST(NetExport, ZeroRunSegmentsStoreRowWindows) {
  const std::uint16_t nIn = 2, nHid = 140, nOut = 3;
  std::vector<int> w(nIn * nHid, 1);
  std::vector<int> o0(nHid, 0), o1(nHid, 0), o2(nHid, 2);
  for (int i = 70; i < 74; ++i) o0[i] = 3;  // 70 leading, 66 trailing zeros
  for (int i = 72; i < nHid; ++i) o1[i] = 4;  // 72 leading, none trailing
  for (const auto* row : {&o0, &o1, &o2}) w.insert(w.end(), row->begin(), row->end());
  Net n(nIn, nHid, nOut, w, std::vector<int>(nHid + nOut, 5));
  NetRun r;
  ASSERT_EQ(r.run(n.rt, "aa38"), 0);
  const Words img = wordsLE(r.image());
  const std::uint32_t hiddenScales = 8 * 2 + 28;  // bytes
  const std::uint32_t S1 = 280, S2 = 280, S3 = 8;
  const Words header = {16, 3, nIn, nHid, nOut, hiddenScales, hiddenScales + S1, hiddenScales + S1 + S2,
                        hiddenScales + S1 + S2 + S3, 0x6161, 2, 0, 0, 0, 72, 68, 0, 1, 140, 0, 2, 2};
  ASSERT_GE(img.size(), header.size());
  EXPECT_EQ(Words(img.begin(), img.begin() + 22), header);
  // Output rows: two windows of 72 weights (36 words) and one full row (70 words).
  const std::uint32_t outputWeights = (hiddenScales + S1 + S2 + S3) / 2;
  ASSERT_EQ(img.size(), outputWeights + 36u + 36u + 70u);
  EXPECT_EQ(img[outputWeights + 1], 3 | 3 << 8);   // row 0: weights 70, 71
  EXPECT_EQ(img[outputWeights + 36 + 2], 4 | 4 << 8);  // row 1: weights 72, 73
  EXPECT_EQ(img[outputWeights + 36], 0);
  EXPECT_EQ(img[outputWeights + 72], 2 | 2 << 8);
}

// An all-zero output row counts as leading and trailing zeros at once; its
// window is empty instead of negative.
TEST(NetExport, AllZeroOutputRowGetsAnEmptyWindow) {
  const std::uint16_t nIn = 1, nHid = 100, nOut = 2;
  std::vector<int> w(nIn * nHid, 1);
  w.insert(w.end(), nHid, 0);
  w.insert(w.end(), nHid, 6);
  Net n(nIn, nHid, nOut, w, std::vector<int>(nHid + nOut, 1));
  NetRun r;
  ASSERT_EQ(r.run(n.rt, "bb38"), 0);
  const Words img = wordsLE(r.image());
  ASSERT_GE(img.size(), 22u);
  EXPECT_EQ(img[0], 16);
  EXPECT_EQ(Words(img.begin() + 14, img.begin() + 22), (Words{0, 100, 0, 0, 100, 0, 1, 1}));
  EXPECT_EQ(img.size(), img[8] + 50u);  // only row 1's 50 words follow the output scales
}

TEST(NetExport, RefusalsAndMissingFiles) {
  Net n = smallNet();
  NetRun r;
  EXPECT_EQ(r.run(n.rt, nullptr), kNetExportClamped);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.run(n.rt, "bb39"), kNetExportUnknownTarget);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: UNKNOWN TARGET\n");
  // Without a binary path nothing is written; a text file opened stays empty.
  EXPECT_EQ(exportNeuralNet(n.rt, nullptr, "lab", "c", r.text().c_str(), nullptr, 14, "aa38"), 0);
  EXPECT_EQ(readText(r.text()), "");
  EXPECT_EQ(exportNeuralNet(n.rt, nullptr, "lab", "c", nullptr, r.dir.file("no/such.bin").c_str(), 14, "aa38"),
            kExportFileError);
  // V12 keeps nHid and nIn in one word each of eight bits.
  Net wide(300, 2, 1, {}, {});
  EXPECT_EQ(r.run(wide.rt, "aa34"), kExportTooLarge);
}

// The C array of every packing compiles and holds the binary image's words.
TEST(NetExport, GeneratedCSourceCompilesToTheBinaryImage) {
  if (!kvrtest::exporting::kHaveHostCompiler) GTEST_SKIP() << "no host C compiler in a cross build";
  Net n(5, 3, 3, {1, -2, 3, -4, 5, 6, -7, 8, 9, 10, -11, 12, 13, -14, 15, 16, 17, -18, 19, -20, 21, 22, 23, -24},
        {100, 200, 300, 400, 500, 600});
  struct Row {
    const char* code;
    int wordBytes;
    bool bigEndian;
    const char* u16;
    const char* array;
  };
  const Row rows[] = {
      {"aa36", 2, false, "unsigned short", "nn_lab"}, {"ee38", 4, true, "unsigned short", "nn_lab"},
      {"dd38", 3, false, "int", "nn_lab"},           {"dd38u", 3, false, "int", "nn_lab"},
      {"kk38", 2, false, "unsigned short", "nn_lab"}, {"ll38", 2, false, "unsigned short", "nn_lab"},
      {"bb38u", 2, false, "unsigned short", "nn_lab"}, {"ff38", 2, false, "unsigned short", "nn_lab"},
      {"mm38x", 2, false, "unsigned short", "_nn_lab"}, {"aa34", 2, false, "unsigned short", "nn_lab"},
  };
  for (const Row& row : rows) {
    NetRun r;
    ASSERT_EQ(r.run(n.rt, row.code, 14, true), 0) << row.code;
    const Bytes dumped =
        kvrtest::exporting::compileAndDump(r.dir.path(), "n.c", row.array, row.wordBytes, row.bigEndian, row.u16);
    EXPECT_EQ(dumped, r.image()) << row.code;
  }
}

}  // namespace
}  // namespace kvr
