// Word pronunciation: fixed texts for the special words, letter-to-sound after
// text normalisation for the others, the suffix, and the caller's buffer.
#include "pronun/pronounce.h"

#include <gtest/gtest.h>

#include <string>

#include "core/heap.h"
#include "support/lts_builder.h"
#include "support/textnorm_builder.h"

namespace {

using namespace kvr;

// Letters a b (d without rules); "ab" has exception variants.
kvrtest::LtsEntries entries() {
  kvrtest::LtsEntries e;
  e.letters = "abd";
  e.phones = {"#", "AE", "B", "EY"};
  e.rules = {{"a", "", 0, "AE"}, {"b", "", 0, "B"}};
  e.exceptions = {{"ab", {{0, 0, "EY B"}, {0, 2, "AE B"}}}};
  return e;
}

struct Pronouncer {
  pronunx_constant4* model = kvrtest::makeLtsModel(entries());
  LtsRuntime* runtime = lts_createRuntime(model, nullptr, nullptr);
  textnorm_regexpC4* rules = nullptr;
  TextnormMatcher* matcher = nullptr;
  char* buffer = nullptr;
  std::uint16_t capacity = 0;

  ~Pronouncer() {
    DBFree(buffer);
    textnorm_destroyMatcher(matcher);
    textnorm_destroyRules(rules);
    lts_destroyRuntime(runtime);
    lts_destroyModel(model);
  }
  void normaliseWith(const std::vector<kvrtest::Rule>& r) {
    rules = kvrtest::makeRules(r);
    matcher = textnorm_createMatcher(rules);
  }
  // The text, "<null>" for a NULL result; checks that the capacity covers it.
  std::string say(const char* word, std::uint16_t maxVariants = 0, const char* suffix = nullptr,
                  bool withRuntime = true) {
    char* text = pronounceWord(&buffer, &capacity, withRuntime ? runtime : nullptr, matcher, word, maxVariants, suffix,
                               nullptr);
    EXPECT_NE(buffer, nullptr);
    if (!text) return "<null>";
    EXPECT_EQ(text, buffer);
    EXPECT_GE(capacity, std::strlen(text) + 1);
    EXPECT_GE(DBMemSize(buffer), capacity);
    return text;
  }
};

TEST(PronounceWord, SpecialWordsHaveFixedPronunciations) {
  Pronouncer p;
  EXPECT_EQ(p.say("*sil", 0, "ignored", false), ". .pau .");  // no runtime needed, no suffix
  EXPECT_EQ(p.capacity, 9);
  EXPECT_EQ(p.say("*any"), ". .any .");
  EXPECT_EQ(p.say("*nota", 0, "x"), ". .nota .");
  EXPECT_EQ(p.capacity, 10);
  EXPECT_EQ(p.say("*garbage", 0, nullptr, false), "<null>");  // not special: needs letter-to-sound
  EXPECT_STREQ(p.buffer, "");
}

TEST(PronounceWord, OtherWordsGoThroughLetterToSound) {
  Pronouncer p;
  struct Case {
    const char* word;
    std::uint16_t maxVariants;
    const char* suffix;
    const char* text;
  };
  const Case cases[] = {
      {"ab", 0, nullptr, "(. EY B . | # AE B # | . AE B .)"},
      {"ab", 1, nullptr, ". EY B ."},
      {"ab", 0, ". .pau .", "(. EY B . | # AE B # | . AE B .) . .pau ."},
      {"ab", 257, nullptr, "(. EY B . | # AE B # | . AE B .)"},  // a count past 8 bits does not wrap to 1
      {"ba", 0, "s", "# B AE # s"},
      {"   ", 0, nullptr, ""},  // nothing to pronounce: an empty text, not a failure
      {"   ", 0, "s", ""},
      {"a\xFF", 0, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(p.say(c.word, c.maxVariants, c.suffix), c.text) << c.word;
  EXPECT_EQ(p.say("ab", 0, nullptr, false), "<null>");  // no letter-to-sound runtime
}

TEST(PronounceWord, TheNormaliserRunsFirst) {
  Pronouncer p;
  p.normaliseWith({{"x", "b"}});
  EXPECT_EQ(p.say("axx"), "# AE B B #");
  // A text the normaliser refuses fails the word.
  EXPECT_EQ(p.say(std::string(kTextnormMaxTextBytes + 1, 'a').c_str()), "<null>");
}

TEST(PronounceWord, TheBufferIsReusedOrReplaced) {
  Pronouncer p;
  // A suffix writes into the buffer, growing it only when it is too small.
  p.say("ab", 0, "long suffix text");
  char* grown = p.buffer;
  const std::uint16_t capacity = p.capacity;
  EXPECT_EQ(p.say("ba", 0, "s"), "# B AE # s");
  EXPECT_EQ(p.buffer, grown);
  EXPECT_EQ(p.capacity, capacity);
  // Without one the letter-to-sound text itself becomes the buffer.
  EXPECT_EQ(p.say("ba"), "# B AE #");
  EXPECT_EQ(p.capacity, std::strlen("# B AE #") + 1);
  // A text that a 16-bit capacity cannot hold is refused.
  const std::string huge(70000, 's');
  EXPECT_EQ(p.say("ba", 0, huge.c_str()), "<null>");
  EXPECT_EQ(pronounceWord(nullptr, &p.capacity, p.runtime, nullptr, "ab", 0, nullptr, nullptr), nullptr);
}

}  // namespace
