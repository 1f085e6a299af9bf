/*
 * Runs short grammar texts through the compiler and compares the graph, the widorder and phonology
 * lists and the error status with results derived by hand. Successful graphs are mostly judged by
 * the set of phrases they accept, so their node layout may change freely, while attributes are
 * read from nodes found by name. Failures must leave no graph and give an exact code and text. The
 * last tests call the compiler's helpers directly: attribute keywords, splitting, instance names
 * and the cutting of names to their first field.
 */
#include "grammar/compile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace kvr {
namespace {

using Phrases = std::set<std::string>;

// The word sequences the graph accepts, each word its name alone.
Phrases words(const usearch_graph5* g, std::uint32_t maxLength = 8) {
  Phrases out;
  // The length limit keeps the set finite for grammars with loops.
  for (const std::string& phrase : kvrtest::acceptedPhrases(g, maxLength)) {
    std::istringstream in(phrase);
    // Each label is cut at its first slash and the rest joined by single blanks; a label without a
    // slash is kept whole.
    std::string label, line;
    while (in >> label) line += (line.empty() ? "" : " ") + label.substr(0, label.find('/'));
    // Paths that differ only in what was cut off become one entry.
    out.insert(line);
  }
  return out;
}

// Owns what one compilation hands out and releases it at the end of the scope. The members start
// as null, so after a failure the destructor passes null to the release calls.
struct Compiled {
  usearch_graph5* graph = nullptr;
  WidorderList* widorder = nullptr;
  PhonologyList* phonology = nullptr;
  ErrorStatus status{};
  explicit Compiled(const char* text, int keep = 0) {
    graph = compileGrammar(text, keep, &widorder, &phonology, &status);
  }
  ~Compiled() {
    graph_destroy(graph);
    widorder_free(widorder);
    phonologyList_destroy(phonology);
  }
};

// The node named `name` (first one), or nodeCount.
std::uint32_t nodeNamed(const usearch_graph5* g, const std::string& name) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (kvrtest::nameOf(g, i) == name) return i;
  return g->nodeCount;
}

// With keep 0 a word is cut to its first comma field; with keep 1 it keeps the rules it came
// through. A suffix on an outer reference replaces the inner one and its rules: x becomes "x%1,d"
// through $d%1, then "x%2,e" through $e%2.
TEST(CompileGrammar, AcceptedPhrasesEqualHandDerivedSets) {
  struct Case {
    const char* text;
    int keep;
    Phrases want;
  } cases[] = {
      {"g = a b;", 0, {"a b"}},
      {"$g = a | b c;", 0, {"a", "b c"}},
      {"d = one | two; g = $d $d%2;", 0, {"one one%2", "one two%2", "two one%2", "two two%2"}},
      {"d = one | two; g = $d $d%2;", 1, {"one,d one%2,d", "one,d two%2,d", "two,d one%2,d", "two,d two%2,d"}},
      {"d = x; g = $d%%7 $d%;", 0, {"x%7 x%%"}},
      {"d = x; e = $d y; g = $e;", 1, {"x,d,e y,e"}},
      {"d = x; e = $d%1; g = $e%2;", 1, {"x%2,e"}},
      {"d = a; g = [$d] b;", 0, {"b", "a b"}},
      {"d = a; g = <$d>;", 0, {"a", "a a", "a a a", "a a a a"}},
      {"g = a \\; b;", 0, {"a \\; b"}},
      {"  \n g\t=\ta;  prior: $g 5;  \n", 0, {"a"}},
  };
  for (const Case& c : cases) {
    Compiled r(c.text, c.keep);
    ASSERT_NE(r.graph, nullptr) << c.text << ": " << r.status.text;
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(kvrtest::checkGraph(r.graph), "") << c.text;
    std::set<std::string> want;
    for (const std::string& w : c.want) want.insert(w);
    // Four words at most, which is why the endless loop <$d> is expected as exactly the phrases of
    // one to four a's.
    EXPECT_EQ(words(r.graph, 4), want) << c.text;
  }
}

