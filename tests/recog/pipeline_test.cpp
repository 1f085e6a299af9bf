// The audio pipeline without a decoder: argument refusals, clipping, the
// detector path on synthesised audio, kept audio, flush and force, the SNR
// tracker, the score-adjustment test and the speaker's frame ring.
#include "recog/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/pipe_messages.h"
#include "recog/recog.h"
#include "recog/align.h"
#include "recog/result.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"
#include "support/search_builder.h"
#include "pipe_fixture.h"

namespace {

using namespace kvr;

using pipetest::kRate;

// Owns a hand-assembled recogniser (pipe_fixture.h).
struct TestRecog {
  RecogObject* r = nullptr;
  // Declared explicit so that a bool does not turn into a whole recogniser by accident. Tests that
  // pipe long buffers pass a larger `bufferSamples`, since it limits how many frames one call may
  // bring.
  explicit TestRecog(bool detector, std::uint64_t bufferSamples = 4000)
      : r(pipetest::makeRecog(detector, bufferSamples)) {}
  ~TestRecog() { kvrRecogDestroy(r); }
  // A copy would hold the same pointer, and both destructors would then destroy one recogniser.
  TestRecog(const TestRecog&) = delete;
  TestRecog& operator=(const TestRecog&) = delete;
};

// Each test gets its own session, so an error text left by one test can't satisfy a check in
// another. Within a test the text stays until it is reset or replaced, which is why loops over
// refusals reset it first.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }
  std::string error() const { return kvrGetLastError(s); }
  kvrSession_t* s = nullptr;
};

// Quiet noise, then a loud 440 Hz tone, then quiet noise, at 16 kHz.
std::vector<std::int16_t> silenceToneSilence(double quietS, double toneS, double tailS, std::uint32_t seed = 5) {
  // The fixed default seed repeats the same noise on every run. How the distribution maps the
  // generator's output is left to the standard library, so tests should use bounds rather than
  // exact onset frames.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> noise(-30, 30);
  std::vector<std::int16_t> out;
  const auto add = [&](double seconds, bool tone) {
    const std::size_t n = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < n; ++i) {
      double v = noise(gen);
      // The phase follows the position in the whole stream, not in the segment. The peak is about
      // 12000 + 30 = 12030, far below the clipping limit of 32000, so the tone adds no clipped
      // samples.
      if (tone) v += 12000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(out.size()) / kRate);
      out.push_back(static_cast<std::int16_t>(v));
    }
  };
  add(quietS, false);
  add(toneS, true);
  add(tailS, false);
  return out;
}

// Pipes the samples in buffers of `size` (0: all at once); the state after
// every buffer, stopping at the first call that reports a final state.
std::vector<std::uint16_t> pipeAll(kvrSession_t* s, RecogObject* r, const std::vector<std::int16_t>& audio,
                                   std::size_t size, std::uint8_t mode) {
  // Empty audio gives an empty list, on which `back()` is undefined; callers must pass at least
  // one sample or check the list first.
  std::vector<std::uint16_t> states;
  if (size == 0) size = audio.size();
  for (std::size_t at = 0; at < audio.size(); at += size) {
    const std::size_t n = std::min(size, audio.size() - at);
    // 99 is a marker: if a call returned without writing the state, 99 would show up in the list.
    std::uint16_t state = 99;
    EXPECT_EQ(kvrRecogPipe(s, r, n, audio.data() + at, mode, &state), 1) << kvrGetLastError(s);
    states.push_back(state);
    // A final state repeats on later calls without reading samples. Stopping here leaves exactly
    // one final entry at the end, which the checks on the list's length and last index depend on.
    if (state == kPipeResult || state == kPipeTimeout || state == kPipeTooMuchSpeech) break;
  }
  return states;
}

TEST_F(PipeTest, RefusesMissingArgumentsAndReportsNoInput) {
  TestRecog t(true);
  std::int16_t one = 0;
  std::uint16_t state = 77;
  // With no session there is nowhere to put an error text, so the return value is the only sign of
  // the refusal. The state must keep its 77.
  EXPECT_EQ(kvrRecogPipe(nullptr, t.r, 1, &one, 1, &state), 0);
  EXPECT_EQ(state, 77);

  struct Case {
    RecogObject* recog;
    std::uint16_t* state;
    const char* text;
  } cases[] = {
      {nullptr, &state, pipemsg::kPipeNoRecog},
      {t.r, nullptr, pipemsg::kPipeNoState},
  };
  for (const Case& c : cases) {
    kvrResetLastError(s);
    EXPECT_EQ(kvrRecogPipe(s, c.recog, 1, &one, 1, c.state), 0);
    EXPECT_EQ(error(), c.text);
  }
  // Zero samples and a null sample pointer count as "no input", not as errors: the call returns 1
  // and says so in the state.
  EXPECT_EQ(kvrRecogPipe(s, t.r, 0, &one, 1, &state), 1);
  EXPECT_EQ(state, kPipeNoInput);
  state = 0;
  // This recogniser has no search, and mode 2 is refused without one, yet the call succeeds. The
  // check for missing input therefore has to come before the check for a search.
  EXPECT_EQ(kvrRecogPipe(s, t.r, 10, nullptr, 2, &state), 1);
  EXPECT_EQ(state, kPipeNoInput);
  EXPECT_EQ(t.r->sampleCount, 0u);
}

