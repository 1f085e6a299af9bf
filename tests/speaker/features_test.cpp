/*
 * Checks feature extraction from a whole recording, forced alignment of a known phrase, the lookup
 * of tied models and the copying of alignment traces. The larger tests share one tone model, which
 * supplies constants, network and names, and use seeded synthetic recordings whose tone positions
 * are known. Whole-recording rows are first compared with the streaming front end, and the rows an
 * alignment cuts out are then compared with whole-recording rows. Refusal tests start from
 * non-empty outputs, capture the log and require the expected messages and emptied outputs. The
 * last two tests work on small hand-made objects and need no model.
 */
#include "speaker/features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/phoneme_support.h"
#include "support/speaker_support.h"

namespace kvr {
namespace {

using kvrtest::Frames;
using kvrtest::takeRows;
namespace tone = kvrtest::tone;

// EXPECT records a failure, with the loader's reason, but does not stop the caller. That is why
// the tests assert on names() or constants() themselves before they use the model.
const tone::ModelFile& model() {
  std::string why;
  const tone::ModelFile& m = kvrtest::toneModel(&why);
  EXPECT_NE(m.names(), nullptr) << why;
  return m;
}

// Integer division drops any part of a millisecond; the alignment checks absorb that in their
// slack.
std::uint32_t msOf(std::uint32_t sample) { return sample / tone::kSamplesPerMs; }

TEST(WaveFeatures, EqualTheStreamingFrontEndsFramesPlusTheFlushedTail) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.constants());
  const tone::Stream s = kvrtest::abcToneRecording(3);
  const auto n = static_cast<std::uint32_t>(s.samples.size());
  std::uint32_t streamed = 0;
  const std::vector<std::int16_t> want = tone::streamFeatures(m.constants(), s.samples.data(), n, 160, &streamed);
  // Keeps the comparison below from being empty: with no streamed frames, std::equal over an empty
  // range would pass.
  ASSERT_GT(streamed, 100u);

  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  // With a null state the constants alone are enough. The loop further down does the reverse and
  // passes a state with null constants.
  ASSERT_EQ(computeWaveFeatures(nullptr, m.constants(), s.samples.data(), n, &rows, &frames, &dim), 1);
  const Frames own = takeRows(rows, frames, dim);
  // The width is three times the cepstral count; the 39 values per row expected elsewhere for this
  // model mean 13 coefficients.
  EXPECT_EQ(dim, 3u * m.constants()->numCep);
  // The flush releases the frames the streaming front end still holds back.
  const std::uint32_t held = m.constants()->deltaWindow / 2;
  // Must be fatal, because the std::equal that follows reads as many values from own as want holds
  // and has no end iterator to stop it there.
  ASSERT_EQ(own.count, streamed + held);
  // Compares only the streamed prefix. The flushed tail is checked by its count here, not by its
  // values.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), own.values.begin()));

  // A given state gives the same rows, with and without per-frame levels, and
  // is left reset for its next recording.
  mfccdd_ivariable2* state = Mfcc_createState(m.constants());
  // One state serves four calls in a row, two per round. Anything a call left behind in it would
  // alter the rows of the next, so the second round also covers the step from the call with levels
  // back to the one without.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(computeWaveFeatures(state, nullptr, s.samples.data(), n, &rows, &frames, &dim), 1);
    EXPECT_EQ(takeRows(rows, frames, dim).values, own.values) << round;
    std::uint16_t* info = nullptr;
    ASSERT_EQ(computeWaveFeaturesAndFrameInfo(state, s.samples.data(), n, &rows, &frames, &dim, &info), 1);
    EXPECT_EQ(takeRows(rows, frames, dim).values, own.values) << round;

