#include "export/search_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "export/export_support.h"
#include "export/words.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "support/names_builder.h"
#include "support/search_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using kvrtest::SearchBuilder;
using kvrtest::SearchTables;
using kvrtest::exporting::readText;
using kvrtest::exporting::wordsLE;
using Words = std::vector<std::uint16_t>;

// A compiled search with its decoder; the decoder's settings are chosen so
// that every header value derived from them is a round number.
struct Decoded {
  searchfC* search = nullptr;
  FastSearch* decoder = nullptr;
  nn_descript3* names = nullptr;
  Decoded(searchfC* s, nn_descript3* n = nullptr) : search(s), names(n) {
    const nn_descript3* list[1] = {n};
    // beam 10 -> 320, absolute beam 50 -> floor -1600, factors 0.5 -> -22 and 0.25 -> -44.
    decoder = initFastSearch(search, list, 0, 0, 300, 0.5f, 10.0f, 50.0f, 0.5f, 0.25f);
  }
  ~Decoded() {
    destroyFastSearch(decoder);
    destroyCompiledSearch(search);
    Descript3_destroy(names);
  }
};

// Two states and one word: p (model 0, 2..10 frames, score -64) enters and
// leads to q (model 1, 1..50, score 0), which ends the word "yes".
searchfC* twoStateSearch() {
  SearchBuilder b;
  const auto yes = b.word("yes");
  const auto p = b.state(0, 2, 10, -64);
  const auto q = b.state(1, 1, 50, 0);
  b.link(p, q);
  b.toWord(q, yes);
  b.entry(p, -100);
  b.exit(q);
  b.setSpotting(true);
  b.setModelCount(5);
  b.setFlags(1);
  return b.build();
}

struct ExportRun {
  kvrtest::TempDir dir;
  std::string text() const { return dir.file("g.c"); }
  std::string bin() const { return dir.file("g.bin"); }
  std::string vocab() const { return dir.file("g.h"); }
  int run(const FastSearch* d, const char* target, std::int32_t format, std::vector<const char*> words,
          bool withText = true, bool withVocab = true) {
    return deepOutputFastUSearch(d, {.grammarLabel = "gram", .netLabel = "net", .comment = "a comment",
                                     .special = {-1000, 0, -1000}, .textPath = withText ? text().c_str() : nullptr,
                                     .binPath = bin().c_str(), .vocabPath = withVocab ? vocab().c_str() : nullptr,
                                     .format = format, .targetCode = target, .flagA = 1, .flagB = 1, .flagC = 1,
                                     .vocab = words.data(), .vocabCount = static_cast<std::uint8_t>(words.size()),
                                     .valueP = 400, .valueD = 150, .valueT = 3000.0f, .gain = 300, .spotDelta = 5,
                                     .exportValue = 7});
  }
  kvrtest::exporting::Bytes image() const {
    const std::string s = readText(bin());
    return {s.begin(), s.end()};
  }
};

// The header of the two-state search, format 38, for a target with 8-bit
// words (section starts in bytes).
Words header38() {
  return {38, 0x98, 2, 0, 1, 2, 32, 0, 32, 22, 44, 10, 0, 10, 200, 50, 400, 1, 0, 4, 2, 2, 2, 2, 1, 1,
          0,  2,    0, 0, 0, 0, 300, 5, 7, 0x6161,
          // section starts
          102, 104, 104, 112, 116, 120, 124, 128, 132, 0, 140, 0, 0, 0, 144};
}

TEST(SearchExport, TwoStateSearchInFormat38) {
  Decoded s(twoStateSearch());
  ASSERT_NE(s.decoder, nullptr);
  ASSERT_EQ(s.search->stateCount, 2u);
  ASSERT_EQ(s.search->entryStates[0], 1u);  // p is state 1, q state 0
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 38, {"yes"}), 0);
  Words expected = header38();
  const Words sections = {
      100,                       // per-word spotting value -100, negated
      'y', 'e', 's', 0,          // word names
      1, 0xFFFF,                 // entry states
      0, 0,                      // word table: ids 0 and 1
      0, 8192,                   // per-state scores x -128
      1600, 1600,                // per-state floors: the absolute beam
      2, 10,                     // duration pair of p
      0, 1, 50, 1,               // word-end entry of q: score, min, max, id
      0, 0xFFFF,                 // exit states
      9, 0, 1, 1, 0xFFFF,        // q: word end + vocabulary word, entry 0, model 1, left p, no right
      0, 0, 0, 0xFFFF, 0,        // p: pair 0, model 0, no left, right q
  };
  expected.insert(expected.end(), sections.begin(), sections.end());
  EXPECT_EQ(wordsLE(r.image()), expected);
}

