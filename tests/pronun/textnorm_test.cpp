/*
 * Runs text normalization rule sets over short texts and compares the rewritten text and the trace
 * of rule indices with results worked by hand. Rules come either from patterns through makeRules
 * or, where the order of successors, groups or entries matters, from hand-laid graphs through
 * buildRules. Most checks go through runRules, which validates the set, makes a matcher, applies
 * it and copies the results out. Tests that look at block sizes, path tables or the status word
 * drive the matcher themselves. A matcher is made from a rule set and destroyed before it, and
 * texts returned by the matcher are released with DBFree.
 */
#include "pronun/textnorm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/textnorm_builder.h"

namespace kvr {
namespace {

using kvrtest::kAccept;
using kvrtest::Rule;
using kvrtest::RuleGraph;
using kvrtest::RuleNode;
using kvrtest::heapText;

// Holds copies of the results, so they can still be compared once the matcher and the heap blocks
// are gone.
struct Outcome {
  std::string text;
  std::vector<std::uint16_t> trace;  // without the closing 65535
};

// Applies rules (validated first) to text; the trace's terminator is checked here.
Outcome runRules(const textnorm_regexpC4* rules, const std::string& text, std::uint16_t mask = 0, std::int16_t ruleIndex = -1) {
  char reason[160] = "";
  EXPECT_TRUE(textnorm_validateRules(rules, reason, sizeof reason)) << reason;
  TextnormMatcher* m = textnorm_createMatcher(rules);
  std::uint16_t* trace = nullptr;
  // The call takes over the heap copy of the text, so only the pointer it returns is freed below.
  // A rule index of -1 runs the whole set in order.
  char* out = textnorm_apply(heapText(text), m, ruleIndex, mask, &trace, nullptr);
  Outcome run;
  // A null result leaves run.text empty, so through this helper a refused text looks the same as
  // one rewritten to nothing.
  if (out) run.text = out;
  // The trace comes without a length, so its count is taken from the block size, two bytes an
  // entry. A run in which only rule 0 matched gives 4 bytes: n is 2, the entries are 0 and the
  // terminator, and one entry is kept. With no match n is 1 and the kept trace is empty.
  const std::uint64_t n = DBMemSize(trace) / 2;
  EXPECT_GE(n, 1u);
  EXPECT_EQ(trace[n - 1], kTextnormTraceEnd);
  run.trace.assign(trace, trace + n - 1);
  DBFree(out);
  DBFree(trace);
  textnorm_destroyMatcher(m);
  return run;
}

// One row of a rewrite table. The mask holds the condition bits set before the first rule runs.
// The trace names a rule once however often it rewrote: "a" to "b" on "banana" makes three
// replacements and leaves {0}.
struct RewriteCase {
  const char* name;
  std::vector<Rule> rules;
  std::string input;
  std::uint16_t mask;
  std::string output;
  std::vector<std::uint16_t> trace;
};

// Takes the table by reference to an array, so N is deduced and a row can be added without
// touching a count.
template <std::size_t N>
void checkCases(const RewriteCase (&cases)[N]) {
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    textnorm_regexpC4* rules = kvrtest::makeRules(c.rules);
    // A pattern the builder refuses would give no rule set to run. The assertion leaves this
    // function at once, so the remaining rows are not tried.
    ASSERT_NE(rules, nullptr);
    const Outcome run = runRules(rules, c.input, c.mask);
    EXPECT_EQ(run.text, c.output);
    EXPECT_EQ(run.trace, c.trace);
    textnorm_destroyRules(rules);
  }
}

// Expected outputs worked by hand from the matching rules (first element
// searched forward, first accepted path, scan continues after the insertion).
TEST(TextnormApply, RewritesByPatterns) {
  // Some rows rest on arithmetic. A shift is added to the character's code: "\1-32" turns 'a' (97)
  // into 'A' (65), while "\1+100" turns 'z' (122) into 222, which takes two bytes in UTF-8, C3 9E.
  // 97 - 200 is below 0 and gives a space. Group number 257 modulo 256 is 1. In "(a|ab)c" on "abc"
  // the entry 'a' fails because 'b' follows it, and the second alternative then matches from the
  // same start.
  const RewriteCase cases[] = {
      {"single character", {{"a", "b"}}, "banana", 0, "bbnbnb", {0}},
      {"literal string continues after insertion", {{"\"an\"", "AN"}}, "banana", 0, "bANANa", {0}},
      {"class removed", {{"[aeiou]", ""}}, "education", 0, "dctn", {0}},
      {"negated class", {{"[^aeiou]", "_"}}, "abc", 0, "a__", {0}},
      {"negated character", {{"~a", "x"}}, "aba", 0, "axa", {0}},
      {"begin marker", {{"^a", "X"}}, "aaa", 0, "Xaa", {0}},
      {"begin marker alone inserts once", {{"^", "<"}}, "ab", 0, "<ab", {0}},
      {"end marker alone appends", {{"$", ">"}}, "ab", 0, "ab>", {0}},
      {"character before the end", {{"a$", "X"}}, "aaa", 0, "aaX", {0}},
      {"negated end marker", {{"a~$", "X"}}, "aaa", 0, "XXa", {0}},
      {"negated begin marker", {{"~^a", "X"}}, "aaa", 0, "aXX", {0}},
      {"any character", {{"a.c", "#"}}, "abcaxc", 0, "##", {0}},
      {"no match leaves the text and the trace", {{"q", "z"}}, "abc", 0, "abc", {}},
      {"group reference", {{"(a+)b", "[\\1]"}}, "xaab", 0, "x[aa]", {0}},
      {"group shifted to capitals", {{"([abc]+)", "\\1-32"}}, "abc", 0, "ABC", {0}},
      {"separator before a digit", {{"(x)y", "\\1\\.5"}}, "xy", 0, "x5", {0}},
      {"group number taken modulo 256", {{"(x)", "<\\257>"}}, "x", 0, "<x>", {0}},
      {"group not on the path gives nothing", {{"(a)|(b)", "<\\1\\2>"}}, "ab", 0, "<a><b>", {0}},
      {"sign without number: shift 0", {{"(a)", "\\1+"}}, "a", 0, "a", {0}},
      {"shift up", {{"([abc]+)", "\\1+1"}}, "abc", 0, "bcd", {0}},
      {"shift below 0 gives a space", {{"(a)", "\\1-200"}}, "a", 0, " ", {0}},
      {"shift into two bytes", {{"(z)", "\\1+100"}}, "z", 0, "\xC3\x9E", {0}},
      {"shift of a two-byte character", {{"(\xC3\xA9)", "\\1+1"}}, "\xC3\xA9", 0, "\xC3\xAA", {0}},
      {"backslash before a letter kept", {{"a", "\\q"}}, "a", 0, "\\q", {0}},
      {"backslash at the end kept", {{"a", "b\\"}}, "a", 0, "b\\", {0}},
      {"backslash and sign kept", {{"a", "\\+"}}, "a", 0, "\\+", {0}},
      {"rules run in order on the text so far", {{"a", "b"}, {"b", "c"}}, "ab", 0, "cc", {0, 1}},
      {"alternative entry after a failed one", {{"(a|ab)c", "X"}}, "abc", 0, "X", {0}},
      {"emptied text ends the rule, later rules see it empty",
       {{"\"ab\"", ""}, {"^", "x"}, {"$", "y"}}, "ab", 0, "", {0}},
      {"class of two-byte characters", {{"[\xC3\xA9\xC3\xA0]", "e"}}, "caf\xC3\xA9 \xC3\xA0", 0, "cafe e", {0}},
      {"character to two characters", {{"\xC3\x9F", "ss"}}, "Stra\xC3\x9F" "e", 0, "Strasse", {0}},
      {"negated class steps by character", {{"[^a]", "_"}}, "\xC3\xA9" "a", 0, "_a", {0}},
      {"any character over three-byte characters", {{".", "x"}}, "\xE6\x97\xA5\xE6\x9C\xAC", 0, "xx", {0}},
      {"literal string of multibyte text", {{"\"\xC3\xA9t\xC3\xA9\"", "summer"}}, "l'\xC3\xA9t\xC3\xA9", 0, "l'summer", {0}},
  };
  checkCases(cases);
}

// A rule runs only when the mask has all the bits of its condition: 0x0003 is met by 0x0007 but
// not by 0x0001. Bit 15 of a condition is the rescan flag and takes no part in the comparison, so
// 0x8000 alone runs with mask 0. COND templates change the mask for the rules after them and leave
// the text as it is.
TEST(TextnormApply, ConditionBitsAndActions) {
  // In the row with the other operator, 0x0003 & 0x0001 leaves 0x0001, so rule 1 (0x0002) is
  // skipped and rule 2 runs, giving trace {0, 2}. The trace follows matches, with one exception: a
  // deferred action that fires because nothing matched is recorded too, hence {0, 1} for "ya".
  const RewriteCase cases[] = {
      {"both bits set", {{"a", "b", 0x0003}}, "a", 0x0003, "b", {0}},
      {"more bits than needed", {{"a", "b", 0x0003}}, "a", 0x0007, "b", {0}},
      {"one bit missing", {{"a", "b", 0x0003}}, "a", 0x0001, "a", {}},
      {"condition 0 always runs", {{"a", "b", 0}}, "a", 0x1234, "b", {0}},
      {"rescan flag alone is no condition", {{"a", "b", 0x8000}}, "a", 0, "b", {0}},
      {"mask bit 15 is ignored", {{"a", "b", 0x0001}}, "a", 0x8000, "a", {}},
      {"action sets a bit for a later rule", {{"x", "COND|0004"}, {"a", "b", 0x0004}}, "xa", 0, "xb", {0, 1}},
      {"action that does not match sets nothing", {{"x", "COND|0004"}, {"a", "b", 0x0004}}, "ya", 0, "ya", {}},
      {"deferred action applies when nothing matched", {{"x", "COND|0004!"}, {"a", "b", 0x0004}}, "ya", 0, "yb",
       {0, 1}},
      {"deferred action does nothing on a match", {{"x", "COND|0004!"}, {"a", "b", 0x0004}}, "xa", 0, "xa", {0}},
      {"other operator keeps only the given bits",
       {{"x", "COND&0001"}, {"a", "b", 0x0002}, {"a", "c", 0x0001}}, "xa", 0x0003, "xc", {0, 2}},
      {"and-action keeps bit 15 out of conditions", {{"x", "COND&0000"}, {"a", "b", 0x0001}}, "xa", 0x0001, "xa",
       {0}},
      {"hex digits A to F", {{"x", "COND|00A0"}, {"a", "b", 0x00A0}}, "xa", 0, "xb", {0, 1}},
      {"action leaves the text", {{"a", "COND|0001"}}, "aaa", 0, "aaa", {0}},
  };
  checkCases(cases);
}

TEST(TextnormApply, RuleIndexRunsOnlyThatRule) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(runRules(rules, "ab", 0, 1).text, "ac");
  // The trace keeps the rule's index in the whole set, even when it is the only rule run.
  EXPECT_EQ(runRules(rules, "ab", 0, 1).trace, std::vector<std::uint16_t>{1});
  EXPECT_EQ(runRules(rules, "ab", 0, 0).text, "bb");
  // An index past the last rule runs nothing and hands the text back unchanged.
  EXPECT_EQ(runRules(rules, "ab", 0, 5).text, "ab");
  textnorm_destroyRules(rules);
}

