/*
 * Checks that a recogniser turned into records, written out and read back comes out the same, and
 * that clones, upgrades and copied state match their source. The fixture holds the session:
 * fromBytes builds a recogniser from model bytes, and saved lists its records, writes them to a
 * temporary file and returns that file's bytes. The round trips compare two such byte strings, so
 * a change in the order, number or content of the records fails them. The tests own the
 * recognisers and destroy them before TearDown ends the session. Field checks go beside the byte
 * checks, since a value dropped by both saves would still give equal bytes.
 */
#include "recog/recog_save.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "acoustic/nnet.h"
#include "core/container.h"
#include "core/bytes.h"
#include "core/heap.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "support/model_builder.h"
#include "support/temp_dir.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace kvr {
namespace {

using kvrtest::ByteVec;
using kvrtest::ModelFile;
using kvrtest::RtaOptions;
using kvrtest::rtaModel;

// Compared before and after a call: an equal count means the call left no block behind.
std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

class RecogSave : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }

  // The stream is a local, so its address is good only during the create call. On failure the
  // result is null and error() has the text.
  RecogObject* fromBytes(const ByteVec& bytes, std::uint64_t bufferSamples = 480) {
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    return kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, bufferSamples, 0, 0);
  }
  // The file bytes of a list (which is freed).
  ByteVec fileBytes(ObjListNode* list) {
    // The saves of a test share this path, so the bytes are taken into memory before the next save
    // writes there.
    const std::string path = dir.file("saved.bin");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. It
    // also lets a failed write go on to free the list.
    EXPECT_EQ(kvrObjWrite(s, list, path.c_str()), 0) << error();
    objListDestroy(s, list);
    const std::vector<unsigned char> b = kvrtest::readFile(path);
    return ByteVec(b.begin(), b.end());
  }
  // A plain recogniser needs its network and a checked search passed in to have them written.
  // Adaptation recognisers are saved without either, as they hold networks and names per phrase. A
  // failed listing gives empty bytes, but the test has already failed by then, so two empty
  // results cannot pass as a match.
  ByteVec saved(const RecogObject* r, const nn_cnnC* net = nullptr, const SearchObject* search = nullptr) {
    ObjListNode* list = recogToObjects(s, r, net, search);
    EXPECT_NE(list, nullptr) << error();
    return list ? fileBytes(list) : ByteVec{};
  }
  std::string error() const { return kvrGetLastError(s); }

  kvrSession_t* s = nullptr;
  kvrtest::TempDir dir;
};

std::string tonePath(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name; }

ByteVec committedModelBytes() {
  const std::vector<unsigned char> b = kvrtest::readFile(kvrtest::tone::committedModelPath());
  return ByteVec(b.begin(), b.end());
}

// A spotting search object whose decoder was checked against `names`, as a
// loaded search is.
struct CheckedSearch {
  // fast and search point at members of this same object, so a copy would still refer to the first
  // one's members. Keep it as a local that outlives the save.
  explicit CheckedSearch(const nn_descript3* names) : slot(names) {
    fast.names = &slot;
    search.fast = &fast;
  }
  const nn_descript3* slot;
  FastSearch fast{};
  SearchObject search{};
};

TEST_F(RecogSave, CommittedToneModelSavesByteForByte) {
  const ByteVec original = committedModelBytes();
  ASSERT_FALSE(original.empty());
  RecogObject* r = fromBytes(original);
  ASSERT_NE(r, nullptr) << error();
  kvrSearch_t* search = kvrSearchCreateFromFile(s, r, tonePath("spot-abc.raw").c_str(), 1);
  ASSERT_NE(search, nullptr) << error();
  // The stored file itself is the expected output, so the layout of the records counts as much as
  // their values.
  EXPECT_EQ(saved(r, r->modelInfo->net, search), original);

  // Saved again from what it saved.
  RecogObject* again = fromBytes(original);
  ASSERT_NE(again, nullptr) << error();
  // The hand-made search gives the same bytes as the loaded one, so for this model a save needs no
  // more from a search than what CheckedSearch fills in.
  CheckedSearch checked(again->modelInfo->names);
  EXPECT_EQ(saved(again, again->modelInfo->net, &checked.search), original);
  kvrRecogDestroy(again);
  // The search was created for r, so it is destroyed while r still exists.
  kvrSearchDestroy(search);
  kvrRecogDestroy(r);
}

