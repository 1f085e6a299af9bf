// Searches edited by the incremental call, end to end on the tone task:
// phrases added to and removed from an existing search must give a search
// that accepts exactly what a search made at once for the resulting phrase
// set accepts, and that recognises the tone words with the same N-best lists.
#include "grammar/incremental.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recog/generalsearch.h"
#include "recog/search.h"
#include "support/tone_pronun.h"
#include "tone_e2e.h"

namespace {

using namespace e2e;

const char* const* const kWords = kToneWords;
const char* const* const kPronuns = kPlainPronuns;

// The committed tone recogniser without a search and the tone pronunciations.
struct Editor {
  ToneRun run;
  pronuns_t* pronun = nullptr;
  Editor() {
    EXPECT_TRUE(run.openModel()) << run.error();
    pronun = makeTonePronun(run.session());
  }
  ~Editor() { kvrPronunDestroy(pronun); }
  // One incremental call (search consumed); NULL fails the test only when
  // `expectSearch`.
  kvrSearch_t* edit(kvrSearch_t* search, std::vector<const char*> remove, std::vector<const char*> add,
                    bool expectSearch = true) {
    kvrSearch_t* out =
        kvrSearchCreateIncremental(run.session(), run.recog(), search, pronun, remove.empty() ? nullptr : remove.data(),
                                   static_cast<std::uint16_t>(remove.size()), add.empty() ? nullptr : add.data(),
                                   static_cast<std::uint16_t>(add.size()), kWords, kPronuns, 3, 3);
    if (expectSearch) {
      EXPECT_NE(out, nullptr) << kvrGetLastError(run.session());
    }
    return out;
  }
};

const kvr::searchfC* compiledOf(const kvrSearch_t* s) { return s && s->general ? s->general->search : nullptr; }

// The N-best list, entries of equal score in text order: searches that
// accept the same paths number their states differently, which decides only
// the order of ties.
std::vector<Hypothesis> recognised(ToneRun& run, const Stream& s) {
  std::vector<Hypothesis> list;
  EXPECT_TRUE(run.reset()) << run.error();
  EXPECT_TRUE(run.recognise(s.samples, 160, &list)) << run.error();
  std::stable_sort(list.begin(), list.end(), [](const Hypothesis& x, const Hypothesis& y) {
    return x.score != y.score ? x.score > y.score : x.text < y.text;
  });
  return list;
}

// Two searches recognise every tone word with the same N-best lists.
void expectSameRecognition(kvrSearch_t* edited, kvrSearch_t* scratch) {
  Editor a, b;
  ASSERT_TRUE(a.run.bind(edited) && b.run.bind(scratch)) << a.run.error() << b.run.error();
  Random rng(91);
  for (int n = 0; n < 6; ++n) {
    const char* word = kWords[n % 3];
    SCOPED_TRACE(testing::Message() << "utterance " << n << " \"" << word << "\"");
    const Stream s = wordUtterance(rng, word, static_cast<Background>(n % 3));
    const std::vector<Hypothesis> got = recognised(a.run, s), want = recognised(b.run, s);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].text, want[k].text) << k;
      EXPECT_EQ(got[k].score, want[k].score) << k;
    }
  }
}

TEST(IncrementalSearch, RemovingAPhraseGivesTheSearchOfTheRemainingPhrases) {
  Editor e;
  kvrSearch_t* all = e.edit(nullptr, {}, {"g = abc | cba | bac;"});
  ASSERT_TRUE(all);
  kvrSearch_t* edited = e.edit(all, {"g = bac;"}, {});
  kvrSearch_t* scratch = e.edit(nullptr, {}, {"g = abc | cba;"});
  ASSERT_TRUE(edited && scratch);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(scratch)), 1);
  kvrSearch_t* grammar =
      kvrSearchCreateFromGrammar(e.run.session(), e.run.recog(), e.pronun, "g = abc | cba;", kWords, kPronuns, 3, 3, 0);
  ASSERT_TRUE(grammar) << kvrGetLastError(e.run.session());
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(grammar)), 1);
  kvrSearchDestroy(grammar);
  kvrSearch_t* other = e.edit(nullptr, {}, {"g = abc | bac;"});
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(other)), 0);
  kvrSearchDestroy(other);
  expectSameRecognition(edited, scratch);
}

TEST(IncrementalSearch, AddingAPhraseGivesTheSearchOfBothPhraseSets) {
  Editor e;
  kvrSearch_t* one = e.edit(nullptr, {}, {"g = abc;"});
  ASSERT_TRUE(one);
  kvrSearch_t* edited = e.edit(one, {}, {"g = cba;", "h = bac;"});
  kvrSearch_t* scratch = e.edit(nullptr, {}, {"g = abc | cba | bac;"});
  ASSERT_TRUE(edited && scratch);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(scratch)), 1);
  expectSameRecognition(edited, scratch);
}

TEST(IncrementalSearch, RemovingAndAddingInOneCall) {
  Editor e;
  kvrSearch_t* start = e.edit(nullptr, {}, {"g = abc | cba;"});
  ASSERT_TRUE(start);
  kvrSearch_t* edited = e.edit(start, {"g = cba;"}, {"g = bac;"});
  kvrSearch_t* scratch = e.edit(nullptr, {}, {"g = abc | bac;"});
  ASSERT_TRUE(edited && scratch);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(scratch)), 1);
  expectSameRecognition(edited, scratch);
}

TEST(IncrementalSearch, PhrasesAlreadyPresentOrAbsentChangeNothing) {
  Editor e;
  kvrSearch_t* want = e.edit(nullptr, {}, {"g = abc | cba;"});
  kvrSearch_t* s = e.edit(nullptr, {}, {"g = abc | cba;"});
  ASSERT_TRUE(want && s);
  s = e.edit(s, {}, {"g = cba;"});
  ASSERT_TRUE(s);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(s), compiledOf(want)), 1);
  s = e.edit(s, {"g = bac;"}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(s), compiledOf(want)), 1);
  kvrSearchDestroy(s);
  kvrSearchDestroy(want);
}

// Removing every phrase leaves no search (the given one is consumed); adding
// after that in the same call starts from nothing.
TEST(IncrementalSearch, RemovingEveryPhraseLeavesNothing) {
  Editor e;
  kvrSearch_t* s = e.edit(nullptr, {}, {"g = abc;"});
  ASSERT_TRUE(s);
  EXPECT_EQ(e.edit(s, {"g = abc;"}, {}, false), nullptr);
  s = e.edit(nullptr, {}, {"g = abc;"});
  kvrSearch_t* edited = e.edit(s, {"g = abc;"}, {"g = cba;"});
  kvrSearch_t* scratch = e.edit(nullptr, {}, {"g = cba;"});
  ASSERT_TRUE(edited && scratch);
  EXPECT_EQ(kvr::compiledSearchesEqual(compiledOf(edited), compiledOf(scratch)), 1);
  kvrSearchDestroy(edited);
  kvrSearchDestroy(scratch);
}

}  // namespace