TEST(CompileGrammar, TopGraphIsNamedAfterTheLastRuleAndSharesEqualNames) {
  Compiled r("d = one | two; g = $d one $d;");
  ASSERT_NE(r.graph, nullptr) << r.status.text;
  ASSERT_LT(r.graph->nameOffset, r.graph->poolSize);
  EXPECT_STREQ(r.graph->pool + r.graph->nameOffset, "g");
  // Every "one" is the same pool string once the paths are cut.
  std::set<std::uint32_t> ids;
  // A word's id is its offset in the pool, so equal ids mean one shared string. The word occurs
  // both through $d and directly in g, under names that differ until the rules are cut off.
  for (std::uint32_t i = 0; i < r.graph->nodeCount; ++i)
    if (kvrtest::nameOf(r.graph, i) == "one") ids.insert(r.graph->nodes[i].id);
  EXPECT_EQ(ids.size(), 1u);
  // Two choices, one fixed word, two choices: 2 x 1 x 2 = 4 phrases.
  EXPECT_EQ(words(r.graph).size(), 4u);
}

TEST(CompileGrammar, AttributesFollowTheMostSpecificStatement) {
  {
    Compiled r("d = a; g = $d b; prior: $d 5; prior: $g 3;");
    ASSERT_NE(r.graph, nullptr) << r.status.text;
    // The word a lies in $d and in $g, and both specs fit it; the value expected is the 3 given
    // for $g.
    EXPECT_EQ(static_cast<std::int16_t>(r.graph->nodes[nodeNamed(r.graph, "a")].values[kNodePrior]), 3);
    EXPECT_EQ(static_cast<std::int16_t>(r.graph->nodes[nodeNamed(r.graph, "b")].values[kNodePrior]), 3);
  }
  {
    // The word beats its rule, whichever comes first.
    Compiled r("d = a | c; g = $d b; garbage: $d/a -7; garbage: $d 4; durW: $g -3; acousticmodel: $d 2;");
    ASSERT_NE(r.graph, nullptr) << r.status.text;
    const auto& a = r.graph->nodes[nodeNamed(r.graph, "a")];
    const auto& c = r.graph->nodes[nodeNamed(r.graph, "c")];
    const auto& b = r.graph->nodes[nodeNamed(r.graph, "b")];
    EXPECT_EQ(static_cast<std::int16_t>(a.values[kNodeGarbage]), -7);
    EXPECT_EQ(static_cast<std::int16_t>(c.values[kNodeGarbage]), 4);
    // The negative durW of -3 ends as 0, whereas the negative garbage of -7 is kept.
    EXPECT_EQ(a.values[kNodeDurW], 0);
    EXPECT_EQ(a.model, 2);
    EXPECT_EQ(c.model, 2);
    // Stands directly in g, outside $d, so the model statement does not reach it.
    EXPECT_EQ(b.model, 0);
  }
  {
    // Components are found outer to inner; out of order they select nothing.
    Compiled r("d = a; e = $d c; g = $e b; prior: $g/$e/$d/a 4; durW: $e 9;");
    ASSERT_NE(r.graph, nullptr) << r.status.text;
    EXPECT_EQ(static_cast<std::int16_t>(r.graph->nodes[nodeNamed(r.graph, "a")].values[kNodePrior]), 4);
    // Shares $g/$e with the word a but is not inside $d, so the full spec passes it by.
    EXPECT_EQ(r.graph->nodes[nodeNamed(r.graph, "c")].values[kNodePrior], 0);
    EXPECT_EQ(r.graph->nodes[nodeNamed(r.graph, "a")].values[kNodeDurW], 9);
    EXPECT_EQ(r.graph->nodes[nodeNamed(r.graph, "c")].values[kNodeDurW], 9);
    EXPECT_EQ(r.graph->nodes[nodeNamed(r.graph, "b")].values[kNodeDurW], 0);
    // A spec that selects nothing fails the whole compilation instead of being ignored.
    Compiled wrong("d = a; e = $d; g = $e b; prior: $d/$e 4;");
    EXPECT_EQ(wrong.graph, nullptr);
    EXPECT_STREQ(wrong.status.text, "Instance spec '$d/$e' doesn't match anything");
  }
  {
    // Numbers go toward zero and keep their low 16 bits.
    Compiled r("g = a; prior: $g 2.9; garbage: $g -2.9; durW: $g 65537.5;");
    ASSERT_NE(r.graph, nullptr) << r.status.text;
    const auto& a = r.graph->nodes[0];
    EXPECT_EQ(static_cast<std::int16_t>(a.values[kNodePrior]), 2);
    EXPECT_EQ(static_cast<std::int16_t>(a.values[kNodeGarbage]), -2);
    // 65537.5 is cut to 65537, and its low 16 bits are 65537 - 65536 = 1.
    EXPECT_EQ(a.values[kNodeDurW], 1);
  }
}

