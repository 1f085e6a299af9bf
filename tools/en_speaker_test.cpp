// The committed English phoneme search, speaker file and gender model
// (models/en/phoneme-search.raw, speaker.raw, gender.raw): each loads through
// its public call and passes its checks, the speaker file's records write
// back its bytes, and on synthesised speech in the held-out eval voices the
// phoneme search transcribes and the gender model decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "en_corpus.h"
#include "en_phones.h"
#include "kvr.h"
#include "recog/phonemerec2.h"
#include "recog/phonemesearch.h"
#include "recog/recog.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/featdb.h"
#include "speaker/gender.h"
#include "support/model_builder.h"
#include "support/temp_dir.h"

namespace {

using namespace entrain;

std::string modelFile(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/en/" + name; }

// Pieces of 30 ms, as a capture loop hands them over.
constexpr std::size_t kPiece = 480;

class EnSpeakerModels : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = kvrSessionCreate();
    ASSERT_TRUE(readVoiceList(voiceListPath(), &voices_, &why_)) << why_;
  }
  void TearDown() override {
    kvrRecogDestroy(recog_);
    kvrSessionDestroy(session_);
  }
  kvrRecog_t* recog(bool detector) {
    recog_ = kvrRecogCreateFromFile(session_, modelFile("acoustic.raw").c_str(), 65535, 65535, detector ? 1 : 0);
    return recog_;
  }
  std::string error() const { return kvrGetLastError(session_); }
  // Pipes a recording in pieces in `mode` until a result, flushing when it
  // ends without one; the last state.
  std::uint16_t pipe(const Utterance& u, std::uint8_t mode) {
    std::uint16_t state = 0;
    for (std::size_t at = 0; at < u.samples.size() && state != 3; at += kPiece)
      EXPECT_EQ(
          kvrRecogPipe(session_, recog_, std::min(kPiece, u.samples.size() - at), u.samples.data() + at, mode, &state),
          1)
          << error();
    if (state != 3) {
      EXPECT_EQ(kvrRecogPipeFlush(session_, recog_, mode, &state), 1) << error();
    }
    return state;
  }

  kvrSession_t* session_ = nullptr;
  kvrRecog_t* recog_ = nullptr;
  VoiceList voices_;
  std::string why_;
};

// One text in one voice, at a speech level of -26 dBFS, framed by silence
// (the detector's trailing silence is 500 ms).
Utterance spoken(const std::string& text, const std::string& voice, int wpm, std::string* why) {
  Utterance u;
  if (!synthesise(text, voice, wpm, 50, &u, why)) return Utterance{};
  Utterance framed = joinUtterances({u}, {}, 700.0);
  Condition clean;
  if (!applyCondition(framed, clean, {}, 1, why)) return Utterance{};
  return framed;
}