// On "aaaa" the plain rule goes on after each inserted 'a', so it replaces two separate pairs and
// leaves "aa". With the flag the scan returns to the inserted 'a', which pairs with the next one:
// "aaaa", "aaa", "aa", "a".
TEST(TextnormApply, RescanFlagScansTheReplacementAgain) {
  textnorm_regexpC4* once = kvrtest::makeRules({{"\"aa\"", "a"}});
  textnorm_regexpC4* again = kvrtest::makeRules({{"\"aa\"", "a", 0x8000}});
  EXPECT_EQ(runRules(once, "aaaa").text, "aa");
  EXPECT_EQ(runRules(again, "aaaa").text, "a");
  textnorm_destroyRules(once);
  textnorm_destroyRules(again);
}

// Rules whose replacement matches again at the same place end their scan
// after a bounded number of rewrites instead of running for ever.
TEST(TextnormApply, EndlessRewritesAreBounded) {
  const std::vector<Rule> endless[] = {
      {{"a", "a", 0x8000}},          // rescan of an unchanged replacement
      {{"\"\"", ""}},                // empty match replaced by nothing
      {{"a", "COND|0001", 0x8000}},  // rescan after a condition action
  };
  for (const auto& r : endless) {
    SCOPED_TRACE(r[0].pattern + " -> " + r[0].tmpl);
    textnorm_regexpC4* rules = kvrtest::makeRules(r);
    const Outcome run = runRules(rules, "ab");
    EXPECT_EQ(run.text, "ab");
    // The repeated rewrites at one place still leave a single trace entry for the rule.
    EXPECT_EQ(run.trace, std::vector<std::uint16_t>{0});
    textnorm_destroyRules(rules);
  }
}

