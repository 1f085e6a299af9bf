// Results and utterance queries without a decoder: refusals, the audio
// outputs per init mode, speech range, clipping, sample rate, the SV-score
// adjustment, detector controls, result and timing texts and the segment
// list handed to the speaker engine.
#include "recog/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/pipe_messages.h"
#include "recog/pipeline.h"
#include "speaker/base/speaker_free.h"
#include "pipe_fixture.h"

namespace {

using namespace kvr;

using pipetest::kRate;
using pipetest::makeRecog;
using pipetest::Outputs;

using ResultTest = pipetest::RecogTest;


// A null recogniser and a stub that was created but not initialised are refused with different
// texts, so a caller can tell the two apart. With a null session there is no place to store a
// text, so the last call checks the return value alone.
TEST_F(ResultTest, RefusesMissingOrUnmadeRecogniser) {
  Outputs o;
  EXPECT_EQ(o.call(s, nullptr), 0);
  EXPECT_EQ(error(), pipemsg::kResultNoRecog);
  r = kvrRecogCreateStub(s, kRate);
  EXPECT_EQ(o.call(s, r), 0);
  EXPECT_EQ(error(), pipemsg::kResultNotInitialized);
  EXPECT_EQ(o.call(nullptr, r), 0);
}

TEST_F(ResultTest, WithoutDecoderThereIsNoResultButTheAudioIsThere) {
  r = makeRecog(true);
  std::vector<std::int16_t> audio(3200);
  // The ramp makes a sample's value equal to its index, so recording[3199] == 3199 further down
  // shows that the last sample was kept and sits in its place.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>(i);
  // Init mode 0 keeps nothing; outputs are cleared.
  Outputs o;
  ASSERT_EQ(o.call(s, r), 1);
  EXPECT_EQ(o.text, nullptr);
  EXPECT_EQ(o.score, 0.0f);
  EXPECT_EQ(o.wordTimes, nullptr);
  EXPECT_EQ(o.secondTimes, nullptr);
  EXPECT_EQ(o.recording, nullptr);
  EXPECT_EQ(o.recordingLength, 0u);
  EXPECT_EQ(o.speech, nullptr);
  EXPECT_EQ(o.speechLength, 0u);

  // Init mode 1, detector still listening: the speech is all the kept audio.
  r->initMode = 1;
  keptAudioAppend(r, audio.data(), audio.size(), 0);
  Outputs p;
  ASSERT_EQ(p.call(s, r), 1);
  ASSERT_NE(p.recording, nullptr);
  EXPECT_EQ(p.recordingLength, 3200u);
  EXPECT_EQ(p.recording[3199], 3199);
  // The speech output is a pointer into the recording, not a second buffer, so it is usable no
  // longer than the recording itself.
  EXPECT_EQ(p.speech, p.recording);
  EXPECT_EQ(p.speechLength, 3200u);
}

TEST_F(ResultTest, SpeechOutputIsTheDetectedSpanOfTheKeptAudio) {
  r = makeRecog(true);
  r->initMode = 2;
  std::vector<std::int16_t> audio(16000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>(i);
  keptAudioAppend(r, audio.data(), audio.size(), 0);
  ezvdet1* d = r->detector;
  // Start, end and counter are in 10 ms frames, from and length in samples, 160 to a frame. First
  // row: from (40 - 30) x 160 = 1600, to (60 + 40) x 160 = 16000, so 14400 samples. Third row: 150
  // x 160 = 24000 is more than was kept and becomes 16000. Fourth row: from 50 x 160 = 8000 up to
  // the counter, 90 x 160 = 14400, so 6400. Last row: the counter limits the end to 1600, which
  // lies before the start at 4800, so nothing is left.
  struct Case {
    std::uint32_t start, end, counter;
    std::uint8_t state;
    std::uint64_t from, length;
  } cases[] = {
      // (S - leadIn) x 10 ms x 16 = from; (E + trailing) x 10 ms x 16 = to.
      {40, 60, 200, kDetEnd, (40 - 30) * 160, (60 + 40) * 160 - (40 - 30) * 160},
      // S within the lead-in: from 0.
      {20, 50, 200, kDetEnd, 0, (50 + 40) * 160},
      // Maximum speech with S == E: to the frame counter, capped at the kept count.
      {30, 30, 150, kDetMaxSpeech, 0, 16000},
      {80, 30, 90, kDetMaxSpeech, 50 * 160, 40 * 160},
      // Empty range.
      {60, 40, 10, kDetEnd, 0, 0},
  };
  for (const Case& c : cases) {
    d->speechStart = c.start;
    d->speechEnd = c.end;
    d->frameCounter = c.counter;
    d->state = c.state;
    Outputs o;
    ASSERT_EQ(o.call(s, r), 1);
    SCOPED_TRACE(c.start);
    EXPECT_EQ(o.recordingLength, 16000u);
    EXPECT_EQ(o.speechLength, c.length);
    if (c.length)
      EXPECT_EQ(o.speech - o.recording, static_cast<std::ptrdiff_t>(c.from));
    else
      EXPECT_EQ(o.speech, nullptr);
  }
}

TEST_F(ResultTest, SpeechRangeInMilliseconds) {
  float start = -1, end = -1;
  EXPECT_EQ(kvrRecogGetSpeechRange(s, nullptr, &start, &end), 0);
  EXPECT_EQ(error(), pipemsg::kRangeNoDetector);
  r = makeRecog(false);
  EXPECT_EQ(kvrRecogGetSpeechRange(s, r, &start, &end), 0);
  EXPECT_EQ(error(), pipemsg::kRangeNoDetector);
  kvrRecogDestroy(r);
  r = makeRecog(true);
  ASSERT_EQ(kvrRecogGetSpeechRange(s, r, &start, &end), 1);
  EXPECT_EQ(start, 0.0f);
  EXPECT_EQ(end, 0.0f);
  ezvdet1* d = r->detector;
  d->speechStart = 100;
  d->speechEnd = 180;
  d->frameCounter = 300;
  ASSERT_EQ(kvrRecogGetSpeechRange(s, r, &start, &end), 1);
  EXPECT_FLOAT_EQ(start, 700.0f);   // (100 - 30) x 10
  EXPECT_FLOAT_EQ(end, 2200.0f);    // (180 + 40) x 10
  // The end with its trailing part would be frame 180 + 40 = 220, but 200 frames have been seen,
  // so the range stops at 2000 ms.
  d->frameCounter = 200;
  ASSERT_EQ(kvrRecogGetSpeechRange(s, r, &start, &end), 1);
  EXPECT_FLOAT_EQ(end, 2000.0f);    // capped by the frame counter
  // An end before the start counts as speech still running: the result is the frame counter, 2000
  // ms, and not (5 + 40) x 10 = 450 ms. The start, 10 - 30, would be negative and is held at 0.
  d->speechStart = 10;
  d->speechEnd = 5;
  ASSERT_EQ(kvrRecogGetSpeechRange(s, r, &start, &end), 1);
  EXPECT_FLOAT_EQ(start, 0.0f);
  EXPECT_FLOAT_EQ(end, 2000.0f);
}

TEST_F(ResultTest, ClippingSampleRateAndDetectorControls) {
  float percent = -1;
  EXPECT_EQ(kvrRecogGetClipping(s, nullptr, &percent), 0);
  EXPECT_EQ(error(), pipemsg::kClippingNoDetector);
  EXPECT_EQ(kvrRecogGetSampleRate(s, nullptr), 0u);
  EXPECT_EQ(error(), pipemsg::kRateNoRecog);
  EXPECT_EQ(kvrRecogSdetForceDone(s, nullptr), 0);
  EXPECT_EQ(error(), pipemsg::kForceDoneNoRecog);
  EXPECT_EQ(kvrRecogResetLevel(s, nullptr), 0);

  r = makeRecog(false);
  EXPECT_EQ(kvrRecogGetSampleRate(s, r), kRate);
  EXPECT_EQ(kvrRecogSdetForceDone(s, r), 0);
  EXPECT_EQ(error(), pipemsg::kForceDoneNoDetector);
  EXPECT_EQ(kvrRecogResetLevel(s, r), 0);
  EXPECT_EQ(kvrRecogCalibrateLevel(s, r), 0);
  kvrRecogDestroy(r);

  r = makeRecog(true);
  ASSERT_EQ(kvrRecogGetClipping(s, r, &percent), 1);
  EXPECT_EQ(percent, 0.0f);
  // The result is a percentage and not a fraction: 3 of 1000 samples give 0.3.
  r->clippedSamples = 3;
  r->sampleCount = 1000;
  ASSERT_EQ(kvrRecogGetClipping(s, r, &percent), 1);
  EXPECT_FLOAT_EQ(percent, 0.3f);
  EXPECT_EQ(kvrRecogResetLevel(s, r), 1);
  EXPECT_EQ(kvrRecogCalibrateLevel(s, r), 1);
  // Forcing the end puts speechEnd the 40 trailing frames before the current frame, 100 - 40 = 60.
  // The range queries add those 40 frames again and so arrive at frame 100.
  r->detector->frameCounter = 100;
  ASSERT_EQ(kvrRecogSdetForceDone(s, r), 1);
  EXPECT_EQ(r->detector->state, kDetEnd);
  EXPECT_EQ(r->detector->speechEnd, 60u);
}

TEST_F(ResultTest, AudioDeviceCallsAreUnsupported) {
  EXPECT_EQ(kvrAudioGain(s, 1.0), 0);
  EXPECT_EQ(error(), pipemsg::kAudioGainNoAudio);
  EXPECT_EQ(kvrRecogLive(s, nullptr, 0), 0);
  EXPECT_EQ(error(), pipemsg::kRecogLiveNoAudio);
}

TEST_F(ResultTest, SvScoreRefusalsAndSnrAdjustment) {
  EXPECT_EQ(kvrRecogSVscore(s, nullptr), -1000.0f);
  EXPECT_EQ(error(), pipemsg::kSvNoRecog);
  r = makeRecog(false);
  EXPECT_EQ(kvrRecogSVscore(s, r), -1000.0f);
  EXPECT_EQ(error(), pipemsg::kSvNoSearch);
  // The decoder lives on the stack and is zeroed, so its mode flags start without tracking. That
  // yields the "not deep" refusal first; setting kModeTracking then lets the same object through.
  FastSearch decoder{};
  r->boundFast = &decoder;
  EXPECT_EQ(kvrRecogSVscore(s, r), -1000.0f);
  EXPECT_EQ(error(), pipemsg::kSvNotDeep);
  decoder.modeFlags = kModeTracking;
  r->svScore = 0.5f;
  r->svAdjustMethod = 1;
  // Below the first threshold the score gains (threshold - SNR) x slope: with SNR 5 that is (10 -
  // 5) x 0.01 = 0.05, so 0.5 becomes 0.55. The third value, 4096, keeps the high-SNR side out of
  // reach while the low side is tested.
  r->svAdjust[0] = 10.0f;
  r->svAdjust[1] = 0.01f;
  r->svAdjust[2] = 4096.0f;
  r->svAdjust[3] = 0.0f;
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.5f);  // SNR unknown
  r->lastSnr = 5.0f;
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.55f);
  // A slope of 1 would add 5, but the gain stops at 0.25. The slope of -0.2 that follows would
  // take off 1.0, and the result stops at 0 instead of going to -0.5.
  r->svAdjust[1] = 1.0f;  // capped at +0.25
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.75f);
  r->svAdjust[1] = -0.2f;  // clamped at 0
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.0f);
  // High-SNR side: SVadjust3 = 20, SVadjust4 = 0.02, SNR 30: 0.5 + 0.2.
  r->svAdjust[0] = -4096.0f;
  r->svAdjust[2] = 20.0f;
  r->svAdjust[3] = 0.02f;
  r->lastSnr = 30.0f;
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.7f);
  r->svAdjustMethod = 0;
  EXPECT_FLOAT_EQ(kvrRecogSVscore(s, r), 0.5f);
  // The decoder goes out of scope with this test body while the recogniser lives on in the
  // fixture, so the pointer has to be cleared here.
  r->boundFast = nullptr;
}

