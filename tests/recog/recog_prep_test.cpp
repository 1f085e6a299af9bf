// Priming the cepstral mean and handing a stream over from a spotting
// recogniser to a second one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acoustic/mfcc.h"
#include "core/heap.h"
#include "core/ring.h"
#include "kvr.h"
#include "recog/pipeline.h"
#include "recog/recog.h"
#include "support/model_builder.h"
#include "support/tone_model.h"
#include "support/tone_task.h"

namespace kvr {
namespace {

namespace tone = kvrtest::tone;
using kvrtest::ByteVec;

constexpr std::uint8_t kModeSearch = 2;
constexpr std::uint8_t kModeFeatures = 0;
constexpr std::uint16_t kResult = 3;
// Samples per pipe call. At 160 samples a frame this is three frames, so the position of a spot is
// known to the end of a chunk and no closer.
constexpr std::size_t kChunk = 480;

std::string tonePath(const char* name) { return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name; }

// Returns a copy, so a mean can be compared after its recogniser has gone on to other work.
std::vector<std::int16_t> mean(const RecogObject* r) {
  return {r->frontEnd->mean, r->frontEnd->mean + r->modelInfo->featConst->numCep};
}

class RecogPrep : public ::testing::Test {
 protected:
  void SetUp() override { s = kvrSessionCreate(); }
  void TearDown() override {
    // The recognisers are bound to the searches, so they are destroyed first, and the session goes
    // last.
    for (RecogObject* r : recogs) kvrRecogDestroy(r);
    for (kvrSearch_t* x : searches) kvrSearchDestroy(x);
    kvrSessionDestroy(s);
  }
  // A tone recogniser bound to the spotting search in init mode 3.
  RecogObject* toneRecogniser(float seqBufferMs) {
    RecogObject* r = kvrRecogCreateFromFile(s, tone::committedModelPath().c_str(), kChunk, 0, 0);
    EXPECT_NE(r, nullptr) << error();
    if (!r) return nullptr;
    recogs.push_back(r);
    kvrSearch_t* search = kvrSearchCreateFromFile(s, r, tonePath("spot-abc.raw").c_str(), 1);
    EXPECT_NE(search, nullptr) << error();
    if (!search) return nullptr;
    // Each successful call adds one search, so searches[n] belongs to the recogniser made by call
    // n. SequentialRefusals relies on this order.
    searches.push_back(search);
    EXPECT_EQ(kvrRecogInit(s, r, search, 3), 1) << error();
    // With 0 the setting is left alone. Such a recogniser can take over a stream but is refused as
    // the source of one.
    if (seqBufferMs > 0.0f) {
      EXPECT_EQ(kvrPhrasespotConfigSet(s, r, nullptr, PS_SEQ_BUFFER, seqBufferMs), 1) << error();
    }
    return r;
  }
  RecogObject* fromModel(const kvrtest::ModelFile& model) {
    const ByteVec bytes = model.bytes();
    kvrtest::MemoryStream m{bytes.data(), bytes.size()};
    RecogObject* r = kvrRecogCreateFromFunc(s, kvrtest::memoryRead, &m, kChunk, 0, 0);
    EXPECT_NE(r, nullptr) << error();
    recogs.push_back(r);
    return r;
  }
  std::string error() const { return kvrGetLastError(s); }