TEST_F(PipeTest, WithoutSearchOnlyTheDetectorRuns) {
  TestRecog withDetector(true);
  TestRecog without(false);
  std::vector<std::int16_t> audio(160, 0);
  std::uint16_t state = 0;
  // Mode 1 is the only one of the four that runs on a detector alone; 0, 2 and 3 need a search
  // even when a detector is present.
  for (std::uint8_t mode : {0, 2, 3}) {
    kvrResetLastError(s);
    EXPECT_EQ(kvrRecogPipe(s, withDetector.r, audio.size(), audio.data(), mode, &state), 0);
    EXPECT_EQ(error(), pipemsg::kPipeNoSearch);
  }
  EXPECT_EQ(kvrRecogPipe(s, without.r, audio.size(), audio.data(), 1, &state), 0);
  // The loop left kPipeNoSearch in the session and nothing reset it, so a match here also proves
  // that a new refusal replaces the older text.
  EXPECT_EQ(error(), pipemsg::kPipeNoDetector);
  EXPECT_EQ(kvrRecogPipe(s, withDetector.r, audio.size(), audio.data(), 1, &state), 1);
  EXPECT_EQ(state, kPipeNoSpeech);
}

TEST_F(PipeTest, StubRecogniserIsRefusedInsteadOfRead) {
  kvrRecog_t* stub = kvrRecogCreateStub(s, kRate);
  std::uint16_t state = 0;
  std::int16_t samples[4] = {};
  // A phoneme hook would let the call reach the front end, which a stub lacks.
  stub->pipeHook = [](RecogObject*, std::int16_t**, std::uint16_t) { return 0; };
  // Mode 2 would normally stop at the missing search. The hook takes the search's place, so the
  // refusal must come from the check for an initialised recogniser, before any of the four samples
  // is used.
  EXPECT_EQ(kvrRecogPipe(s, stub, 4, samples, 2, &state), 0);
  EXPECT_EQ(error(), pipemsg::kPipeNotInitialized);
  kvrRecogDestroy(stub);
}

TEST_F(PipeTest, CountsClippedSamplesAboveMagnitude32000) {
  TestRecog t(true);
  std::vector<std::int16_t> audio(1000, 100);
  audio[0] = -32001;
  audio[1] = 32000;
  audio[2] = -32000;
  audio[3] = 32767;
  audio[4] = -32768;
  audio[999] = 321;
  std::uint16_t state = 0;
  ASSERT_EQ(kvrRecogPipe(s, t.r, audio.size(), audio.data(), 1, &state), 1);
  // Counted are -32001, 32767 and -32768; 32000 and -32000 lie on the limit and are not. -32768
  // has no positive counterpart in 16 bits, so its magnitude must be taken in a wider type or it
  // would be missed.
  EXPECT_EQ(t.r->clippedSamples, 3u);
  EXPECT_EQ(t.r->sampleCount, 1000u);
  EXPECT_EQ(t.r->lastSample, 321);
  float percent = -1.0f;
  ASSERT_EQ(kvrRecogGetClipping(s, t.r, &percent), 1);
  // 3 clipped of 1000 samples is 100 x 3 / 1000 = 0.3: the value is a percentage, not a fraction.
  EXPECT_FLOAT_EQ(percent, 0.3f);
}

TEST_F(PipeTest, RefusesBufferBeyondTheFrameBuffersButCountsIt) {
  TestRecog t(false, 250);  // maxFrames 2 + 0 + 3 = 5
  ASSERT_EQ(t.r->maxFrames, 5);
  t.r->pipeHook = [](RecogObject*, std::int16_t**, std::uint16_t) { return 0; };
  // 10 x 160 + 400 = 2000 samples make more than ten 10 ms steps, well over the 5 frames the
  // buffers hold.
  std::vector<std::int16_t> audio(10 * 160 + 400, 20000);
  std::uint16_t state = 9;
  EXPECT_EQ(kvrRecogPipe(s, t.r, audio.size(), audio.data(), 2, &state), 0);
  EXPECT_EQ(error(), pipemsg::kPipeMaxBuf);
  // Samples are counted before the size check, so a refused buffer still adds its 2000 to the
  // count, while the caller's state stays at 9.
  EXPECT_EQ(t.r->sampleCount, audio.size());
  EXPECT_EQ(state, 9);
  // Nothing reached the front end: it stands where a fresh one does.
  TestRecog fresh(false, 250);
  EXPECT_EQ(Mfcc_countFrames(t.r->frontEnd, 800, 0), Mfcc_countFrames(fresh.r->frontEnd, 800, 0));
}

