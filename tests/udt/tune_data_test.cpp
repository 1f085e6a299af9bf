// The calls that add tuning data: audio, frames and the speaker feature database.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "recog/recog.h"
#include "speaker/featdb.h"
#include "speaker/speaker_object.h"
#include "speaker/base/speaker_free.h"
#include "support/temp_dir.h"
#include "tests/udt/tone_tune.h"
#include "tests/udt/tune_fixture.h"

namespace kvr {
namespace {

using namespace tonetune;
using kvrtest::fieldNames;
using kvrtest::listNames;

// A stream's features as a fresh front end computes them for a whole
// recording, its running mean first adapted to it.
struct Features {
  // The rows come from the Mfcc_computeFeatures call below and go back through Mfcc_freeVectors,
  // so they live exactly as long as this object; a call that is handed f.rows must run while it is
  // in scope.
  std::int16_t** rows = nullptr;
  std::uint32_t count = 0;
  std::uint16_t dim = 0;
  // A constructor cannot hold a fatal gtest assertion, so a failed computation is recorded but
  // does not stop the test. Callers that need frames have to check count themselves.
  Features(const mfccdd_iconstant5* fc, const Stream& s) {
    EXPECT_EQ(Mfcc_computeFeatures(nullptr, fc, 1, s.samples.data(), static_cast<std::uint32_t>(s.samples.size()),
                                   &rows, &count, &dim),
              1);
  }
  ~Features() { Mfcc_freeVectors(rows); }
  // The destructor frees the rows, so a copy would free the same block a second time.
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;
};

// Hands the raw samples to the public call, which has to compute the features itself, and returns
// its result: 1 when the field was added, 0 when it was refused.
int addAudio(ToneTune& tt, kvrTune_t* t, const Stream& s, const char* phrase, const std::string& name) {
  return kvrTuneAddField(tt.run.session(), t, tt.run.recog(), s.samples.size(), s.samples.data(), phrase,
                         name.c_str());
}

TEST(TuneAddData, AudioAndTheSameStreamsFeaturesGiveTheSameStore) {
  // Two complete set-ups, each with its own session, recogniser and tune object, so nothing one
  // path leaves in a front end or a store can reach the other.
  ToneTune byAudio, byFeats;
  ASSERT_NO_FATAL_FAILURE(byAudio.open());
  ASSERT_NO_FATAL_FAILURE(byFeats.open());
  // Both recognisers open the same model file, so the constants of one serve for the features that
  // are compared with the audio path of the other.
  const mfccdd_iconstant5* fc = byFeats.run.recog()->modelInfo->featConst;
  const Stream streams[] = {phraseStream(1), othersStream(11), phraseStream(2)};
  // The empty string files a stream as out of vocabulary, so the store gets both kinds of field.
  const char* phrases[] = {kPhrase, "", kPhrase};
  for (int k = 0; k < 3; ++k) {
    const std::string name = "f" + std::to_string(k);
    ASSERT_EQ(addAudio(byAudio, byAudio.tune, streams[k], phrases[k], name), 1)
        << kvrGetLastError(byAudio.run.session());
    const Features f(fc, streams[k]);
    // Stops here if the front end failed or gave nothing, before the rows are handed on.
    ASSERT_GT(f.count, 0u);
    // The front-end reset of kvrTuneAddFeats and the plain form collect alike.
    auto* call = k == 1 ? kvrTuneAddFieldFromFeats : kvrTuneAddFeats;
    // Fields f0 and f2 go in through kvrTuneAddFeats and f1 through kvrTuneAddFieldFromFeats, so
    // the one saved file depends on both forms.
    ASSERT_EQ(call(byFeats.run.session(), byFeats.tune, byFeats.run.recog(), f.count, f.rows, phrases[k],
                   name.c_str()),
              1)
        << kvrGetLastError(byFeats.run.session());
  }
  // Without a spot the two stores would agree however the features differed, and the comparison
  // below would show little. Index 1 is the garbage value 50 of the list 0, 50, 100.
  ASSERT_GT(byAudio.tune->record->store->phrases[0].garbageLevels[1].nRecords, 0u);  // the phrase was spotted
  EXPECT_EQ(listNames(tuneAddedList(byAudio.tune->record)), (std::vector<std::string>{"f0", "f1", "f2"}));
  kvrtest::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  // Comparing the saved bytes covers whatever the save writes, with no list of members to keep up
  // to date. It also means that both objects need the same field names in the same order.
  ASSERT_EQ(kvrTuneSaveToFile(byAudio.run.session(), byAudio.tune, a.c_str()), 1);
  ASSERT_EQ(kvrTuneSaveToFile(byFeats.run.session(), byFeats.tune, b.c_str()), 1);
  EXPECT_EQ(kvrtest::readFile(a), kvrtest::readFile(b));
}

TEST(TuneAddData, TunedSearchFromAddedAudioSpotsThePhrasesOnly) {
  ToneTune tt;
  ASSERT_NO_FATAL_FAILURE(tt.open());
  // The same seeds and names as ToneTune::collect, but through the public audio call: k = 1 adds
  // iv1 from seed 1 and oov1 from seed 11.
  for (std::uint32_t k = 1; k <= 3; ++k) {
    ASSERT_EQ(addAudio(tt, tt.tune, phraseStream(k), kPhrase, "iv" + std::to_string(k)), 1);
    ASSERT_EQ(addAudio(tt, tt.tune, othersStream(10 + k), "", "oov" + std::to_string(k)), 1);
  }
  // The phrase is items 2 and 7 of the ten, starting at samples 4800 + 2 x 20800 = 46400 and 4800
  // + 7 x 20800 = 150400, which is 2.9 s and 9.4 s. Hence the two spots expected below.
  const Stream mix = mixedStream();
  const std::vector<Spot> chosen = tt.spotWith(tt.tune, 2, mix);
  EXPECT_EQ(chosen.size(), 2u);
  // The count alone would also accept a spot on another item, such as "acb", in place of a missed
  // phrase.
  EXPECT_EQ(falseSpots(mix, chosen), 0u);
  // Making the search inside spotWith left its optimisation results in the tune object. They must
  // be there now, or the check after the next field would pass without anything having been
  // dropped.
  ASSERT_GT(tt.tune->resultCount, 0u);
  // New data drops the cached optimisation.
  ASSERT_EQ(addAudio(tt, tt.tune, othersStream(20), "", "oov4"), 1);
  // Results worked out before the new field do not account for it, so count and pointer are
  // cleared together and a later search has to optimise again.
  EXPECT_EQ(tt.tune->resultCount, 0u);
  EXPECT_EQ(tt.tune->results, nullptr);
}

// Gives the recogniser a speaker object whose feature database holds one tone
// stream cut into its phones and pauses.
void attachDatabase(RecogObject* recog, const Stream& s) {
  const RecogModelInfo* mi = recog->modelInfo;
  Features f(mi->featConst, s);
  // One class label per frame, worked out with the model's own frame geometry so that label t
  // belongs to feature row t.
  const auto labels = frameLabels(s.scene, f.count, geometryOf(mi->featConst));
  std::vector<std::int16_t> cats;
  std::vector<std::uint32_t> starts;
  // Cuts the frames into runs of equal labels and keeps only where each run starts. Labels pau,
  // pau, a, a, b give starts 0, 2, 4 and three categories; a run ends where the next one starts,
  // and the last one at the frame count.
  for (std::uint32_t t = 0; t < f.count; ++t)
    if (t == 0 || labels[t] != labels[t - 1]) {
      // A label is an index into the tone task's class names. Going through the name turns it into
      // the model's phoneme index, which is the numbering of the table the database is created
      // with.
      cats.push_back(static_cast<std::int16_t>(names_findPhoneme(mi->names, kClassNames[labels[t]])));
      starts.push_back(t);
    }
  speaker_speaker6* sp = Speaker_create(1, 1, 500, 10, static_cast<std::int16_t>(mi->featDim));
  ASSERT_TRUE(sp);
  sp->featDB = featsDB_create(mi->names);
  sp->numFeatDB = 1;
  ASSERT_EQ(Speaker_addFileToFeatsDB(sp->featDB, f.rows, f.count, static_cast<std::int16_t>(f.dim), cats.data(),
                                     starts.data(), static_cast<std::int16_t>(cats.size())),
            1);
  // The recogniser holds a single speaker pointer, so an earlier object is destroyed before the
  // pointer is overwritten. From here on the new one is reached through the recogniser.
  if (recog->speaker) Speaker_destroy(recog->speaker);
  recog->speaker = sp;
}

// Builds its tune object inside a ToneTune, whose destructor then destroys it and whose spotting
// helpers stay usable. The pronunciation here is a plain phone string with a pause at each end,
// without the optional pauses of kPronun.
struct DbTune {
  ToneTune tt;
  // The counts take the first entries of the arrays below, so levelCount may be at most 3 and
  // garbageCount at most 2. With 1 and 1 the object has only the threshold -256 and the garbage
  // value 0.
  void open(std::uint16_t levelCount, std::uint16_t garbageCount) {
    ASSERT_TRUE(tt.run.open("spot-abc.raw")) << tt.run.error();
    const char* phrases[] = {kPhrase};
    const char* words[] = {kPhrase};
    const char* prons[] = {".pau a b c .pau"};
    const std::int16_t levels[] = {-256, -160, -64};
    const std::uint16_t garbage[] = {0, 50};
    tt.tune = kvrTuneCreate(tt.run.session(), tt.run.recog(), nullptr, 0, phrases, 1, words, prons, 1, levelCount,
                            levels, garbageCount, garbage, kDelayMs, 1 << 20, kScoreOffset);
    ASSERT_TRUE(tt.tune) << kvrGetLastError(tt.run.session());
  }
  // The recogniser is passed twice: first as the one to collect with, then as the one whose
  // speaker object supplies the feature database. Passing null for the second is what brings the
  // "database not found" refusal further down.
  int fromDb(std::uint32_t chunk, std::uint32_t chunks, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    return kvrTuneAddDataFromDB(tt.run.session(), tt.tune, tt.run.recog(), tt.run.recog(), chunk, chunks, "bg", a, b,
                                c, kPhrase);
  }
};

// The public call and the enrollment's entry point are one operation.
using AddDataFromDB = int (*)(kvrSession_t*, kvrTune_t*, kvrRecog_t*, kvrRecog_t*, std::uint32_t, std::uint32_t,
                              const char*, std::uint16_t, std::uint16_t, std::uint16_t, const char*);
// The name is only for the failure trace. Both entry points report errors under the public name,
// so the expected texts do not depend on which one is called.
const std::pair<const char*, AddDataFromDB> kAddDataFromDB[] = {{"kvrTuneAddDataFromDB", kvrTuneAddDataFromDB},
                                                                {"privTuneAddDataFromDB", privTuneAddDataFromDB}};

TEST(TuneAddData, OneThresholdAndGarbageValueNeedsNoDatabase) {
  for (const auto& [what, call] : kAddDataFromDB) {
    SCOPED_TRACE(what);
    DbTune d;
    // With a single threshold and a single garbage value there is no operating point to choose, so
    // the call succeeds without attachDatabase having run.
    ASSERT_NO_FATAL_FAILURE(d.open(1, 1));
    ASSERT_EQ(call(d.tt.run.session(), d.tt.tune, d.tt.run.recog(), d.tt.run.recog(), 0, 1, "bg", 1, 50, 60, kPhrase),
              1)
        << kvrGetLastError(d.tt.run.session());
    const TuneStore* s = d.tt.tune->record->store;
    // The store gets one placeholder field of one frame, filed as out of vocabulary. It carries
    // its own name, not the "bg" passed in, and none of the requested examples appear.
    EXPECT_EQ(fieldNames(s), std::vector<std::string>{"really OOV"});
    EXPECT_EQ(s->fileFrames[0], 1);
    EXPECT_EQ(s->filePhrase[0], kTuneOov);
    EXPECT_EQ(listNames(tuneAddedList(d.tt.tune->record)), std::vector<std::string>{"really OOV"});

    // A loaded object has no recogniser of its own to size the frame by: the
    // recogniser handed to the call may be another model's, so it is refused.
    kvrtest::TempDir dir;
    ASSERT_EQ(kvrTuneSaveToFile(d.tt.run.session(), d.tt.tune, dir.file("t").c_str()), 1);
    kvrTune_t* loaded =
        kvrTuneCreateFromFile(d.tt.run.session(), d.tt.run.recog(), nullptr, dir.file("t").c_str());
    ASSERT_TRUE(loaded) << kvrGetLastError(d.tt.run.session());
    EXPECT_EQ(call(d.tt.run.session(), loaded, d.tt.run.recog(), d.tt.run.recog(), 0, 1, "bg", 1, 50, 60, kPhrase), 0);
    EXPECT_STREQ(kvrGetLastError(d.tt.run.session()),
                 "kvrTuneAddDataFromDB failed: Tune object has no recognizer of its own to size its "
                 "out-of-vocabulary frame");
    // The one field is the placeholder that was saved and loaded again; the refused call added
    // nothing to it.
    EXPECT_EQ(loaded->record->store->nFiles, 1u);
    kvrTuneDestroy(loaded);
  }
}

TEST(TuneAddData, DatabaseGivesSynthesisedExamplesUpToTheTargetAndAChunk) {
  DbTune d;
  // Three thresholds and two garbage values leave a choice to make, so this time the call needs
  // the database.
  ASSERT_NO_FATAL_FAILURE(d.open(3, 2));
  ASSERT_NO_FATAL_FAILURE(attachDatabase(d.tt.run.recog(), mixedStream()));
  // Synthesised examples of a word spot like it.
  ASSERT_EQ(kvrTuneAddPronunFromDB(d.tt.run.session(), d.tt.tune, d.tt.run.recog(), d.tt.run.recog(),
                                   ".pau a b c .pau", nullptr, nullptr, nullptr, kPhrase, "first"),
            1)
      << kvrGetLastError(d.tt.run.session());
  // One in-vocabulary field already: a target of 3 leaves 2 of the 50 asked for.
  ASSERT_EQ(d.fromDb(0, 1, 1, 50, 3), 1) << kvrGetLastError(d.tt.run.session());
  const TuneStore* s = d.tt.tune->record->store;
  // The order of the fields is the order of the work: the example added by hand, the synthesised
  // ones numbered from 0, then the background chunk under the name passed in. The indices 3 below
  // rely on it.
  EXPECT_EQ(fieldNames(s), (std::vector<std::string>{"first", "IV0", "IV1", "bg"}));
  EXPECT_EQ(s->phrases[0].nInVocabFields, 3);
  EXPECT_GT(s->phrases[0].garbageLevels[1].nRecords, 0u);  // the synthesised words were spotted
  EXPECT_EQ(s->filePhrase[3], kTuneOov);
  EXPECT_GT(s->fileFrames[3], 0);
  // The target met: no more examples; no chunks: nothing at all.
  ASSERT_EQ(d.fromDb(0, 0, 1, 50, 3), 1);
  // Chunk 0 of 0 is accepted as having no background to add, whereas chunk 1 of 1 is refused in
  // the next test. The total stays at three phrase fields and one background field.
  EXPECT_EQ(s->nFiles, 4u);
}

// Every refusal of the data calls, with its exact session text.
TEST(TuneAddData, EveryRefusalWritesItsReason) {
  DbTune d;
  ASSERT_NO_FATAL_FAILURE(d.open(3, 2));
  kvrSession_t* s = d.tt.run.session();
  kvrRecog_t* recog = d.tt.run.recog();
  kvrTune_t* tune = d.tt.tune;
  // A tune object built around a store with no recogniser behind it, used for the cases where the
  // object cannot take new data.
  kvrtest::TunePtr extracted = kvrtest::tuneObject(kvrtest::makeStore(kvrtest::TuneSearch{}, {}));
  const std::int16_t frame[39] = {};
  const std::int16_t* rows[] = {frame};
  const std::int16_t samples[160] = {};
  const std::string noFiles =
      " failed: Cannot add files to this tune object.  Perhaps it was extracted from another one or is a sync object?";
  // The calls are stored as functions so that each one runs inside the loop, right before its text
  // is read. They capture the locals by reference and must not outlive this test.
  struct Case {
    std::string text;
    std::function<int()> call;
  };
  // The texts are compared whole, and the name in front is not always that of the function called:
  // kvrTuneAddFeats reports an unknown phrase under kvrTuneAddFile. A changed prefix fails here
  // just as a changed reason does.
  const Case cases[] = {
      {"kvrTuneAddFeats failed: No tune object exists",
       [&] { return kvrTuneAddFeats(s, nullptr, recog, 1, rows, "", "x"); }},
      {"kvrTuneAddFeats" + noFiles, [&] { return kvrTuneAddFeats(s, extracted.get(), recog, 1, rows, "", "x"); }},
      {"kvrTuneAddFieldFromFeats failed: No tune object exists",
       [&] { return kvrTuneAddFieldFromFeats(s, nullptr, recog, 1, rows, "", "x"); }},
      {"kvrTuneAddFieldFromFeats" + noFiles,
       [&] { return kvrTuneAddFieldFromFeats(s, extracted.get(), recog, 1, rows, "", "x"); }},
      {"kvrTuneAddFileFromFeats failed: Phrase \"zz\" is not in the grammar",
       [&] { return kvrTuneAddFieldFromFeats(s, tune, recog, 1, rows, "zz", "x"); }},
      {"kvrTuneAddFile failed: Phrase \"zz\" is not in the grammar",
       [&] { return kvrTuneAddFeats(s, tune, recog, 1, rows, "zz", "x"); }},
      {"kvrTuneAddField failed: No tune object exists",
       [&] { return kvrTuneAddField(s, nullptr, recog, 160, samples, "", "x"); }},
      {"kvrTuneAddField failed: No recog object exists",
       [&] { return kvrTuneAddField(s, tune, nullptr, 160, samples, "", "x"); }},
      {"kvrTuneAddField" + noFiles, [&] { return kvrTuneAddField(s, extracted.get(), recog, 160, samples, "", "x"); }},
      {"kvrTuneAddField failed: phrase and field name must not be NULL",
       [&] { return kvrTuneAddField(s, tune, recog, 160, samples, "", nullptr); }},
      {"kvrTuneAddFile failed: Phrase \"zz\" is not in the grammar",
       [&] { return kvrTuneAddField(s, tune, recog, 160, samples, "zz", "x"); }},
      {"kvrTuneAddPronunFromDB failed: No tune object exists",
       [&] { return kvrTuneAddPronunFromDB(s, nullptr, recog, recog, "a", nullptr, nullptr, nullptr, "", "x"); }},
      {"kvrTuneAddPronunFromDB failed: Cannot add pronunciation to this tune object.  Perhaps it was extracted from "
       "another one or is a sync object?",
       [&] {
         return kvrTuneAddPronunFromDB(s, extracted.get(), recog, recog, "a", nullptr, nullptr, nullptr, "", "x");
       }},
      {"kvrTuneAddPronunFromDB failed: Cannot add pronunciation to this tuning object.  Speaker object has not been "
       "initialized",
       [&] { return kvrTuneAddPronunFromDB(s, tune, recog, nullptr, "a", nullptr, nullptr, nullptr, "", "x"); }},
      {"kvrTuneAddDataFromDB failed: No tune object exists",
       [&] { return kvrTuneAddDataFromDB(s, nullptr, recog, recog, 0, 1, "x", 1, 1, 1, kPhrase); }},
      {"kvrTuneAddDataFromDB" + noFiles,
       [&] { return kvrTuneAddDataFromDB(s, extracted.get(), recog, recog, 0, 1, "x", 1, 1, 1, kPhrase); }},
      {"kvrTuneAddDataFromDB failed: UDT database not found; required for more than one paramA or paramB",
       [&] { return kvrTuneAddDataFromDB(s, tune, recog, nullptr, 0, 1, "x", 1, 1, 1, kPhrase); }},
      {"kvrTuneAddDataFromDB failed: No tune object exists",
       [&] { return privTuneAddDataFromDB(s, nullptr, recog, recog, 0, 1, "x", 1, 1, 1, kPhrase); }},
      {"kvrTuneAddDataFromDB failed: UDT database not found; required for more than one paramA or paramB",
       [&] { return privTuneAddDataFromDB(s, tune, recog, nullptr, 0, 1, "x", 1, 1, 1, kPhrase); }},
  };
  // The session keeps only the last error, so the text is read straight after its call. Non-fatal
  // checks let the remaining cases run when one fails.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.text;
    EXPECT_EQ(kvrGetLastError(s), c.text);
  }
  // With a database: a word it cannot make, and a chunk past the last.
  ASSERT_NO_FATAL_FAILURE(attachDatabase(recog, phraseStream(1)));
  // The phone "zz" is not in the database, so no features can be made for it. One chunk allows
  // only index 0, so index 1 is already past the end.
  const Case withDb[] = {
      {"kvrTuneAddPronunFromDB failed: Failed to generate features",
       [&] { return kvrTuneAddPronunFromDB(s, tune, recog, recog, ".pau zz .pau", nullptr, nullptr, nullptr, "", "x"); }},
      {"kvrTuneAddDataFromDB failed: chunk index >= number of chunks",
       [&] { return kvrTuneAddDataFromDB(s, tune, recog, recog, 1, 1, "x", 0, 0, 0, kPhrase); }},
  };
  for (const Case& c : withDb) {
    EXPECT_EQ(c.call(), 0) << c.text;
    EXPECT_EQ(kvrGetLastError(s), c.text);
  }
  // Fields that failed before collection leave no trace.
  EXPECT_EQ(tune->record->store->nFiles, 0u);
}

}  // namespace
}  // namespace kvr
