// Word-to-phone expansion: the phone graph accepts exactly the (phones,
// marker) sequences of the word graph with every word spelled out by its
// pronunciation, hand-checked on small grammars and against an independent
// enumeration on random ones; layout, naming and refusals.
#include "grammar/wordexpand.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/compile.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/word_phones.h"
#include "support/graph_support.h"
#include "support/names_builder.h"

namespace {

using namespace kvr;
using namespace kvrtest;
using Seqs = std::set<std::string>;

const std::vector<std::string> kPhones = {".", ".pau", "x", "y", "z", "w", "n"};

// Units of kPhones over one stub names object, pronunciation graphs by word.
struct Lexicon {
  nn_descript3* names = nullptr;
  std::vector<usearch_graph5*> prons;

  using Entries = std::vector<std::pair<std::string, std::string>>;  // word, pronunciation
  explicit Lexicon(const Entries& entries = {}) {
    std::vector<StubUnit> units;
    for (const std::string& p : kPhones) units.push_back({p, 10, 200});
    names = makeJoinedStubNames(units);
    for (const auto& [word, pron] : entries) add(word, pron);
  }
  ~Lexicon() {
    for (usearch_graph5* g : prons) graph_destroy(g);
    Descript3_destroy(names);
  }
  void add(const std::string& word, const std::string& pronunciation, std::uint16_t model = 0) {
    ErrorStatus st;
    usearch_graph5* g = buildWord(pronunciation.c_str(), word.c_str(), names, model, &st);
    EXPECT_EQ(st.code, 0) << word << ": " << st.text;
    prons.push_back(g);
  }
  const usearch_graph5* const* array() const { return prons.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(prons.size()); }
};

usearch_graph5* compile(const std::string& grammar) {
  ErrorStatus st;
  usearch_graph5* g = compileGrammar(grammar.c_str(), 0, nullptr, nullptr, &st);
  EXPECT_NE(g, nullptr) << grammar << ": " << st.text;
  return g;
}

std::uint32_t countPhones(const std::string& seq) {
  std::uint32_t n = 0;
  for (std::size_t at = 0; at < seq.size();) {
    const std::size_t blank = seq.find(' ', at);
    if (seq[at] != '<') ++n;
    at = blank == std::string::npos ? seq.size() : blank + 1;
  }
  return n;
}

// The sequences the expansion must accept, computed without it: every path of
// word nodes, each word replaced by each phone sequence of its pronunciation
// with its marker name after the last phone (after the first with
// markerFirst); at most maxPhones phones.
Seqs expectedSequences(const usearch_graph5* words, const Lexicon& lex, std::uint32_t maxPhones, bool instanceFlag,
                       bool markerFirst = false) {
  struct Variant {
    std::string text;
    std::uint32_t phones;
  };
  std::vector<std::vector<Variant>> variants(words->nodeCount);
  std::vector<std::string> markers(words->nodeCount);
  for (std::uint32_t i = 0; i < words->nodeCount; ++i) {
    const std::string name = nameOf(words, i);
    const std::size_t cut = name.find_first_of("%,");
    const std::string bare = name.substr(0, cut);
    markers[i] = name;
    if (instanceFlag && cut != std::string::npos && name[cut] == '%')
      markers[i] = name.substr(cut + (name.compare(cut, 2, "%%") == 0 ? 2 : 1));
    for (const usearch_graph5* p : lex.prons) {
      if (nameOf(p, p->nodeCount - 1) != bare || p->nodes[0].model != words->nodes[i].model) continue;
      for (const std::string& s : phoneSequences(p, maxPhones, true, kPhones)) {
        const std::string phones = s.substr(0, s.rfind(" <"));
        const std::string marker = "<" + markers[i] + ">";
        const std::size_t first = phones.find(' ');
        std::string text = phones + " " + marker;
        if (markerFirst)
          text = first == std::string::npos ? text : phones.substr(0, first) + " " + marker + phones.substr(first);
        variants[i].push_back({text, countPhones(phones)});
      }
      break;
    }
  }
  Seqs out;
  struct Step {
    std::uint32_t node, used;
    std::string prefix;
  };
  std::vector<Step> todo;
  for (std::uint32_t i = 0; i < words->nodeCount; ++i)
    for (std::uint32_t k = 0; k < words->nodes[i].predCount; ++k)
      if (words->nodes[i].pred[k] == kGraphStart) todo.push_back({i, 0, ""});
  while (!todo.empty()) {
    const Step s = todo.back();
    todo.pop_back();
    const usearch_node5& n = words->nodes[s.node];
    for (const Variant& v : variants[s.node]) {
      if (s.used + v.phones > maxPhones) continue;
      const std::string here = s.prefix.empty() ? v.text : s.prefix + " " + v.text;
      for (std::uint32_t k = 0; k < n.succCount; ++k) {
        if (n.succ[k] == words->nodeCount) out.insert(here);
        else if (n.succ[k] < words->nodeCount) todo.push_back({n.succ[k], s.used + v.phones, here});
      }
    }
  }
  return out;
}

// Phone nodes of the expansion before merging: the phones of each word
// occurrence's pronunciation.
std::uint32_t phoneSlots(const usearch_graph5* words, const Lexicon& lex) {
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < words->nodeCount; ++i)
    for (const usearch_graph5* p : lex.prons)
      if (nameOf(p, p->nodeCount - 1) == nameOf(words, i)) {
        total += p->nodeCount - 1;
        break;
      }
  return total;
}

