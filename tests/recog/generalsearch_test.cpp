#include "recog/generalsearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/names_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::SearchBuilder;

// A test graph in node order, kept beside the compiled search so that the
// expected results come from the graph, not from the compiled layout.
struct Graph {
  struct State {
    std::uint16_t model = 0;
    std::uint8_t minDur = 1, maxDur = 255;
    std::int16_t score = 0;  // amodel score, paid when a path leaves the state
    std::vector<int> succ;
    int word = -1, markup = -1;  // names the state leads to
    bool entry = false, exit = false;
  };
  std::vector<State> states;
  std::vector<std::string> words, markups;
  std::uint16_t modelCount = 8;  // models 0..4 real, 5 garbage, 6 any, 7 nota

  int add(std::uint16_t model, std::int16_t score = 0, std::uint8_t minDur = 1, std::uint8_t maxDur = 255) {
    State s;
    s.model = model;
    s.score = score;
    s.minDur = minDur;
    s.maxDur = maxDur;
    states.push_back(s);
    return static_cast<int>(states.size()) - 1;
  }
  void link(int from, int to) { states[from].succ.push_back(to); }
  int word(const std::string& w) {
    words.push_back(w);
    return static_cast<int>(words.size()) - 1;
  }
  int markup(const std::string& m) {
    markups.push_back(m);
    return static_cast<int>(markups.size()) - 1;
  }
};

// Per-frame model scores in 1/32 units, [frame][model].
using Frames = std::vector<std::vector<int>>;

struct Built {
  searchfC* search = nullptr;
  std::vector<std::uint32_t> index;  // final state index of each graph node
};

Built build(const Graph& g, std::vector<std::uint32_t> crcs, std::vector<std::uint16_t> offsets = {0}) {
  SearchBuilder b;
  for (const auto& w : g.words) b.word(w);
  for (const auto& m : g.markups) b.markup(m);
  for (const auto& s : g.states) b.state(s.model, s.minDur, s.maxDur, s.score);
  for (std::size_t i = 0; i < g.states.size(); ++i) {
    const auto& s = g.states[i];
    for (int u : s.succ) b.link(static_cast<int>(i), u);
    if (s.word >= 0) b.toWord(static_cast<int>(i), static_cast<std::uint16_t>(s.word));
    if (s.markup >= 0) b.toMarkup(static_cast<int>(i), static_cast<std::uint16_t>(s.markup));
    if (s.entry) b.entry(static_cast<int>(i));
  }
  for (std::size_t i = 0; i < g.states.size(); ++i)
    if (g.states[i].exit) b.exit(static_cast<int>(i));
  b.setModelCount(g.modelCount);
  b.setNets(std::move(offsets), std::move(crcs));
  Built out;
  out.search = b.build();
  for (std::size_t i = 0; i < g.states.size(); ++i) out.index.push_back(b.indexOf(static_cast<int>(i)));
  char reason[128] = "";
  EXPECT_TRUE(validateCompiledSearch(out.search, reason, sizeof reason)) << reason;
  return out;
}

struct Hyp {
  std::vector<std::string> words;
  std::int32_t score;
  bool operator==(const Hyp& o) const { return words == o.words && score == o.score; }
};

std::string show(const std::vector<Hyp>& list) {
  std::string out;
  for (const Hyp& h : list) {
    out += "[";
    for (const auto& w : h.words) out += w + " ";
    out += std::to_string(h.score) + "] ";
  }
  return out;
}

std::vector<std::string> texts(const alignTrace* level) {
  std::vector<std::string> out;
  if (!level) return out;
  for (std::uint32_t i = 0; i < level->count; ++i) out.push_back(level->labelText[i] ? level->labelText[i] : "(null)");
  return out;
}