TEST(CompileGrammar, WidorderAndPhonologyListsInStatementOrder) {
  Compiled r("g = a%1 b%2; widorder: 1 \\2  x; phonology: r1/r2 opt; phonology: r3 rewrite;");
  ASSERT_NE(r.graph, nullptr) << r.status.text;
  ASSERT_NE(r.widorder, nullptr);
  ASSERT_EQ(r.widorder->count, 3);
  std::vector<std::string> got;
  // The entries share one character buffer, each starting at its offset. The backslash before the
  // 2 is dropped here, unlike in a rule, where "\;" stays in the word.
  for (int i = 0; i < r.widorder->count; ++i) got.push_back(r.widorder->chars + r.widorder->offsets[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "x"}));
  // Three entries of one character, each with its terminator: 3 x 2 = 6.
  EXPECT_EQ(r.widorder->charCount, 6);
  ASSERT_NE(r.phonology, nullptr);
  ASSERT_EQ(r.phonology->count, 2u);
  EXPECT_STREQ(r.phonology->names[0], "r1/r2");
  // The type may be shortened: "opt" is taken as optional.
  EXPECT_EQ(r.phonology->types[0], kPhonologyOptional);
  EXPECT_STREQ(r.phonology->names[1], "r3");
  EXPECT_EQ(r.phonology->types[1], kPhonologyRewrite);

  // Without out pointers the statements are checked and dropped.
  ErrorStatus st;
  usearch_graph5* g = compileGrammar("g = a; widorder: a; phonology: r i;", 0, nullptr, nullptr, &st);
  ASSERT_NE(g, nullptr) << st.text;
  graph_destroy(g);
  // Even with nowhere to store the list, an unknown type is still an error.
  g = compileGrammar("g = a; phonology: r x;", 0, nullptr, nullptr, &st);
  EXPECT_EQ(g, nullptr);
  EXPECT_STREQ(st.text, "Invalid attribute value at \"x;\"");
}

TEST(CompileGrammar, FailuresCarryTheirCodeAndText) {
  // The state number tells where the text ran out: 1 in the attribute name, 2 before the spec, 3
  // in the spec, 4 before the value, 5 in the value. widorder takes no spec and so goes straight
  // to 4. A value reaches up to the semicolon, so the blank in "5 ;" makes it invalid.
  struct Case {
    const char* text;
    std::int32_t code;
    const char* detail;
  } cases[] = {
      {"", 3, "Failed to compile grammar"},
      {"a b;", 3, "Failed to compile grammar"},
      {"g = a, b;", 3, "Commas are not allowed in grammar definitions"},
      {"g = a", 3, "No ending \";\""},
      {"g x = a;", 3, "Did not expect \"x\" at \"x = a;\""},
      {"x = a; x = b;", 3, "Redefinition of variable \"x\" at x = b;"},
      {"g = $g;", 4, "$g"},
      {"d = a; g = $e%2;", 4, "$e%2"},
      {"d = a; g = $dd;", 4, "$dd"},
      {"g = a; prior: $g 5; prior: $g 7;", 3, "Instance spec '$g' doesn't match anything"},
      {"g = a; prior: $g/b 5;", 3, "Instance spec '$g/b' doesn't match anything"},
      {"g = a; prior: $g 5 ;", 3, "Invalid attribute value at \"5 ;\""},
      {"g = a; acousticmodel: $g 1.5;", 3, "Invalid attribute value at \"1.5;\""},
      {"g = a; prior: $g;", 3, "utf8_getNextAttribute state 3 prior: $g;"},
      {"g = a; prior: $g; ", 3, "utf8_getNextAttribute state 4 prior: $g; "},
      {"g = a; prior: $g 5", 3, "utf8_getNextAttribute state 5 prior: $g 5"},
      {"g = a; prior", 3, "utf8_getNextAttribute state 1 prior"},
      {"g = a; prior: ", 3, "utf8_getNextAttribute state 2 prior: "},
      {"g = a; widorder: ", 3, "utf8_getNextAttribute state 4 widorder: "},
      {"g = a; prior: $g 5; h = b;", 3, "Invalid attribute name at \"h = b;\""},
      {"g = a; prior: $g 5; h=b;", 3, "utf8_getNextAttribute state 1 h=b;"},
      {"g = a; prior x: $g 5;", 3, "Did not expect \"x\" at \"x: $g 5;\""},
      {"g = a; widorder: a; widorder: b;", 3, "widorder can only be specified once in a grammar"},
      {"g = [a];", 3, "Empty statement"},
      {"g = (a;", 3, "No matching \")\" in: a"},
      {"g = a\xff;", 2, "\xff;"},
  };
  for (const Case& c : cases) {
    Compiled r(c.text);
    EXPECT_EQ(r.graph, nullptr) << c.text;
    // Holds also for the case with two widorder statements, where the first one was valid: a
    // failed compilation hands out no list.
    EXPECT_EQ(r.widorder, nullptr) << c.text;
    EXPECT_EQ(r.status.code, c.code) << c.text;
    EXPECT_STREQ(r.status.text, c.detail) << c.text;
  }
}