std::vector<std::string> tokens(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Substitutions, deletions and insertions that turn a into b.
std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(EnEditDistance, CountsSubstitutionsDeletionsAndInsertions) {
  const auto v = [](const char* t) { return tokens(t); };
  EXPECT_EQ(editDistance(v("a b c"), v("a b c")), 0u);
  EXPECT_EQ(editDistance(v("a b c"), v("a x c")), 1u);
  EXPECT_EQ(editDistance(v("a b c"), v("a c")), 1u);
  EXPECT_EQ(editDistance(v("a b c"), v("a b b c d")), 2u);
  EXPECT_EQ(editDistance(v("a b c"), v("")), 3u);
  EXPECT_EQ(editDistance(v(""), v("x y")), 2u);
}

// ---------------------------------------------------------------- phoneme search

TEST_F(EnSpeakerModels, PhonemeSearchLoadsAsAPhoneLoopOverTheInventory) {
  ASSERT_NE(recog(false), nullptr) << error();
  kvrPhonemeSearch_t* ps = kvrPhonemeSearchCreateFromFile(session_, recog_, modelFile("phoneme-search.raw").c_str(), 1);
  ASSERT_NE(ps, nullptr) << error();
  ASSERT_EQ(ps->runtime1, nullptr);
  ASSERT_NE(ps->runtime2, nullptr);
  const kvr::phonerec_const2* m = ps->model2;
  const kvr::nn_descript3* names = recog_->modelInfo->names;
  EXPECT_TRUE(kvr::PhonemeRec2_checkModel(m, names));
  // Every phone class ends in exactly one state, named by its base name
  // (vowels without a stress digit); the other states end none.
  std::vector<std::string> ended;
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    if (m->statePhone[s] < 0) continue;
    const char* name = kvr::PhonemeRec2_phoneName(ps->runtime2, m->statePhone[s]);
    ASSERT_NE(name, nullptr);
    ended.emplace_back(name);
  }
  std::vector<std::string> inventory;
  for (std::uint32_t c = 0; c < kEnPhoneCount; ++c) inventory.emplace_back(kEnPhones[c].name);
  std::sort(ended.begin(), ended.end());
  std::sort(inventory.begin(), inventory.end());
  EXPECT_EQ(ended, inventory);
  EXPECT_EQ(m->nEntry, kEnPhoneCount);
  EXPECT_EQ(m->nFinal, kEnPhoneCount);
  EXPECT_EQ(m->nNodes + m->nLinks + m->nExits, 0u);
  ASSERT_EQ(kvrPhonemeRecogInit(session_, recog_, ps), 1) << error();
  float key = -1.0f;
  EXPECT_EQ(kvrRecogConfigGet(session_, recog_, REC_PHONEME_SEQUENCE, &key), 1);
  EXPECT_EQ(key, 1.0f);
  kvrRecogDestroy(recog_);
  recog_ = nullptr;
  kvrPhonemeSearchDestroy(ps);
}

class EnSpeakerModelsLong : public EnSpeakerModels {};

