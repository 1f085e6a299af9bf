// Searches built on the device through the public calls, end to end on the
// tone task: a pronunciation object whose dictionary spells the tone words,
// the committed tone recogniser (whose names object has the boundary unit "."
// that every generated pronunciation carries), and the synthesised streams of
// tests/support/tone_task.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/tone_pronun.h"
#include "tone_e2e.h"

namespace {

using namespace e2e;

const char* const* const kWords = kToneWords;

struct Pronun {
  kvrSession_t* session = kvrSessionCreate();
  pronuns_t* p = nullptr;
  explicit Pronun(bool withLts = true, std::uint16_t dialect = 0) { p = makeTonePronun(session, withLts, dialect); }
  ~Pronun() {
    kvrPronunDestroy(p);
    kvrSessionDestroy(session);
  }
};

// The three 14 s streams of every kind of item, one per background.
std::vector<Stream> spotStreams() {
  std::vector<Stream> out;
  std::uint32_t seed = 40;
  for (const Background bg : {Background::kSilence, Background::kWhite, Background::kPink}) {
    out.push_back(renderScene(itemsOfEveryKind(bg, bg == Background::kSilence ? -200.0 : -42.0, seed), seed + 1));
    seed += 2;
  }
  return out;
}

// The spots of a built spotting search on a recogniser that was opened with
// the committed search (which gives it the committed decision delay), with
// paramA offset by `paramA`.
std::vector<Spot> builtSpots(const Stream& s, float paramA,
                             kvrSearch_t* (*build)(kvrSession_t*, kvrRecog_t*, pronuns_t*)) {
  Pronun pr;
  ToneRun run;
  std::vector<Spot> got;
  EXPECT_TRUE(run.open(kSpotSearch)) << run.error();
  kvrSearch_t* built = build(run.session(), run.recog(), pr.p);
  EXPECT_TRUE(built) << kvrGetLastError(run.session());
  if (!built) return got;
  EXPECT_TRUE(built->fast && !built->general);
  EXPECT_TRUE(run.bind(built)) << run.error();
  EXPECT_EQ(kvrPhrasespotConfigSet(run.session(), run.recog(), run.search(), PS_PARAM_A, paramA), 1)
      << kvrGetLastError(run.session());
  EXPECT_TRUE(run.spot(s.samples, 160, &got)) << run.error();
  return got;
}

kvrSearch_t* spotGrammar(kvrSession_t* s, kvrRecog_t* r, pronuns_t* p) {
  return kvrSearchCreateFromGrammar(s, r, p, "g = abc;\n", kWords, kPlainPronuns, 1, 0, 1);
}
kvrSearch_t* spotList(kvrSession_t* s, kvrRecog_t* r, pronuns_t* p) {
  const char* phrases[1] = {"abc"};
  return kvrPhrasespotCreateFromList(s, r, p, phrases, 1, kWords, kPlainPronuns, 1, 0);
}
// The grammar text kvrPhrasespotCreateFromList writes for one phrase.
kvrSearch_t* spotListAsGrammar(kvrSession_t* s, kvrRecog_t* r, pronuns_t* p) {
  return kvrSearchCreateFromGrammar(s, r, p, "w1 = abc;\ng = $w1;\nparamA: $w1 25;\nparamB: $w1 -1;\n\n", kWords,
                                    kPlainPronuns, 1, 0, 1);
}

// A spotting grammar without phrase values builds the committed search's
// network with entry score 0; the committed entry score as paramA then gives
// the committed spots, scores and report positions.
TEST(SearchCreate, SpottingGrammarSpotsExactlyAsTheCommittedSearch) {
  for (const Stream& s : spotStreams()) {
    const std::vector<Spot> got = builtSpots(s, -128.0f, spotGrammar);
    expectExactlyTheTrueSpots(s.scene, got);
    const std::vector<Spot> want = spotsOf(s.samples, 160);
    expectSameSpots(got, want);
  }
}

// The phrase list gets automatic phrase values (entry priors against the
// garbage reference); with a stricter paramA it finds every true phrase where
// the committed search does, within one frame, and nothing else; it is the
// grammar it writes.
TEST(SearchCreate, PhrasespotFromListSpotsTheTruePhrasesAsItsGrammarDoes) {
  const double frameMs = frontEnd().shiftMs;
  for (const Stream& s : spotStreams()) {
    const std::vector<Spot> got = builtSpots(s, -1200.0f, spotList);
    expectExactlyTheTrueSpots(s.scene, got);
    const std::vector<Spot> want = spotsOf(s.samples, 160);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].text, want[k].text) << k;
      EXPECT_NEAR(static_cast<double>(got[k].startMs), static_cast<double>(want[k].startMs), frameMs) << k;
      EXPECT_NEAR(static_cast<double>(got[k].endMs), static_cast<double>(want[k].endMs), frameMs) << k;
    }
    const std::vector<Spot> grammar = builtSpots(s, -1200.0f, spotListAsGrammar);
    ASSERT_EQ(grammar.size(), got.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].endMs, grammar[k].endMs) << k;
      EXPECT_EQ(got[k].score, grammar[k].score) << k;
    }
  }
}