// A rule that lengthens the text at every rewrite stops at the longest text
// the matcher addresses, and the text's block keeps pace with the text
// instead of growing by every lengthening.
TEST(TextnormApply, GrowingRewritesStopAtTheTextLimitWithinABoundedBlock) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"a", "aa", 0x8000}});
  TextnormMatcher* m = textnorm_createMatcher(rules);
  char* out = textnorm_apply(heapText("a"), m, -1, 0, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  const std::uint64_t length = std::strlen(out);
  // Each rewrite adds exactly one byte, so the text can reach the limit itself and does not stop
  // short of it.
  EXPECT_EQ(length, kTextnormMaxTextBytes);
  EXPECT_EQ(std::string(out).find_first_not_of('a'), std::string::npos);
  // The extra byte is the terminator. The block may hold no spare room once the text is at its
  // longest.
  EXPECT_LE(DBMemSize(out), kTextnormMaxTextBytes + 1u);
  DBFree(out);
  // Rules that lengthen and shorten a short text in turn: the block stays
  // within twice the longest text it held.
  std::vector<Rule> many;
  // Each pair takes the text from 1 byte to 8 and back, 40 times over. A block that grew by 7
  // bytes at each lengthening would gain 280 bytes.
  for (int k = 0; k < 40; ++k) {
    many.push_back({"b", "bbbbbbbb", 0});
    many.push_back({"bbbbbbbb", "b", 0});
  }
  textnorm_regexpC4* manyRules = kvrtest::makeRules(many);
  TextnormMatcher* mm = textnorm_createMatcher(manyRules);
  out = textnorm_apply(heapText("b"), mm, -1, 0, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "b");
  // The longest text held is 8 bytes plus its terminator, so the bound is 18 bytes although the
  // final text needs only 2.
  EXPECT_LE(DBMemSize(out), 2u * (8 + 1));
  DBFree(out);
  textnorm_destroyMatcher(mm);
  textnorm_destroyRules(manyRules);
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
}