TEST_F(RecogSave, PlainRecogniserWithoutSearchOrNetworkWritesNeither) {
  RecogObject* r = fromBytes(kvrtest::standardModel().bytes());
  ASSERT_NE(r, nullptr) << error();
  ObjListNode* list = recogToObjects(s, r, nullptr, nullptr);
  ASSERT_NE(list, nullptr) << error();
  std::vector<std::string> types;
  for (const ObjListNode* n = list; n; n = n->next) types.push_back(Obj_typeName(n->handle->type));
  // The order is that of the list. After the model values and the constants come twelve settings,
  // written even at their defaults: float, s32, s32, four floats, s32, four floats. No nn/cnnC or
  // nn/descript3 record appears among them.
  const std::vector<std::string> expected = {"raw",         "mfccdd/iconstant5", "keyed/float", "keyed/s32",
                                             "keyed/s32",   "keyed/float",       "keyed/float", "keyed/float",
                                             "keyed/float", "keyed/s32",         "keyed/float", "keyed/float",
                                             "keyed/float", "keyed/float"};
  EXPECT_EQ(types, expected);
  // The first record: seven little-endian floats, the penalties as integers.
  const auto* values = static_cast<const raw*>(list->handle->record);
  ASSERT_EQ(values->length, 28u);
  const kvrtest::ModelValues v;
  // The penalties were cut to whole numbers on loading, so a value of -40.7 is written as -40. The
  // seventh value is the phrase count, 0 for a plain recogniser.
  const float want[7] = {v.wordPenalty, v.earlyLeave, v.spotParam, -40.0f, -60.0f, 33.0f, 0.0f};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(getLEf32(values->data + 4 * i), want[i]) << i;
  objListDestroy(s, list);
  kvrRecogDestroy(r);
}

TEST_F(RecogSave, PlainRecogniserRoundTripKeepsValuesAndSettings) {
  ModelFile model = kvrtest::standardModel();
  model.keyedFloat("epqMin", {-3.5f});
  model.keyedS32("epqEnabled", {1});
  model.keyedS32("SVadjustMethod", {2});
  model.keyedFloat("SVadjust3", {100.0f});
  model.keyedS32("paramAadjustMethod", {0});
  model.keyedFloat("paramAadjust4", {7.25f});
  RecogObject* r = fromBytes(model.bytes());
  ASSERT_NE(r, nullptr) << error();
  CheckedSearch checked(r->modelInfo->names);
  const ByteVec first = saved(r, r->modelInfo->net, &checked.search);
  RecogObject* copy = fromBytes(first);
  ASSERT_NE(copy, nullptr) << error();
  EXPECT_EQ(copy->modelInfo->wordPenalty, r->modelInfo->wordPenalty);
  EXPECT_EQ(copy->modelInfo->earlyLeave, r->modelInfo->earlyLeave);
  EXPECT_EQ(copy->modelInfo->defaultSpotParam, r->modelInfo->defaultSpotParam);
  EXPECT_EQ(copy->modelInfo->garbagePenalty, -40);
  EXPECT_EQ(copy->modelInfo->anyPenalty, -60);
  EXPECT_EQ(copy->modelInfo->notaPenalty, 33);
  EXPECT_EQ(copy->epqMin, -3.5f);
  EXPECT_EQ(copy->epqEnabled, 1);
  // adjustActive is not one of the keyed settings. Loading epqEnabled with 1 turns it on again in
  // the copy.
  EXPECT_EQ(copy->adjustActive, 1);
  EXPECT_EQ(copy->svAdjustMethod, 2);
  // The keys count from 1 and the arrays from 0, so SVadjust3 lands in index 2 and paramAadjust4
  // in index 3.
  EXPECT_EQ(copy->svAdjust[2], 100.0f);
  EXPECT_EQ(copy->paramAAdjustMethod, 0);
  EXPECT_EQ(copy->paramAAdjust[3], 7.25f);
  CheckedSearch again(copy->modelInfo->names);
  // Two saves are compared, not a save with model.bytes(): the penalties lose their fractions on
  // the first load, so the first save may differ from the model it came from.
  EXPECT_EQ(saved(copy, copy->modelInfo->net, &again.search), first);
  kvrRecogDestroy(copy);
  kvrRecogDestroy(r);
}