// A decoder over a graph with a names object of its own.
class Decoder {
 public:
  Decoder(const Graph& g, std::uint16_t nbest, std::uint16_t levelBits = 0, float earlyLeave = 1.0f,
          float overstay = 1.0f, float beam = 500.0f, std::uint8_t frameSkip = 0)
      : names_(kvrtest::makeSampleNames()) {
    built_ = build(g, {Descript3_crc(names_)});
    const nn_descript3* list[] = {names_};
    d = initGeneralSearch(built_.search, list, levelBits, nbest, frameSkip, 1.0f, beam, earlyLeave, overstay);
    EXPECT_NE(d, nullptr);
  }
  ~Decoder() {
    destroyGeneralSearch(d);
    destroyCompiledSearch(built_.search);
    Descript3_destroy(names_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void feed(const std::vector<int>& frame) {
    for (std::size_t m = 0; m < frame.size(); ++m) d->modelScores[m] = static_cast<std::int16_t>(frame[m] * 32);
    GeneralSearch_step(d);
  }
  void feed(const Frames& frames) {
    for (const auto& f : frames) feed(f);
  }
  std::uint32_t at(int node) const { return built_.index[static_cast<std::size_t>(node)]; }
  const nn_descript3* names() const { return names_; }
  const searchfC* search() const { return built_.search; }

  // The N-best walk: repeated result calls with score 0.
  std::vector<Hyp> nbest() {
    std::vector<Hyp> out;
    for (int guard = 0; guard < 64; ++guard) {
      std::int32_t score = 0;
      alignTrace* word = nullptr;
      const std::uint32_t n = GeneralSearch_getResult(d, &word, nullptr, nullptr, &score, nullptr, 0);
      if (n == 0) {
        EXPECT_EQ(word, nullptr);
        break;
      }
      EXPECT_EQ(word->count, n);
      out.push_back({texts(word), score});
      freeAlignmentLevel(word);
    }
    return out;
  }

  GeneralSearch* d = nullptr;

 private:
  nn_descript3* names_;
  Built built_;
};

// Every path of the graph over the frames, scored as the decoder scores them:
// a path starts in an entry state before frame 0; each frame it stays or
// moves along one arc, then scores the frame in its state; leaving state q
// pays q's amodel score and, when it spent fewer frames there than its
// minimum, the early-leave penalty per missing frame; staying in a state it
// has already spent more than its maximum in pays the overstay penalty.
// Returns, per exit state, the best score of each distinct word history.
std::map<int, std::map<std::vector<int>, std::int32_t>> enumeratePaths(const Graph& g, const Frames& m,
                                                                        std::int32_t early, std::int32_t over) {
  std::map<int, std::map<std::vector<int>, std::int32_t>> best;
  const int T = static_cast<int>(m.size());
  std::vector<int> hist;
  auto dfs = [&](auto&& self, int t, int s, int entered, std::int32_t score) -> void {
    const Graph::State& st = g.states[static_cast<std::size_t>(s)];
    if (t == T) {
      if (st.exit && st.word >= 0) {
        auto& slot = best[s];
        auto it = slot.find(hist);
        if (it == slot.end() || it->second < score) slot[hist] = score;
      }
      return;
    }
    const int spent = t - entered;
    std::int32_t stay = score + m[t][st.model];
    if (st.maxDur < spent) stay += over;
    self(self, t + 1, s, entered, stay);
    for (int u : st.succ) {
      std::int32_t x = score + st.score + m[t][g.states[static_cast<std::size_t>(u)].model];
      if (st.minDur > spent) x += early * (st.minDur - spent);
      if (st.word >= 0) hist.push_back(st.word);
      self(self, t + 1, u, t, x);
      if (st.word >= 0) hist.pop_back();
    }
  };
  for (std::size_t e = 0; e < g.states.size(); ++e)
    if (g.states[e].entry) dfs(dfs, 0, static_cast<int>(e), -1, 0);
  return best;
}

// The decoder's N-best list as the enumeration predicts it: each exit state
// keeps its nbest best histories; all of them, best first. Empty when two
// candidates tie (the order would then be the decoder's choice).
bool expectedList(const Graph& g, const Frames& m, std::uint16_t nbest, std::int32_t early, std::int32_t over,
                  std::vector<Hyp>* out) {
  out->clear();
  std::set<std::int32_t> seen;
  for (auto& [exit, histories] : enumeratePaths(g, m, early, over)) {
    std::vector<std::pair<std::int32_t, std::vector<int>>> ranked;
    for (auto& [h, score] : histories) {
      if (!seen.insert(score).second) return false;
      ranked.push_back({score, h});
    }
    std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < ranked.size() && i < nbest; ++i) {
      Hyp h{{}, ranked[i].first};
      for (int w : ranked[i].second) h.words.push_back(g.words[static_cast<std::size_t>(w)]);
      h.words.push_back(g.words[static_cast<std::size_t>(g.states[static_cast<std::size_t>(exit)].word)]);
      out->push_back(h);
    }
  }
  std::sort(out->begin(), out->end(), [](const Hyp& a, const Hyp& b) { return a.score > b.score; });
  return true;
}

// A small random grammar: an entry state, then one or two slots of one to
// three words (chains of one or two states, the last leading to the word and
// sometimes to a markup name), each word of a slot linked to every word of
// the next; the last slot's words end in exit states and sometimes loop back
// to the first slot (recurrent states).
Graph randomGrammar(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  const int sil = g.add(static_cast<std::uint16_t>(pick(0, 4)), static_cast<std::int16_t>(-pick(0, 5)));
  g.states[static_cast<std::size_t>(sil)].entry = true;
  const int mk = g.markup(".m");
  std::vector<std::vector<std::pair<int, int>>> slots;  // per slot, per word: first and last state
  const int nSlots = pick(1, 2);
  for (int k = 0; k < nSlots; ++k) {
    std::vector<std::pair<int, int>> slot;
    const int nWords = pick(1, 3);
    for (int w = 0; w < nWords; ++w) {
      const int word = g.word("w" + std::to_string(k) + std::to_string(w));
      int first = -1, last = -1;
      const int len = pick(1, 2);
      for (int i = 0; i < len; ++i) {
        const int s = g.add(static_cast<std::uint16_t>(pick(0, 4)), static_cast<std::int16_t>(-pick(0, 5)));
        if (last >= 0) g.link(last, s);
        if (first < 0) first = s;
        last = s;
      }
      g.states[static_cast<std::size_t>(last)].word = word;
      if (pick(0, 2) == 0) g.states[static_cast<std::size_t>(last)].markup = mk;
      slot.push_back({first, last});
    }
    slots.push_back(slot);
  }
  for (auto& [first, last] : slots[0]) g.link(sil, first);
  for (std::size_t k = 1; k < slots.size(); ++k)
    for (auto& [f0, l0] : slots[k - 1])
      for (auto& [f1, l1] : slots[k]) g.link(l0, f1);
  const bool loop = pick(0, 2) == 0;
  for (auto& [first, last] : slots.back()) {
    g.states[static_cast<std::size_t>(last)].exit = true;
    if (loop)
      for (auto& [f0, l0] : slots[0]) g.link(last, f0);
  }
  return g;
}

Frames randomFrames(std::mt19937& rng, int frames, std::uint16_t models) {
  Frames m(static_cast<std::size_t>(frames), std::vector<int>(models));
  for (auto& f : m)
    for (int& v : f) v = -std::uniform_int_distribution<int>(1, 400)(rng);
  return m;
}

Frames constantFrames(int frames, std::vector<int> perModel) {
  return Frames(static_cast<std::size_t>(frames), std::move(perModel));
}

// The path keys of a state's active copies are pairwise distinct.
bool keysDistinct(const GeneralSearch* d, std::uint32_t s) {
  std::set<std::uint16_t> keys;
  for (std::uint16_t c = 0; c < d->nbest; ++c) {
    const GeneralSearchCopy& k = d->copies[c];
    if (k.entryFrames[s] >= kEntryPending) break;
    const std::uint32_t bp = k.backPointers16 ? historyLinkFromShort(k.backPointers16[s]) : k.backPointers32[s];
    if (!keys.insert(HistoryB_nodeKey(d->history, bp)).second) return false;
  }
  return true;
}

// A word loop with recurrent states: many word nodes, live across frames.
Graph wordLoop() {
  Graph g;
  const int sil = g.add(0);
  g.states[0].entry = true;
  std::vector<int> ends;
  for (int w = 0; w < 3; ++w) {
    const int s = g.add(static_cast<std::uint16_t>(1 + w), static_cast<std::int16_t>(-1 - w));
    g.states[static_cast<std::size_t>(s)].word = g.word("l" + std::to_string(w));
    g.states[static_cast<std::size_t>(s)].exit = true;
    g.link(sil, s);
    ends.push_back(s);
  }
  for (int a : ends)
    for (int b : ends) g.link(a, b);
  return g;
}

// ---------------------------------------------------------------------------
// N-best against brute force

TEST(GeneralSearch, NbestListAgreesWithBruteForceOnRandomGrammars) {
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const Graph g = randomGrammar(rng);
    const auto nbest = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 5)(rng));
    const int T = std::uniform_int_distribution<int>(2, 7)(rng);
    const Frames m = randomFrames(rng, T, g.modelCount);
    std::vector<Hyp> expected;
    if (!expectedList(g, m, nbest, 0, 0, &expected)) continue;
    ++compared;
    for (std::uint16_t levelBits : {0, 1}) {
      Decoder dec(g, nbest, levelBits);
      for (const auto& f : m) {
        dec.feed(f);
        for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(dec.search()->stateCount); ++s)
          ASSERT_TRUE(keysDistinct(dec.d, s)) << "seed " << seed << " round " << round << " state " << s;
      }
      const std::vector<Hyp> got = dec.nbest();
      ASSERT_EQ(got, expected) << "seed " << seed << " round " << round << " nbest " << nbest << " level bits "
                               << levelBits << "\n got:      " << show(got) << "\n expected: " << show(expected);
    }
  }
  EXPECT_GT(compared, 300);
}

// Two slots of two words: four sentences whose order the frame scores fix.
Graph twoByTwo() {
  Graph g;
  const int sil = g.add(0);
  g.states[0].entry = true;
  const int a = g.add(1), b = g.add(2), c = g.add(3), d = g.add(4);
  g.states[static_cast<std::size_t>(a)].word = g.word("call");
  g.states[static_cast<std::size_t>(b)].word = g.word("dial");
  g.states[static_cast<std::size_t>(c)].word = g.word("home");
  g.states[static_cast<std::size_t>(d)].word = g.word("work");
  g.link(sil, a);
  g.link(sil, b);
  g.link(a, c);
  g.link(a, d);
  g.link(b, c);
  g.link(b, d);
  g.states[static_cast<std::size_t>(c)].exit = true;
  g.states[static_cast<std::size_t>(d)].exit = true;
  return g;
}

