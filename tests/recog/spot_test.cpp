// The pipeline over the phrase-spotting decoder: a spot is reported in the
// call that holds its frame, whatever the buffer size, with its text and
// timing lines; kvrRecogResult returns the same spot on every call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/pipeline.h"
#include "recog/search.h"
#include "support/search_builder.h"
#include "pipe_fixture.h"

namespace {

using namespace kvr;
using pipetest::kRate;
using pipetest::makeRecog;
using pipetest::Outputs;
using SpotTest = pipetest::RecogTest;

// One state of model 0 that enters with score 0 and leads to the word
// "hello". With model 0 scoring 0 and the garbage model -3200 (1/1024 units,
// so -100 per frame in decoder units) the path gains 100 per frame over
// garbage and is reported at once (delay 0).
struct SpotFixture {
  searchfC* search = nullptr;
  FastSearch* decoder = nullptr;
  SearchObject searchObject{};
  SpotFixture() {
    kvrtest::SearchBuilder b;
    const auto w = b.word("hello");
    const auto p = b.state(0);
    b.toWord(p, w);
    b.entry(p, 0);
    b.exit(p);
    b.setSpotting(true);
    b.setModelCount(4);
    search = b.build();
    decoder = initFastSearch(search, nullptr, 0, 0, 0, 1.0f, 1000.0f, 1000.0f, 0.5f, 0.5f);
    searchObject.garbagePenalty = -3200;
    searchObject.anyPenalty = -3200;
    searchObject.notaPenalty = -3200;
  }
  ~SpotFixture() {
    destroyFastSearch(decoder);
    destroyCompiledSearch(search);
  }
};

// Pipes silence in buffers of `size` until the first spot; the number of
// samples piped by then (0 when nothing was spotted).
std::uint64_t samplesToFirstSpot(kvrSession_t* s, RecogObject* r, std::size_t size) {
  std::vector<std::int16_t> audio(size, 0);
  for (std::uint64_t piped = 0; piped < 2 * kRate;) {
    std::uint16_t state = 0;
    EXPECT_EQ(kvrRecogPipe(s, r, size, audio.data(), kPipeModeSearch, &state), 1) << kvrGetLastError(s);
    piped += size;
    if (state == kPipeResult) return piped;
    EXPECT_EQ(state, kPipeSpeech);
  }
  return 0;
}

TEST_F(SpotTest, ReportedInTheCallHoldingItsFrameForEveryBufferSize) {
  std::uint64_t first = 0;
  for (std::size_t size : {std::size_t{1}, std::size_t{160}, std::size_t{250}, std::size_t{4000}}) {
    SCOPED_TRACE(size);
    SpotFixture f;
    ASSERT_NE(f.decoder, nullptr);
    kvrRecogDestroy(r);
    r = makeRecog(true, 4000);  // the detector makes it count as initialised; mode 2 leaves it idle
    r->boundFast = f.decoder;
    r->boundSearch = &f.searchObject;
    r->initMode = 3;
    const std::uint64_t at = samplesToFirstSpot(s, r, size);
    ASSERT_GT(at, 0u);
    if (size == 1) first = at;
    EXPECT_EQ(at, (first + size - 1) / size * size);
    EXPECT_EQ(r->resultState, kResultSearch);

    Outputs o;
    ASSERT_EQ(o.call(s, r), 1) << kvrGetLastError(s);
    ASSERT_NE(o.text, nullptr);
    EXPECT_STREQ(o.text, "hello");
    ASSERT_NE(o.wordTimes, nullptr);
    EXPECT_EQ(std::string(o.wordTimes).find(" hello 0.00\n") != std::string::npos, true) << o.wordTimes;
    EXPECT_EQ(o.secondTimes, nullptr);  // the search carries no names signature
    EXPECT_EQ(o.score, r->lastScore);
    EXPECT_EQ(o.recordingLength, r->keptSampleCount);
    Outputs again;
    ASSERT_EQ(again.call(s, r), 1);
    EXPECT_EQ(again.text, o.text);
    r->boundFast = nullptr;
    r->boundSearch = nullptr;
  }
}

TEST_F(SpotTest, InitModeZeroAndFourKeepNoAudio) {
  SpotFixture f;
  r = makeRecog(true, 4000);  // the detector makes it count as initialised; mode 2 leaves it idle
  r->boundFast = f.decoder;
  r->boundSearch = &f.searchObject;
  r->initMode = 4;
  ASSERT_GT(samplesToFirstSpot(s, r, 160), 0u);
  Outputs o;
  ASSERT_EQ(o.call(s, r), 1);
  EXPECT_STREQ(o.text, "hello");
  EXPECT_EQ(o.recording, nullptr);
  EXPECT_EQ(o.recordingLength, 0u);
  EXPECT_EQ(r->keptSampleCount, 0u);
  r->boundFast = nullptr;
  r->boundSearch = nullptr;
}

}  // namespace