TEST(CompileGrammar, ExpansionPastTheBoundFailsInsteadOfGrowing) {
  // Each rule uses the one before it twice, so the words double at each step: fully expanded, r17
  // would hold 4 x 2^17 = 524288 of them from a text of only 18 rules.
  std::string text = "r0 = a | b | c | d;";
  for (int i = 1; i < 18; ++i)
    text += " r" + std::to_string(i) + " = $r" + std::to_string(i - 1) + " $r" + std::to_string(i - 1) + "%x;";
  Compiled r(text.c_str());
  EXPECT_EQ(r.graph, nullptr);
  EXPECT_EQ(r.status.code, kStatusSizeOverflow);
}

TEST(GrammarHelpers, AttributeKeywordsMatchOnlyInFull) {
  EXPECT_EQ(grammar_attributeKind("acousticmodel", 13), kAttrAcousticModel);
  EXPECT_EQ(grammar_attributeKind("paramB", 6), kAttrGarbage);
  EXPECT_EQ(grammar_attributeKind("paramA", 6), kAttrPrior);
  EXPECT_EQ(grammar_attributeKind("paramC", 6), kAttrDurW);
  EXPECT_EQ(grammar_attributeKind("phonology", 9), kAttrPhonology);
  // Too short and too long both fail, so the comparison covers the given length and the whole
  // keyword.
  EXPECT_EQ(grammar_attributeKind("prio", 4), kAttrNone);
  EXPECT_EQ(grammar_attributeKind("priors", 6), kAttrNone);
  GrammarAttribute a{};
  a.kind = 9;
  EXPECT_EQ(grammar_parseAttributeValue(&a, "1", 1), 0);
  a.kind = kAttrPhonology;
  // Unlike the keywords, phonology types match by their beginning, but nothing may follow the full
  // word: "optionalx" is refused.
  EXPECT_EQ(grammar_parseAttributeValue(&a, "ig", 2), 1);
  EXPECT_EQ(a.phonologyType, kPhonologyIgnore);
  EXPECT_EQ(grammar_parseAttributeValue(&a, "re", 2), 1);
  EXPECT_EQ(a.phonologyType, kPhonologyRewrite);
  EXPECT_EQ(grammar_parseAttributeValue(&a, "optionalx", 9), 0);
}