// A recogniser on the committed tone model and a pronunciation object, for a
// search built on the device to be bound.
struct BuildRun {
  Pronun pr;
  ToneRun run;
  bool ok = false;
  BuildRun() { ok = run.openModel(); }
  bool bind(kvrSearch_t* s) {
    EXPECT_TRUE(s) << kvrGetLastError(run.session());
    return s && run.bind(s);
  }
};

std::vector<Hypothesis> recognised(ToneRun& run, const Stream& s) {
  std::vector<Hypothesis> list;
  EXPECT_TRUE(run.reset()) << run.error();
  EXPECT_TRUE(run.recognise(s.samples, 160, &list)) << run.error();
  return list;
}

// The word list pronounced by the dictionary (each word followed by an
// optional pause) recognises each word first, as the committed word-list
// search does; the grammar the list stands for gives the same N-best lists.
TEST(SearchCreate, WordListRecognisesEachWordAsTheCommittedListAndItsGrammar) {
  BuildRun list, grammar;
  ASSERT_TRUE(list.ok && grammar.ok) << list.run.error() << grammar.run.error();
  ASSERT_TRUE(
      list.bind(kvrSearchCreateFromList(list.run.session(), list.run.recog(), list.pr.p, kWords, nullptr, 3, 5)));
  const char* words[4] = {"abc", "cba", "bac", "*sil"};
  const char* prons[4] = {". a b c . . .pau .", ". c b a . . .pau .", ". b a c . . .pau .", ". .pau ."};
  ASSERT_TRUE(grammar.bind(kvrSearchCreateFromGrammar(grammar.run.session(), grammar.run.recog(), grammar.pr.p,
                                                      "x = *sil%% (abc | cba | bac);", words, prons, 4, 5, 0)));
  ToneRun committed;
  ASSERT_TRUE(committed.open("list-abc.raw", 5)) << committed.error();
  Random rng(77);
  for (int n = 0; n < 9; ++n) {
    const char* word = kWords[n % 3];
    SCOPED_TRACE(testing::Message() << "utterance " << n << " \"" << word << "\"");
    const Stream s = wordUtterance(rng, word, static_cast<Background>(n % 3));
    const std::vector<Hypothesis> got = recognised(list.run, s);
    const std::vector<Hypothesis> want = recognised(committed, s);
    ASSERT_FALSE(got.empty());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got[0].text, word);
    EXPECT_EQ(want[0].text, word);
    const std::vector<Hypothesis> same = recognised(grammar.run, s);
    ASSERT_EQ(same.size(), got.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(same[k].text, got[k].text) << k;
      EXPECT_EQ(same[k].score, got[k].score) << k;
    }
  }
}

}  // namespace
