// Configuration keys of recognisers, searches and phrase spotting: every key
// set and read back, every refusal with its exact text, the conversions into
// the engine's units, and that settings reach the decoders.
#include "recog/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "acoustic/detector.h"
#include "core/heap.h"
#include "core/ring.h"
#include "kvr.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/base/checkparams.h"
#include "support/model_builder.h"
#include "support/search_builder.h"

namespace kvr {
namespace {

using kvrtest::MemoryStream;
using kvrtest::SearchBuilder;

// Doubles as refused input and as the starting value of Get outputs. NaN compares unequal to
// everything, so a Get that reports success without writing its output fails the EXPECT_FLOAT_EQ
// that follows.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// These 100 frames are the first term of the maxFrames sums checked below, as in 100 + 30 + 3 with
// the default 300 ms lead-in.
constexpr std::uint64_t kBufferSamples = 16000;  // 100 frames of 10 ms at 16 kHz

// Builds a recogniser from the standard test model held in memory. The bytes and the stream are
// locals that die on return, so creation has to finish reading the model within the call. A NULL
// result is passed on, and callers assert on it while the session still holds the error text.
RecogObject* makeRecog(kvrSession_t* s, std::uint8_t useDetector = 1, std::uint64_t bufferSamples = kBufferSamples) {
  const kvrtest::ByteVec bytes = kvrtest::standardModel().bytes();
  MemoryStream m{bytes.data(), bytes.size()};
  return kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, bufferSamples, 65535, useDetector);
}

// A spotting search of two entry states (scores -100 and -200) leading to
// one word, and its phrase-spotting decoder, wrapped in a search object made
// for the recogniser.
struct SpotSearchShape {
  // The lower score, -200, decides the floor checks: an offset or an absolute beam is refused as
  // soon as this entry no longer lies above the floor.
  std::int16_t entryA = -100, entryB = -200;
  // The default starts the decoder in early-decision mode, which is why DelayReachesTheDecoder
  // finds a bias table before it has set any delay.
  std::uint16_t delayMs = kPhrasespotDelayAsap;
};

// Both states can be entered, but only c leads to the word and the exit, so a path entering at a
// goes through c. The shape's delayMs plays no part here; makeSpotSearch passes it to
// initFastSearch.
searchfC* buildSpotSearch(const SpotSearchShape& shape) {
  SearchBuilder b;
  const auto a = b.state(0, 1, 5), c = b.state(1, 1, 5);
  b.link(a, c);
  b.toWord(c, b.word("yes"));
  b.entry(a, shape.entryA);
  b.entry(c, shape.entryB);
  b.exit(c);
  b.setSpotting(true);
  b.setModelCount(15);
  return b.build();
}

// A general search over one or two words with their own exits.
searchfC* buildGeneralSearch(const RecogObject* r, bool twoExits) {
  SearchBuilder b;
  const auto a = b.state(0, 1, 5), c = b.state(1, 1, 5);
  b.link(a, c);
  b.toWord(c, b.word("yes"));
  b.entry(a);
  b.exit(c);
  // The second branch ends in an exit of its own, which gives the search two final states. That is
  // the shape REC_EARLYSTOP_NBEST has to refuse.
  if (twoExits) {
    const auto d = b.state(2, 1, 5);
    b.link(a, d);
    b.toWord(d, b.word("no"));
    b.exit(d);
  }
  b.setModelCount(15);
  b.setNets({0}, {0});
  searchfC* s = b.build();
  // The names come from the recogniser's own model and are the same ones makeGeneralSearch gives
  // to initGeneralSearch. The checksum is refreshed on the finished search, so this step has to
  // come after build().
  const nn_descript3* names[] = {r->modelInfo->names};
  EXPECT_EQ(refreshSearchNamesCrc(s, names, 1), 1);
  return s;
}

// Makes a search object without a decoder, starting at the model's three base penalties, the
// values that the weight keys read as 0.5. The caller owns the object and may attach a fast or a
// general decoder; SearchWithoutDecoder uses it bare.
SearchObject* wrapSearch(const RecogObject* r) {
  auto* obj = DBNew<SearchObject>();
  obj->garbagePenalty = r->modelInfo->garbagePenalty;
  obj->anyPenalty = r->modelInfo->anyPenalty;
  obj->notaPenalty = r->modelInfo->notaPenalty;
  return obj;
}

// Adds a phrase-spotting decoder to a wrapped search. The decoder keeps its own copy of the entry
// scores next to those of the search it was built from, and the paramA tests measure the
// difference between the two.
SearchObject* makeSpotSearch(const RecogObject* r, const SpotSearchShape& shape = {}) {
  SearchObject* obj = wrapSearch(r);
  obj->fast = initFastSearch(buildSpotSearch(shape), nullptr, 0, 0, shape.delayMs, 1.0f, 1000.0f, 1000.0f,
                             r->modelInfo->earlyLeave, 0.05f);
  // A fatal ASSERT works only in a function returning void, so a missing decoder is reported here
  // and the object is still returned.
  EXPECT_NE(obj->fast, nullptr);
  return obj;
}

// Adds a general decoder to a wrapped search. The arguments nbest and twoExits exist for the
// early-stop test, which needs one search that breaks each of its two conditions; the defaults
// satisfy both.
SearchObject* makeGeneralSearch(const RecogObject* r, std::uint16_t nbest = 1, bool twoExits = false) {
  SearchObject* obj = wrapSearch(r);
  const nn_descript3* names[] = {r->modelInfo->names};
  obj->general = initGeneralSearch(buildGeneralSearch(r, twoExits), names, 0, nbest, 0, 1.0f, 500.0f,
                                   r->modelInfo->earlyLeave, r->modelInfo->defaultSpotParam);
  EXPECT_NE(obj->general, nullptr);
  return obj;
}

// Ends the life of an object from wrapSearch or the two makers, together with its decoder. A
// recogniser's boundGeneral only borrows that decoder, so tests clear it before they call this.
void destroySearch(SearchObject* obj) { kvrSearchDestroy(obj); }

// One row of a set-and-read table: the value given to the Set and the value the Get must then
// report. Tables that only read, such as the one of creation defaults, leave the set column at 0.
struct RoundTrip {
  std::uint32_t key;
  float set;
  float got;
};

// Fixture with one session and one recogniser with a detector, both new for each test, so a
// setting made by one test cannot reach another. Tests may hang their own phoneme search or
// general decoder on the recogniser, which does not own them.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    ASSERT_NE(session_, nullptr);
    recog_ = makeRecog(session_);
    ASSERT_NE(recog_, nullptr) << kvrGetLastError(session_);
  }
  // Both pointers may still refer to a test's local variable or to a decoder owned by a search
  // object, for instance when a failed ASSERT left the body early. They are cleared first so that
  // destroying the recogniser cannot reach them. The session goes last.
  void TearDown() override {
    recog_->phonemeSearch = nullptr;
    recog_->boundGeneral = nullptr;
    kvrRecogDestroy(recog_);
    kvrSessionDestroy(session_);
  }
  // Returns a std::string, so the EXPECT_EQ checks on error texts compare characters and not
  // pointers.
  std::string error() const { return kvrGetLastError(session_); }
  // Reads a key that has to be readable. A failed Get is reported with the key and the session's
  // text, and the NaN it then returns fails the caller's comparison as well.
  float get(std::uint32_t key) {
    float v = kNaN;
    EXPECT_EQ(kvrRecogConfigGet(session_, recog_, key, &v), 1) << "key " << key << ": " << error();
    return v;
  }
  // Each row's Set must succeed and its Get read `got`.
  template <std::size_t N>
  void setAndReadBack(const RoundTrip (&rows)[N]) {
    // Rows run in order on one recogniser and nothing is undone between them, so a row can rely on
    // the value an earlier one left. A failed ASSERT ends this helper only; the calling test goes
    // on after it.
    for (const RoundTrip& row : rows) {
      SCOPED_TRACE(testing::Message() << "key " << row.key << " set " << row.set);
      ASSERT_EQ(kvrRecogConfigSet(session_, recog_, row.key, row.set), 1) << error();
      EXPECT_FLOAT_EQ(get(row.key), row.got);
    }
  }
  // A set that must be refused with `text` and leave the value read back as it was.
  void expectRefused(std::uint32_t key, float value, const char* text) {
    // Clearing the text first makes sure that the message compared below comes from this call and
    // not from an earlier refusal. Checking that the stored value survived is left to the callers,
    // which read it before and after.
    kvrResetLastError(session_);
    EXPECT_EQ(kvrRecogConfigSet(session_, recog_, key, value), 0) << "key " << key;
    EXPECT_EQ(error(), text) << "key " << key;
  }

  kvrSession_t* session_ = nullptr;
  RecogObject* recog_ = nullptr;
};

// ---------------------------------------------------------------------------
// Recogniser keys

// Set, then Get: the value read back is the value as stored, after the key's
// conversion (rounding to frames, toward zero, saturation).
TEST_F(ConfigTest, RecogKeysConvertTheirValues) {
  // A duration passes two conversions: the float is cut to whole milliseconds, then rounded to
  // frames. So 3004.9 becomes 3004 ms, 300.4 frames, 300 frames and reads 3000, while 3005 becomes
  // 300.5 frames, 301 frames and reads 3010. Keys repeat so that a new value has to replace the
  // previous one, in both directions for the switches.
  const RoundTrip rows[] = {
      // Detector durations become whole 10 ms frames, rounded; reading gives ms.
      {REC_NO_SPEECH_TIMEOUT, 3000.0f, 3000.0f},
      {REC_NO_SPEECH_TIMEOUT, 3004.9f, 3000.0f},  // toward zero to 3004 ms, then 300.4 frames round to 300
      {REC_NO_SPEECH_TIMEOUT, 3005.0f, 3010.0f},  // 300.5 frames round up
      {REC_MIN_SPEECH, 0.0f, 0.0f},
      {REC_MIN_SPEECH, -7.0f, 0.0f},              // negative saturates to 0
      {REC_START_THRESHOLD, 0.55f, 0.55f},
      {REC_SPEECH_THRESHOLD, -1.25f, -1.25f},
      {REC_LEVEL_DIFFERENCE, 0.0f, 0.0f},
      {REC_LEVEL_DIFFERENCE, 0.25f, 1.0f},
      {REC_HOLD_OFF, 55.0f, 60.0f},               // 5.5 frames round to 6
      {REC_FAST_LEVEL, 1234.0f, 1234.0f},
      {REC_FAST_LEVEL, 99.9f, 99.0f},             // the 16-bit level, toward zero
      {REC_BACKGROUND_LEVEL, 32767.0f, 32767.0f},
      {REC_KEEP_SDET_AVERAGES, 0.0f, 0.0f},
      {REC_KEEP_SDET_AVERAGES, -3.0f, 1.0f},
      {REC_KEEP_CEP_MEAN, 0.0f, 0.0f},
      {REC_KEEP_CEP_MEAN, 7.0f, 1.0f},
      {REC_SKIP_FE_RESET, 0.5f, 1.0f},
      {REC_SKIP_FE_RESET, 0.0f, 0.0f},
      {REC_EPQ_ENABLE, 0.5f, 1.0f},
      {REC_EPQ_ENABLE, -1.0f, 0.0f},              // only a positive value enables
      {REC_EPQ_ENABLE, 0.0f, 0.0f},
      {REC_SV_ADJUST_METHOD, 2.9f, 2.0f},
      {REC_SV_ADJUST_METHOD, -2.9f, -2.0f},
      {REC_SV_ADJUST_METHOD, 1e10f, 2147483647.0f},  // saturates
      {REC_PARAMA_ADJUST_METHOD, 0.99f, 0.0f},
  };
  setAndReadBack(rows);
}

