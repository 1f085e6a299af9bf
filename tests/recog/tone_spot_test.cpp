// The committed tone model and searches (models/tone/) end to end through the
// public calls, on recordings of the tone task whose truth the task's
// generator knows: the spotting search finds every phrase "abc" of random
// streams, at its time, and nothing else, whatever the buffer size; the word
// list puts the word spoken first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvr.h"
#include "support/long_tests.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace {

namespace tone = kvrtest::tone;

constexpr std::uint16_t kSearchMode = 2;  // pipe mode: the search alone
constexpr std::uint16_t kResultReady = 3;

std::string tonePath(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name; }

struct Spot {
  int startMs, endMs;
  std::string text;
};

class ToneRecogniser {
 public:
  ToneRecogniser(const char* searchFile, std::uint64_t bufferSamples) : session_(kvrSessionCreate()) {
    recog_ = kvrRecogCreateFromFile(session_, tone::committedModelPath().c_str(), bufferSamples, 0, 0);
    if (recog_) search_ = kvrSearchCreateFromFile(session_, recog_, tonePath(searchFile).c_str(), 5);
    if (search_ && !kvrRecogInit(session_, recog_, search_, 4)) {
      kvrSearchDestroy(search_);
      search_ = nullptr;
    }
  }
  ~ToneRecogniser() {
    kvrRecogDestroy(recog_);
    kvrSearchDestroy(search_);
    kvrSessionDestroy(session_);
  }
  bool ready() const { return search_ != nullptr; }
  const char* error() const { return kvrGetLastError(session_); }

  // Every spot of the samples, fed in chunks of `chunk` samples, then the flush.
  std::vector<Spot> spots(const std::vector<std::int16_t>& x, std::size_t chunk) {
    std::vector<Spot> out;
    EXPECT_EQ(kvrRecogReset(session_, recog_), 1);
    std::uint16_t state = 0;
    for (std::size_t at = 0; at < x.size(); at += chunk) {
      const std::size_t n = std::min(chunk, x.size() - at);
      EXPECT_EQ(kvrRecogPipe(session_, recog_, n, x.data() + at, kSearchMode, &state), 1) << error();
      if (state == kResultReady) out.push_back(spot());
    }
    EXPECT_EQ(kvrRecogPipeFlush(session_, recog_, kSearchMode, &state), 1) << error();
    if (state == kResultReady) out.push_back(spot());
    return out;
  }

  // The N-best texts after the whole recording and the flush.
  std::vector<std::string> nbest(const std::vector<std::int16_t>& x, std::size_t chunk) {
    EXPECT_EQ(kvrRecogReset(session_, recog_), 1);
    std::uint16_t state = 0;
    for (std::size_t at = 0; at < x.size(); at += chunk)
      EXPECT_EQ(kvrRecogPipe(session_, recog_, std::min(chunk, x.size() - at), x.data() + at, kSearchMode, &state),
                1)
          << error();
    EXPECT_EQ(kvrRecogPipeFlush(session_, recog_, kSearchMode, &state), 1) << error();
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      float score = 0.0f;
      char* text = nullptr;
      if (!kvrRecogResult(session_, recog_, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ||
          !text)
        break;
      out.emplace_back(text);
    }
    return out;
  }

 private:
  Spot spot() {
    float score = 0.0f;
    char* text = nullptr;
    char* times = nullptr;
    EXPECT_EQ(kvrRecogResult(session_, recog_, &score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    Spot s{-1, -1, text ? text : ""};
    EXPECT_GT(score, 0.0f);  // above the threshold
    EXPECT_NE(times, nullptr);
    if (times) {
      EXPECT_EQ(std::sscanf(times, "%d %d", &s.startMs, &s.endMs), 2) << times;
    }
    return s;
  }

  kvrSession_t* session_;
  kvrRecog_t* recog_ = nullptr;
  kvrSearch_t* search_ = nullptr;
};

// The first and last sample of each "abc" item, in ms.
std::vector<Spot> truthOf(const tone::Scene& scene) {
  std::vector<Spot> t;
  for (const tone::Item& item : scene.items)
    if (item.text == "abc")
      t.push_back({static_cast<int>(item.start / tone::kSamplesPerMs), static_cast<int>(item.end / tone::kSamplesPerMs),
                   "abc"});
  return t;
}

// A spot's times lie within 3 frames of the truth's (frames are 10 ms; the
// reported times are where the frames start, 12.5 ms before their centres).
constexpr int kWithinMs = 30;

TEST(ToneSpotterLong, FindsEveryPhraseOfRandomStreamsAndNothingElse) {
  // Streams of a seed that neither the training nor its held-out check used.
  constexpr std::uint32_t kSeed = 4242;
  constexpr std::uint32_t kStreams = 8;
  std::vector<tone::Stream> streams;
  for (std::uint32_t i = 0; i < kStreams; ++i) streams.push_back(tone::makeStream(kSeed, i, 20.0));
  for (const std::size_t chunk : kvrtest::longTestBufferSizes({480, 160, 1600})) {
    SCOPED_TRACE(::testing::Message() << "samples per pipe call " << chunk);
    ToneRecogniser r("spot-abc.raw", chunk);
    ASSERT_TRUE(r.ready()) << r.error();
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      SCOPED_TRACE(::testing::Message() << "stream " << i << " of seed " << kSeed);
      const std::vector<Spot> got = r.spots(streams[i].samples, chunk);
      const std::vector<Spot> want = truthOf(streams[i].scene);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].text, "abc");
        EXPECT_NEAR(got[k].startMs, want[k].startMs, kWithinMs) << "spot " << k;
        EXPECT_NEAR(got[k].endMs, want[k].endMs, kWithinMs) << "spot " << k;
      }
    }
  }
}

TEST(ToneWordList, PutsTheWordSpokenFirst) {
  ToneRecogniser r("list-abc.raw", 480);
  ASSERT_TRUE(r.ready()) << r.error();
  // Each word in several renderings: levels, backgrounds and pauses vary.
  const tone::Background backgrounds[] = {tone::Background::kSilence, tone::Background::kWhite,
                                          tone::Background::kPink};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    for (const char* word : {"abc", "cba", "bac"}) {
      SCOPED_TRACE(::testing::Message() << word << ", seed " << seed);
      tone::Random rng(seed);
      const double level = -27.0 + 3.0 * seed;
      tone::Scene scene = tone::emptyScene(0, backgrounds[seed % 3], level - 25.0);
      const std::uint32_t lead = (100 + 60 * seed) * tone::kSamplesPerMs;
      scene.length = tone::addItem(scene, rng, word, lead, level) + (700 - 80 * seed) * tone::kSamplesPerMs;
      const std::vector<std::string> got = r.nbest(tone::renderScene(scene, rng.next()).samples, 480);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0], word);
      // Distinct texts, each a word of the list.
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == "abc" || got[i] == "cba" || got[i] == "bac") << got[i];
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(got[i], got[j]);
      }
    }
  }
}

}  // namespace