    // The levels are those the front end reports while streaming.
    mfccdd_ivariable2* fresh = Mfcc_createState(m.constants());
    // One contiguous block holds all rows, and ptrs[i] points at value i x dim inside it. The
    // vector must not be resized once the pointers are taken. Widening to size_t keeps the
    // products out of 32-bit arithmetic.
    std::vector<std::int16_t> block(std::size_t{frames} * dim);
    std::vector<std::int16_t*> ptrs(frames);
    for (std::uint32_t i = 0; i < frames; ++i) ptrs[i] = block.data() + std::size_t{i} * dim;
    std::vector<std::int16_t> levels(frames);
    // The whole recording goes in with one call. The returned count has to equal frames, held-back
    // tail included, so that levels and info can be compared entry by entry.
    ASSERT_EQ(Mfcc_processSamples(fresh, s.samples.data(), n, ptrs.data(), frames, levels.data(), 1),
              static_cast<std::int32_t>(frames));
    Mfcc_destroyState(fresh);
    // info is unsigned while the levels are signed, so the cast compares like with like: a stored
    // 65535 is level -1, and without the cast the two would promote to different ints.
    for (std::uint32_t i = 0; i < frames; ++i) EXPECT_EQ(static_cast<std::int16_t>(info[i]), levels[i]) << i;
    // The level array belongs to the caller and is released once per round.
    DBFree(info);
  }
  Mfcc_destroyState(state);
}

TEST(WaveFeatures, FrameInfoNeedsAStateWithConstants) {
  const std::int16_t x[400] = {};
  // Address 1 is a marker that is never dereferenced. Finding null afterwards proves that the call
  // wrote the output, which a null start value could not show.
  std::int16_t** rows = reinterpret_cast<std::int16_t**>(1);
  std::uint32_t frames = 9;
  std::uint16_t dim = 9;
  std::uint16_t* info = reinterpret_cast<std::uint16_t*>(1);
  EXPECT_EQ(computeWaveFeaturesAndFrameInfo(nullptr, x, 400, &rows, &frames, &dim, &info), 0);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(frames, 0u);
  // Value initialisation leaves the state without constants, so this covers a state that exists
  // but cannot be used.
  mfccdd_ivariable2 bare{};
  EXPECT_EQ(computeWaveFeaturesAndFrameInfo(&bare, x, 400, &rows, &frames, &dim, &info), 0);
  // Without a state and without constants to make one.
  kvrtest::LogCapture log;
  EXPECT_EQ(computeWaveFeatures(nullptr, nullptr, x, 400, &rows, &frames, &dim), 0);
  ASSERT_EQ(log.texts().size(), 1u);
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(log.texts()[0].rfind("Error in imfccddInit(", 0), 0u);
  EXPECT_EQ(rows, nullptr);
}