TEST(SearchExport, OlderFormatsConvertLogValuesAndFormat34Packs) {
  Decoded s(twoStateSearch());
  ASSERT_NE(s.decoder, nullptr);
  {
    ExportRun r;
    ASSERT_EQ(r.run(s.decoder, "aa36", 36, {"yes"}), 0);
    Words expected = header38();
    expected[0] = 36;
    expected[6] = 4096;  // -(a >> 5) x 128
    expected[8] = 16;    // -(a >> 5) >> 1
    expected[9] = 11;    // exportOldLogValue(-22)
    expected[10] = 22;   // exportOldLogValue(-44)
    const Words sections = {50,      'y', 'e', 's', 0, 1, 0xFFFF, 0, 0, 0, 8192, 800, 800, 2, 10, 0, 1, 50, 1, 0, 0xFFFF,
                            9,       0,   1,   1,   0xFFFF,
                            0,       0,   0,   0xFFFF, 0};
    expected.insert(expected.end(), sections.begin(), sections.end());
    EXPECT_EQ(wordsLE(r.image()), expected);
  }
  {
    ExportRun r;
    ASSERT_EQ(r.run(s.decoder, "aa34", 34, {"yes"}), 0);
    Words expected = header38();
    expected[0] = 34;
    expected[6] = 4096;
    expected[8] = 16;
    expected[9] = 11;
    expected[10] = 22;
    // One word per duration pair, two per word-end entry, four per state.
    const Words starts = {102, 104, 104, 112, 116, 120, 124, 128, 130, 0, 134, 0, 0, 0, 138};
    std::copy(starts.begin(), starts.end(), expected.begin() + 36);
    const Words sections = {50, 'y', 'e', 's', 0, 1, 0xFFFF, 0, 0, 0, 8192, 800, 800,
                            10 * 256 + 2,          // max x 256 + min
                            1 * 1024 + 0, 1 * 128 + 50,  // min x 1024 + score, id x 128 + max
                            0, 0xFFFF,
                            9 + 0 * 32, 1, 1, 0xFFFF,
                            0 + 0 * 32, 0, 0xFFFF, 0};
    expected.insert(expected.end(), sections.begin(), sections.end());
    EXPECT_EQ(wordsLE(r.image()), expected);
  }
}