std::vector<std::string> markerNames(const usearch_graph5* g) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags == kNodeNamed) out.push_back(nameOf(g, i));
  return out;
}

// The layout expansion promises ("" when it holds): markers last, without
// lists and with every other field 0; phones before them; the pool starts
// with the graph's name.
std::string checkLayout(const usearch_graph5* g, const std::string& graphName) {
  const std::string base = checkGraph(g, true);
  if (!base.empty()) return base;
  if (g->nameOffset != 0 || g->poolSize < graphName.size() + 1 || std::string(g->pool) != graphName)
    return "graph name";
  bool inMarkers = false;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    const usearch_node5& n = g->nodes[i];
    if (n.flags == kNodeNamed) {
      inMarkers = true;
      if (n.succCount || n.predCount || n.model || n.mark || n.values[kNodeScore] || n.values[kNodeMinDur])
        return "marker record " + std::to_string(i);
    } else if (inMarkers || !(n.flags & kNodePhone)) {
      return "phone after the markers at " + std::to_string(i);
    } else if (n.mark || n.weights[0] != 0.0) {
      return "phone weights or mark at " + std::to_string(i);
    }
  }
  const std::vector<std::string> names = markerNames(g);
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) return "a marker name twice";
  return "";
}

struct HandCase {
  const char* grammar;
  Lexicon::Entries prons;
  Seqs expected;
  std::uint32_t phones;  // phone nodes after merging
  std::uint32_t maxPhones = 7;
};

TEST(ExpandWords, AcceptsEveryWordSpelledOutByItsPronunciation) {
  const HandCase cases[] = {
      {"g = a b;", {{"a", "x y"}, {"b", "y z"}}, {"x y <a> y z <b>"}, 4},
      // One marker for both occurrences.
      {"g = a a;", {{"a", "x y"}}, {"x y <a> x y <a>"}, 4},
      // The second word's first phone joins the first's under the shared predecessor.
      {"g = *sil (a | b);", {{"*sil", ". .pau ."}, {"a", "x y"}, {"b", "x z"}},
       {". .pau . <*sil> x y <a>", ". .pau . <*sil> x z <b>"}, 6},
      // Words straight after the start share no predecessor node: no merge.
      {"g = a | b;", {{"a", "x y"}, {"b", "x z"}}, {"x y <a>", "x z <b>"}, 4},
      // A word that can end on two phones, followed by another word.
      {"g = a b;", {{"a", "x [y]"}, {"b", "z"}}, {"x <a> z <b>", "x y <a> z <b>"}, 4},
      {"g = [a] b;", {{"a", "x"}, {"b", "y | z"}}, {"y <b>", "z <b>", "x <a> y <b>", "x <a> z <b>"}, 3},
      // A word that follows itself: its final phones lead to its initial ones.
      {"g = <a>;", {{"a", "x (y | z)"}},
       {"x y <a>", "x z <a>", "x y <a> x y <a>", "x y <a> x z <a>", "x z <a> x y <a>", "x z <a> x z <a>"}, 3, 4},
      {"g = n {a} n;", {{"a", "x"}, {"n", "n"}}, {"n <n> n <n>", "n <n> x <a> n <n>", "n <n> x <a> x <a> n <n>"}, 0, 4},
  };
  for (const HandCase& c : cases) {
    Lexicon lex(c.prons);
    usearch_graph5* words = compile(c.grammar);
    ASSERT_NE(words, nullptr);
    ErrorStatus st;
    usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 0, &st);
    ASSERT_NE(g, nullptr) << c.grammar << ": " << st.text;
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(phoneSequences(g, c.maxPhones, false, kPhones), c.expected) << c.grammar;
    EXPECT_EQ(expectedSequences(words, lex, c.maxPhones, true), c.expected) << c.grammar << " (oracle)";
    EXPECT_EQ(checkLayout(g, "g"), "") << c.grammar;
    if (c.phones) {
      EXPECT_EQ(g->nodeCount - markerNames(g).size(), c.phones) << c.grammar;
    }
    graph_destroy(g);
    graph_destroy(words);
  }
}