TEST(GeneralSearch, BestSentenceComesFirstThenTheAlternativesInOrder) {
  // Two frames of silence, two of the first word, two of the second. Per frame
  // (1/32 units): silence -1 in the silence frames, else -50; "call" -2 and
  // "dial" -3 in the first-word frames; "home" -1 and "work" -4 in the last.
  Frames m;
  for (int t = 0; t < 6; ++t) {
    std::vector<int> f(8, -50);
    if (t < 2) f[0] = -1;
    if (t >= 2 && t < 4) f[1] = -2, f[2] = -3;
    if (t >= 4) f[3] = -1, f[4] = -4;
    m.push_back(f);
  }
  const Graph g = twoByTwo();
  Decoder dec(g, 5);
  dec.feed(m);
  // Silence scores frames 0 and 1 (-2), the first word 2 and 3, the second 4 and 5.
  const std::vector<Hyp> expected = {{{"call", "home"}, -2 - 4 - 2},
                                     {{"dial", "home"}, -2 - 6 - 2},
                                     {{"call", "work"}, -2 - 4 - 8},
                                     {{"dial", "work"}, -2 - 6 - 8}};
  EXPECT_EQ(dec.nbest(), expected) << show(dec.nbest());

  // With nbest 2 each exit keeps its two best histories: all four still.
  Decoder two(g, 2);
  two.feed(m);
  EXPECT_EQ(two.nbest(), expected);
  // With nbest 1 each exit keeps one: "call home" and "call work".
  Decoder one(g, 1);
  one.feed(m);
  EXPECT_EQ(one.nbest(), (std::vector<Hyp>{expected[0], expected[2]}));
}

TEST(GeneralSearch, SameWordsAtTwoExitsComeTwiceAndTheRecogniserDropsTheRepeat) {
  // W1 W2 through two pronunciations (two exit states), and W3.
  Graph g;
  const int sil = g.add(0);
  g.states[0].entry = true;
  const int w1 = g.word("W1"), w2 = g.word("W2"), w3 = g.word("W3");
  const int a1 = g.add(1), a2 = g.add(2), b1 = g.add(1), b2 = g.add(3), c = g.add(4);
  g.link(sil, a1);
  g.link(a1, a2);
  g.link(sil, b1);
  g.link(b1, b2);
  g.link(sil, c);
  g.states[static_cast<std::size_t>(a1)].word = w1;
  g.states[static_cast<std::size_t>(b1)].word = w1;
  g.states[static_cast<std::size_t>(a2)].word = w2;
  g.states[static_cast<std::size_t>(b2)].word = w2;
  g.states[static_cast<std::size_t>(c)].word = w3;
  for (int x : {a2, b2, c}) g.states[static_cast<std::size_t>(x)].exit = true;
  Frames m = constantFrames(4, {-1, -2, -3, -4, -30, -50, -50, -50});
  Decoder dec(g, 3);
  dec.feed(m);
  // Silence is cheapest, so each path keeps it as long as it can: two frames
  // of silence, W1 (model 1), W2 in model 2 (a2) or model 3 (b2); or three of
  // silence and W3 (model 4).
  const std::vector<Hyp> got = dec.nbest();
  ASSERT_EQ(got.size(), 3u) << show(got);
  EXPECT_EQ(got[0], (Hyp{{"W1", "W2"}, -1 - 1 - 2 - 3}));
  EXPECT_EQ(got[1], (Hyp{{"W1", "W2"}, -1 - 1 - 2 - 4}));
  EXPECT_EQ(got[2], (Hyp{{"W3"}, -3 - 30}));
  std::vector<Hyp> expected;
  ASSERT_TRUE(expectedList(g, m, 3, 0, 0, &expected));
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// Tokens, keys and the top list

TEST(GeneralSearch, NbestOneKeepsTheBetterOfTwoHistories) {
  // sil -> {a "x", b "y"} -> c: at c two histories compete for one copy.
  Graph g;
  const int sil = g.add(0);
  g.states[0].entry = true;
  const int a = g.add(1, -3), b = g.add(2), c = g.add(3);
  g.states[static_cast<std::size_t>(a)].word = g.word("x");
  g.states[static_cast<std::size_t>(b)].word = g.word("y");
  g.states[static_cast<std::size_t>(c)].word = g.word("z");
  g.states[static_cast<std::size_t>(c)].exit = true;
  for (int w : {a, b}) {
    g.link(sil, w);
    g.link(w, c);
  }
  // a scores better than b acoustically, but its amodel score (-3) makes
  // leaving it cost more: "y z" wins with one copy, both survive with two.
  const Frames m = constantFrames(3, {-10, -1, -2, -1, -50, -50, -50, -50});
  for (std::uint16_t nbest : {1, 2, 5}) {
    Decoder dec(g, nbest);
    dec.feed(m);
    const std::vector<Hyp> got = dec.nbest();
    // Frame 0 in a or b (the entry's silence is skipped), frames 1 and 2 in c.
    const Hyp y{{"y", "z"}, -2 - 1 - 1}, x{{"x", "z"}, -1 - 3 - 1 - 1};
    if (nbest == 1) {
      EXPECT_EQ(got, (std::vector<Hyp>{y})) << show(got);
    } else {
      EXPECT_EQ(got, (std::vector<Hyp>{y, x})) << show(got);
    }
  }
}

TEST(GeneralSearch, TwoPathsWithTheSameWordsKeepOnlyTheBetterTokenEvenWithNbestFive) {
  // Two chains for the same word meet in one state: one history, one token.
  Graph g;
  const int sil = g.add(0);
  g.states[0].entry = true;
  const int w = g.word("same"), z = g.word("end");
  const int a = g.add(1), b = g.add(2), c = g.add(3);
  g.states[static_cast<std::size_t>(a)].word = w;
  g.states[static_cast<std::size_t>(b)].word = w;
  g.states[static_cast<std::size_t>(c)].word = z;
  g.states[static_cast<std::size_t>(c)].exit = true;
  for (int s : {a, b}) {
    g.link(sil, s);
    g.link(s, c);
  }
  Decoder dec(g, 5);
  dec.feed(constantFrames(3, {-10, -1, -2, -1, -50, -50, -50, -50}));
  const std::uint32_t ci = dec.at(c);
  EXPECT_LT(dec.d->copies[0].entryFrames[ci], kEntryPending);
  EXPECT_EQ(dec.d->copies[1].entryFrames[ci], kEntryEmpty);
  EXPECT_EQ(dec.nbest(), (std::vector<Hyp>{{{"same", "end"}, -1 - 1 - 1}}));
}

struct TopInsert {
  std::int32_t score;
  std::uint16_t key;
};
struct TopCase {
  const char* name;
  std::uint16_t capacity;
  std::vector<TopInsert> inserts;
  std::vector<std::pair<std::uint16_t, std::int32_t>> slots;  // key and score per filled slot
  std::uint16_t insertAt;
  std::int32_t worst;
};

TEST(GeneralSearch, TopListKeepsTheBestCandidatesWithDistinctKeys) {
  const TopCase cases[] = {
      {"fills in order while free", 3, {{5, 1}, {7, 2}}, {{1, 5}, {2, 7}}, 2, INT32_MIN},
      {"full: worst becomes the slot", 3, {{5, 1}, {7, 2}, {6, 3}}, {{1, 5}, {2, 7}, {3, 6}}, 0, 5},
      {"full: a better key replaces the worst", 3, {{5, 1}, {7, 2}, {6, 3}, {9, 4}}, {{4, 9}, {2, 7}, {3, 6}}, 2, 6},
      {"not above the worst: ignored", 2, {{5, 1}, {7, 2}, {5, 3}, {4, 4}}, {{1, 5}, {2, 7}}, 0, 5},
      {"same key, better score: replaced", 3, {{5, 1}, {8, 1}}, {{1, 8}}, 1, INT32_MIN},
      {"same key, not better: kept", 3, {{5, 1}, {5, 1}, {3, 1}}, {{1, 5}}, 1, INT32_MIN},
      {"full: same key lifts the worst, which moves", 2, {{5, 1}, {7, 2}, {9, 1}}, {{1, 9}, {2, 7}}, 1, 7},
      {"full: same key lifts another entry", 2, {{5, 1}, {7, 2}, {9, 2}}, {{1, 5}, {2, 9}}, 0, 5},
      {"ties: the earlier slot is the worst", 3, {{4, 1}, {4, 2}, {4, 3}}, {{1, 4}, {2, 4}, {3, 4}}, 0, 4},
      {"capacity one", 1, {{3, 1}, {2, 2}, {4, 3}}, {{3, 4}}, 0, 4},
      {"capacity cut to five", 9, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}},
       {{6, 6}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 1, 2},
  };
  for (const TopCase& tc : cases) {
    TopList list;
    initTopList(&list, tc.capacity);
    for (const TopInsert& in : tc.inserts) insertTopList(&list, in.score, 7, 1, in.key, 3, 11, 0);
    std::vector<std::pair<std::uint16_t, std::int32_t>> slots;
    for (std::uint16_t i = 0; i < list.capacity; ++i)
      if (list.entries[i].entryFrame != kEntryEmpty) slots.push_back({list.entries[i].key, list.entries[i].score});
    EXPECT_EQ(slots, tc.slots) << tc.name;
    EXPECT_EQ(list.insertAt, tc.insertAt) << tc.name;
    EXPECT_EQ(list.worst, tc.worst) << tc.name;
  }
  TopList empty;
  initTopList(&empty, 0);
  insertTopList(&empty, 100, 0, 0, 1, 0, 0, 0);
  EXPECT_EQ(empty.capacity, 0);
  EXPECT_EQ(empty.entries[0].entryFrame, kEntryEmpty);
}