// What each key reads on a new recogniser: the creation defaults.
TEST_F(ConfigTest, RecogKeysReadTheCreationDefaults) {
  // The read-only keys, the two level keys and the phoneme key are left out. REC_EARLYSTOP_NBEST
  // is in, since it reads 0 even with no general search bound, although setting it is refused in
  // that state.
  const RoundTrip rows[] = {
      {REC_NO_SPEECH_TIMEOUT, 0, 5000.0f}, {REC_TRAILING_SILENCE, 0, 400.0f}, {REC_MAX_SPEECH, 0, 10000.0f},
      {REC_MIN_SPEECH, 0, 100.0f},         {REC_START_THRESHOLD, 0, 0.4f},    {REC_SPEECH_THRESHOLD, 0, 0.0f},
      {REC_FAST_LENGTH, 0, 60.0f},         {REC_BACKGROUND_LENGTH, 0, 1500.0f}, {REC_BACKOFF, 0, 300.0f},
      {REC_ONSET, 0, 60.0f},               {REC_LEVEL_DIFFERENCE, 0, 1.0f},   {REC_HOLD_OFF, 0, 0.0f},
      {REC_KEEP_SDET_AVERAGES, 0, 1.0f},   {REC_KEEP_CEP_MEAN, 0, 1.0f},      {REC_SKIP_FE_RESET, 0, 0.0f},
      {REC_EPQ_ENABLE, 0, 0.0f},           {REC_EPQ_MIN, 0, -5.0f},           {REC_SV_ADJUST_METHOD, 0, 1.0f},
      {REC_SV_ADJUST1, 0, -4096.0f},       {REC_SV_ADJUST2, 0, 0.0f},         {REC_SV_ADJUST3, 0, 4096.0f},
      {REC_SV_ADJUST4, 0, 0.0f},           {REC_PARAMA_ADJUST_METHOD, 0, 1.0f}, {REC_PARAMA_ADJUST1, 0, -4096.0f},
      {REC_PARAMA_ADJUST2, 0, -4096.0f},   {REC_PARAMA_ADJUST3, 0, 0.0f},     {REC_PARAMA_ADJUST4, 0, 0.0f},
      {REC_CHECK_ENERGY_MIN, 0, 30.0f},    {REC_CHECK_ENERGY_STD_DEV, 0, 2.5f}, {REC_CHECK_SIL_BEG_MSEC, 0, 180.0f},
      {REC_CHECK_SIL_END_MSEC, 0, 180.0f}, {REC_CHECK_SNR, 0, 7.0f},          {REC_CHECK_SCORE_DIFF, 0, 50.0f},
      {REC_CHECK_CLIPPING_PERCENT, 0, 0.01f}, {REC_CHECK_CLIPPING_MSEC, 0, 0.2f},
      {REC_CHECK_POOR_RECORDINGS, 0, -150.0f}, {REC_CHECK_SPOT, 0, 0.0f},     {REC_CHECK_VOWEL_DUR, 0, 150.0f},
      {REC_EARLYSTOP_NBEST, 0, 0.0f},
  };
  // EXPECT keeps the loop going, so one changed default does not hide others further down the
  // table.
  for (const RoundTrip& row : rows) EXPECT_FLOAT_EQ(get(row.key), row.got) << "key " << row.key;
}

// ---------------------------------------------------------------------------
// Every key of the three families, in one table: the Set's result and text,
// the field it stores (in the engine's units) and the value a Get reads back.
// Rows run in order on one recogniser (10 ms frames, 16 kHz, init mode 3) with
// a phoneme search attached, a bound single-best general search and a
// phrase-spotting search (entry scores -100 and -200, early decision).

enum class Family { kRecog, kSearch, kSpot };

// The objects a row's STORED expression may look into. The pointers are borrowed from the test
// body, which keeps the objects alive until the table has run.
struct KeyEnv {
  RecogObject* r;
  SearchObject* general;
  SearchObject* spot;
  PhonemeSearch* phonemes;
};

using StoredFn = double (*)(const KeyEnv&);

// One step of the table. The stored field and the read-back are checked after refused Sets too, so
// a refused row repeats the values the previous row left. A row with an unknown key must give a
// refusal text, because the text expected from the Get is derived from it; its readBack is not
// used.
struct KeyRow {
  Family family;
  std::uint32_t key;
  float set;
  const char* refusal;  // NULL: the Set succeeds
  StoredFn stored;      // NULL: the key stores no field of its own
  double storedValue;
  float readBack;
};

// The unary plus turns the captureless lambda into a plain function pointer, which StoredFn needs.
// Every field is widened to double, so the table can mix integer and float fields; the fractions
// used for float fields, such as 0.25 or 0.75, are exact in binary.
#define STORED(expr) +[](const KeyEnv& e) -> double { return (expr); }

// Order matters. The refused PS_ABSBEAM row expects the -16000 of the row above it, 500 x 32. It
// asks for a floor of -32, but the entries stand at -88 and -188 after the paramA offset of 12, so
// neither lies above it. PS_SEQ_SAMPLES reads 0 only because earlier rows have made the ring and
// switched on the tolerance for a missing spot.
const KeyRow kEveryKey[] = {
    {Family::kRecog, REC_NO_SPEECH_TIMEOUT, 2500, nullptr, STORED(e.r->detector->noSpeechTimeout), 250, 2500},
    {Family::kRecog, REC_TRAILING_SILENCE, 300, nullptr, STORED(e.r->detector->trailingSilence), 30, 300},
    {Family::kRecog, REC_MAX_SPEECH, 8000, nullptr, STORED(e.r->detector->maxSpeech), 800, 8000},
    {Family::kRecog, REC_MIN_SPEECH, 150, nullptr, STORED(e.r->detector->minSpeech), 15, 150},
    {Family::kRecog, REC_START_THRESHOLD, 0.25f, nullptr, STORED(e.r->detector->startThreshold), 250, 0.25f},
    {Family::kRecog, REC_SPEECH_THRESHOLD, -0.5f, nullptr, STORED(e.r->detector->speechThreshold), -500, -0.5f},
    {Family::kRecog, REC_FAST_LENGTH, 40, nullptr, STORED(e.r->detector->fastLength), 4, 40},
    {Family::kRecog, REC_BACKGROUND_LENGTH, 1000, nullptr, STORED(e.r->detector->backgroundLength), 100, 1000},
    {Family::kRecog, REC_BACKOFF, 200, nullptr, STORED(e.r->maxFrames), 100 + 20 + 3, 200},
    {Family::kRecog, REC_ONSET, 50, nullptr, STORED(e.r->detector->onset), 5, 50},
    {Family::kRecog, REC_LEVEL_DIFFERENCE, 0, nullptr, STORED(e.r->detector->useDifference), 0, 0},
    {Family::kRecog, REC_HOLD_OFF, 30, nullptr, STORED(e.r->detector->holdOff), 3, 30},
    {Family::kRecog, REC_FAST_LEVEL, 500, nullptr, STORED(e.r->detector->fastLevel), 500, 500},
    {Family::kRecog, REC_FAST_LEVEL, 32768, "kvrRecogConfigSet failed: value must be -32768..32767",
     STORED(e.r->detector->fastLevel), 500, 500},
    {Family::kRecog, REC_BACKGROUND_LEVEL, 700, nullptr, STORED(e.r->detector->backgroundLevel), 700, 700},
    {Family::kRecog, REC_BACKGROUND_LEVEL, -32769, "kvrRecogConfigSet failed: value must be -32768..32767",
     STORED(e.r->detector->backgroundLevel), 700, 700},
    {Family::kRecog, REC_KEEP_SDET_AVERAGES, 0, nullptr, STORED(e.r->keepDetectorAverages), 0, 0},
    {Family::kRecog, REC_KEEP_CEP_MEAN, 0, nullptr, STORED(e.r->keepCepstralMean), 0, 0},
    {Family::kRecog, REC_SKIP_FE_RESET, 2, nullptr, STORED(e.r->skipFrontEndReset), 1, 1},
    {Family::kRecog, REC_EPQ_ENABLE, 1, nullptr, STORED(e.r->epqEnabled), 1, 1},
    {Family::kRecog, REC_EPQ_MIN, -2, nullptr, STORED(e.r->epqMin), -2, -2},
    {Family::kRecog, REC_EPQ_SCORE, 5, "kvrRecogConfigSet failed: REC_EPQ_SCORE is read-only.",
     STORED(e.r->lastSnr), 1024, 1024},
    {Family::kRecog, REC_EPQ_NOISE, 5, "kvrRecogConfigSet failed: REC_EPQ_NOISE is read-only.",
     STORED(e.r->noiseLevel), -1, -1},
    {Family::kRecog, REC_SV_ADJUST_METHOD, 3.7f, nullptr, STORED(e.r->svAdjustMethod), 3, 3},
    {Family::kRecog, REC_SV_ADJUST1, 11, nullptr, STORED(e.r->svAdjust[0]), 11, 11},
    {Family::kRecog, REC_SV_ADJUST2, 0.5f, nullptr, STORED(e.r->svAdjust[1]), 0.5, 0.5f},
    {Family::kRecog, REC_SV_ADJUST3, 30, nullptr, STORED(e.r->svAdjust[2]), 30, 30},
    {Family::kRecog, REC_SV_ADJUST4, 0.25f, nullptr, STORED(e.r->svAdjust[3]), 0.25, 0.25f},
    {Family::kRecog, REC_PARAMA_ADJUST_METHOD, -1.5f, nullptr, STORED(e.r->paramAAdjustMethod), -1, -1},
    {Family::kRecog, REC_PARAMA_ADJUST1, 50, nullptr, STORED(e.r->paramAAdjust[0]), 50, 50},
    {Family::kRecog, REC_PARAMA_ADJUST2, 5, nullptr, STORED(e.r->paramAAdjust[1]), 5, 5},
    {Family::kRecog, REC_PARAMA_ADJUST3, 1, nullptr, STORED(e.r->paramAAdjust[2]), 1, 1},
    {Family::kRecog, REC_PARAMA_ADJUST4, 2, nullptr, STORED(e.r->paramAAdjust[3]), 2, 2},
    {Family::kRecog, REC_PHONEME_SEQUENCE, 0, nullptr, STORED(e.phonemes->useSequence), 0, 0},
    {Family::kRecog, REC_PHONEME_SEQUENCE, 0.5f, "kvrRecogConfigSet failed: value must be 0 or 1",
     STORED(e.phonemes->useSequence), 0, 0},
    {Family::kRecog, REC_USE_FEAT, 0, "kvrRecogConfigSet failed: REC_USE_FEAT is read-only.", nullptr, 0, 1},
    {Family::kRecog, REC_CHECK_ENERGY_MIN, 31, nullptr, STORED(e.r->checkParams[3]), 31, 31},
    {Family::kRecog, REC_CHECK_ENERGY_STD_DEV, 3, nullptr, STORED(e.r->checkParams[4]), 3, 3},
    {Family::kRecog, REC_CHECK_SIL_BEG_MSEC, 190, nullptr, STORED(e.r->checkParams[5]), 190, 190},
    {Family::kRecog, REC_CHECK_SIL_END_MSEC, 200, nullptr, STORED(e.r->checkParams[6]), 200, 200},
    {Family::kRecog, REC_CHECK_SNR, 8, nullptr, STORED(e.r->checkParams[7]), 8, 8},
    {Family::kRecog, REC_CHECK_SCORE_DIFF, 45, nullptr, STORED(e.r->checkParams[8]), 45, 45},
    {Family::kRecog, REC_CHECK_CLIPPING_PERCENT, 0.5f, nullptr, STORED(e.r->checkParams[1]), 0.5, 0.5f},
    {Family::kRecog, REC_CHECK_CLIPPING_MSEC, 0.75f, nullptr, STORED(e.r->checkParams[2]), 0.75, 0.75f},
    {Family::kRecog, REC_CHECK_POOR_RECORDINGS, 1, "kvrRecogConfigSet failed: POOR_RECORDINGS threshold must be less than 0",
     STORED(e.r->checkParams[9]), -150, -150},
    {Family::kRecog, REC_CHECK_POOR_RECORDINGS, -20, nullptr, STORED(e.r->checkParams[9]), -20, -20},
    {Family::kRecog, REC_CHECK_SPOT, 2, nullptr, STORED(e.r->checkParams[10]), 2, 2},
    {Family::kRecog, REC_CHECK_VOWEL_DUR, 125, nullptr, STORED(e.r->checkParams[11]), 125, 125},
    {Family::kRecog, REC_EARLYSTOP_NBEST, 3, nullptr, STORED(e.r->earlyStop), 1, 1},
    {Family::kRecog, 45, 1, "kvrRecogConfigSet failed: unknown kvrRecogConfig_t key", nullptr, 0, 0},

    {Family::kSearch, SEARCH_ACTIVE_TARGET, 0.75f, nullptr, STORED(e.general->general->activeTarget), 3072, 0.75f},
    {Family::kSearch, SEARCH_BEAM, 20, nullptr, STORED(e.general->general->beam), 640, 20},
    {Family::kSearch, SEARCH_GARBAGE_WEIGHT, 0.5f, nullptr, STORED(e.general->garbagePenalty), -40, 0.5f},
    {Family::kSearch, SEARCH_ANY_WEIGHT, 1.5f, nullptr, STORED(e.general->anyPenalty), 0, 1},
    {Family::kSearch, SEARCH_NOTA_WEIGHT, 0, nullptr, STORED(e.general->notaPenalty), -3683, 0},
    {Family::kSearch, SEARCH_OVERSTAY, 0.5f, nullptr, STORED(e.general->general->overstayPenalty), -22,
     0.50283158f},  // exp(-22 / 32)
    {Family::kSearch, 6, 1, "kvrSearchConfigSet failed: unknown kvrSearchConfig_t key", nullptr, 0, 0},

    {Family::kSpot, PS_PARAM_A, 12, nullptr, STORED(e.spot->fast->entryScores[0] - e.spot->fast->search->entryScores[0]),
     12, 12},
    {Family::kSpot, PS_PARAM_A, -40000, "kvrPhrasespotConfigure failed: Absbeam too small for ParamA",
     STORED(e.spot->fast->entryScores[0] - e.spot->fast->search->entryScores[0]), 12, 12},
    {Family::kSpot, PS_PARAM_B, 4, nullptr, STORED(e.spot->fast->beam), 128, 4},
    {Family::kSpot, PS_ABSBEAM, 500, nullptr, STORED(e.spot->fast->absFloor), -16000, 500},
    {Family::kSpot, PS_ABSBEAM, 1, "kvrPhrasespotConfigure failed: Absbeam too small for ParamA",
     STORED(e.spot->fast->absFloor), -16000, 500},
    {Family::kSpot, PS_DELAY, 70, nullptr, STORED(e.spot->fast->delay), 7, 70},
    {Family::kSpot, PS_OVERSTAY, 2, nullptr, STORED(e.spot->fast->overstayPenalty), 22, 1.98873746f},  // exp(22 / 32)
    {Family::kSpot, PS_SEQ_BUFFER, 500, nullptr, STORED(ringCapacity(e.r->featureRing)), 50, 500},
    {Family::kSpot, PS_SEQ_TOLERATE_MISSING, 1, nullptr, STORED(e.r->tolerateMissing), 1, 1},
    {Family::kSpot, PS_SEQ_FROM_SPOT_START, 1, nullptr, STORED(e.r->countFromSpotStart), 1, 1},
    {Family::kSpot, PS_SEQ_SAMPLES, 1, "kvrPhrasespotConfigSet failed: PS_SEQ_SAMPLES is read-only", nullptr, 0,
     0},  // no spot yet: tolerated
    {Family::kSpot, 9, 1, "kvrPhrasespotConfigSet failed: unknown kvrPhrasespotConfig_t key", nullptr, 0, 0},
};

