#include "grammar/expression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "support/graph_support.h"

namespace kvr {
namespace {

using Phrases = std::set<std::string>;

// The word sequences of at most maxLength words that g accepts, null nodes
// read as empty steps (so a graph accepts the same before and after null
// removal). Sets of positions are followed word by word, so loops through
// null nodes end.
Phrases acceptedWords(const usearch_graph5* g, std::uint32_t maxLength) {
  Phrases out;
  // Closes a set of targets (node indices, nodeCount for the end) over null nodes.
  auto close = [&](std::set<std::uint32_t> targets) {
    std::vector<std::uint32_t> todo(targets.begin(), targets.end());
    while (!todo.empty()) {
      const std::uint32_t t = todo.back();
      todo.pop_back();
      if (t >= g->nodeCount || !(g->nodes[t].flags & kNodeNull)) continue;
      for (std::uint32_t k = 0; k < g->nodes[t].succCount; ++k) {
        const std::uint32_t s = std::min(g->nodes[t].succ[k], g->nodeCount);
        if (targets.insert(s).second) todo.push_back(s);
      }
    }
    return targets;
  };
  std::function<void(const std::set<std::uint32_t>&, const std::string&, std::uint32_t)> walk =
      [&](const std::set<std::uint32_t>& targets, const std::string& prefix, std::uint32_t length) {
        const std::set<std::uint32_t> here = close(targets);
        if (here.count(g->nodeCount)) out.insert(prefix);
        if (length == maxLength) return;
        std::map<std::string, std::set<std::uint32_t>> next;
        for (std::uint32_t t : here) {
          if (t >= g->nodeCount || (g->nodes[t].flags & kNodeNull)) continue;
          auto& to = next[kvrtest::nameOf(g, t)];
          for (std::uint32_t k = 0; k < g->nodes[t].succCount; ++k) to.insert(std::min(g->nodes[t].succ[k], g->nodeCount));
        }
        for (const auto& [word, to] : next) walk(to, prefix.empty() ? word : prefix + " " + word, length + 1);
      };
  std::set<std::uint32_t> entries;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t k = 0; k < g->nodes[i].predCount; ++k)
      if (g->nodes[i].pred[k] == kGraphStart) entries.insert(i);
  walk(entries, "", 0);
  return out;
}

usearch_graph5* parse(const std::string& text, bool extended, ErrorStatus* st, const char* name = nullptr) {
  return grammar_parseExpression(text.c_str(), static_cast<std::uint32_t>(text.size()), name, extended ? 1 : 0, st);
}

// Parse and null removal, as the grammar compiler and buildWord run them.
usearch_graph5* compile(const std::string& text, bool extended, ErrorStatus* st) {
  usearch_graph5* g = parse(text, extended, st);
  return g ? grammar_removeNullNodes(g, st) : nullptr;
}

bool hasNullNode(const usearch_graph5* g) {
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodeNull) return true;
  return false;
}

std::string poolOf(const usearch_graph5* g) { return std::string(g->pool ? g->pool : "", g->poolSize); }

struct PhraseCase {
  const char* text;
  bool extended;
  std::uint32_t maxLength;
  Phrases expected;
};