TEST(GeneralSearch, PathKeyAnticipatesTheWordThatLeavingCreates) {
  const Graph g = twoByTwo();
  Decoder dec(g, 2);
  const searchfC* c = dec.search();
  const std::uint32_t sil = dec.at(0), call = dec.at(1);
  // No node yet: the silence state leads to no word, "call" to word 0.
  EXPECT_EQ(GeneralSearch_pathKey(dec.d, 0, sil), 0);
  EXPECT_EQ(GeneralSearch_pathKey(dec.d, 0, call), 1);
  // One frame in "call", then leaving it makes word node 0 with key 1.
  dec.feed(std::vector<int>{-9, -1, -9, -9, -9, -9, -9, -9});
  dec.feed(std::vector<int>{-9, -1, -9, -1, -9, -9, -9, -9});
  const std::uint32_t home = dec.at(3);
  const std::uint32_t bp = historyLinkFromShort(dec.d->copies[0].backPointers16[home]);
  ASSERT_NE(bp, kHistoryNone32);
  EXPECT_EQ(HistoryB_nodeKey(dec.d->history, bp), 1);
  EXPECT_EQ(dec.d->history->label[bp], 0);
  // Leaving "home" (word 2) would give (1 x 7919 + 2 + 1) mod 65536.
  EXPECT_EQ(GeneralSearch_pathKey(dec.d, 0, home), (1 * 7919 + 3) % 65536);
  EXPECT_EQ(GeneralSearch_pathKey(dec.d, 5, home), 0);                         // no such copy
  EXPECT_EQ(GeneralSearch_pathKey(dec.d, 0, static_cast<std::uint32_t>(c->stateCount)), 0);  // no such state
}

// ---------------------------------------------------------------------------
// Reset, pending states and the beam