#undef STORED

// Runs the table from top to bottom. For each row it checks the Set's result and text, then the
// stored field, then the Get, so a fault in a conversion can be told from a fault in the
// read-back.
TEST_F(ConfigTest, EveryKeySetStoredAndReadBack) {
  PhonemeSearch phonemes{};
  // Starts at 1 so that the table's first phoneme row, which sets 0, has a visible effect.
  phonemes.useSequence = 1;
  recog_->phonemeSearch = &phonemes;
  // The init mode decides which rings PS_SEQ_BUFFER creates, so it has to be in place before the
  // phrase-spotting rows run.
  recog_->initMode = 3;
  SearchObject* general = makeGeneralSearch(recog_);
  SearchObject* spot = makeSpotSearch(recog_);
  // REC_EARLYSTOP_NBEST looks for its search through this pointer. The decoder has one final state
  // and nbest 1, so the table's row for that key is accepted.
  recog_->boundGeneral = general->general;
  const KeyEnv env{recog_, general, spot, &phonemes};

  auto set = [&](const KeyRow& row) {
    switch (row.family) {
      case Family::kRecog: return kvrRecogConfigSet(session_, recog_, row.key, row.set);
      case Family::kSearch: return kvrSearchConfigSet(session_, recog_, general, row.key, row.set);
      case Family::kSpot: return kvrPhrasespotConfigSet(session_, recog_, spot, row.key, row.set);
    }
    // Reached only for a value outside the enumeration. As -1 is neither 0 nor 1, such a row would
    // fail the result check.
    return -1;
  };
  auto get = [&](const KeyRow& row, float* v) {
    switch (row.family) {
      case Family::kRecog: return kvrRecogConfigGet(session_, recog_, row.key, v);
      case Family::kSearch: return kvrSearchConfigGet(session_, recog_, general, row.key, v);
      case Family::kSpot: return kvrPhrasespotConfigGet(session_, recog_, spot, row.key, v);
    }
    return -1;
  };
  // Number of keys in each family, indexed by the value of Family. Keys count from 0, so a key
  // equal to its count is the first unknown one: 45, 6 and 9 in the table.
  const std::uint32_t keyCount[] = {45, 6, 9};

  for (const KeyRow& row : kEveryKey) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(row.family) << " key " << row.key << " set "
                                    << row.set);
    kvrResetLastError(session_);
    EXPECT_EQ(set(row), row.refusal ? 0 : 1);
    // A successful Set must also leave the text empty, so a message written along the way to a
    // result of 1 is caught.
    EXPECT_EQ(error(), row.refusal ? row.refusal : "");
    if (row.stored) {
      EXPECT_DOUBLE_EQ(row.stored(env), row.storedValue);
    }
    float v = kNaN;
    if (row.key >= keyCount[static_cast<int>(row.family)]) {
      // An unknown key: the Get refuses it with its own call's name.
      std::string text = row.refusal;
      // Both names have nine characters and the remainder of the message is the same for the two
      // calls, so swapping the name gives the Get's text: "kvrRecogConfigSet failed: ..." becomes
      // "kvrRecogConfigGet failed: ...".
      text.replace(text.find("ConfigSet"), 9, "ConfigGet");
      EXPECT_EQ(get(row, &v), 0);
      EXPECT_EQ(error(), text);
      continue;
    }
    // Every known key has to be readable here, including the read-only ones whose Set has just
    // been refused.
    EXPECT_EQ(get(row, &v), 1) << error();
    EXPECT_FLOAT_EQ(v, row.readBack);
  }
  // The recogniser lets go of the decoder before the search that owns it is destroyed. Its
  // phonemeSearch still points at the local variable of this test; TearDown clears that pointer
  // before the recogniser is destroyed.
  recog_->boundGeneral = nullptr;
  destroySearch(general);
  destroySearch(spot);
}

// Values the detector cannot take are ignored and the Set still succeeds.
TEST_F(ConfigTest, DetectorIgnoresWhatItCannotHold) {
  // The got column holds the creation defaults, since an ignored value leaves the field as it was.
  // The threshold limits work on the scaled number: 70.0 would be 70000 thousandths. A level of -5
  // passes the 16-bit range check, which is why the Set returns 1, and is then dropped by the
  // detector itself.
  const RoundTrip rows[] = {
      {REC_NO_SPEECH_TIMEOUT, 65535.0f, 5000.0f},  // 65535 only reads
      {REC_NO_SPEECH_TIMEOUT, 1e9f, 5000.0f},      // saturates to 65535
      {REC_START_THRESHOLD, -0.1f, 0.4f},
      {REC_START_THRESHOLD, 70.0f, 0.4f},          // x 1000 passes 16 bits
      {REC_SPEECH_THRESHOLD, -2.5f, 0.0f},
      {REC_SPEECH_THRESHOLD, 40.0f, 0.0f},
      {REC_FAST_LENGTH, 0.0f, 60.0f},              // a length of 0 is ignored
      {REC_FAST_LENGTH, 0.9f, 60.0f},              // ... also after the conversion
      {REC_BACKGROUND_LENGTH, 0.0f, 1500.0f},
      {REC_FAST_LEVEL, -5.0f, 0.0f},               // the detector's own refusal is not reported
      {REC_BACKGROUND_LEVEL, -32768.0f, 0.0f},
  };
  setAndReadBack(rows);
}

TEST_F(ConfigTest, RecogRefusalsGiveTheirTexts) {
  struct Refusal {
    std::uint32_t key;
    float value;
    const char* text;
  };
  // No phoneme search and no general search is attached in this test, so those two keys are
  // refused for want of an object, even for a value of 0. The NaN rows show that a finite-number
  // check exists for detector, integer and enrollment-check keys alike.
  const Refusal rows[] = {
      {REC_FAST_LEVEL, 32768.0f, "kvrRecogConfigSet failed: value must be -32768..32767"},
      {REC_FAST_LEVEL, -32769.0f, "kvrRecogConfigSet failed: value must be -32768..32767"},
      {REC_BACKGROUND_LEVEL, 1e6f, "kvrRecogConfigSet failed: value must be -32768..32767"},
      {REC_BACKGROUND_LEVEL, kNaN, "kvrRecogConfigSet failed: value must be a finite number"},
      {REC_START_THRESHOLD, kNaN, "kvrRecogConfigSet failed: value must be a finite number"},
      {REC_PARAMA_ADJUST_METHOD, kNaN, "kvrRecogConfigSet failed: value must be a finite number"},
      {REC_EPQ_SCORE, 1.0f, "kvrRecogConfigSet failed: REC_EPQ_SCORE is read-only."},
      {REC_EPQ_NOISE, 1.0f, "kvrRecogConfigSet failed: REC_EPQ_NOISE is read-only."},
      {REC_USE_FEAT, 0.0f, "kvrRecogConfigSet failed: REC_USE_FEAT is read-only."},
      {REC_PHONEME_SEQUENCE, 1.0f,
       "kvrRecogConfigSet failed: recog not a phoneme recognizer or not initialized"},
      {REC_CHECK_POOR_RECORDINGS, 0.0f, "kvrRecogConfigSet failed: POOR_RECORDINGS threshold must be less than 0"},
      {REC_CHECK_POOR_RECORDINGS, 5.0f, "kvrRecogConfigSet failed: POOR_RECORDINGS threshold must be less than 0"},
      {REC_CHECK_POOR_RECORDINGS, kNaN, "kvrRecogConfigSet failed: value must be a finite number"},
      {REC_EARLYSTOP_NBEST, 1.0f,
       "kvrRecogConfigSet failed: no N-best search associated with this recognizer (call kvrRecogInit()?)"},
      {REC_EARLYSTOP_NBEST, 0.0f,
       "kvrRecogConfigSet failed: no N-best search associated with this recognizer (call kvrRecogInit()?)"},
      {45, 1.0f, "kvrRecogConfigSet failed: unknown kvrRecogConfig_t key"},
      {0xFFFFFFFFu, 1.0f, "kvrRecogConfigSet failed: unknown kvrRecogConfig_t key"},
  };
  for (const Refusal& row : rows) {
    // The value read back is unchanged (keys that can be read here).
    const bool readable = row.key < 45 && row.key != REC_PHONEME_SEQUENCE;
    // Keys that cannot be read take 0 here and skip the comparison afterwards.
    // REC_PHONEME_SEQUENCE is one of them, because without a phoneme search its Get is refused as
    // well.
    const float before = readable ? get(row.key) : 0.0f;
    expectRefused(row.key, row.value, row.text);
    if (readable) {
      EXPECT_FLOAT_EQ(get(row.key), before) << "key " << row.key;
    }
  }

  float v = 0;
  EXPECT_EQ(kvrRecogConfigGet(session_, recog_, 45, &v), 0);
  EXPECT_EQ(error(), "kvrRecogConfigGet failed: unknown kvrRecogConfig_t key");
  EXPECT_EQ(kvrRecogConfigGet(session_, recog_, REC_PHONEME_SEQUENCE, &v), 0);
  EXPECT_EQ(error(), "kvrRecogConfigGet failed: recog not a phoneme recognizer or not initialized");
}