TEST_F(PipeTest, DetectorStatesFollowSilenceSpeechSilence) {
  TestRecog t(true);
  const auto audio = silenceToneSilence(1.0, 1.0, 1.0);
  // Buffers of 160 samples are 10 ms each, so an index in `states` is also a time in 10 ms steps.
  // The bounds below rely on that.
  const auto states = pipeAll(s, t.r, audio, 160, kPipeModeDetector);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), kPipeNoSpeech);
  EXPECT_EQ(states.back(), kPipeResult);
  // 0 until speech, 2 during it, 3 once the trailing silence has passed.
  std::size_t i = 0;
  while (i < states.size() && states[i] == kPipeNoSpeech) ++i;
  ASSERT_LT(i, states.size());
  EXPECT_GE(i, 90u);  // the tone starts at 1.0 s (call 100); onset takes a few frames
  EXPECT_LE(i, 112u);
  while (i < states.size() && states[i] == kPipeSpeech) ++i;
  // The run of speech states must reach right up to the single final entry. A drop back to
  // no-speech in the middle of the tone would stop the loop early and fail here.
  EXPECT_EQ(i, states.size() - 1);
  EXPECT_GE(states.size(), 240u);  // 1.0 s tone + 0.4 s trailing silence

  // The ended utterance persists: no sample is read until a reset.
  const std::uint64_t seen = t.r->sampleCount;
  std::uint16_t state = 0;
  EXPECT_EQ(kvrRecogPipe(s, t.r, 160, audio.data(), kPipeModeDetector, &state), 1);
  EXPECT_EQ(state, kPipeResult);
  EXPECT_EQ(t.r->sampleCount, seen);
}