// The alignment of "a b c" puts every phone boundary where the synthesis put
// it, give or take the gap between two tones and a few frames of onset.
TEST(ForcedAlignment, PhoneBoundariesFollowTheSynthesisTruth) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.names());
  for (const std::int16_t optimise : {0, 1}) {
    // One search and decoder align all six recordings, so anything carried over from one alignment
    // would show up in the next.
    kvrtest::ToneAlignSearch fa(m, optimise);
    ASSERT_EQ(fa.result, 1);
    ASSERT_TRUE(fa.search && fa.decoder);
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "optimise " << optimise << " seed " << seed);
      const tone::Stream s = kvrtest::abcToneRecording(seed);
      const std::vector<tone::Tone> tones = kvrtest::phoneTones(s.scene);
      // Fatal because tones[2] is read below.
      ASSERT_EQ(tones.size(), 3u);
      std::int16_t** rows = nullptr;
      std::uint32_t frames = 0, startMs = 0;
      std::uint16_t dim = 0;
      alignTrace *word = nullptr, *phone = nullptr, *level = nullptr;
      ASSERT_EQ(getFeatsFromWaveform(m.constants(), nullptr, m.net(), fa.decoder, kAlignPhrasespot, s.samples.data(),
                                     static_cast<std::uint32_t>(s.samples.size()), &rows, &frames, &dim, &word,
                                     &phone, &level, &startMs),
                1);
      ASSERT_TRUE(rows && word && phone && level);
      const Frames cut = takeRows(rows, frames, dim);

      // Three phones, back to back from frame 0 to the last frame handed out.
      ASSERT_EQ(phone->count, 3u);
      for (std::uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(phone->labelText[i], tone::kClassNames[i]) << i;
      // Frame numbers count from the start of the phrase, not of the recording, and end frames are
      // exclusive: the last end equals the number of rows, and each phone starts on the frame
      // where the previous one ends.
      EXPECT_EQ(phone->startFrame[0], 0u);
      EXPECT_EQ(level->startFrame[0], 0u);
      EXPECT_EQ(level->endFrame[level->count - 1], frames);
      EXPECT_EQ(phone->endFrame[2], frames);
      ASSERT_EQ(word->count, 1u);
      EXPECT_STREQ(word->labelText[0], "abc");

      // In milliseconds of the recording: the phrase starts at tone a, each
      // boundary lies between two tones, the phrase ends with tone c.
      const std::int64_t slack = 20;  // two frames
      // Turns a phrase frame into recording time at 10 ms a frame: with startMs 300, frame 25 is
      // at 300 + 250 = 550 ms. Signed 64-bit values let the slack be subtracted without wrapping
      // below zero.
      auto at = [&](std::uint32_t frame) { return std::int64_t{startMs} + 10 * std::int64_t{frame}; };
      EXPECT_NEAR(std::int64_t{startMs}, msOf(tones[0].start), slack);
      for (std::uint32_t i = 0; i < 2; ++i) {
        // The synthesis leaves a gap between tones, so no single frame is the right boundary. Any
        // point from the end of one tone to the start of the next is accepted, widened by the
        // slack on both sides.
        const std::int64_t end = msOf(tones[i].start + tones[i].length), next = msOf(tones[i + 1].start);
        EXPECT_GE(at(phone->endFrame[i]), end - slack) << i;
        EXPECT_LE(at(phone->endFrame[i]), next + slack) << i;
        EXPECT_EQ(phone->startFrame[i + 1], phone->endFrame[i]) << i;
      }
      EXPECT_NEAR(at(frames), msOf(tones[2].start + tones[2].length), slack);

      // The rows are the recording's own frames from the phrase's first on,
      // every model-level category is a phone's.
      ASSERT_EQ(computeWaveFeatures(nullptr, m.constants(), s.samples.data(),
                                    static_cast<std::uint32_t>(s.samples.size()), &rows, &frames, &dim),
                1);
      // The call above has overwritten rows, frames and dim, so frames now counts the whole
      // recording. Checks on the phrase length have to come before it, and from here on cut.count
      // stands for that length.
      const Frames all = takeRows(rows, frames, dim);
      // Needed for the division below to be exact: a startMs of 300 is row 30, whose values begin
      // at 30 x 39 = 1170.
      ASSERT_EQ(startMs % 10, 0u);
      const std::uint32_t b = startMs / 10;
      // Keeps the comparison inside all.values; a phrase reaching past the recording would be read
      // out of bounds.
      ASSERT_LE(b + cut.count, all.count);
      EXPECT_TRUE(std::equal(cut.values.begin(), cut.values.end(), all.values.begin() + std::size_t{b} * dim));
      for (std::uint32_t i = 0; i < level->count; ++i) EXPECT_LT(level->labelIndex[i], 3u) << i;
      // The three traces belong to the caller and are created anew for each seed.
      for (alignTrace* l : {word, phone, level}) alignTrace_destroy(l);
    }
  }
}

TEST(ForcedAlignment, AStandardSearchRunsButHandsOutNothing) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.names());
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.search);
  // Works on a clone because fa still holds the original search; the clone is destroyed separately
  // at the end.
  searchfC* general = cloneCompiledSearch(fa.search);
  DBFreeAndNull(general->entryScores);
  // The entry score count decides the kind of search: nonzero is reported as search flag 1
  // (phrasespot), zero as flag 0 (standard). Without this change kAlignStandard would be refused.
  general->entryScoreCount = 0;
  const nn_descript3* names[1] = {m.names()};
  FastSearch* d = initFastSearch(general, names, 7, 0, 100, 1.0f, 1000.0f, 1000.0f, 1.0f, 1.0f);
  ASSERT_TRUE(d);
  const tone::Stream s = kvrtest::abcToneRecording(2);
  std::int16_t** rows = reinterpret_cast<std::int16_t**>(1);
  std::uint32_t frames = 0, startMs = 7;
  std::uint16_t dim = 0;
  alignTrace *word = nullptr, *phone = nullptr, *level = nullptr;
  EXPECT_EQ(getFeatsFromWaveform(m.constants(), nullptr, m.net(), d, kAlignStandard, s.samples.data(),
                                 static_cast<std::uint32_t>(s.samples.size()), &rows, &frames, &dim, &word, &phone,
                                 &level, &startMs),
            1);
  EXPECT_EQ(rows, nullptr);
  // Success does not imply rows here: frame count and width are reported although rows is null. A
  // caller has to test the pointer, not just the result.
  EXPECT_GT(frames, 190u);
  EXPECT_EQ(dim, 39);
  EXPECT_EQ(word, nullptr);
  EXPECT_EQ(level, nullptr);
  EXPECT_EQ(startMs, 0u);
  // The decoder goes first, while the search it refers to still exists.
  destroyFastSearch(d);
  destroyCompiledSearch(general);
}

