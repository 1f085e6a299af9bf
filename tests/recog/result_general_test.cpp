// kvrRecogResult over a general decoder: the first call finishes the
// utterance, further calls walk the N-best list without repeated texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acoustic/names.h"
#include "kvr.h"
#include "recog/generalsearch.h"
#include "recog/pipeline.h"
#include "recog/search.h"
#include "support/names_builder.h"
#include "support/search_builder.h"
#include "pipe_fixture.h"

namespace {

using namespace kvr;
using pipetest::kRate;
using pipetest::makeRecog;
using pipetest::Outputs;

using GeneralResultTest = pipetest::RecogTest;

// General decoder end to end -------------------------------------------------------

// Three parallel paths: W1 W2 over models 0, 1; W1 W2 again over models 2, 3;
// W3 over model 4. Every model scores the same on every frame, so the paths
// end in that order and the N-best list repeats the text W1 W2.
struct NbestFixture {
  nn_descript3* names = kvrtest::makeSampleNames();
  searchfC* search = nullptr;
  GeneralSearch* decoder = nullptr;
  SearchObject searchObject{};
  NbestFixture() {
    kvrtest::SearchBuilder b;
    const auto w1 = b.word("W1"), w2 = b.word("W2"), w3 = b.word("W3");
    const auto a1 = b.state(0), b1 = b.state(1), a2 = b.state(2), b2 = b.state(3), c = b.state(4);
    for (auto [first, second] : {std::pair{a1, b1}, std::pair{a2, b2}}) {
      b.toWord(first, w1);
      b.link(first, second);
      b.toWord(second, w2);
      b.entry(first);
      b.exit(second);
    }
    b.toWord(c, w3);
    b.entry(c);
    b.exit(c);
    b.setModelCount(8);
    b.setNets({0}, {Descript3_crc(names)});
    search = b.build();
    const nn_descript3* list[] = {names};
    decoder = initGeneralSearch(search, list, 0, 3, 0, 1.0f, 500.0f, 1.0f, 1.0f);
  }
  ~NbestFixture() {
    destroyGeneralSearch(decoder);
    destroyCompiledSearch(search);
    Descript3_destroy(names);
  }
};

TEST_F(GeneralResultTest, GeneralSearchWalksTheNbestListWithoutRepeatedTexts) {
  NbestFixture f;
  ASSERT_NE(f.decoder, nullptr);
  r = makeRecog(true);
  r->boundGeneral = f.decoder;
  r->boundSearch = &f.searchObject;
  r->initMode = 2;
  r->keptAudioCap = 10 * kRate;
  const std::int16_t perFrame[5] = {-320, -320, -640, -640, -960};
  for (int m = 0; m < 5; ++m) f.decoder->modelScores[m] = perFrame[m];
  std::vector<std::int16_t> audio(1600, 0);
  std::uint16_t state = 0;
  ASSERT_EQ(kvrRecogPipe(s, r, audio.size(), audio.data(), kPipeModeSearch, &state), 1) << error();
  EXPECT_EQ(state, kPipeSpeech);
  EXPECT_EQ(r->resultState, kResultSearch);

  Outputs first;
  ASSERT_EQ(first.call(s, r), 1) << error();
  ASSERT_NE(first.text, nullptr);
  EXPECT_STREQ(first.text, "W1 W2");
  EXPECT_EQ(r->resultState, kResultDecoded);
  ASSERT_NE(first.wordTimes, nullptr);
  EXPECT_EQ(first.secondTimes, nullptr);  // init mode 2
  EXPECT_EQ(first.recordingLength, 1600u);
  Outputs second;
  ASSERT_EQ(second.call(s, r), 1);
  ASSERT_NE(second.text, nullptr);
  EXPECT_STREQ(second.text, "W3");
  Outputs third;
  ASSERT_EQ(third.call(s, r), 1);
  EXPECT_EQ(third.text, nullptr);
  EXPECT_EQ(third.score, 0.0f);
  EXPECT_EQ(r->numResults, 2);
  r->boundGeneral = nullptr;
  r->boundSearch = nullptr;
}

}  // namespace
