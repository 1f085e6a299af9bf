// Pronunciation graphs: the phone sequences a graph accepts are exactly those
// the pronunciation text spells out, the graph has the layout expansion
// relies on, and bad tokens and texts are refused with their codes.
#include "grammar/word_phones.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Seqs = std::set<std::string>;

// Units ".", ".pau", "w", "^1", "n", "a", "b", "c", "x", "y", "z" (unit i
// lasts 10 + i to 100 + i ms) and the tied units "aa" (-> a, 30..250) and
// "sil" (-> .pau, 0..5).
const std::vector<std::string> kUnits = {".", ".pau", "w", "^1", "n", "a", "b", "c", "x", "y", "z"};

struct Inventory {
  nn_descript3* names;
  std::vector<std::string> phoneNames;  // by phone index, tied units after the units
  Inventory() {
    NamesBuilder b;
    b.base("m");
    for (std::size_t i = 0; i < kUnits.size(); ++i)
      b.phone(kUnits[i], 0, static_cast<std::uint16_t>(10 + i), static_cast<std::uint16_t>(100 + i));
    b.map("aa", 5, 30, 250);
    b.map("sil", 1, 0, 5);
    names = b.build();
    phoneNames = kUnits;
    phoneNames.push_back("aa");
    phoneNames.push_back("sil");
  }
  ~Inventory() { Descript3_destroy(names); }
};

std::uint32_t unit(const std::string& name) {
  for (std::uint32_t i = 0; i < kUnits.size(); ++i)
    if (kUnits[i] == name) return i;
  return 0xFFFFFFFFu;
}

// The layout buildWord promises, as a text ("" when it holds).
std::string checkLayout(const usearch_graph5* g, const char* word, std::uint16_t model) {
  if (g->nodeCount == 0) return "no nodes";
  const std::string base = checkGraph(g, true);
  if (!base.empty()) return base;
  const std::uint32_t marker = g->nodeCount - 1;
  const usearch_node5& m = g->nodes[marker];
  if (m.flags != kNodeNamed || m.succCount || m.predCount || m.model != model) return "marker record";
  if (nameOf(g, marker) != word) return "marker name " + nameOf(g, marker);
  if (g->nameOffset >= g->poolSize || std::string(g->pool + g->nameOffset) != word) return "graph name";
  // The pool holds the word (the marker's name and the graph's) and nothing else.
  for (std::uint32_t at = 0; at < g->poolSize; at += static_cast<std::uint32_t>(std::strlen(g->pool + at)) + 1)
    if (std::string(g->pool + at) != word) return "pool keeps " + std::string(g->pool + at);
  for (std::uint32_t i = 0; i < marker; ++i) {
    const usearch_node5& n = g->nodes[i];
    if ((n.flags & (kNodePhone | kNodeNamed)) != kNodePhone || n.model != model) return "phone record " + std::to_string(i);
    if (n.values[kNodeScore] || n.values[kNodeGarbage]) return "score or garbage set";
    bool namesMarker = false;
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      const std::uint32_t s = n.succ[k];
      if (s >= g->nodeCount) return "end entry at " + std::to_string(i);
      if (s == marker) namesMarker = true;
      if (s >= i) continue;
      // A backward edge may only lead to a node on a loop (loop starts go
      // first in the order).
      bool loop = false;
      std::vector<std::uint32_t> todo{s};
      std::set<std::uint32_t> seen;
      while (!todo.empty() && !loop) {
        const std::uint32_t x = todo.back();
        todo.pop_back();
        if (x >= marker || !seen.insert(x).second) continue;
        for (std::uint32_t j = 0; j < g->nodes[x].succCount; ++j) {
          loop |= g->nodes[x].succ[j] == s;
          todo.push_back(g->nodes[x].succ[j]);
        }
      }
      if (!loop) return "backward edge at " + std::to_string(i);
    }
    if (namesMarker && n.succCount != 1) return "final phone " + std::to_string(i) + " has other successors";
  }
  return "";
}

