// A recogniser assembled by hand around the real front end and detector, for
// the pipeline and result tests: 10 ms frames at 16 kHz and, when asked, a
// detector with the creation defaults (time-out 5000 ms, trailing silence
// 400 ms, lead-in 300 ms, maximum speech 10000 ms).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "kvr.h"
#include "recog/pipeline.h"
#include "recog/recog.h"

namespace pipetest {

inline constexpr std::uint32_t kRate = 16000;

inline RecogObject* makeRecog(bool detector, std::uint64_t bufferSamples = 4000) {
  using namespace kvr;
  auto* r = DBNew<RecogObject>();
  r->modelInfo = DBNew<RecogModelInfo>();
  MfccParams p{10.0f, 25.0f, kRate, 24, 13, 5};
  r->modelInfo->featConst = Mfcc_buildConstants(&p);
  r->modelInfo->featDim = kRecogFeatureDim;
  r->modelInfo->sampleRate = kRate;
  r->frontEnd = Mfcc_createState(r->modelInfo->featConst);
  r->numSubRecogs = 1;
  r->keepDetectorAverages = r->keepCepstralMean = 1;
  r->delayMs = kPhrasespotDelayAsap;
  r->lastSpotEnd = r->lastSpotStart = -1;
  r->rtaPendingPhrase = kNoPhrase;
  r->bufferSamples = bufferSamples;
  r->leadInMs = detector ? 300 : 0;
  const std::int32_t maxFrames =
      static_cast<std::int32_t>(std::ceil(bufferSamples * 1000.0 / kRate / 10.0)) + r->leadInMs / 10 + 3;
  r->maxFrames = static_cast<std::int16_t>(maxFrames);
  allocFrameBuffers(r, maxFrames);
  if (detector) {
    std::uint32_t error = 0;
    r->detector = SpeechDetector_create(5000, 400, 300, 10000, 60, 100, 39, 60, 1500, &error, 10.0f, 0.4f, 0.0f);
  }
  r->keptAudioCap = 10 * kRate;
  resetSnrTracker(r);
  return r;
}

// Every output of kvrRecogResult, primed with values the call must overwrite.
struct Outputs {
  float score = -7.0f;
  char* text = reinterpret_cast<char*>(1);
  char* wordTimes = reinterpret_cast<char*>(1);
  char* secondTimes = reinterpret_cast<char*>(1);
  std::int16_t* recording = reinterpret_cast<std::int16_t*>(1);
  std::uint64_t recordingLength = 99;
  std::int16_t* speech = reinterpret_cast<std::int16_t*>(1);
  std::uint64_t speechLength = 99;
  int call(kvrSession_t* s, RecogObject* r) {
    return kvrRecogResult(s, r, &score, &text, &wordTimes, &secondTimes, &recording, &recordingLength, &speech,
                          &speechLength);
  }
};

// A session and a recogniser (made by the test) freed after it.
class RecogTest : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override {
    kvrRecogDestroy(r);
    kvrSessionDestroy(s);
  }
  std::string error() const { return kvrGetLastError(s); }
  kvrSession_t* s = nullptr;
  RecogObject* r = nullptr;
};

}  // namespace pipetest