// Builds an alignment level from parallel lists; starts and ends need an entry for each label, and
// so do scores unless the list is left empty. Label indices begin at 10 so that they cannot be
// mistaken for positions. The caller releases the level with freeAlignmentLevel.
alignTrace* level(const std::vector<std::string>& labels, std::vector<std::uint16_t> starts,
                  std::vector<std::uint16_t> ends, std::vector<std::int32_t> scores = {}) {
  alignTrace* l = alignTrace_create(static_cast<std::uint32_t>(labels.size()), false);
  for (std::uint32_t i = 0; i < l->count; ++i) {
    alignTrace_setLabelText(l, i, labels[i].c_str());
    l->startFrame[i] = starts[i];
    l->endFrame[i] = ends[i];
    l->labelIndex[i] = static_cast<std::uint16_t>(10 + i);
    if (!scores.empty()) l->scores[i] = scores[i];
  }
  return l;
}

// An empty label marks a pause. It is dropped together with its separating space, or written as
// .pau when the flag is true. A level with nothing but empty labels gives an allocated empty
// string and not null, so the result is freed with DBFree in that case too.
TEST(ResultTexts, LabelsJoinedBySpacesWithoutEmptyNames) {
  alignTrace* l = level({"hello", "", "world"}, {0, 5, 9}, {5, 9, 20});
  char* joined = joinLabelTexts(l, false);
  EXPECT_STREQ(joined, "hello world");
  DBFree(joined);
  joined = joinLabelTexts(l, true);
  EXPECT_STREQ(joined, "hello .pau world");
  DBFree(joined);
  freeAlignmentLevel(l);
  alignTrace* none = level({"", ""}, {0, 1}, {1, 2});
  joined = joinLabelTexts(none, false);
  EXPECT_STREQ(joined, "");
  DBFree(joined);
  freeAlignmentLevel(none);
}