// Hand-laid graphs: the order of successors decides, not the match length.
TEST(TextnormApply, FirstAcceptedPathWins) {
  // 'a' may accept at once or go on to 'b'; accept is listed first.
  RuleGraph shortFirst;
  // The node fields are kind, text, negated, group and successors. Successors are tried in the
  // order listed, with kAccept as one of the choices.
  shortFirst.nodes = {{RuleNode::kChar, "a", false, 0, {kAccept, 1}}, {RuleNode::kChar, "b", false, 0, {kAccept}}};
  shortFirst.entries = {0};
  shortFirst.tmpl = "X";
  // The copy differs only in the order of the first node's successors, so different results can
  // come from nothing else.
  RuleGraph longFirst = shortFirst;
  longFirst.nodes[0].next = {1, kAccept};
  textnorm_regexpC4* s = kvrtest::buildRules({shortFirst});
  textnorm_regexpC4* l = kvrtest::buildRules({longFirst});
  // Accepting right after 'a' replaces that one byte and leaves the 'b' in the text. With 'b'
  // listed first the path covers both bytes.
  EXPECT_EQ(runRules(s, "ab").text, "Xb");
  EXPECT_EQ(runRules(l, "ab").text, "X");
  textnorm_destroyRules(s);
  textnorm_destroyRules(l);
}