TEST(GeneralSearch, ResetSeedsTheEntriesAndOpensTheirSuccessors) {
  const Graph g = twoByTwo();
  Decoder dec(g, 3);
  const GeneralSearch* d = dec.d;
  EXPECT_EQ(d->frame, 0);
  EXPECT_EQ(d->frameBest, kNoToken);
  EXPECT_EQ(d->currentBeam, 16000);  // 500 x 32
  EXPECT_EQ(d->copies[0].entryFrames[dec.at(0)], 0);
  EXPECT_EQ(d->copies[0].scores[dec.at(0)], 0);
  for (int w : {1, 2}) {
    EXPECT_EQ(d->copies[0].entryFrames[dec.at(w)], kEntryPending);
    EXPECT_EQ(d->copies[1].entryFrames[dec.at(w)], kEntryEmpty);
  }
  for (int w : {3, 4}) EXPECT_EQ(d->copies[0].entryFrames[dec.at(w)], kEntryEmpty);
  // Needed: the models of the entry and pending states.
  EXPECT_EQ(std::vector<std::uint8_t>(d->needed, d->needed + 8), (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d->capacity, 100);
}

TEST(GeneralSearch, ResetStartsAFreshUtteranceWithOrWithoutReleasing) {
  std::mt19937 rng(77);
  const Graph g = twoByTwo();
  const Frames first = randomFrames(rng, 150, 8), second = randomFrames(rng, 6, 8);
  Decoder fresh(g, 4);
  fresh.feed(second);
  const std::vector<Hyp> expected = fresh.nbest();
  ASSERT_FALSE(expected.empty());
  for (std::uint64_t release : {0u, 1u}) {
    Decoder dec(g, 4);
    dec.feed(first);
    ASSERT_FALSE(dec.nbest().empty());
    EXPECT_EQ(dec.d->capacity, 200);
    GeneralSearch_reset(dec.d, release);
    EXPECT_EQ(dec.d->capacity, release ? 100 : 200);
    dec.feed(second);
    EXPECT_EQ(dec.nbest(), expected) << "release " << release;
  }
}

TEST(GeneralSearch, StateBelowTheBeamStaysPendingWhileAPredecessorLivesThenEmpties) {
  // e -> a -> x: leaving e costs 100, the beam is 32 at the first frame;
  // e lives one frame (maximum 1, overstay costs far past any beam).
  Graph g;
  const int e = g.add(0, -100, 1, 1), a = g.add(1), x = g.add(2);
  g.states[static_cast<std::size_t>(e)].entry = true;
  g.states[static_cast<std::size_t>(x)].exit = true;
  g.states[static_cast<std::size_t>(x)].word = g.word("w");
  g.link(e, a);
  g.link(a, x);
  Decoder dec(g, 2, 0, 1.0f, 1e-10f, 1.0f);
  const GeneralSearch* d = dec.d;
  const std::uint32_t ai = dec.at(a), ei = dec.at(e);
  EXPECT_EQ(d->currentBeam, 32);
  dec.feed(std::vector<int>(8, 0));
  EXPECT_EQ(d->copies[0].entryFrames[ai], kEntryPending | 0);  // e is active
  EXPECT_EQ(d->copies[0].entryFrames[ei], 0);
  EXPECT_EQ(d->currentBeam, 80);  // the adaptive beam never goes below 80
  dec.feed(std::vector<int>(8, 0));
  EXPECT_EQ(d->copies[0].entryFrames[ai], kEntryPending | 1);  // e was still active
  EXPECT_EQ(d->copies[0].entryFrames[ei], kEntryEmpty);         // e overstayed
  dec.feed(std::vector<int>(8, 0));
  EXPECT_EQ(d->copies[0].entryFrames[ai], kEntryEmpty);
  std::int32_t score = 0;
  EXPECT_EQ(GeneralSearch_getResult(dec.d, nullptr, nullptr, nullptr, &score, nullptr, 0), 0u);
  EXPECT_EQ(score, 0);
}

TEST(GeneralSearch, CopyDroppedByTheBeamLeavesTheStatesListShorter) {
  // Beam 96. "dial" starts 70 below "call"; both reach "home" and "work".
  // Frame 2 favours "work" by 30, so at frame 3 home's "dial" copy (100 below
  // the best) falls out while work's (70 below) stays.
  const Frames m = {{-50, -1, -71, -50, -50, -50, -50, -50},
                    {-50, -200, -200, -1, -1, -50, -50, -50},
                    {-50, -200, -200, -40, -10, -50, -50, -50},
                    {-50, -200, -200, -1, -1, -50, -50, -50}};
  Decoder dec(twoByTwo(), 2, 0, 1.0f, 1.0f, 3.0f);
  dec.feed(Frames(m.begin(), m.begin() + 3));
  const std::uint32_t home = dec.at(3);
  EXPECT_LT(dec.d->copies[1].entryFrames[home], kEntryPending);
  dec.feed(m[3]);
  EXPECT_EQ(dec.d->currentBeam, 96);
  EXPECT_LT(dec.d->copies[0].entryFrames[home], kEntryPending);
  EXPECT_EQ(dec.d->copies[1].entryFrames[home], kEntryEmpty);
  EXPECT_EQ(dec.nbest(), (std::vector<Hyp>{{{"call", "work"}, -1 - 1 - 10 - 1},
                                           {{"call", "home"}, -1 - 1 - 40 - 1},
                                           {{"dial", "work"}, -71 - 1 - 10 - 1}}));
}

TEST(GeneralSearch, RecurrentSuccessorEmptiedInAFrameIsReopenedByALaterEntry) {
  // Node order sil, u, s, q, x: u and s are recurrent (u has s, s has q as a
  // later predecessor), so u is updated before s. u lives frames 0..2 (from
  // sil, which lives one frame) and overstays at frame 3; q can leave only
  // from frame 3 (its minimum), so s is entered at frame 3, after u emptied
  // itself in that very frame: s must reopen u, or "s w" is lost.
  Graph g;
  const int sil = g.add(0, 0, 1, 1), u = g.add(1, 0, 1, 2), s = g.add(2), q = g.add(3, 0, 4), x = g.add(4);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(q)].entry = true;
  g.states[static_cast<std::size_t>(s)].word = g.word("s");
  g.states[static_cast<std::size_t>(x)].word = g.word("w");
  g.states[static_cast<std::size_t>(x)].exit = true;
  g.link(sil, u);
  g.link(s, u);
  g.link(q, s);
  g.link(u, x);
  // Penalties of 737 per frame against a beam of 320 prune at once.
  Decoder dec(g, 2, 0, 1e-10f, 1e-10f, 10.0f);
  ASSERT_EQ(dec.search()->recurrentCount, 2);
  ASSERT_LT(dec.at(u), dec.at(s));
  dec.feed(constantFrames(3, std::vector<int>(8, -1)));
  EXPECT_LT(dec.d->copies[0].entryFrames[dec.at(u)], kEntryPending);
  dec.feed(std::vector<int>(8, -1));
  EXPECT_EQ(dec.d->copies[0].entryFrames[dec.at(u)], kEntryPending | 4);
  dec.feed(constantFrames(3, std::vector<int>(8, -1)));
  const std::vector<Hyp> got = dec.nbest();
  EXPECT_NE(std::find_if(got.begin(), got.end(), [](const Hyp& h) { return h.words == std::vector<std::string>{"s", "w"}; }),
            got.end())
      << show(got);
}

TEST(GeneralSearch, DurationPenaltiesFollowTheFramesSpent) {
  // e (entry) -> a -> x "w". Early leave costs 32 a missing frame (factor
  // e^-1), overstay 64 a frame (e^-2). Frames spent count from the frame after
  // entering; the entry's token counts frame 0 as its first.
  struct Case {
    const char* why;
    std::uint8_t eMin, aMin, aMax;
    int frames;
    std::vector<int> scores;  // per frame: e, a, x (then -50)
    std::int32_t expected;
  };
  const Case cases[] = {
      // a is cheap: it stays to frame 4 (spent 4, not above its maximum),
      // x from frame 5: -5 - 30. Leaving at 4 (-4 - 40) or a sixth frame in a
      // (-6 - 64 - 20) is worse.
      {"maximum bounds the stay", 1, 3, 4, 8, {-10, -1, -10}, -35},
      // Four frames for a state of at least four: leaving after three costs
      // one missing frame: -3 - 32 - 1.
      {"minimum charges a short stay", 1, 4, 255, 4, {-10, -1, -1}, -36},
      // The entry needs two frames: leaving at frame 0 would cost 32, so the
      // path spends frame 0 in e: -10 - 1 - 1.
      {"the entry's own minimum", 2, 1, 255, 3, {-10, -1, -1}, -12},
  };
  for (const Case& tc : cases) {
    Graph g;
    const int e = g.add(0, 0, tc.eMin), a = g.add(1, 0, tc.aMin, tc.aMax), x = g.add(2);
    g.states[static_cast<std::size_t>(e)].entry = true;
    g.states[static_cast<std::size_t>(x)].exit = true;
    g.states[static_cast<std::size_t>(x)].word = g.word("w");
    g.link(e, a);
    g.link(a, x);
    std::vector<int> perModel = tc.scores;
    perModel.resize(8, -50);
    const Frames m = constantFrames(tc.frames, perModel);
    Decoder dec(g, 1, 0, std::exp(-1.0f), std::exp(-2.0f));
    EXPECT_EQ(dec.d->earlyLeavePenalty, -32);
    EXPECT_EQ(dec.d->overstayPenalty, -64);
    dec.feed(m);
    EXPECT_EQ(dec.nbest(), (std::vector<Hyp>{{{"w"}, tc.expected}})) << tc.why;
    std::vector<Hyp> expected;
    ASSERT_TRUE(expectedList(g, m, 1, -32, -64, &expected));
    EXPECT_EQ(expected, (std::vector<Hyp>{{{"w"}, tc.expected}})) << tc.why << " (enumeration)";
  }
}

// ---------------------------------------------------------------------------
// Results: the N-best cursor, levels, texts and garbage modes

TEST(GeneralSearch, FirstResultIsMarkedAndItsScoreBoundsTheNext) {
  const Graph g = twoByTwo();
  Decoder dec(g, 5);
  Frames m = constantFrames(6, {-1, -2, -3, -1, -4, -50, -50, -50});
  dec.feed(m);
  std::int32_t first = 0;
  alignTrace* w = nullptr;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &first, nullptr, 0), 2u);
  EXPECT_EQ(texts(w), (std::vector<std::string>{"call", "home"}));
  freeAlignmentLevel(w);
  // The chosen copy carries the mark; exactly one copy of "home" does.
  int marked = 0;
  for (std::uint16_t c = 0; c < 5; ++c)
    if (dec.d->copies[c].entryFrames[dec.at(3)] < kEntryPending && dec.d->copies[c].scores[dec.at(3)] == 2049)
      ++marked;
  EXPECT_EQ(marked, 1);

  // A negative score asks for what lies below it, without marking.
  std::int32_t next = first;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &next, nullptr, 0), 2u);
  EXPECT_LT(next, first);
  const std::vector<std::string> second = texts(w);
  freeAlignmentLevel(w);
  std::int32_t again = first;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &again, nullptr, 0), 2u);
  EXPECT_EQ(again, next);
  EXPECT_EQ(texts(w), second);
  freeAlignmentLevel(w);

  // A positive score: the best unmarked path, nothing marked.
  std::int32_t positive = 1;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, nullptr, nullptr, nullptr, &positive, nullptr, 0), 2u);
  EXPECT_EQ(positive, next);
  // The walk with score 0 goes on below the first.
  const std::vector<Hyp> rest = dec.nbest();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].words, second);
  EXPECT_EQ(rest[0].score, next);
}