// 16-bit targets count section starts in words; byte-swapped ones write them
// most significant byte first; 32- and 24-bit targets widen every word.
TEST(SearchExport, WordFormsOfTheTargets) {
  Decoded s(twoStateSearch());
  ExportRun base;
  ASSERT_EQ(base.run(s.decoder, "aa38", 38, {"yes"}), 0);
  const Words bytesForm = wordsLE(base.image());

  ExportRun wide;
  ASSERT_EQ(wide.run(s.decoder, "bb38", 38, {"yes"}), 0);
  Words halved = bytesForm;
  for (std::size_t i = 36; i < 51; ++i) halved[i] = static_cast<std::uint16_t>(bytesForm[i] / 2);
  halved[35] = 0x6262;
  EXPECT_EQ(wordsLE(wide.image()), halved);

  ExportRun swapped;
  ASSERT_EQ(swapped.run(s.decoder, "gg38", 38, {"yes"}), 0);
  const auto b = swapped.image();
  ASSERT_EQ(b.size(), 2 * halved.size());
  Words swappedWords(halved.size());
  for (std::size_t i = 0; i < swappedWords.size(); ++i)
    swappedWords[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  Words expectSwapped = halved;
  expectSwapped[35] = 0x6767;
  // Name characters stay little-endian words on byte-swapped targets.
  for (std::uint32_t i = halved[38]; i < halved[38] + halved[19]; ++i)
    expectSwapped[i] = static_cast<std::uint16_t>(halved[i] << 8 | halved[i] >> 8);
  EXPECT_EQ(swappedWords, expectSwapped);

  ExportRun w32;
  ASSERT_EQ(w32.run(s.decoder, "ee38", 38, {"yes"}), 0);
  const auto b32 = w32.image();
  ASSERT_EQ(b32.size(), 4 * halved.size());
  for (std::size_t i = 0; i < halved.size(); ++i) {
    std::uint16_t want = halved[i];
    if (i == 35) want = 0x6565;
    const std::uint32_t got = std::uint32_t{b32[4 * i]} << 24 | b32[4 * i + 1] << 16 | b32[4 * i + 2] << 8 | b32[4 * i + 3];
    EXPECT_EQ(got, want) << "word " << i;
  }

  ExportRun w24;
  ASSERT_EQ(w24.run(s.decoder, "dd38", 38, {"yes"}), 0);
  const auto b24 = w24.image();
  ASSERT_EQ(b24.size(), 3 * halved.size());
  for (std::size_t i = 0; i < halved.size(); ++i) {
    std::uint16_t want = halved[i];
    if (i == 35) want = 0x6464;
    EXPECT_EQ(b24[3 * i] | b24[3 * i + 1] << 8, want) << "word " << i;
    EXPECT_EQ(b24[3 * i + 2], 0) << "word " << i;
  }
}

TEST(SearchExport, VocabularyAndGrammarTexts) {
  Decoded s(twoStateSearch());
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 38, {"yes"}), 0);
  const std::string notice = kExportNotice;
  EXPECT_EQ(readText(r.vocab()),
            "/* Speech Recognition HMM Grammar Vocabulary Description file */\n/* " + notice +
                " */\n/* a comment */\n/********* Quorvel Confidential **********/\n\n"
                "extern u32 gs_gram;\n#ifndef NET\n#define NET\nextern u32 nn_net;\n#endif\n"
                "#define G_gram_SILENCE                   (0)\n"
                "#define G_gram_yes                       (1)\n"
                "#define G_gram_nota                      (2)\n");
  const std::string text = readText(r.text());
  const std::string head = "/* Speech Recognition HMM Grammar file V38 for aa38 platform */\n/* " + notice +
                           " */\n/* a comment */\n/********* Quorvel Confidential **********/\n\n"
                           "#include \"quorveltypes.h\"\n\n#ifndef __gs_t\ntypedef const u16  __gs_t;\n#endif\n\n"
                           "__gs_t gs_gram[] = {\n\n"
                           "   38,\t // 0x0026\n  152,\t // 0x0098\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "};\n");
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            5u + 8u + wordsLE(r.image()).size() + 1u);
}

// One identifier line of the vocabulary file, name left-aligned in 25 columns.
std::string vocabLine(const std::string& label, const std::string& name, int n) {
  std::string padded = name;
  if (padded.size() < 25) padded.resize(25, ' ');
  return "#define G_" + label + "_" + padded + " (" + std::to_string(n) + ")\n";
}
std::string notaLine(const std::string& label, int n) {
  return "#define G_" + label + "_nota                      (" + std::to_string(n) + ")\n";
}

// Empty names are left out of the numbering; names are cleaned only where
// they form C names of the labels.
TEST(SearchExport, VocabularyNumbersSkipEmptyNames) {
  SearchBuilder b;
  const auto w1 = b.word("go");
  const auto w2 = b.word("stop");
  const auto p = b.state(0, 1, 5), q = b.state(1, 1, 5), x = b.state(2, 1, 5);
  b.link(p, q);
  b.link(p, x);
  b.toWord(q, w1);
  b.toWord(x, w2);
  b.entry(p);
  b.exit(q);
  b.exit(x);
  b.setModelCount(6);
  Decoded s(b.build());
  ASSERT_NE(s.decoder, nullptr);
  kvrtest::TempDir dir;
  const char* words[] = {"", "go", "", "stop"};
  ASSERT_EQ(deepOutputFastUSearch(s.decoder, {.grammarLabel = "g", .netLabel = "my net", .comment = "c",
                                              .binPath = dir.file("b").c_str(), .vocabPath = dir.file("v").c_str(),
                                              .targetCode = "aa38", .vocab = words, .vocabCount = 4}),
            0);
  const std::string v = readText(dir.file("v"));
  EXPECT_NE(v.find("extern u32 gs_g;\n#ifndef MYXNET\n#define MYXNET\nextern u32 nn_myXnet;\n"), std::string::npos);
  EXPECT_NE(v.find(vocabLine("g", "go", 1) + vocabLine("g", "stop", 2) + notaLine("g", 3)), std::string::npos) << v;
  const std::string image = readText(dir.file("b"));
  const Words img = wordsLE(kvrtest::exporting::Bytes(image.begin(), image.end()));
  // Word ids of the word-end entries: "go" 1, "stop" 2; the word table names both.
  const std::uint32_t ends = img[44] / 2, count = img[25];
  ASSERT_EQ(count, 2u);
  std::vector<std::uint16_t> ids = {img[ends + 3], img[ends + 7]};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(img[21], 3);  // highest id + 1
  const std::uint32_t table = img[40] / 2;
  EXPECT_EQ(img[table + 0], 0);
  EXPECT_EQ(img[table + 1], 0);  // "go" starts the pool
  EXPECT_EQ(img[table + 2], 3);  // "stop" after "go" and its NUL

  // With the second list every name is numbered.
  ASSERT_EQ(deepOutputFastUSearch(s.decoder, {.grammarLabel = "g", .netLabel = "n", .comment = "c",
                                              .vocabPath = dir.file("v2").c_str(), .targetCode = "aa38",
                                              .vocab = words, .vocab2 = words, .vocabCount = 4}),
            0);
  const std::string v2 = readText(dir.file("v2"));
  EXPECT_NE(v2.find(vocabLine("g", "", 1) + vocabLine("g", "go", 2) + vocabLine("g", "", 3) +
                    vocabLine("g", "stop", 4) + notaLine("g", 5)),
            std::string::npos)
      << v2;
}