// Accepted phrase sets derived by hand from the expression rules.
TEST(Expression, AcceptedPhrases) {
  const PhraseCase cases[] = {
      {"a b", false, 4, {"a b"}},
      {"a | b", false, 4, {"a", "b"}},
      {"a|b", false, 4, {"a", "b"}},
      {"a b | c", false, 4, {"a b", "c"}},
      {"( a | b ) c", false, 4, {"a c", "b c"}},
      {"(a | b) (c | d)", false, 4, {"a c", "a d", "b c", "b d"}},
      {"x [ a ]", false, 4, {"x", "x a"}},
      {"[a] b", false, 4, {"b", "a b"}},
      {"a [b [c]]", false, 4, {"a", "a b", "a b c"}},
      {"x { a }", true, 4, {"x", "x a", "x a a", "x a a a"}},
      {"x < a >", true, 4, {"x a", "x a a", "x a a a"}},
      {"x <a b>", true, 5, {"x a b", "x a b a b"}},
      {"x {a b}", true, 5, {"x", "x a b", "x a b a b"}},
      {"x {a | b}", true, 3, {"x", "x a", "x b", "x a a", "x a b", "x b a", "x b b"}},
      // A lone token keeps its repetition meaning outside extended mode.
      {"x {a}", false, 3, {"x", "x a", "x a a"}},
      {"x <a>", false, 3, {"x a", "x a a"}},
      // ... but a blank splits the braces into two words there.
      {"{a b}", false, 4, {"b}"}},
      {"| a", false, 4, {"a"}},
      {"a |", false, 4, {"a"}},
      {"a | | b", false, 4, {"a", "b"}},
      {" | a |  b", false, 4, {"a", "b"}},
      {"x(a)", false, 4, {"x(a)"}},
      {"x (a)", false, 4, {"x a"}},
      // A group token runs on to the next blank; stripped, "a)(b" is a word.
      {"x (a)(b)", false, 4, {"x a)(b"}},
      {"x (a |(b c))", false, 4, {"x a", "x b c"}},
      {"( x(y) )", false, 4, {"x(y )"}},
      {"a;b", false, 4, {"a; b"}},
      {"a\\;b", false, 4, {"a\\;b"}},
      {"\\(a b)", false, 4, {"\\(a b)"}},
      {"a\\\tb c", false, 4, {"a\\\tb c"}},
      // The literal backslash escapes the blank again: one token, stripped as a
      // lone group to the backslash.
      {"x a\\\\ b", false, 4, {"x \\"}},
      {"a\tb\nc\rd", false, 4, {"a b c d"}},
      {"a ()", false, 4, {"a"}},
      {"a ( ) b", false, 4, {"a b"}},
      {"x { }", true, 4, {"x"}},
      {"\xC3\xA9 | \xC3\xBC", false, 4, {"\xC3\xA9", "\xC3\xBC"}},
      {"x [\xC3\xA9]", false, 4, {"x", "x \xC3\xA9"}},
      {"(\xC3\xA9)", false, 4, {"\xC3\xA9"}},
      // In plain mode "<" is a word character while tokens are read; the lone
      // token "<a" then loops a null node.
      {"x <a b>", false, 4, {"x b>"}},
      {"((((((((((a))))))))))", false, 4, {"a"}},
      // Nested loops: the inner group's loop and the outer one's meet.
      {"x < < a > >", true, 3, {"x a", "x a a"}},
      {"x { < a > }", true, 3, {"x", "x a", "x a a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorStatus st;
    usearch_graph5* raw = parse(c.text, c.extended, &st);
    ASSERT_NE(raw, nullptr) << st.text;
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(kvrtest::checkGraph(raw), "");
    EXPECT_EQ(acceptedWords(raw, c.maxLength), c.expected);
    usearch_graph5* g = grammar_removeNullNodes(raw, &st);
    ASSERT_NE(g, nullptr) << st.text;
    EXPECT_EQ(kvrtest::checkGraph(g), "");
    EXPECT_FALSE(hasNullNode(g));
    EXPECT_EQ(acceptedWords(g, c.maxLength), c.expected);
    graph_destroy(g);
  }
}

struct NodeExpect {
  const char* name;
  std::uint16_t flags;
  std::vector<std::uint32_t> succ, pred;
};

struct ShapeCase {
  const char* text;
  bool extended;
  std::vector<NodeExpect> nodes;  // in node order, before null removal
};

// Node order, flags, names and sorted lists straight from the parser.
TEST(Expression, GraphShapes) {
  constexpr std::uint32_t S = kGraphStart;
  const ShapeCase cases[] = {
      {"a b", false, {{"a", 0x0008, {1}, {S}}, {"b", 0x0008, {2}, {0}}}},
      {"a | b", false, {{"a", 0x0008, {2}, {S}}, {"b", 0x0008, {2}, {S}}}},
      {"()", false, {{"", 0x0800, {1}, {S}}}},
      {"( )", false, {{"", 0x0808, {1}, {S}}}},
      {"{ }", true, {{"", 0x0808, {0, 2}, {S, 0}}, {"", 0x0808, {2}, {S}}}},
      {"", false, {{"", 0x0808, {1}, {S}}}},
      {" \t ", false, {{"", 0x0808, {1}, {S}}}},
      {"a | | b", false, {{"a", 0x0008, {3}, {S}}, {"", 0x0808, {2}, {S}}, {"b", 0x0008, {3}, {1}}}},
      {"x [ a ]", false, {{"x", 0x0008, {1, 2}, {S}}, {"a", 0x0008, {3}, {0}}, {"", 0x0808, {3}, {0}}}},
      {"[a]", false, {{"a", 0x0008, {2}, {S}}, {"", 0x0808, {2}, {S}}}},
      {"<a>", false, {{"a", 0x0008, {0, 1}, {S, 0}}}},
      {"a ||b", false, {{"a", 0x0008, {2}, {S}}, {"", 0x0800, {2}, {S}}}},
      // The escaped bar splits nothing: one lone token, stripped to "\|" and
      // parsed again, which strips it to nothing.
      {"a\\|b", false, {{"", 0x0800, {1}, {S}}}},
      {"x(a)", false, {{"x(a)", 0x0008, {1}, {S}}}},
      {"(a | b) c", false, {{"a", 0x0008, {2}, {S}}, {"b", 0x0008, {2}, {S}}, {"c", 0x0008, {3}, {0, 1}}}},
      {"< < c > >", true, {{"c", 0x0008, {0, 1}, {S, 0}}}},
      {"x <a b>", true,
       {{"x", 0x0008, {1}, {S}}, {"a", 0x0008, {2}, {0, 2}}, {"b", 0x0008, {1, 3}, {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorStatus st;
    usearch_graph5* g = parse(c.text, c.extended, &st);
    ASSERT_NE(g, nullptr) << st.text;
    EXPECT_EQ(kvrtest::checkGraph(g), "");
    EXPECT_EQ(g->nameOffset, kGraphNoName);
    ASSERT_EQ(g->nodeCount, c.nodes.size());
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      SCOPED_TRACE(i);
      const usearch_node5& n = g->nodes[i];
      EXPECT_EQ(n.flags, c.nodes[i].flags);
      ASSERT_LT(n.id, g->poolSize);
      EXPECT_STREQ(g->pool + n.id, c.nodes[i].name);
      EXPECT_EQ(kvrtest::succOf(g, i), c.nodes[i].succ);
      EXPECT_EQ(kvrtest::predOf(g, i), c.nodes[i].pred);
      EXPECT_EQ(n.model, 0);
      EXPECT_EQ(n.mark, 0u);
      for (auto v : n.values) EXPECT_EQ(v, 0);
      for (auto w : n.weights) EXPECT_EQ(w, 0.0);
    }
    graph_destroy(g);
  }
}

// The pool after each stage, byte for byte: group names leave it when their
// graph takes their place, a named null node's name leaves it on removal, and
// the rule name comes last but before an empty expression's bypass.
TEST(Expression, PoolAndRuleName) {
  ErrorStatus st;
  usearch_graph5* g = parse("x [ a ]", false, &st, "rule");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(poolOf(g), std::string("x\0\0a\0rule\0", 10));
  EXPECT_EQ(g->nameOffset, 5u);
  g = grammar_removeNullNodes(g, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(poolOf(g), std::string("x\0a\0rule\0", 9));
  EXPECT_EQ(g->nameOffset, 4u);
  EXPECT_EQ(kvrtest::nameOf(g, 1), "a");
  EXPECT_EQ(kvrtest::checkGraph(g), "");
  graph_destroy(g);

  g = parse("  ", false, &st, "r");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(poolOf(g), std::string("r\0\0", 3));
  EXPECT_EQ(g->nameOffset, 0u);
  EXPECT_EQ(g->nodes[0].id, 2u);
  graph_destroy(g);
}

// An empty group inside a longer expression leaves an unnamed null node whose
// id no insertion moves; removing it must leave every other name in place.
TEST(Expression, UnnamedNullNodeKeepsOtherNames) {
  ErrorStatus st;
  usearch_graph5* g = parse("x () y", false, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nodeCount, 3u);
  EXPECT_EQ(g->nodes[1].flags, kNodeNull);
  g = grammar_removeNullNodes(g, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(kvrtest::nameOf(g, 0), "x");
  EXPECT_EQ(kvrtest::nameOf(g, 1), "y");
  EXPECT_EQ(kvrtest::checkGraph(g), "");
  EXPECT_EQ(acceptedWords(g, 3), Phrases{"x y"});
  graph_destroy(g);
}

struct ErrorCase {
  const char* text;
  bool extended;
  std::int32_t code;
  std::string detail;
};

// Syntax errors with the exact detail each gives, and nothing left behind
// (LeakSanitizer checks the failing paths free what they built).
TEST(Expression, Errors) {
  const ErrorCase cases[] = {
      // Directly after a bar the bracket opens nothing while alternatives are
      // split, so the bar inside splits and the group misses its end.
      {"a |(b | c)", false, 3, "No matching \")\" in: b | c)"},
      {"a (b c", false, 3, "No matching \")\" in: b c"},
      {"(a [b", false, 3, "No matching \"]\" in: b"},
      {"x <a b", true, 3, "No matching \">\" in: a b"},
      {"x {a", true, 3, "No matching \"}\" in: a"},
      {"[", false, 3, "No matching \"]\" in: "},
      {"x (a |(b | c))", false, 3, "No matching \")\" in: b | c)"},
      {"a \xFF b", false, 2, "\xFF b"},
      {"(a \xC3)", false, 2, "\xC3)"},
      {"a \xC3", false, 2, "\xC3"},
      {"a\\\x80", false, 2, "\x80"},
      {"a | |", false, 3, "Empty statement"},
      {"a ||b", false, 3, "Empty statement"},
      {"[ a ]", false, 3, "Empty statement"},
      {"{ a }", true, 3, "Empty statement"},
      {"()", false, 3, "Empty statement"},
      {"( )", false, 3, "Empty statement"},
      {"{ }", true, 3, "Empty statement"},
      {"   ", false, 3, "Empty statement"},
      {"", false, 3, "Empty statement"},
      {"a | [b]", false, 3, "Empty statement"},
      {"<a", false, 3, "Empty statement"},
      {"a\\|b", false, 3, "Empty statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorStatus st;
    EXPECT_EQ(compile(c.text, c.extended, &st), nullptr);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(std::string(st.text), c.detail);
  }
}

TEST(Expression, ErrorBecomesUserText) {
  ErrorStatus st;
  EXPECT_EQ(compile("a |(b | c)", false, &st), nullptr);
  char text[kErrorTextCapacity];
  grammarErrorText(text, &st);
  EXPECT_STREQ(text, "expression syntax errorNo matching \")\" in: b | c)");
  EXPECT_EQ(compile("[a]", false, &st), nullptr);
  grammarErrorText(text, &st);
  EXPECT_STREQ(text, "expression syntax errorEmpty statement");
}

TEST(Expression, BadArguments) {
  ErrorStatus st;
  ErrorStatus_set(&st, 9, "old");
  EXPECT_EQ(grammar_parseExpression(nullptr, 3, nullptr, 0, &st), nullptr);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.text, "");
  EXPECT_EQ(grammar_parseExpression("a", 1, nullptr, 0, nullptr), nullptr);
  ErrorStatus_set(&st, 9, "old");
  EXPECT_EQ(grammar_removeNullNodes(nullptr, &st), nullptr);
  EXPECT_EQ(st.code, 1);
}

// The status is cleared first; the text ends at length or at a NUL byte.
TEST(Expression, LengthAndNulEndTheText) {
  ErrorStatus st;
  ErrorStatus_set(&st, 9, "old");
  usearch_graph5* g = grammar_parseExpression("a b | c", 3, nullptr, 0, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(st.code, 0);
  EXPECT_STREQ(st.text, "");
  EXPECT_EQ(acceptedWords(g, 4), Phrases{"a b"});
  graph_destroy(g);
  const char withNul[] = "a b\0| c";
  g = grammar_parseExpression(withNul, sizeof withNul - 1, nullptr, 0, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(acceptedWords(g, 4), Phrases{"a b"});
  graph_destroy(g);
}

// Deep nesting fails with a status at a fixed depth instead of exhausting the
// stack; depth well inside the bound parses.
TEST(Expression, NestingIsBounded) {
  ErrorStatus st;
  std::string inside = "a";
  for (int i = 0; i < 150; ++i) inside = "(" + inside + ")";
  usearch_graph5* g = compile(inside, false, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(acceptedWords(g, 2), Phrases{"a"});
  graph_destroy(g);

  const std::string deep = std::string(20000, '(') + "a" + std::string(20000, ')');
  EXPECT_EQ(compile(deep, false, &st), nullptr);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(std::string(st.text).rfind("Nesting deeper than 200 levels in: (", 0), 0u) << st.text;

  std::string chain = "a";
  for (int i = 0; i < 5000; ++i) chain = "x [" + chain + "]";
  EXPECT_EQ(compile(chain, true, &st), nullptr);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(std::string(st.text).rfind("Nesting deeper than 200 levels in: ", 0), 0u) << st.text;

  const std::string open = std::string(100000, '[') + "a";
  EXPECT_EQ(compile(open, false, &st), nullptr);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(std::string(st.text), "No matching \"]\" in: a");
}

// A random expression tree, written out with blanks around every symbol, and
// its language computed from the tree alone.
struct Tree {
  enum Kind { Word, Seq, Alt, Opt, Star, Plus } kind;
  std::string word;
  std::vector<Tree> kids;
};

using Language = std::set<std::vector<std::string>>;

Tree randomTree(std::mt19937& rng, int depth) {
  const int kind = depth == 0 ? 0 : static_cast<int>(rng() % 6);
  Tree t{static_cast<Tree::Kind>(kind), "", {}};
  if (kind == Tree::Word) {
    t.word = std::string(1, static_cast<char>('a' + rng() % 3));
  } else {
    const int n = kind == Tree::Seq || kind == Tree::Alt ? 2 + static_cast<int>(rng() % 2) : 1;
    for (int i = 0; i < n; ++i) t.kids.push_back(randomTree(rng, depth - 1));
  }
  return t;
}

// Padded: a blank inside every bracket; compact: brackets against their
// content ("[(a | b)]"), which means the same.
std::string render(const Tree& t, bool compact) {
  auto joined = [&](const char* sep) {
    std::string s;
    for (std::size_t i = 0; i < t.kids.size(); ++i) s += (i ? sep : "") + render(t.kids[i], compact);
    return s;
  };
  auto bracket = [&](const char* open, const std::string& inside, const char* close) {
    return compact ? open + inside + close : std::string(open) + " " + inside + " " + close;
  };
  switch (t.kind) {
    case Tree::Word: return t.word;
    case Tree::Seq: return bracket("(", joined(" "), ")");
    case Tree::Alt: return bracket("(", joined(" | "), ")");
    case Tree::Opt: return bracket("[", render(t.kids[0], compact), "]");
    case Tree::Star: return bracket("{", render(t.kids[0], compact), "}");
    case Tree::Plus: return bracket("<", render(t.kids[0], compact), ">");
  }
  return "";
}

Language concat(const Language& a, const Language& b, std::size_t bound) {
  Language out;
  for (const auto& x : a)
    for (const auto& y : b)
      if (x.size() + y.size() <= bound) {
        auto z = x;
        z.insert(z.end(), y.begin(), y.end());
        out.insert(z);
      }
  return out;
}

Language language(const Tree& t, std::size_t bound) {
  switch (t.kind) {
    case Tree::Word: return {{t.word}};
    case Tree::Seq: {
      Language l{std::vector<std::string>{}};
      for (const auto& k : t.kids) l = concat(l, language(k, bound), bound);
      return l;
    }
    case Tree::Alt: {
      Language l;
      for (const auto& k : t.kids) l.merge(language(k, bound));
      return l;
    }
    case Tree::Opt: {
      Language l = language(t.kids[0], bound);
      l.insert(std::vector<std::string>{});
      return l;
    }
    case Tree::Star:
    case Tree::Plus: {
      const Language once = language(t.kids[0], bound);
      Language l = once;
      for (;;) {
        Language more = l;
        more.merge(concat(l, once, bound));
        if (more == l) break;
        l = more;
      }
      if (t.kind == Tree::Star) l.insert(std::vector<std::string>{});
      return l;
    }
  }
  return {};
}

// Parsing agrees with the tree's own language, before and after null removal;
// an expression that accepts the empty sequence is refused.
TEST(Expression, RandomTreesMatchTheirLanguage) {
  constexpr std::uint32_t kBound = 4;
  const unsigned seed = 20261230;
  std::mt19937 rng(seed);
  for (int round = 0; round < 400; ++round) {
    const Tree t = randomTree(rng, 1 + round % 4);
    const std::string text = render(t, round % 2 == 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + text);
    Phrases expected;
    bool acceptsEmpty = false;
    for (const auto& words : language(t, kBound)) {
      std::string s;
      for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
      if (words.empty()) acceptsEmpty = true;
      else expected.insert(s);
    }
    ErrorStatus st;
    usearch_graph5* raw = parse(text, true, &st);
    ASSERT_NE(raw, nullptr) << st.text;
    ASSERT_EQ(kvrtest::checkGraph(raw), "");
    Phrases before = acceptedWords(raw, kBound);
    EXPECT_EQ(before.count("") > 0, acceptsEmpty);
    before.erase("");
    EXPECT_EQ(before, expected);
    usearch_graph5* g = grammar_removeNullNodes(raw, &st);
    if (acceptsEmpty) {
      EXPECT_EQ(g, nullptr);
      EXPECT_EQ(std::string(st.text), "Empty statement");
      continue;
    }
    ASSERT_NE(g, nullptr) << st.text;
    EXPECT_EQ(kvrtest::checkGraph(g), "");
    EXPECT_FALSE(hasNullNode(g));
    EXPECT_EQ(acceptedWords(g, kBound), expected);
    graph_destroy(g);
  }
}

// Null removal on hand-made graphs: every predecessor is linked to every
// successor, the name leaves the pool and later ids and indices move down.
TEST(RemoveNullNodes, BypassesAndRenumbers) {
  constexpr std::uint32_t S = kGraphStart;
  // a, b -> null -> c, d; then e after c.
  usearch_graph5* g = kvrtest::buildGraph({
      {0, 0x0008, {2}, {S}, "a"},
      {0, 0x0008, {2}, {S}, "b"},
      {0, 0x0808, {3, 4}, {0, 1}, ""},
      {0, 0x0008, {5}, {2}, "c"},
      {0, 0x0008, {6}, {2}, "d"},
      {0, 0x0008, {6}, {3}, "e"},
  });
  ErrorStatus st;
  g = grammar_removeNullNodes(g, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nodeCount, 5u);
  EXPECT_EQ(poolOf(g), std::string("a\0b\0c\0d\0e\0", 10));
  const std::vector<std::vector<std::uint32_t>> succ = {{2, 3}, {2, 3}, {4}, {5}, {5}};
  const std::vector<std::vector<std::uint32_t>> pred = {{S}, {S}, {0, 1}, {0, 1}, {2}};
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kvrtest::succOf(g, i), succ[i]) << i;
    EXPECT_EQ(kvrtest::predOf(g, i), pred[i]) << i;
    EXPECT_EQ(kvrtest::nameOf(g, i), names[i]);
  }
  EXPECT_EQ(kvrtest::checkGraph(g), "");
  graph_destroy(g);

  // A null node from the start and one into the end, with a loop: a* b.
  g = kvrtest::buildGraph({
      {0, 0x0808, {1, 2}, {S, 1}, ""},
      {0, 0x0008, {0}, {0}, "a"},
      {0, 0x0008, {3}, {0}, "b"},
  });
  g = grammar_removeNullNodes(g, &st);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->nodeCount, 2u);
  EXPECT_EQ(kvrtest::checkGraph(g), "");
  EXPECT_EQ(acceptedWords(g, 3), (Phrases{"b", "a b", "a a b"}));
  graph_destroy(g);
}

TEST(Utf8Char, Decode) {
  struct Case {
    const char* text;
    std::uint32_t length, cp;
  } cases[] = {
      {"A", 1, 0x41},
      {"", 1, 0},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF8\x88\x80\x80\x80", 5, 0x200000},
      {"\xFC\x84\x80\x80\x80\x80", 6, 0x4000000},
      {"\xC3", 0, 0},
      {"\xC3\x41", 0, 0},
      {"\x80", 0, 0},
      {"\xFE\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorStatus st;
    ErrorStatus_clear(&st);
    std::uint32_t cp = 0xDEAD;
    EXPECT_EQ(grammar_decodeUtf8(c.text, &cp, &st), c.length);
    if (c.length) {
      EXPECT_EQ(cp, c.cp);
      EXPECT_EQ(st.code, 0);
    } else {
      EXPECT_EQ(st.code, 2);
      EXPECT_STREQ(st.text, c.text);
      EXPECT_EQ(grammar_decodeUtf8(c.text, &cp, nullptr), 0u);
    }
  }
  ErrorStatus st;
  EXPECT_EQ(grammar_decodeUtf8("ab", nullptr, &st), 0u);
  EXPECT_EQ(st.code, 2);
  EXPECT_STREQ(st.text, "ab");
}

TEST(Utf8Char, Encode) {
  struct Case {
    std::int32_t cp;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, ""},
      {0x7FFFFFFF, ""},
  };
  for (const auto& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    const std::uint32_t n = grammar_encodeUtf8(c.cp, out);
    EXPECT_EQ(std::string(out, n), c.bytes) << c.cp;
    EXPECT_EQ(out[n], '#') << c.cp;
  }
}

TEST(GroupToken, Classification) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"(a", 1}, {"[", 1}, {"{x", 1}, {"<x", 1}, {"a b", 1}, {"a|b", 1}, {"a\\|b", 1}, {"a\\ b", 1},
      {"ab", 0}, {"a)", 0}, {"a(b", 0}, {"a\tb", 0}, {"", 0}, {"\\(a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(grammar_isGroupToken(c.text), c.expected) << c.text;
}

TEST(FindClosing, Table) {
  struct Case {
    const char* text;
    char close;
    bool extended;
    std::uint32_t result;
    const char* detail;  // on failure
  } cases[] = {
      {"a)", ')', false, 2, ""},
      {"a (b) c) d", ')', false, 8, ""},
      {"x(y) )", ')', false, 4, ""},  // "(" inside a word opens nothing
      {"\\) )", ')', false, 4, ""},
      {"\\\\) )", ')', false, 5, ""},  // a literal backslash escapes again
      {"{a) } )", ')', true, 7, ""},
      {"{a) } )", ')', false, 3, ""},
      {"(a)(b))", ')', false, 7, ""},
      {"[a) b]", ')', false, 0, "No matching \")\" in: [a) b]"},
      {"(a", ')', false, 0, "No matching \")\" in: a"},
      {"a b", ']', false, 0, "No matching \"]\" in: a b"},
      {"a \xFF)", ')', false, 0, "\xFF)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorStatus st;
    ErrorStatus_clear(&st);
    EXPECT_EQ(grammar_findClosing(c.text, static_cast<std::uint32_t>(std::strlen(c.text)), c.close,
                                  c.extended ? 1 : 0, &st),
              c.result);
    if (c.result == 0) EXPECT_EQ(std::string(st.text), c.detail);
    else EXPECT_EQ(st.code, 0);
  }
  ErrorStatus st;
  EXPECT_EQ(grammar_findClosing("a) b", 1, ')', 0, &st), 0u);  // the length ends the search
  EXPECT_EQ(std::string(st.text), "No matching \")\" in: a");
}

TEST(MatchName, Table) {
  struct Case {
    const char* token;
    const char* name;
    int result;
    const char* rest;  // nullptr: no ","
  } cases[] = {
      {"ax", "ax", 0, nullptr},
      {"ax,15,90", "ax", 0, "15,90"},
      {"ax,", "ax", 0, ""},
      {"ax", "a", 1, nullptr},
      {"a", "ax", 1, nullptr},
      {"a\\x", "ax", 0, nullptr},
      {"a\\,x", "a", 0, "x"},  // a "," ends the token even after a backslash
      {",5", "", 0, "5"},
      {"", "", 0, nullptr},
      {"\xC3\xA9,3", "\xC3\xA9", 0, "3"},
      {"\xFF", "a", 1, nullptr},
      {"a", "\xFF", 1, nullptr},
      {"ab,1", "ax", 1, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " / " + c.name);
    const char* rest = "unset";
    EXPECT_EQ(grammar_matchName(c.token, c.name, &rest), c.result);
    if (c.rest) {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
    } else {
      EXPECT_EQ(rest, nullptr);
    }
    EXPECT_EQ(grammar_matchName(c.token, c.name, nullptr), c.result);
  }
}

}  // namespace
}  // namespace kvr