TEST(ExpandWords, PhonesTakeTheWordsParametersAndMarkersGoLast) {
  Lexicon lex({{"a", "x y"}, {"b", "z"}, {"c", "w n"}});
  usearch_graph5* words =
      buildGraphFromArcs({wordNode("a"), wordNode("b"), wordNode("c")}, {0}, {2}, {{0, 1}, {1, 2}}, "top");
  for (std::uint16_t i = 0; i < 3; ++i) {
    usearch_node5& n = words->nodes[i];
    n.values[kNodeScore] = static_cast<std::uint16_t>(100 + i);
    n.values[kNodeGarbage] = static_cast<std::uint16_t>(200 + i);
    n.values[kNodePrior] = static_cast<std::uint16_t>(300 + i);
    n.values[kNodeDurW] = static_cast<std::uint16_t>(400 + i);
    n.weights[0] = 1.5;
    n.mark = 7;
  }
  ErrorStatus st;
  usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 0, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(checkLayout(g, "top"), "");
  ASSERT_EQ(g->nodeCount, 8u);
  // Phones in word order, then the markers in the order they were made (the
  // last word's marker, which ends the blocks, comes last too).
  EXPECT_EQ(markerNames(g), (std::vector<std::string>{"a", "b", "c"}));
  const std::uint32_t want[5][3] = {{2, 0, 0}, {3, 0, 1}, {4, 1, 1}, {5, 2, 0}, {6, 2, 1}};  // id, word, final
  for (std::uint32_t i = 0; i < 5; ++i) {
    const usearch_node5& n = g->nodes[i];
    const std::uint16_t w = static_cast<std::uint16_t>(want[i][1]);
    EXPECT_EQ(n.id, want[i][0]) << i;
    EXPECT_EQ(n.flags, kNodePhone) << i;
    EXPECT_EQ(n.values[kNodeMinDur], 10) << i;
    EXPECT_EQ(n.values[kNodeMaxDur], 200) << i;
    // Only a phone that names the marker has the word's score.
    EXPECT_EQ(n.values[kNodeScore], want[i][2] ? 100 + w : 0) << i;
    EXPECT_EQ(n.values[kNodeGarbage], 200 + w) << i;
    EXPECT_EQ(n.values[kNodePrior], 300 + w) << i;
    EXPECT_EQ(n.values[kNodeDurW], 400 + w) << i;
  }
  EXPECT_EQ(predOf(g, 0), std::vector<std::uint32_t>{kGraphStart});
  EXPECT_EQ(succOf(g, 1), (std::vector<std::uint32_t>{2, 5}));  // y: b's z, then marker a
  EXPECT_EQ(succOf(g, 4), (std::vector<std::uint32_t>{7, 8}));  // n: marker c, then the end
  EXPECT_EQ(phoneSequences(g, 6, false, kPhones), Seqs{"x y <a> z <b> w n <c>"});
  graph_destroy(g);
  graph_destroy(words);
}