// Lists of more than one state go into the shared table once when an equal
// earlier one can be reused; one equal to the very first stored list is
// stored again.
TEST(SearchExport, SharedListsAreStoredOnceAndReferencedWithBit15) {
  SearchTables t;
  t.modelCount = 5;
  t.wordCount = 1;
  t.names = {"w"};
  t.amodels = {{1, 5, 0, 0}};
  // s0, s1: left [3, 2], word end; s2: left [4], right [1, 0]; s3: left
  // implicit (4), right [1, 0]; s4: entry, right [2, 3].
  t.stateAmodel = {0, 0, 0, 0, 0};
  t.statePredCount = {2, 2, 1, 65535, 0};
  t.stateSuccCount = {1, 1, 2, 2, 2};
  t.links = {3, 2, 5, 3, 2, 5, 4, 1, 0, 1, 0, 2, 3};
  t.stateLinks = {0, 3, 6, 9, 11};
  t.entryStates = {4};
  t.exitStates = {1, 0};
  Decoded s(kvrtest::makeSearch(t));
  ASSERT_NE(s.decoder, nullptr);
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 38, {"w"}, false, false), 0);
  const Words img = wordsLE(r.image());
  ASSERT_EQ(img[18], 8);
  const std::uint32_t table = img[37] / 2;
  EXPECT_EQ(Words(img.begin() + table, img.begin() + table + 8),
            (Words{3, 0x8002, 3, 0x8002, 1, 0x8000, 2, 0x8003}));
  const std::uint32_t states = img[50] / 2;
  auto refs = [&](std::uint32_t st) { return std::make_pair(img[states + 5 * st + 3], img[states + 5 * st + 4]); };
  EXPECT_EQ(refs(0), std::make_pair(std::uint16_t{0x8000}, std::uint16_t{0xFFFF}));
  EXPECT_EQ(refs(1), std::make_pair(std::uint16_t{0x8002}, std::uint16_t{0xFFFF}));
  EXPECT_EQ(refs(2), std::make_pair(std::uint16_t{4}, std::uint16_t{0x8004}));
  EXPECT_EQ(refs(3), std::make_pair(std::uint16_t{4}, std::uint16_t{0x8004}));
  EXPECT_EQ(refs(4), std::make_pair(std::uint16_t{0xFFFF}, std::uint16_t{0x8006}));
  // Word-end states' right lists hold no states: the capped sum is 0.
  EXPECT_EQ(img[12], 0);
}