// Every refusal of the waveform alignment and of the search build, with its
// line and result; every output stays empty.
TEST(ForcedAlignment, RefusalsAreLoggedAndLeaveNothing) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.names());
  kvrtest::ToneAlignSearch fa(m);
  ASSERT_TRUE(fa.decoder);
  // This and the altered structs below are shallow copies that share their remaining pointers with
  // the originals. They are never passed to a destroy function, which would free the shared blocks
  // a second time.
  FastSearch noSearch = *fa.decoder;
  noSearch.search = nullptr;
  searchfC twoNets = *fa.search;
  twoNets.netCount = 2;
  FastSearch twoNetDecoder = *fa.decoder;
  twoNetDecoder.search = &twoNets;
  nn_cnnC wide = *m.net();
  // dims[2] is the output count. The unaltered network is accepted with its 40 inputs, so the
  // refusal comes from the outputs alone: they must stay below the category count, and 7 outputs
  // against 7 categories is already one too many.
  wide.dims[2] = static_cast<std::uint16_t>(fa.search->modelCount);
  const std::int16_t x[1600] = {};
  // Each row spoils one argument of an otherwise valid call. The result has its own field because
  // an empty recording returns kWaveEmpty rather than 0.
  struct Case {
    const char* what;
    const mfccdd_iconstant5* constants;
    const nn_cnnC* net;
    const FastSearch* decoder;
    std::int16_t type;
    const std::int16_t* samples;
    std::uint32_t n;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"constants", nullptr, m.net(), fa.decoder, 2, x, 1600, 0,
       "Error: getFeatsFromWaveform() called with NULL featObC\n"},
      {"network", m.constants(), nullptr, fa.decoder, 2, x, 1600, 0,
       "Error: getFeatsFromWaveform() called with NULL nnc\n"},
      {"decoder", m.constants(), m.net(), nullptr, 2, x, 1600, 0,
       "Error: called getFeatsFromWaveform with NULL search object\n"},
      {"search", m.constants(), m.net(), &noSearch, 2, x, 1600, 0,
       "Error: called getFeatsFromWaveform with NULL search ROM obj.\n"},
      {"type", m.constants(), m.net(), fa.decoder, 3, x, 1600, 0,
       "Error: searchType should be 2 (phrasespot) or 1 (standard)\n"},
      {"standard on spotting", m.constants(), m.net(), fa.decoder, 1, x, 1600, 0,
       "Error: specified 'standard' search, but search flag = 1\n"},
      {"samples", m.constants(), m.net(), fa.decoder, 2, nullptr, 1600, 0,
       "Error: getFeatsFromWaveform() called with NULL wav\n"},
      {"zero samples", m.constants(), m.net(), fa.decoder, 2, x, 0, kWaveEmpty,
       "Warning: getFeatsFromWaveform() called with zero-length wav\n"},
      {"networks", m.constants(), m.net(), &twoNetDecoder, 2, x, 1600, 0,
       "Error: number of acoustic models, 2, not equal to 1\n"},
      {"outputs past the row", m.constants(), &wide, fa.decoder, 2, x, 1600, 0,
       "Error: network of 40 inputs and 7 outputs does not fit 39 features and 7 categories\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::LogCapture log;
    std::int16_t** rows = reinterpret_cast<std::int16_t**>(1);
    std::uint32_t frames = 5, startMs = 5;
    std::uint16_t dim = 5;
    alignTrace* word = reinterpret_cast<alignTrace*>(1);
    // Null is passed for phone and level, so a refusal must also cope with outputs the caller did
    // not request.
    EXPECT_EQ(getFeatsFromWaveform(c.constants, nullptr, c.net, c.decoder, c.type, c.samples, c.n, &rows, &frames,
                                   &dim, &word, nullptr, nullptr, &startMs),
              c.result);
    // Comparing the whole list means exactly one message: the first failed check ends the call.
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(word, nullptr);
    // All three start at 5 and are unsigned, so a single one left untouched makes the sum nonzero.
    EXPECT_EQ(frames + dim + startMs, 0u);
  }

  // A spotting type on a standard search.
  searchfC general = *fa.search;
  // Clearing the count is enough to make this a standard search; the score array stays shared with
  // fa.search and is not freed.
  general.entryScoreCount = 0;
  FastSearch generalDecoder = *fa.decoder;
  generalDecoder.search = &general;
  kvrtest::LogCapture log;
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  EXPECT_EQ(getFeatsFromWaveform(m.constants(), nullptr, m.net(), &generalDecoder, 2, x, 1600, &rows, &frames, &dim,
                                 nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error: specified 'phrasespot' search, but search flag = 0\n"});
}

TEST(ForcedAlignSearch, RefusalsFreeWhatTheArgumentsHeld) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.names());
  struct Case {
    const char* word;
    const char* pronunciation;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abc", "a b x",
       {"Error when compiling word 'abc', pronun 'a b x'\n", "Error message = 'undefined token: \"x\"'\n"}},
      {"$nope", "a b c", {"Error message = 'undefined variable \"$nope\" in grammar.'\n"}},
      {nullptr, "a b c", {"Error: buildForcedAlignSearch() called with NULL argument\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pronunciation);
    // Built afresh for each case, since a refusal empties it. It also comes before the log
    // capture, so that messages from this build cannot mix with those of the refusal.
    kvrtest::ToneAlignSearch held(m);
    ASSERT_TRUE(held.search && held.decoder);
    kvrtest::LogCapture log;
    EXPECT_EQ(buildForcedAlignSearch(c.word, c.pronunciation, m.names(), 100, 0, &held.search, &held.decoder, 0, 10.0f,
                                     1.0f, 1.0f),
              0);
    EXPECT_EQ(log.texts(), c.lines);
    // The old search and decoder do not survive a failed rebuild, not even when the word is null,
    // so a caller cannot fall back on them.
    EXPECT_EQ(held.search, nullptr);
    EXPECT_EQ(held.decoder, nullptr);
  }
}

