/*
 * Opens the committed spotting search for a test and pipes recordings through it until the first
 * report, which decides the outcome.
 */
#include "support/tone_recog_test.h"

#include <algorithm>

namespace kvrtest {

void ToneRecogTest::SetUp() {
  ASSERT_TRUE(run.open("spot-abc.raw")) << run.error();
  s = run.session();
  r = run.recog();
  // open() has already bound the search in mode 0; this binds it again in the keeping mode.
  ASSERT_EQ(kvrRecogInit(s, r, run.search(), RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
}

bool ToneRecogTest::spot(const tone::Stream& st, const char* phrase) {
  if (kvrRecogReset(s, r) != 1) return false;
  const std::size_t piece = 160;
  for (std::size_t at = 0; at < st.samples.size(); at += piece) {
    std::uint16_t state = 0;
    const std::size_t n = std::min(piece, st.samples.size() - at);
    if (kvrRecogPipe(s, r, n, st.samples.data() + at, 2, &state) != 1) return false;
    // The first report settles the answer, so samples after it are never piped.
    if (state == 3) {
      char* text = nullptr;
      return kvrRecogResult(s, r, nullptr, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1 &&
             text && std::string(text) == phrase;
    }
  }
  return false;
}

}  // namespace kvrtest