TEST(ExpandWords, InstanceNamesChooseTheBareWordAndNameTheMarker) {
  Lexicon lex({{"a", "x"}, {"b", "y"}, {"c", "z"}});
  const std::vector<std::string> names = {"a,r1,g", "b%t", "c%%t", "a%u"};
  struct Case {
    std::uint16_t instanceFlag;
    std::vector<std::string> markers;  // in marker order
  };
  const Case cases[] = {
      {1, {"a,r1,g", "t", "u"}},  // "b%t" and "c%%t" share the marker "t"
      {0, {"a,r1,g", "b%t", "c%%t", "a%u"}},
  };
  for (const Case& c : cases) {
    std::vector<NodeInit> nodes;
    for (const std::string& n : names) nodes.push_back(wordNode(n));
    usearch_graph5* words = buildGraphFromArcs(nodes, {0}, {3}, {{0, 1}, {1, 2}, {2, 3}}, "g");
    ErrorStatus st;
    usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), c.instanceFlag, 0, &st);
    ASSERT_NE(g, nullptr) << st.text;
    EXPECT_EQ(markerNames(g), c.markers);
    EXPECT_EQ(phoneSequences(g, 5, false, kPhones), expectedSequences(words, lex, 5, c.instanceFlag != 0));
    EXPECT_EQ(checkLayout(g, "g"), "");
    graph_destroy(g);
    graph_destroy(words);
  }
}

