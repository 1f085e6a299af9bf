// The subject calls on the tone recogniser's speaker object.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kvr.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/antidata.h"
#include "speaker/base/recordings.h"
#include "speaker/base/speaker_free.h"
#include "speaker/enroll_store.h"
#include "speaker/speaker_object.h"
#include "support/speaker_support.h"
#include "support/tone_recog_test.h"

namespace {

namespace tone = kvrtest::tone;
using kvrtest::voicedRecording;

// Adds the speaker helpers to the tone recogniser's fixture, which supplies the session, the
// recogniser and the search run. No speaker object is made here, because some tests need the
// recogniser without one; the others call kvrSpeakerInit first.
struct SubjectCalls : kvrtest::ToneRecogTest {
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns from that function alone. The wrapper stops
    // this one too, so the configuration call never runs on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(ToneRecogTest::SetUp());
    ASSERT_EQ(kvrPhrasespotConfigSet(s, r, run.search(), PS_DELAY, 150.0f), 1) << error();
  }
  // The ID must be present, since the index found is used unchecked. The lookup is repeated on
  // each call, so a test sees the subject's current slot after subjects have been added or
  // removed.
  const kvr::speaker_spkrSubject2& subject(uint16_t id) {
    return r->speaker->subjects[kvr::Speaker_findSubjectIdx(r->speaker, id)];
  }
  // The defaults describe the ordinary successful call, so a test names just the argument it
  // varies. A null search stands for the fixture's own search, which means that a missing search
  // has to be tested through the public call directly.
  int storeWave(uint16_t id, const std::vector<int16_t>& x, int16_t type = 2, const int16_t* scores = nullptr,
                kvrSearch_t* search = nullptr) {
    return kvrSpeakerStoreFeatsFromWaveform(s, r, search ? search : run.search(), id, type, scores, x.data(),
                                            static_cast<uint32_t>(x.size()), 0);
  }
  // Returns the IDs as a vector and hands the presence answer back through the pointer. The copy
  // must be made before kvrFree releases the array. An empty result also works, as a null array
  // with count 0 makes an empty vector.
  std::vector<uint16_t> list(uint16_t id, int* present) {
    uint16_t* ids = nullptr;
    uint16_t n = 7;
    *present = kvrSpeakerList(s, r, id, &ids, &n);
    std::vector<uint16_t> out(ids, ids + n);
    kvrFree(ids);
    return out;
  }
};