// Each object a call needs is left out in turn. The texts name the call that was made, as these
// checks come before any work on the key.
TEST_F(ConfigTest, RecogCallsRefuseMissingObjects) {
  float v = 0;
  EXPECT_EQ(kvrRecogConfigSet(session_, nullptr, REC_EPQ_MIN, 1.0f), 0);
  EXPECT_EQ(error(), "kvrRecogConfigSet failed: recog object not found");
  EXPECT_EQ(kvrRecogConfigGet(session_, nullptr, REC_EPQ_MIN, &v), 0);
  EXPECT_EQ(error(), "kvrRecogConfigGet failed: recog object not found");
  EXPECT_EQ(kvrRecogConfigGet(session_, recog_, REC_EPQ_MIN, nullptr), 0);
  EXPECT_EQ(error(), "kvrRecogConfigGet failed: value cannot be NULL");
  // A NULL session: 0 and nothing else happens.
  EXPECT_EQ(kvrRecogConfigSet(nullptr, recog_, REC_EPQ_MIN, 1.0f), 0);
  // Without a session there is nowhere to put a message, so the result of 0 is the only sign. The
  // read below, through the valid session, shows that the value kept its default of -5.
  EXPECT_EQ(kvrRecogConfigGet(nullptr, recog_, REC_EPQ_MIN, &v), 0);
  EXPECT_FLOAT_EQ(get(REC_EPQ_MIN), -5.0f);

  float ms = 100.0f;
  // This call's result is not looked at; the refusal is recognised by its text, which ends with a
  // full stop, unlike the texts of the two calls above.
  kvrRecogConfigure(session_, nullptr, 2, &ms, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(error(), "kvrRecogConfigure failed: recog object not found.");
}

// Without a speech detector: keys 0 to 9 fail inside the configure call, keys
// 10 to 13 with their own texts (the system's, one of them naming the other call).
TEST(ConfigNoDetector, DetectorKeysRefused) {
  kvrSession_t* s = kvrSessionCreate();
  // The 0 asks for a recogniser without a detector; everything else is as in the fixture.
  RecogObject* r = makeRecog(s, 0);
  ASSERT_NE(r, nullptr) << kvrGetLastError(s);
  float v = 0;
  // Relies on the detector keys being numbered without gaps from REC_NO_SPEECH_TIMEOUT to
  // REC_ONSET. The text is cleared between Set and Get, so each of them has to produce it.
  for (std::uint32_t key = REC_NO_SPEECH_TIMEOUT; key <= REC_ONSET; ++key) {
    EXPECT_EQ(kvrRecogConfigSet(s, r, key, 100.0f), 0) << key;
    EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigure failed: speech detector not found.") << key;
    kvrResetLastError(s);
    EXPECT_EQ(kvrRecogConfigGet(s, r, key, &v), 0) << key;
    EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigure failed: speech detector not found.") << key;
  }
  // Remembered so that the refused REC_BACKOFF below can be shown to stop before the frame buffers
  // are resized.
  const std::int16_t maxFrames = r->maxFrames;
  EXPECT_EQ(maxFrames, 100 + 0 + 3);  // no lead-in without detector
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_BACKOFF, 500.0f), 0);
  EXPECT_EQ(r->maxFrames, maxFrames);  // a refusal leaves the buffers alone

  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_LEVEL_DIFFERENCE, 1.0f), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigSet failed: speech detector not found.");
  kvrResetLastError(s);
  EXPECT_EQ(kvrRecogConfigGet(s, r, REC_LEVEL_DIFFERENCE, &v), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigSet failed: speech detector not found.");
  for (std::uint32_t key : {REC_HOLD_OFF, REC_FAST_LEVEL, REC_BACKGROUND_LEVEL}) {
    kvrResetLastError(s);
    EXPECT_EQ(kvrRecogConfigSet(s, r, key, 1.0f), 0) << key;
    EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigGet failed: speech detector not found.") << key;
    kvrResetLastError(s);
    EXPECT_EQ(kvrRecogConfigGet(s, r, key, &v), 0) << key;
    EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigGet failed: speech detector not found.") << key;
  }
  // Keys that need no detector still work.
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_EPQ_MIN, 2.0f), 1);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
}

// A stub recogniser has neither detector, network nor front end.
TEST(ConfigStub, KeysWithoutModelParts) {
  kvrSession_t* s = kvrSessionCreate();
  RecogObject* r = kvrRecogCreateStub(s, 16000);
  // Starts at a value other than 0, so the 0.0 read below must have been written by the call.
  float v = 7.0f;
  EXPECT_EQ(kvrRecogConfigGet(s, r, REC_USE_FEAT, &v), 1);
  EXPECT_FLOAT_EQ(v, 0.0f);
  // The lead-in belongs to the detector, so the key is refused here even though it also sizes
  // frame buffers.
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_BACKOFF, 200.0f), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigure failed: speech detector not found.");
  // The enrollment-check parameters live in the recogniser itself and need no model part.
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_CHECK_SNR, 9.0f), 1);
  EXPECT_EQ(kvrRecogConfigGet(s, r, REC_CHECK_SNR, &v), 1);
  EXPECT_FLOAT_EQ(v, 9.0f);
  // Sizing the rings needs an initialised recogniser, so a positive length is refused. A length of
  // 0, tried next, only asks for no rings and succeeds. The key does not use the search, which may
  // be NULL.
  EXPECT_EQ(kvrPhrasespotConfigSet(s, r, nullptr, PS_SEQ_BUFFER, 1000.0f), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrPhrasespotConfigSet failed: recog object not initialized");
  EXPECT_EQ(kvrPhrasespotConfigSet(s, r, nullptr, PS_SEQ_BUFFER, 0.0f), 1);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
}

// The detector fields themselves, in frames and thousandths.
TEST_F(ConfigTest, DetectorKeysStoreFramesAndThousandths) {
  // A view of the recogniser's own detector, so every Set below shows up in it at once.
  const ezvdet1* d = recog_->detector;
  // Precondition of all frame counts in this test: at 10000 us a frame, 255 ms are 25.5 frames and
  // 120 ms are 12.
  ASSERT_EQ(d->framePeriodUs, 10000);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_TRAILING_SILENCE, 255.0f), 1);
  EXPECT_EQ(d->trailingSilence, 26);  // 25.5 frames round up
  // 0.1235 x 1000 is 123.5, which rounds to 124. Truncation would give 123, so the value tells the
  // two apart.
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_START_THRESHOLD, 0.1235f), 1);
  EXPECT_EQ(d->startThreshold, 124);
  // Rounding works the same way below zero: -1999.9 goes to -2000, where truncation would stop at
  // -1999.
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_SPEECH_THRESHOLD, -1.9999f), 1);
  EXPECT_EQ(d->speechThreshold, -2000);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_ONSET, 40.0f), 1);
  EXPECT_EQ(d->onset, 4);
  // The ring has to hold the lead-in, the onset and one frame more, so changing the onset alone
  // must also change its length.
  EXPECT_EQ(d->ringLength, d->leadIn + 4 + 1);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_LEVEL_DIFFERENCE, 0.0f), 1);
  EXPECT_EQ(d->useDifference, 0);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_HOLD_OFF, 120.0f), 1);
  EXPECT_EQ(d->holdOff, 12u);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_BACKGROUND_LEVEL, 321.0f), 1);
  EXPECT_EQ(d->backgroundLevel, 321);
  // Setting the level also marks the background window as completely filled, with the count equal
  // to the length.
  EXPECT_EQ(d->backgroundCount, d->backgroundLength);
}

// The older call: a pointer whose bit is clear only reads, every pointer is
// written back, and the lead-in and onset bits belong to recogConfigureImpl.
TEST_F(ConfigTest, ConfigureMaskSelectsWhatIsSet) {
  // The mask picks entries 0, 2, 4 and 7. The other four carry values that differ from the
  // defaults, so if one of them were stored by mistake it would read back as given and not as the
  // default: entry 1 offers 300 and must return 400.
  float v[8] = {1000, 300, 9000, 200, 0.7f, -0.5f, 100, 3000};
  kvrRecogConfigure(session_, recog_, 2 | 8 | 32 | 256, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  const float expected[8] = {1000, 400, 9000, 100, 0.7f, 0.0f, 60, 3000};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(v[i], expected[i]) << i;

  // Bits 512 and 1024 are not the public call's: nothing changes.
  float t = 1.0f;
  // The pointer is passed without its own bit, so the call only reads. It returns the 1000 ms
  // stored by the call above and not the 1.0 passed in.
  kvrRecogConfigure(session_, recog_, 512 | 1024, &t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FLOAT_EQ(t, 1000.0f);

  float leadIn = 200.0f, onset = 30.0f;
  // The internal function takes the two additional pointers at the end. 200 ms and 30 ms are whole
  // numbers of frames, 20 and 3, so they come back unchanged.
  EXPECT_EQ(recogConfigureImpl(session_, recog_, kRecogMaskLeadIn | kRecogMaskOnset, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, &leadIn, &onset),
            1);
  EXPECT_EQ(recog_->detector->leadIn, 20);
  EXPECT_EQ(recog_->detector->onset, 3);
  EXPECT_FLOAT_EQ(leadIn, 200.0f);
  EXPECT_FLOAT_EQ(onset, 30.0f);
  // REC_BACKOFF changes the detector's lead-in, not the recogniser's own.
  EXPECT_EQ(recog_->leadInMs, 300);
}

// REC_BACKOFF recomputes the frame buffers as creation does, with the new lead-in.
TEST_F(ConfigTest, BackoffResizesTheFrameBuffers) {
  // The starting point: 100 frames of buffer, 30 of the default 300 ms lead-in and 3 more.
  EXPECT_EQ(recog_->maxFrames, 100 + 30 + 3);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_BACKOFF, 505.7f), 1);
  // The two users of the lead-in round differently. The frame buffers take whole frames, 505 / 10
  // = 50, while the detector rounds 50.5 up to 51. Code that changes one of them must not assume
  // that the numbers agree.
  EXPECT_EQ(recog_->maxFrames, 100 + 50 + 3);  // trunc(505.7) / trunc(10)
  EXPECT_EQ(recog_->detector->leadIn, 51);     // 505 ms: 50.5 frames round up
  // Resizing replaces the sample block and the table of pointers into it together. The loop below
  // checks each entry against the new block at steps of featDim, since an entry left from the old
  // block would dangle.
  EXPECT_NE(recog_->frames, nullptr);
  // Every frame pointer lies in the new block.
  for (std::int16_t i = 0; i < recog_->maxFrames; ++i)
    EXPECT_EQ(recog_->frames[i], recog_->frameBlock + i * recog_->modelInfo->featDim);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_BACKOFF, -40.0f), 1);
  EXPECT_EQ(recog_->maxFrames, 100 + 0 + 3);  // negative saturates to 0, never a shorter buffer
  EXPECT_EQ(recog_->detector->leadIn, 0);
}

TEST_F(ConfigTest, BackoffRefusals) {
  const std::int16_t maxFrames = recog_->maxFrames;
  // The address of the pointer table is kept as well as its size, so a reallocation to the same
  // size would also be noticed.
  int16_t** frames = recog_->frames;
  // Stands for frames that have been prepared but not yet used. Resizing would discard them, which
  // is why the key is refused while the count is not 0.
  recog_->pendingFrames = 5;
  expectRefused(REC_BACKOFF, 500.0f, "kvrRecogConfigSet failed: cannot change REC_BACKOFF after calling kvrRecogPrepSeq.");
  EXPECT_EQ(recog_->maxFrames, maxFrames);
  EXPECT_EQ(recog_->frames, frames);
  // Cleared so that the next refusal can only come from the detector's own limit.
  recog_->pendingFrames = 0;

  // A detector lead-in whose frame count (with onset and the ring's one more)
  // no longer fits 16 bits: here a 0.5 ms detector period.
  recog_->detector->framePeriodUs = 500;
  // 32768 ms at 0.5 ms a frame is 65536 frames, one more than 16 bits hold. The recogniser's
  // buffers would need only about 3276 + 100 + 3 frames, so the detector is the one that refuses.
  expectRefused(REC_BACKOFF, 32768.0f, "kvrRecogConfigSet failed: REC_BACKOFF is too long for the speech detector");
  EXPECT_EQ(recog_->maxFrames, maxFrames);
}