TEST(ExpandWords, ThePronunciationOfTheWordsModelIsChosenFirstComeFirstServed) {
  Lexicon lex;
  lex.add("a", "x", 0);
  lex.add("a", "y", 1);
  lex.add("a", "z", 1);  // later: not chosen
  usearch_graph5* words = buildGraphFromArcs({wordNode("a"), wordNode("a")}, {0}, {1}, {{0, 1}}, "g");
  words->nodes[1].model = 1;
  const std::vector<const usearch_graph5*> withGap = {nullptr, lex.prons[0], lex.prons[1], lex.prons[2]};
  ErrorStatus st;
  usearch_graph5* g = expandWordsToPhones(words, withGap.data(), 4, 1, 0, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(phoneSequences(g, 4, false, kPhones), Seqs{"x <a> y <a>"});
  EXPECT_EQ(g->nodes[0].model, 0);
  EXPECT_EQ(g->nodes[1].model, 1);
  graph_destroy(g);
  graph_destroy(words);
}

TEST(ExpandWords, PlacementOneMarksInitialPhonesAndMergesSharedEndings) {
  Lexicon lex({{"a", "x z"}, {"b", "y z"}, {"c", "w"}});
  usearch_graph5* words = compile("g = (a | b) c;");
  ASSERT_NE(words, nullptr);
  ErrorStatus st;
  usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 1, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(phoneSequences(g, 5, false, kPhones), (Seqs{"x <a> z w <c>", "y <b> z w <c>"}));
  EXPECT_EQ(g->nodeCount - markerNames(g).size(), 4u);  // one z for both words
  EXPECT_EQ(checkLayout(g, "g"), "");
  graph_destroy(g);
  graph_destroy(words);
}

// The merge of equal first phones compares id, model, flags, durations and
// score; a word's garbage (like its prior and duration weight) takes no
// part: two words after the word p that differ only in garbage share their
// first phone, which keeps the first word's values. Durations do keep them
// apart.
TEST(ExpandWords, EqualFirstPhonesMergeWhateverTheirWordsGarbage) {
  Lexicon lex({{"p", "w"}, {"a", "x y"}, {"b", "x z"}});
  lex.add("c", "x,20,200 z");
  struct Case {
    const char* second;
    std::uint32_t phones;
  } cases[] = {{"b", 4}, {"c", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    usearch_graph5* words =
        buildGraphFromArcs({wordNode("p"), wordNode("a"), wordNode(c.second)}, {0}, {1, 2}, {{0, 1}, {0, 2}}, "g");
    words->nodes[1].values[kNodeGarbage] = 10;
    words->nodes[2].values[kNodeGarbage] = 20;
    words->nodes[2].values[kNodePrior] = 5;
    ErrorStatus st;
    usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 0, &st);
    ASSERT_NE(g, nullptr) << st.text;
    EXPECT_EQ(g->nodeCount - markerNames(g).size(), c.phones);
    EXPECT_EQ(phoneSequences(g, 4, false, kPhones).size(), 2u);
    std::vector<std::uint32_t> xs;
    for (std::uint32_t i = 0; i < g->nodeCount; ++i)
      if ((g->nodes[i].flags & kNodePhone) && g->nodes[i].id == 2) xs.push_back(i);  // phone x
    ASSERT_EQ(xs.size(), c.phones - 3);
    if (xs.size() == 1) {
      EXPECT_EQ(g->nodes[xs[0]].values[kNodeGarbage], 10);
      EXPECT_EQ(g->nodes[xs[0]].values[kNodePrior], 0);
      EXPECT_EQ(succOf(g, xs[0]).size(), 2u);
    }
    EXPECT_EQ(checkLayout(g, "g"), "");
    graph_destroy(g);
    graph_destroy(words);
  }
}

TEST(ExpandWords, RefusesWordsWithoutAPronunciation) {
  Lexicon lex(Lexicon::Entries{{"a", "x"}});
  lex.add("e", "");  // the marker alone
  struct Case {
    std::vector<std::string> words;
    std::uint32_t count;  // pronunciation graphs passed
    const char* text;
  };
  const Case cases[] = {
      {{"a", "b"}, 2, "b"},
      {{"q,path,g", "a"}, 2, "q,path,g"},  // the full name, instance part included
      {{"a%t"}, 0, "a%t"},                 // no graphs at all
      {{"a", "e"}, 2, "e"},                // a pronunciation without a phone
  };
  for (const Case& c : cases) {
    std::vector<NodeInit> nodes;
    std::vector<Arc> arcs;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      nodes.push_back(wordNode(c.words[i]));
      if (i) arcs.push_back({static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i)});
    }
    usearch_graph5* words =
        buildGraphFromArcs(nodes, {0}, {static_cast<std::uint32_t>(c.words.size() - 1)}, arcs, "g");
    ErrorStatus st;
    EXPECT_EQ(expandWordsToPhones(words, c.count ? lex.array() : nullptr, c.count, 1, 0, &st), nullptr);
    EXPECT_EQ(st.code, kStatusUndefinedToken) << c.text;
    EXPECT_STREQ(st.text, c.text);
    char text[kErrorTextCapacity];
    grammarErrorText(text, &st);
    EXPECT_EQ(std::string(text), std::string("undefined token: \"") + c.text + "\"");
    graph_destroy(words);
  }

  ErrorStatus st;
  EXPECT_EQ(expandWordsToPhones(nullptr, lex.array(), lex.count(), 1, 0, &st), nullptr);
  EXPECT_EQ(st.code, kStatusParameter);
  // An empty word graph gives an empty phone graph.
  usearch_graph5* empty = buildGraph({}, "g");
  usearch_graph5* g = expandWordsToPhones(empty, nullptr, 0, 1, 0, &st);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(g->nodeCount, 0u);
  EXPECT_EQ(checkLayout(g, "g"), "");
  graph_destroy(g);
  graph_destroy(empty);
}