TEST_F(SubjectCalls, AddRemoveAndListKeepTheSubjectsInOrder) {
  // Init creates the object together with its first subject, here ID 1, which is why the list
  // below starts with 1 although it was never added.
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
  ASSERT_EQ(kvrSpeakerAdd(s, r, 5), 1) << error();
  ASSERT_EQ(kvrSpeakerAdd(s, r, 9), 1) << error();
  int present = 0;
  EXPECT_EQ(list(5, &present), (std::vector<uint16_t>{1, 5, 9}));
  EXPECT_EQ(present, 1);
  // Presence can be asked for alone, with both outputs left out.
  EXPECT_EQ(kvrSpeakerList(s, r, 9, nullptr, nullptr), 1);
  // The reset leaves the subject in the list; the remove that follows would otherwise have nothing
  // to take out.
  EXPECT_EQ(kvrSpeakerReset(s, r, 5), 1) << error();
  EXPECT_EQ(kvrSpeakerRemove(s, r, 5), 1) << error();
  // The list comes back even though the ID asked about is gone, and the gap between 1 and 9 is
  // closed.
  EXPECT_EQ(list(5, &present), (std::vector<uint16_t>{1, 9}));
  EXPECT_EQ(present, 0);
  ASSERT_EQ(kvrSpeakerRemove(s, r, 1), 1);
  ASSERT_EQ(kvrSpeakerRemove(s, r, 9), 1);
  // No subjects: the array handed in is freed and NULL, 0 come back.
  uint16_t* ids = nullptr;
  uint16_t n = 0;
  ASSERT_EQ(kvrSpeakerList(s, r, 1, &ids, &n), 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(SubjectCalls, RefusalsGiveTheirMessage) {
  // The rows run in order on one recogniser, and a speaker object stays once it is made. Rows that
  // expect none must therefore come before the first row with init set, or they would meet a
  // different refusal.
  struct Case {
    const char* name;
    // One pointer type serves all rows, because add, remove and reset take the same arguments.
    int (*call)(kvrSession_t*, kvrRecog_t*, uint16_t);
    bool noRecog;
    bool init;
    const char* message;
  };
  const Case cases[] = {
      {"add no recog", kvrSpeakerAdd, true, false, "kvrSpeakerAdd failed: recog object not found"},
      {"add no speaker", kvrSpeakerAdd, false, false, "kvrSpeakerAdd failed: speaker object not yet initialized"},
      {"remove no recog", kvrSpeakerRemove, true, false, "kvrSpeakerRemove failed: recog object not found"},
      {"remove no speaker", kvrSpeakerRemove, false, false,
       "kvrSpeakerRemove failed: speaker object not yet initialized"},
      {"reset no recog", kvrSpeakerReset, true, false, "kvrSpeakerReset failed: recog object not found"},
      {"reset no speaker", kvrSpeakerReset, false, false, "kvrSpeakerReset failed: speaker object not yet initialized"},
      {"add existing", kvrSpeakerAdd, false, true, "kvrSpeakerAdd failed: internal error: failed to add speaker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second condition keeps the object from being initialised again if more rows ask for it.
    if (c.init && !r->speaker) {
      ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
    }
    // ID 1 is the subject that init creates, which is what makes the last row an attempt to add an
    // existing one.
    EXPECT_EQ(c.call(s, c.noRecog ? nullptr : r, 1), 0);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_EQ(kvrSpeakerReset(s, r, 42), 0);
  EXPECT_EQ(error(), "kvrSpeakerReset failed: internal error: failed to reset speaker");
  uint16_t* ids = nullptr;
  // Starts away from 0 to show that the refused call still clears the count.
  uint16_t n = 3;
  EXPECT_EQ(kvrSpeakerList(s, nullptr, 1, &ids, &n), 0);
  EXPECT_EQ(error(), "kvrSpeakerList failed: recog object not found");
  EXPECT_EQ(n, 0);
  // Without a session there is no message to compare, so the result alone is checked.
  EXPECT_EQ(kvrSpeakerAdd(nullptr, r, 3), 0);
  // A null array must be accepted whatever the count says; the test passes by returning from the
  // call.
  kvrFreeFeats(nullptr, 4);
}


// A stored phrase is offered once: storing it again fails, and so does
// verifying it.
TEST_F(SubjectCalls, StoringTheLastPhraseUsesItUp) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
  // The phrase has to be spotted again before each store, because a store consumes it. Different
  // seeds give the two slots different recordings.
  for (std::uint32_t seed : {1u, 2u}) {
    ASSERT_TRUE(spot(voicedRecording(seed, 1.0))) << error();
    ASSERT_EQ(kvrSpeakerStoreLastRecording(s, r, 1, 100, 0), 1) << error();
  }
  EXPECT_EQ(subject(1).numFiles, 2u);
  EXPECT_GT(subject(1).recordings[1].numValues, 0u);
  // Nothing has been spotted since the last store, so there is no phrase to take.
  EXPECT_EQ(kvrSpeakerStoreLastRecording(s, r, 1, 100, 0), 0);
  EXPECT_EQ(error(), "kvrSpeakerStoreLastRecording failed: internal error: failed to store last recording");
  // A full subject and a score no higher than any stored one: success,
  // nothing stored, and the phrase is gone.
  ASSERT_TRUE(spot(voicedRecording(3, 1.0))) << error();
  ASSERT_EQ(kvrSpeakerStoreLastRecording(s, r, 1, 100, 0), 1) << error();
  // The third recording fills the last of the three slots given at init, which sets up the full
  // subject for the next store.
  ASSERT_EQ(subject(1).numFiles, 3u);
  ASSERT_TRUE(spot(voicedRecording(4, 1.0))) << error();
  // The values are copied, not just the pointer, so that a slot overwritten in place would be
  // noticed too.
  const std::vector<int16_t> before(subject(1).recordings[0].values,
                                    subject(1).recordings[0].values + subject(1).recordings[0].numValues);
  // The same 100 is passed as for the three stored recordings, so this one is no higher and a tie
  // does not displace anything.
  ASSERT_EQ(kvrSpeakerStoreLastRecording(s, r, 1, 100, 0), 1) << error();
  EXPECT_EQ(std::vector<int16_t>(subject(1).recordings[0].values,
                                 subject(1).recordings[0].values + subject(1).recordings[0].numValues),
            before);
  float score = 0.0f;
  // The previous store succeeded without storing, yet the phrase is used up all the same, and
  // verifying finds none.
  EXPECT_EQ(kvrSpeakerVerify(s, r, 1, &score, nullptr), 0);
  EXPECT_EQ(error(), "kvrSpeakerVerify failed: must be called after a positive result from kvrRecogResult");
}

// The call stores what the engine stores from the waveform with no noise
// mixed in, and passes its other results through.
TEST_F(SubjectCalls, StoringAWaveformStoresItsAlignedPhrase) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 4), 1) << error();
  const tone::Stream st = voicedRecording(5, 1.0);
  ASSERT_EQ(storeWave(1, st.samples), 1) << error();
  ASSERT_EQ(subject(1).numFiles, 1u);
  // A separate object receives the engine's own result, so the two recordings can be compared
  // without sharing a slot. It has the same four slots as the fixture's object.
  kvr::speaker_speaker6* direct = kvr::Speaker_create(1, 4, 500, 10, 39);
  ASSERT_EQ(kvr::Speaker_storeFeatsFromWaveform(direct, 1, r->modelInfo->featConst, nullptr, r->modelInfo->net,
                                                run.search()->fast, 2, st.samples.data(),
                                                static_cast<uint32_t>(st.samples.size()), 0, nullptr, nullptr,
                                                nullptr, kvr::kNoMixSnr),
            1);
  const kvr::speaker_speakerVecShort1 &got = subject(1).recordings[0], &want = direct->subjects[0].recordings[0];
  // This has to be fatal: the comparison below takes its length from one side and would read past
  // the end of the other if the two differed.
  ASSERT_EQ(got.numValues, want.numValues);
  EXPECT_TRUE(std::equal(got.values, got.values + got.numValues, want.values));
  EXPECT_EQ(got.score, want.score);
  kvr::Speaker_destroy(direct);

  // Given scores for the special categories stand in for the zeros.
  const int16_t special[3] = {-3000, -3000, -3000};
  EXPECT_EQ(storeWave(1, st.samples, 2, special), 1) << error();
  EXPECT_EQ(subject(1).numFiles, 2u);
  // No samples gives 3, a result apart from success, refusal (0) and no phrase (-1), and the call
  // must return it unchanged.
  EXPECT_EQ(kvrSpeakerStoreFeatsFromWaveform(s, r, run.search(), 1, 2, nullptr, st.samples.data(), 0, 0), 3);
  // A type the engine refuses becomes 0, with the same wording that storing the last phrase uses.
  EXPECT_EQ(storeWave(1, st.samples, 7), 0);
  EXPECT_EQ(error(), "kvrSpeakerStoreFeatsFromWaveform failed: internal error: failed to store last recording");
}

