/*
 * Checks how a recogniser is built from model records, what it refuses, and how it is taken apart
 * again. The records reach it through a file, a read function, an object list or a static table,
 * and the tests expect the same recogniser from each. RecogCreate holds the session and wraps the
 * create call; StaticTables builds on it and owns the parts its table entry points to. The refusal
 * tests spoil a good model in one place and expect a null result, a fixed error text and an
 * unchanged count of live blocks. The other tests read the recogniser's fields directly and
 * destroy it before TearDown ends the session.
 */
#include "recog/recog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "acoustic/durtrie.h"
#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/session.h"
#include "platform/platform.h"
#include "speaker/base/checkparams.h"
#include "speaker/base/speaker_free.h"
#include "support/model_builder.h"
#include "support/names_builder.h"
#include "support/temp_dir.h"

namespace kvr {
namespace {

using kvrtest::ByteVec;
using kvrtest::floatBytes;
using kvrtest::ModelFile;
using kvrtest::ModelValues;
using kvrtest::RtaOptions;
using kvrtest::rtaModel;
using kvrtest::textBytes;
using kvrtest::u16Bytes;

// Take the count right before the call under test, after its inputs are built, so that the blocks
// held by the inputs are in both counts.
std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

class RecogCreate : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override { kvrSessionDestroy(s); }

  // The stream is a local and serves this one create call, so each call reads the bytes from the
  // start. The default of 250 samples is not a whole number of frames, which puts the rounding up
  // to use in each test that keeps it.
  RecogObject* fromBytes(const ByteVec& bytes, std::uint64_t bufferSamples = 250, std::uint16_t leadInMs = 0,
                         std::uint8_t useDetector = 0) {
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    return kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, bufferSamples, leadInMs, useDetector);
  }
  RecogObject* fromModel(const ModelFile& model, std::uint64_t bufferSamples = 250, std::uint16_t leadInMs = 0,
                         std::uint8_t useDetector = 0) {
    return fromBytes(model.bytes(), bufferSamples, leadInMs, useDetector);
  }
  std::string error() const { return kvrGetLastError(s); }

  kvrSession_t* s = nullptr;
  kvrtest::TempDir dir;
};

// The model values of the first `raw` record with a seventh value.
ByteVec valuesWithPhrases(float phrases) {
  ByteVec v = kvrtest::modelValueBytes();
  const ByteVec p = floatBytes({phrases});
  // The six values take 24 bytes, and the phrase count brings the record to 28.
  v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The standard model's `raw` record is its last: replacing it keeps the order.
void replaceFirstRaw(ModelFile& m, const ByteVec& body) {
  // Raw records carry no key and are told apart by their place: model values, word count, word
  // list, pronunciation list, adaptation values, tags. A new first record must therefore come
  // before any others a test adds.
  m.remove(m.find("raw"));
  m.raw(body);
}

TEST_F(RecogCreate, PlainModelFromFileHoldsEveryPart) {
  const ModelFile model = kvrtest::standardModel();
  const std::string path = dir.file("model.bin");
  ASSERT_TRUE(model.write(path));
  RecogObject* r = kvrRecogCreateFromFile(s, path.c_str(), 250, 0, 0);
  ASSERT_NE(r, nullptr) << error();
  const RecogModelInfo* m = r->modelInfo;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->sampleRate, 16000u);
  const ModelValues v;
  EXPECT_EQ(m->wordPenalty, v.wordPenalty);
  EXPECT_EQ(m->earlyLeave, v.earlyLeave);
  EXPECT_EQ(m->defaultSpotParam, v.spotParam);
  // Penalties convert toward zero: -40.7, -60.2, 33.9.
  EXPECT_EQ(m->garbagePenalty, -40);
  EXPECT_EQ(m->anyPenalty, -60);
  EXPECT_EQ(m->notaPenalty, 33);
  EXPECT_EQ(m->isStatic, 0);
  EXPECT_EQ(m->numPredefined, 0);
  EXPECT_EQ(m->predefinedWords, nullptr);
  EXPECT_EQ(m->featDim, 39);
  ASSERT_NE(m->net, nullptr);
  // The network takes 40 inputs although a feature row holds 39 values.
  EXPECT_EQ(m->net->dims[0], 40);
  // There is one output for each base model in the names object; the loader refuses any other
  // number.
  EXPECT_EQ(m->net->dims[2], kvrtest::sample::kBase);
  ASSERT_NE(m->names, nullptr);
  EXPECT_EQ(m->names->nBase, kvrtest::sample::kBase);
  EXPECT_EQ(m->durModel, nullptr);
  EXPECT_EQ(m->numPhrases, 0);
  EXPECT_EQ(m->phraseNets, nullptr);

  EXPECT_NE(r->frontEnd, nullptr);
  ASSERT_NE(r->runtime, nullptr);
  // The runtime refers to the model's own network and holds no copy, so the network must live as
  // long as the runtime.
  EXPECT_EQ(r->runtime->net, m->net);
  EXPECT_EQ(r->detector, nullptr);
  EXPECT_EQ(r->leadInMs, 0);
  EXPECT_EQ(r->maxFrames, 5);
  EXPECT_EQ(r->bufferSamples, 250u);
  EXPECT_EQ(r->numSubRecogs, 1);
  EXPECT_EQ(r->delayMs, kPhrasespotDelayAsap);
  EXPECT_EQ(r->keepDetectorAverages, 1);
  EXPECT_EQ(r->keepCepstralMean, 1);
  EXPECT_EQ(r->skipFrontEndReset, 0);
  EXPECT_EQ(r->initMode, 0);
  EXPECT_EQ(r->resultState, 0);
  EXPECT_EQ(r->boundSearch, nullptr);
  EXPECT_EQ(r->epqMin, -5.0f);
  EXPECT_EQ(r->epqEnabled, 0);
  EXPECT_EQ(r->svAdjustMethod, 1);
  EXPECT_EQ(r->paramAAdjustMethod, 1);
  // At these defaults adjustActive stays 0. The far limits of -4096 and 4096 stand for no
  // adjustment, while a loaded SVadjust1 of -1000 or SVadjust3 of 1000, given with its partner,
  // turns it on.
  const float sv[4] = {-4096.0f, 0.0f, 4096.0f, 0.0f};
  const float pa[4] = {-4096.0f, -4096.0f, 0.0f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r->svAdjust[i], sv[i]) << i;
    EXPECT_EQ(r->paramAAdjust[i], pa[i]) << i;
  }
  EXPECT_EQ(r->adjustActive, 0);
  ASSERT_NE(r->checkParams, nullptr);
  EXPECT_EQ(r->checkParams[0], 32000.0f);
  EXPECT_EQ(r->checkParams[11], 150.0f);
  EXPECT_EQ(r->checkValues, nullptr);
  // Frame buffers: five rows of 39 values, back to back in one block.
  ASSERT_NE(r->frames, nullptr);
  ASSERT_NE(r->levels, nullptr);
  for (int i = 0; i < r->maxFrames; ++i) EXPECT_EQ(r->frames[i], r->frameBlock + 39 * i);
  kvrRecogDestroy(r);
}