  kvrSession_t* s = nullptr;
  std::vector<RecogObject*> recogs;
  std::vector<kvrSearch_t*> searches;
};

// Two phrases, the second well after the first.
tone::Stream twoPhrases() {
  // Six seconds with phrases starting at 0.5 s and 3.5 s. The fixed seeds give each test the same
  // audio, and the gap leaves room for the handover between the two spots.
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 6, tone::Background::kPink, -50.0);
  tone::Random rng(11);
  tone::addItem(scene, rng, "abc", tone::kSampleRate / 2);
  tone::addItem(scene, rng, "abc", tone::kSampleRate * 7 / 2);
  return tone::renderScene(scene, 5);
}

// Pipes samples [from, to) in chunks; the sample count consumed when a spot
// was reported (to when none).
std::size_t pipeUntilSpot(kvrSession_t* s, RecogObject* r, const std::vector<std::int16_t>& x, std::size_t from,
                          std::size_t to, std::uint8_t mode = kModeSearch) {
  std::uint16_t state = 0;
  for (std::size_t at = from; at < to; at += kChunk) {
    // The last chunk may be shorter than the others.
    const std::size_t n = std::min(kChunk, to - at);
    EXPECT_EQ(kvrRecogPipe(s, r, n, x.data() + at, mode, &state), 1) << kvrGetLastError(s);
    // Returns the end of the chunk, so a caller can go on piping from there: a spot in the chunk
    // that starts at 4800 gives 5280. A spot in the very last chunk returns the same value as no
    // spot.
    if (mode == kModeSearch && state == kResult) return at + n;
  }
  return to;
}

struct SpotResult {
  std::string text;
  float score = 0.0f;
  std::string times;
  // The score is compared exactly, so two recognisers count as equal only if they computed the
  // very same value.
  bool operator==(const SpotResult&) const = default;
};

SpotResult resultOf(kvrSession_t* s, RecogObject* r) {
  SpotResult out;
  char* text = nullptr;
  char* times = nullptr;
  EXPECT_EQ(kvrRecogResult(s, r, &out.score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  out.text = text ? text : "";
  out.times = times ? times : "";
  return out;
}

TEST_F(RecogPrep, SecondRecogniserContinuesAsIfItHadHeardTheAudio) {
  const tone::Stream stream = twoPhrases();
  const std::vector<std::int16_t>& x = stream.samples;
  RecogObject* source = toneRecogniser(3000.0f);
  // At 100 frames a second, 6000 ms holds as many frames as the six-second stream has, so the ring
  // still has the first handed-over frame when the contents are compared at the end.
  RecogObject* dest = toneRecogniser(6000.0f);
  RecogObject* reference = toneRecogniser(0.0f);
  ASSERT_TRUE(source && dest && reference);

  const std::size_t handover = pipeUntilSpot(s, source, x, 0, x.size());
  ASSERT_LT(handover, x.size()) << "the first phrase was not spotted";
  // lastSpotEnd is a frame position in the stream, and the ring's write position counts frames on
  // the same scale. If the spot ended at frame 90 and 100 were written, 10 frames would be left
  // for the second recogniser.
  const std::uint64_t t = static_cast<std::uint64_t>(source->lastSpotEnd);
  const std::uint64_t written = ringWritePos(source->featureRing);
  ASSERT_GT(written, t);
  ASSERT_EQ(kvrRecogPrepSeq(s, dest, source), 1) << error();
  EXPECT_EQ(dest->pendingFrames, written - t);

  // The reference hears the same audio through its own front end, without
  // decoding, then decodes the frames after the spot as computed afresh.
  pipeUntilSpot(s, reference, x, 0, handover, kModeFeatures);
  std::uint32_t count = 0;
  // The features of the whole stream in one array, so that row f is frame f of the stream. Both
  // the reference and the final comparison index into it.
  std::vector<std::int16_t> all = tone::streamFeatures(source->modelInfo->featConst, x.data(), x.size(), kChunk, &count);
  ASSERT_GE(count, written);
  std::vector<const std::int16_t*> rows;
  for (std::uint64_t f = t; f < written; ++f) rows.push_back(all.data() + f * kRecogFeatureDim);
  // The reference's front end has already heard the audio up to the handover, so only the decoding
  // of the frames after the spot is missing. This brings it to the state the destination should
  // have.
  recogDecodeSpan(reference, rows.data(), rows.size());

  const std::size_t destSpot = pipeUntilSpot(s, dest, x, handover, x.size());
  const std::size_t referenceSpot = pipeUntilSpot(s, reference, x, handover, x.size());
  ASSERT_LT(destSpot, x.size()) << "the second phrase was not spotted";
  EXPECT_EQ(destSpot, referenceSpot);
  const SpotResult got = resultOf(s, dest);
  EXPECT_EQ(got, resultOf(s, reference));
  EXPECT_EQ(got.text, "abc");

  // Every frame the destination decoded is the stream's own frame.
  const RingBuffer* ring = dest->featureRing;
  // The oldest frame in the destination's ring is stream frame t, the first after the spot,
  // because decoding began there. The comparison below therefore starts at row t.
  const std::uint64_t held = ringCount(ring);
  ASSERT_GT(held, written - t);
  std::vector<std::int16_t> decoded(held * kRecogFeatureDim);
  ASSERT_EQ(ringPeekAt(decoded.data(), decoded.size() * 2, ring, 0, held), held);
  ASSERT_GE(count, t + held);
  EXPECT_EQ(std::memcmp(decoded.data(), all.data() + t * kRecogFeatureDim, decoded.size() * 2), 0);
}

TEST_F(RecogPrep, PendingFramesAndAudioAfterTheSpot) {
  const tone::Stream stream = twoPhrases();
  const std::vector<std::int16_t>& x = stream.samples;
  RecogObject* source = toneRecogniser(1000.0f);  // 100 frames, 16000 samples
  RecogObject* dest = toneRecogniser(0.0f);
  ASSERT_TRUE(source && dest);
  std::size_t at = pipeUntilSpot(s, source, x, 0, x.size());
  ASSERT_LT(at, x.size());
  const std::uint64_t t = static_cast<std::uint64_t>(source->lastSpotEnd);
  std::uint16_t state = 0;
  // Feeds single frames of 160 samples, since chunks of 480 would add three at a time and could
  // step over the target of exactly 30 frames after the spot.
  while (ringWritePos(source->featureRing) < t + 30 && at + 160 <= x.size()) {
    ASSERT_EQ(kvrRecogPipe(s, source, 160, x.data() + at, kModeSearch, &state), 1) << error();
    at += 160;
  }
  ASSERT_EQ(ringWritePos(source->featureRing), t + 30);
  // The rings are full at 1000 ms, so they hold the newest 100 frames and 16000 samples. The
  // offsets used below depend on that.
  ASSERT_EQ(ringCount(source->featureRing), 100u);
  ASSERT_EQ(ringCount(source->audioRing), 16000u);

  ASSERT_EQ(kvrRecogPrepSeq(s, dest, source), 1) << error();
  EXPECT_EQ(dest->pendingFrames, 30u);
  ASSERT_EQ(dest->keptSampleCount, 30u * 160u);
  EXPECT_EQ(dest->pushKeptAudio, 30u * 160u);
  const std::int16_t* kept = keptAudioContiguous(dest);
  // 30 frames of 160 samples make 4800, so the kept audio has to be the last 4800 samples piped
  // into the source.
  EXPECT_EQ(std::memcmp(kept, x.data() + at - 4800, 4800 * 2), 0);
  // The pending frames are the source's last 30.
  std::vector<std::int16_t> last(30 * kRecogFeatureDim);
  // Offset 70 counts from the oldest of the 100 frames held, so this reads the newest 30.
  ASSERT_EQ(ringPeekAt(last.data(), last.size() * 2, source->featureRing, 70, 30), 30u);
  EXPECT_EQ(std::memcmp(dest->frameBlock, last.data(), last.size() * 2), 0);
  EXPECT_GE(dest->maxFrames, 1);
  // The table of frame pointers needs room for the 30 pending frames and, on top of them, for the
  // most frames a single call can add.
  EXPECT_EQ(DBMemSize(dest->frames) / sizeof(std::int16_t*), 30u + static_cast<std::uint64_t>(dest->maxFrames));
  // The source is not changed.
  EXPECT_EQ(ringCount(source->featureRing), 100u);
  // The frame count cannot change while frames are pending.
  EXPECT_EQ(kvrRecogConfigSet(s, dest, REC_BACKOFF, 100.0f), 0);
}

TEST_F(RecogPrep, SequentialRefusals) {
  const tone::Stream stream = twoPhrases();
  RecogObject* plainSource = toneRecogniser(0.0f);
  RecogObject* noSpot = toneRecogniser(1000.0f);
  RecogObject* dest = toneRecogniser(0.0f);
  ASSERT_TRUE(plainSource && noSpot && dest);
  EXPECT_EQ(kvrRecogPrepSeq(s, dest, plainSource), 0);
  EXPECT_EQ(error(),
            "kvrRecogPrepSeq failed: src recognizer is not configured for sequential recognition (set PS_SEQ_BUFFER > "
            "0)");
  // A quarter of a second ends before the first phrase begins at 0.5 s, so the rings exist but
  // there is no spot to continue from.
  pipeUntilSpot(s, noSpot, stream.samples, 0, tone::kSampleRate / 4);
  EXPECT_EQ(kvrRecogPrepSeq(s, dest, noSpot), 0);
  EXPECT_EQ(error(),
            "kvrRecogPrepSeq failed: data for the last spot in src are not available in the buffer (increase "
            "PS_SEQ_BUFFER size?)");
  EXPECT_EQ(dest->pendingFrames, 0u);
  // Tolerated: nothing is pending, the stream is still handed over.
  ASSERT_EQ(kvrPhrasespotConfigSet(s, noSpot, searches[1], PS_SEQ_TOLERATE_MISSING, 1.0f), 1) << error();
  EXPECT_EQ(kvrRecogPrepSeq(s, dest, noSpot), 1) << error();
  EXPECT_EQ(dest->pendingFrames, 0u);
  // The state of the front end is handed over even when no frames are pending.
  EXPECT_EQ(dest->frontEnd->frames, noSpot->frontEnd->frames);
  EXPECT_EQ(kvrRecogPrepSeq(s, nullptr, noSpot), 0);
  EXPECT_EQ(error(), "kvrRecogPrepSeq failed: recog object not found");
}

TEST_F(RecogPrep, DifferentFrontEndsAreRefusedUntouched) {
  kvrtest::ModelFile a = kvrtest::standardModel();
  kvrtest::ModelFile b = kvrtest::standardModel();
  // Flipping one bit is enough: the feature constants have to match exactly for a handover.
  b.recordAs<mfccdd_iconstant5>(b.find("mfccdd/iconstant5"))->formatCode ^= 1;  // one byte
  RecogObject* source = fromModel(a);
  RecogObject* same = fromModel(a);
  RecogObject* other = fromModel(b);
  ASSERT_TRUE(source && same && other);
  // Sets up by hand what a spotting source would have, without running audio: both rings exist and
  // a missing spot is tolerated. The outcome then depends on the comparison of the front ends.
  source->countFromSpotStart = 0;
  source->tolerateMissing = 1;
  source->levelRing = ringCreate(10, 2, 1);
  source->featureRing = ringCreate(10, 2 * kRecogFeatureDim, 1);
  // A marker value: 17 in the destination means the state was copied, 0 that it was left alone.
  source->frontEnd->frames = 17;
  EXPECT_EQ(kvrRecogPrepSeq(s, other, source), 0);
  EXPECT_EQ(error(), "kvrRecogPrepSeq failed: src and dst recognizers use incompatible features");
  EXPECT_EQ(other->frontEnd->frames, 0u);
  EXPECT_EQ(kvrRecogPrepSeq(s, same, source), 1) << error();
  EXPECT_EQ(same->frontEnd->frames, 17u);
  RecogObject* stub = kvrRecogCreateStub(s, 16000);
  recogs.push_back(stub);
  EXPECT_EQ(kvrRecogPrepSeq(s, stub, source), 0);
  EXPECT_EQ(error(), "kvrRecogPrepSeq failed: src and dst recognizers use incompatible features");
}

TEST_F(RecogPrep, PrimingUsesTheFirst160Milliseconds) {
  tone::Scene scene = tone::emptyScene(tone::kSampleRate * 2, tone::Background::kWhite, -40.0);
  tone::Random rng(3);
  tone::addItem(scene, rng, "cab", 0);
  const tone::Stream stream = tone::renderScene(scene, 8);
  const std::vector<std::int16_t>& x = stream.samples;
  RecogObject* r = fromModel(kvrtest::standardModel());
  RecogObject* exact = fromModel(kvrtest::standardModel());
  ASSERT_TRUE(r && exact);
  ASSERT_EQ(kvrRecogPrep(s, r, x.size(), x.data()), 1) << error();
  // 2560 samples are 160 ms at 16 kHz. Equal means from this and from the full two seconds show
  // that the later audio is ignored.
  ASSERT_EQ(kvrRecogPrep(s, exact, 2560, x.data()), 1) << error();
  EXPECT_EQ(mean(r), mean(exact));
  // Priming leaves only the mean behind. No frames are counted and no samples stay buffered, so
  // the stream that follows starts from the beginning.
  EXPECT_EQ(r->frontEnd->frames, 0u);
  EXPECT_EQ(r->frontEnd->buffered, 0u);

  // By hand: the 160 ms three times, the last two flushed.
  mfccdd_ivariable2* fe = Mfcc_createState(r->modelInfo->featConst);
  std::vector<std::int16_t> block(64 * kRecogFeatureDim);
  std::vector<std::int16_t*> rows(64);
  for (int i = 0; i < 64; ++i) rows[i] = block.data() + i * kRecogFeatureDim;
  // The passes share one state, so the mean goes on adapting from one to the next. The flush
  // values are part of the expected result and have to match what priming does.
  for (int flush : {0, 1, 1}) Mfcc_processSamples(fe, x.data(), 2560, rows.data(), 64, nullptr, flush);
  EXPECT_EQ(mean(r), std::vector<std::int16_t>(fe->mean, fe->mean + 13));
  // Guards against a comparison that holds only because both means stayed at zero.
  EXPECT_NE(mean(r), std::vector<std::int16_t>(13, 0));
  Mfcc_destroyState(fe);

  // No audio: the mean is cleared.
  ASSERT_EQ(kvrRecogPrep(s, r, 0, nullptr), 1);
  EXPECT_EQ(mean(r), std::vector<std::int16_t>(13, 0));
}

TEST_F(RecogPrep, PrimingRefusals) {
  RecogObject* r = fromModel(kvrtest::standardModel());
  ASSERT_NE(r, nullptr);
  const std::vector<std::int16_t> shortAudio(100, 7);
  // 100 samples are fewer than the 2560 that priming needs.
  EXPECT_EQ(kvrRecogPrep(s, r, shortAudio.size(), shortAudio.data()), 0);
  EXPECT_EQ(error(), "kvrkvrRecogPrep failed: Need at least 160ms of audio to prep");
  EXPECT_EQ(kvrRecogPrep(s, nullptr, shortAudio.size(), shortAudio.data()), 0);
  EXPECT_EQ(error(), "kvrkvrRecogPrep failed: recog object not found");
  RecogObject* stub = kvrRecogCreateStub(s, 16000);
  recogs.push_back(stub);
  // A stub has no front end to prime and is reported just like a null recogniser.
  EXPECT_EQ(kvrRecogPrep(s, stub, shortAudio.size(), shortAudio.data()), 0);
  EXPECT_EQ(error(), "kvrkvrRecogPrep failed: recog object not found");
  // A null buffer is refused only together with a sample count. With a count of 0 it is the way to
  // clear the mean, as the test above shows.
  EXPECT_EQ(kvrRecogPrep(s, r, 5000, nullptr), 0);
  EXPECT_EQ(error(), "kvrkvrRecogPrep failed: invalid input buffer");
}

}  // namespace
}  // namespace kvr