// The alignment places the phrase wherever its path can reach an exit, with
// no threshold, so only a waveform too short for the phrase's shortest path
// (three states, a frame each: 720 samples) holds no phrase: -1, nothing
// stored and no message. Silence long enough for the path is aligned and
// stored.
TEST_F(SubjectCalls, AWaveformTooShortForThePhraseHoldsNone) {
  // Eight slots are more than the table fills, so a full subject cannot affect the counts.
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 8), 1) << error();
  const tone::Stream st = voicedRecording(5, 1.0);
  const std::vector<int16_t> silence(tone::kSampleRate, 0);
  struct Case {
    const char* name;
    // Refers to one of the two vectors above, which outlive the table; the samples themselves are
    // copied only when a row runs.
    const std::vector<int16_t>& from;
    std::size_t samples;
    int result;
  };
  // 640 samples lie below the shortest path and 720 exactly on it. Silence appears on both sides,
  // which shows that length decides and not content.
  const Case cases[] = {
      {"one sample", st.samples, 1, -1},
      {"two frames of the recording", st.samples, 640, -1},
      {"two frames of silence", silence, 640, -1},
      {"three frames of silence", silence, 720, 1},
      {"one second of silence", silence, silence.size(), 1},
  };
  std::uint32_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever message an earlier call left, so the empty message expected below belongs to
    // this row.
    kvrResetLastError(s);
    const std::vector<int16_t> x(c.from.begin(), c.from.begin() + static_cast<std::ptrdiff_t>(c.samples));
    EXPECT_EQ(storeWave(1, x), c.result);
    EXPECT_EQ(error(), "");
    // Only a result of 1 adds a recording, so the expected count runs 0, 0, 0, 1, 2 down the
    // table.
    stored += c.result == 1 ? 1 : 0;
    EXPECT_EQ(subject(1).numFiles, stored);
  }
}

