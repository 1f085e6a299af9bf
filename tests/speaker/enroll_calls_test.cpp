// Enrollment and the enrolled search through the public calls on the tone
// task: three voices of the tone phrase enrol, the enrolled recogniser names
// who spoke and scores impostors lower, and the pair survives saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kvr.h"
#include "recog/csearch.h"
#include "recog/csearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "recog/search.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/model_builder.h"
#include "support/speaker_support.h"
#include "support/temp_dir.h"
#include "support/tone_recog_test.h"

namespace {

namespace tone = kvrtest::tone;
using kvrtest::voicedRecording;

// Voices inside the tone model's classes; the impostors are never enrolled.
constexpr double kVoices[3] = {0.92, 1.0, 1.08};
// Anti-speaker (background) voices lie further out.
constexpr double kImpostors[2] = {0.86, 1.14};
constexpr double kAnti[2] = {0.75, 1.3};
// Matched to kVoices by index. The enrolled search carries these as its words, so hearing voice 1
// correctly means the result text is "bob".
const char* const kNames[3] = {"ann", "bob", "cat"};
// Recordings per enrolled user. Both the slice of recordings each user points at and the file
// counts expected after enrollment derive from it.
constexpr std::uint32_t kTakes = 4;

// Gives each voice a block of 100 seeds, so recordings stay distinct while take is below 100:
// voice 0 take 0 gives 100, voice 2 take 3 gives 303. Held-out recordings of the same voice use
// takes from 50 up and so never repeat an enrolled one.
std::uint32_t seedOf(std::size_t voice, std::uint32_t take) { return static_cast<std::uint32_t>(100 * (voice + 1) + take); }

// What the enrolled recogniser makes of one recording.
struct Heard {
  // Empty while nothing was spotted; the tests use that to tell a miss from a spot.
  std::string text;
  // The default lies far below zero, so a recording that was never spotted fails the check for a
  // score of at least 0 instead of passing as a neutral score.
  float sv = -1000.0f;
};

// Fixture that leaves r ready to enrol: search bound, speaker object made, anti-speaker data read.
// Leaving out either of the last two makes kvrSpeakerEnroll refuse, as RefusalsGiveTheirTexts
// shows. The members form a chain of borrowed pointers: users point into recordings, and
// recordings point into the samples held by audio. So audio and recordings must not be resized or
// refilled after SetUp. Tests that need damaged input copy the structs and change the copies.
struct Enrollment : kvrtest::ToneRecogTest {
  kvrtest::TempDir dir;
  std::vector<tone::Stream> audio;          // kTakes per voice, voice after voice
  std::vector<udtEnrollment_t> recordings;  // the same
  kvrUser_t users[3] = {};

  void SetUp() override {
    // An ASSERT inside a called function only returns from that function. The wrapper makes SetUp
    // stop too, rather than go on with a recogniser that was never opened.
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    ASSERT_EQ(kvrPhrasespotConfigSet(s, r, run.search(), PS_DELAY, 150.0f), 1) << error();
    // The speaker object has to exist before readAntiData, which loads its data into this
    // recogniser.
    ASSERT_EQ(kvrSpeakerInit(s, r, 1, 8), 1) << error();
    ASSERT_NO_FATAL_FAILURE(readAntiData());
    for (std::size_t v = 0; v < 3; ++v)
      for (std::uint32_t t = 0; t < kTakes; ++t) audio.push_back(voicedRecording(seedOf(v, t), kVoices[v]));
    recordings.resize(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
      // Pointers are taken in a second loop, once audio has its final size, because growing the
      // vector may relocate the streams.
      recordings[i].samples = audio[i].samples.data();
      recordings[i].numSamples = audio[i].samples.size();
    }
    // Each user gets a window of kTakes entries: user 1 ("bob") starts at recordings[4] and ends
    // at recordings[7]. The null members include userTag, which only the adaptation phrases need.
    for (std::size_t v = 0; v < 3; ++v) users[v] = {kNames[v], nullptr, kTakes, &recordings[v * kTakes], nullptr, nullptr};
  }

  // Anti-speaker data of two other voices, read as a caller reads its file.
  void readAntiData() {
    // A temporary speaker object, used only to compute the anti-speaker statistics with the tone
    // model's names and r's bound network; r itself receives them through the file.
    kvr::speaker_speaker6* scratch = kvr::Speaker_create(kvr::kAntiSubject, 1, 500, 10, 39);
    ASSERT_TRUE(kvrtest::addToneAntiData(scratch, kvrtest::toneModel(nullptr), r->modelInfo->names, r->boundFast,
                                         {kAnti[0], kAnti[1]}, 40, 3));
    kvrtest::ModelFile f;
    // The file is given a copy because scratch is destroyed before the file is written.
    f.antiData(kvr::antiData_copy(scratch->antiData));
    kvr::Speaker_destroy(scratch);
    // The file stays in dir for the whole test; the run-time adaptation tests open it again under
    // this same name.
    const std::string path = dir.file("anti.raw");
    ASSERT_TRUE(f.write(path));
    ASSERT_EQ(kvrSpeakerReadAntiSpeakerData(s, r, path.c_str()), 1) << error();
  }