// bufferSamples x 1000 / rate / shift rounded up, plus the lead-in's whole
// frames, plus 3.
TEST_F(RecogCreate, FrameCountFollowsBufferAndLeadIn) {
  struct Case {
    std::uint64_t bufferSamples;
    std::uint16_t leadInMs;
    std::uint8_t useDetector;
    // A signed 16-bit count, so 32767 frames is the most a recogniser can have.
    std::int16_t maxFrames;
    std::uint16_t leadIn;
  };
  // Expected counts are written as buffer frames + lead-in frames + 3. For the second row, 65535
  // samples last about 4096 ms, or 409.6 shifts of 10 ms, which rounds up to 410; 300 ms of
  // lead-in adds 30, for 443 in all.
  const Case cases[] = {
      {250, 0, 0, 2 + 0 + 3, 0},           // 1.5625 frames rounded up
      {65535, 65535, 1, 410 + 30 + 3, 300},  // 65535 stands for 300 ms
      {65535, 65535, 0, 410 + 0 + 3, 0},     // no detector: no lead-in
      {160, 100, 1, 1 + 10 + 3, 100},
      {161, 105, 1, 2 + 10 + 3, 105},        // lead-in frames truncated
      {0, 0, 0, 3, 0},
      {32764 * 160, 0, 0, 32767, 0},         // the largest frame count
  };
  const ByteVec bytes = kvrtest::standardModel().bytes();
  for (const Case& c : cases) {
    RecogObject* r = fromBytes(bytes, c.bufferSamples, c.leadInMs, c.useDetector);
    ASSERT_NE(r, nullptr) << c.bufferSamples << ": " << error();
    EXPECT_EQ(r->maxFrames, c.maxFrames) << c.bufferSamples;
    // Loading from records without a detector drops the lead-in to 0, so later code can use
    // leadInMs without asking whether a detector exists.
    EXPECT_EQ(r->leadInMs, c.leadIn) << c.bufferSamples;
    EXPECT_EQ(r->detector != nullptr, c.useDetector != 0);
    kvrRecogDestroy(r);
  }
}

TEST_F(RecogCreate, BufferNeedingMoreFramesThanTheCountHoldsIsRefused) {
  const ByteVec bytes = kvrtest::standardModel().bytes();
  // 32764 x 160 samples fill 32764 frames and reach 32767 with the fixed 3. One sample more starts
  // another frame, and the count no longer fits. The last size would overflow 64 bits when
  // multiplied by 1000, so it checks that the result is a refusal and not a small wrapped count.
  const std::uint64_t sizes[] = {32764 * 160 + 1, 65535ull * 16000, ~0ull};
  for (std::uint64_t size : sizes) {
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(fromBytes(bytes, size), nullptr) << size;
    EXPECT_EQ(error(), "kvrRecogCreateFromFunc failed: Too many frames per buffer");
    // The refusal must also free the records already read from the stream.
    EXPECT_EQ(liveBlocks(), before);
  }
}