TEST_F(SubjectCalls, AntiSpeakerDataFillsTheSubjectsSlots) {
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 4), 1) << error();
  // The anti subject is not made by init and has to be added like any other before it can take
  // data.
  ASSERT_EQ(kvrSpeakerAdd(s, r, kvr::kAntiSubject), 1) << error();
  // The subject exists but no anti-data has been loaded yet, so there is nothing to draw from. The
  // same request succeeds once addToneAntiData has run.
  EXPECT_EQ(kvrSpeakerAddAntiData(s, r, kvr::kAntiSubject, 3, 0), 0);
  EXPECT_EQ(error(), "kvrSpeakerAddAntiData failed: internal error: failed to add anti-data");
  ASSERT_TRUE(kvrtest::addToneAntiData(r->speaker, kvrtest::toneModel(nullptr), r->modelInfo->names, r->boundFast, {0.8, 1.2}, 30, 2));
  // The checks count from here instead of from 0, so they hold whatever the subject already
  // contains.
  const uint32_t before = subject(kvr::kAntiSubject).numFiles;
  ASSERT_EQ(kvrSpeakerAddAntiData(s, r, kvr::kAntiSubject, 3, 0), 1) << error();
  EXPECT_EQ(subject(kvr::kAntiSubject).numFiles, before + 3);
  for (uint32_t k = before; k < before + 3; ++k) EXPECT_GT(subject(kvr::kAntiSubject).recordings[k].numValues, 0u);
  // A negative amount is caught with its own message and not the general internal one, and the
  // count below shows that nothing was added.
  EXPECT_EQ(kvrSpeakerAddAntiData(s, r, kvr::kAntiSubject, -1, 0), 0);
  EXPECT_EQ(error(), "kvrSpeakerAddAntiData failed: amount must not be negative");
  EXPECT_EQ(subject(kvr::kAntiSubject).numFiles, before + 3);
}