TEST(ConfigBackoff, RefusedWhenTheFrameCountPasses16Bits) {
  kvrSession_t* s = kvrSessionCreate();
  // 32000 frames of buffer: 32000 + 30 + 3 at creation, 32000 + 800 + 3 > 32767 after.
  RecogObject* r = makeRecog(s, 1, 16000 * 320);
  ASSERT_NE(r, nullptr) << kvrGetLastError(s);
  EXPECT_EQ(r->maxFrames, 32033);
  // 7000 ms are 700 frames, giving 32000 + 700 + 3 = 32703, which still fits a signed 16-bit
  // count.
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_BACKOFF, 7000.0f), 1);
  EXPECT_EQ(r->maxFrames, 32703);
  EXPECT_EQ(kvrRecogConfigSet(s, r, REC_BACKOFF, 8000.0f), 0);
  EXPECT_STREQ(kvrGetLastError(s), "kvrRecogConfigSet failed: REC_BACKOFF needs more than 32767 buffered frames");
  EXPECT_EQ(r->maxFrames, 32703);
  float v = 0;
  // The refused 8000 ms must not have reached the detector either: the lead-in still reads 7000,
  // in agreement with the buffers.
  EXPECT_EQ(kvrRecogConfigGet(s, r, REC_BACKOFF, &v), 1);
  EXPECT_FLOAT_EQ(v, 7000.0f);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
}

// The adjustment-active flag follows every Set (except REC_EARLYSTOP_NBEST).
TEST_F(ConfigTest, AdjustmentActiveRecomputedAfterEverySet) {
  // By default both gates of the first SV pair are closed, as SVadjust1 is -4096 and SVadjust2 is
  // 0; the other pairs start closed in the same way.
  ASSERT_EQ(recog_->adjustActive, 0);
  struct Step {
    std::uint32_t key;
    float value;
    std::int32_t active;
  };
  // The steps build on each other. With SVadjust1 at 0, setting SVadjust2 to 0.5 opens the first
  // pair, and moving SVadjust1 to exactly -1024 closes it, since the bound is strict. For paramA
  // the gate is the second value together with the fourth: 0 and 1 activate, -1024 and 1 do not.
  const Step steps[] = {
      {REC_EPQ_ENABLE, 1.0f, 1},      {REC_EPQ_ENABLE, 0.0f, 0},
      {REC_SV_ADJUST1, 0.0f, 0},      {REC_SV_ADJUST2, 0.5f, 1},    // SVadjust1 > -1024 and SVadjust2 != 0
      {REC_SV_ADJUST1, -1024.0f, 0},  {REC_SV_ADJUST2, 0.0f, 0},
      {REC_SV_ADJUST4, 1.0f, 0},      {REC_SV_ADJUST3, 1023.0f, 1},  // SVadjust3 < 1024 and SVadjust4 != 0
      {REC_SV_ADJUST4, 0.0f, 0},      {REC_PARAMA_ADJUST1, 0.0f, 0},
      {REC_PARAMA_ADJUST2, 0.0f, 0},  {REC_PARAMA_ADJUST4, 1.0f, 1},
      {REC_PARAMA_ADJUST2, -1024.0f, 0},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(kvrRecogConfigSet(session_, recog_, step.key, step.value), 1);
    EXPECT_EQ(recog_->adjustActive, step.active) << "key " << step.key << " value " << step.value;
  }
  // Even a key unrelated to adjustment recomputes it.
  recog_->adjustActive = 7;
  // The flag was set to 7, a value the recomputation never gives in these steps, so reading 0
  // afterwards proves that it ran.
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_CHECK_SNR, 1.0f), 1);
  EXPECT_EQ(recog_->adjustActive, 0);
  // REC_EARLYSTOP_NBEST leaves it alone.
  SearchObject* g = makeGeneralSearch(recog_);
  recog_->boundGeneral = g->general;
  recog_->adjustActive = 7;
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_EARLYSTOP_NBEST, 1.0f), 1);
  // This key returns without touching the flag, so the marker 7 is still there.
  EXPECT_EQ(recog_->adjustActive, 7);
  recog_->boundGeneral = nullptr;
  destroySearch(g);
}

TEST_F(ConfigTest, EpqMinRestartsSnrTracking) {
  // Values that differ from the reset state, so that the restart caused by REC_EPQ_MIN is visible
  // in both fields.
  recog_->lastSnr = 12.0f;
  recog_->snrSlowLevel = 3.0f;
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_EPQ_MIN, 4.0f), 1);
  EXPECT_FLOAT_EQ(recog_->lastSnr, kSnrUnknown);
  EXPECT_FLOAT_EQ(recog_->snrSlowLevel, 0.0f);
  EXPECT_FLOAT_EQ(get(REC_EPQ_SCORE), kSnrUnknown);
  EXPECT_FLOAT_EQ(get(REC_EPQ_NOISE), -1.0f);
  // From here on the Get has to follow the live fields. The two keys are read-only, so the test
  // writes the fields directly, as the tracking would.
  recog_->lastSnr = 17.5f;
  recog_->noiseLevel = 3.25f;
  EXPECT_FLOAT_EQ(get(REC_EPQ_SCORE), 17.5f);
  EXPECT_FLOAT_EQ(get(REC_EPQ_NOISE), 3.25f);
}

// Enrollment-check keys map onto entries 3..8, 1, 2, 9..11 of the parameter block.
TEST_F(ConfigTest, CheckKeysSelectTheirEntries) {
  // Indexed by the distance from REC_CHECK_ENERGY_MIN. The seventh key, k = 6, goes to entry 1 and
  // the eighth to entry 2, so the order of the keys is not the order of the block.
  const int entryOfKey[] = {3, 4, 5, 6, 7, 8, 1, 2, 9, 10, 11};
  for (std::uint32_t k = 0; k < 11; ++k) {
    // Every key gets a value of its own, so two keys mapped to the same entry would be noticed.
    // All are negative because the poor-recordings threshold accepts nothing else.
    const float value = -100.0f - static_cast<float>(k);
    ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_CHECK_ENERGY_MIN + k, value), 1);
    EXPECT_FLOAT_EQ(recog_->checkParams[entryOfKey[k]], value) << "key " << 33 + k;
  }
  EXPECT_FLOAT_EQ(recog_->checkParams[0], 32000.0f);  // entry 0 has no key
}

TEST_F(ConfigTest, PhonemeSequenceNeedsAPhonemeSearch) {
  // Zeroed and living on the stack. It is attached only to give the key a field to write to, and
  // TearDown detaches it.
  PhonemeSearch ps{};
  recog_->phonemeSearch = &ps;
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_PHONEME_SEQUENCE, 1.0f), 1);
  EXPECT_EQ(ps.useSequence, 1);
  EXPECT_FLOAT_EQ(get(REC_PHONEME_SEQUENCE), 1.0f);
  expectRefused(REC_PHONEME_SEQUENCE, 0.5f, "kvrRecogConfigSet failed: value must be 0 or 1");
  expectRefused(REC_PHONEME_SEQUENCE, 2.0f, "kvrRecogConfigSet failed: value must be 0 or 1");
  // The refusals of 0.5 and 2.0 must not have altered the switch. Unlike the other switches, this
  // key does not turn every non-zero value into 1.
  EXPECT_EQ(ps.useSequence, 1);
  ASSERT_EQ(kvrRecogConfigSet(session_, recog_, REC_PHONEME_SEQUENCE, 0.0f), 1);
  EXPECT_EQ(ps.useSequence, 0);
  EXPECT_FLOAT_EQ(get(REC_PHONEME_SEQUENCE), 0.0f);
}

// REC_USE_FEAT looks at the weights of inputs 0 and 1 of every hidden unit.
TEST_F(ConfigTest, UseFeatReadsTheNetworksFirstInputs) {
  nn_cnnC* net = recog_->modelInfo->net;
  const std::uint32_t nIn = net->dims[0], nHid = net->dims[1];
  // Weights lie row by row, nIn per hidden unit, so input i of unit h is at h * nIn + i. The first
  // layer is copied so that it can be put back at the end of the test.
  std::vector<std::int8_t> saved(net->weights, net->weights + nIn * nHid);
  for (std::uint32_t h = 0; h < nHid; ++h) net->weights[h * nIn] = net->weights[h * nIn + 1] = 0;
  EXPECT_FLOAT_EQ(get(REC_USE_FEAT), 0.0f);
  // Using the last unit shows that the scan covers all of them and does not stop at the first. A
  // weight of -1 shows that it looks for non-zero and not for positive values.
  net->weights[(nHid - 1) * nIn + 1] = -1;  // the last unit, input 1
  EXPECT_FLOAT_EQ(get(REC_USE_FEAT), 1.0f);
  net->weights[(nHid - 1) * nIn + 1] = 0;
  net->weights[2] = 5;  // input 2 does not count
  EXPECT_FLOAT_EQ(get(REC_USE_FEAT), 0.0f);
  std::copy(saved.begin(), saved.end(), net->weights);
}

TEST_F(ConfigTest, EarlyStopNeedsASingleBestSingleFinalSearch) {
  struct Case {
    std::uint16_t nbest;
    bool twoExits;
    float value;
    int ok;
    const char* text;
  };
  // Each refusal breaks one condition and keeps the other: nbest 2 with one exit, then nbest 1
  // with two exits. Switching off is accepted even with nbest 2.
  const Case cases[] = {
      {1, false, 1.0f, 1, ""},
      {1, false, 0.0f, 1, ""},
      {2, false, 1.0f, 0, "kvrRecogConfigSet failed: REC_EARLYSTOP_NBEST requires nbest == 1"},
      {2, false, 0.0f, 1, ""},  // switching it off asks for nothing
      {1, true, 1.0f, 0, "kvrRecogConfigSet failed: REC_EARLYSTOP_NBEST requires a single final state"},
  };
  for (const Case& c : cases) {
    SearchObject* g = makeGeneralSearch(recog_, c.nbest, c.twoExits);
    recog_->boundGeneral = g->general;
    // Cleared for every case, so the read-back below shows what this Set did and not what the
    // previous one left. It must be 1 only where the Set succeeded with a non-zero value.
    recog_->earlyStop = 0;
    kvrResetLastError(session_);
    EXPECT_EQ(kvrRecogConfigSet(session_, recog_, REC_EARLYSTOP_NBEST, c.value), c.ok);
    EXPECT_EQ(error(), c.text);
    EXPECT_FLOAT_EQ(get(REC_EARLYSTOP_NBEST), c.ok && c.value != 0.0f ? 1.0f : 0.0f);
    recog_->boundGeneral = nullptr;
    destroySearch(g);
  }
}

// ---------------------------------------------------------------------------
// Weights of the garbage, any and nota penalties

// Hand-computed: base -1842 sits at b = 500 on the 0..1000 scale.
TEST(ConfigWeights, MappingByHand) {
  // The scale is the penalty divided by about -3.684136: -1842 gives 499.98, taken as 500.
  // Penalties of 0 and below thus map onto 0 upwards, with a higher number for a heavier penalty.
  EXPECT_EQ(weightScaleOfPenalty(-1842), 500);
  EXPECT_EQ(weightScaleOfPenalty(-3684), 1000);
  EXPECT_EQ(weightScaleOfPenalty(0), 0);
  struct Row {
    float weight;
    std::int16_t penalty;
  };
  const Row rows[] = {
      {0.0f, -3683},   // scale 1000: trunc(1000 x -3.684136 + 0.5)
      {0.25f, -2762},  // scale 750
      {0.5f, -1841},   // scale 500 = b
      {0.75f, -920},   // scale 250
      {1.0f, 0},       // scale 0
  };
  // The weight runs from 1000 at 0 through b at 0.5 down to 0 at 1. For 0.25 with b = 500 the
  // scale is 750, and trunc(750 x -3.684136 + 0.5) = -2762. At 0.5 the result is -1841, one off
  // the base of -1842, yet both fall on scale 500, so the read-back is exact.
  for (const Row& row : rows) {
    EXPECT_EQ(penaltyFromWeight(row.weight, -1842), row.penalty) << row.weight;
    EXPECT_FLOAT_EQ(weightFromPenalty(row.penalty, -1842), row.weight) << row.weight;
  }
}