// The frame offset is added before scaling: (100 + 3) x 16 = 1648 and (100 + 21) x 16 = 1936.
// Without an offset, 3 x 12.5 = 37.5 is written as 38 and 21 x 12.5 = 262.5 as 263. The empty
// label gets no line. The same text pointer and capacity go through the three calls, so the buffer
// is freed once at the end, and a null level leaves an empty string in it.
TEST(ResultTexts, TimingLinesInMillisecondsWithScores) {
  alignTrace* l = level({"hi", "", "there"}, {3, 7, 8}, {7, 8, 21}, {2048, 0, -4096});
  char* text = nullptr;
  std::uint64_t cap = 0;
  // Spot lines: absolute frames (offset 100), 16 ms frames, score 0.00.
  buildTimingText(&text, &cap, l, 16.0f, 100, false);
  EXPECT_STREQ(text, "1648 1712 hi 0.00\n1728 1936 there 0.00\n");
  // Result lines: score / 4096; 12.5 ms frames round half up.
  buildTimingText(&text, &cap, l, 12.5f, 0, true);
  EXPECT_STREQ(text, "38 88 hi 0.50\n100 263 there -1.00\n");
  EXPECT_EQ(cap, DBMemSize(text));
  buildTimingText(&text, &cap, nullptr, 10.0f, 0, true);
  EXPECT_STREQ(text, "");
  DBFree(text);
  freeAlignmentLevel(l);
}

// The first start frame, 40, is taken off the begins and ends, so 45 to 52 becomes 5 to 12. Label
// indices turn into categories and scores are divided by 32: -64 gives -2. The list is built twice
// into the same variables, and the count must still be 1, since a second build does not append.
TEST(ResultTexts, SegmentListIsRelativeToThePhraseStart) {
  alignTrace* l = level({"a", "b", "c"}, {40, 45, 52}, {45, 52, 60}, {-64, 32, 16});
  std::uint16_t count = 0;
  speaker_modlist1* list = nullptr;
  buildAlignmentRec(&count, &list, l);
  buildAlignmentRec(&count, &list, l);  // replaces the first list
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(list->numSegments, 3u);
  const std::uint16_t begin[] = {0, 5, 12}, end[] = {5, 12, 20}, cat[] = {10, 11, 12};
  const float score[] = {-2.0f, 1.0f, 0.5f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list->segBegin[i], begin[i]);
    EXPECT_EQ(list->segEnd[i], end[i]);
    EXPECT_EQ(list->segCat[i], cat[i]);
    EXPECT_FLOAT_EQ(list->segScore[i], score[i]);
  }
  modlist_destroy(list);
  freeAlignmentLevel(l);
}

}  // namespace