TEST(GeneralSearch, NegativeBoundsWalkTheListPastSixteenBitsOfRenormalisation) {
  // A list of four words after silence, 300 frames near -150 each: the
  // running renormalisation passes -32768.
  Graph g;
  const int sil = g.add(0);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  for (int w = 0; w < 4; ++w) {
    const int s = g.add(static_cast<std::uint16_t>(1 + w));
    g.states[static_cast<std::size_t>(s)].word = g.word("w" + std::to_string(w));
    g.states[static_cast<std::size_t>(s)].exit = true;
    g.link(sil, s);
  }
  std::mt19937 rng(11);
  Frames m(300, std::vector<int>(8));
  for (auto& f : m)
    for (int& v : f) v = -std::uniform_int_distribution<int>(100, 200)(rng);
  Decoder walk(g, 2);
  walk.feed(m);
  ASSERT_LT(static_cast<std::int32_t>(walk.d->cumulative[299]), -32768);
  const std::vector<Hyp> list = walk.nbest();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i].score, list[i - 1].score);

  // Each call bounded by the previous result's score gives the next one.
  Decoder bounded(g, 2);
  bounded.feed(m);
  std::int32_t score = 0;
  for (const Hyp& expected : list) {
    alignTrace* w = nullptr;
    ASSERT_GT(GeneralSearch_getResult(bounded.d, &w, nullptr, nullptr, &score, nullptr, 0), 0u);
    EXPECT_EQ((Hyp{texts(w), score}), expected);
    freeAlignmentLevel(w);
  }
  EXPECT_EQ(GeneralSearch_getResult(bounded.d, nullptr, nullptr, nullptr, &score, nullptr, 0), 0u);
}

TEST(GeneralSearch, ResultLevelsCarryFramesScoresAndTexts) {
  // sil -> a ("one", ".a") -> b ("two", ".b", exit). Frames: a is best in
  // frames 0 and 1, b in 2 and 3 (sil and the other -50).
  Graph g;
  g.modelCount = 25;  // models 20 .. 21 lie beyond the names object's 19
  const int sil = g.add(kvrtest::sample::kMPau), a = g.add(kvrtest::sample::kMA), b = g.add(20);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(a)].word = g.word("one");
  g.states[static_cast<std::size_t>(b)].word = g.word("two");
  g.states[static_cast<std::size_t>(a)].markup = g.markup(".a");
  g.states[static_cast<std::size_t>(b)].markup = g.markup(".b");
  g.states[static_cast<std::size_t>(b)].exit = true;
  g.link(sil, a);
  g.link(a, b);
  Frames m;
  for (int t = 0; t < 4; ++t) {
    std::vector<int> f(25, -50);
    f[kvrtest::sample::kMA] = t < 2 ? -1 : -50;
    f[20] = t < 2 ? -50 : -1;
    f[22] = -3;  // the garbage model
    m.push_back(f);
  }
  for (std::uint8_t mode : {0, 1, 2}) {
    Decoder dec(g, 1, kLevelPhones | kLevelModels);
    EXPECT_EQ(dec.d->levelBits, 7);
    dec.feed(m);
    alignTrace *w = nullptr, *p = nullptr, *md = nullptr;
    std::int32_t score = 0, ratio = 0;
    ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, &p, &md, &score, &ratio, mode), 2u);
    EXPECT_EQ(score, -4);
    EXPECT_EQ(ratio, -12 * 4096 / -4);  // garbage -3 over four frames
    ASSERT_NE(w, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(w->score, -4);
    EXPECT_EQ(std::vector<std::uint16_t>(w->startFrame, w->startFrame + 2), (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(std::vector<std::uint16_t>(w->endFrame, w->endFrame + 2), (std::vector<std::uint16_t>{2, 4}));
    EXPECT_EQ(std::vector<std::uint16_t>(w->labelIndex, w->labelIndex + 2), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(texts(p), (std::vector<std::string>{".a", ".b"}));
    // Garbage over each word's two frames: -6, against -2 each.
    if (mode == 0) {
      EXPECT_EQ(texts(w), (std::vector<std::string>{"one", "two"}));
      EXPECT_EQ(std::vector<std::int32_t>(w->scores, w->scores + 2), (std::vector<std::int32_t>{-2, -2}));
    } else if (mode == 1) {
      EXPECT_EQ(texts(w), (std::vector<std::string>{"one", "two"}));  // garbage explains them worse
    } else {
      EXPECT_EQ(std::vector<std::int32_t>(w->scores, w->scores + 2),
                (std::vector<std::int32_t>{-6 * 4096 / -2, -6 * 4096 / -2}));
      EXPECT_EQ(p->scores[0], -6 * 4096 / -2);
    }
    // Models: leaving sil at frame 0, leaving a at frame 2, then the exit's
    // model, which lies beyond the names object.
    const nn_descript3* n = dec.names();
    auto modelName = [&](std::uint16_t k) { return std::string(n->modelPool + n->modelNameOffsets[k]); };
    EXPECT_EQ(texts(md), (std::vector<std::string>{modelName(kvrtest::sample::kMPau),
                                                   modelName(kvrtest::sample::kMA), "nope!"}));
    EXPECT_EQ(std::vector<std::uint16_t>(md->endFrame, md->endFrame + 3), (std::vector<std::uint16_t>{0, 2, 4}));
    freeAlignmentLevel(w);
    freeAlignmentLevel(p);
    freeAlignmentLevel(md);
  }
}

TEST(GeneralSearch, GarbageModeOneRelabelsWhatTheGarbageModelExplainsBetter) {
  // One word of two frames scoring -20 each; the garbage model -5.
  Graph g;
  const int sil = g.add(0), a = g.add(1);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(a)].word = g.word("word");
  g.states[static_cast<std::size_t>(a)].exit = true;
  g.link(sil, a);
  const Frames m = constantFrames(2, {-90, -20, -90, -90, -90, -5, -90, -90});
  Decoder dec(g, 1);
  dec.feed(m);
  EXPECT_EQ(GeneralSearch_sumFrameScores(dec.d, 0, 2), -10);
  EXPECT_EQ(GeneralSearch_sumFrameScores(dec.d, 1, 9), -5);
  EXPECT_EQ(GeneralSearch_sumFrameScores(dec.d, 2, 3), 0);  // not below the current frame
  EXPECT_EQ(GeneralSearch_sumFrameScores(dec.d, 1, 1), 0);
  alignTrace* w = nullptr;
  std::int32_t score = 0;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &score, nullptr, 1), 1u);
  EXPECT_EQ(score, -40);
  EXPECT_EQ(texts(w), (std::vector<std::string>{"*garbage"}));
  EXPECT_EQ(w->scores[0], -10);
  freeAlignmentLevel(w);
}