TEST(TextnormApply, BacktracksToTheNextSuccessor) {
  // a -> b1 -> x, or a -> b2 -> c; only the second completes on "abc". The
  // group covers b2 and c, so the template shows which path was taken.
  RuleGraph g;
  g.nodes = {{RuleNode::kChar, "a", false, 0, {1, 2}},
             {RuleNode::kChar, "b", false, 2, {3}},
             {RuleNode::kChar, "b", false, 1, {4}},
             {RuleNode::kChar, "x", false, 2, {kAccept}},
             {RuleNode::kChar, "c", false, 1, {kAccept}}};
  g.entries = {0};
  g.tmpl = "<\\1|\\2>";
  textnorm_regexpC4* rules = kvrtest::buildRules({g});
  // The first path matches 'a' and 'b' and fails when 'x' meets 'c'. Its 'b' is in group 2, so an
  // entry left behind by the failed path would show up after the bar.
  EXPECT_EQ(runRules(rules, "zabcz").text, "z<bc|>z");
  textnorm_destroyRules(rules);
}

TEST(TextnormApply, GroupSpanIsTheFirstRunOfItsNodes) {
  // Group 1 occurs twice on the path with group 2 between: only the first run counts.
  RuleGraph g;
  g.nodes = {{RuleNode::kChar, "a", false, 1, {1}},
             {RuleNode::kChar, "b", false, 1, {2}},
             {RuleNode::kChar, "c", false, 2, {3}},
             {RuleNode::kChar, "d", false, 1, {kAccept}}};
  g.entries = {0};
  // No node here has group 0, so "\0" inserts nothing. The final 'd' is part of the match and is
  // removed with it, but it does not extend group 1.
  g.tmpl = "\\1/\\2/\\0";
  textnorm_regexpC4* rules = kvrtest::buildRules({g});
  EXPECT_EQ(runRules(rules, "abcd").text, "ab/c/");
  textnorm_destroyRules(rules);
}

TEST(TextnormApply, EachEntryScansTheTextAgain) {
  // Entries 'a' and 'b' of one rule, both in group 1, template "\1+1": the
  // first scan turns a into b, the second sees those and turns every b into c.
  // One interleaved scan would give "bc".
  RuleGraph g;
  g.nodes = {{RuleNode::kChar, "a", false, 1, {kAccept}}, {RuleNode::kChar, "b", false, 1, {kAccept}}};
  g.entries = {0, 1};
  g.tmpl = "\\1+1";
  textnorm_regexpC4* rules = kvrtest::buildRules({g});
  EXPECT_EQ(runRules(rules, "ab").text, "cc");
  textnorm_destroyRules(rules);
}

TEST(TextnormApply, BadUtf8BecomesOneSpacePerByte) {
  // With no rules at all, a change in the text can come only from the clean-up of malformed bytes,
  // which therefore does not depend on a rule matching.
  textnorm_regexpC4* none = kvrtest::buildRules({});
  // Replacing spaces shows that rules already see the cleaned text. None of the inputs contains a
  // space, so each underscore stands for one malformed byte.
  textnorm_regexpC4* spaces = kvrtest::makeRules({{"\" \"", "_"}});
  // Some literals are split because a hex escape in C++ takes in as many hex digits as follow:
  // "\x80b" would be read as one escape, not as the byte 0x80 and a 'b'.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\x80" "b", "a b"},                       // stray continuation byte
      {"ab\xC3", "ab "},                          // cut-off two-byte sequence
      {"\xE2\x82", "  "},                         // cut-off three-byte sequence: both bytes
      {"\xC3\xA9\xFF", "\xC3\xA9 "},              // good character kept, 0xFF replaced
      {"\xC3" "A", " A"},                         // lead byte followed by a non-continuation
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},           // whole three-byte character untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runRules(none, c.in).text, c.out);
    std::string underscored = c.out;
    for (char& ch : underscored)
      if (ch == ' ') ch = '_';
    EXPECT_EQ(runRules(spaces, c.in).text, underscored);
  }
  textnorm_destroyRules(none);
  textnorm_destroyRules(spaces);
}

