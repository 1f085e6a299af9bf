// The tone recogniser with its speech detector, through the public calls,
// after digital silence (exact zeros, as muted or padded input gives). The
// front end gives such frames its lowest level, and the detector learns its
// background from every frame and keeps it across kvrRecogReset: a recording
// whose own quiet lies above the silence is heard as sound from its first
// frames, and its end only comes once the background has climbed back to
// that quiet, seconds later. Starting each utterance's averages afresh
// (REC_KEEP_SDET_AVERAGES 0) hears it as a fresh recogniser does.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "kvr.h"
#include "support/tone_model.h"
#include "support/tone_run.h"
#include "support/tone_task.h"

namespace {

namespace tone = kvrtest::tone;

constexpr std::uint8_t kDetectorOnly = 1;
constexpr std::uint8_t kDetectorAndSearch = 3;
constexpr std::uint16_t kResult = 3;
constexpr std::size_t kPiece = 480;  // 30 ms

// What one recording gave: the state after each pipe call (one digit each)
// up to the call that reported, and that report's result.
struct Heard {
  std::string states;
  std::string text, times;
  float score = 0.0f;
  bool operator==(const Heard&) const = default;
  bool reported() const { return !states.empty() && states.back() - '0' == kResult; }
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
  return os << h.states << " \"" << h.text << "\" " << h.score << "\n" << h.times;
}

// A recogniser with the default detector and the spotting search bound.
class DetectingRecogniser {
 public:
  explicit DetectingRecogniser(bool keepAverages) : s_(kvrSessionCreate()) {
    r_ = kvrRecogCreateFromFile(s_, tone::committedModelPath().c_str(), 4000, 0, 1);
    if (r_ && !keepAverages && kvrRecogConfigSet(s_, r_, REC_KEEP_SDET_AVERAGES, 0.0f) != 1) return;
    if (r_) search_ = kvrSearchCreateFromFile(s_, r_, tone::committedSearchPath("spot-abc.raw").c_str(), 0);
    if (search_ && kvrRecogInit(s_, r_, search_, RECOG_KEEP_WAVE_WORD_PHONEME) != 1) {
      kvrSearchDestroy(search_);
      search_ = nullptr;
    }
  }
  ~DetectingRecogniser() {
    kvrRecogDestroy(r_);
    kvrSearchDestroy(search_);
    kvrSessionDestroy(s_);
  }
  bool ready() const { return search_ != nullptr; }
  const char* error() const { return kvrGetLastError(s_); }

  // Pipes the samples in 30 ms pieces until a report, then resets.
  Heard hear(const std::vector<std::int16_t>& x, std::uint8_t mode) {
    Heard h;
    std::uint16_t state = 0;
    for (std::size_t at = 0; at < x.size() && state != kResult; at += kPiece) {
      const std::size_t n = std::min(kPiece, x.size() - at);
      EXPECT_EQ(kvrRecogPipe(s_, r_, n, x.data() + at, mode, &state), 1) << error();
      h.states += std::to_string(state);
    }
    char* text = nullptr;
    char* times = nullptr;
    if (state == kResult &&
        kvrRecogResult(s_, r_, &h.score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr) == 1) {
      h.text = text ? text : "";
      h.times = times ? times : "";
    }
    EXPECT_EQ(kvrRecogReset(s_, r_), 1);
    return h;
  }

 private:
  kvrSession_t* s_;
  kvrRecog_t* r_ = nullptr;
  kvrSearch_t* search_ = nullptr;
};

TEST(ToneDetector, AfterDigitalSilenceTheBackgroundClimbsBackUnlessUtterancesStartAfresh) {
  tone::Random rng(5);
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 3, tone::Background::kPink, -50.0);
  tone::addItem(scene, rng, "abc", tone::kSampleRate);
  const std::vector<std::int16_t> recording = tone::renderScene(scene, 6).samples;
  // The recording, then ten more times its first 0.8 s of quiet.
  std::vector<std::int16_t> longer = recording;
  for (int k = 0; k < 10; ++k) longer.insert(longer.end(), recording.begin(), recording.begin() + 12800);
  const std::vector<std::int16_t> zeros(8000, 0);
  const std::size_t recordingCalls = (recording.size() + kPiece - 1) / kPiece;

  for (const std::uint8_t mode : {kDetectorOnly, kDetectorAndSearch}) {
    SCOPED_TRACE(testing::Message() << "pipe mode " << int{mode});
    DetectingRecogniser fresh(true), kept(true), afresh(false);
    ASSERT_TRUE(fresh.ready() && kept.ready() && afresh.ready()) << fresh.error();
    const Heard first = fresh.hear(recording, mode);
    ASSERT_TRUE(first.reported()) << first;
    const std::size_t sound = first.states.find_first_not_of('0');
    ASSERT_GT(sound, 10u) << first;  // the phrase, not the quiet before it
    if (mode == kDetectorAndSearch) {
      EXPECT_EQ(first.text, "abc");
    }

    for (DetectingRecogniser* r : {&kept, &afresh})
      EXPECT_EQ(r->hear(zeros, mode).states.find_first_not_of('0'), std::string::npos);
    // Utterances that start afresh: as if the zeros had not been.
    EXPECT_EQ(afresh.hear(recording, mode), first);
    // Kept averages: sound from the quiet's first frames on.
    const Heard late = kept.hear(longer, mode);
    EXPECT_LT(late.states.find_first_not_of('0'), 5u) << late;
    ASSERT_TRUE(late.reported()) << late;
    if (mode == kDetectorOnly) {
      // The end waits for the background to pass the quiet's level.
      EXPECT_GT(late.states.size(), recordingCalls + 50) << late;
    } else {
      // The phrase is still spotted in the span the detector hands out.
      EXPECT_EQ(late.text, "abc");
    }
  }
}

}  // namespace
