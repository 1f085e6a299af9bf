#include "support/tone_recog_test.h"

namespace kvrtest {

void ToneRecogTest::SetUp() {
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  s = run.session();
  r = run.recog();
  ASSERT_EQ(kvrRecogInit(s, r, run.search(), RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
}

}  // namespace kvrtest