// Every refusal of a model file, with its text and nothing left allocated.
TEST_F(RecogCreate, RefusesBrokenModelsWithTheirMessages) {
  struct Case {
    const char* what;
    // Spoils a fresh standard model in place, so the cases do not affect each other and can stand
    // in any order.
    std::function<void(ModelFile&)> change;
    std::string message;  // after "kvrRecogCreateFromFunc failed: "; a trailing '*' matches a prefix
    std::uint8_t useDetector = 0;
    std::uint64_t bufferSamples = 250;
  };
  using M = ModelFile&;
  auto removeAll = [](M m, const char* type) {
    // An index at or past the size means nothing was found and ends the loop. The search is
    // repeated after each removal, because removing a record shifts those behind it.
    for (std::size_t i; (i = m.find(type)) < m.size();) m.remove(i);
  };
  // The standard model already has its model values, so the first raw record a case adds is read
  // as the word count, the next as the word list, and so on. Cases aimed at a later record have to
  // fill the places before it with acceptable ones.
  const std::vector<Case> cases = {
      {"no records at all", [&](M m) { removeAll(m, "nn/cnnC"), removeAll(m, "nn/descript3"), removeAll(m, "raw"),
                                        removeAll(m, "mfccdd/iconstant5"); },
       "No acoustic model found"},
      {"no network and no names object", [&](M m) { removeAll(m, "nn/cnnC"), removeAll(m, "nn/descript3"); },
       "No acoustic model found"},
      {"no names object", [&](M m) { removeAll(m, "nn/descript3"); },
       "Number of acoustic models doesn't match number of names objects"},
      {"two networks", [](M m) { m.net(kvrtest::makeTestNet(40, 8, kvrtest::sample::kBase, 2)); },
       "Number of acoustic models doesn't match number of names objects"},
      {"no constants", [&](M m) { removeAll(m, "mfccdd/iconstant5"); }, "No feature object found"},
      {"39 inputs",
       [](M m) {
         // The old network goes first so that there is still one network for one names object.
         // Otherwise the count check would refuse the model before the inputs are looked at.
         m.remove(m.find("nn/cnnC"));
         m.net(kvrtest::makeTestNet(39, 8, kvrtest::sample::kBase));
       },
       "Incompatible acoustic model"},
      {"one output short of the base models",
       [](M m) {
         // One output too few here and kModels outputs in the next case are both refused: the
         // number has to equal the base models exactly.
         m.remove(m.find("nn/cnnC"));
         m.net(kvrtest::makeTestNet(40, 8, kvrtest::sample::kBase - 1));
       },
       "Acoustic model outputs don't match its names object"},
      {"outputs for the extra models too",
       [](M m) {
         m.remove(m.find("nn/cnnC"));
         m.net(kvrtest::makeTestNet(40, 8, kvrtest::sample::kModels));
       },
       "Acoustic model outputs don't match its names object"},
      {"network with empty tables",
       [](M m) {
         // The dimensions are the expected ones, so the shape checks pass and the refusal comes
         // from setting up the network to run.
         m.remove(m.find("nn/cnnC"));
         m.net(kvrtest::makeEmptyTableNet(40, 8, kvrtest::sample::kBase));
       },
       "Error initializing acoustic model"},
      {"network missing weights",
       [](M m) { m.recordAs<nn_cnnC>(m.find("nn/cnnC"))->dims[1] = 9; }, "Invalid acoustic model: *"},
      {"names object with a model name outside its pool",
       [](M m) {
         auto* n = m.recordAs<nn_descript3>(m.find("nn/descript3"));
         // An offset of the pool size plus 4 lies past the last byte of the pool. The detail
         // behind the colon is left to the names check, so the expected text ends in a star.
         n->modelNameOffsets[0] = n->modelPoolSize + 4;
       },
       "Invalid names object: *"},
      {"constants with 12 cepstra",
       [](M m) {
         m.remove(m.find("mfccdd/iconstant5"));
         // The sample rate and the 10 ms shift stay as they were, so the number of cepstra is the
         // one thing wrong.
         m.constants(kvrtest::makeTestConstants(16000, 10.0f, 12));
       },
       "Feature object must have 13 cepstra"},
      {"frame shift of 0 ms", [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->frameShiftMs = 0; },
       "Invalid frame shift in feature object"},
      {"frame shift not a number",
       [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->frameShiftMs = NAN; },
       "Invalid frame shift in feature object"},
      // 65535 samples at 16 kHz last 4095.9375 ms.
      {"frame shift of more than 65535 samples",
       [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->frameShiftMs = 4096.0f; },
       "Invalid frame shift in feature object"},
      {"frame shift of 1e28 ms",
       [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->frameShiftMs = 1e28f; },
       "Invalid frame shift in feature object"},
      {"sample rate 0", [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->sampleRate = 0; },
       "Invalid feature object: sample rate is 0"},
      {"constants with a broken FFT size",
       [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->fftSize = 300; },
       "Invalid feature object: *"},
      {"a frame period the detector cannot count",
       [](M m) { m.recordAs<mfccdd_iconstant5>(m.find("mfccdd/iconstant5"))->frameShiftMs = 0.0004f; },
       "Error initializing speech detector", 1, 0},
      {"duration model with a child outside the trie",
       [](M m) {
         // Built from the model's own names object, so that the trie fits the model and the child
         // index is its one fault.
         nn_durmodel* t = PhoneTrie_create(m.recordAs<nn_descript3>(m.find("nn/descript3")));
         const std::uint16_t ids[] = {0, 1};
         // An empty trie has no children to spoil; this sequence of two ids creates some.
         PhoneTrie_insert(0, ids, 2, 10, 20, t);
         // Each node with children gets a first child 5 past the node count, where no node exists.
         for (std::uint32_t i = 0; i < t->nodeCount; ++i)
           if (t->nodes[i].nChildren > 0) t->nodes[i].children[0] = t->nodeCount + 5;
         m.add("nn/durmodel", t);
       },
       "Invalid duration model: *"},
      {"model values of 20 bytes",
       [](M m) { replaceFirstRaw(m, floatBytes({1, 2, 3, 4, 5})); }, "Model values record too short"},
      {"model values of 26 bytes",
       [](M m) {
         // 24 bytes plus 2 make 26. The record may stop after six values or hold a whole seventh,
         // but a part of a seventh is refused.
         ByteVec v = kvrtest::modelValueBytes();
         v.push_back(1);
         v.push_back(0);
         replaceFirstRaw(m, v);
       },
       "Model values record too short"},
      {"word count of one byte", [](M m) { m.raw({3}); }, "Word count record too short"},
      {"word list without its terminator",
       [](M m) { m.raw(u16Bytes(2)), m.raw(textBytes("one\ntwo", false)); }, "Word list text not terminated"},
      {"empty word list record", [](M m) { m.raw(u16Bytes(2)), m.raw({}); }, "Word list text not terminated"},
      {"pronunciation list without its terminator",
       [](M m) { m.raw(u16Bytes(1)), m.raw(textBytes("one")), m.raw(textBytes("w ah n", false)); },
       "Pronunciation list text not terminated"},
      {"phrase values promising more phrases than they hold",
       [](M m) { m.raw(u16Bytes(0)), m.raw(textBytes("")), m.raw(textBytes("")), m.raw(floatBytes({2, 3, 3, 0})); },
       "Adaptation values record too short"},
      {"phrase values record of two bytes",
       [](M m) { m.raw(u16Bytes(0)), m.raw(textBytes("")), m.raw(textBytes("")), m.raw({0, 0}); },
       "Adaptation values record too short"},
      {"tags without their terminator",
       [](M m) {
         // Four records fill places two to five, so that the text after them is read as the tags.
         // The word count of 0 keeps the two empty texts from being used as lists.
         m.raw(u16Bytes(0)), m.raw(textBytes("")), m.raw(textBytes("")), m.raw(floatBytes({0}));
         m.raw(textBytes("tag", false));
       },
       "Phrase tag text not terminated"},
      {"two anti-speaker records",
       [](M m) { m.antiData(kvrtest::makeTestAntiData()), m.antiData(kvrtest::makeTestAntiData()); },
       "antidata object already exists"},
      {"anti-speaker data with an entry past its vectors",
       [](M m) {
         speaker_speakerAntiData2* a = kvrtest::makeTestAntiData();
         // The test data has 2 vectors, so 1 is the last valid index and 2 is the first one past
         // the end.
         a->entryLastVec[0] = 2;
         m.antiData(a);
       },
       "Invalid antidata object: *"},
      {"speaker object with a broken ring",
       [](M m) {
         speaker_speaker6* sp = kvrtest::makeTestSpeaker();
         sp->featHeadIdx = 2;
         m.speaker(sp);
       },
       "Invalid speaker object: *"},
      {"anti-speaker data without speakers", [](M m) { m.antiData(kvrtest::makeTestAntiData()); },
       "Unexpected number of speaker/antidata objects"},
      {"a speaker without anti-speaker data", [](M m) { m.speaker(kvrtest::makeTestSpeaker()); },
       "Unexpected number of speaker/antidata objects"},
      {"speaker data in a plain model",
       [](M m) { m.speaker(kvrtest::makeTestSpeaker()), m.antiData(kvrtest::makeTestAntiData()); },
       "Inconsistency on whether or not to use runtime adaptation"},
      {"two phrases, one names object", [](M m) { replaceFirstRaw(m, valuesWithPhrases(2)); },
       "Unexpected number of acoustic model descriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFile model = kvrtest::standardModel();
    c.change(model);
    const ByteVec bytes = model.bytes();
    // Counted after the model and its bytes are made, as both still exist when the count is
    // compared.
    const std::int64_t before = liveBlocks();
    RecogObject* r = fromBytes(bytes, c.bufferSamples, 0, c.useDetector);
    EXPECT_EQ(r, nullptr);
    // Does nothing when the model was refused as expected. If one is accepted by mistake, this
    // frees it, so the block count below does not fail for the same cause.
    kvrRecogDestroy(r);
    const std::string expected = "kvrRecogCreateFromFunc failed: " + c.message;
    if (!expected.empty() && expected.back() == '*')
      EXPECT_EQ(error().substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << error();
    else
      EXPECT_EQ(error(), expected);
    EXPECT_EQ(liveBlocks(), before);
  }
}

// The longest frame shift the constants can describe (65535 samples) is
// taken, and the flush's padding of four such shifts is computed, not wrapped.
TEST_F(RecogCreate, FrameShiftOf65535SamplesIsTaken) {
  ModelFile model = kvrtest::standardModel();
  // 4095.9375 ms at 16 samples per ms are exactly 65535 samples, and a float holds the value
  // without rounding.
  model.recordAs<mfccdd_iconstant5>(model.find("mfccdd/iconstant5"))->frameShiftMs = 4095.9375f;
  RecogObject* r = fromModel(model);
  ASSERT_NE(r, nullptr) << error();
  std::uint16_t state = 0;
  // Four shifts come to 262140 samples, more than 16 bits can hold. The flush gets as far as
  // piping that padding and stops there for want of a search, so the error text shows that the
  // length was worked out.
  EXPECT_EQ(kvrRecogPipeFlush(s, r, 0, &state), 0);  // nothing bound to pipe the padding to
  EXPECT_EQ(error(), "kvrRecogPipe failed: no search object, sdet only");
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, RefusesRunTimeAdaptationModelsWithTheirMessages) {
  struct Case {
    const char* what;
    // Builds the whole model, as some cases need options other than the default ones.
    std::function<ModelFile()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"three networks for one phrase",
       []() {
         ModelFile m = rtaModel({});
         // One phrase already comes with its acoustic network and a speaker network, so this is
         // the third.
         m.net(kvrtest::makeTestNet(40, 8, 3));
         return m;
       },
       "Unexpected number of acoustic models"},
      {"two names objects for one phrase",
       []() {
         ModelFile m = rtaModel({});
         m.names(kvrtest::makeSampleNames());
         return m;
       },
       "Unexpected number of acoustic model descriptions"},
      {"speakers without anti-speaker data",
       []() {
         ModelFile m = rtaModel({});
         m.remove(m.find("speaker/speakerAntiData2"));
         return m;
       },
       "Unexpected number of speaker/antidata objects"},
      {"one speaker for two phrases",
       []() {
         RtaOptions o;
         // The lists have to grow with the phrase count, or the model would be refused for a short
         // record before its speakers are counted.
         o.phrases = 2;
         o.targets = {1, 2};
         o.recordings = {0, 0};
         ModelFile m = rtaModel(o);
         // Two phrases come with two speaker objects; this leaves one, and the phrases can no
         // longer be paired with speakers.
         m.remove(m.find("speaker/speaker6", 1));
         return m;
       },
       "Unable to initialize runtime adaptation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVec bytes = c.make().bytes();
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(fromBytes(bytes), nullptr);
    EXPECT_EQ(error(), std::string("kvrRecogCreateFromFunc failed: ") + c.message);
    EXPECT_EQ(liveBlocks(), before);
  }

  // Every network with tables needs 40 inputs, speaker networks too.
  RtaOptions o;
  // The builder leaves out the speaker network so that the one with 39 inputs can take its place.
  // The number of networks is then right, and the refusal comes from the inputs.
  o.speakerNets = false;
  ModelFile m = rtaModel(o);
  m.net(kvrtest::makeTestNet(39, 6, 2));
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(fromBytes(m.bytes()), nullptr);
  EXPECT_EQ(error(), "kvrRecogCreateFromFunc failed: Incompatible acoustic model");
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCreate, ReadFailureLeavesTheReadersText) {
  ByteVec bytes = kvrtest::standardModel().bytes();
  // The raw record is the last in the standard model, so the cut falls in its data and the reader
  // runs out of bytes there.
  bytes.resize(bytes.size() - 3);
  const std::int64_t before = liveBlocks();
  EXPECT_EQ(fromBytes(bytes), nullptr);
  // The text still names objReadFunc: the create function passes a read failure on without writing
  // its own message over the reader's.
  EXPECT_EQ(error(), "objReadFunc failed: Error reading object data: truncated");
  EXPECT_EQ(liveBlocks(), before);

  const std::string path = dir.file("cut.bin");
  kvrtest::writeFile(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  EXPECT_EQ(kvrRecogCreateFromFile(s, path.c_str(), 250, 0, 0), nullptr);
  EXPECT_EQ(error(), "objReadFunc failed: Error reading object data: truncated");
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCreate, EmptyFileHasNoAcousticModel) {
  // No bytes at all is an empty list of records and not a read error, so the message is about the
  // model.
  EXPECT_EQ(fromBytes({}), nullptr);
  EXPECT_EQ(error(), "kvrRecogCreateFromFunc failed: No acoustic model found");
}

TEST_F(RecogCreate, MissingFileIsNamed) {
  const std::string path = dir.file("absent.bin");
  EXPECT_EQ(kvrRecogCreateFromFile(s, path.c_str(), 250, 0, 0), nullptr);
  EXPECT_EQ(error(), "kvrRecogCreateFromFile failed: Could not open file \"" + path + "\"");
}

TEST_F(RecogCreate, NullSessionCreatesNothing) {
  const ModelFile model = kvrtest::standardModel();
  const std::string path = dir.file("model.bin");
  ASSERT_TRUE(model.write(path));
  const ByteVec bytes = model.bytes();
  // Taken before model.list() makes its blocks, so an equal count at the end also shows that the
  // refused call freed the list.
  const std::int64_t before = liveBlocks();
  kvrtest::MemoryStream stream{bytes.data(), bytes.size()};
  EXPECT_EQ(kvrRecogCreateFromFile(nullptr, path.c_str(), 250, 0, 0), nullptr);
  EXPECT_EQ(kvrRecogCreateFromFunc(nullptr, kvrtest::memoryRead, &stream, 250, 0, 0), nullptr);
  EXPECT_EQ(kvrRecogCreateStub(nullptr, 16000), nullptr);
  const RecogStaticTable table{0, nullptr};
  EXPECT_EQ(kvrRecogCreateFromStatic(nullptr, &table, 0, 250, 0, 0), nullptr);
  // The list is consumed even then.
  EXPECT_EQ(recogCreateFromObjects(nullptr, model.list(), 250, 0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCreate, Descript2NamesObjectIsConverted) {
  RecogObject* r = fromModel(kvrtest::descript2Model());
  ASSERT_NE(r, nullptr) << error();
  // The loaded names are held in the same type as for other models, so code that uses them need
  // not know which record the file had.
  ASSERT_NE(r->modelInfo->names, nullptr);
  EXPECT_EQ(r->modelInfo->names->nPhones, 2);
  EXPECT_EQ(r->modelInfo->names->nBase, 2);
  // A model file without any `raw` record: model values and penalties 0.
  EXPECT_EQ(r->modelInfo->wordPenalty, 0.0f);
  EXPECT_EQ(r->modelInfo->garbagePenalty, 0);
  EXPECT_EQ(r->modelInfo->numPhrases, 0);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, LaterConstantsAndDurationModelReplaceEarlierOnes) {
  ModelFile model = kvrtest::standardModel();
  // A second duration model or set of constants is accepted and replaces the first, unlike a
  // second anti-speaker record, which is refused.
  model.add("nn/durmodel", PhoneTrie_create(model.recordAs<nn_descript3>(model.find("nn/descript3"))));
  model.add("nn/durmodel", PhoneTrie_create(model.recordAs<nn_descript3>(model.find("nn/descript3"))));
  model.constants(kvrtest::makeTestConstants(8000));
  RecogObject* r = fromModel(model);
  ASSERT_NE(r, nullptr) << error();
  // The first constants gave 16000, so 8000 shows that the later ones are in use. The frame count
  // has to follow the same rate.
  EXPECT_EQ(r->modelInfo->sampleRate, 8000u);
  ASSERT_NE(r->modelInfo->durModel, nullptr);
  EXPECT_EQ(r->modelInfo->durModel->nModels, kvrtest::sample::kModels);
  // 250 samples at 8 kHz are 3.125 frames.
  EXPECT_EQ(r->maxFrames, 4 + 3);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, KeyedSettingsTakeOnlySingleValuesMarkedOne) {
  struct Case {
    const char* what;
    std::function<void(ModelFile&)> add;
    std::function<bool(const RecogObject*)> holds;
    // Worked out while loading from the values that were accepted, and not read from a record.
    std::int32_t adjustActive;
  };
  using M = ModelFile&;
  using R = const RecogObject*;
  // A setting needs the exact key, the expected type, a single value and the mark of 1; otherwise
  // the record is passed over without an error. epqEnabled of 1 turns adjustActive on by itself.
  // SVadjust1 counts at -1000 but not at -1024, so the floor is outside the active range.
  const std::vector<Case> cases = {
      {"epqMin", [](M m) { m.keyedFloat("epqMin", {-3.5f}); }, [](R r) { return r->epqMin == -3.5f; }, 0},
      {"epqMin with two values ignored", [](M m) { m.keyedFloat("epqMin", {-3.5f, 1.0f}); },
       [](R r) { return r->epqMin == -5.0f; }, 0},
      {"epqMin without its 1 ignored", [](M m) { m.keyedFloat("epqMin", {-3.5f}, 0); },
       [](R r) { return r->epqMin == -5.0f; }, 0},
      {"epqMin with no value ignored", [](M m) { m.keyedFloat("epqMin", {}); },
       [](R r) { return r->epqMin == -5.0f; }, 0},
      {"a float key given as s32 ignored", [](M m) { m.keyedS32("epqMin", {3}); },
       [](R r) { return r->epqMin == -5.0f; }, 0},
      {"unknown key ignored", [](M m) { m.keyedFloat("epqmin", {1.0f}); }, [](R r) { return r->epqMin == -5.0f; },
       0},
      {"epqEnabled", [](M m) { m.keyedS32("epqEnabled", {1}); }, [](R r) { return r->epqEnabled == 1; }, 1},
      {"methods", [](M m) { m.keyedS32("SVadjustMethod", {2}), m.keyedS32("paramAadjustMethod", {3}); },
       [](R r) { return r->svAdjustMethod == 2 && r->paramAAdjustMethod == 3; }, 0},
      {"SVadjust1 and 2 activate",
       [](M m) { m.keyedFloat("SVadjust1", {-1000.0f}), m.keyedFloat("SVadjust2", {0.5f}); },
       [](R r) { return r->svAdjust[0] == -1000.0f && r->svAdjust[1] == 0.5f; }, 1},
      {"SVadjust1 at -1024 does not", [](M m) { m.keyedFloat("SVadjust1", {-1024.0f}), m.keyedFloat("SVadjust2", {1}); },
       [](R r) { return r->svAdjust[0] == -1024.0f; }, 0},
      {"SVadjust3 and 4 activate", [](M m) { m.keyedFloat("SVadjust3", {1000.0f}), m.keyedFloat("SVadjust4", {2}); },
       [](R r) { return r->svAdjust[2] == 1000.0f && r->svAdjust[3] == 2.0f; }, 1},
      {"paramA with all three",
       [](M m) {
         // The first two are 0, above the floor, and the fourth is set as well; together they turn
         // the adjustment on.
         m.keyedFloat("paramAadjust1", {0}), m.keyedFloat("paramAadjust2", {0}), m.keyedFloat("paramAadjust4", {1});
       },
       [](R r) { return r->paramAAdjust[0] == 0 && r->paramAAdjust[3] == 1.0f; }, 1},
      {"paramA with paramAadjust2 at its floor",
       [](M m) {
         // The same, but with paramAadjust2 at -1024. The values are still stored; the floor just
         // keeps adjustActive at 0.
         m.keyedFloat("paramAadjust1", {0}), m.keyedFloat("paramAadjust2", {-1024}), m.keyedFloat("paramAadjust3", {1});
       },
       [](R r) { return r->paramAAdjust[1] == -1024.0f && r->paramAAdjust[2] == 1.0f; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFile model = kvrtest::standardModel();
    c.add(model);
    RecogObject* r = fromModel(model);
    ASSERT_NE(r, nullptr) << error();
    EXPECT_TRUE(c.holds(r));
    EXPECT_EQ(r->adjustActive, c.adjustActive);
    kvrRecogDestroy(r);
  }
}

TEST_F(RecogCreate, PredefinedListsTakeTheFirstLinesOfTheirTexts) {
  ModelFile model = kvrtest::standardModel();
  model.raw(u16Bytes(3));
  // Empty lines are skipped, so this text gives two words for three places and the last stays
  // null. The pronunciation text has four lines, and the fourth is dropped.
  model.raw(textBytes("\nhello\n\nworld\n"));
  model.raw(textBytes("h ah l ow\nw er l d\nextra\nmore"));
  RecogObject* r = fromModel(model);
  ASSERT_NE(r, nullptr) << error();
  const RecogModelInfo* m = r->modelInfo;
  // The count stays 3 although two words were found, so code that walks the word list has to
  // expect null entries.
  ASSERT_EQ(m->numPredefined, 3);
  EXPECT_STREQ(m->predefinedWords[0], "hello");
  EXPECT_STREQ(m->predefinedWords[1], "world");
  EXPECT_EQ(m->predefinedWords[2], nullptr);
  EXPECT_STREQ(m->predefinedPronuns[0], "h ah l ow");
  EXPECT_STREQ(m->predefinedPronuns[1], "w er l d");
  EXPECT_STREQ(m->predefinedPronuns[2], "extra");
  kvrRecogDestroy(r);

  // A count of 0 skips both lists; further raw records are ignored.
  ModelFile none = kvrtest::standardModel();
  none.raw(u16Bytes(0));
  none.raw(textBytes("ignored"));
  none.raw(textBytes("ignored"));
  none.raw(floatBytes({0}));
  none.raw(textBytes(""));
  // The seventh raw record counting the model values. It lacks its terminator, which would be
  // refused if the loader still read it as text.
  none.raw(textBytes("seventh", false));
  r = fromModel(none);
  ASSERT_NE(r, nullptr) << error();
  EXPECT_EQ(r->modelInfo->numPredefined, 0);
  EXPECT_EQ(r->modelInfo->predefinedWords, nullptr);
  EXPECT_EQ(r->modelInfo->numPhrases, 0);
  EXPECT_EQ(r->phraseTags, nullptr);  // tags belong to adaptation phrases only
  kvrRecogDestroy(r);
}

// Runs a few frames of a chirp through a recogniser's front end and network
// and returns every score, for comparing recognisers.
std::vector<std::int16_t> scoreChirp(RecogObject* r) {
  // At 16 kHz this is 100 ms, or ten shifts of 10 ms.
  std::vector<std::int16_t> samples(1600);
  // The phase grows with the square of i, so the pitch rises and the frames differ from each
  // other. The peak of 8000 fits 16 bits.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.0001 * double(i) * double(i)));
  // Writes into the recogniser's own frame buffers, with maxFrames as the limit. The front end is
  // not reset here, so a caller that scores one recogniser twice has to reset it in between to get
  // the same scores.
  const std::int32_t n = Mfcc_processSamples(r->frontEnd, samples.data(), static_cast<std::uint32_t>(samples.size()),
                                             r->frames, static_cast<std::uint32_t>(r->maxFrames), r->levels, 0);
  std::vector<std::int16_t> scores;
  std::vector<std::int16_t> out(r->modelInfo->net->dims[2]);
  // n is the number of rows that were filled. With none, the returned list is empty, which is why
  // the caller checks the reference before comparing.
  for (std::int32_t f = 0; f < n; ++f) {
    Nnet_forward(r->runtime, r->frames[f], out.data(), nullptr);
    scores.insert(scores.end(), out.begin(), out.end());
  }
  return scores;
}

TEST_F(RecogCreate, FileFunctionListAndStaticTablesGiveTheSameRecogniser) {
  const ModelFile model = kvrtest::standardModel();
  const std::string path = dir.file("model.bin");
  ASSERT_TRUE(model.write(path));
  const std::uint64_t buffer = 1600;

  RecogObject* fromFile = kvrRecogCreateFromFile(s, path.c_str(), buffer, 65535, 1);
  RecogObject* fromFunc = fromModel(model, buffer, 65535, 1);
  RecogObject* fromList = recogCreateFromObjects(s, model.list(), buffer, 65535, 1, nullptr, 0);
  ASSERT_NE(fromFile, nullptr) << error();
  ASSERT_NE(fromFunc, nullptr) << error();
  ASSERT_NE(fromList, nullptr) << error();

  // The static table borrows the file recogniser's parts.
  RecogStaticTable table{1, fromFile->modelInfo};
  // The create call copies the entry but shares the parts behind it, so fromFile must outlive
  // fromStatic.
  RecogObject* fromStatic = kvrRecogCreateFromStatic(s, &table, 0, buffer, 65535, 1);
  ASSERT_NE(fromStatic, nullptr) << error();
  EXPECT_EQ(fromStatic->modelInfo->isStatic, 1);
  EXPECT_EQ(fromStatic->modelInfo->net, fromFile->modelInfo->net);

  const std::vector<std::int16_t> reference = scoreChirp(fromFile);
  ASSERT_FALSE(reference.empty());
  // A network that gave one constant score would make each comparison below pass, so the reference
  // has to vary.
  EXPECT_NE(*std::min_element(reference.begin(), reference.end()),
            *std::max_element(reference.begin(), reference.end()));
  for (RecogObject* r : {fromFunc, fromList, fromStatic}) {
    // 1600 samples give 10 frames, the lead-in of 65535 stands for 300 ms and gives 30, and the
    // fixed 3 are added.
    EXPECT_EQ(r->maxFrames, 10 + 30 + 3);
    EXPECT_EQ(r->leadInMs, 300);
    EXPECT_NE(r->detector, nullptr);
    EXPECT_EQ(r->modelInfo->sampleRate, 16000u);
    EXPECT_EQ(r->modelInfo->garbagePenalty, fromFile->modelInfo->garbagePenalty);
    EXPECT_EQ(r->modelInfo->earlyLeave, fromFile->modelInfo->earlyLeave);
    EXPECT_EQ(scoreChirp(r), reference);
  }
  // The static recogniser goes before the file recogniser, which owns the network and other parts
  // it uses.
  kvrRecogDestroy(fromStatic);
  kvrRecogDestroy(fromList);
  kvrRecogDestroy(fromFunc);
  // The static recogniser freed none of the parts it borrowed.
  Mfcc_resetState(fromFile->frontEnd, 1);
  EXPECT_EQ(scoreChirp(fromFile), reference);
  kvrRecogDestroy(fromFile);
}

// Supplies one table entry built by hand. The entry's parts belong to this fixture, since a
// recogniser made from a table does not free them.
class StaticTables : public RecogCreate {
 public:
  void SetUp() override {
    // The base sets up the session first, and TearDown runs the other way round: the parts are
    // freed before the session ends.
    RecogCreate::SetUp();
    net = kvrtest::makeTestNet(40, 8, kvrtest::sample::kBase);
    names = kvrtest::makeSampleNames();
    constants = kvrtest::makeTestConstants();
    entry.sampleRate = 16000;
    entry.net = net;
    entry.names = names;
    entry.featConst = constants;
    entry.featDim = 39;
    // Differs from the zero of an unset field, so a test can see that the value was copied from
    // the entry.
    entry.garbagePenalty = -7;
  }
  void TearDown() override {
    Nnet_destroyConstants(net);
    Nnet_destroyConstants(spare);
    Descript3_destroy(names);
    Mfcc_destroyConstants(constants);
    RecogCreate::TearDown();
  }
  // Frees the replacement of an earlier case, so no recogniser may still be using it. net is left
  // alone, because the entry goes back to it after the case.
  void useNet(nn_cnnC* replacement) {
    Nnet_destroyConstants(spare);
    spare = replacement;
    entry.net = replacement;
  }
  RecogObject* create(std::uint16_t index = 0, std::uint64_t buffer = 250, std::uint16_t leadIn = 0,
                      std::uint8_t useDetector = 0) {
    // The table can be a local because the recogniser gets its own copy of the entry. What the
    // entry points to has to outlive the recogniser.
    const RecogStaticTable table{1, &entry};
    return kvrRecogCreateFromStatic(s, &table, index, buffer, leadIn, useDetector);
  }

  nn_cnnC* net = nullptr;
  nn_cnnC* spare = nullptr;  // a replacement network for one case
  nn_descript3* names = nullptr;
  mfccdd_iconstant5* constants = nullptr;
  RecogModelInfo entry{};
};

TEST_F(StaticTables, CopiesTheEntryAndKeepsItsParts) {
  RecogObject* r = create(0, 250, 100, 0);
  ASSERT_NE(r, nullptr) << error();
  // A separate block, which the recogniser can free without touching the caller's table.
  EXPECT_NE(r->modelInfo, &entry);
  EXPECT_EQ(r->modelInfo->isStatic, 1);
  EXPECT_EQ(r->modelInfo->garbagePenalty, -7);
  EXPECT_EQ(r->modelInfo->numPhrases, 0);
  // Without a detector the lead-in is kept as given.
  EXPECT_EQ(r->leadInMs, 100);
  // 250 samples round up to 2 frames, 100 ms of lead-in adds 10, and with the fixed 3 that makes
  // 15. A load from records without a detector would have left out the 10.
  EXPECT_EQ(r->maxFrames, 2 + 10 + 3);
  EXPECT_EQ(r->detector, nullptr);
  EXPECT_EQ(r->epqMin, -5.0f);
  // The other settings stay zero here.
  EXPECT_EQ(r->svAdjustMethod, 0);
  EXPECT_EQ(r->keepCepstralMean, 0);
  EXPECT_EQ(r->delayMs, kPhrasespotDelayAsap);
  ASSERT_NE(r->checkParams, nullptr);
  // Counted while the recogniser exists, so a lower count afterwards shows that its own blocks
  // were freed.
  const std::int64_t before = liveBlocks();
  kvrRecogDestroy(r);
  EXPECT_LT(liveBlocks(), before);
  // The parts are intact: a second recogniser scores with them.
  r = create(0, 250, 65535, 1);
  ASSERT_NE(r, nullptr) << error();
  EXPECT_EQ(r->leadInMs, 300);
  kvrRecogDestroy(r);
}

TEST_F(StaticTables, RefusesWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(StaticTables&)> change;
    std::uint16_t index;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"index past the table", [](StaticTables&) {}, 1, "recognizer index is out of range"},
      {"no network", [](StaticTables& t) { t.entry.net = nullptr; }, 0, "No acoustic model found"},
      {"39 inputs",
       [](StaticTables& t) { t.useNet(kvrtest::makeTestNet(39, 8, kvrtest::sample::kBase)); },
       0, "Incompatible acoustic model"},
      {"no constants", [](StaticTables& t) { t.entry.featConst = nullptr; }, 0, "No feature object found"},
      {"network without tables",
       [](StaticTables& t) { t.useNet(kvrtest::makeEmptyTableNet(40, 8, kvrtest::sample::kBase)); },
       0, "Error initializing acoustic model"},
      {"sample rate 0", [](StaticTables& t) { t.entry.sampleRate = 0; }, 0, "Invalid sample rate in feature object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps the good entry with its pointers, so that it can be put back at the end of the case
    // and the next one starts from it.
    const RecogModelInfo saved = entry;
    c.change(*this);
    // Taken after the change, because useNet makes one network and may free another.
    const std::int64_t before = liveBlocks();
    EXPECT_EQ(create(c.index), nullptr);
    EXPECT_EQ(error(), std::string("kvrRecogCreateFromStatic failed: ") + c.message);
    EXPECT_EQ(liveBlocks(), before);
    entry = saved;
  }
  const std::int64_t before = liveBlocks();
  // A missing table gets the same refusal as an index past the end of one.
  EXPECT_EQ(kvrRecogCreateFromStatic(s, nullptr, 0, 250, 0, 0), nullptr);
  EXPECT_EQ(error(), "kvrRecogCreateFromStatic failed: recognizer index is out of range");
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCreate, RunTimeAdaptationRecogniserOwnsItsPhrases) {
  RtaOptions o;
  o.phrases = 2;
  o.targets = {5, -1};      // negative counts give 0
  o.recordings = {2.9f, 1};  // toward zero
  // The empty line is skipped, so the second phrase gets "second". "third" has no phrase left and
  // is dropped.
  o.tags = "first\n\nsecond\nthird\n";
  RecogObject* r = fromModel(rtaModel(o));
  ASSERT_NE(r, nullptr) << error();
  const RecogModelInfo* m = r->modelInfo;
  ASSERT_EQ(m->numPhrases, 2);
  // The single network and names of a plain recogniser stay null here; each phrase has its own in
  // the arrays. Code that handles both kinds has to look at numPhrases first.
  EXPECT_EQ(m->net, nullptr);
  EXPECT_EQ(m->names, nullptr);
  EXPECT_EQ(r->runtime, nullptr);
  EXPECT_NE(r->frontEnd, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(m->phraseNets[i], nullptr);
    EXPECT_EQ(m->phraseNets[i]->dims[2], kvrtest::sample::kBase);
    EXPECT_NE(m->phraseNames[i], nullptr);
    ASSERT_NE(r->phraseSpeakerNets[i], nullptr);
    EXPECT_EQ(r->phraseSpeakerNets[i]->dims[1], 6);
    ASSERT_NE(r->phraseSpeakers[i], nullptr);
    // Speaker objects are given to the phrases in the order of the file.
    EXPECT_EQ(r->phraseSpeakers[i]->subjects[0].subjectId, i);
    EXPECT_EQ(r->phraseSpeakers[i]->numAnti, 1);
    // New phrases start out both spotted and adapted.
    EXPECT_EQ(r->phraseSpotFlags[i], 1);
    EXPECT_EQ(r->phraseAdaptFlags[i], 1);
  }
  // The speakers refer to a single record, so it has to be freed once and not once for each
  // phrase.
  EXPECT_EQ(r->phraseSpeakers[0]->antiData, r->phraseSpeakers[1]->antiData);
  EXPECT_EQ(r->phraseSpeakers[0]->antiData->numVecs, 2u);
  EXPECT_EQ(r->phraseTargetCounts[0], 5u);
  EXPECT_EQ(r->phraseTargetCounts[1], 0u);
  EXPECT_EQ(r->phraseRecordingCounts[0], 2u);
  EXPECT_EQ(r->phraseRecordingCounts[1], 1u);
  EXPECT_STREQ(r->phraseTags[0], "first");
  EXPECT_STREQ(r->phraseTags[1], "second");
  // The tag list is one entry longer than the phrases and ends with a null.
  EXPECT_EQ(r->phraseTags[2], nullptr);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, AdaptationPhraseWithoutSpeakersOrSpeakerTables) {
  // Speaker networks with empty tables are dropped; no speaker objects at all.
  RtaOptions o;
  o.speakerNets = false;
  o.speakers = false;
  ModelFile model = rtaModel(o);
  model.net(kvrtest::makeEmptyTableNet(7, 3, 2));  // placeholder: not checked against 40 inputs
  RecogObject* r = fromModel(model);
  ASSERT_NE(r, nullptr) << error();
  EXPECT_EQ(r->modelInfo->numPhrases, 1);
  EXPECT_EQ(r->phraseSpeakerNets[0], nullptr);
  EXPECT_EQ(r->phraseSpeakers[0], nullptr);
  kvrRecogDestroy(r);

  // Only the first raw record names the phrase count: counts 0, no tags.
  ModelFile bare;
  bare.net(kvrtest::makeTestNet(40, 8, kvrtest::sample::kBase));
  bare.names(kvrtest::makeSampleNames());
  bare.constants(kvrtest::makeTestConstants());
  // The count is cut toward zero, so 1.7 means one phrase, which fits the one network and the one
  // names object.
  bare.raw(valuesWithPhrases(1.7f));
  r = fromModel(bare);
  ASSERT_NE(r, nullptr) << error();
  ASSERT_EQ(r->modelInfo->numPhrases, 1);
  EXPECT_EQ(r->phraseTargetCounts[0], 0u);
  EXPECT_EQ(r->phraseTags[0], nullptr);
  EXPECT_EQ(r->phraseTags[1], nullptr);
  EXPECT_EQ(r->phraseSpeakerNets[0], nullptr);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, SpeakerObjectsOwnAntiDataIsReplacedByTheSharedOne) {
  ModelFile model = rtaModel({});
  auto* speaker = model.recordAs<speaker_speaker6>(model.find("speaker/speaker6"));
  // A speaker object carrying anti-speaker data of its own.
  speaker->numAnti = 1;
  Obj_alloc(nullptr, &typeEntryOf<speaker_speaker6>(), speaker, 1);
  RecogObject* r = fromModel(model);
  ASSERT_NE(r, nullptr) << error();
  EXPECT_EQ(r->phraseSpeakers[0]->numAnti, 1);
  // Two vectors mark this as the record the phrases share.
  EXPECT_EQ(r->phraseSpeakers[0]->antiData->numVecs, 2u);
  kvrRecogDestroy(r);  // the sanitizer build sees a leak if the speaker's own record stayed
}

TEST_F(RecogCreate, ForcedAdaptationMakesOnePhrase) {
  ModelFile model = kvrtest::standardModel();
  // The call consumes the list, and model makes a new one for the second creation below. The last
  // argument of 1 asks for adaptation, though the model values name no phrases.
  RecogObject* r = recogCreateFromObjects(s, model.list(), 250, 0, 0, nullptr, 1);
  ASSERT_NE(r, nullptr) << error();
  ASSERT_EQ(r->modelInfo->numPhrases, 1);
  EXPECT_EQ(r->modelInfo->net, nullptr);
  EXPECT_NE(r->modelInfo->phraseNets[0], nullptr);
  // A plain model has no adaptation values, so the phrase gets 3 targets and 0 recordings, the
  // same as after recogUpgradeToRta.
  EXPECT_EQ(r->phraseTargetCounts[0], 3u);
  EXPECT_EQ(r->phraseRecordingCounts[0], 0u);
  EXPECT_EQ(r->phraseTags[0], nullptr);
  EXPECT_EQ(r->phraseTags[1], nullptr);
  kvrRecogDestroy(r);

  // Speaker data in a forced model follows the adaptation rules.
  model.speaker(kvrtest::makeTestSpeaker());
  model.antiData(kvrtest::makeTestAntiData());
  // A plain load refuses these same records as an inconsistency; forcing adaptation gives them a
  // phrase to belong to.
  r = recogCreateFromObjects(s, model.list(), 250, 0, 0, nullptr, 1);
  ASSERT_NE(r, nullptr) << error();
  EXPECT_NE(r->phraseSpeakers[0], nullptr);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, IncrementalCreationAppendsTheSourcesPhrases) {
  RtaOptions first;
  first.targets = {4};
  first.recordings = {1};
  first.tags = "source\n";
  RecogObject* source = fromModel(rtaModel(first));
  ASSERT_NE(source, nullptr) << error();

  RtaOptions second;
  // The targets keep the builder's default of 5, so the counts 5 and 4 tell the new phrase from
  // the source's.
  second.tags = "new\n";
  ModelFile model = rtaModel(second);
  // The phrases of the new model come first and the source's are added behind them, so adding to a
  // recogniser moves the existing phrases to higher indices.
  RecogObject* r = recogCreateFromObjects(s, model.list(), 250, 0, 0, source, 0);
  ASSERT_NE(r, nullptr) << error();
  ASSERT_EQ(r->modelInfo->numPhrases, 2);
  EXPECT_STREQ(r->phraseTags[0], "new");
  EXPECT_STREQ(r->phraseTags[1], "source");
  EXPECT_EQ(r->phraseTags[2], nullptr);
  EXPECT_EQ(r->phraseTargetCounts[0], 5u);
  EXPECT_EQ(r->phraseTargetCounts[1], 4u);
  EXPECT_EQ(r->phraseRecordingCounts[1], 1u);
  // Deep copies, the copied speaker on the new recogniser's anti-speaker data.
  EXPECT_NE(r->modelInfo->phraseNets[1], source->modelInfo->phraseNets[0]);
  EXPECT_EQ(r->modelInfo->phraseNets[1]->weights[3], source->modelInfo->phraseNets[0]->weights[3]);
  EXPECT_NE(r->modelInfo->phraseNames[1], source->modelInfo->phraseNames[0]);
  EXPECT_NE(r->phraseSpeakerNets[1], nullptr);
  ASSERT_NE(r->phraseSpeakers[1], nullptr);
  EXPECT_NE(r->phraseSpeakers[1], source->phraseSpeakers[0]);
  // The copied speaker has to change over to the new record. The source's own is freed with the
  // source and would leave this pointer dangling.
  EXPECT_EQ(r->phraseSpeakers[1]->antiData, r->phraseSpeakers[0]->antiData);
  EXPECT_NE(r->phraseSpeakers[1]->antiData, source->phraseSpeakers[0]->antiData);
  // The source is untouched.
  EXPECT_EQ(source->phraseSpeakers[0]->numAnti, 1);
  kvrRecogDestroy(r);
  kvrRecogDestroy(source);
}

TEST_F(RecogCreate, IncrementalCreationNeedsAdaptationOnBothSides) {
  const char* message =
      "kvrRecogCreateFromFunc failed: Incremental creation of recognizers is only supported for runtime adaptable "
      "recognizers";
  RecogObject* plain = fromModel(kvrtest::standardModel());
  RecogObject* rta = fromModel(rtaModel({}));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(rta, nullptr);
  // The lists are made after this count, so it also shows that a refused call frees the list it
  // was given.
  const std::int64_t before = liveBlocks();
  // The source is plain here and the new model is plain in the next call; one adaptable side is
  // not enough.
  EXPECT_EQ(recogCreateFromObjects(s, rtaModel({}).list(), 250, 0, 0, plain, 0), nullptr);
  EXPECT_EQ(error(), message);
  EXPECT_EQ(recogCreateFromObjects(s, kvrtest::standardModel().list(), 250, 0, 0, rta, 0), nullptr);
  EXPECT_EQ(error(), message);
  EXPECT_EQ(liveBlocks(), before);
  kvrRecogDestroy(plain);
  kvrRecogDestroy(rta);
}

TEST_F(RecogCreate, StubKnowsOnlyItsSampleRate) {
  RecogObject* r = kvrRecogCreateStub(s, 22050);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->modelInfo, nullptr);
  EXPECT_EQ(r->modelInfo->sampleRate, 22050u);
  EXPECT_EQ(r->modelInfo->net, nullptr);
  EXPECT_EQ(r->frontEnd, nullptr);
  EXPECT_EQ(r->runtime, nullptr);
  EXPECT_EQ(r->detector, nullptr);
  EXPECT_EQ(r->frames, nullptr);
  ASSERT_NE(r->checkParams, nullptr);
  float expected[kCheckParamCount];
  // A stub gets the full set of default check parameters, although it has no model, front end or
  // frame buffers.
  checkParams_setDefaults(expected);
  EXPECT_EQ(std::memcmp(r->checkParams, expected, sizeof expected), 0);
  kvrRecogDestroy(r);
}

TEST_F(RecogCreate, DestroyLeavesBorrowedPartsAlone) {
  RecogObject* r = fromModel(kvrtest::standardModel());
  ASSERT_NE(r, nullptr);
  // Blocks standing in for the bound search, its decoders, a compiled search
  // and a phoneme search: destroying the recogniser must free none of them.
  void* borrowed[5];
  for (void*& b : borrowed) b = DBMalloc(16);
  // These blocks are not real objects of the types they are cast to, so a destroy that followed
  // one of the pointers would read meaningless fields.
  r->boundSearch = static_cast<SearchObject*>(borrowed[0]);
  r->boundFast = static_cast<FastSearch*>(borrowed[1]);
  r->boundGeneral = static_cast<GeneralSearch*>(borrowed[2]);
  r->phonemeSearch = static_cast<PhonemeSearch*>(borrowed[4]);
  r->hybridWords = static_cast<char**>(borrowed[3]);
  const std::int64_t withRecogniser = liveBlocks();
  kvrRecogDestroy(r);
  const std::int64_t after = liveBlocks();
  EXPECT_LT(after, withRecogniser);
  for (void* b : borrowed) EXPECT_EQ(DBMemSize(b), 16u);  // still live blocks
  for (void* b : borrowed) DBFree(b);
  // The count falls by exactly five, so each block was still live and was freed once, here.
  EXPECT_EQ(liveBlocks(), after - 5);
}

TEST_F(RecogCreate, DestroyHandlesPartlyBuiltRecognisers) {
  kvrRecogDestroy(nullptr);
  const std::int64_t before = liveBlocks();
  // Nothing but the object.
  kvrRecogDestroy(DBNew<RecogObject>());
  // Owned parts that later owners fill: result texts, timing texts, kept
  // audio, an alignment, SNR rings, enrollment-check records.
  auto* r = DBNew<RecogObject>();
  r->modelInfo = DBNew<RecogModelInfo>();
  r->numResults = 2;
  r->resultTexts = DBAllocArray<char*>(2);
  // Slot 0 gets no text, so freeing the results has to cope with a list that is only partly
  // filled.
  r->resultTexts[1] = DBAllocArray<char>(8);
  r->wordTimes = DBAllocArray<char>(8);
  r->secondTimes = DBAllocArray<char>(8);
  r->keptAudio = DBAllocArray<std::int16_t>(100);
  r->lastAlignment = alignTrace_create(3, true);
  alignTrace_setLabelText(r->lastAlignment, 1, "w");
  r->snrSlowRing = DBAllocArray<float>(70);
  r->snrFastRing = DBAllocArray<float>(70);
  // Has to come before the next line, because it sets checkValues to null.
  initRecogAux(&r->checkParams, &r->checkValues);
  r->checkValues = DBAllocArray<float>(kCheckParamCount);
  r->speaker = kvrtest::makeTestSpeaker();
  // Model information with phrase counts but no arrays yet.
  r->modelInfo->numPhrases = 3;
  kvrRecogDestroy(r);
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(RecogCreate, FrameBuffersAndCheckRecordsAreReplacedWhole) {
  RecogObject* r = kvrRecogCreateStub(s, 16000);
  ASSERT_NE(r, nullptr);
  const std::int64_t bare = liveBlocks();
  allocFrameBuffers(r, 4);
  // Three blocks: the row pointers, the rows' values and the levels.
  EXPECT_EQ(liveBlocks(), bare + 3);
  ASSERT_NE(r->frames, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->frames[i], r->frameBlock + 39 * i);
  EXPECT_EQ(DBMemSize(r->frameBlock), 4u * 39 * sizeof(std::int16_t));
  EXPECT_EQ(DBMemSize(r->levels), 4u * sizeof(std::int16_t));
  allocFrameBuffers(r, 7);
  // The old buffers are freed with each new size, so the count stays at three. Row pointers taken
  // before the call are no longer good after it.
  EXPECT_EQ(liveBlocks(), bare + 3);
  // A size of 0 frees the buffers and leaves the pointers null.
  allocFrameBuffers(r, 0);
  EXPECT_EQ(r->frames, nullptr);
  EXPECT_EQ(r->levels, nullptr);
  EXPECT_EQ(liveBlocks(), bare);

  // Differs from the default of 30, so the check below shows that the parameters are filled in
  // again and not kept.
  r->checkParams[3] = 1.0f;
  r->checkValues = DBAllocArray<float>(kCheckParamCount);
  initRecogAux(&r->checkParams, &r->checkValues);
  EXPECT_EQ(r->checkValues, nullptr);
  EXPECT_EQ(r->checkParams[3], 30.0f);
  // The stub already had its check parameters when bare was taken, so an equal count means that
  // the old block was replaced or reused and the values were freed.
  EXPECT_EQ(liveBlocks(), bare);
  kvrRecogDestroy(r);
}

}  // namespace
}  // namespace kvr