  // The subject IDs of r's speaker object, in ascending order.
  std::vector<uint16_t> subjects() {
    // The call allocates the ID array and the caller releases it with kvrFree, so the IDs are
    // copied into a vector first. Starting from null and 0 gives an empty list if the call fills
    // in nothing.
    uint16_t* ids = nullptr;
    uint16_t n = 0;
    kvrSpeakerList(s, r, 1, &ids, &n);
    std::vector<uint16_t> list(ids, ids + n);
    kvrFree(ids);
    // Sorting lets the tests compare whole lists without depending on the order in which the
    // speaker object stores its subjects.
    std::sort(list.begin(), list.end());
    return list;
  }

  // Resets the recogniser, pipes the recording in pieces of 160 samples and stops at the first
  // spot, returning its word and speaker score. The rest of the recording is not piped and nothing
  // is flushed, so a phrase that only a flush would report counts as not heard. A failing call
  // also ends in the default Heard, or in what was read so far, so callers see a miss rather than
  // an error.
  Heard hear(kvrRecog_t* rec, const tone::Stream& st) {
    Heard h;
    if (kvrRecogReset(s, rec) != 1) return h;
    for (std::size_t at = 0; at < st.samples.size(); at += 160) {
      std::uint16_t state = 0;
      // The last piece may be shorter: 1000 samples go in as six pieces of 160 and one of 40.
      const std::size_t n = std::min<std::size_t>(160, st.samples.size() - at);
      if (kvrRecogPipe(s, rec, n, st.samples.data() + at, 2, &state) != 1) return h;
      // State 3 is how the pipe call reports a spot; the result and the score are read at once,
      // before more audio goes in.
      if (state == 3) {
        char* text = nullptr;
        if (kvrRecogResult(s, rec, nullptr, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1 && text)
          h.text = text;
        h.sv = kvrRecogSVscore(s, rec);
        return h;
      }
    }
    return h;
  }

  // Held-out recordings of the enrolled voices, then the impostors'.
  std::vector<Heard> hearAll(kvrRecog_t* rec) {
    // The order is fixed and the callers index by it: entries 0 to 11 are the enrolled voices,
    // take t of voice v at v * 4 + t, and entries 12 to 19 are the impostors. The seeds are 150 to
    // 153, 250 to 253 and 350 to 353 for the enrolled voices, then 800 to 803 and 900 to 903, so
    // none repeats a training recording.
    std::vector<Heard> out;
    for (std::size_t v = 0; v < 3; ++v)
      for (std::uint32_t t = 0; t < 4; ++t) out.push_back(hear(rec, voicedRecording(seedOf(v, 50 + t), kVoices[v])));
    for (std::size_t v = 0; v < 2; ++v)
      for (std::uint32_t t = 0; t < 4; ++t) out.push_back(hear(rec, voicedRecording(seedOf(7 + v, t), kImpostors[v])));
    return out;
  }
};

TEST_F(Enrollment, TheEnrolledRecogniserNamesTheSpeakerAndScoresImpostorsLower) {
  kvrSearch_t* search = nullptr;
  kvrRecog_t* enrolled = nullptr;
  // The phrase argument must be null, since any phrase is refused as deprecated. Both outputs
  // belong to the caller, who destroys them.
  ASSERT_EQ(kvrSpeakerEnroll(s, r, nullptr, nullptr, 3, users, &search, &enrolled), 1) << error();
  ASSERT_TRUE(search && enrolled);
  // Subjects: the anti-speaker one and one per user.
  EXPECT_EQ(subjects(), (std::vector<uint16_t>{1, 2, 3, kvr::kAntiSubject}));

  // Enrollment returns the pair unbound as far as this test relies on it: the recogniser is
  // initialised with its search before any audio is piped.
  ASSERT_EQ(kvrRecogInit(s, enrolled, search, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  const std::vector<Heard> heard = hearAll(enrolled);
  int right = 0;
  std::vector<double> trueMean(3, 0.0);
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t t = 0; t < 4; ++t) {
      const Heard& h = heard[v * 4 + t];
      right += h.text == kNames[v] ? 1 : 0;
      // A miss adds -1000 / 4 = -250 to its voice's mean, so a single one pulls that mean below
      // zero.
      trueMean[v] += h.sv / 4.0;
      EXPECT_GE(h.sv, 0.0f) << v << " " << t << " " << h.text;
    }
  // Two of the twelve held-out recordings may get another speaker's name. That all of them are
  // spotted is checked separately, through the score of at least 0.
  EXPECT_GE(right, 10);
  const double meanOfTrue = std::accumulate(trueMean.begin(), trueMean.end(), 0.0) / 3.0;
  const double lowestTrue = *std::min_element(trueMean.begin(), trueMean.end());
  // Impostors are mostly not spotted at all; those spotted score lower.
  double impostorMean = 0.0;
  int impostorSpots = 0;
  for (std::size_t i = 12; i < heard.size(); ++i) {
    // Misses are left out, or their default of -1000 would pull the impostor mean down and make
    // the comparison below pass for the wrong reason.
    if (heard[i].text.empty()) continue;
    // Every single impostor spot is held against the average of all true speakers; the stricter
    // limit, the weakest speaker's mean, applies only to the impostors' average.
    EXPECT_LT(heard[i].sv, meanOfTrue) << i << " " << heard[i].text;
    impostorMean += heard[i].sv;
    ++impostorSpots;
  }
  // Without the guard no spots would mean 0.0 / 0, a NaN, and the comparison below would fail.
  // With it the mean stays 0.0, and the check asks only that the weakest speaker's mean is above
  // zero.
  if (impostorSpots > 0) impostorMean /= impostorSpots;
  EXPECT_LT(impostorMean, lowestTrue);

  // Saved and loaded back, the pair hears the same.
  const std::string sp = dir.file("enrolled-search.raw"), rp = dir.file("enrolled-recog.raw");
  ASSERT_EQ(kvrSpeakerSaveRecogToFile(s, search, enrolled, sp.c_str(), rp.c_str()), 1) << error();
  kvrRecog_t* loaded = kvrRecogCreateFromFile(s, rp.c_str(), 160, 0, 0);
  ASSERT_NE(loaded, nullptr) << error();
  // The search is loaded against the loaded recogniser, not the enrolled one, so the second pass
  // uses nothing of the pair in memory.
  kvrSearch_t* loadedSearch = kvrSearchCreateFromFile(s, loaded, sp.c_str(), 0);
  ASSERT_NE(loadedSearch, nullptr) << error();
  ASSERT_EQ(kvrRecogInit(s, loaded, loadedSearch, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  const std::vector<Heard> again = hearAll(loaded);
  ASSERT_EQ(again.size(), heard.size());
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(again[i].text, heard[i].text) << i;
    // Exact float equality on purpose: saving must not lose any precision in the networks or the
    // score values. Recordings missed both times agree through the default of -1000.
    EXPECT_EQ(again[i].sv, heard[i].sv) << i;
  }
  kvrRecogDestroy(loaded);
  kvrSearchDestroy(loadedSearch);
  kvrRecogDestroy(enrolled);
  kvrSearchDestroy(search);
}


// A second recogniser of the tone model with its own spotting search bound,
// and no speaker object until asked.
struct Other {
  // Borrowed from the fixture and never closed here; the recogniser and search below are owned and
  // destroyed with the struct.
  kvrSession_t* s;
  kvrRecog_t* r = nullptr;
  kvrSearch_t* search = nullptr;
  explicit Other(kvrSession_t* session, bool bind = true) : s(session) {
    r = kvrRecogCreateFromFile(s, tone::committedModelPath().c_str(), 160, 0, 0);
    // A constructor cannot use ASSERT, so failure is left visible as null pointers for the test to
    // check. With bind false only the recogniser is loaded, which gives the case of a recogniser
    // without a search.
    if (!r || !bind) return;
    search = kvrSearchCreateFromFile(s, r, tone::committedSearchPath("spot-abc.raw").c_str(), 0);
    if (search) kvrRecogInit(s, r, search, RECOG_KEEP_WAVE_WORD_PHONEME);
  }
  ~Other() {
    // After a failed load, or with bind false, one or both of these pointers are still null here.
    kvrRecogDestroy(r);
    kvrSearchDestroy(search);
  }
};

// Every refusal of the enrollment, combination and saving calls, with both
// outputs cleared; none leaves anything behind (the sanitizer build checks).
TEST_F(Enrollment, RefusalsGiveTheirTexts) {
  // Each recogniser stops one step short of being able to enrol: bare has no search, plain has a
  // search but no speaker object, and noAnti has a speaker object but no anti-speaker data.
  Other bare(s, false), plain(s), noAnti(s);
  ASSERT_TRUE(bare.r && plain.search && noAnti.search) << error();
  ASSERT_EQ(kvrSpeakerInit(s, noAnti.r, 1, 8), 1) << error();
  kvrUser_t unnamed[2] = {users[0], users[1]};
  unnamed[1].userName = "";
  // Covers two ways to be incomplete: the first user has four recordings, the third without
  // samples, and the second user has none. With one complete user left the call would skip the
  // others instead of refusing.
  kvrUser_t incomplete[2] = {users[0], users[1]};
  std::vector<udtEnrollment_t> gap(recordings.begin(), recordings.begin() + kTakes);
  gap[2].samples = nullptr;
  incomplete[0].enrollments = gap.data();
  incomplete[1].numEnrollments = 0;

  kvrSearch_t* os = nullptr;
  kvrRecog_t* orec = nullptr;
  auto enroll = [&](kvrRecog_t* rec, const char* phrase, uint16_t n, const kvrUser_t* u) {
    // Both outputs start as non-null dummies, here simply their own addresses, so finding null
    // afterwards proves that the call cleared them. The dummies are never dereferenced by the
    // test.
    os = reinterpret_cast<kvrSearch_t*>(&os);
    orec = reinterpret_cast<kvrRecog_t*>(&orec);
    const int rc = kvrSpeakerEnroll(s, rec, phrase, nullptr, n, u, &os, &orec);
    EXPECT_EQ(os, nullptr);
    EXPECT_EQ(orec, nullptr);
    return rc;
  };
  // A search object with no decoder behind it, for the rows that expect the internal errors about
  // a lacking search object.
  kvrSearch_t empty{};
  kvrSearch_t* spot = run.search();
  // Kept so that the rows that take the names away can put them back; spot is the search r is
  // bound to and the other rows use it as well.
  const kvr::nn_descript3* names = spot->fast->names[0];
  struct Case {
    const char* name;
    // The lambdas capture by reference, so each call sees the outputs as the loop below has just
    // set them, not as they were when the table was built.
    std::function<int()> call;
    const char* text;
  };
  // Texts are compared whole, so rewording a message means changing its row. The rows also fix
  // which check wins: in kvrSpeakerCombine a first search without a second gives "second search
  // cannot be NULL", while two null searches give "empty search objects". The row with 65534 users
  // passes an array of three, so the count has to be refused before the array is walked.
  const Case cases[] = {
      {"enroll: no outputs", [&] { return kvrSpeakerEnroll(s, r, nullptr, nullptr, 3, users, nullptr, &orec); },
       "kvrSpeakerEnroll failed: outputSearch and outputRecog must not be NULL"},
      {"enroll: no recog", [&] { return enroll(nullptr, nullptr, 3, users); },
       "kvrSpeakerEnroll failed: recog object not found"},
      {"enroll: no bound search", [&] { return enroll(bare.r, nullptr, 3, users); },
       "kvrSpeakerEnroll failed: recog's phrasespot search object not found"},
      {"enroll: no users", [&] { return enroll(r, nullptr, 0, users); },
       "kvrSpeakerEnroll failed: numUsers must be greater than 0"},
      {"enroll: no user array", [&] { return enroll(r, nullptr, 3, nullptr); },
       "kvrSpeakerEnroll failed: KVR user object not found"},
      {"enroll: a phrase", [&] { return enroll(r, "abc", 3, users); },
       "kvrSpeakerEnroll failed: Deprecated argument: use NULL for 'phrase' argument"},
      {"enroll: users reaching the anti-speaker ID", [&] { return enroll(r, nullptr, 65534, users); },
       "kvrSpeakerEnroll failed: numUsers must be less than 65534"},
      {"enroll: no speaker object", [&] { return enroll(plain.r, nullptr, 3, users); },
       "kvrSpeakerEnroll failed: speaker object not found in recognizer"},
      {"enroll: a complete user without a name", [&] { return enroll(r, nullptr, 2, unnamed); },
       "kvrSpeakerEnroll failed: usernames must have length >= 1"},
      {"enroll: nobody complete", [&] { return enroll(r, nullptr, 2, incomplete); },
       "kvrSpeakerEnroll failed: no users have all valid audio"},
      {"enroll: no anti-speaker data", [&] { return enroll(noAnti.r, nullptr, 3, users); },
       "kvrSpeakerEnroll failed: internal error in kvrSpeakerAddAntiData"},

      {"combine: no recog", [&] { return kvrSpeakerCombine(s, nullptr, nullptr, spot, 1, &os, &orec); },
       "kvrSpeakerCombine failed: recog object not found"},
      {"combine: no second search", [&] { return kvrSpeakerCombine(s, r, spot, nullptr, 1, &os, &orec); },
       "kvrSpeakerCombine failed: second search cannot be NULL"},
      {"combine: no search", [&] { return kvrSpeakerCombine(s, r, nullptr, nullptr, 1, &os, &orec); },
       "kvrSpeakerCombine failed: empty search objects"},
      {"combine: first without a decoder", [&] { return kvrSpeakerCombine(s, r, &empty, spot, 1, &os, &orec); },
       "kvrSpeakerCombine failed: internal error: no search ROM object in first search"},
      {"combine: second without a decoder", [&] { return kvrSpeakerCombine(s, r, nullptr, &empty, 1, &os, &orec); },
       "kvrSpeakerCombine failed: internal error: no spotting search object in second search"},
      {"combine: second without names",
       [&] {
         // The names are removed only for this one call and restored before the result is
         // returned, because later rows and the fixture still use spot.
         spot->fast->names[0] = nullptr;
         const int rc = kvrSpeakerCombine(s, r, nullptr, spot, 1, &os, &orec);
         spot->fast->names[0] = names;
         return rc;
       },
       "kvrSpeakerCombine failed: internal error: no search names in second search"},
      {"combine: no outputs", [&] { return kvrSpeakerCombine(s, r, nullptr, spot, 1, nullptr, &orec); },
       "kvrSpeakerCombine failed: outputSearch and outputRecog must not be NULL"},
      {"combine: no speaker object", [&] { return kvrSpeakerCombine(s, plain.r, nullptr, spot, 1, &os, &orec); },
       "kvrSpeakerCombine failed: speaker object not yet initialized"},
      {"combine: unknown subject", [&] { return kvrSpeakerCombine(s, r, nullptr, spot, 9, &os, &orec); },
       "kvrSpeakerCombine failed: subject not found in speaker object"},
      {"combine: subject not adapted",
       [&] { return kvrSpeakerCombine(s, r, nullptr, spot, kvr::kAntiSubject, &os, &orec); },
       "kvrSpeakerCombine failed: subject has no adapted network"},

      {"recog combine: r1 without s1",
       [&] { return kvrRecogCombine(s, 1, r, r, nullptr, spot, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: r1 and s1 must both be NULL or non-NULL"},
      {"recog combine: no r2",
       [&] { return kvrRecogCombine(s, 1, r, nullptr, spot, spot, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: second recog cannot be NULL"},
      {"recog combine: no recog",
       [&] { return kvrRecogCombine(s, 1, nullptr, nullptr, nullptr, spot, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: empty recog objects"},
      {"recog combine: no s2",
       [&] { return kvrRecogCombine(s, 1, r, r, spot, nullptr, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: second search cannot be NULL"},
      {"recog combine: no search",
       [&] { return kvrRecogCombine(s, 1, nullptr, r, nullptr, nullptr, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: empty search objects"},
      {"recog combine: s1 without a decoder",
       [&] { return kvrRecogCombine(s, 1, r, r, &empty, spot, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: internal error: no spotting search object in first search"},
      {"recog combine: s2 without a decoder",
       [&] { return kvrRecogCombine(s, 1, r, r, spot, &empty, nullptr, nullptr, &orec, &os, nullptr); },
       "kvrRecogCombine failed: internal error: no spotting search object in second search"},
      {"recog combine: s2 without names",
       [&] {
         // Both r1 and s1 are null here, which is allowed for a single pair, so the check of the
         // second search's names is the one that refuses.
         spot->fast->names[0] = nullptr;
         const int rc = kvrRecogCombine(s, 1, nullptr, r, nullptr, spot, nullptr, nullptr, &orec, &os, nullptr);
         spot->fast->names[0] = names;
         return rc;
       },
       "kvrRecogCombine failed: internal error: no search names in second search"},
      {"recog combine: no outputs",
       [&] { return kvrRecogCombine(s, 1, nullptr, r, nullptr, spot, nullptr, nullptr, nullptr, &os, nullptr); },
       "kvrRecogCombine failed: output pointers must not be NULL"},
      {"search-recog combine: no r2",
       [&] { return kvrSpeakerCombineSearchRecog(s, spot, spot, r, nullptr, &os, &orec); },
       "kvrRecogCombine failed: second recog cannot be NULL"},

      {"save: no recog", [&] { return kvrSpeakerSaveRecogToFile(s, spot, nullptr, nullptr, nullptr); },
       "kvrkvrSpeakerSaveRecogToFile failed: recog object not found"},
      {"save: no search", [&] { return kvrSpeakerSaveRecogToFile(s, nullptr, r, nullptr, nullptr); },
       "kvrkvrSpeakerSaveRecogToFile failed: search object not found"},
      {"save: no decoder", [&] { return kvrSpeakerSaveRecogToFile(s, &empty, r, nullptr, nullptr); },
       "kvrkvrSpeakerSaveRecogToFile failed: internal error: phrasespot search object not found"},
      {"save: search unwritable",
       [&] { return kvrSpeakerSaveRecogToFile(s, spot, r, dir.file("none/s.raw").c_str(), nullptr); },
       "kvrSpeakerSaveToFile failed: failed to write search to file"},
      {"save: recog unwritable",
       [&] { return kvrSpeakerSaveRecogToFile(s, spot, r, nullptr, dir.file("none/r.raw").c_str()); },
       "kvrSpeakerSaveToFile failed: failed to write recognizer to file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's text, so a call that fails without setting an error cannot pass on
    // an old one.
    kvrResetLastError(s);
    // The combine and save rows use these directly and must leave them null; the enroll helper
    // overwrites them with its dummies first.
    os = nullptr;
    orec = nullptr;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(error(), c.text);
    EXPECT_EQ(os, nullptr);
    EXPECT_EQ(orec, nullptr);
  }
  // Without a session there is nowhere to leave an error text, so only the return value of 0 is
  // checked.
  EXPECT_EQ(kvrSpeakerEnroll(nullptr, r, nullptr, nullptr, 3, users, &os, &orec), 0);
  EXPECT_EQ(kvrSpeakerCombine(nullptr, r, nullptr, spot, 1, &os, &orec), 0);
  EXPECT_EQ(kvrRecogCombine(nullptr, 1, nullptr, r, nullptr, spot, nullptr, nullptr, &orec, &os, nullptr), 0);
  EXPECT_EQ(kvrSpeakerSaveRecogToFile(nullptr, spot, r, nullptr, nullptr), 0);
}

// One pair alone, and a pair joined to itself with prefixes: each word
// keeps its side's prefix, and the ratio compares the network sizes.
TEST_F(Enrollment, RecogniserPairsCombineWithTheirPrefixes) {
  kvrSearch_t* spot = run.search();
  kvrSearch_t* one = nullptr;
  kvrRecog_t* oneRecog = nullptr;
  // A value no ratio can take. With a single pair there are no two networks to compare, and the
  // check below shows that the call leaves the variable alone.
  float ratio = -5.0f;
  ASSERT_EQ(kvrRecogCombine(s, 1, nullptr, r, nullptr, spot, nullptr, nullptr, &oneRecog, &one, &ratio), 1) << error();
  EXPECT_EQ(ratio, -5.0f);
  ASSERT_EQ(kvrRecogInit(s, oneRecog, one, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
  ASSERT_EQ(one->fast->search->wordCount, 1u);
  // Names lie one after another in a single pool as terminated strings, and nameOffsets holds
  // where each word's name starts. Without prefixes the word keeps its own name.
  EXPECT_STREQ(one->fast->search->namePool + one->fast->search->nameOffsets[0], "abc");

  kvrSearch_t* two = nullptr;
  kvrRecog_t* twoRecog = nullptr;
  // The same pair is passed on both sides, so only the prefixes tell the two words apart. The
  // first side's word comes first in the combined search.
  ASSERT_EQ(kvrRecogCombine(s, 1, r, r, spot, spot, "x_", "y_", &twoRecog, &two, &ratio), 1) << error();
  EXPECT_GT(ratio, 0.0f);
  EXPECT_LE(ratio, 1.0f);
  const kvr::searchfC* c = two->fast->search;
  ASSERT_EQ(c->wordCount, 2u);
  EXPECT_STREQ(c->namePool + c->nameOffsets[0], "x_abc");
  EXPECT_STREQ(c->namePool + c->nameOffsets[1], "y_abc");
  // Without a search file name nothing is written and the search stays unmarked.
  const std::uint16_t flags = c->flags;
  // Null paths are accepted and the call still returns 1, provided the search and the recogniser
  // are valid.
  EXPECT_EQ(kvrSpeakerSaveRecogToFile(s, two, twoRecog, nullptr, nullptr), 1) << error();
  EXPECT_EQ(c->flags, flags);
  kvrRecogDestroy(oneRecog);
  kvrSearchDestroy(one);
  kvrRecogDestroy(twoRecog);
  kvrSearchDestroy(two);
}

// Every spot of a stream piped in 10 ms pieces and flushed, with its word
// times, as kvrRecogResult gives them.
std::vector<tone::Spot> spotsOf(kvrSession_t* s, kvrRecog_t* rec, const tone::Stream& st) {
  std::vector<tone::Spot> out;
  // Failures are recorded with EXPECT because ASSERT needs a function that returns void. The
  // stream is therefore piped to its end even after a failed call.
  EXPECT_EQ(kvrRecogReset(s, rec), 1);
  auto read = [&](std::uint64_t at) {
    tone::Spot spot;
    // Counts the samples piped so far, including the current piece: a spot in the third full piece
    // is reported at 320 + 160 = 480. This makes the reporting delay comparable between
    // recognisers.
    spot.reportedAt = at;
    char* text = nullptr;
    char* times = nullptr;
    EXPECT_EQ(kvrRecogResult(s, rec, &spot.score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    spot.text = text ? text : "";
    EXPECT_TRUE(tone::parseWordTimes(times, &spot)) << (times ? times : "(null)");
    out.push_back(spot);
  };
  std::uint16_t state = 0;
  for (std::size_t at = 0; at < st.samples.size(); at += 160) {
    const std::size_t n = std::min<std::size_t>(160, st.samples.size() - at);
    EXPECT_EQ(kvrRecogPipe(s, rec, n, st.samples.data() + at, 2, &state), 1) << kvrGetLastError(s);
    // Unlike hear, piping goes on after a spot without a reset, so every phrase in the stream is
    // collected.
    if (state == 3) read(at + n);
  }
  EXPECT_EQ(kvrRecogPipeFlush(s, rec, 2, &state), 1) << kvrGetLastError(s);
  // A spot that appears only on flushing has no sample position, so it gets a marker value that
  // cannot be taken for one from the loop.
  if (state == 3) read(tone::kReportedByFlush);
  return out;
}

// A combined recogniser, bound as it comes, spots what the recogniser of its
// pair spots: the same phrases at the same times with the same scores,
// reported after the same samples, pruned or not, one pair alone or a pair
// joined to itself (whose first side wins the tie of equal paths). Its search
// carries the model's garbage, any and nota values, as the pair's does.
TEST_F(Enrollment, CombinedRecognisersSpotAsTheirPairDoes) {
  tone::Random rng(77);
  // Five seconds of background with the phrase at 0.5 s and at 3 s. Two well separated phrases
  // also show that a combined recogniser keeps spotting after its first result.
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 5, tone::Background::kPink, -50.0);
  tone::addItem(scene, rng, "abc", tone::kSampleRate / 2);
  tone::addItem(scene, rng, "abc", tone::kSampleRate * 3);
  const tone::Stream stream = tone::renderScene(scene, 78);
  kvrSearch_t* spot = run.search();
  const std::vector<tone::Spot> single = spotsOf(s, r, stream);
  // Stops here if the reference itself is off; otherwise a combined recogniser that spots equally
  // little would pass.
  ASSERT_EQ(single.size(), 2u);

  struct Case {
    std::uint32_t prune;
    bool pair;
    const char* text;
  };
  // Crosses pruning with one pair or two. The text expected for two pairs is "x_abc" and never
  // "y_abc", since both sides score the same.
  for (const Case& c : {Case{0, false, "abc"}, Case{1, false, "abc"}, Case{0, true, "x_abc"}, Case{1, true, "x_abc"}}) {
    SCOPED_TRACE(testing::Message() << "prune " << c.prune << (c.pair ? ", two pairs" : ", one pair"));
    kvrSearch_t* joined = nullptr;
    kvrRecog_t* joinedRecog = nullptr;
    // For one pair r1, s1 and the prefixes all go in as null; r1 and s1 have to be null together
    // or the call is refused.
    ASSERT_EQ(kvrRecogCombine(s, c.prune, c.pair ? r : nullptr, r, c.pair ? spot : nullptr, spot, c.pair ? "x_" : nullptr,
                              c.pair ? "y_" : nullptr, &joinedRecog, &joined, nullptr),
              1)
        << error();
    EXPECT_EQ(joined->garbagePenalty, spot->garbagePenalty);
    EXPECT_EQ(joined->anyPenalty, spot->anyPenalty);
    EXPECT_EQ(joined->notaPenalty, spot->notaPenalty);
    ASSERT_EQ(kvrRecogInit(s, joinedRecog, joined, RECOG_KEEP_WAVE_WORD_PHONEME), 1) << error();
    const std::vector<tone::Spot> heard = spotsOf(s, joinedRecog, stream);
    ASSERT_EQ(heard.size(), single.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].text, c.text) << i;
      EXPECT_EQ(heard[i].startMs, single[i].startMs) << i;
      EXPECT_EQ(heard[i].endMs, single[i].endMs) << i;
      // Compared exactly, not within a tolerance: combining may copy and prune but must not change
      // the score arithmetic.
      EXPECT_EQ(heard[i].score, single[i].score) << i;
      EXPECT_EQ(heard[i].reportedAt, single[i].reportedAt) << i;
    }
    kvrRecogDestroy(joinedRecog);
    kvrSearchDestroy(joined);
  }
}


// A user with a recording missing is skipped, not refused: the others keep
// their subject IDs (user index + 1) and their words.
TEST_F(Enrollment, UsersWithoutAllTheirAudioAreSkipped) {
  // A copy of the second user's four entries, so that clearing one leaves the fixture's recordings
  // intact.
  std::vector<udtEnrollment_t> gap(recordings.begin() + kTakes, recordings.begin() + 2 * kTakes);
  gap[1].samples = nullptr;
  kvrUser_t some[3] = {users[0], users[1], users[2]};
  some[1].enrollments = gap.data();
  kvrSearch_t* search = nullptr;
  kvrRecog_t* enrolled = nullptr;
  ASSERT_EQ(kvrSpeakerEnroll(s, r, nullptr, "IGNORE_SV_DEFAULT", 3, some, &search, &enrolled), 1) << error();
  // The skipped user leaves a hole: subject 2 is missing and the third user still gets 3, not 2.
  EXPECT_EQ(subjects(), (std::vector<uint16_t>{1, 3, kvr::kAntiSubject}));
  const kvr::searchfC* c = search->fast->search;
  // Words, unlike subject IDs, close up: word 1 is "cat" although its subject ID is 3. A word's
  // index therefore cannot be turned into a subject ID by adding one.
  ASSERT_EQ(c->wordCount, 2u);
  EXPECT_STREQ(c->namePool + c->nameOffsets[0], "ann");
  EXPECT_STREQ(c->namePool + c->nameOffsets[1], "cat");
  kvrRecogDestroy(enrolled);
  kvrSearchDestroy(search);
}

// A recording too short to hold the phrase is left out, not refused: its
// user enrols from the others.
TEST_F(Enrollment, ARecordingWithoutThePhraseIsLeftOut) {
  std::vector<udtEnrollment_t> cut(recordings.begin() + kTakes, recordings.begin() + 2 * kTakes);
  cut[2].numSamples = 640;  // two frames
  kvrUser_t some[3] = {users[0], users[1], users[2]};
  some[1].enrollments = cut.data();
  kvrSearch_t* search = nullptr;
  kvrRecog_t* enrolled = nullptr;
  ASSERT_EQ(kvrSpeakerEnroll(s, r, nullptr, nullptr, 3, some, &search, &enrolled), 1) << error();
  EXPECT_EQ(subjects(), (std::vector<uint16_t>{1, 2, 3, kvr::kAntiSubject}));
  // Enrollment keeps its training data in the speaker object of the recogniser passed in, so the
  // counts are read from r and not from the enrolled output.
  const kvr::speaker_speaker6* sp = r->speaker;
  // A subject's place in the array is not its ID, so it is looked up. The shortened recording is
  // not counted: subject 2 has 3 files and the others 4.
  for (std::uint16_t id = 1; id <= 3; ++id)
    EXPECT_EQ(sp->subjects[kvr::Speaker_findSubjectIdx(sp, id)].numFiles, id == 2 ? kTakes - 1 : kTakes) << id;
  const kvr::searchfC* c = search->fast->search;
  ASSERT_EQ(c->wordCount, 3u);
  EXPECT_STREQ(c->namePool + c->nameOffsets[1], "bob");
  kvrRecogDestroy(enrolled);
  kvrSearchDestroy(search);
}


// The training path of run-time adaptation: the tone recogniser made an
// adaptation recogniser of its one phrase, speaker objects from the
// anti-speaker file, recordings stored as the phrase is spotted; once the
// phrase holds what it waits for, adaptation trains its network and applying
// it keeps the phrase spotted.
// The tone recogniser made an adaptation recogniser of its one phrase
// "abc", bound to its search and given speaker objects from the
// anti-speaker file.
struct Adaptation {
  kvrSession_t* s;
  kvrRecog_t* rta = nullptr;
  kvrSearch_t* rs = nullptr;
  Adaptation(kvrSession_t* session, const std::string& antiPath) : s(session) {
    // Only a source for the two calls below. It is destroyed when the constructor ends, so the
    // objects made from it must live without it.
    Other plain(s);
    if (!plain.search || kvrRecogAdd(s, &rta, plain.r, "abc", nullptr, nullptr) != 1 ||
        kvrSearchAdd(s, &rs, plain.search, "abc", nullptr, nullptr) != 1 ||
        kvrRecogInit(s, rta, rs, RECOG_KEEP_WAVE_WORD_PHONEME) != 1 ||
        kvrSpeakerCreateFromFile(s, rta, 8, antiPath.c_str()) != 1) {
      // Any failed step ends with rta null, so the tests need to check just that one pointer.
      // Resetting it also keeps the destructor from destroying the recogniser twice; rs is left
      // for the destructor.
      kvrRecogDestroy(rta);
      rta = nullptr;
    }
  }
  ~Adaptation() {
    kvrRecogDestroy(rta);
    kvrSearchDestroy(rs);
  }
};

TEST_F(Enrollment, RunTimeAdaptationTrainsThePhraseOnceItsRecordingsAreIn) {
  Adaptation a(s, dir.file("anti.raw"));
  kvrRecog_t* rta = a.rta;
  ASSERT_NE(rta, nullptr) << error();
  ASSERT_NE(rta->phraseSpeakers, nullptr);
  EXPECT_EQ(kvrSpeakerReadyToAdapt(s, rta), 0);
  // The number of recordings the phrase waits for is read from the recogniser, so the test follows
  // the model's setting.
  const std::uint32_t wanted = rta->phraseTargetCounts[0];
  // Each spotted recording is stored as a side effect of hear. The limit of three times the wanted
  // number ends the loop if recordings are spotted but not stored.
  for (std::uint32_t t = 0; t < 3 * wanted && kvrSpeakerReadyToAdapt(s, rta) == 0; ++t)
    EXPECT_EQ(hear(rta, voicedRecording(seedOf(1, 60 + t), 1.0)).text, "abc") << t;
  ASSERT_EQ(kvrSpeakerReadyToAdapt(s, rta), 1);
  EXPECT_GE(rta->phraseRecordingCounts[0], wanted);
  // Either the array or its entry may still be null before the first adaptation. The pointer is
  // kept only for comparison and is never followed.
  const kvr::nn_cnnC* before = rta->phraseSpeakerNets ? rta->phraseSpeakerNets[0] : nullptr;
  ASSERT_EQ(kvrSpeakerAdapt(s, rta, 0, 0, nullptr, 64), 1) << error();
  ASSERT_NE(rta->phraseSpeakerNets[0], nullptr);
  EXPECT_NE(rta->phraseSpeakerNets[0], before);
  // Training uses up the stored recordings, so the count starts again from zero.
  EXPECT_EQ(rta->phraseRecordingCounts[0], 0u);
  // Training alone fills phraseSpeakerNets; this separate call puts the new network to use, and
  // the phrase must still be spotted afterwards.
  ASSERT_EQ(kvrSpeakerApplyAdaptation(s, rta), 1) << error();
  EXPECT_EQ(hear(rta, voicedRecording(seedOf(1, 90), 1.0)).text, "abc");
}

// Enrollment of a model with adaptation phrases: each user enrols into the
// phrase its tag names, in a copy of the recogniser bound to a copy of the
// phrase searches, which then spots the phrase with the adapted network.
TEST_F(Enrollment, RunTimeAdaptationUsersEnrolIntoTheirTaggedPhrase) {
  Adaptation a(s, dir.file("anti.raw"));
  ASSERT_NE(a.rta, nullptr) << error();
  kvrUser_t one[1] = {users[1]};
  // The tag has to match a phrase of the recogniser. The user name plays no part in choosing the
  // phrase.
  one[0].userTag = "abc";
  kvrSearch_t* search = nullptr;
  kvrRecog_t* enrolled = nullptr;
  ASSERT_EQ(kvrSpeakerEnroll(s, a.rta, nullptr, nullptr, 1, one, &search, &enrolled), 1) << error();
  ASSERT_TRUE(search && enrolled);
  EXPECT_EQ(search->numSubSearches, 1);
  EXPECT_STREQ(search->tags[0], "abc");
  // A different pointer shows that the enrolled pair has its own phrase search, so destroying it
  // below leaves a.rta usable for the refusals that follow.
  EXPECT_NE(search->subSearches[0], a.rta->phraseSearches[0]);
  ASSERT_NE(enrolled->phraseSpeakerNets, nullptr);
  EXPECT_NE(enrolled->phraseSpeakerNets[0], nullptr);
  // In a phrase's speaker object the recordings are found under subject 0, not under user index +
  // 1 as in enrollment without adaptation phrases.
  EXPECT_EQ(enrolled->phraseSpeakers[0]->subjects[kvr::Speaker_findSubjectIdx(enrolled->phraseSpeakers[0], 0)].numFiles,
            kTakes);
  EXPECT_EQ(hear(enrolled, voicedRecording(seedOf(1, 70), 1.0)).text, "abc");
  kvrSearchDestroy(search);
  kvrRecogDestroy(enrolled);

  // A user without a tag, or with one no phrase has, is refused.
  kvrUser_t untagged[1] = {users[1]};
  // Tag matching is tested with a complete user, so the refusal can come only from the tag.
  kvrUser_t unknown[1] = {users[1]};
  unknown[0].userTag = "xyz";
  EXPECT_EQ(kvrSpeakerEnroll(s, a.rta, nullptr, nullptr, 1, untagged, &search, &enrolled), 0);
  EXPECT_EQ(error(), "kvrSpeakerEnroll failed: RTA enabled, but user tag not set");
  EXPECT_EQ(kvrSpeakerEnroll(s, a.rta, nullptr, nullptr, 1, unknown, &search, &enrolled), 0);
  EXPECT_EQ(error(), "kvrSpeakerEnroll failed: unrecognized phrase in user structure");
  // Both variables still held the addresses of the destroyed pair when the refused calls began, so
  // null here shows that a refusal clears the outputs.
  EXPECT_EQ(search, nullptr);
  EXPECT_EQ(enrolled, nullptr);
}

}  // namespace