TEST(GrammarHelpers, SplitKeepsEmptyPartsExceptAtTheEnd) {
  struct Case {
    const char* text;
    int cut;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, {}},
      {"a,b", 0, {"a", "b"}},
      {"a,", 0, {"a"}},
      {",a", 0, {"", "a"}},
      {"a,,b", 0, {"a", "", "b"}},
      {"one%2,d%x,e", 1, {"one", "d", "e"}},
      {"%x,a", 1, {"%x", "a"}},
  };
  for (const Case& c : cases) {
    char** list = nullptr;
    // Starts at a wrong value on purpose, so the empty text only passes if the call itself sets
    // the count to 0.
    std::uint32_t count = 7;
    // With cut set, a part loses everything from its percent sign on, so "one%2" gives "one"; a
    // part that begins with the sign, as "%x", stays whole.
    ASSERT_EQ(utf8_split(c.text, ',', &list, &count, c.cut, nullptr), 1) << c.text;
    std::vector<std::string> got;
    for (std::uint32_t i = 0; i < count; ++i) got.push_back(list[i]);
    if (count) {
      EXPECT_EQ(list[count], nullptr);
    }
    EXPECT_EQ(got, c.want) << c.text;
    stringArray_free(list, count);
  }
  char** list = nullptr;
  std::uint32_t count = 0;
  ErrorStatus st;
  // The lone lead byte makes the text invalid UTF-8. The part "a" before it is not handed out
  // either: the list stays null.
  EXPECT_EQ(utf8_split("a,\xc3", ',', &list, &count, 0, &st), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(st.code, kStatusUtf8);
  EXPECT_EQ(utf8_equal("", ""), 1);
  EXPECT_EQ(utf8_equal("ab", "a"), 0);
  // Counts bytes, not characters: one for the a and two for the accented letter. Invalid text
  // gives the largest 32-bit value instead of a length.
  EXPECT_EQ(utf8_length("a\xc3\xa9"), 3u);
  EXPECT_EQ(utf8_length("a\xc3"), 0xFFFFFFFFu);
}

TEST(GrammarHelpers, InstanceNamesAndFirstFieldCuts) {
  usearch_graph5* g = kvrtest::buildGraphFromArcs(
      {kvrtest::wordNode("w"), kvrtest::wordNode("v%1,d")}, {0}, {1}, {{0, 1}});
  // A null suffix only appends the rule, so "v%1,d" becomes "v%1,d,r". Any other suffix first
  // drops everything from the old percent sign on, giving "v%2,r"; an empty one is written as
  // "%%".
  struct Case {
    const char* rule;
    const char* suffix;
    const char* first;
    const char* second;
  } cases[] = {
      {"r", nullptr, "w,r", "v%1,d,r"},
      {"r", "2", "w%2,r", "v%2,r"},
      {"r", "", "w%%,r", "v%%,r"},
      {nullptr, "2", "w%2", "v%2"},
      {nullptr, nullptr, "w", "v%1,d"},
  };
  for (const Case& c : cases) {
    // The same source graph serves all cases, so the copy must not touch its names.
    usearch_graph5* copy = graph_copyWithInstanceName(g, c.rule, c.suffix);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kvrtest::checkGraph(copy), "");
    EXPECT_EQ(kvrtest::nameOf(copy, 0), c.first);
    EXPECT_EQ(kvrtest::nameOf(copy, 1), c.second);
    ErrorStatus st;
    ASSERT_EQ(graph_keepFirstNameField(copy, &st), 1);
    EXPECT_EQ(kvrtest::nameOf(copy, 0), std::string(c.first).substr(0, std::string(c.first).find(',')));
    graph_destroy(copy);
  }
  EXPECT_EQ(graph_copyWithInstanceName(nullptr, "r", nullptr), nullptr);
  // An id inside a string is refused and leaves the graph as it was.
  g->nodes[1].id += 1;
  ErrorStatus st;
  EXPECT_EQ(graph_keepFirstNameField(g, &st), 0);
  EXPECT_EQ(kvrtest::nameOf(g, 1), "%1,d");
  graph_destroy(g);
}

TEST(GrammarHelpers, CompactNamesKeepsOneCopyOfEachFirstField) {
  // The pool comes out as the graph's name, then each distinct first field, all with terminators:
  // 3 + 2 + 2 = 7 bytes. "a,x" and "a,z" both shrink to "a" and share one id.
  usearch_graph5* g = kvrtest::buildGraph(
      {kvrtest::wordNode("a,x"), kvrtest::wordNode("b,y"), kvrtest::wordNode("a,z")}, "gr");
  ErrorStatus st;
  ASSERT_EQ(graph_compactNames(g, &st), 1);
  EXPECT_EQ(g->nameOffset, 0u);
  EXPECT_STREQ(g->pool, "gr");
  EXPECT_EQ(g->poolSize, 7u);  // "gr", "a", "b"
  EXPECT_EQ(kvrtest::nameOf(g, 0), "a");
  EXPECT_EQ(kvrtest::nameOf(g, 1), "b");
  EXPECT_EQ(g->nodes[0].id, g->nodes[2].id);
  graph_destroy(g);
}

}  // namespace
}  // namespace kvr
