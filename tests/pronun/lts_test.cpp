#include "pronun/lts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/lts_builder.h"
#include "support/textnorm_builder.h"

namespace kvr {
namespace {

using kvrtest::LtsEntries;

// The text of a heap string, freed; "<null>" for NULL.
std::string take(char* text) {
  if (!text) return "<null>";
  std::string s = text;
  DBFree(text);
  return s;
}

// Letters a b c d (d has no rules), boundary "#", a compound KS.
LtsEntries basicEntries() {
  LtsEntries e;
  e.letters = "abcd";
  e.phones = {"#", "AE", "B", "K", "S", "EY"};
  e.compounds = {{"KS", "K S"}};
  e.rules = {{"a", "a#", 0, "EY"}, {"a", "", 0, "AE"}, {"b", "", 0, "B"}, {"c", "#c", 1, "KS"}, {"c", "", 0, "K"}};
  e.exceptions = {
      {"abc", {{0, 0, "AE B K"}}},
      {"ab", {{0, 0, "EY B"}, {0, 2, "AE B"}}},
      {"ca", {{5, 0, "K AE"}}},
      {"bb", {{2, 0, "B"}, {0, 0, "B B"}}},
      {"a", {{0, 0, "EY"}}},
  };
  return e;
}

struct Runtime {
  pronunx_constant4* model = nullptr;
  textnorm_regexpC4* rules = nullptr;
  pronunx_ortnorm3* normaliser = nullptr;
  LtsRuntime* rt = nullptr;