struct RtaCase {
  const char* name;
  RtaOptions options;
};

TEST_F(RecogSave, AdaptationRecognisersRoundTripByteForByte) {
  RtaOptions two;
  // targets and recordings hold one entry for each phrase, and tags one line for each, so a change
  // of phrases needs a change of all three.
  two.phrases = 2;
  two.targets = {4, 9};
  two.recordings = {1, 3};
  two.tags = "first\nsecond\n";
  // Copies two as filled in above, so the cases differ in the speaker data alone.
  RtaOptions bare = two;
  bare.speakers = false;
  bare.speakerNets = false;
  RtaOptions untagged;
  untagged.tags = "";
  const RtaCase cases[] = {{"one phrase", RtaOptions{}},
                           {"two phrases", two},
                           {"no speaker data", bare},
                           {"no tags", untagged}};
  for (const RtaCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecogObject* r = fromBytes(rtaModel(c.options).bytes());
    ASSERT_NE(r, nullptr) << error();
    const ByteVec first = saved(r);
    RecogObject* copy = fromBytes(first);
    ASSERT_NE(copy, nullptr) << error();
    EXPECT_EQ(saved(copy), first);
    const std::uint16_t P = r->modelInfo->numPhrases;
    ASSERT_EQ(copy->modelInfo->numPhrases, P);
    for (std::uint32_t i = 0; i < P; ++i) {
      EXPECT_EQ(copy->phraseTargetCounts[i], r->phraseTargetCounts[i]);
      EXPECT_EQ(copy->phraseRecordingCounts[i], r->phraseRecordingCounts[i]);
      // A null tag is compared as "(none)", so a tag lost on one side shows up as a difference.
      EXPECT_STREQ(copy->phraseTags[i] ? copy->phraseTags[i] : "(none)", r->phraseTags[i] ? r->phraseTags[i] : "(none)");
      EXPECT_EQ(copy->phraseSpeakers[i] == nullptr, r->phraseSpeakers[i] == nullptr);
      EXPECT_EQ(copy->phraseSpeakerNets[i] == nullptr, r->phraseSpeakerNets[i] == nullptr);
      EXPECT_EQ(copy->modelInfo->phraseNets[i]->weights[5], r->modelInfo->phraseNets[i]->weights[5]);
    }
    // One anti-speaker record serves all phrases, so the loaded speakers must hold the same
    // pointer and not equal copies. With one phrase or no speakers there is nothing to compare.
    if (P > 1 && copy->phraseSpeakers[0]) {
      EXPECT_EQ(copy->phraseSpeakers[0]->antiData, copy->phraseSpeakers[1]->antiData);
    }
    kvrRecogDestroy(copy);
    kvrRecogDestroy(r);
  }
}

TEST_F(RecogSave, MissingSpeakerNetworkIsSavedAsAnEmptyRecord) {
  RtaOptions o;
  o.phrases = 2;
  o.targets = {1, 1};
  o.recordings = {0, 0};
  o.tags = "a\nb\n";
  RecogObject* r = fromBytes(rtaModel(o).bytes());
  ASSERT_NE(r, nullptr) << error();
  Nnet_destroyConstants(r->phraseSpeakerNets[1]);
  // Without the null, the save would read the freed network and kvrRecogDestroy would free it a
  // second time.
  r->phraseSpeakerNets[1] = nullptr;
  const ByteVec first = saved(r);
  RecogObject* copy = fromBytes(first);
  ASSERT_NE(copy, nullptr) << error();
  EXPECT_NE(copy->phraseSpeakerNets[0], nullptr);
  // The empty record holds the place of phrase 1, so the gap comes back at the same index.
  EXPECT_EQ(copy->phraseSpeakerNets[1], nullptr);
  EXPECT_EQ(saved(copy), first);
  kvrRecogDestroy(copy);
  kvrRecogDestroy(r);
}