// Where one side of 0.5 is flat (b = 0 or b = 1000), every weight there gives
// the base: the read-back divides by zero in the plain formula and gives 0.5.
TEST(ConfigWeights, ReadBackGuardsItsDivisor) {
  // With base -3684, b is 1000, and the span between weights 0 and 0.5 has no width left: 0.2 and
  // 0.5 store the same penalty. The weight set cannot be recovered from it, and 0.5 is the agreed
  // answer.
  EXPECT_EQ(penaltyFromWeight(0.2f, -3684), penaltyFromWeight(0.5f, -3684));
  EXPECT_FLOAT_EQ(weightFromPenalty(penaltyFromWeight(0.2f, -3684), -3684), 0.5f);
  EXPECT_FLOAT_EQ(weightFromPenalty(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(weightFromPenalty(400, 0), 0.5f);  // a positive penalty over base 0
  EXPECT_TRUE(std::isfinite(weightFromPenalty(400, 0)));
}

TEST(ConfigWeights, RoundTripsAcrossBases) {
  for (std::int16_t base : {std::int16_t{-40}, std::int16_t{-60}, std::int16_t{-1000}, std::int16_t{-3000}}) {
    const std::int32_t b = weightScaleOfPenalty(base);
    // Compared on the scale, because the penalty itself can move by one in the rounding while its
    // scale position stays.
    EXPECT_EQ(weightScaleOfPenalty(penaltyFromWeight(0.5f, base)), b) << base;
    EXPECT_FLOAT_EQ(weightFromPenalty(penaltyFromWeight(0.5f, base), base), 0.5f) << base;
    EXPECT_EQ(penaltyFromWeight(1.0f, base), 0) << base;
    // Read-backs fall on the stored scale's grid: within about a step of the 0..1000 scale.
    for (float w : {0.1f, 0.3f, 0.6f, 0.9f}) {
      const float back = weightFromPenalty(penaltyFromWeight(w, base), base);
      // Below 0.5 half the weight range is spread over 1000 - b steps, above it over b steps. For
      // base -40, b is 11 and a step above 0.5 is 0.5 / 11, about 0.045, so light bases read back
      // coarsely there and the tolerance has to follow the base.
      const double step = w < 0.5f ? 0.5 / (1000 - b) : 0.5 / b;
      EXPECT_NEAR(back, w, step * 1.5) << "base " << base << " weight " << w;
    }
  }
}

// ---------------------------------------------------------------------------
// Search keys

class SearchConfigTest : public ConfigTest {
 protected:
  // Reads a search key that must be readable. As in get(), the NaN start exposes a success that
  // wrote nothing.
  float getSearch(SearchObject* obj, std::uint32_t key) {
    float v = kNaN;
    EXPECT_EQ(kvrSearchConfigGet(session_, recog_, obj, key, &v), 1) << error();
    return v;
  }
};

TEST_F(SearchConfigTest, KeysOfAGeneralSearch) {
  SearchObject* g = makeGeneralSearch(recog_);
  GeneralSearch* d = g->general;
  // The target is stored in units of 1/4096, the beam in units of 1/32, the overstay factor as 32
  // times its natural logarithm. Reading undoes this, so the expected values are the stored
  // integers scaled back: 0.1 becomes 409.6, is stored as 410 and reads 410 / 4096. An overstay
  // factor of 0 or less has no logarithm; it stores 0, which reads as exp(0) = 1.
  const RoundTrip rows[] = {
      {SEARCH_ACTIVE_TARGET, 0.5f, 0.5f},
      {SEARCH_ACTIVE_TARGET, 0.1f, 410.0f / 4096.0f},  // floor(409.6 + 0.5)
      {SEARCH_ACTIVE_TARGET, 100.0f, 65535.0f / 4096.0f},  // saturates
      {SEARCH_BEAM, 12.34f, 395.0f / 32.0f},           // floor(394.88 + 0.5)
      {SEARCH_BEAM, -2000.0f, -32768.0f / 32.0f},
      {SEARCH_OVERSTAY, 2.0f, std::exp(22.0f / 32.0f)},  // floor(32 ln 2 + 0.5) = 22
      {SEARCH_OVERSTAY, 0.0f, 1.0f},                    // 0 stores 0
      {SEARCH_OVERSTAY, -3.0f, 1.0f},
      {SEARCH_GARBAGE_WEIGHT, 0.5f, 0.5f},
      {SEARCH_ANY_WEIGHT, 1.0f, 1.0f},
      {SEARCH_NOTA_WEIGHT, 0.0f, 0.0f},
  };
  for (const RoundTrip& row : rows) {
    SCOPED_TRACE(testing::Message() << "key " << row.key << " set " << row.set);
    ASSERT_EQ(kvrSearchConfigSet(session_, recog_, g, row.key, row.set), 1) << error();
    EXPECT_FLOAT_EQ(getSearch(g, row.key), row.got);
  }
  // Only the last row for each key is left in the decoder, and these are the rows at the limits:
  // the target held at the 16-bit maximum, the beam at the 16-bit minimum, the overstay at 0.
  EXPECT_EQ(d->activeTarget, 65535);
  EXPECT_EQ(d->beam, -32768);
  EXPECT_EQ(d->overstayPenalty, 0);
  EXPECT_EQ(g->anyPenalty, 0);  // weight 1: no penalty
  destroySearch(g);
}

TEST_F(SearchConfigTest, KeysOfASpottingSearch) {
  SearchObject* f = makeSpotSearch(recog_);
  ASSERT_EQ(kvrSearchConfigSet(session_, recog_, f, SEARCH_ACTIVE_TARGET, 0.25f), 1);
  // 0.25 x 4096. The spotting decoder shares the units of the general one, as the beam shows below
  // with 8 x 32 = 256.
  EXPECT_EQ(f->fast->activeTarget, 1024);
  ASSERT_EQ(kvrSearchConfigSet(session_, recog_, f, SEARCH_BEAM, 8.0f), 1);
  EXPECT_EQ(f->fast->beam, 256);
  // The overstay key is the general decoder's: nothing changes, and it reads 0.
  const std::int16_t overstay = f->fast->overstayPenalty;
  ASSERT_EQ(kvrSearchConfigSet(session_, recog_, f, SEARCH_OVERSTAY, 3.0f), 1);
  EXPECT_EQ(f->fast->overstayPenalty, overstay);
  // The output is written with 0 and not left alone, which the NaN start of getSearch tells apart.
  // A search without a decoder behaves differently, as the next test shows.
  EXPECT_FLOAT_EQ(getSearch(f, SEARCH_OVERSTAY), 0.0f);
  destroySearch(f);
}

// Without a decoder the tuning keys change nothing and leave the output as it was.
TEST_F(SearchConfigTest, SearchWithoutDecoder) {
  SearchObject* none = wrapSearch(recog_);
  EXPECT_EQ(kvrSearchConfigSet(session_, recog_, none, SEARCH_BEAM, 3.0f), 1);
  // A marker: it has to survive both reads, because without a decoder the call returns 1 and does
  // not touch the output.
  float v = 42.0f;
  EXPECT_EQ(kvrSearchConfigGet(session_, recog_, none, SEARCH_BEAM, &v), 1);
  EXPECT_FLOAT_EQ(v, 42.0f);
  EXPECT_EQ(kvrSearchConfigGet(session_, recog_, none, SEARCH_ACTIVE_TARGET, &v), 1);
  EXPECT_FLOAT_EQ(v, 42.0f);
  // The three penalties are fields of the search object and not of a decoder, so the weight keys
  // work here. Weight 1 means scale 0 and no penalty.
  EXPECT_EQ(kvrSearchConfigSet(session_, recog_, none, SEARCH_GARBAGE_WEIGHT, 1.0f), 1);
  EXPECT_EQ(none->garbagePenalty, 0);
  EXPECT_FLOAT_EQ(getSearch(none, SEARCH_GARBAGE_WEIGHT), 1.0f);
  destroySearch(none);
}

// The model's base penalty stays at weight 0.5; weights outside 0..1 are
// clamped and the caller's value overwritten.
TEST_F(SearchConfigTest, WeightsClampAndWriteBack) {
  SearchObject* g = makeGeneralSearch(recog_);
  const std::int16_t base = recog_->modelInfo->garbagePenalty;
  // The mask 4 | 8 | 16 selects garbage, any and nota in that order: one weight above the range,
  // one below, one inside. The pointers are in-out, so the clamped values come back in the same
  // array.
  float w[3] = {2.0f, -1.0f, 0.5f};
  ASSERT_EQ(kvrSearchConfigure(session_, recog_, g, 4 | 8 | 16, nullptr, nullptr, &w[0], &w[1], &w[2], nullptr), 1);
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[1], 0.0f);
  EXPECT_FLOAT_EQ(w[2], 0.5f);
  EXPECT_EQ(g->garbagePenalty, 0);
  EXPECT_EQ(g->anyPenalty, penaltyFromWeight(0.0f, recog_->modelInfo->anyPenalty));
  // The scale positions are compared because converting weight 0.5 back to a penalty can differ
  // from the model's base by one, as -1841 does from -1842.
  EXPECT_EQ(weightScaleOfPenalty(g->notaPenalty), weightScaleOfPenalty(recog_->modelInfo->notaPenalty));
  ASSERT_EQ(kvrSearchConfigSet(session_, recog_, g, SEARCH_GARBAGE_WEIGHT, 0.5f), 1);
  EXPECT_EQ(weightScaleOfPenalty(g->garbagePenalty), weightScaleOfPenalty(base));
  EXPECT_FLOAT_EQ(getSearch(g, SEARCH_GARBAGE_WEIGHT), 0.5f);
  float nan = kNaN;
  // NaN cannot be clamped into 0..1, so it is refused. The read below shows that the 0.5 set
  // before is still stored.
  EXPECT_EQ(kvrSearchConfigure(session_, recog_, g, 4, nullptr, nullptr, &nan, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error(), "kvrSearchConfigure failed: value must be a finite number");
  EXPECT_FLOAT_EQ(getSearch(g, SEARCH_GARBAGE_WEIGHT), 0.5f);
  destroySearch(g);
}

TEST_F(SearchConfigTest, Refusals) {
  SearchObject* g = makeGeneralSearch(recog_);
  float v = 0;
  // The two single-key calls leave the checks of their objects to kvrSearchConfigure, so its name
  // appears in the text. An unknown key is found by the single-key call itself, and then the text
  // carries that call's own name.
  EXPECT_EQ(kvrSearchConfigSet(session_, nullptr, g, SEARCH_BEAM, 1.0f), 0);
  EXPECT_EQ(error(), "kvrSearchConfigure failed: recog object not found");
  EXPECT_EQ(kvrSearchConfigGet(session_, recog_, nullptr, SEARCH_BEAM, &v), 0);
  EXPECT_EQ(error(), "kvrSearchConfigure failed: search object not found");
  // With a mask of 0 nothing would be set, and a missing search is refused all the same.
  EXPECT_EQ(kvrSearchConfigure(session_, recog_, nullptr, 0, &v, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error(), "kvrSearchConfigure failed: search object not found");
  EXPECT_EQ(kvrSearchConfigSet(session_, recog_, g, 6, 1.0f), 0);
  EXPECT_EQ(error(), "kvrSearchConfigSet failed: unknown kvrSearchConfig_t key");
  EXPECT_EQ(kvrSearchConfigGet(session_, recog_, g, 6, &v), 0);
  EXPECT_EQ(error(), "kvrSearchConfigGet failed: unknown kvrSearchConfig_t key");
  EXPECT_EQ(kvrSearchConfigSet(nullptr, recog_, g, SEARCH_BEAM, 1.0f), 0);
  EXPECT_EQ(kvrSearchConfigure(nullptr, recog_, g, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  destroySearch(g);
}

// ---------------------------------------------------------------------------
// Phrase-spotting keys

class PhrasespotConfigTest : public ConfigTest {
 protected:
  // Adds a spotting search in early-decision mode to the base fixture. d_ points into spot_ and
  // lives just as long, so tests can look at decoder fields without owning anything.
  void SetUp() override {
    ConfigTest::SetUp();
    spot_ = makeSpotSearch(recog_);
    d_ = spot_->fast;
  }
  // One test plants a fake speaker pointer, which has to be gone before the recogniser is
  // destroyed. The search is released while the recogniser it was made for still exists, and the
  // base fixture then takes down the remainder.
  void TearDown() override {
    recog_->speaker = nullptr;
    destroySearch(spot_);
    ConfigTest::TearDown();
  }
  float getSpot(std::uint32_t key) {
    float v = kNaN;
    EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, spot_, key, &v), 1) << error();
    return v;
  }
  int setSpot(std::uint32_t key, float value) {
    // Clears the old message, so error() after a call speaks of that call only.
    kvrResetLastError(session_);
    return kvrPhrasespotConfigSet(session_, recog_, spot_, key, value);
  }

  SearchObject* spot_ = nullptr;
  FastSearch* d_ = nullptr;
};

// A Set of paramA is added to the entry scores the decoder holds now, not to those it began with:
// 10, then 10 more, then -25 leaves -5. The scores inside the search stay untouched and serve as
// the reference, so the Get is the difference of the two.
TEST_F(PhrasespotConfigTest, ParamAOffsetsEveryEntryScoreAndAccumulates) {
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 0.0f);
  ASSERT_EQ(setSpot(PS_PARAM_A, 10.9f), 1);  // toward zero
  EXPECT_EQ(d_->entryScores[0] - d_->search->entryScores[0], 10);
  EXPECT_EQ(d_->entryScores[1] - d_->search->entryScores[1], 10);
  EXPECT_EQ(recog_->spotDecisionMode, kDecisionNormal);
  ASSERT_EQ(setSpot(PS_PARAM_A, 10.0f), 1);
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 20.0f);
  ASSERT_EQ(setSpot(PS_PARAM_A, -25.0f), 1);
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), -5.0f);
}