TEST(TextnormApply, NullTextAndStatusWord) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"a", "b"}});
  TextnormMatcher* m = textnorm_createMatcher(rules);
  // A starting value that shows whether the call writes the status word: it is overwritten when
  // there is no text and still 7 after a successful run.
  std::uint32_t status = 7;
  std::uint16_t* trace = nullptr;
  EXPECT_EQ(textnorm_apply(nullptr, m, -1, 0, &trace, &status), nullptr);
  EXPECT_EQ(status, kTextnormNoText);
  EXPECT_EQ(trace, nullptr);
  status = 7;
  char* out = textnorm_apply(heapText("a"), m, -1, 0, nullptr, &status);
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(status, 7u);
  DBFree(out);
  EXPECT_EQ(textnorm_apply(nullptr, m, -1, 0, nullptr, nullptr), nullptr);
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
  // Both destroy functions have to accept null.
  textnorm_destroyMatcher(nullptr);
  textnorm_destroyRules(nullptr);
}

TEST(TextnormApply, PathTablesGrowAndAreKept) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"(a+)", "<\\1>"}});
  TextnormMatcher* m = textnorm_createMatcher(rules);
  EXPECT_EQ(m->capacity, 128);
  // The path takes one entry for each of the 300 characters plus a final one. 301 does not fit in
  // 256, and 384 is the next multiple of the initial 128.
  const std::string as(300, 'a');
  char* out = textnorm_apply(heapText(as), m, -1, 0, nullptr, nullptr);
  EXPECT_EQ(std::string(out), "<" + as + ">");
  DBFree(out);
  EXPECT_EQ(m->capacity, 384);  // 301 path entries
  out = textnorm_apply(heapText("a"), m, -1, 0, nullptr, nullptr);
  EXPECT_STREQ(out, "<a>");
  // A short text does not shrink the tables again, so the matcher keeps the room it gained for
  // later calls.
  EXPECT_EQ(m->capacity, 384);
  DBFree(out);
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
}

TEST(TextnormApply, TextLengthLimits) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"a", "aa"}});
  TextnormMatcher* m = textnorm_createMatcher(rules);
  // The longest text is taken; one byte more is refused (and freed).
  char* out = textnorm_apply(heapText(std::string(kTextnormMaxTextBytes, 'b')), m, -1, 0, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::strlen(out), kTextnormMaxTextBytes);
  DBFree(out);
  // On refusal there is nothing for the caller to free, as the input was already handed over.
  EXPECT_EQ(textnorm_apply(heapText(std::string(kTextnormMaxTextBytes + 1, 'b')), m, -1, 0, nullptr, nullptr),
            nullptr);
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
  // Growth stops before the text would pass the longest: each rewrite of a
  // into 600 x adds 599 bytes, so 200 + 109 * 599 = 65491 is the last that fits.
  rules = kvrtest::makeRules({{"a", std::string(600, 'x')}});
  m = textnorm_createMatcher(rules);
  out = textnorm_apply(heapText(std::string(200, 'a')), m, -1, 0, nullptr, nullptr);
  ASSERT_NE(out, nullptr);
  // 109 of the 200 letters were replaced and 91 are left. A 110th rewrite would need 65491 + 599 =
  // 66090 bytes. The result is the partly rewritten text, not null.
  EXPECT_EQ(std::string(out), std::string(109 * 600, 'x') + std::string(91, 'a'));
  DBFree(out);
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
}