TEST(GeneralSearch, TracebackStartsAtTheFirstRenormalisedFrame) {
  // Two frames whose best scores 0 leave the cumulative renormalisation at 0.
  Graph g;
  const int sil = g.add(0), a = g.add(1);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(a)].word = g.word("w");
  g.states[static_cast<std::size_t>(a)].exit = true;
  g.link(sil, a);
  Decoder dec(g, 1);
  dec.feed(constantFrames(2, {0, 0, -9, -9, -9, -9, -9, -9}));
  dec.feed(constantFrames(2, {-5, -1, -9, -9, -9, -9, -9, -9}));
  alignTrace* w = nullptr;
  std::int32_t score = 0;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &score, nullptr, 0), 1u);
  EXPECT_EQ(score, -2);
  EXPECT_EQ(w->startFrame[0], 2);
  EXPECT_EQ(w->endFrame[0], 4);
  freeAlignmentLevel(w);
}

TEST(GeneralSearch, ResultOutputsAreClearedWhenThereIsNoPath) {
  const Graph g = twoByTwo();
  Decoder dec(g, 1);
  alignTrace* junk = reinterpret_cast<alignTrace*>(0x1);
  alignTrace *w = junk, *p = junk, *md = junk;
  std::int32_t score = 0;
  // Before any frame only the entry is active: no exit holds a token.
  EXPECT_EQ(GeneralSearch_getResult(dec.d, &w, &p, &md, &score, nullptr, 0), 0u);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(md, nullptr);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(GeneralSearch_getResult(dec.d, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GeneralSearch_getResult(nullptr, &w, nullptr, nullptr, &score, nullptr, 0), 0u);
}

TEST(GeneralSearch, AnyFinalActiveNeedsAnExitThatHeldTheBestForAFrame) {
  Graph g;
  const int sil = g.add(0), a = g.add(1);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(a)].word = g.word("w");
  g.states[static_cast<std::size_t>(a)].exit = true;
  g.link(sil, a);
  Decoder dec(g, 1);
  EXPECT_EQ(GeneralSearch_anyFinalActive(dec.d), 0);
  dec.feed(std::vector<int>{-5, -1, -9, -9, -9, -9, -9, -9});
  // The exit entered in this frame (its entry frame is the current one).
  EXPECT_EQ(dec.d->copies[0].entryFrames[dec.at(a)], 1);
  EXPECT_EQ(GeneralSearch_anyFinalActive(dec.d), 0);
  dec.feed(std::vector<int>{-5, -1, -9, -9, -9, -9, -9, -9});
  EXPECT_EQ(GeneralSearch_anyFinalActive(dec.d), 1);
  dec.feed(std::vector<int>{-1, -50, -9, -9, -9, -9, -9, -9});  // silence is best again
  EXPECT_EQ(GeneralSearch_anyFinalActive(dec.d), 0);
  EXPECT_EQ(GeneralSearch_anyFinalActive(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Construction

TEST(GeneralSearch, SignatureCheckCoversEverySlot) {
  nn_descript3* n1 = kvrtest::makeSampleNames();
  kvrtest::NamesBuilder other = kvrtest::sampleNamesBuilder();
  other.map("zz", kvrtest::sample::kA, 10, 20);
  nn_descript3* n2 = other.build();
  const std::uint32_t c1 = Descript3_crc(n1), c2 = Descript3_crc(n2);
  ASSERT_NE(c1, c2);
  const Graph g = twoByTwo();
  struct Case {
    const char* name;
    std::vector<std::uint16_t> offsets;
    std::vector<std::uint32_t> crcs;
    std::vector<const nn_descript3*> names;  // empty: NULL array
    bool accepted;
  };
  const Case cases[] = {
      {"one net, matching", {0}, {c1}, {n1}, true},
      {"one net, other names object", {0}, {c1}, {n2}, false},
      {"one net, no names", {0}, {c1}, {}, false},
      {"one net, NULL names object", {0}, {c1}, {nullptr}, false},
      {"unchecked slot is still compared", {0}, {kNoNamesCheck}, {n1}, false},
      {"two nets, both matching", {0, 2}, {c1, c2}, {n1, n2}, true},
      {"two nets, second mismatching", {0, 2}, {c1, c1}, {n1, n2}, false},
      {"two nets, second unchecked", {0, 2}, {c1, kNoNamesCheck}, {n1, n2}, false},
      {"two nets, second missing", {0, 2}, {c1, c2}, {n1, nullptr}, false},
  };
  for (const Case& tc : cases) {
    Built b = build(g, tc.crcs, tc.offsets);
    GeneralSearch* d =
        initGeneralSearch(b.search, tc.names.empty() ? nullptr : tc.names.data(), 0, 1, 0, 1.0f, 500.0f, 1.0f, 1.0f);
    EXPECT_EQ(d != nullptr, tc.accepted) << tc.name;
    if (d) {
      EXPECT_EQ(d->search, b.search);
      EXPECT_EQ(std::vector<const nn_descript3*>(d->names, d->names + tc.names.size()), tc.names) << tc.name;
    }
    destroyGeneralSearch(d);
    destroyCompiledSearch(b.search);
  }
  Descript3_destroy(n1);
  Descript3_destroy(n2);
}

TEST(GeneralSearch, ConstructionRefusesBadArgumentsAndFillsTheScalars) {
  nn_descript3* n = kvrtest::makeSampleNames();
  const nn_descript3* list[] = {n};
  Built b = build(twoByTwo(), {Descript3_crc(n)});
  EXPECT_EQ(initGeneralSearch(nullptr, list, 0, 1, 0, 1.0f, 500.0f, 1.0f, 1.0f), nullptr);
  EXPECT_EQ(initGeneralSearch(b.search, list, 0, 0, 0, 1.0f, 500.0f, 1.0f, 1.0f), nullptr);
  EXPECT_EQ(initGeneralSearch(b.search, list, 0, 6, 0, 1.0f, 500.0f, 1.0f, 1.0f), nullptr);
  GeneralSearch* d = initGeneralSearch(b.search, list, kLevelModels, 5, 1, 0.5f, 2.5f, 0.5f, 0.0f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->levelBits, kLevelModels | kLevelModelNodes);
  EXPECT_EQ(d->activeTarget, 2048);
  EXPECT_EQ(d->beam, 80);
  EXPECT_EQ(d->earlyLeavePenalty, -22);  // floor(32 ln 0.5 + 0.5)
  EXPECT_EQ(d->overstayPenalty, 0);      // a factor of 0 stores 0
  EXPECT_EQ(d->nbest, 5);
  EXPECT_EQ(d->frameSkip, 1);
  EXPECT_EQ(d->growthStep, 100);
  EXPECT_EQ(d->spareA, 0);
  EXPECT_EQ(d->spareB, 65535);
  EXPECT_TRUE(d->history->wide);
  EXPECT_EQ(d->copies[4].backPointers16, nullptr);
  EXPECT_NE(d->copies[4].backPointers32, nullptr);
  destroyGeneralSearch(d);
  d = initGeneralSearch(b.search, list, 0, 1, 0, 1.0f, 500.0f, 1.0f, 1.0f);
  EXPECT_FALSE(d->history->wide);
  EXPECT_NE(d->copies[0].backPointers16, nullptr);
  destroyGeneralSearch(d);
  destroyGeneralSearch(nullptr);
  destroyCompiledSearch(b.search);
  Descript3_destroy(n);
}

// ---------------------------------------------------------------------------
// Back-pointer widths

TEST(GeneralSearch, ShortAndLongBackPointersGiveTheSameResults) {
  std::mt19937 rng(5);
  const Graph g = wordLoop();
  const Frames m = randomFrames(rng, 40, 8);
  Decoder reference(g, 5);
  ASSERT_NE(reference.d->copies[0].backPointers16, nullptr);
  ASSERT_GT(reference.d->search->recurrentCount, 0);
  reference.feed(m);
  const std::vector<Hyp> expected = reference.nbest();
  ASSERT_EQ(expected.size(), 15u);

  {  // Long arrays and a long pool from the start, as binding with keeping alignments does.
    Decoder dec(g, 5);
    GeneralSearch_useLongScores(dec.d);
    EXPECT_EQ(dec.d->copies[0].backPointers16, nullptr);
    EXPECT_NE(dec.d->copies[0].savedBackPointers32, nullptr);
    destroyHistoryB(dec.d->history);
    dec.d->history = createHistoryB(100, 100, 0);
    GeneralSearch_reset(dec.d, 0);
    dec.feed(m);
    EXPECT_EQ(dec.nbest(), expected);
  }
  {  // Switched back to short.
    Decoder dec(g, 5);
    GeneralSearch_useLongScores(dec.d);
    EXPECT_EQ(GeneralSearch_useShortScores(dec.d), 1);
    EXPECT_EQ(GeneralSearch_useShortScores(dec.d), 1);  // already short
    EXPECT_EQ(dec.d->copies[0].backPointers32, nullptr);
    GeneralSearch_reset(dec.d, 0);
    dec.feed(m);
    EXPECT_EQ(dec.nbest(), expected);
  }
  {  // Level bits need long links: refused.
    Decoder dec(g, 5, kLevelPhones);
    EXPECT_EQ(GeneralSearch_useShortScores(dec.d), 0);
    EXPECT_NE(dec.d->copies[0].backPointers32, nullptr);
    dec.feed(m);
    EXPECT_EQ(dec.nbest(), expected);
  }
  {  // Widened in the middle of the utterance, values kept.
    Decoder dec(g, 5);
    dec.feed(Frames(m.begin(), m.begin() + 20));
    GeneralSearch_useLongScores(dec.d);
    dec.feed(Frames(m.begin() + 20, m.end()));
    EXPECT_EQ(dec.nbest(), expected);
  }
  {  // A short pool behind long arrays, as a binding that refused the switch leaves it.
    Decoder dec(g, 5, kLevelPhones);
    destroyHistoryB(dec.d->history);
    dec.d->history = createHistoryB(100, 100, 1);
    GeneralSearch_reset(dec.d, 0);
    dec.feed(m);
    EXPECT_EQ(dec.nbest(), expected);
  }
}

TEST(GeneralSearch, PoolThatOutgrowsShortLinksWidensTheDecodersArrays) {
  std::mt19937 rng(6);
  const Graph g = wordLoop();
  const Frames m = randomFrames(rng, 30, 8);
  Decoder reference(g, 5);
  reference.feed(m);
  const std::vector<Hyp> expected = reference.nbest();

  Decoder dec(g, 5);
  destroyHistoryB(dec.d->history);
  dec.d->history = createHistoryB(100, 32700, 1);
  GeneralSearch_reset(dec.d, 0);
  dec.feed(Frames(m.begin(), m.begin() + 10));
  // Every node busy: the next allocation grows the pool past 32767 nodes.
  HistoryStore* h = dec.d->history;
  for (std::uint32_t i = 0; i < h->capacity; ++i) h->shortLinks[i] &= 0x7FFF;
  dec.feed(Frames(m.begin() + 10, m.end()));
  EXPECT_TRUE(h->wide);
  EXPECT_GE(h->capacity, 32767u);
  for (std::uint16_t c = 0; c < 5; ++c) {
    EXPECT_EQ(dec.d->copies[c].backPointers16, nullptr);
    EXPECT_EQ(dec.d->copies[c].savedBackPointers16, nullptr);
    EXPECT_NE(dec.d->copies[c].backPointers32, nullptr);
    EXPECT_NE(dec.d->copies[c].savedBackPointers32, nullptr);
  }
  EXPECT_EQ(dec.nbest(), expected);
}

// ---------------------------------------------------------------------------
// Frame skipping and the frame limit

TEST(GeneralSearch, FrameSkippingOnlyAddsModelScoresOnOddFrames) {
  Graph g;
  const int sil = g.add(0), a = g.add(1);
  g.states[static_cast<std::size_t>(sil)].entry = true;
  g.states[static_cast<std::size_t>(a)].word = g.word("w");
  g.states[static_cast<std::size_t>(a)].exit = true;
  g.link(sil, a);
  Decoder dec(g, 1, 0, 1.0f, 1.0f, 500.0f, 1);
  dec.feed(std::vector<int>{-4, -1, -9, -9, -9, -9, -9, -9});  // a entered, best -1
  const std::uint32_t ai = dec.at(a);
  EXPECT_EQ(dec.d->copies[0].scores[ai], 0);
  dec.feed(std::vector<int>{-4, -2, -9, -9, -9, -9, -9, -9});  // odd: scores only grow
  EXPECT_EQ(dec.d->copies[0].scores[ai], -2);
  EXPECT_EQ(dec.d->cumulative[1], dec.d->cumulative[0]);
  EXPECT_EQ(dec.d->frame, 2);
  dec.feed(std::vector<int>{-4, -3, -9, -9, -9, -9, -9, -9});
  alignTrace* w = nullptr;
  std::int32_t score = 0;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &score, nullptr, 0), 1u);
  EXPECT_EQ(score, -1 - 2 - 3);
  EXPECT_EQ(w->scores[0], -6);
  freeAlignmentLevel(w);
}

TEST(GeneralSearch, DecodingStopsAtFrame65535WithoutError) {
  // One state that is entry and exit: its token never moves, so it lives
  // through every frame.
  Graph g;
  const int a = g.add(0);
  g.states[0].entry = true;
  g.states[0].exit = true;
  g.states[0].word = g.word("hold");
  (void)a;
  Decoder dec(g, 1);
  const std::vector<int> frame{-1, -9, -9, -9, -9, -2, -9, -9};
  for (int t = 0; t < 65535; ++t) dec.feed(frame);
  EXPECT_EQ(dec.d->frame, 65535);
  const std::int32_t capacity = dec.d->capacity;
  const std::uint32_t last = dec.d->cumulative[65534];
  dec.feed(frame);
  dec.feed(frame);
  EXPECT_EQ(dec.d->frame, 65535);
  EXPECT_EQ(dec.d->capacity, capacity);
  EXPECT_EQ(dec.d->cumulative[65534], last);
  EXPECT_EQ(GeneralSearch_sumFrameScores(dec.d, 0, 65535), -2 * 65535);
  alignTrace* w = nullptr;
  std::int32_t score = 0, ratio = 0;
  ASSERT_EQ(GeneralSearch_getResult(dec.d, &w, nullptr, nullptr, &score, &ratio, 0), 1u);
  EXPECT_EQ(score, -65535);
  EXPECT_EQ(ratio, 2 * 4096);
  EXPECT_EQ(w->endFrame[0], 65535);
  EXPECT_EQ(texts(w), (std::vector<std::string>{"hold"}));
  freeAlignmentLevel(w);
}

}  // namespace
}  // namespace kvr