// With a real names object: durations capped for the target, pause states
// flagged, the kept unit's centre model in the header, and with exit weights
// the markup names' units as pairs.
TEST(SearchExport, NamesObjectCapsDurationsAndGivesUnitPairs) {
  kvrtest::NamesBuilder nb;
  const auto a = nb.base("a");
  const auto pau = nb.base(".pau");
  nb.standardExtras();
  nb.phone("a", a, 20, 200);
  const auto pauPhone = nb.phone(".pau", pau, 30, 500);
  nb.setDefaultPhone(pauPhone);
  nn_descript3* names = nb.build();
  SearchBuilder b;
  const auto w = b.word("a");
  const auto m = b.markup(".pau");
  const auto p = b.state(pau, 1, 200), q = b.state(a, 70, 100);
  b.link(p, q);
  b.toMarkup(p, m);
  b.toWord(q, w);
  b.entry(p);
  b.exit(q, 3);
  b.setModelCount(nb.modelCount());
  b.setNets({0}, {Descript3_crc(names)});
  Decoded s(b.build(), names);
  ASSERT_NE(s.decoder, nullptr);
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 38, {"a"}, false, false), 0);
  const Words img = wordsLE(r.image());
  EXPECT_EQ(img[1] & 0x40, 0x40);  // exit weights present
  EXPECT_EQ(img[28], pau);          // centre model of the kept unit
  const std::uint32_t P = s.search->entryStates[0], Q = 1 - P;
  const std::uint32_t states = img[50] / 2, pairs = img[43] / 2, ends = img[44] / 2, units = img[48] / 2;
  const std::uint32_t exitValues = img[47] / 2;
  EXPECT_EQ(img[exitValues], 3);
  // p: pause model, leads to a markup name; durations 1..200 capped at 63.
  EXPECT_EQ(img[states + 5 * P], 2 | 16);
  EXPECT_EQ(img[pairs], 1);
  EXPECT_EQ(img[pairs + 1], 63);
  EXPECT_EQ(img[units + 2 * P], 30);
  EXPECT_EQ(img[units + 2 * P + 1], 500);
  // q: word end; durations 70..100 capped at 62.
  EXPECT_EQ(img[states + 5 * Q], 1 | 8);
  EXPECT_EQ(img[ends + 1], 62);
  EXPECT_EQ(img[ends + 2], 62);
  EXPECT_EQ(img[units + 2 * Q], 0);
  EXPECT_EQ(img[units + 2 * Q + 1], 0);
  EXPECT_EQ(img.size(), states + 5u * 2u);
}

// Without a unit-name pool the unit pairs are written as zeros, so that the
// state table starts where the header says.
TEST(SearchExport, UnitPairsWithoutNamesKeepTheStateTableWhereTheHeaderPutsIt) {
  SearchBuilder b;
  const auto w = b.word("x");
  const auto p = b.state(0, 1, 5);
  b.toWord(p, w);
  b.entry(p);
  b.exit(p, 9);
  b.setModelCount(4);
  Decoded s(b.build());
  ASSERT_NE(s.decoder, nullptr);
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 38, {"x"}, false, false), 0);
  const Words img = wordsLE(r.image());
  ASSERT_EQ(img[48] / 2 + 2u, img[50] / 2u);
  EXPECT_EQ(img[img[48] / 2], 0);
  EXPECT_EQ(img[img[48] / 2 + 1], 0);
  EXPECT_EQ(img.size(), img[50] / 2 + 5u);
  EXPECT_EQ(img[img[50] / 2], 1 | 8);
}

TEST(SearchExport, RefusalsAndTheirCodes) {
  Decoded s(twoStateSearch());
  ExportRun r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(nullptr, "aa38", 38, {"yes"}), kSearchExportNoDecoder);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 1\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(s.decoder, "AA38", 38, {"yes"}), kSearchExportUnknownTarget);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 5\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: UNKNOWN TARGET\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(s.decoder, "aa38", 33, {"yes"}), kSearchExportBadFormat);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 7\n");
  EXPECT_TRUE(readText(r.bin()).empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(s.decoder, "aa38", 38, {"no"}), kSearchExportUnknownWord);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 10\n");
  // The vocabulary file was written before the refusal and stays.
  EXPECT_NE(readText(r.vocab()).find("G_gram_no "), std::string::npos);
  // Format 34 cannot hold a maximum duration above 127 in a word-end entry.
  SearchBuilder b;
  const auto w = b.word("yes");
  const auto p = b.state(0, 1, 200);
  b.toWord(p, w);
  b.entry(p);
  b.exit(p);
  Decoded longer(b.build());
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(longer.decoder, "aa34", 34, {"yes"}), kExportTooLarge);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 13\n");
  EXPECT_EQ(r.run(longer.decoder, "aa38", 38, {"yes"}), 0);
  // A path that cannot be created.
  testing::internal::CaptureStderr();
  EXPECT_EQ(deepOutputFastUSearch(s.decoder, {.grammarLabel = "g", .netLabel = "n", .comment = "c",
                                              .binPath = r.dir.file("none/x.bin").c_str(), .targetCode = "aa38"}),
            kExportFileError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 12\n");
}

