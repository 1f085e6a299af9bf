// The test fixture of the speaker calls' tests: the tone recogniser on the
// committed model with the committed spotting search "spot-abc.raw" bound in
// mode RECOG_KEEP_WAVE_WORD_PHONEME, so that a spotted phrase keeps its audio,
// words and phones. A fixture that needs more calls its SetUp first:
//
//   struct SpeakerCalls : kvrtest::ToneRecogTest {
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
//       ...
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kvr.h"
#include "support/tone_run.h"

namespace kvrtest {

struct ToneRecogTest : testing::Test {
  tone::ToneRun run;
  kvrSession_t* s = nullptr;
  kvrRecog_t* r = nullptr;
  void SetUp() override;
  std::string error() const { return kvrGetLastError(s); }
  // Pipes a recording (mode 2, 10 ms pieces) until the recogniser reports
  // its phrase and fetches the result, which leaves a spotted phrase in an
  // attached speaker object. False when it spots nothing or another text.
  bool spot(const tone::Stream& st, const char* phrase = "abc");
};

}  // namespace kvrtest