// Network scores of every frame of the audio through the recogniser's own
// front end and phrase 0's network.
std::vector<std::int16_t> phraseScores(RecogObject* r, const std::vector<std::int16_t>& audio) {
  // The front end keeps state between calls. Without the reset, scoring the same audio twice on
  // one recogniser could give different results.
  Mfcc_resetState(r->frontEnd, 1);
  const std::uint32_t frames = Mfcc_countFrames(r->frontEnd, static_cast<std::uint32_t>(audio.size()), 0);
  std::vector<std::int16_t> block(std::size_t{frames} * kRecogFeatureDim);
  std::vector<std::int16_t*> rows(frames);
  // The rows point into block, which must not be resized after this.
  for (std::uint32_t i = 0; i < frames; ++i) rows[i] = block.data() + std::size_t{i} * kRecogFeatureDim;
  Mfcc_processSamples(r->frontEnd, audio.data(), static_cast<std::uint32_t>(audio.size()), rows.data(), frames,
                      nullptr, 0);
  const nn_cnnC* net = r->modelInfo->phraseNets[0];
  // An adaptation recogniser has no runtime of its own, so one is made here for the phrase network
  // and destroyed after the last frame.
  nn_cnn* runtime = Nnet_createRuntime(net);
  std::vector<std::int16_t> out(std::size_t{frames} * net->dims[2]);
  for (std::uint32_t i = 0; i < frames; ++i) Nnet_forward(runtime, rows[i], out.data() + std::size_t{i} * net->dims[2], nullptr);
  Nnet_destroyRuntime(runtime);
  return out;
}

std::vector<std::int16_t> toneAudio() {
  return kvrtest::tone::makeStream(3, 0, 1.0).samples;
}

TEST_F(RecogSave, CloneScoresAlikeAndOutlivesItsSourceEitherWay) {
  const std::vector<std::int16_t> audio = toneAudio();
  RtaOptions o;
  o.phrases = 2;
  o.targets = {2, 3};
  o.recordings = {0, 1};
  o.tags = "one\ntwo\n";
  // A part shared by both would be freed with whichever goes first, so the survivor has to score
  // the same in either order.
  for (const bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source destroyed first" : "clone destroyed first");
    RecogObject* source = fromBytes(rtaModel(o).bytes(), 1600);
    ASSERT_NE(source, nullptr) << error();
    // Spot flags start at 1 for each phrase. This clears the flag of phrase 1, tagged "two", so
    // the clone's 1 and 0 can only match if the flags are copied.
    ASSERT_EQ(kvrRtaConfigSet(s, source, "two", 0, 0), 1) << error();
    // These three differ from what a fresh load gives. The two floats are exact in binary, so they
    // can be compared for equality.
    source->delayMs = 250;
    source->spotParam = 0.125f;
    source->epqMin = -1.5f;
    RecogObject* clone = nullptr;
    ASSERT_EQ(kvrRecogClone(s, &clone, source), 1) << error();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->detector, nullptr);
    EXPECT_EQ(clone->maxFrames, source->maxFrames);
    EXPECT_EQ(clone->bufferSamples, source->bufferSamples);
    EXPECT_EQ(clone->phraseSpotFlags[0], 1);
    EXPECT_EQ(clone->phraseSpotFlags[1], 0);
    EXPECT_EQ(clone->delayMs, 250);
    EXPECT_EQ(clone->spotParam, 0.125f);
    EXPECT_EQ(clone->epqMin, -1.5f);
    EXPECT_EQ(saved(clone), saved(source));
    // Equal bytes from a different address: the network is a deep copy.
    EXPECT_NE(clone->modelInfo->phraseNets[0], source->modelInfo->phraseNets[0]);

    const std::vector<std::int16_t> expected = phraseScores(source, audio);
    EXPECT_EQ(phraseScores(clone, audio), expected);
    if (sourceFirst) {
      kvrRecogDestroy(source);
      EXPECT_EQ(phraseScores(clone, audio), expected);
      kvrRecogDestroy(clone);
    } else {
      kvrRecogDestroy(clone);
      EXPECT_EQ(phraseScores(source, audio), expected);
      kvrRecogDestroy(source);
    }
  }
}