TEST(SearchExport, OtherFormatsWriteOnlyCommentsAndVocabulary) {
  Decoded s(twoStateSearch());
  ExportRun r;
  ASSERT_EQ(r.run(s.decoder, "aa38", 35, {"yes"}), 0);
  EXPECT_TRUE(readText(r.bin()).empty());
  EXPECT_EQ(readText(r.text()), "/* Speech Recognition HMM Grammar file V35 for aa38 platform */\n/* " +
                                    std::string(kExportNotice) +
                                    " */\n/* a comment */\n/********* Quorvel Confidential **********/\n\n");
  EXPECT_NE(readText(r.vocab()).find("#define G_gram_yes "), std::string::npos);
}

TEST(SearchExport, NotaAndWordIdLimits) {
  // "*nota" outside the list takes the number after the last name; above the
  // search's word count it is refused.
  SearchBuilder b;
  const auto w = b.word("*nota");
  const auto p = b.state(0, 1, 5);
  b.toWord(p, w);
  b.entry(p);
  b.exit(p);
  Decoded s(b.build());
  ExportRun r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(s.decoder, "aa38", 38, {"a", "b"}, false, false), kSearchExportBadWordId);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 11\n");
  EXPECT_EQ(r.run(s.decoder, "aa38", 38, {}, false, false), 0);
  const Words img = wordsLE(r.image());
  EXPECT_EQ(img[img[44] / 2 + 3], 1);  // word id of "*nota": one after no names
}

TEST(SearchExport, StateCountAndCategoryLimits) {
  SearchTables t;
  t.modelCount = 65535;
  t.wordCount = 1;
  t.names = {"w"};
  t.amodels = {{1, 5, 65531, 0}};
  t.stateAmodel = {0};
  t.statePredCount = {0};
  t.stateSuccCount = {1};
  t.links = {1};
  t.stateLinks = {0};
  t.entryStates = {0};
  t.exitStates = {0};
  {
    Decoded s(kvrtest::makeSearch(t));
    ExportRun r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(s.decoder, "aa38", 38, {"w"}), kSearchExportBadCategory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 8\n");
  }
  // 65531 states in a chain.
  const std::uint32_t n = 65531;
  t.modelCount = 4;
  t.amodels = {{1, 5, 0, 0}};
  t.stateAmodel.assign(n, 0);
  t.statePredCount.assign(n, 65535);
  t.stateSuccCount.assign(n, 65535);
  t.statePredCount[n - 1] = 0;
  t.stateSuccCount[0] = 1;
  t.stateLinks.assign(n, 0);
  t.links = {n};
  t.entryStates = {n - 1};
  Decoded s(kvrtest::makeSearch(t));
  ASSERT_NE(s.decoder, nullptr);
  ExportRun r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(s.decoder, "aa38", 38, {"w"}), kSearchExportTooManyStates);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deepOutputFastUSearch err = 3\n");
}


// Header values derived from the caller's P, D and T.
TEST(SearchExportHeader, DelayTimeAndPValues) {
  Decoded s(twoStateSearch());
  struct Row {
    std::int32_t P, D;
    float T;
    std::uint16_t p, d, t;
  };
  const Row rows[] = {{400, 150, 3000.0f, 400, 10, 200}, {65505, 0, 0.0f, 65505, 27, 0},
                      {65506, -5, 7.4f, 30, 27, 0},      {70000, 99, 7.5f, 30, 7, 1},
                      {1, 100, 1e9f, 1, 7, 65535},       {2, 900, 22.4f, 2, 60, 1},
                      {3, 901, 22.5f, 3, 60, 2},         {0, 157, 0.0f, 0, 10, 0}};
  for (const Row& r : rows) {
    kvrtest::TempDir dir;
    const char* words[] = {"yes"};
    ASSERT_EQ(deepOutputFastUSearch(s.decoder, {.grammarLabel = "g", .netLabel = "n", .comment = "c",
                                                .binPath = dir.file("b").c_str(), .targetCode = "aa38",
                                                .vocab = words, .vocabCount = 1, .valueP = r.P, .valueD = r.D,
                                                .valueT = r.T}),
              0);
    const std::string b = readText(dir.file("b"));
    const Words img = wordsLE(kvrtest::exporting::Bytes(b.begin(), b.end()));
    EXPECT_EQ(img[16], r.p) << r.P;
    EXPECT_EQ(img[13], r.d) << r.D;
    EXPECT_EQ(img[14], r.t) << r.T;
  }
  // More than two words: a large P becomes 250.
  SearchBuilder b;
  const auto p = b.state(0, 1, 5);
  for (const char* w : {"a", "b", "c"}) b.toWord(p, b.word(w));
  b.entry(p);
  b.exit(p);
  Decoded three(b.build());
  kvrtest::TempDir dir;
  const char* words[] = {"a", "b", "c"};
  ASSERT_EQ(deepOutputFastUSearch(three.decoder, {.grammarLabel = "g", .netLabel = "n", .comment = "c",
                                                  .binPath = dir.file("b").c_str(), .targetCode = "aa38",
                                                  .vocab = words, .vocabCount = 3, .valueP = 65506}),
            0);
  const std::string bytes = readText(dir.file("b"));
  EXPECT_EQ(wordsLE(kvrtest::exporting::Bytes(bytes.begin(), bytes.end()))[16], 250);
}