TEST(BuildWord, AcceptsExactlyThePhoneSequencesOfThePronunciation) {
  Inventory inv;
  struct Case {
    const char* pronunciation;
    const char* word;
    Seqs expected;
    std::uint32_t nodes;  // 0: not checked
  };
  const Case cases[] = {
      {". .pau .", "*sil", {". .pau . <*sil>"}, 4},
      {". w ^1 n .", "one", {". w ^1 n . <one>"}, 6},
      {"a [b]", "w", {"a <w>", "a b <w>"}, 4},  // a is split: one copy leads to b, one to the word
      {"(a | b) c", "w", {"a c <w>", "b c <w>"}, 4},
      {"a b | a c", "w", {"a b <w>", "a c <w>"}, 4},  // equal pasts share one a
      {"x z | y z", "w", {"x z <w>", "y z <w>"}, 4},  // equal futures share one z
      {"a [b [c]]", "w", {"a <w>", "a b <w>", "a b c <w>"}, 0},
      {"[a] b", "w", {"b <w>", "a b <w>"}, 3},
      {"[a]", "w", {"a <w>"}, 2},  // the bypass cannot reach the word's end without a phone
      {"((((a))) | (b c))", "w", {"a <w>", "b c <w>"}, 4},
      {"\\a b", "w", {"a b <w>"}, 3},  // backslashes do not count when names are compared
      {"aa sil", "w", {"aa sil <w>"}, 3},
      // A lone { } token repeats.
      {"a {b}", "w", {"a <w>", "a b <w>", "a b b <w>", "a b b b <w>", "a b b b b <w>", "a b b b b b <w>"}, 0},
      {"a,30,100 [b]", "w", {"a <w>", "a b <w>"}, 4},
      // The word is a name, never parsed: brackets, bars and blanks in it
      // leave the graph as it is, and the marker carries it exactly.
      {"a [b]", "<il", {"a <<il>", "a b <<il>"}, 4},
      {"(a | b) c", "{x} | (y", {"a c <{x} | (y>", "b c <{x} | (y>"}, 4},
      {". w ^1 n .", "w)", {". w ^1 n . <w)>"}, 6},
      {"w", "", {"w <>"}, 2},
  };
  for (const Case& c : cases) {
    ErrorStatus st;
    usearch_graph5* g = buildWord(c.pronunciation, c.word, inv.names, 3, &st);
    ASSERT_NE(g, nullptr) << c.pronunciation;
    EXPECT_EQ(st.code, 0) << c.pronunciation << ": " << st.text;
    EXPECT_EQ(phoneSequences(g, 6, true, inv.phoneNames), c.expected) << c.pronunciation;
    EXPECT_EQ(checkLayout(g, c.word, 3), "") << c.pronunciation;
    if (c.nodes) {
      EXPECT_EQ(g->nodeCount, c.nodes) << c.pronunciation;
    }
    graph_destroy(g);
  }
}

TEST(BuildWord, PhoneRecordsCarryTheUnitAndItsDurations) {
  Inventory inv;
  ErrorStatus st;
  usearch_graph5* g = buildWord(". .pau aa,40,90 w,7,8 .", "*x", inv.names, 1, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(st.code, 0) << st.text;
  ASSERT_EQ(g->nodeCount, 6u);
  struct Want {
    std::uint32_t id;
    std::uint16_t minDur, maxDur;
  };
  // In path order: ".", ".pau", "aa" (tied: unit count + 0), "w" with overrides, ".".
  const Want want[] = {{0, 10, 100}, {1, 11, 101}, {11, 40, 90}, {2, 7, 8}, {0, 10, 100}};
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(g->nodes[i].id, want[i].id) << i;
    EXPECT_EQ(g->nodes[i].values[kNodeMinDur], want[i].minDur) << i;
    EXPECT_EQ(g->nodes[i].values[kNodeMaxDur], want[i].maxDur) << i;
    EXPECT_EQ(g->nodes[i].model, 1) << i;
  }
  // The two "." nodes stay apart: they stand at different places of the word.
  EXPECT_EQ(predOf(g, 0), std::vector<std::uint32_t>{kGraphStart});
  EXPECT_EQ(succOf(g, 4), std::vector<std::uint32_t>{5});
  graph_destroy(g);
}

TEST(BuildWord, RefusesUnknownTokensAndMalformedOverrides) {
  Inventory inv;
  struct Case {
    const char* pronunciation;
    const char* token;  // NULL: accepted
  };
  const Case cases[] = {
      {"a zz b qq", "zz"},   // the first unknown token in node order
      {"a,-1,100", "a,-1,100"},
      {"a,30", "a,30"},      // no maximum
      {"a,30,0", "a,30,0"},
      {"a,40000,100", "a,40000,100"},  // a minimum a signed 16-bit field cannot hold
      {"a,30,70000", "a,30,70000"},    // a maximum that would wrap
      {"a,30,65536", "a,30,65536"},
      {"aa,0,10", "aa,0,10"},          // a tied unit needs a minimum above 0 ...
      {"a,0,10", nullptr},             // ... a unit does not
      {"aa,5,10", nullptr},
      {"a,,5", nullptr},               // an empty number reads as 0
      {"A", "A"},                      // names compare exactly
      {"a\\,1,2", nullptr},            // a "," ends the name even after a backslash
  };
  for (const Case& c : cases) {
    ErrorStatus st;
    usearch_graph5* g = buildWord(c.pronunciation, "w", inv.names, 0, &st);
    ASSERT_NE(g, nullptr) << c.pronunciation;  // a refused token still gives the graph to the caller
    if (c.token) {
      EXPECT_EQ(st.code, kStatusUndefinedToken) << c.pronunciation;
      EXPECT_STREQ(st.text, c.token) << c.pronunciation;
      char text[kErrorTextCapacity];
      grammarErrorText(text, &st);
      EXPECT_EQ(std::string(text), std::string("undefined token: \"") + c.token + "\"");
    } else {
      EXPECT_EQ(st.code, 0) << c.pronunciation << ": " << st.text;
      EXPECT_EQ(checkLayout(g, "w", 0), "") << c.pronunciation;
    }
    graph_destroy(g);
  }
}