TEST_F(PhrasespotConfigTest, ParamAOffSwitchesTheDecisionAndForcesTheDelay) {
  ASSERT_EQ(setSpot(PS_PARAM_A, 15.0f), 1);
  ASSERT_EQ(setSpot(PS_PARAM_A, kParamAOff), 1);
  // kParamAOff is a special value and not an offset: it changes only how a spot is decided. The
  // earlier 15 stays in the entry scores and is still what the Get reports.
  EXPECT_EQ(recog_->spotDecisionMode, kDecisionParamAOff);
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 15.0f);  // the entry scores stay
  EXPECT_FLOAT_EQ(getSpot(PS_DELAY), 65520.0f);
  // 65520 ms at 10 ms a frame. This differs from the early-decision value, so the decoder treats
  // it as an ordinary, very long delay.
  EXPECT_EQ(d_->delay, 6552);                    // passed to the decoder in frames
  // While paramA is off any delay becomes 65520.
  ASSERT_EQ(setSpot(PS_DELAY, 100.0f), 1);
  EXPECT_EQ(recog_->delayMs, kParamAOffDelay);
  // A value switches it on again.
  ASSERT_EQ(setSpot(PS_PARAM_A, 0.0f), 1);
  // Any ordinary value restores normal decisions, even an offset of 0 that moves no score. After
  // that a delay is stored as given again.
  EXPECT_EQ(recog_->spotDecisionMode, kDecisionNormal);
  ASSERT_EQ(setSpot(PS_DELAY, 100.0f), 1);
  EXPECT_EQ(recog_->delayMs, 100);
}

TEST_F(PhrasespotConfigTest, ParamAAndAbsbeamKeepEntriesAboveTheFloor) {
  // The floor the decoder is created with: an absolute beam of 1000 times 32, negated. Each limit
  // below is counted from it.
  ASSERT_EQ(d_->absFloor, -32000);
  ASSERT_EQ(setSpot(PS_PARAM_A, -31799.0f), 1);  // -200 - 31799 = -31999 > -32000
  // Takes the entries back to where they were. Offsets accumulate, so without this step the next
  // refusal would be tested from the wrong starting point.
  ASSERT_EQ(setSpot(PS_PARAM_A, 31799.0f), 1);
  EXPECT_EQ(setSpot(PS_PARAM_A, -31800.0f), 0);  // -32000 is not above -32000
  EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: Absbeam too small for ParamA");
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 0.0f);    // nothing changed
  // The value is held at the integer limit before it is added, so it cannot wrap round into an
  // acceptable score.
  EXPECT_EQ(setSpot(PS_PARAM_A, -1e20f), 0);     // saturated, still refused
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 0.0f);

  // 6.25 x 32 is exactly 200, and the lowest entry has to lie strictly above the floor. Equality
  // is therefore refused, and 6.3, which gives 202, is the next step to pass.
  EXPECT_EQ(setSpot(PS_ABSBEAM, 6.25f), 0);      // floor -200: the entry -200 does not exceed it
  EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: Absbeam too small for ParamA");
  EXPECT_EQ(d_->absFloor, -32000);
  ASSERT_EQ(setSpot(PS_ABSBEAM, 6.3f), 1);       // floor(201.6 + 0.5) = 202
  EXPECT_EQ(d_->absFloor, -202);
  EXPECT_FLOAT_EQ(getSpot(PS_ABSBEAM), 202.0f / 32.0f);
  EXPECT_EQ(setSpot(PS_ABSBEAM, 6.2f), 0);       // floor -198
  EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: Absbeam too small for ParamA");
  EXPECT_EQ(d_->absFloor, -202);
  // Checked against the floor now in force, -202, and not the one from creation: both keys have to
  // respect the latest value of the other.
  EXPECT_EQ(setSpot(PS_PARAM_A, -2.0f), 0);      // -202 would not exceed -202
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 0.0f);

  // Both in one call: refused as a whole.
  float a = 50.0f, abs = 1.0f;
  // The offset would lift the lowest entry to -150, but the new floor would be -32. The pair is
  // judged before either is stored, so the offset must not remain although it would be acceptable
  // alone.
  EXPECT_EQ(kvrPhrasespotConfigure(session_, recog_, spot_, 1 | 4, &a, nullptr, &abs, nullptr, nullptr), 0);
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_A), 0.0f);
  EXPECT_EQ(d_->absFloor, -202);
  a = 50.0f;
  abs = 6.0f;  // floor -192: -200 + 50 = -150 is above it
  // Against the old entry of -200 a floor of -192 would be refused, so this succeeds only because
  // the check uses the new offset and the new floor together.
  EXPECT_EQ(kvrPhrasespotConfigure(session_, recog_, spot_, 1 | 4, &a, nullptr, &abs, nullptr, nullptr), 1);
  EXPECT_FLOAT_EQ(a, 50.0f);
  EXPECT_EQ(d_->absFloor, -192);
}