// The demo's phoneme recogniser: the speech detector on, pipe mode 3 until
// the end of speech; each result's phones (pauses left out) against the
// phones espeak-ng spoke.
TEST_F(EnSpeakerModelsLong, PhonemeSearchTranscribesHeldOutVoices) {
  ASSERT_NE(recog(true), nullptr) << error();
  // No-speech time-out, trailing silence, longest and shortest speech (ms):
  // the demo's, with single words counting as speech.
  const float settings[4] = {60000.0f, 500.0f, 60000.0f, 150.0f};
  for (std::uint32_t k = 0; k < 4; ++k) ASSERT_EQ(kvrRecogConfigSet(session_, recog_, k, settings[k]), 1) << error();
  kvrPhonemeSearch_t* ps = kvrPhonemeSearchCreateFromFile(session_, recog_, modelFile("phoneme-search.raw").c_str(), 1);
  ASSERT_NE(ps, nullptr) << error();
  ASSERT_EQ(kvrPhonemeRecogInit(session_, recog_, ps), 1) << error();

  const std::vector<std::string> lines = readLines(corpusPath());
  const std::vector<std::string> words = dictionaryWords();
  std::size_t spokenWords = 0, reference = 0, errors = 0, recognised = 0, utterances = 0;
  // Texts and rates of a seed no tool uses, until 200 words are spoken.
  for (std::uint32_t i = 0; spokenWords < 200; ++i) {
    ASSERT_LT(i, 200u);
    kvrtest::tone::Random rng(kvrtest::tone::streamSeed(31, i));
    const std::string& voice = voices_.eval[i % voices_.eval.size()];
    const std::string text = randomText(rng, lines, words);
    const Utterance u = spoken(text, voice, 120 + static_cast<int>(rng.below(101)), &why_);
    ASSERT_FALSE(u.samples.empty()) << why_;
    std::vector<std::string> truth;
    for (const PhoneSpan& p : u.phones)
      if (p.phone != enPauIndex()) truth.emplace_back(kEnPhones[p.phone].name);

    EXPECT_EQ(pipe(u, 3), 3) << voice << ": " << text;
    float score = 0.0f;
    char* result = nullptr;
    ASSERT_EQ(kvrRecogResult(session_, recog_, &score, &result, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1)
        << error();
    std::vector<std::string> heard;
    for (const std::string& t : tokens(result))
      if (t != ".pau") heard.push_back(t);
    recognised += heard.size();
    spokenWords += u.words;
    reference += truth.size();
    errors += editDistance(truth, heard);
    ++utterances;
    ASSERT_EQ(kvrRecogReset(session_, recog_), 1) << error();
  }
  const double per = 100.0 * static_cast<double>(errors) / static_cast<double>(reference);
  std::printf(
      "phoneme search, held-out voices: phone error rate %.1f %% (%zu errors in %zu phones; %zu recognised) over"
      " %zu utterances, %zu words\n",
      per, errors, reference, recognised, utterances, spokenWords);
  EXPECT_LE(per, 40.0);
  kvrRecogDestroy(recog_);
  recog_ = nullptr;
  kvrPhonemeSearchDestroy(ps);
}

// ---------------------------------------------------------------- speaker file

// Bytes of a one-record file holding a copy of the record.
std::vector<unsigned char> bytesOf(const char* typeName, const void* record) {
  kvrtest::ModelFile f;
  f.add(typeName, kvr::Obj_clone(nullptr, &kvr::Obj_typeOf(typeName), record));
  return f.bytes();
}

TEST_F(EnSpeakerModels, SpeakerFileLoadsAndItsRecordsWriteBackItsBytes) {
  ASSERT_NE(recog(false), nullptr) << error();
  ASSERT_EQ(kvrRecogInit(session_, recog_, nullptr, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(kvrSpeakerCreateFromFile(session_, recog_, 3, modelFile("speaker.raw").c_str()), 1) << error();
  const kvr::speaker_speaker6* spk = recog_->speaker;
  ASSERT_NE(spk, nullptr);
  ASSERT_EQ(spk->numAnti, 1);
  ASSERT_EQ(spk->numFeatDB, 1);
  char reason[128] = "";
  EXPECT_TRUE(kvr::antiData_validate(spk->antiData, reason, sizeof reason)) << reason;
  EXPECT_TRUE(kvr::featsDB_validate(spk->featDB, reason, sizeof reason)) << reason;
  std::vector<unsigned char> written = bytesOf("speaker/speakerAntiData2", spk->antiData);
  const std::vector<unsigned char> db = bytesOf("speaker/speakerFeatsDB1", spk->featDB);
  written.insert(written.end(), db.begin(), db.end());
  EXPECT_EQ(written, kvrtest::readFile(modelFile("speaker.raw")));

  // Made for this model, with frames of every output, and enough recordings
  // for tuning's 20 chunks.
  const kvr::nn_descript3* names = recog_->modelInfo->names;
  EXPECT_EQ(spk->antiData->namesCrc, kvr::Descript3_speakerCrc(names));
  EXPECT_EQ(spk->featDB->namesCrc, kvr::Descript3_speakerCrc(names));
  EXPECT_EQ(spk->antiData->numCats, names->nBase);
  EXPECT_EQ(spk->featDB->numDbCats, names->nBase);
  EXPECT_GE(spk->featDB->numFiles, 20u);
  for (std::uint32_t v = 0; v < spk->antiData->numVecs; ++v) ASSERT_EQ(spk->antiData->vecs[v].numValues, 39);
  for (std::uint32_t f = 0; f < spk->featDB->numFiles; ++f) ASSERT_EQ(spk->featDB->files[f].frameDim, 39);
}

// What enrollment and tuning take from the speaker file: background frames
// for every state of a spotting search, and the frames of a word synthesised
// from the database.
TEST_F(EnSpeakerModels, SpeakerFileServesASpottingSearchAndSynthesisesWords) {
  ASSERT_NE(recog(false), nullptr) << error();
  pronuns_t* pronun = kvrPronunCreateFromFile(session_, modelFile("pronun.raw").c_str(), 0);
  ASSERT_NE(pronun, nullptr) << error();
  const char* phrases[] = {"hey computer"};
  kvrSearch_t* search = kvrPhrasespotCreateFromList(session_, recog_, pronun, phrases, 1, nullptr, nullptr, 0, 0);
  ASSERT_NE(search, nullptr) << error();
  ASSERT_EQ(kvrRecogInit(session_, recog_, search, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(kvrSpeakerCreateFromFile(session_, recog_, 3, modelFile("speaker.raw").c_str()), 1) << error();
  kvr::speaker_speaker6* spk = recog_->speaker;
  const kvr::nn_descript3* names = recog_->modelInfo->names;

  // The extra categories (garbage, any, nota) are ignored: found, with no frames.
  for (std::uint16_t k = 0; k < names->nExtra; ++k) {
    std::int16_t** found = nullptr;
    std::uint32_t count = 1;
    std::uint16_t width = 1;
    EXPECT_EQ(kvr::Speaker_findAntiData(spk, 0, static_cast<std::int16_t>(names->nBase + k), -1, -1, 5, &found, &count,
                                        &width, nullptr),
              1);
    EXPECT_EQ(count, 0u);
    kvr::antiData_freeRows(found);
  }
  ASSERT_EQ(kvr::Speaker_addAntiData(spk, recog_->boundFast->search, names, kvr::kAntiSubject, 4, 0), 1);
  const kvr::speaker_spkrSubject2& anti = spk->subjects[kvr::Speaker_findSubjectIdx(spk, kvr::kAntiSubject)];
  ASSERT_EQ(anti.numFiles, 4u);
  for (std::uint32_t r = 0; r < anti.numFiles; ++r) EXPECT_GT(anti.recordings[r].numValues, 40u * 20);

  const char* hey = kvrPronunCompute(session_, pronun, "hey computer", 1, nullptr, nullptr);
  ASSERT_NE(hey, nullptr) << error();
  std::int16_t** rows = nullptr;
  std::uint32_t frames = 0;
  std::uint16_t dim = 0;
  kvr::alignTrace* alignment = nullptr;
  ASSERT_EQ(kvr::Speaker_generateWord(spk, names, hey, nullptr, nullptr, nullptr, &rows, &frames, &dim, &alignment), 1)
      << hey;
  EXPECT_EQ(dim, 39);
  // A few frames per category of the word's phones.
  ASSERT_NE(alignment, nullptr);
  EXPECT_GE(alignment->count, 8u);
  EXPECT_GE(frames, alignment->count);
  kvr::featDB_freeRows(rows, frames);
  kvr::freeAlignmentLevel(alignment);
  kvrRecogDestroy(recog_);
  recog_ = nullptr;
  kvrSearchDestroy(search);
  kvrPronunDestroy(pronun);
}

// ---------------------------------------------------------------- gender model

TEST_F(EnSpeakerModels, GenderModelLoadsAndFitsTheModelsFrames) {
  ASSERT_NE(recog(false), nullptr) << error();
  ASSERT_EQ(kvrRecogInit(session_, recog_, nullptr, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(kvrSpeakerInit(session_, recog_, 1, 1), 1) << error();
  ASSERT_EQ(kvrSpeakerReadGenderModel(session_, recog_, modelFile("gender.raw").c_str()), 1) << error();
  const kvr::speaker_speaker6* spk = recog_->speaker;
  ASSERT_EQ(spk->numGender, 1);
  char reason[128] = "";
  EXPECT_TRUE(kvr::sfa_validate(spk->genderModel, spk->featDim, reason, sizeof reason)) << reason;
  EXPECT_EQ(bytesOf("speaker/sfa1", spk->genderModel), kvrtest::readFile(modelFile("gender.raw")));
}

// Held-out voices whose variant declares a gender say a phrase of a spotting
// search; after each spot kvrSpeakerGender decides (1.0: male).
TEST_F(EnSpeakerModelsLong, GenderModelDecidesHeldOutVoices) {
  ASSERT_NE(recog(false), nullptr) << error();
  pronuns_t* pronun = kvrPronunCreateFromFile(session_, modelFile("pronun.raw").c_str(), 0);
  ASSERT_NE(pronun, nullptr) << error();
  const char* phrases[] = {"hey computer", "what time is it", "turn the lights on", "play some music"};
  kvrSearch_t* search = kvrPhrasespotCreateFromList(session_, recog_, pronun, phrases, 4, nullptr, nullptr, 0, 0);
  ASSERT_NE(search, nullptr) << error();
  ASSERT_EQ(kvrRecogInit(session_, recog_, search, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  // A speaker object needs a decision delay (the demos' 250 ms). Every
  // recording holds one of the phrases, and what is measured is the gender
  // decision, not spotting: a lenient offset spots them all. (Spots decided
  // far too early, at offsets of 6000 and more, hold no vowel frames, and an
  // empty phrase is decided as the second class.)
  ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, search, PS_DELAY, 250.0f), 1) << error();
  ASSERT_EQ(kvrPhrasespotConfigSet(session_, recog_, search, PS_PARAM_A, 4000.0f), 1) << error();
  ASSERT_EQ(kvrSpeakerCreateFromFile(session_, recog_, 3, modelFile("speaker.raw").c_str()), 1) << error();
  ASSERT_EQ(kvrSpeakerReadGenderModel(session_, recog_, modelFile("gender.raw").c_str()), 1) << error();

  std::vector<std::string> gendered;
  for (const std::string& v : voices_.eval)
    if (voices_.gender(v)) gendered.push_back(v);
  ASSERT_GE(gendered.size(), 4u);
  std::size_t right[2] = {0, 0}, tried[2] = {0, 0}, spotted = 0;
  for (std::uint32_t i = 0; i < 8 * gendered.size(); ++i) {
    const std::string& voice = gendered[i % gendered.size()];
    const int g = voices_.gender(voice) == 'm' ? 0 : 1;
    kvrtest::tone::Random rng(kvrtest::tone::streamSeed(33, i));
    const Utterance u = spoken(phrases[(i / gendered.size()) % 4], voice, 140 + static_cast<int>(rng.below(61)), &why_);
    ASSERT_FALSE(u.samples.empty()) << why_;
    ++tried[g];
    pipe(u, 2);
    float score = 0.0f;
    char* text = nullptr;
    ASSERT_EQ(kvrRecogResult(session_, recog_, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1)
        << error();
    if (text) {
      ++spotted;
      std::uint32_t gender = 0xDEAD;
      ASSERT_EQ(kvrSpeakerGender(session_, recog_, &gender), 1) << voice;
      right[g] += gender == (g == 0 ? kvr::kGenderFirstClass : kvr::kGenderOtherClass);
    }
    ASSERT_EQ(kvrRecogReset(session_, recog_), 1) << error();
  }
  const std::size_t all = tried[0] + tried[1];
  const double rate = 100.0 * static_cast<double>(right[0] + right[1]) / static_cast<double>(all);
  std::printf(
      "gender model, held-out voices: %.1f %% of %zu recordings decided right (male %zu/%zu, female %zu/%zu;"
      " %zu spotted)\n",
      rate, all, right[0], tried[0], right[1], tried[1], spotted);
  EXPECT_GE(rate, 90.0);
  kvrRecogDestroy(recog_);
  recog_ = nullptr;
  kvrSearchDestroy(search);
  kvrPronunDestroy(pronun);
}

}  // namespace