// Random grammars over four words with random pronunciations: the expansion
// accepts what the word graph spells out, and its layout holds.
TEST(ExpandWords, RandomGrammarsKeepTheirLanguage) {
  const std::uint32_t seed = 20261230;
  std::mt19937 rng(seed);
  const char* words[] = {"a", "b", "c", "d"};
  const char* phones[] = {"x", "y", "z", "w"};
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // A random expression of depth at most `depth`.
  std::function<std::string(int)> expression = [&](int depth) -> std::string {
    const std::uint32_t kind = depth > 0 ? pick(6) : 0;
    switch (kind) {
      case 0: return words[pick(4)];
      case 1: return expression(depth - 1) + " " + expression(depth - 1);
      case 2: return "(" + expression(depth - 1) + " | " + expression(depth - 1) + ")";
      case 3: return "[" + expression(depth - 1) + "] " + words[pick(4)];
      case 4: return "{" + expression(depth - 1) + "} " + words[pick(4)];
      default: return "<" + expression(depth - 1) + ">";
    }
  };
  auto pronunciation = [&]() {
    std::string p = phones[pick(4)];
    switch (pick(4)) {
      case 0: return p;
      case 1: return p + " " + phones[pick(4)];
      case 2: return p + " [" + phones[pick(4)] + "]";
      default: return "(" + p + " | " + phones[pick(4)] + ") " + phones[pick(4)];
    }
  };
  std::uint32_t merged = 0;    // rounds in which some phone was merged
  std::uint32_t nonEmpty = 0;  // rounds with sequences short enough to compare
  for (int round = 0; round < 150; ++round) {
    Lexicon lex;
    for (const char* w : words) lex.add(w, pronunciation());
    const std::string grammar = std::string("g = ") + (round % 2 ? "*sil " : "") + expression(3) + ";";
    lex.add("*sil", ". .pau .");
    usearch_graph5* w = compile(grammar);
    ASSERT_NE(w, nullptr);
    ErrorStatus st;
    // Every third round places the markers at the word-initial phones, when
    // no initial phone is also reached inside its word (its marker would then
    // label the inner place too, which the enumeration does not model).
    std::uint16_t placement = round % 3 == 2 ? 1 : 0;
    for (const usearch_graph5* p : lex.prons)
      for (std::uint32_t i = 0; i + 1 < p->nodeCount; ++i) {
        const std::vector<std::uint32_t> pred = predOf(p, i);
        if (pred.size() > 1 && pred[0] == kGraphStart) placement = 0;
      }
    usearch_graph5* g = expandWordsToPhones(w, lex.array(), lex.count(), 1, placement, &st);
    ASSERT_NE(g, nullptr) << "seed " << seed << " round " << round << ": " << st.text;
    const Seqs expected = expectedSequences(w, lex, 10, true, placement != 0);
    nonEmpty += !expected.empty();
    ASSERT_EQ(phoneSequences(g, 10, false, kPhones), expected)
        << "seed " << seed << " round " << round << " grammar " << grammar;
    merged += g->nodeCount - markerNames(g).size() < phoneSlots(w, lex);
    ASSERT_EQ(checkLayout(g, "g"), "") << "seed " << seed << " round " << round << " grammar " << grammar;
    graph_destroy(g);
    graph_destroy(w);
  }
  EXPECT_GT(merged, 10u);
  EXPECT_GT(nonEmpty, 100u);
}

TEST(ExpandWords, LongWordListsAndChainsStayBounded) {
  Lexicon lex(Lexicon::Entries{{"*sil", ". .pau ."}});
  // 400 words that all begin with x after *sil: one shared x remains.
  std::string grammar = "g = *sil (";
  const char* second[] = {"y", "z", "w", "n"};
  for (int i = 0; i < 400; ++i) {
    const std::string word = "w" + std::to_string(i);
    grammar += (i ? " | " : "") + word;
    lex.add(word, std::string("x ") + second[i % 4] + " " + second[(i / 4) % 4] + " " + second[(i / 16) % 4]);
  }
  grammar += ");";
  usearch_graph5* words = compile(grammar);
  ASSERT_NE(words, nullptr);
  ErrorStatus st;
  usearch_graph5* g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 0, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(checkLayout(g, "g"), "");
  EXPECT_EQ(markerNames(g).size(), 401u);
  std::uint32_t xs = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) xs += g->nodes[i].flags == kNodePhone && g->nodes[i].id == 2;
  EXPECT_EQ(xs, 1u);
  EXPECT_EQ(phoneSequences(g, 7, false, kPhones).size(), 400u);
  graph_destroy(g);
  graph_destroy(words);

  // A chain of 1500 occurrences of one word: one marker, every phone its own.
  grammar = "g =";
  for (int i = 0; i < 1500; ++i) grammar += " a";
  grammar += ";";
  lex.add("a", "x y");
  words = compile(grammar);
  ASSERT_NE(words, nullptr);
  g = expandWordsToPhones(words, lex.array(), lex.count(), 1, 0, &st);
  ASSERT_NE(g, nullptr) << st.text;
  EXPECT_EQ(g->nodeCount, 3001u);
  EXPECT_EQ(markerNames(g), std::vector<std::string>{"a"});
  EXPECT_EQ(checkLayout(g, "g"), "");
  graph_destroy(g);
  graph_destroy(words);
}

}  // namespace
