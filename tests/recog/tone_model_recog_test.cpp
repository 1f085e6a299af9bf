// The committed tone model (models/tone/acoustic.raw) makes a recogniser: the
// model values, penalties and parts a recogniser takes from the file, and the
// network it holds classifies held-out frames as the acoustic gate demands.
#include <gtest/gtest.h>

#include <string>

#include "kvr.h"
#include "recog/recog.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace {

using namespace kvrtest::tone;

class ToneModelRecogniser : public ::testing::Test {
 protected:
  void SetUp() override { session_ = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(session_); }
  kvrSession_t* session_ = nullptr;
};

TEST_F(ToneModelRecogniser, LoadsWithKvrRecogCreateFromFile) {
  struct Case {
    std::uint64_t bufferSamples;
    std::uint16_t leadInMs;
    std::uint8_t useDetector;
    std::int16_t maxFrames;  // ceil(buffer / 160) + lead-in / 10 + 3
  };
  const Case cases[] = {{480, 65535, 1, 3 + 30 + 3}, {160, 0, 0, 1 + 0 + 3}, {16000, 200, 1, 100 + 20 + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSamples);
    kvrRecog_t* r = kvrRecogCreateFromFile(session_, committedModelPath().c_str(), c.bufferSamples, c.leadInMs,
                                           c.useDetector);
    ASSERT_NE(r, nullptr) << kvrGetLastError(session_);
    const RecogModelInfo* m = r->modelInfo;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->sampleRate, 16000u);
    EXPECT_EQ(m->featDim, 39u);
    EXPECT_EQ(m->wordPenalty, 0.0f);
    EXPECT_EQ(m->earlyLeave, 0.01f);
    EXPECT_EQ(m->defaultSpotParam, 0.05f);
    EXPECT_EQ(m->garbagePenalty, -256);
    EXPECT_EQ(m->anyPenalty, -256);
    EXPECT_EQ(m->notaPenalty, -256);
    EXPECT_EQ(m->numPhrases, 0u);
    ASSERT_NE(m->net, nullptr);
    ASSERT_NE(m->names, nullptr);
    ASSERT_NE(m->featConst, nullptr);
    EXPECT_EQ(m->net->dims[0], 40u);
    EXPECT_EQ(m->net->dims[2], m->names->nBase);
    EXPECT_EQ(m->durModel, nullptr);
    EXPECT_NE(r->runtime, nullptr);
    EXPECT_NE(r->frontEnd, nullptr);
    EXPECT_EQ(r->detector != nullptr, c.useDetector != 0);
    EXPECT_EQ(r->maxFrames, c.maxFrames);
    kvrRecogDestroy(r);
  }
}

// The parts the recogniser took from the file (front-end constants and
// network) classify a held-out stream as the acoustic gate asks.
TEST_F(ToneModelRecogniser, ItsNetworkClassifiesHeldOutFrames) {
  kvrRecog_t* r = kvrRecogCreateFromFile(session_, committedModelPath().c_str(), 480, 0, 0);
  ASSERT_NE(r, nullptr) << kvrGetLastError(session_);
  const FrameSet set = collectFrames(r->modelInfo->featConst, 2023, 0, 2, 20.0, 480);
  const Accuracy acc = classifyFrames(r->modelInfo->net, set, true);
  EXPECT_GT(acc.total(), 3000u);
  EXPECT_GE(acc.overall(), 0.95);
  kvrRecogDestroy(r);
}

}  // namespace