TEST_F(PhrasespotConfigTest, ParamBSetsTheBeamAndEveryReadResetsTheCurrentBeam) {
  ASSERT_EQ(setSpot(PS_PARAM_B, 5.5f), 1);
  EXPECT_EQ(d_->beam, 176);
  // The beam is kept twice: the configured one and the one in use, which adapts while decoding.
  // Setting paramB brings both to 5.5 x 32 = 176.
  EXPECT_EQ(d_->currentBeam, 176);
  d_->currentBeam = 90;  // as the adaptive beam leaves it
  EXPECT_FLOAT_EQ(getSpot(PS_PARAM_B), 5.5f);
  // Reading paramB has a side effect: the beam in use returns to the configured one. A caller that
  // polls this key during recognition would undo the adaptation each time.
  EXPECT_EQ(d_->currentBeam, 176);
  d_->currentBeam = 90;
  float b = 1.0f;
  ASSERT_EQ(kvrPhrasespotConfigure(session_, recog_, spot_, 0, nullptr, &b, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(d_->currentBeam, 176);
  EXPECT_FLOAT_EQ(b, 5.5f);
  d_->currentBeam = 90;
  // The reset hangs on the paramB pointer and not on the mask, so a call without that pointer
  // keeps the adapted beam.
  ASSERT_EQ(kvrPhrasespotConfigure(session_, recog_, spot_, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(d_->currentBeam, 90);  // no paramB pointer: untouched
}

// The delay reaches FastSearch_configure: frames of the search's frame
// period, or the early-decision mode with its bias table.
TEST_F(PhrasespotConfigTest, DelayReachesTheDecoder) {
  ASSERT_EQ(d_->delay, kDelayEarlyDecision);
  ASSERT_NE(d_->bias, nullptr);
  struct Row {
    float set;
    float got;
    std::uint16_t frames;
  };
  // The recogniser keeps milliseconds and the decoder gets whole frames, rounded down, so 39.9 is
  // stored as 39 ms and passed on as 3 frames. The top value is not divided: 65535 reaches the
  // decoder as it is.
  const Row rows[] = {
      {30.0f, 30.0f, 3},
      {39.9f, 39.0f, 3},      // toward zero, then floor(39 / 10)
      {-5.0f, 0.0f, 0},       // negative becomes 0
      {1e9f, 65535.0f, 65535},  // saturates; 65534 and above decide at once
  };
  for (const Row& row : rows) {
    float v = row.set;
    ASSERT_EQ(kvrPhrasespotConfigure(session_, recog_, spot_, 8, nullptr, nullptr, nullptr, &v, nullptr), 1);
    EXPECT_FLOAT_EQ(v, row.got) << row.set;
    EXPECT_EQ(recog_->delayMs, row.got) << row.set;
    EXPECT_EQ(d_->delay, row.frames) << row.set;
    // The bias table serves early decision only, so it has to be gone once a delay puts the
    // decoder in another mode.
    EXPECT_EQ(d_->bias, nullptr) << row.set;
  }
  ASSERT_EQ(setSpot(PS_DELAY, PHRASESPOT_DELAY_ASAP), 1);
  EXPECT_EQ(d_->delay, kDelayEarlyDecision);
  // Returning to early decision has to build the table again, as the rows above dropped it.
  EXPECT_NE(d_->bias, nullptr);
  // A read passes the recogniser's delay on too.
  recog_->delayMs = 50;
  // The field was changed behind the decoder's back to 50 ms; the Get not only reports it but
  // brings the decoder into line, 5 frames, and drops the bias table again.
  EXPECT_FLOAT_EQ(getSpot(PS_DELAY), 50.0f);
  EXPECT_EQ(d_->delay, 5);
  EXPECT_EQ(d_->bias, nullptr);
}

TEST_F(PhrasespotConfigTest, DelayOfASpeakerVerificationRecogniser) {
  // Only the presence of a speaker object matters to the check, so any non-null pointer will do.
  recog_->speaker = reinterpret_cast<speaker_speaker6*>(recog_);  // attached; never touched here
  recog_->delayMs = 200;
  // The check runs on the converted value: -3 is raised to 0 and 0.5 is cut to 0, so both are
  // refused like a plain 0. A delay of 1 ms is the shortest that passes.
  for (float v : {0.0f, 65534.0f, -3.0f, 0.5f}) {
    EXPECT_EQ(setSpot(PS_DELAY, v), 0) << v;
    EXPECT_EQ(error(), "kvrPhrasespotConfigure failed: Delay cannot be 0 or PHRASESPOT_DELAY_ASAP for a "
                       "speaker-verification object");
    EXPECT_EQ(recog_->delayMs, 200);
  }
  EXPECT_EQ(setSpot(PS_DELAY, 1.0f), 1);
  EXPECT_EQ(recog_->delayMs, 1);
}

// paramA moves out of early decision and back, so the bias table follows the
// new entry scores: it equals that of a decoder made over those scores.
TEST_F(PhrasespotConfigTest, ParamARebuildsTheEarlyDecisionBias) {
  // Every configure call hands the recogniser's delay to the decoder. Without this line the paramA
  // Set could take the decoder out of early decision and there would be no bias table to compare.
  recog_->delayMs = kPhrasespotDelayAsap;
  ASSERT_EQ(setSpot(PS_PARAM_A, 64.0f), 1);
  ASSERT_NE(d_->bias, nullptr);
  SpotSearchShape shifted;
  shifted.entryA = -100 + 64;
  shifted.entryB = -200 + 64;
  // A decoder created directly over the shifted scores, -36 and -136. Its table is the correct
  // answer, worked out without any reconfiguration.
  SearchObject* ref = makeSpotSearch(recog_, shifted);
  const std::uint32_t n = d_->search->stateCount;
  ASSERT_EQ(ref->fast->search->stateCount, n);
  // Guards against an empty comparison: if an offset of 64 left every bias as it was, the equality
  // above would hold even for a table that was never rebuilt.
  bool someDiffer = false;
  SearchObject* plain = makeSpotSearch(recog_);
  for (std::uint32_t s = 0; s < n; ++s) {
    EXPECT_EQ(d_->bias[s], ref->fast->bias[s]) << "state " << s;
    someDiffer = someDiffer || plain->fast->bias[s] != ref->fast->bias[s];
  }
  EXPECT_TRUE(someDiffer);  // the offset does move the table
  destroySearch(ref);
  destroySearch(plain);
}

TEST_F(PhrasespotConfigTest, OverstayFactor) {
  ASSERT_EQ(setSpot(PS_OVERSTAY, 0.05f), 1);
  EXPECT_EQ(d_->overstayPenalty, -96);  // floor(32 ln 0.05 + 0.5) = floor(-95.36)
  // The factor is stored as a whole number of 1/32 steps of its logarithm, so 0.05 comes back as
  // exp(-3), about 0.0498.
  EXPECT_FLOAT_EQ(getSpot(PS_OVERSTAY), static_cast<float>(std::exp(-96 / 32.0)));
  ASSERT_EQ(setSpot(PS_OVERSTAY, 0.0f), 1);
  EXPECT_EQ(d_->overstayPenalty, 0);
  ASSERT_EQ(setSpot(PS_OVERSTAY, 1e30f), 1);
  EXPECT_EQ(d_->overstayPenalty, 2210);  // floor(32 ln 1e30 + 0.5)
}

TEST_F(PhrasespotConfigTest, Refusals) {
  float v = 0;
  struct Row {
    RecogObject* recog;
    SearchObject* search;
    const char* text;
  };
  // A valid search, but with a general decoder and no phrase-spotting one; it takes the third
  // refusal.
  SearchObject* general = makeGeneralSearch(recog_);
  const Row rows[] = {
      {nullptr, spot_, "kvrPhrasespotConfigure failed: recog object not found"},
      {recog_, nullptr, "kvrPhrasespotConfigure failed: search object not found"},
      {recog_, general, "kvrPhrasespotConfigure failed: search object not configured for phrasespotting"},
  };
  for (const Row& row : rows) {
    // Uses the fact that the keys from PS_PARAM_A to PS_OVERSTAY are numbered without gaps. All of
    // them run through kvrPhrasespotConfigure, so Set and Get share its text.
    for (std::uint32_t key = PS_PARAM_A; key <= PS_OVERSTAY; ++key) {
      kvrResetLastError(session_);
      EXPECT_EQ(kvrPhrasespotConfigSet(session_, row.recog, row.search, key, 1.0f), 0);
      EXPECT_EQ(error(), row.text);
      kvrResetLastError(session_);
      EXPECT_EQ(kvrPhrasespotConfigGet(session_, row.recog, row.search, key, &v), 0);
      EXPECT_EQ(error(), row.text);
    }
    // The switches are fields of the recogniser, so the part below needs one to read from.
    if (!row.recog) continue;
    // The two switches run the configure call too; a refusal leaves them alone.
    for (std::uint32_t key : {PS_SEQ_TOLERATE_MISSING, PS_SEQ_FROM_SPOT_START}) {
      kvrResetLastError(session_);
      EXPECT_EQ(kvrPhrasespotConfigSet(session_, row.recog, row.search, key, 1.0f), 0);
      EXPECT_EQ(error(), row.text);
      // Reading a switch does not need a phrase-spotting search, so it succeeds where the Set has
      // just been refused, and 0 shows that the refused Set stored nothing.
      EXPECT_EQ(kvrPhrasespotConfigGet(session_, row.recog, row.search, key, &v), 1);
      EXPECT_FLOAT_EQ(v, 0.0f);
    }
  }
  EXPECT_EQ(setSpot(9, 1.0f), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigSet failed: unknown kvrPhrasespotConfig_t key");
  EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, spot_, 9, &v), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigGet failed: unknown kvrPhrasespotConfig_t key");
  EXPECT_EQ(setSpot(PS_SEQ_SAMPLES, 1.0f), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigSet failed: PS_SEQ_SAMPLES is read-only");
  // The sequential-buffer key does not pass through the configure call, so here the text carries
  // the name of the single-key call.
  EXPECT_EQ(kvrPhrasespotConfigSet(session_, nullptr, nullptr, PS_SEQ_BUFFER, 1.0f), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigSet failed: recog object not found");
  EXPECT_EQ(kvrPhrasespotConfigGet(session_, nullptr, nullptr, PS_SEQ_SAMPLES, &v), 0);
  EXPECT_EQ(error(), "kvrPhrasespotConfigGet failed: recog object not found");
  EXPECT_EQ(kvrPhrasespotConfigSet(nullptr, recog_, spot_, PS_PARAM_A, 1.0f), 0);
  EXPECT_EQ(kvrPhrasespotConfigure(nullptr, recog_, spot_, 1, &v, nullptr, nullptr, nullptr, nullptr), 0);
  destroySearch(general);
}

TEST_F(PhrasespotConfigTest, SwitchesOfSequentialSpotting) {
  for (std::uint32_t key : {PS_SEQ_TOLERATE_MISSING, PS_SEQ_FROM_SPOT_START}) {
    ASSERT_EQ(setSpot(key, 3.0f), 1);
    // Any non-zero value is stored as 1, so the 3.0 does not come back as given.
    EXPECT_FLOAT_EQ(getSpot(key), 1.0f);
    ASSERT_EQ(setSpot(key, 0.0f), 1);
    EXPECT_FLOAT_EQ(getSpot(key), 0.0f);
  }
  // With paramA off the configure call still forces the delay.
  recog_->spotDecisionMode = kDecisionParamAOff;
  ASSERT_EQ(setSpot(PS_SEQ_TOLERATE_MISSING, 1.0f), 1);
  // Nothing here set a delay. The switch's Set runs the configure call, and that applies the
  // forced delay whenever paramA is off.
  EXPECT_EQ(recog_->delayMs, kParamAOffDelay);
}

// The sequential rings: 1000 ms at a 10 ms shift and 16 kHz in init mode 3
// hold 100 levels, 100 frames and 16000 samples.
TEST_F(PhrasespotConfigTest, SequentialBufferSizesItsRings) {
  struct Case {
    std::uint8_t initMode;
    float ms;
    std::uint64_t frames, samples;
  };
  // Modes 0 and 4 get no audio ring, only levels and features. Lengths are rounded up to whole
  // frames: 995 ms become 100 frames, and 0.5 ms still gives 1 frame with its 160 samples.
  const Case cases[] = {
      {3, 1000.0f, 100, 16000}, {1, 1000.0f, 100, 16000}, {0, 1000.0f, 100, 0}, {4, 1000.0f, 100, 0},
      {2, 995.0f, 100, 16000},  // ceil(99.5) frames
      {3, 0.5f, 1, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int{c.initMode} << " ms " << c.ms);
    recog_->initMode = c.initMode;
    // The search is NULL on purpose, as the rings belong to the recogniser. Every pass replaces
    // the rings of the previous one, so an audio ring from mode 1 must have disappeared in mode 0.
    ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, nullptr, PS_SEQ_BUFFER, c.ms), 1) << error();
    ASSERT_NE(recog_->levelRing, nullptr);
    ASSERT_NE(recog_->featureRing, nullptr);
    EXPECT_EQ(ringCapacity(recog_->levelRing), c.frames);
    EXPECT_EQ(recog_->levelRing->elementSize, 2u);
    EXPECT_EQ(ringCapacity(recog_->featureRing), c.frames);
    // One element is a whole feature vector of 39 16-bit values, so the capacity counts frames and
    // not single values.
    EXPECT_EQ(recog_->featureRing->elementSize, 2u * 39);
    EXPECT_EQ(ringMode(recog_->featureRing), 1);
    if (c.samples) {
      ASSERT_NE(recog_->audioRing, nullptr);
      EXPECT_EQ(ringCapacity(recog_->audioRing), c.samples);
      EXPECT_EQ(recog_->audioRing->elementSize, 2u);
    } else {
      EXPECT_EQ(recog_->audioRing, nullptr);
    }
    // The Get reports what the rings hold and not what was asked for: 995 reads 1000 and 0.5 reads
    // 10.
    EXPECT_FLOAT_EQ(getSpot(PS_SEQ_BUFFER), static_cast<float>(c.frames) * 10.0f);
  }
  for (float off : {0.0f, -5.0f}) {
    // Rings have to exist before each attempt, or switching them off would prove nothing.
    ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, nullptr, PS_SEQ_BUFFER, 1000.0f), 1);
    ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, nullptr, PS_SEQ_BUFFER, off), 1);
    EXPECT_EQ(recog_->levelRing, nullptr);
    EXPECT_EQ(recog_->featureRing, nullptr);
    EXPECT_EQ(recog_->audioRing, nullptr);
    EXPECT_FLOAT_EQ(getSpot(PS_SEQ_BUFFER), 0.0f);
  }
}

// A buffer whose frame count passes 65535 is refused before the old rings go.
TEST_F(PhrasespotConfigTest, SequentialBufferBounds) {
  recog_->initMode = 3;
  // 655350 ms are exactly 65535 frames, the largest count accepted. One millisecond more rounds up
  // to 65536 and is refused in the loop below.
  ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, nullptr, PS_SEQ_BUFFER, 655350.0f), 1);
  EXPECT_EQ(ringCapacity(recog_->featureRing), 65535u);
  const RingBuffer* kept = recog_->featureRing;
  for (float ms : {655351.0f, 1e30f, std::numeric_limits<float>::infinity(), kNaN}) {
    EXPECT_EQ(setSpot(PS_SEQ_BUFFER, ms), 0) << ms;
    EXPECT_EQ(error(), std::isfinite(ms) ? "kvrPhrasespotConfigSet failed: PS_SEQ_BUFFER is too large"
                                         : "kvrPhrasespotConfigSet failed: value must be a finite number");
    // The same pointer means that the length was checked before anything was freed. A refused
    // resize therefore costs no recorded data.
    EXPECT_EQ(recog_->featureRing, kept);
  }
}

TEST_F(PhrasespotConfigTest, SequentialSamplesAfterTheLastSpot) {
  float v = 0;
  EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, nullptr, PS_SEQ_SAMPLES, &v), 0);
  EXPECT_EQ(error(),
            "kvrPhrasespotConfigGet failed: recognizer is not configured for sequential recognition (set "
            "PS_SEQ_BUFFER > 0)");
  ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, nullptr, PS_SEQ_BUFFER, 1000.0f), 1);
  std::vector<std::int16_t> frame(39, 0);
  // Frames are counted from the start of the ring's history. After 30 writes, 0 to 29 are filled
  // and the write position is 30, the number the cases below count back from.
  for (int i = 0; i < 30; ++i) ringWrite(recog_->featureRing, frame.data(), 1);
  const char* missing =
      "kvrPhrasespotConfigGet failed: data for the last spot in src are not available in the buffer (increase "
      "PS_SEQ_BUFFER size?)";
  struct Case {
    std::int32_t start, end;
    bool fromStart, tolerate;
    int ok;
    float samples;
  };
  // Samples are the frames from the chosen edge of the spot to the write position, times 160: (30
  // - 10) x 160 = 3200 from the end, (30 - 5) x 160 = 4000 from the start. An end equal to the
  // write position is valid and gives 0; only an end beyond it is treated as missing.
  const Case cases[] = {
      {5, 10, false, false, 1, 20 * 160.0f},  // 20 frames after the end
      {5, 10, true, false, 1, 25 * 160.0f},   // 25 after the start
      {5, 30, false, false, 1, 0.0f},         // ends at the write position
      {5, 31, false, false, 0, 0.0f},         // beyond it
      {-1, -1, false, false, 0, 0.0f},        // no spot
      {-1, -1, false, true, 1, 0.0f},         // no spot, tolerated
  };
  for (const Case& c : cases) {
    recog_->lastSpotStart = c.start;
    recog_->lastSpotEnd = c.end;
    recog_->countFromSpotStart = c.fromStart;
    recog_->tolerateMissing = c.tolerate;
    kvrResetLastError(session_);
    // A marker that no valid count can equal, so the cases expecting 0 samples also prove that the
    // output was written.
    v = -1.0f;
    EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, nullptr, PS_SEQ_SAMPLES, &v), c.ok) << c.end;
    if (c.ok) {
      EXPECT_FLOAT_EQ(v, c.samples) << c.end;
    } else {
      EXPECT_EQ(error(), missing) << c.end;
    }
  }
  // Overwritten frames are gone: 150 written into 100 slots leaves 50..150.
  for (int i = 0; i < 120; ++i) ringWrite(recog_->featureRing, frame.data(), 1);
  // Back to counting from the end, without tolerance. The start of -1 left by the last case plays
  // no part in this mode.
  recog_->countFromSpotStart = recog_->tolerateMissing = 0;
  // Frame 49 was the last to be overwritten, so samples after this spot can no longer be supplied
  // in full and the read is refused.
  recog_->lastSpotEnd = 49;
  EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, nullptr, PS_SEQ_SAMPLES, &v), 0);
  recog_->lastSpotEnd = 50;
  EXPECT_EQ(kvrPhrasespotConfigGet(session_, recog_, nullptr, PS_SEQ_SAMPLES, &v), 1);
  // Frame 50 is the oldest still held, so the answer is the entire ring: 150 - 50 = 100 frames.
  EXPECT_FLOAT_EQ(v, 100 * 160.0f);
}

}  // namespace
}  // namespace kvr
