// kvrTextNormalize over a pronunciation object's text normaliser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "pronun/pronun.h"
#include "pronun/textnorm.h"
#include "support/textnorm_builder.h"

namespace kvr {
namespace {

// A pronunciation object holding only a text normaliser, as the file loader leaves it.
struct Normaliser {
  // Value-initialised, so every other part is null. It is a plain member, so the destructor below
  // releases the two parts itself instead of calling kvrPronunDestroy.
  pronuns_t pronun{};
  explicit Normaliser(const std::vector<kvrtest::Rule>& rules) {
    pronun.textnormRules = kvrtest::makeRules(rules);
    pronun.textnormMatcher = textnorm_createMatcher(pronun.textnormRules);
  }
  // The matcher refers to the rules, so it goes first.
  ~Normaliser() {
    textnorm_destroyMatcher(pronun.textnormMatcher);
    textnorm_destroyRules(pronun.textnormRules);
  }
};

// The call's result as a string ("<NULL>" for none), freed with kvrFree.
std::string normalize(kvrSession_t* s, pronuns_t* p, const char* text, std::uint16_t mask) {
  char* out = kvrTextNormalize(s, p, text, mask);
  if (!out) return "<NULL>";
  std::string r = out;
  kvrFree(out);
  return r;
}

TEST(TextNormalize, RewritesWithTheCallersMask) {
  kvrSession_t* s = kvrSessionCreate();
  // A rule's third value lists mask bits that must all be in the caller's mask: 0x1000 has one bit
  // of 0x3000 and leaves "101" alone, 0x3800 has both. A rule without bits always runs. "\\1-32"
  // lowers the captured character's code by 32: U+00E9 (233) becomes U+00C9 (201), bytes C3 89.
  Normaliser n({{"&", " and "}, {"(\xC3\xA9)", "\\1-32", 0x0800}, {"[0123456789]+", "#", 0x3000}});
  const struct {
    const char* in;
    std::uint16_t mask;
    const char* out;
  } cases[] = {
      {"rock&roll", 0, "rock and roll"},
      {"caf\xC3\xA9", 0, "caf\xC3\xA9"},
      {"caf\xC3\xA9", 0x0800, "caf\xC3\x89"},
      {"room 101", 0x1000, "room 101"},       // one of the two bits
      {"room 101", 0x3800, "room #"},
      {"\x80" "a&b", 0, " a and b"},           // bad byte cleaned first
      {"", 0x3800, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(s, &n.pronun, c.in, c.mask), c.out) << c.in;
  kvrSessionDestroy(s);
}

TEST(TextNormalize, SpecialWordsAndMissingNormaliserGiveCopies) {
  kvrSession_t* s = kvrSessionCreate();
  // The class contains "*", so each special word would change if the rules ran on it. "*silence"
  // is not special, and its eight characters each become X.
  Normaliser n(std::vector<kvrtest::Rule>{{"[*silenc]", "X"}});
  for (const char* w : {"*sil", "*nota", "*any", "*garbage"}) EXPECT_EQ(normalize(s, &n.pronun, w, 0), w);
  EXPECT_EQ(normalize(s, &n.pronun, "*silence", 0), "XXXXXXXX");
  pronuns_t bare{};
  EXPECT_EQ(normalize(s, &bare, "a&b \x80", 0), "a&b \x80");  // no normaliser: not even cleaned
  // Returning a plain copy counts as success and leaves no message.
  EXPECT_STREQ(kvrGetLastError(s), "");
  kvrSessionDestroy(s);
}

TEST(TextNormalize, Failures) {
  kvrSession_t* s = kvrSessionCreate();
  Normaliser n(std::vector<kvrtest::Rule>{{"a", "b"}});
  EXPECT_EQ(kvrTextNormalize(nullptr, &n.pronun, "a", 0), nullptr);
  EXPECT_EQ(kvrTextNormalize(s, nullptr, "a", 0), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvrTextNormalize failed: pronuns_t handle is NULL");
  // Clears the message just checked; otherwise the next check could not show that a null text sets
  // none.
  kvrResetLastError(s);
  EXPECT_EQ(kvrTextNormalize(s, &n.pronun, nullptr, 0), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "");
  // The limit is inclusive: exactly kTextnormMaxTextBytes is still rewritten, one byte more is
  // refused.
  const std::string longest(kTextnormMaxTextBytes, 'a');
  EXPECT_EQ(normalize(s, &n.pronun, longest.c_str(), 0), std::string(kTextnormMaxTextBytes, 'b'));
  const std::string tooLong(kTextnormMaxTextBytes + 1, 'a');
  EXPECT_EQ(kvrTextNormalize(s, &n.pronun, tooLong.c_str(), 0), nullptr);
  EXPECT_STREQ(kvrGetLastError(s), "kvrTextNormalize failed: text too long");
  kvrSessionDestroy(s);
}

}  // namespace
}  // namespace kvr