  explicit Runtime(const LtsEntries& e, textnorm_regexpC4* pre = nullptr, pronunx_ortnorm3* ort = nullptr)
      : model(kvrtest::makeLtsModel(e)), rules(pre), normaliser(ort) {
    char reason[128] = "";
    EXPECT_TRUE(lts_validateModel(model, reason, sizeof reason)) << reason;
    rt = lts_createRuntime(model, rules, normaliser);
  }
  ~Runtime() {
    lts_destroyRuntime(rt);
    lts_destroyModel(model);
    textnorm_destroyRules(rules);
    ortnorm_destroy(normaliser);
  }
  std::string text(const char* t, const char* tag = nullptr, std::uint8_t maxVariants = 0, std::uint8_t fail = 0) {
    return take(lts_textPronunciations(rt, t, tag, maxVariants, fail));
  }
  std::string decode(const char* word) {
    std::uint8_t* ids = nullptr;
    const int n = lts_toGraphemeIds(word, rt, &ids, 0);
    EXPECT_GE(n, 2);
    std::string s = take(lts_decode(rt, ids, n));
    DBFree(ids);
    return s;
  }
};

// ---------------------------------------------------------------- ids and exception lookup

TEST(LtsIds, WordsBecomeBoundaryFramedIds) {
  Runtime r(basicEntries());
  struct Case {
    const char* word;
    std::uint8_t fail;
    std::vector<std::uint8_t> ids;  // empty: refused
  } cases[] = {
      {"cab", 0, {4, 2, 0, 1, 4}}, {"", 0, {4, 4}},         {"xa?", 0, {4, 0, 4}},
      {"xa", 1, {}},               {"a\xFF", 0, {}},        {"\xC3", 0, {}},
      {"dd", 1, {4, 3, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::uint8_t* ids = nullptr;
    const int n = lts_toGraphemeIds(c.word, r.rt, &ids, c.fail);
    if (c.ids.empty()) {
      EXPECT_EQ(n, -1);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(c.ids.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(ids, ids + n), c.ids);
    DBFree(ids);
  }
}

TEST(LtsIds, HighLettersCompareWholeCodePoints) {
  LtsEntries e;
  e.letters = "a\xF0\x9F\x98\x80";  // U+1F600 shares its low 16 bits with U+F600
  e.highLetters = true;
  e.phones = {"#", "A", "G"};
  e.rules = {{"a", "", 0, "A"}, {"\xF0\x9F\x98\x80", "", 0, "G"}};
  Runtime r(e);
  EXPECT_EQ(r.text("a\xF0\x9F\x98\x80"), "# A G #");
  EXPECT_EQ(r.text("a\xEF\x98\x80"), "# A #");  // U+F600 is not a letter
  // Without the high halves only the low 16 bits are compared.
  e.highLetters = false;
  Runtime low(e);
  EXPECT_EQ(low.text("a\xEF\x98\x80"), "# A G #");
}

TEST(LtsExceptions, LookupGivesHandWorkedPoolOffsets) {
  // Buckets (first id x 5 + second id): "abc", "ab" in 1; "a" in 4; "bb" in 6; "ca" in 10.
  // Pool: [c] | abc's chain 00 03 AE B K | ab: 80 02 EY B 0D 00 00, 02 02 AE B |
  //       a: 00 01 EY | bb: 90 01 B 1A 00 00, 00 02 B B | ca: 28 02 K AE
  Runtime r(basicEntries());
  const std::vector<std::uint8_t> pool = {2,    0, 3, 1, 2, 3, 0x80, 2, 5, 2, 13, 0, 0, 2, 2, 1, 2, 0, 1, 5,
                                          0x90, 1, 2, 26, 0, 0, 0,  2, 2, 2, 0x28, 2, 3, 1};
  ASSERT_EQ(r.model->exceptionPoolSize, pool.size());
  EXPECT_EQ(std::vector<std::uint8_t>(r.model->exceptionPool, r.model->exceptionPool + pool.size()), pool);
  struct Case {
    const char* word;
    std::int64_t offset;
  } cases[] = {{"abc", 1}, {"ab", 6}, {"a", 17}, {"bb", 20}, {"ca", 30}, {"cab", -1}, {"abb", -1},
               {"", -1},   {"b", -1}, {"abcd", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    std::uint8_t* ids = nullptr;
    const int n = lts_toGraphemeIds(c.word, r.rt, &ids, 0);
    EXPECT_EQ(lts_exceptionLookup(r.model, ids, n), c.offset);
    DBFree(ids);
  }
}

TEST(LtsExceptions, TagsSelectCategories) {
  struct Case {
    const char* tag;
    std::uint8_t category;
  } cases[] = {{nullptr, 0}, {"adj", 2},     {"adjective", 2}, {"adv", 4}, {"pre", 5}, {"pro", 6}, {"exp", 10},
               {"art", 11},  {"par", 12},    {"noun", 3},      {"n", 3},   {"verb", 1}, {"cj", 9}, {"det", 8},
               {"intj", 7},  {"xyz", 0},     {"", 0},          {"ad", 0},  {"pa", 0}};
  for (const Case& c : cases) EXPECT_EQ(lts_tagCategory(c.tag), c.category) << (c.tag ? c.tag : "NULL");
}

TEST(LtsExceptions, WordPronunciationsByCategoryAndSlot) {
  Runtime r(basicEntries());
  struct Case {
    const char* word;
    const char* tag;
    std::vector<std::string> list;
  } cases[] = {
      {"abc", nullptr, {". AE B K ."}},
      {"a", nullptr, {". EY ."}},
      // Slots 0 and 2: slot 1 comes from the rules.
      {"ab", nullptr, {". EY B .", "# AE B #", ". AE B ."}},
      // Every record in category 5: without the tag the rules decide.
      {"ca", nullptr, {"# K S EY #"}},
      {"ca", "prep", {". K AE ."}},
      {"bb", "adjective", {". B ."}},
      {"bb", "noun", {". B B ."}},  // category 3 finds nothing, category 0 is tried
      {"bb", "x", {". B B ."}},
      {"cab", "adj", {"# K S AE B #"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    LtsPronunciations list;
    ASSERT_EQ(lts_wordPronunciations(r.rt, c.word, c.tag, &list, 0), static_cast<int>(c.list.size()));
    for (std::size_t k = 0; k < c.list.size(); ++k) EXPECT_STREQ(list.slots[k], c.list[k].c_str());
    lts_freePronunciations(&list);
  }
  LtsPronunciations list;
  EXPECT_EQ(lts_wordPronunciations(r.rt, "abx", nullptr, &list, 1), -1);
  EXPECT_EQ(list.count, 0);
}

TEST(LtsExceptions, CategorySummaries) {
  Runtime r(basicEntries());
  EXPECT_EQ(lts_wordCategories(r.rt, "bb", 0), 0x20000020);   // 2 then 0
  EXPECT_EQ(lts_wordCategories(r.rt, "ca", 0), 0x20000050);   // 5, then the appended 0
  EXPECT_EQ(lts_wordCategories(r.rt, "a", 0), 0x10000000);    // 0 alone
  EXPECT_EQ(lts_wordCategories(r.rt, "ab", 0), 0x10000000);   // two records, one category
  EXPECT_EQ(lts_wordCategories(r.rt, "cab", 0), 0);           // no entry
  EXPECT_EQ(lts_wordCategories(r.rt, "bx", 1), -1);
  EXPECT_EQ(lts_wordCategories(r.rt, "a\xFF", 0), -1);

  // Eight categories: seven are kept and no 0 is appended.
  LtsEntries e = basicEntries();
  e.exceptions = {{"bb", {}}};
  for (int c = 1; c <= 8; ++c) e.exceptions[0].records.push_back({c, 0, "B"});
  Runtime many(e);
  EXPECT_EQ(lts_wordCategories(many.rt, "bb", 0), 0x71234567);
  // A rule set that splits the word is undone by removing the blanks.
  Runtime split(basicEntries(), kvrtest::makeRules({{"b", "b  "}}));
  EXPECT_EQ(lts_wordCategories(split.rt, "bb", 0), 0x20000020);
}

// ---------------------------------------------------------------- rule decoding

TEST(LtsDecode, LetterRulesAndCompounds) {
  Runtime r(basicEntries());
  struct Case {
    const char* word;
    const char* text;
  } cases[] = {
      {"cab", "# K S AE B #"},  // "#c" from one letter before, a not at the end
      {"ba", "# B EY #"},       // "a#" at the end
      {"ac", "# AE K #"},       // "a#" compares a,c with a,#; "#c" compares a,c with #,c
      {"d", "#"},               // no rule for d: the boundary alone
      {"", "#"},
      {"dbd", "# B #"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.decode(c.word), c.text) << c.word;
}

TEST(LtsDecode, OutputSymbolBeyondThePhonesAppendsNothing) {
  LtsEntries e = basicEntries();
  e.rules = {{"a", "", 0, ""}, {"b", "", 0, "B"}};
  Runtime r(e);
  EXPECT_EQ(r.decode("a"), "#");
  EXPECT_EQ(r.decode("ab"), "# B #");
}

TEST(LtsDecode, StressCorrection) {
  LtsEntries e;
  e.letters = "abcdef";
  e.phones = {"#", "A1", "A2", "B", "B1", "C2", "C1", "E1", "E", "F+1"};
  e.rules = {{"a", "", 0, "A1"}, {"b", "", 0, "B"}, {"c", "", 0, "C2"}, {"e", "", 0, "E1"}, {"f", "", 0, "F+1"}};
  Runtime r(e);
  EXPECT_EQ(r.rt->flags & kLtsStressFlag, kLtsStressFlag);
  struct Case {
    const char* word;
    const char* text;
  } cases[] = {
      {"aa", "# A1 A2 #"},     // a further primary becomes its secondary
      {"aaa", "# A1 A2 A2 #"},
      {"ee", "# E1 E #"},      // no secondary form: the digit is dropped
      {"ba", "# B A1 #"},
      {"b", "# B1 #"},         // no stress at all: the first phone with a stressed form
      {"cb", "# C1 B #"},      // no primary: the first secondary is promoted
      {"ac", "# A1 C2 #"},
      {"aca", "# A1 C2 A1 #"}, // the walk stops once both kinds were seen
      {"d", "#"},
      {"af", "# A1 F+1 #"},     // a '1' after '+' is no stress mark
      {"ff", "# F+1 F+1 #"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.decode(c.word), c.text) << c.word;

  // Without a name ending in '1' there is no correction.
  LtsEntries plain;
  plain.letters = "ab";
  plain.phones = {"#", "A", "B2", "B1x"};
  plain.rules = {{"a", "", 0, "A"}, {"b", "", 0, "B2"}};
  Runtime p(plain);
  EXPECT_EQ(p.rt->flags, 0);
  EXPECT_EQ(p.decode("bb"), "# B2 B2 #");
}

TEST(LtsDecode, PhoneRewriteRules) {
  struct Case {
    std::vector<kvrtest::RewriteRule> rules;
    const char* word;
    const char* text;
  } cases[] = {
      {{{{"A", "B"}, "X"}}, "ab", "# X #"},
      {{{{"A", "B"}, "X"}}, "ba", "# B A #"},
      {{{{"A", "B"}, "X"}}, "abab", "# X X #"},
      // A doubled phone collapses: the second position refers back to the first.
      {{{{"A B", "=0"}, "$0"}}, "aab", "# A B #"},
      {{{{"A B", "=0"}, "$0"}}, "abb", "# A B #"},
      {{{{"A B", "=0"}, "$0"}}, "aabb", "# A B #"},
      // Insertion after the boundary is not scanned again.
      {{{{"#", "A"}, "$0 X A"}}, "a", "# X A #"},
      {{{{"A"}, "A A"}}, "aa", "# A A A A #"},
      // A match must end before the last symbol.
      {{{{"A", "#"}, "X"}}, "a", "# A #"},
      // Removing the first boundary: one is put back in front.
      {{{{"#", "A"}, "A"}}, "a", "# A #"},
      // Deleting: the string shrinks.
      {{{{"B"}, ""}}, "bab", "# A #"},
      {{{{"B"}, ""}}, "bb", "# #"},  // the scan goes on where the deleted B stood
      // Rules run in order, each over the result of the one before.
      {{{{"A"}, "B"}, {{"B", "B"}, "X"}}, "ab", "# X #"},
  };
  for (const Case& c : cases) {
    LtsEntries e;
    e.letters = "ab";
    e.phones = {"#", "A", "B", "X"};
    e.rules = {{"a", "", 0, "A"}, {"b", "", 0, "B"}};
    e.rewrites = c.rules;
    Runtime r(e);
    EXPECT_EQ(r.decode(c.word), c.text) << c.word;
  }
}

TEST(LtsDecode, EmptyPhoneNamesAddNothingUpFront) {
  LtsEntries e;
  e.letters = "ab";
  e.phones = {"", "A", "B"};
  e.rules = {{"a", "", 0, "A"}, {"b", "", 0, "B"}};
  Runtime r(e);
  EXPECT_EQ(r.decode("ab"), "A B ");
  EXPECT_EQ(r.decode(""), "");
}

// ---------------------------------------------------------------- whole texts

TEST(LtsText, WordsVariantsAndSeparators) {
  Runtime r(basicEntries());
  struct Case {
    const char* text;
    std::uint8_t maxVariants;
    std::uint8_t fail;
    const char* result;
  } cases[] = {
      {"ab cab", 0, 0, "(. EY B . | # AE B # | . AE B .) # K S AE B #"},
      {"ab cab", 1, 0, ". EY B . # K S AE B #"},
      {"ab cab", 2, 0, "(. EY B . | # AE B #) # K S AE B #"},
      {"  ba\n\nba\v\fba ", 0, 0, "# B EY # # B EY # # B EY #"},
      {"a\tb", 0, 0, "(. EY B . | # AE B # | . AE B .)"},  // tab is not a separator, and not a letter
      {"a\rb", 1, 0, ". EY B ."},
      {"   ", 0, 0, "<null>"},
      {"", 0, 0, "<null>"},
      {"ba b\xFF", 0, 0, "<null>"},
      {"ba abx", 0, 1, "<null>"},
      {"ba abx", 1, 0, "# B EY # . EY B ."},
      {"xyz", 0, 0, "#"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.text(c.text, nullptr, c.maxVariants, c.fail), c.result) << c.text;
  EXPECT_EQ(r.text("ca ca", "pre"), ". K AE . . K AE .");
}

TEST(LtsText, PreNormalisationRulesRunFirst) {
  Runtime r(basicEntries(), kvrtest::makeRules({{"x", "b"}, {"-", " "}}));
  EXPECT_EQ(r.text("xa-ca"), "# B EY # # K S EY #");
}

kvrtest::OrtEntries ortEntries(int symbolBytes, int valueBytes) {
  kvrtest::OrtEntries o;
  o.input = " abcABC";
  o.output = "_abc\xC3\x84";  // output index 0 would end a result string
  o.symbolBytes = symbolBytes;
  o.valueBytes = valueBytes;
  o.tables = {{1, 1, {{"cab", "bb"}, {"bAb", "Ä"}}},
              {0, 0, {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"A", "a"}, {"B", "b"}, {"C", "c"}}}};
  return o;
}

TEST(LtsOrtnorm, ContextTablesRewriteEachCharacter) {
  for (const auto& [sb, vb] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 3}, std::pair{3, 4}}) {
    SCOPED_TRACE(testing::Message() << sb << "/" << vb);
    pronunx_ortnorm3* n = kvrtest::makeOrtnorm(ortEntries(sb, vb));
    char reason[128] = "";
    ASSERT_TRUE(ortnorm_validate(n, reason, sizeof reason)) << reason;
    struct Case {
      const char* in;
      const char* out;
    } cases[] = {
        {"CAB", "cab"},
        {"cab", "cbbb"},     // the middle a sees c before and b after
        {"bAb", "b\xC3\x84" "b"},
        {"a", "a"},
        {"", ""},            // blank + blank: two symbols
        {"a b", "ab"},       // blanks have no table entry
        {"axb?", "ab"},      // characters outside the alphabet vanish
        {"a\xFF" "b", "ab"}, // so do bytes that do not decode
    };
    for (const Case& c : cases) EXPECT_EQ(take(ortnorm_apply(n, c.in)), c.out) << c.in;
    ortnorm_destroy(n);
  }
}

TEST(LtsOrtnorm, FirstInputCharacterIsFound) {
  kvrtest::OrtEntries o;
  o.input = "ab";  // no blank: 'a' is symbol 0
  o.output = "-xy";  // output index 0 would end the result string
  o.tables = {{1, 1, {{"bab", "x"}, {"aba", "y"}}}};
  pronunx_ortnorm3* n = kvrtest::makeOrtnorm(o);
  EXPECT_EQ(take(ortnorm_apply(n, "bab")), "x");
  EXPECT_EQ(take(ortnorm_apply(n, "abab")), "yx");
  EXPECT_EQ(take(ortnorm_apply(n, "ab")), "");  // two symbols only
  ortnorm_destroy(n);
}

TEST(LtsOrtnorm, NormaliserRunsBeforeLetterToSound) {
  Runtime r(basicEntries(), nullptr, kvrtest::makeOrtnorm(ortEntries(1, 2)));
  EXPECT_EQ(r.text("BA"), "# B EY #");
  EXPECT_EQ(lts_wordCategories(r.rt, "B B", 0), 0x20000020);
}

// ---------------------------------------------------------------- refusals and damaged data

TEST(LtsValidate, RefusesModelsWithExactReasons) {
  LtsEntries withRewrite = basicEntries();
  withRewrite.rewrites = {{{"AE", "B"}, "$1"}};
  struct Case {
    const char* reason;
    void (*damage)(pronunx_constant4*);
  } cases[] = {
      {"no boundary phone", [](pronunx_constant4* m) { m->phoneCount = 0; m->compoundCount = 0; }},
      {"bad phone name 1", [](pronunx_constant4* m) { m->phoneNames[1] = m->poolSize; }},
      {"bad compound 0", [](pronunx_constant4* m) { m->pool[m->compounds[0] + 2] = 7; }},
      {"bad compound 0", [](pronunx_constant4* m) { m->compounds[0] = m->poolSize; }},
      {"letter rule ranges out of order", [](pronunx_constant4* m) { m->letterFirstRule[1] = m->letterRuleCount + 1; }},
      {"letter rule ranges out of order", [](pronunx_constant4* m) { m->letterFirstRule[0] = 3; }},
      {"letter rule 0 outside the pool", [](pronunx_constant4* m) { m->letterRulePattern[0] = m->poolSize - 1; }},
      {"exception buckets out of order", [](pronunx_constant4* m) { m->exceptionFirst[1] = m->exceptionCount + 1; }},
      {"exception key 0 outside the pool", [](pronunx_constant4* m) { m->exceptionKey[0] = m->exceptionPoolSize; }},
      {"bad exception chain 0", [](pronunx_constant4* m) { m->exceptionValue[0] = m->exceptionPoolSize - 1; }},
      {"bad exception chain 0", [](pronunx_constant4* m) { m->exceptionPool[2] = 200; }},  // phone count past the pool
      {"bad exception chain 0", [](pronunx_constant4* m) { m->exceptionPool[3] = 8; }},    // neither phone nor compound
      {"bad exception chain 1", [](pronunx_constant4* m) { m->exceptionPool[10] = 6; }},   // a chain that loops
      {"bad exception chain 1", [](pronunx_constant4* m) { m->exceptionPool[12] = 1; }},   // a link past the pool
      {"model arrays missing", [](pronunx_constant4* m) { m->letterHighCount = 4; }},
      {"bad rewrite rule 0", [](pronunx_constant4* m) { m->rewriteReplacement[0] = 0; }},
      {"bad rewrite rule 0", [](pronunx_constant4* m) { m->rewriteElements[0] = 2; }},
      {"bad rewrite rule 0", [](pronunx_constant4* m) { m->rewriteElements[2] = 0x8002; }},
      {"bad rewrite rule 0", [](pronunx_constant4* m) { m->rewriteElements[2] = 7; }},
      {"symbol classes out of order", [](pronunx_constant4* m) { m->classFirst[1] = m->classFirst[0] - 1; }},
      {"symbol classes out of order", [](pronunx_constant4* m) { m->classFirst[1] = m->poolSize + 1; }},
  };
  for (const Case& c : cases) {
    pronunx_constant4* m = kvrtest::makeLtsModel(withRewrite);
    char reason[128] = "";
    ASSERT_TRUE(lts_validateModel(m, reason, sizeof reason)) << reason;
    c.damage(m);
    EXPECT_FALSE(lts_validateModel(m, reason, sizeof reason));
    EXPECT_STREQ(reason, c.reason);
    lts_destroyModel(m);
  }
  LtsEntries high = basicEntries();
  high.highLetters = true;
  pronunx_constant4* m = kvrtest::makeLtsModel(high);
  m->letterHighCount = 1;
  char reason[128];
  EXPECT_FALSE(lts_validateModel(m, reason, sizeof reason));
  EXPECT_STREQ(reason, "high letter count differs from letter count");
  EXPECT_FALSE(lts_validateModel(nullptr, nullptr, 0));
  lts_destroyModel(m);
}

TEST(LtsValidate, RefusesNormalisersWithExactReasons) {
  struct Case {
    const char* reason;
    void (*damage)(pronunx_ortnorm3*);
  } cases[] = {
      {"bad symbol or value width", [](pronunx_ortnorm3* n) { n->symbolBytes = 0; }},
      {"bad symbol or value width", [](pronunx_ortnorm3* n) { n->valueBytes = 5; }},
      {"result pool not terminated", [](pronunx_ortnorm3* n) { n->resultPool[n->resultPoolSize - 1] = 'x'; }},
      {"bad context table 1", [](pronunx_ortnorm3* n) { n->tables[1].bucketCount += 1; }},
      {"bad context table 0", [](pronunx_ortnorm3* n) { n->tables[0].bucketCount = 0; }},
      {"bad context table 0", [](pronunx_ortnorm3* n) { n->tables[0].entrySize = 2; }},
      {"result offset outside the pool in table 1", [](pronunx_ortnorm3* n) {
         pronunx_ngram& g = n->tables[1];
         for (std::uint32_t e = 0; e < g.bucketCount; ++e)
           if (g.table[e * g.entrySize]) g.table[e * g.entrySize + 1] = 0xFF;
       }},
      {"normaliser arrays missing", [](pronunx_ortnorm3* n) { DBFreeAndNull(n->inputChars); }},
  };
  for (const Case& c : cases) {
    pronunx_ortnorm3* n = kvrtest::makeOrtnorm(ortEntries(1, 2));
    char reason[128] = "";
    ASSERT_TRUE(ortnorm_validate(n, reason, sizeof reason)) << reason;
    c.damage(n);
    EXPECT_FALSE(ortnorm_validate(n, reason, sizeof reason));
    EXPECT_STREQ(reason, c.reason);
    ortnorm_destroy(n);
  }
}

// Damaged bodies: whatever parses is validated, and whatever passes runs over
// words, which must neither overrun (sanitizer build) nor hang.
template <class S, class Use>
void damageBodies(const S* good, bool (*validate)(const S*, char*, std::size_t), void (*destroy)(S*), Use use) {
  const TypeEntry* type = &typeEntryOf<S>();
  const std::vector<std::uint8_t> body = kvrtest::recordBody(type, good);
  int parsed = 0, valid = 0;
  auto run = [&](const std::vector<std::uint8_t>& bytes) {
    ByteReader in{bytes.data(), bytes.size(), 0};
    auto* r = static_cast<S*>(Obj_read(nullptr, type, nullptr, in));
    if (!r) return;
    ++parsed;
    char reason[128];
    if (validate(r, reason, sizeof reason)) {
      ++valid;
      use(r);
    }
    destroy(r);
  };
  for (std::size_t n = 0; n < body.size(); ++n) run(std::vector<std::uint8_t>(body.begin(), body.begin() + n));
  EXPECT_EQ(parsed, 0);  // every cut body lacks bytes its counts promise
  for (std::size_t i = 0; i < body.size(); ++i)
    for (std::uint8_t x : {0x01, 0x02, 0x08, 0x80, 0xFF}) {
      std::vector<std::uint8_t> damaged = body;
      damaged[i] ^= x;
      run(damaged);
    }
  const unsigned seed = 20261230;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  for (int k = 0; k < 1500; ++k) {
    std::vector<std::uint8_t> damaged = body;
    for (int j = 0; j < 3; ++j) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
    run(damaged);
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(parsed, valid);
}

TEST(LtsValidate, DamagedModelsNeverCrash) {
  LtsEntries e = basicEntries();
  e.rewrites = {{{"AE B", "=0"}, "$0"}, {{"#", "K"}, "$0 S K"}};
  pronunx_constant4* good = kvrtest::makeLtsModel(e);
  damageBodies<pronunx_constant4>(good, lts_validateModel, lts_destroyModel, [](pronunx_constant4* m) {
    LtsRuntime* rt = lts_createRuntime(m, nullptr, nullptr);
    for (const char* text : {"ab cab", "bb ca abc a", "dcba\xC3\xA9", ""}) {
      DBFree(lts_textPronunciations(rt, text, "adj", 0, 0));
      DBFree(lts_textPronunciations(rt, text, nullptr, 0, 0));
      lts_wordCategories(rt, text, 0);
    }
    lts_destroyRuntime(rt);
  });
  lts_destroyModel(good);
}

TEST(LtsValidate, DamagedNormalisersNeverCrash) {
  pronunx_ortnorm3* good = kvrtest::makeOrtnorm(ortEntries(2, 2));
  damageBodies<pronunx_ortnorm3>(good, ortnorm_validate, ortnorm_destroy, [](pronunx_ortnorm3* n) {
    for (const char* text : {"cab CAB", "bAb", "", "\xC3\xA9zz"}) DBFree(ortnorm_apply(n, text));
  });
  ortnorm_destroy(good);
}

TEST(LtsRuntime, KeepsTheModelWordsAndFreesWhatItOwns) {
  Runtime r(basicEntries(), kvrtest::makeRules({{"x", "b"}}));
  EXPECT_EQ(r.rt->model, r.model);
  EXPECT_NE(r.rt->matcher, nullptr);
  EXPECT_EQ(r.rt->normaliser, nullptr);
  EXPECT_EQ(r.model->modelWord0, 0x11223344u);
  lts_destroyRuntime(nullptr);
  lts_destroyModel(nullptr);
  ortnorm_destroy(nullptr);
}

}  // namespace
}  // namespace kvr