TEST(TextnormApply, PathEntriesRecordNodesAndPositions) {
  textnorm_regexpC4* rules = kvrtest::makeRules({{"b(c)", "B"}});
  TextnormMatcher* m = textnorm_createMatcher(rules);
  char* out = textnorm_apply(heapText("abcd"), m, -1, 0, nullptr, nullptr);
  EXPECT_STREQ(out, "aBd");
  DBFree(out);
  // The last completed path: b at 1, c at 2, final entry (end id 2) at 3.
  ASSERT_EQ(m->depth, 3);
  EXPECT_EQ(m->pathNodes[0], 0);
  EXPECT_EQ(m->pathNodes[1], 1);
  EXPECT_EQ(m->pathNodes[2], 2);
  // Positions are byte offsets in the text as it was matched, "abcd", not in the result "aBd". The
  // path outlives the returned text, which is already freed here.
  EXPECT_EQ(m->pathPositions[0], 1);
  EXPECT_EQ(m->pathPositions[1], 2);
  EXPECT_EQ(m->pathPositions[2], 3);
  std::uint16_t s = 0, e = 0;
  // The span runs from the group's first byte to the one after its last: 'c' occupies 2 up to 3.
  // The end is the position of the path entry that follows, which is why the path closes with a
  // final entry.
  EXPECT_TRUE(textnorm_findGroupSpan(m, 1, &s, &e));
  EXPECT_EQ(s, 2);
  EXPECT_EQ(e, 3);
  EXPECT_FALSE(textnorm_findGroupSpan(m, 2, &s, &e));
  textnorm_destroyMatcher(m);
  textnorm_destroyRules(rules);
}

// The expected span is half-open, in bytes. Rows with found false have no span, and their start
// and end are not compared.
struct FirstElementCase {
  RuleNode node;
  std::string text;
  std::uint16_t from;
  bool found;
  std::uint16_t start, end;
};

TEST(TextnormMatchNode, FirstElementSearch) {
  using K = RuleNode;
  // Positions move by whole characters: a negated begin marker on "\xC3\xA9" "b" matches at 2,
  // since 1 lies inside the first character. Markers and the empty literal give empty spans such
  // as 1 to 1. A negated 'a' finds nothing in "aaa", because it has to consume a character and the
  // end of the text is not one.
  const FirstElementCase cases[] = {
      {{K::kBegin, "", false, 0, {}}, "ab", 0, true, 0, 0},
      {{K::kBegin, "", false, 0, {}}, "ab", 1, false, 0, 0},
      {{K::kBegin, "", true, 0, {}}, "\xC3\xA9" "b", 0, true, 2, 2},
      {{K::kEnd, "", false, 0, {}}, "ab", 0, true, 2, 2},
      {{K::kEnd, "", true, 0, {}}, "ab", 1, true, 1, 1},
      {{K::kAny, "", true, 0, {}}, "\xC3\xA9" "b", 0, true, 0, 2},
      {{K::kLiteral, "bc", false, 0, {}}, "abcbc", 2, true, 3, 5},
      {{K::kLiteral, "bc", false, 0, {}}, "abcb", 2, false, 0, 0},
      {{K::kLiteral, "", false, 0, {}}, "abc", 1, true, 1, 1},
      {{K::kClass, "xy", false, 0, {}}, "abyx", 0, true, 2, 3},
      {{K::kClass, "ab", true, 0, {}}, "ab\xC3\xA9", 0, true, 2, 4},
      {{K::kChar, "\xC3\xA9", false, 0, {}}, "a\xC3\xA9", 0, true, 1, 3},
      {{K::kChar, "a", true, 0, {}}, "aaa", 0, false, 0, 0},
  };
  for (const FirstElementCase& c : cases) {
    SCOPED_TRACE(c.text + " from " + std::to_string(c.from));
    // Wraps the node in a rule of its own that accepts straight after it, so the builder lays out
    // its class or string data as it would for a full rule.
    RuleGraph g;
    g.nodes = {c.node};
    g.nodes[0].next = {kAccept};
    g.entries = {0};
    textnorm_regexpC4* rules = kvrtest::buildRules({g});
    const TextnormNode node = textnorm_initNode(rules, 0);
    std::uint16_t s = 0, e = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.c_str());
    ASSERT_EQ(textnorm_matchNode(rules, node, bytes, static_cast<std::uint16_t>(c.text.size()), c.from, &s, &e),
              c.found);
    if (c.found) {
      EXPECT_EQ(s, c.start);
      EXPECT_EQ(e, c.end);
    }
    textnorm_destroyRules(rules);
  }
}

TEST(TextnormMatchNode, EscapeIsTheBackslash) {
  EXPECT_TRUE(textnorm_isEscape('\\'));
  EXPECT_FALSE(textnorm_isEscape('/'));
}

}  // namespace
}  // namespace kvr