TEST(BuildWord, RefusesTextsThatDoNotParse) {
  Inventory inv;
  struct Case {
    const char* pronunciation;
    const char* word;
    std::int32_t code;
  };
  const Case cases[] = {
      {"(a", "w", kStatusSyntax},
      {"a [b", "w", kStatusSyntax},
      {"a \xC3", "w", kStatusUtf8},
      {"a", "w\xFF", kStatusUtf8},
      {"a", "\xC3(", kStatusUtf8},
  };
  for (const Case& c : cases) {
    ErrorStatus st;
    EXPECT_EQ(buildWord(c.pronunciation, c.word, inv.names, 0, &st), nullptr) << c.pronunciation;
    EXPECT_EQ(st.code, c.code) << c.pronunciation;
  }
  // Repetition groups of the extended notation are no groups here: the
  // blank splits "{b c}", and "c}" names no unit.
  ErrorStatus st;
  usearch_graph5* g = buildWord("a {b c}", "w", inv.names, 0, &st);
  EXPECT_EQ(st.code, kStatusUndefinedToken);
  EXPECT_STREQ(st.text, "c}");
  graph_destroy(g);

  EXPECT_EQ(buildWord(nullptr, "w", inv.names, 0, &st), nullptr);
  EXPECT_EQ(st.code, kStatusParameter);
  EXPECT_EQ(buildWord("a", nullptr, inv.names, 0, &st), nullptr);
  EXPECT_EQ(st.code, kStatusParameter);
  EXPECT_EQ(buildWord("a", "w", nullptr, 0, &st), nullptr);
  EXPECT_EQ(st.code, kStatusParameter);
  EXPECT_EQ(buildWord("a", "w", inv.names, 0, nullptr), nullptr);
}

TEST(BuildWord, APronunciationWithoutPhonesGivesTheMarkerAlone) {
  Inventory inv;
  for (const char* pronunciation : {"", "  ", "()"}) {
    ErrorStatus st;
    usearch_graph5* g = buildWord(pronunciation, "w", inv.names, 2, &st);
    ASSERT_NE(g, nullptr) << '"' << pronunciation << '"';
    EXPECT_EQ(st.code, 0) << st.text;
    ASSERT_EQ(g->nodeCount, 1u);
    EXPECT_EQ(g->nodes[0].flags, kNodeNamed);
    EXPECT_EQ(g->nodes[0].model, 2);
    EXPECT_EQ(nameOf(g, 0), "w");
    EXPECT_EQ(g->nodes[0].succCount + g->nodes[0].predCount, 0u);
    graph_destroy(g);
  }
}

TEST(BuildWord, LongAndDeepPronunciationsStayBounded) {
  Inventory inv;
  ErrorStatus st;
  // A long sequence: every phone its own node, in path order.
  std::string text;
  for (int i = 0; i < 300; ++i) text += kUnits[i % kUnits.size()] + " ";
  usearch_graph5* g = buildWord(text.c_str(), "long", inv.names, 0, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(st.code, 0) << st.text;
  ASSERT_EQ(g->nodeCount, 301u);
  for (std::uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(g->nodes[i].id, unit(kUnits[i % kUnits.size()]));
    ASSERT_EQ(succOf(g, i), std::vector<std::uint32_t>{i + 1});
  }
  graph_destroy(g);

  // Many optional phones in a row: every one is split off towards the word.
  text.clear();
  for (int i = 0; i < 60; ++i) text += "a [b] ";
  g = buildWord(text.c_str(), "opt", inv.names, 0, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(st.code, 0) << st.text;
  EXPECT_EQ(checkLayout(g, "opt", 0), "");
  graph_destroy(g);

  // Nesting past the parser's depth bound fails with a status, not a crash.
  text = std::string(400, '(') + "a" + std::string(400, ')');
  EXPECT_EQ(buildWord(text.c_str(), "deep", inv.names, 0, &st), nullptr);
  EXPECT_EQ(st.code, kStatusSyntax);
  text = std::string(40, '(') + "a" + std::string(40, ')');
  g = buildWord(text.c_str(), "deep", inv.names, 0, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(phoneSequences(g, 3, true, inv.phoneNames), Seqs{"a <deep>"});
  graph_destroy(g);
}

}  // namespace