TEST_F(RecogSave, CloneRefusals) {
  RecogObject* plain = fromBytes(kvrtest::standardModel().bytes());
  RecogObject* rta = fromBytes(rtaModel({}).bytes());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(rta, nullptr);
  RecogObject* out = nullptr;
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(kvrRecogClone(s, nullptr, rta), 0);
  EXPECT_EQ(error(), "kvrRecogClone failed: dest and src must not be NULL");
  EXPECT_EQ(kvrRecogClone(s, &out, nullptr), 0);
  EXPECT_EQ(error(), "kvrRecogClone failed: dest and src must not be NULL");
  EXPECT_EQ(kvrRecogClone(s, &out, plain), 0);
  EXPECT_EQ(error(), "kvrRecogClone failed: currently only supports RTA recognizers");
  // Without a session there is no place to read an error text from, so the result alone is
  // checked.
  EXPECT_EQ(kvrRecogClone(nullptr, &out, rta), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(liveBlocks(), before);
  kvrRecogDestroy(plain);
  kvrRecogDestroy(rta);
}

TEST_F(RecogSave, UpgradeMakesOneUntaggedPhrase) {
  RecogObject* plain = fromBytes(kvrtest::standardModel().bytes(), 800);
  ASSERT_NE(plain, nullptr) << error();
  plain->epqMin = -2.0f;
  RecogObject* up = nullptr;
  ASSERT_EQ(recogUpgradeToRta(s, &up, plain), 1) << error();
  ASSERT_NE(up, nullptr);
  ASSERT_EQ(up->modelInfo->numPhrases, 1);
  EXPECT_EQ(up->modelInfo->net, nullptr);
  // The upgrade copies the network into the phrase slot, and plain keeps its own.
  EXPECT_EQ(up->modelInfo->phraseNets[0]->weights[2], plain->modelInfo->net->weights[2]);
  EXPECT_NE(up->modelInfo->phraseNames[0], nullptr);
  EXPECT_EQ(up->phraseTargetCounts[0], 3u);
  EXPECT_EQ(up->phraseRecordingCounts[0], 0u);
  EXPECT_EQ(up->phraseTags[0], nullptr);
  EXPECT_EQ(up->maxFrames, plain->maxFrames);
  EXPECT_EQ(up->epqMin, -2.0f);

  // Nothing to upgrade: no copy, no failure.
  RecogObject* none = up;
  EXPECT_EQ(recogUpgradeToRta(s, &none, up), 1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(recogUpgradeToRta(s, &none, nullptr), 1);
  EXPECT_EQ(none, nullptr);

  // A recogniser without names cannot be upgraded.
  RecogObject* stub = kvrRecogCreateStub(s, 16000);
  EXPECT_EQ(recogUpgradeToRta(s, &none, stub), 0);
  EXPECT_EQ(error(), "kvrRecogAdd failed: unable to upgrade source");
  EXPECT_EQ(none, nullptr);
  kvrRecogDestroy(stub);
  kvrRecogDestroy(up);
  kvrRecogDestroy(plain);
}

TEST_F(RecogSave, CopiedStateGetsANewDetectorWithTheLeadIn) {
  ModelFile model = kvrtest::standardModel();
  kvrtest::MemoryStream m1{nullptr, 0};
  const ByteVec bytes = model.bytes();
  m1 = {bytes.data(), bytes.size()};
  // 1600 samples give 10 frames, 200 ms of lead-in 20 more and the fixed 3 make 33. dest starts
  // with 1 + 0 + 3 = 4, so its buffers have to grow.
  RecogObject* source = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m1, 1600, 200, 1);
  kvrtest::MemoryStream m2{bytes.data(), bytes.size()};
  RecogObject* dest = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m2, 160, 0, 1);
  ASSERT_NE(source, nullptr) << error();
  ASSERT_NE(dest, nullptr) << error();
  // Kept as an address to compare with; it is not read after the copy.
  const ezvdet1* old = dest->detector;
  ASSERT_EQ(copyRecogState(dest, source), 1);
  EXPECT_EQ(dest->leadInMs, 200);
  EXPECT_EQ(dest->maxFrames, source->maxFrames);
  ASSERT_NE(dest->detector, nullptr);
  EXPECT_NE(dest->detector, old);
  EXPECT_EQ(dest->detector->leadIn, source->detector->leadIn);
  EXPECT_NE(dest->snrSlowRing, nullptr);
  kvrRecogDestroy(dest);
  kvrRecogDestroy(source);
}

}  // namespace
}  // namespace kvr