// State flags for the last model and states outside the phone set; per-state
// floors in the header flags and their own section; the family with
// long-pointer arrays drops the pause flag without floors and flag C with a
// C file but no floors.
TEST(SearchExportHeader, StateFlagsFloorsAndTheLongPointerFamily) {
  kvrtest::NamesBuilder nb;
  const auto a = nb.base("a");
  const auto pau = nb.base(".pau");
  nb.standardExtras();
  nb.phone("a", a, 20, 200);
  nb.phone(".pau", pau, 30, 500);
  nn_descript3* names = nb.build();
  auto build = [&](bool floors) {
    SearchBuilder b;
    const auto w = b.word("w");
    const auto p = b.state(pau, 1, 5), q = b.state(nb.modelCount() - 1, 1, 5);
    b.link(p, q);
    b.toWord(q, w);
    b.entry(p);
    b.exit(q);
    b.setOutsidePhones(q);
    if (floors) b.setFloor(p, -500);
    b.setModelCount(nb.modelCount());
    b.setNets({0}, {Descript3_crc(names)});
    b.setFlags(1);
    return b.build();
  };
  struct Row {
    bool floors;
    const char* code;
    bool text;
    std::uint16_t headFlags, pFlags;
  };
  const Row rows[] = {
      {false, "aa38", true, 0x18, 2},   {true, "aa38", true, 0x19, 2},  {false, "mm38", true, 0x10, 0},
      {false, "mm38", false, 0x18, 0},  {true, "mm38", true, 0x19, 2},
  };
  for (const Row& r : rows) {
    Decoded s(build(r.floors), Descript3_clone(names));
    ASSERT_NE(s.decoder, nullptr);
    kvrtest::TempDir dir;
    const char* words[] = {"w"};
    ASSERT_EQ(deepOutputFastUSearch(s.decoder, {.grammarLabel = "g", .netLabel = "n", .comment = "c",
                                                .textPath = r.text ? dir.file("t").c_str() : nullptr,
                                                .binPath = dir.file("b").c_str(), .targetCode = r.code, .flagB = 1,
                                                .flagC = 1, .vocab = words, .vocabCount = 1}),
              0);
    const std::string bytes = readText(dir.file("b"));
    const Words img = wordsLE(kvrtest::exporting::Bytes(bytes.begin(), bytes.end()));
    const std::uint32_t half = r.code[0] == 'm' ? 1 : 2;  // 16-bit targets count in words
    EXPECT_EQ(img[1], r.headFlags) << r.code << r.floors << r.text;
    const std::uint32_t P = s.search->entryStates[0], Q = 1 - P, states = img[50] / half;
    EXPECT_EQ(img[states + 5 * P], r.pFlags) << r.code << r.floors << r.text;
    EXPECT_EQ(img[states + 5 * Q], 1 | 4 | 8 | 128) << r.code;
    const std::uint32_t floorsAt = img[42] / half;
    // Floors negated: p's -500, q's "no floor" -30000; without floors the absolute beam (1600).
    EXPECT_EQ(img[floorsAt + P], r.floors ? 500 : 1600) << r.code;
    EXPECT_EQ(img[floorsAt + Q], r.floors ? 30000 : 1600) << r.code;
  }
  Descript3_destroy(names);
}

}  // namespace
}  // namespace kvr