// A pronunciation whose state graph has no small deterministic form (up to
// 18 optional phones, then "a", then 18 more: which "a" is the fixed one
// stays open for 18 phones): built without the enrollment optimisation, it
// becomes a search; with it, determinisation stops at its bound and the
// build fails, the arguments left empty.
TEST(ForcedAlignSearch, AnOptimisationStoppedAtTheGrowthBoundBuildsNoSearch) {
  const tone::ModelFile& m = model();
  ASSERT_TRUE(m.names());
  // After the first 18 phones a deterministic graph must tell apart all 2^18 = 262144 sequences of
  // a and b, because each position could still turn out to be the fixed "a". The undetermined
  // graph grows only with the length of the text.
  std::string pronunciation;
  for (int i = 0; i < 18; ++i) pronunciation += "[a|b] ";
  pronunciation += "a";
  for (int i = 0; i < 18; ++i) pronunciation += " (a|b)";
  kvrtest::ToneAlignSearch plain(m, 0, pronunciation.c_str());
  // Shows that the pronunciation itself compiles, so the failure below can only come from the
  // optimisation flag, 1 there and 0 here.
  EXPECT_EQ(plain.result, 1);
  EXPECT_TRUE(plain.search && plain.decoder);
  kvrtest::ToneAlignSearch held(m);
  ASSERT_TRUE(held.search && held.decoder);
  kvrtest::LogCapture log;
  EXPECT_EQ(buildForcedAlignSearch("abc", pronunciation.c_str(), m.names(), 100, 0, &held.search, &held.decoder, 1,
                                   10.0f, 1.0f, 1.0f),
            0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Error creating search\n"});
  EXPECT_EQ(held.search, nullptr);
  EXPECT_EQ(held.decoder, nullptr);
}

TEST(ResolveModel, BaseModelsStayTiedModelsTakeTheirSource) {
  // Tied ids follow the base ids, so id 4 reads sources[0] and gives 1, while id 5 reads
  // sources[1] = 5, which is not below nBase and is refused. Id 6 would need entry 6 - 4 = 2 of a
  // table of two.
  std::uint16_t sources[2] = {1, 5};
  nn_descript3 names{};
  names.nBase = 4;
  names.nTied = 2;
  names.tiedSource = sources;
  struct Case {
    std::uint16_t id, want;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {3, 3, nullptr},
      {4, 1, nullptr},
      {65535, 65535, nullptr},
      {5, 65535, "ERROR in resolveModel: 5 >= 4\n"},        // a tied model whose source is tied
      {6, 65535, "ERROR in resolveModel: 6 - 4 >= 2\n"},    // past the tied models
  };
  for (const Case& c : cases) {
    kvrtest::LogCapture log;
    EXPECT_EQ(resolveModel(c.id, &names), c.want) << c.id;
    // 65535 is both the value passed through silently and the result of a failure, so only the log
    // tells the two apart. A null line therefore demands an empty log.
    EXPECT_EQ(log.texts(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.id;
  }
  EXPECT_EQ(resolveModel(0, nullptr), 65535);
}

TEST(AlignTraceCopy, DeepCopiesWithTheFrameOffset) {
  alignTrace* level = alignTrace_create(2, true);
  level->score = -77;
  level->finalScore = 12;
  level->avgPosterior = 0.25;
  // With the offset of 10 used below, the last end becomes 65530 + 10 = 65540, beyond 16 bits;
  // wrapping would give 4, a segment ending before it starts.
  const std::uint16_t starts[2] = {0, 5}, ends[2] = {5, 65530};
  for (std::uint32_t i = 0; i < 2; ++i) {
    level->startFrame[i] = starts[i];
    level->endFrame[i] = ends[i];
    // The cast comes before the multiplication because i is unsigned: -10 times an unsigned value
    // would be computed modulo 2^32.
    level->scores[i] = -10 * static_cast<std::int32_t>(i + 1);
    level->states[i] = static_cast<std::uint16_t>(40 + i);
    level->labelIndex[i] = static_cast<std::uint16_t>(i + 2);
  }
  // Only segment 0 gets a text, so the copy is checked for a label that is present and for one
  // that is null.
  alignTrace_setLabelText(level, 0, "a");
  alignTrace* copy = alignTrace_copy(level, 10);
  ASSERT_TRUE(copy);
  // Changing the source after the copy shows that the copy holds its own text and not a pointer to
  // this one.
  alignTrace_setLabelText(level, 0, "changed");
  EXPECT_EQ(copy->count, 2u);
  EXPECT_EQ(copy->score, -77);
  EXPECT_EQ(copy->finalScore, 12);
  EXPECT_EQ(copy->avgPosterior, 0.25);
  EXPECT_EQ(copy->startFrame[0], 10);
  EXPECT_EQ(copy->startFrame[1], 15);
  EXPECT_EQ(copy->endFrame[0], 15);
  EXPECT_EQ(copy->endFrame[1], 65535);  // saturated, not wrapped
  EXPECT_EQ(copy->scores[1], -20);
  EXPECT_EQ(copy->states[1], 41);
  EXPECT_EQ(copy->labelIndex[1], 3);
  EXPECT_STREQ(copy->labelText[0], "a");
  EXPECT_EQ(copy->labelText[1], nullptr);
  alignTrace_destroy(copy);

  // An offset of 65535 is refused outright with null, whereas smaller offsets saturate the single
  // frame numbers.
  EXPECT_EQ(alignTrace_copy(level, 65535), nullptr);
  EXPECT_EQ(alignTrace_copy(nullptr, 0), nullptr);
  alignTrace_destroy(level);

  // No segments: an all-zero level, not even the score is copied.
  alignTrace* empty = alignTrace_create(0, false);
  empty->score = 99;
  alignTrace* zero = alignTrace_copy(empty, 3);
  ASSERT_TRUE(zero);
  const alignTrace blank{};
  // A byte comparison covers every field at once, pointers included, so a field later added to
  // alignTrace is checked as well.
  EXPECT_EQ(std::memcmp(zero, &blank, sizeof blank), 0);
  alignTrace_destroy(zero);
  alignTrace_destroy(empty);
  alignTrace_destroy(nullptr);
}

}  // namespace
}  // namespace kvr