TEST_F(SubjectCalls, RecordingCallRefusalsGiveTheirMessage) {
  const std::vector<int16_t> x = voicedRecording(5, 1.0).samples;
  // A zeroed search has no spotting decoder. It must be refused exactly like a null one, so the
  // two rows share a message.
  kvrSearch_t bare{};
  kvrSearch_t* search = run.search();
  struct Case {
    const char* name;
    // The recording calls take different arguments, so each row wraps its own. The lambdas capture
    // by reference and read the fixture's pointers when they run, not when the table is built.
    std::function<int()> call;
    const char* message;
  };
  // These rows must run before init, because the ones without a speaker depend on none having been
  // made.
  const Case before[] = {
      {"store last: no recog", [&] { return kvrSpeakerStoreLastRecording(s, nullptr, 1, 0, 0); },
       "kvrSpeakerStoreLastRecording failed: recog object not found"},
      {"store last: no speaker", [&] { return kvrSpeakerStoreLastRecording(s, r, 1, 0, 0); },
       "kvrSpeakerStoreLastRecording failed: speaker object not yet initialized"},
      {"wave: no recog",
       [&] { return kvrSpeakerStoreFeatsFromWaveform(s, nullptr, search, 1, 2, nullptr, x.data(), 10, 0); },
       "kvrSpeakerStoreFeatsFromWaveform failed: recog object not found"},
      {"wave: no search", [&] { return kvrSpeakerStoreFeatsFromWaveform(s, r, nullptr, 1, 2, nullptr, x.data(), 10, 0); },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: phrasespot search object not found"},
      {"wave: no spotting decoder",
       [&] { return kvrSpeakerStoreFeatsFromWaveform(s, r, &bare, 1, 2, nullptr, x.data(), 10, 0); },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: phrasespot search object not found"},
      {"wave: no speaker", [&] { return storeWave(1, x); },
       "kvrSpeakerStoreFeatsFromWaveform failed: speaker object not yet initialized"},
      {"anti: no recog", [&] { return kvrSpeakerAddAntiData(s, nullptr, 1, 1, 0); },
       "kvrSpeakerAddAntiData failed: recog object not found"},
      {"anti: no speaker", [&] { return kvrSpeakerAddAntiData(s, r, 1, 1, 0); },
       "kvrSpeakerAddAntiData failed: speaker object not yet initialized"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(error(), c.message);
  }
  ASSERT_EQ(kvrSpeakerInit(s, r, 1, 3), 1) << error();
  // Kept separately because some rows set the recogniser's own pointer to null and could not find
  // the structure again to restore it.
  RecogModelInfo* info = r->modelInfo;
  // From here on a speaker object exists. A row that clears a pointer puts it back before
  // returning, so later rows and the fixture's teardown find everything in place. The refusal is
  // returned as a value, which lets the restore happen before any assertion.
  const Case after[] = {
      {"wave: no samples", [&] { return kvrSpeakerStoreFeatsFromWaveform(s, r, search, 1, 2, nullptr, nullptr, 10, 0); },
       "kvrSpeakerStoreFeatsFromWaveform failed: waveform not found"},
      {"wave: unknown subject", [&] { return storeWave(9, x); },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: failed to store last recording"},
      {"wave: no model information",
       [&] {
         r->modelInfo = nullptr;
         const int rc = storeWave(1, x);
         r->modelInfo = info;
         return rc;
       },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: recog ROM struct not found"},
      {"wave: no front-end constants",
       [&] {
         // Only this field is cleared and the structure around it stays, so the call gets past the
         // model information check and stops at the next one.
         auto* keep = info->featConst;
         info->featConst = nullptr;
         const int rc = storeWave(1, x);
         info->featConst = keep;
         return rc;
       },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: feature ROM struct not found"},
      {"wave: no network",
       [&] {
         auto* keep = info->net;
         info->net = nullptr;
         const int rc = storeWave(1, x);
         info->net = keep;
         return rc;
       },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: recog ROM struct acoustic model not found"},
      {"wave: no compiled search",
       [&] {
         // The decoder is still there while the compiled search inside it is missing, which is a
         // different refusal from having no decoder.
         auto* keep = search->fast->search;
         search->fast->search = nullptr;
         const int rc = storeWave(1, x);
         search->fast->search = keep;
         return rc;
       },
       "kvrSpeakerStoreFeatsFromWaveform failed: internal error: search ROM struct not found"},
      {"anti: no bound search",
       [&] {
         // The anti-data call takes no search argument and relies on the one bound to the
         // recogniser, so that is the pointer to clear.
         auto* keep = r->boundFast;
         r->boundFast = nullptr;
         const int rc = kvrSpeakerAddAntiData(s, r, 1, 1, 0);
         r->boundFast = keep;
         return rc;
       },
       "kvrSpeakerAddAntiData failed: internal error: phrasespot search object not found"},
      {"anti: no compiled search",
       [&] {
         auto* keep = r->boundFast->search;
         r->boundFast->search = nullptr;
         const int rc = kvrSpeakerAddAntiData(s, r, 1, 1, 0);
         r->boundFast->search = keep;
         return rc;
       },
       "kvrSpeakerAddAntiData failed: internal error: search ROM struct not found"},
      {"anti: no model information",
       [&] {
         r->modelInfo = nullptr;
         const int rc = kvrSpeakerAddAntiData(s, r, 1, 1, 0);
         r->modelInfo = info;
         return rc;
       },
       "kvrSpeakerAddAntiData failed: internal error: recog ROM struct not found"},
      {"anti: no names",
       [&] {
         // The names matter to the anti-data call alone here; no waveform row checks for them.
         auto* keep = info->names;
         info->names = nullptr;
         const int rc = kvrSpeakerAddAntiData(s, r, 1, 1, 0);
         info->names = keep;
         return rc;
       },
       "kvrSpeakerAddAntiData failed: internal error: search ROM names not found"},
      {"anti: unknown subject", [&] { return kvrSpeakerAddAntiData(s, r, 9, 1, 0); },
       "kvrSpeakerAddAntiData failed: internal error: failed to add anti-data"},
  };
  for (const Case& c : after) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(error(), c.message);
  }
  // By now the speaker object exists and the other arguments are usable, so the null session is
  // what makes these calls fail.
  EXPECT_EQ(kvrSpeakerStoreLastRecording(nullptr, r, 1, 0, 0), 0);
  EXPECT_EQ(kvrSpeakerStoreFeatsFromWaveform(nullptr, r, search, 1, 2, nullptr, x.data(), 10, 0), 0);
  EXPECT_EQ(kvrSpeakerAddAntiData(nullptr, r, 1, 1, 0), 0);
}

}  // namespace