TEST_F(PipeTest, DetectorTimeOutAndTooMuchSpeech) {
  {
    TestRecog t(true);
    const auto audio = silenceToneSilence(6.0, 0.0, 0.0);
    const auto states = pipeAll(s, t.r, audio, 1600, kPipeModeDetector);
    EXPECT_EQ(states.back(), kPipeTimeout);
    // Each buffer is 100 ms, so 5000 ms is 50 buffers; one more is allowed for the frame that
    // crosses the limit. The 6 s of noise hold 60 buffers, enough for the time-out to come before
    // the audio ends.
    EXPECT_LE(states.size(), 51u);  // 5000 ms time-out
    std::uint16_t state = 0;
    EXPECT_EQ(kvrRecogPipe(s, t.r, 160, audio.data(), kPipeModeDetector, &state), 1);
    EXPECT_EQ(state, kPipeTimeout);
  }
  {
    TestRecog t(true);
    // 3000 ms is shorter than the 5 s tone, so the limit is reached while the tone still sounds
    // and trailing silence can't end the utterance first.
    std::uint16_t maxSpeechMs = 3000;
    SpeechDetector_config(t.r->detector, nullptr, nullptr, nullptr, &maxSpeechMs, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    const auto audio = silenceToneSilence(0.5, 5.0, 0.0);
    const auto states = pipeAll(s, t.r, audio, 1600, kPipeModeDetector);
    EXPECT_EQ(states.back(), kPipeTooMuchSpeech);
    float start = 0, end = 0;
    ASSERT_EQ(kvrRecogGetSpeechRange(s, t.r, &start, &end), 1);
    const ezvdet1* d = t.r->detector;
    EXPECT_EQ(d->speechEnd - d->speechStart, 300u);  // the maximum speech, in 10 ms frames
    // The reported start lies 30 frames before the detected one, in milliseconds: a detected start
    // at frame 52 gives (52 - 30) x 10 = 220. The subtraction is done in float, so a start before
    // frame 30 comes out negative instead of wrapping.
    EXPECT_FLOAT_EQ(start, (d->speechStart - 30.0f) * 10.0f);
    // The end is extended by 40 frames but not past the frames seen so far. With an end at 352 and
    // 353 frames seen, the result is 3530 ms, not 3920.
    EXPECT_FLOAT_EQ(end, std::min(d->speechEnd + 40u, d->frameCounter) * 10.0f);
  }
}

TEST_F(PipeTest, SameDetectorOutcomeForEveryBufferSize) {
  const auto audio = silenceToneSilence(0.7, 0.8, 0.9, 11);
  struct Outcome {
    std::uint16_t state;
    std::uint32_t start, end, frames;
    std::uint64_t samples;
  };
  std::vector<Outcome> outcomes;
  for (std::size_t size : {std::size_t{1}, std::size_t{160}, std::size_t{250}, std::size_t{4000}, audio.size()}) {
    // The last size is the whole audio, 38400 samples in one call. The recogniser's buffers must
    // be at least as large as the piped buffer, or the call would be refused for too many frames.
    TestRecog t(true, std::max<std::size_t>(size, 4000));
    const auto states = pipeAll(s, t.r, audio, size, kPipeModeDetector);
    const ezvdet1* d = t.r->detector;
    outcomes.push_back({states.back(), d->speechStart, d->speechEnd, d->frameCounter, 0});
    SCOPED_TRACE(size);
    // The first size, one sample per call, sets the reference that the larger sizes are compared
    // with; its own pass compares it with itself.
    EXPECT_EQ(outcomes.back().state, outcomes.front().state);
    EXPECT_EQ(outcomes.back().start, outcomes.front().start);
    EXPECT_EQ(outcomes.back().end, outcomes.front().end);
  }
  EXPECT_EQ(outcomes.front().state, kPipeResult);
}

TEST_F(PipeTest, ForceDoneEndsTheUtteranceInTheDetector) {
  TestRecog t(true);
  const auto audio = silenceToneSilence(0.5, 0.5, 0.0);
  const auto states = pipeAll(s, t.r, audio, 160, kPipeModeDetector);
  // The audio ends inside the tone, so the detector is still in speech. Without that, the forced
  // end would have no open utterance to close.
  EXPECT_EQ(states.back(), kPipeSpeech);
  ASSERT_EQ(kvrRecogSdetForceDone(s, t.r), 1);
  // The forced end is moved back over the silent frames already counted: with 100 frames seen and
  // 2 of them trailing silence, speech ends at 98.
  EXPECT_EQ(t.r->detector->speechEnd, t.r->detector->frameCounter - t.r->detector->trailingSilence);
  std::uint16_t state = 0;
  EXPECT_EQ(kvrRecogPipe(s, t.r, 160, audio.data(), kPipeModeDetector, &state), 1);
  EXPECT_EQ(state, kPipeResult);
}

TEST(PipeStates, DetectorStatesMapToPipeStates) {
  const std::uint16_t expected[] = {0, 0, 2, 2, 3, 4, 5, 1};
  // The cast to int matters for the failure message: a std::uint8_t would be printed as a
  // character, not as a number.
  for (std::uint8_t d = 0; d < 8; ++d) EXPECT_EQ(pipeStateOfDetector(d), expected[d]) << int(d);
}

// Kept audio ------------------------------------------------------------------

TEST(KeptAudio, CappedRingKeepsTheNewestSamplesForAnyChunking) {
  // Each sample holds its own index, and 5000 fits in 16 bits without repeats, so a kept value
  // tells exactly which stream position it came from.
  std::vector<std::int16_t> stream(5000);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::int16_t>(i);
  for (std::size_t chunk : {1u, 7u, 160u, 999u, 5000u}) {
    SCOPED_TRACE(chunk);
    TestRecog t(false);
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      keptAudioAppend(t.r, stream.data() + at, std::min(chunk, stream.size() - at), 1234);
    // Chunks up to 999 end at the cap of 1234. The chunk of 5000 is longer than the cap and is
    // kept whole, so the count is then 5000.
    ASSERT_EQ(t.r->keptSampleCount, chunk > 1234 ? std::min<std::size_t>(chunk, stream.size()) : 1234u);
    const std::int16_t* kept = keptAudioContiguous(t.r);
    const std::size_t n = t.r->keptSampleCount;
    // Kept audio must read from oldest to newest and end at the stream's last sample: with 1234
    // kept, kept[0] is stream[3766].
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(kept[i], stream[stream.size() - n + i]) << i;
  }
}

TEST(KeptAudio, NewSamplesLongerThanTheCapAreAllKept) {
  TestRecog t(false);
  std::vector<std::int16_t> a(100, 1), b(300, 2);
  keptAudioAppend(t.r, a.data(), a.size(), 200);
  keptAudioAppend(t.r, b.data(), b.size(), 200);
  // The cap of 200 decides how much old audio stays, but does not cut new samples. The 300 new
  // ones push out all 100 old ones and leave the count above the cap.
  ASSERT_EQ(t.r->keptSampleCount, 300u);
  const std::int16_t* kept = keptAudioContiguous(t.r);
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(kept[i], 2);
}

TEST(KeptAudio, LongRunDoesNotGrowTheRing) {
  TestRecog t(false);
  std::vector<std::int16_t> chunk(160, 3);
  // 200 x 160 = 32000 samples, twenty times the cap, let the ring reach its working size before it
  // is measured. Measuring earlier would mistake normal filling for growth.
  for (int i = 0; i < 200; ++i) keptAudioAppend(t.r, chunk.data(), chunk.size(), 1600);
  const std::uint64_t size = DBMemSize(t.r->keptAudio);
  for (int i = 0; i < 5000; ++i) keptAudioAppend(t.r, chunk.data(), chunk.size(), 1600);
  EXPECT_EQ(DBMemSize(t.r->keptAudio), size);
  EXPECT_EQ(t.r->keptSampleCount, 1600u);
}

TEST_F(PipeTest, DetectorModesKeepTheWholeUtteranceWithoutCap) {
  TestRecog t(true);
  t.r->initMode = 1;
  t.r->keptAudioCap = 100;  // not applied: no spotting decoder, the detector is used
  const auto audio = silenceToneSilence(0.2, 0.2, 0.0);
  // The 0.4 s of audio must end before any final state, since `pipeAll` would otherwise stop early
  // and the kept count could not equal the full length.
  pipeAll(s, t.r, audio, 160, kPipeModeDetector);
  ASSERT_EQ(t.r->keptSampleCount, audio.size());
  EXPECT_EQ(std::memcmp(keptAudioContiguous(t.r), audio.data(), audio.size() * 2), 0);
}

// Flush and force -------------------------------------------------------------

TEST_F(PipeTest, FlushPipesFourFramesOfNoiseAroundTheLastSample) {
  TestRecog t(true);
  // 31990 is only ten below the clipping limit, so a single upward step of 15 could cross it. That
  // makes the check for no clipping a real test of the padding's bounds.
  std::vector<std::int16_t> audio(1600, 31990);
  std::uint16_t state = 0;
  ASSERT_EQ(kvrRecogPipe(s, t.r, audio.size(), audio.data(), 1, &state), 1);
  const std::uint64_t before = t.r->sampleCount;
  ASSERT_EQ(kvrRecogPipeFlush(s, t.r, 1, &state), 1) << error();
  EXPECT_EQ(t.r->sampleCount - before, 640u);  // trunc(4 x 10 ms) x 16000 / 1000
  // The padding walks from the last sample by steps of -15..15 and never clips.
  EXPECT_EQ(t.r->clippedSamples, 0u);
  EXPECT_LE(std::abs(t.r->lastSample - 31990), 640 * 15);

  EXPECT_EQ(kvrRecogPipeFlush(s, nullptr, 1, &state), 0);
  EXPECT_EQ(error(), pipemsg::kFlushNoRecog);
}

TEST_F(PipeTest, FlushPaddingRepeatsForTheSameLastSample) {
  std::vector<std::int16_t> tails[2];
  for (auto& tail : tails) {
    TestRecog t(true);
    t.r->initMode = 1;
    std::vector<std::int16_t> audio(160, -200);
    std::uint16_t state = 0;
    ASSERT_EQ(kvrRecogPipe(s, t.r, audio.size(), audio.data(), 1, &state), 1);
    ASSERT_EQ(kvrRecogPipeFlush(s, t.r, 1, &state), 1);
    const std::int16_t* kept = keptAudioContiguous(t.r);
    // The first 160 kept samples are the piped audio; what follows is the padding that the flush
    // added, 640 samples.
    tail.assign(kept + 160, kept + t.r->keptSampleCount);
  }
  ASSERT_EQ(tails[0].size(), 640u);
  // The two runs use separate recognisers, so equal padding shows that it does not depend on
  // random state carried over from an earlier flush.
  EXPECT_EQ(tails[0], tails[1]);
  EXPECT_LE(std::abs(tails[0][0] + 200), 15);
  for (std::size_t i = 1; i < tails[0].size(); ++i) EXPECT_LE(std::abs(tails[0][i] - tails[0][i - 1]), 15);
}

TEST_F(PipeTest, ForceDecidesOnTheLastFrameAndLeavesParamAOff) {
  TestRecog t(false);
  std::uint16_t state = 9;
  t.r->spotDecisionMode = kSpotDecideParamAOff;
  // A flush with paramA off is the force: no padding is piped.
  ASSERT_EQ(kvrRecogPipeFlush(s, t.r, 2, &state), 1) << error();
  EXPECT_EQ(state, kPipeNoSpeech);
  EXPECT_EQ(t.r->sampleCount, 0u);
  EXPECT_EQ(t.r->spotDecisionMode, kSpotDecideParamAOff);
  // Set back to normal first, so that the next check proves that the force itself turns paramA off
  // rather than finding it off already.
  t.r->spotDecisionMode = kSpotDecideNormal;
  ASSERT_EQ(kvrRecogPipeForce(s, t.r, 0, &state), 1);
  EXPECT_EQ(t.r->spotDecisionMode, kSpotDecideParamAOff);
  EXPECT_EQ(kvrRecogPipeForce(s, nullptr, 0, &state), 0);
  EXPECT_EQ(error(), pipemsg::kForceNoRecog);
  EXPECT_EQ(kvrRecogPipeForce(s, t.r, 0, nullptr), 0);
  EXPECT_EQ(error(), pipemsg::kForceNoState);
}

// SNR tracker and score adjustment -----------------------------------------------

TEST(SnrTracker, LevelPowerFollowsTheTable) {
  EXPECT_FLOAT_EQ(snrLevelPower(0), 1.0f);
  // 27 x 280 gives x = 27, where the line would already be at y = 1.6 x 27 - 41 = 2.2. The
  // expected power is still 1, so this level must be treated as being on the floor, not looked up.
  EXPECT_FLOAT_EQ(snrLevelPower(27 * 280), 1.0f);
  // y = 1.6 x - 41 = 10 at x = 31.875, level 8925: table[10] = 10.
  EXPECT_NEAR(snrLevelPower(8925), 10.0f, 1e-4);
  // Halfway between table[10] and table[11].
  EXPECT_NEAR(snrLevelPower(8925 + 88), 10.0f + 0.5f * (std::pow(10.0f, 1.1f) - 10.0f), 0.01);
  // The highest level gives x = 117.03 and y = 146.2, far past 126. The result must stop at the
  // power for 126 instead of reading on.
  EXPECT_FLOAT_EQ(snrLevelPower(32767), static_cast<float>(std::pow(10.0, 12.6)));
}

TEST(SnrTracker, ResetClearsRingsAndMarksTheSnrUnknown) {
  TestRecog t(false);
  t.r->snrSlowRing[5] = 3.0f;
  t.r->lastSnr = 12.0f;
  resetSnrTracker(t.r);
  // 69 is the last of the 70 slots, so the first step forward wraps to slot 0. With one slot for
  // every 3 frames the ring covers 210 frames.
  EXPECT_EQ(t.r->snrRingIndex, 69);
  EXPECT_EQ(t.r->snrRingLength, 70);
  EXPECT_EQ(t.r->snrRingStep, 3);
  EXPECT_FLOAT_EQ(t.r->snrSlowFrames, 50.0f);
  EXPECT_FLOAT_EQ(t.r->snrFastFrames, 15.0f);
  // 1024 stands for "no SNR yet"; the accept test treats it as a switch that accepts everything,
  // not as a very high SNR.
  EXPECT_FLOAT_EQ(t.r->lastSnr, 1024.0f);
  EXPECT_FLOAT_EQ(t.r->noiseLevel, -1.0f);
  EXPECT_FLOAT_EQ(t.r->snrSlowRing[5], 0.0f);
}

struct SnrFixture {
  TestRecog t{false};
  FastSearch decoder{};
  alignTrace* word = alignTrace_create(2, false);
  // Decoder at frame 100, ring index 20; the phrase ran from frame 60 to 94.
  SnrFixture() {
    t.r->boundFast = &decoder;
    decoder.frame = 100;
    t.r->snrRingIndex = 20;
    word->startFrame[0] = 60;
    word->endFrame[1] = 94;
  }
  ~SnrFixture() { freeAlignmentLevel(word); }
};

TEST(SnrTracker, SlowLevelTwiceTheFastLevelGivesZeroDecibels) {
  SnrFixture f;
  RecogObject* r = f.t.r;
  // k1 = (100 - 94) / 3 = 2 steps back: slot 18. k2 = (9 + 100 - 1 - 60) / 3 = 16
  // steps back: slot 4, the first non-zero entry from there on is N.
  r->snrSlowRing[18] = 8.0f;
  // Slot 4 is left at zero on purpose: the search has to step on to slot 5 to find its noise
  // level.
  r->snrFastRing[4] = 0.0f;
  r->snrFastRing[5] = 4.0f;
  ASSERT_EQ(recogComputeSnr(r, f.word), 1);
  // The speech power is the slow level minus the noise: 10 log10((8 - 4) / 4) = 0 dB.
  EXPECT_NEAR(r->lastSnr, 0.0f, 1e-6);
  EXPECT_FLOAT_EQ(r->noiseLevel, 4.0f);
  // A slow level no higher than the noise: 10 log10(0.001 / N).
  r->snrSlowRing[18] = 4.0005f;
  ASSERT_EQ(recogComputeSnr(r, f.word), 1);
  // 4.0005 - 4 = 0.0005 is raised to 0.001, which gives 10 log10(0.00025), about -36 dB. Without
  // that floor, equal levels would take the logarithm of zero.
  EXPECT_NEAR(r->lastSnr, 10.0f * std::log10(0.001f / 4.0f), 1e-4);
}

TEST(SnrTracker, NoSnrWithoutLevelsOrOutsideTheRing) {
  SnrFixture f;
  RecogObject* r = f.t.r;
  r->lastSnr = 7.0f;
  EXPECT_EQ(recogComputeSnr(r, f.word), 0);  // slow ring entry 0
  r->snrSlowRing[18] = 8.0f;
  EXPECT_EQ(recogComputeSnr(r, f.word), 0);  // no non-zero fast entry before k1
  f.decoder.frame = 300;
  // 3 x 71 = 213 frames back is one step more than the 70 slots can hold, so an index would wrap
  // onto a newer, unrelated entry.
  f.word->endFrame[1] = 300 - 3 * 71;  // k1 = 71: beyond the ring
  EXPECT_EQ(recogComputeSnr(r, f.word), 0);
  // A failed computation leaves the earlier SNR as it was, so callers must look at the return
  // value and not only at `lastSnr`.
  EXPECT_FLOAT_EQ(r->lastSnr, 7.0f);
  r->boundFast = nullptr;
  EXPECT_EQ(recogComputeSnr(r, f.word), 0);
}

TEST(SnrTracker, DecodingAdvancesBothAveragesEveryFrame) {
  TestRecog t(false);
  RecogObject* r = t.r;
  r->adjustActive = 1;
  kvrtest::SearchBuilder b;
  const auto w = b.word("a");
  const auto p = b.state(0);
  b.toWord(p, w);
  b.entry(p, 0);
  b.exit(p);
  b.setSpotting(true);
  searchfC* search = b.build();
  FastSearch* d = initFastSearch(search, nullptr, 0, 0, 65535, 1.0f, 1000.0f, 1000.0f, 0.5f, 0.5f);
  ASSERT_NE(d, nullptr);
  r->boundFast = d;
  // Level of power 10 on every frame. n = 0 gives a = 0, so both averages
  // take the first power at once, and n = 0 (a multiple of 3) writes slot 0.
  for (int i = 0; i < 4; ++i) r->levels[i] = 8925;
  recogDecodeFrames(r, r->frames, 1);
  EXPECT_NEAR(r->snrSlowLevel, 10.0f, 1e-4);
  EXPECT_NEAR(r->snrFastLevel, 10.0f, 1e-4);
  EXPECT_EQ(r->snrRingIndex, 0);
  EXPECT_NEAR(r->snrSlowRing[0], 10.0f, 1e-4);
  // n = 1: a = 1/2 for both; a power of 1 halves the distance. Levels are
  // indexed by the frame's place in its decoding call.
  r->levels[0] = 0;
  recogDecodeFrames(r, r->frames + 1, 1);
  // 10 + (1 - 10) / 2 = 5.5. The ring index stays at 0 because n = 1 is not a multiple of 3; only
  // the running averages move on this frame.
  EXPECT_NEAR(r->snrSlowLevel, 5.5f, 1e-4);
  EXPECT_EQ(r->snrRingIndex, 0);
  // The recogniser lets go of the decoder before it is destroyed, and the decoder goes before the
  // search it points to; another order would leave a dangling pointer.
  r->boundFast = nullptr;
  destroyFastSearch(d);
  destroyCompiledSearch(search);
}

TEST(EpqAcceptTest, OffsetFromTheSnrMovesTheThreshold) {
  TestRecog t(false);
  RecogObject* r = t.r;
  r->paramAAdjustMethod = 1;
  // The four values are the base offset, the SNR at which the slope changes, the slope below it
  // and the slope above it. A score is accepted when score + offset is at least 0, so -50 passes
  // with an offset of 50 and -51 does not.
  r->paramAAdjust[0] = 100.0f;
  r->paramAAdjust[1] = 10.0f;
  r->paramAAdjust[2] = 2.0f;
  r->paramAAdjust[3] = 5.0f;
  r->lastSnr = 20.0f;  // above paramAadjust2: offset 100 - 5 x (20 - 10) = 50
  EXPECT_EQ(epqAcceptTest(r, -50), 1);
  EXPECT_EQ(epqAcceptTest(r, -51), 0);
  r->lastSnr = 4.0f;  // below: 100 - 2 x (4 - 10) = 112
  EXPECT_EQ(epqAcceptTest(r, -112), 1);
  EXPECT_EQ(epqAcceptTest(r, -113), 0);
  r->lastSnr = 80.0f;  // clamped to 40: 100 - 5 x 30 = -50
  EXPECT_EQ(epqAcceptTest(r, 50), 1);
  EXPECT_EQ(epqAcceptTest(r, 49), 0);
  // Any switch off accepts everything.
  struct Off {
    float snr;
    std::int32_t method;
    float a1, a2, a3, a4;
  } offs[] = {{1024.0f, 1, 100, 10, 2, 5}, {20, 2, 100, 10, 2, 5}, {20, 1, -4096, 10, 2, 5},
              {20, 1, 100, -1024, 2, 5},   {20, 1, 100, 10, 0, 0}};
  for (const Off& o : offs) {
    r->lastSnr = o.snr;
    r->paramAAdjustMethod = o.method;
    r->paramAAdjust[0] = o.a1;
    r->paramAAdjust[1] = o.a2;
    r->paramAAdjust[2] = o.a3;
    r->paramAAdjust[3] = o.a4;
    // None of these settings would give an offset near 30000 if the formula were applied, so
    // acceptance shows that the test was skipped.
    EXPECT_EQ(epqAcceptTest(r, -30000), 1);
  }
}

// Speaker frame ring ---------------------------------------------------------------

struct RingSpeaker {
  speaker_speaker6 spk{};
  std::vector<std::int16_t> storage;
  std::vector<std::int16_t*> rows;
  // The speaker object borrows its rows: the row pointers point into `storage`, and `featRows`
  // points into `rows`. Neither vector may be resized, and a copied RingSpeaker would still write
  // into the original's memory.
  explicit RingSpeaker(std::uint32_t capacity) : storage(capacity * 39), rows(capacity) {
    spk.featDim = 39;
    spk.featBufLen = capacity;
    for (std::uint32_t i = 0; i < capacity; ++i) rows[i] = storage.data() + i * 39;
    spk.featRows = rows.data();
    spk.featHeadIdx = 0;
    spk.featStopIdx = 0;
  }
};

TEST(FrameRing, PushWrapsAndDropsTheOldest) {
  TestRecog t(false);
  RingSpeaker ring(3);
  std::int16_t frame[39];
  for (std::int16_t v = 1; v <= 4; ++v) {
    std::fill(frame, frame + 39, v);
    frameRingPush(t.r, &ring.spk, frame);
  }
  // Pushes land in slots 1, 2, 0, 1; the oldest index moves once the newest
  // reaches the last slot or runs into it.
  EXPECT_EQ(ring.spk.featStopIdx, 1);
  EXPECT_EQ(ring.rows[1][0], 4);
  EXPECT_EQ(ring.rows[2][38], 2);
  EXPECT_EQ(ring.rows[0][0], 3);
  // The fourth push overwrites value 1 in slot 1. Slot 2 is now the oldest and holds 2, so reading
  // from there and wrapping gives 2, 3, 4.
  EXPECT_EQ(ring.spk.featHeadIdx, 2);
  EXPECT_EQ(ring.spk.delay, 0);  // no phrase-spotting decoder
  FastSearch decoder{};
  t.r->boundFast = &decoder;
  t.r->delayMs = 255;
  frameRingPush(t.r, &ring.spk, frame);
  // 255 ms is 25.5 frames of 10 ms, and the delay is cut down to 25, not rounded.
  EXPECT_EQ(ring.spk.delay, 25);
  // `decoder` is declared after the recogniser and so is destroyed first; the pointer is cleared
  // so that the recogniser's destruction can't follow it.
  t.r->boundFast = nullptr;
}

TEST(FrameRing, FirstFrameOfANewObjectLandsInRowZero) {
  TestRecog t(false);
  speaker_speaker6* spk = Speaker_create(0, 1, 3, 200, kRecogFeatureDim);  // 3 rows, newest index 3
  ASSERT_NE(spk, nullptr);
  std::int16_t frame[kRecogFeatureDim];
  std::fill(frame, frame + kRecogFeatureDim, 5);
  frameRingPush(t.r, spk, frame);
  // The newest index starts at 3, one past the last row, so the first push wraps to row 0.
  // Starting it at 0, as RingSpeaker does, would put the first frame in row 1.
  EXPECT_EQ(spk->featStopIdx, 0);
  EXPECT_EQ(spk->featHeadIdx, 0);
  EXPECT_EQ(spk->featRows[0][0], 5);
  EXPECT_EQ(spk->featRows[1][0], 0);
  Speaker_destroy(spk);
}

// Run-time adaptation hand-off ------------------------------------------------------

// Stands in for the decoder: pushes every frame into phrase 0's speaker object
// as the decoder does and, when asked, reports an adaptation spot over the
// last three frames (model level: two segments, categories 4 and 5).
struct AdaptationSpot {
  // The hook is a plain function and can't carry captured data, so its record and its switch are
  // static. They outlive a test, which has to clear them before use.
  static inline std::vector<std::vector<std::int16_t>> pushed;
  static inline bool spot = false;
  static int hook(RecogObject* r, std::int16_t** frames, std::uint16_t n) {
    for (std::uint16_t i = 0; i < n; ++i) {
      frameRingPush(r, r->phraseSpeakers[0], frames[i]);
      pushed.emplace_back(frames[i], frames[i] + kRecogFeatureDim);
    }
    if (!spot) return 0;
    alignTrace* model = alignTrace_create(2, false);
    // End frames are exclusive: 10 to 12 gives two frames of category 4, and 12 to 13 gives one of
    // category 5, three in all.
    model->startFrame[0] = 10, model->endFrame[0] = 12, model->labelIndex[0] = 4;
    model->startFrame[1] = 12, model->endFrame[1] = 13, model->labelIndex[1] = 5;
    model->score = 0x12345;  // stored as its low 16 bits
    // The recogniser holds the alignment, so the old one is released before the pointer is
    // replaced; otherwise each spot would leak one.
    freeResultRec(r->lastAlignment);
    r->lastAlignment = model;
    r->rtaPendingPhrase = 0;
    return 1;
  }
};

TEST(AdaptationHandOff, SpottedPhraseIsStoredAsARecordingOfSubjectZero) {
  TestRecog t(false);
  RecogObject* r = t.r;
  r->modelInfo->numPhrases = 1;
  r->phraseSpeakers = DBAllocArray<speaker_speaker6*>(1);
  r->phraseSpeakers[0] = Speaker_create(0, 4, 10, 10, kRecogFeatureDim);
  r->phraseRecordingCounts = DBAllocArray<std::uint32_t>(1);
  r->pipeHook = AdaptationSpot::hook;
  speaker_speaker6* spk = r->phraseSpeakers[0];
  kvrSession_t* session = kvrSessionCreate();
  std::vector<std::int16_t> audio(1600);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>(3000 * std::sin(0.05 * i));

  AdaptationSpot::pushed.clear();
  AdaptationSpot::spot = false;
  std::uint16_t state = 99;
  // This first call pushes frames without a spot, so the ring already holds older frames when the
  // spot comes. The recording must then pick the newest three and not simply the first rows.
  ASSERT_EQ(kvrRecogPipe(session, r, audio.size(), audio.data(), kPipeModeSearch, &state), 1);
  AdaptationSpot::spot = true;
  ASSERT_EQ(kvrRecogPipe(session, r, audio.size(), audio.data(), kPipeModeSearch, &state), 1);
  EXPECT_EQ(state, kPipeResult);
  ASSERT_GE(AdaptationSpot::pushed.size(), 3u);

  // The recording: the three newest frames, each after its segment's category.
  ASSERT_EQ(spk->subjects[0].numFiles, 1u);
  const speaker_speakerVecShort1& rec = spk->subjects[0].recordings[0];
  EXPECT_EQ(rec.score, 0x2345);
  ASSERT_EQ(rec.numValues, 3u * (kRecogFeatureDim + 1));
  const std::uint16_t cats[3] = {4, 4, 5};
  for (std::uint32_t f = 0; f < 3; ++f) {
    // A record is a flat array in which each frame takes one category value followed by its
    // features, so frame f starts at f x (kRecogFeatureDim + 1).
    const std::int16_t* row = rec.values + f * (kRecogFeatureDim + 1);
    EXPECT_EQ(row[0], cats[f]);
    EXPECT_EQ(std::vector<std::int16_t>(row + 1, row + 1 + kRecogFeatureDim),
              AdaptationSpot::pushed[AdaptationSpot::pushed.size() - 3 + f]);
  }
  EXPECT_EQ(spk->numModLists, 0);  // offered once
  EXPECT_EQ(spk->modList, nullptr);
  EXPECT_EQ(r->phraseRecordingCounts[0], 1u);
  EXPECT_EQ(r->rtaPendingPhrase, kNoPhrase);

  // A store that fails fails the pipe and leaves the count.
  ASSERT_EQ(Speaker_removeSubject(spk, 0), 1);
  {
    kvrtest::LogCapture log;
    // The spot switch is still on, so the hook offers phrase 0 again, but subject 0 has been
    // removed and the store has nowhere to put the recording.
    EXPECT_EQ(kvrRecogPipe(session, r, audio.size(), audio.data(), kPipeModeSearch, &state), 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: subject ID 0 not found in speaker object\n"});
  }
  EXPECT_STREQ(kvrGetLastError(session), pipemsg::kPipeStoreRecording);
  EXPECT_EQ(r->phraseRecordingCounts[0], 1u);
  AdaptationSpot::spot = false;
  kvrSessionDestroy(session);
}

}  // namespace
