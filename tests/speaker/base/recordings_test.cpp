#include "speaker/base/recordings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "platform/platform.h"
#include "recog/pipeline.h"
#include "recog/pipe_fixture.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"
#include "support/log_capture.h"

namespace kvr {
namespace {

using Frame = std::vector<std::int16_t>;
using Frames = std::vector<Frame>;

std::int64_t liveBlocks() { return plat_allocStats().liveBlocks; }

// A speaker object whose buffer holds exactly `length` frames of `dim` values
// (200 ms per state at a 200 ms frame period), one subject `id`.
speaker_speaker6* makeSpeaker(std::uint32_t length, std::int16_t dim, std::uint32_t slots = 3,
                              std::uint16_t id = 7) {
  speaker_speaker6* s = Speaker_create(id, slots, length, 200, dim);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(s->featBufLen, length);
  return s;
}

// Segments of the given lengths and categories, the first starting at `begin`.
void setSegments(speaker_speaker6* s, std::uint16_t begin, const std::vector<std::uint16_t>& lengths,
                 const std::vector<std::uint16_t>& cats) {
  Speaker_resetBuffers(s);
  auto* list = DBNew<speaker_modlist1>();
  const std::uint32_t n = static_cast<std::uint32_t>(lengths.size());
  list->numSegments = n;
  list->segBegin = DBDupArray<std::uint16_t>(nullptr, n);
  list->segEnd = DBDupArray<std::uint16_t>(nullptr, n);
  list->segCat = DBDupArray<std::uint16_t>(nullptr, n);
  list->segScore = DBDupArray<float>(nullptr, n);
  std::uint16_t at = begin;
  for (std::uint32_t i = 0; i < n; ++i) {
    list->segBegin[i] = at;
    at = static_cast<std::uint16_t>(at + lengths[i]);
    list->segEnd[i] = at;
    list->segCat[i] = cats[i];
  }
  s->modList = list;
  s->numModLists = 1;
}

// Feeds frames the way the recogniser does.
class Feeder {
 public:
  explicit Feeder(std::uint16_t dim) : r_(pipetest::makeRecog(false)) { r_->modelInfo->featDim = dim; }
  ~Feeder() { kvrRecogDestroy(r_); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  void push(speaker_speaker6* s, const Frame& f) { frameRingPush(r_, s, f.data()); }

 private:
  RecogObject* r_;
};

Frames cut(speaker_speaker6* s, bool* ok) {
  std::uint16_t n = 99, dim = 99;
  std::int16_t** rows = Speaker_linearizeData(s, &n, &dim);
  *ok = rows != nullptr;
  Frames out;
  if (rows) {
    EXPECT_EQ(dim, s->featDim);
    for (std::uint16_t i = 0; i < n; ++i) out.emplace_back(rows[i], rows[i] + dim);
  } else {
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dim, 0);
  }
  Speaker_freeLinearData(rows);
  return out;
}

// The buffer as a list of every frame pushed: push q lands in row q mod L,
// so a row holds the latest frame pushed there (zeros before any).
struct RingModel {
  std::uint32_t L;
  std::uint16_t dim;
  Frames history;

  Frame row(std::uint32_t rho) const {
    for (std::size_t q = history.size(); q-- > 0;)
      if (q % L == rho) return history[q];
    return Frame(dim, 0);
  }
  std::int64_t newest() const { return history.empty() ? L : static_cast<std::int64_t>((history.size() - 1) % L); }
  std::uint32_t oldest() const { return history.size() <= L ? 0 : static_cast<std::uint32_t>(history.size() % L); }

  // The cut of an n-frame phrase ending `delay` frames before the newest
  // frame: the n rows before the end row, or nothing when the phrase is
  // longer than the buffer, when the end lies outside it, or when the first
  // row comes out equal to the end row (a full-length phrase not ending on
  // the last row).
  bool cut(std::uint16_t n, std::uint16_t delay, Frames* out) const {
    std::int64_t e = newest() - delay + 1;
    if (e < 0) e += L;
    std::int64_t b = e - n;
    if (b < 0) b += L;
    if (n > L || e < 0 || e > L || b == e) return false;
    for (std::uint32_t j = 0; j < n; ++j) out->push_back(row(static_cast<std::uint32_t>((b + j) % L)));
    return true;
  }
};

TEST(FrameBuffer, CutsMatchAReferenceOverRandomPushesAndCuts) {
  const unsigned seed = 1109;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::uint16_t dim = 3;
  Feeder feeder(dim);
  kvrtest::LogCapture log;
  for (std::uint32_t L : {1u, 2u, 5u, 16u, 67u}) {
    SCOPED_TRACE("buffer " + std::to_string(L));
    speaker_speaker6* s = makeSpeaker(L, dim, 1000);
    RingModel model{L, dim, {}};
    std::int16_t next = 1;
    int inTimeOrder = 0, refused = 0;
    for (int step = 0; step < 400; ++step) {
      for (std::uint32_t k = rng() % (2 * L + 1); k > 0; --k) {
        Frame f(dim);
        for (std::uint16_t c = 0; c < dim; ++c) f[c] = static_cast<std::int16_t>(next * 8 + c);
        ++next;
        feeder.push(s, f);
        model.history.push_back(f);
      }
      ASSERT_EQ(s->featStopIdx, model.newest());
      if (!model.history.empty()) {
        ASSERT_EQ(s->featHeadIdx, model.oldest());
      }

      const std::uint16_t n = static_cast<std::uint16_t>(rng() % (L + 3));
      s->delay = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % (2 * L + 3) : rng() % L);
      // Split the phrase into up to three non-empty segments at an arbitrary origin.
      const std::uint16_t origin = static_cast<std::uint16_t>(rng() % 50);
      std::vector<std::uint16_t> lengths, cats;
      for (std::uint16_t left = n; left > 0;) {
        const std::uint16_t len = static_cast<std::uint16_t>(1 + rng() % left);
        lengths.push_back(len);
        cats.push_back(static_cast<std::uint16_t>(rng() % 40));
        left = static_cast<std::uint16_t>(left - len);
      }
      if (lengths.empty()) {
        lengths = {0};
        cats = {1};
      }
      setSegments(s, origin, lengths, cats);

      Frames want;
      const bool expectOk = n > 0 && model.cut(n, s->delay, &want);
      log.clear();
      bool ok = false;
      const Frames got = cut(s, &ok);
      ASSERT_EQ(ok, expectOk) << "n " << n << " delay " << s->delay << " pushed " << model.history.size();
      ASSERT_EQ(got, want);
      // Only a refused non-empty phrase says anything: its eight lines.
      ASSERT_EQ(log.texts().size(), n > 0 && !expectOk ? 8u : 0u);
      refused += n > 0 && !expectOk;
      // What the cut means: the phrase's frames in time order, when they are all still held.
      const std::size_t total = model.history.size();
      if (n > 0 && n < L && std::size_t{n} + s->delay <= std::min<std::size_t>(total, L)) {
        ASSERT_TRUE(ok);
        ++inTimeOrder;
        ASSERT_EQ(got, Frames(model.history.end() - s->delay - n, model.history.end() - s->delay));
      }

      // Now and then store the phrase and check the recording row by row.
      if (ok && rng() % 3 == 0) {
        ASSERT_EQ(Speaker_storeLastRecording(s, 7, static_cast<std::int16_t>(step), 0), 1);
        const speaker_spkrSubject2& sub = s->subjects[0];
        const speaker_speakerVecShort1& rec = sub.recordings[sub.numFiles - 1];
        ASSERT_EQ(rec.numValues, n * (dim + 1u));
        std::uint32_t f = 0;
        for (std::size_t seg = 0; seg < lengths.size(); ++seg)
          for (std::uint16_t i = 0; i < lengths[seg]; ++i, ++f) {
            const std::int16_t* row = rec.values + f * (dim + 1u);
            ASSERT_EQ(row[0], cats[seg]);
            ASSERT_EQ(Frame(row + 1, row + 1 + dim), got[f]);
          }
      }
    }
    if (L > 1) {
      EXPECT_GT(inTimeOrder, 20);
      EXPECT_GT(refused, 5);
    }
    EXPECT_TRUE(Speaker_validate(s, nullptr, 0));
    Speaker_destroy(s);
  }
}

TEST(FrameBuffer, WrappedPhraseComesOutInTimeOrderAndDelayMovesItsEnd) {
  Feeder feeder(1);
  speaker_speaker6* s = makeSpeaker(5, 1);
  for (std::int16_t v = 1; v <= 7; ++v) feeder.push(s, {v});  // rows 0..4 hold 6 7 3 4 5
  EXPECT_EQ(s->featStopIdx, 1);
  EXPECT_EQ(s->featHeadIdx, 2);
  setSegments(s, 4, {4}, {0});
  bool ok = false;
  EXPECT_EQ(cut(s, &ok), (Frames{{4}, {5}, {6}, {7}}));
  s->delay = 1;
  EXPECT_EQ(cut(s, &ok), (Frames{{3}, {4}, {5}, {6}}));
  s->delay = 2;  // ends just before row 0
  setSegments(s, 0, {1, 2}, {0, 1});
  EXPECT_EQ(cut(s, &ok), (Frames{{3}, {4}, {5}}));
  Speaker_destroy(s);
}

TEST(FrameBuffer, RefusedCutsLogTheirGeometry) {
  Feeder feeder(1);
  speaker_speaker6* s = makeSpeaker(5, 1);
  for (std::int16_t v = 1; v <= 3; ++v) feeder.push(s, {v});  // newest row 2
  kvrtest::LogCapture log;
  bool ok = true;
  // A phrase as long as the buffer, not ending on its last row: no row is copied.
  setSegments(s, 10, {2, 3}, {1, 2});
  EXPECT_TRUE(cut(s, &ok).empty());
  EXPECT_FALSE(ok);
  const std::vector<std::string> full = {
      "Error! 0 not equal to 5", "Error! 0 not equal to 5\n", "wrdBegin = 10, wrdEnd = 15\n", "delay = 0\n",
      "featStopIdx = 2\n",       "featBufLen = 5\n",          "bFrame = 3, eFrame = 3\n",     "bIdx = 0 cIdx = 3\n",
  };
  EXPECT_EQ(log.texts(), full);
  // Longer than the buffer: refused the same way instead of reading before row 0.
  log.clear();
  setSegments(s, 0, {9}, {1});
  EXPECT_TRUE(cut(s, &ok).empty());
  EXPECT_EQ(log.texts()[0], "Error! 0 not equal to 9");
  EXPECT_EQ(log.texts()[6], "bFrame = -1, eFrame = 3\n");
  // A phrase of 0 frames: nothing, silently.
  log.clear();
  setSegments(s, 4, {0}, {1});
  EXPECT_TRUE(cut(s, &ok).empty());
  EXPECT_TRUE(log.texts().empty());
  // A new object's newest index is the buffer length; with delay 0 its end lies past the buffer.
  speaker_speaker6* fresh = makeSpeaker(5, 1);
  setSegments(fresh, 0, {2}, {1});
  EXPECT_TRUE(cut(fresh, &ok).empty());
  EXPECT_EQ(log.texts()[6], "bFrame = 4, eFrame = 6\n");
  fresh->delay = 1;  // ends on the last row: two zero frames
  log.clear();
  EXPECT_EQ(cut(fresh, &ok), (Frames{{0}, {0}}));
  EXPECT_TRUE(log.texts().empty());
  // Without a segment list.
  log.clear();
  Speaker_resetBuffers(fresh);
  std::uint16_t n = 5, d = 5;
  EXPECT_EQ(Speaker_linearizeData(fresh, &n, &d), nullptr);
  EXPECT_EQ(Speaker_frameCategories(fresh, 3), nullptr);
  EXPECT_EQ(Speaker_linearizeData(nullptr, &n, &d), nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::string>(3, "Error: called Speaker_linearizeData() with NULL mod list\n"));
  Speaker_destroy(fresh);
  Speaker_destroy(s);
}

TEST(FrameBuffer, CategoriesFollowTheSegmentsOneStepPerFrame) {
  speaker_speaker6* s = makeSpeaker(8, 1);
  struct Case {
    std::vector<std::uint16_t> lengths, cats;
    std::uint16_t frames;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {{3, 1, 2}, {5, 6, 7}, 6, {5, 5, 5, 6, 7, 7}},
      {{3, 1, 2}, {5, 6, 7}, 8, {5, 5, 5, 6, 7, 7, 65535, 65535}},  // past the last segment
      {{2, 0, 2}, {1, 2, 3}, 4, {1, 1, 2, 3}},                       // an empty segment still takes a frame
      {{4}, {9}, 0, {}},
  };
  for (const Case& c : cases) {
    setSegments(s, 20, c.lengths, c.cats);
    std::uint16_t* cats = Speaker_frameCategories(s, c.frames);
    ASSERT_NE(cats, nullptr);
    EXPECT_EQ(std::vector<std::uint16_t>(cats, cats + c.frames), c.want);
    DBFree(cats);
  }
  Speaker_destroy(s);
}

// Slots: appended up to maxFiles, then the lowest score (earliest on ties)
// is replaced when forced or beaten.
TEST(RecordingSlots, WorstSlotIsReplacedWhenForcedOrBeaten) {
  kvrtest::LogCapture log;
  speaker_speaker6* s = makeSpeaker(4, 2, 3);
  speaker_spkrSubject2* subs = s->subjects;
  plat_setFixedTime(1000);
  EXPECT_EQ(getFileIndex(subs, 0, 50, 0), 0);
  plat_setFixedTime(1001);
  EXPECT_EQ(getFileIndex(subs, 0, 20, 0), 1);
  plat_setFixedTime(1002);
  EXPECT_EQ(getFileIndex(subs, 0, 20, 0), 2);
  ASSERT_EQ(subs[0].numFiles, 3u);
  EXPECT_EQ(subs[0].recordings[1].score, 20);
  EXPECT_EQ(subs[0].recordings[1].timestamp, 1001);
  EXPECT_EQ(subs[0].recordings[2].values, nullptr);

  plat_setFixedTime(1003);
  struct Step {
    std::int16_t score, force;
    std::int32_t slot;
  } steps[] = {
      {20, 0, kSlotDeclined},  // equal to the worst (slot 1): declined
      {-5, 0, kSlotDeclined},
      {21, 0, 1},              // beats slot 1, the earlier of the two 20s
      {21, 0, 2},              // now slot 2 (20) is the worst
      {-7, 1, 1},              // forced: 50, 21, 21 all claimed at 1003 or before; the first 21
  };
  for (const Step& st : steps) EXPECT_EQ(getFileIndex(subs, 0, st.score, st.force), st.slot) << st.score;
  EXPECT_EQ(subs[0].recordings[1].score, -7);
  EXPECT_EQ(subs[0].numFiles, 3u);

  // Equal scores: the earlier claim goes, whatever its place.
  subs[0].recordings[0].score = subs[0].recordings[2].score = 5;
  subs[0].recordings[1].score = 100;
  subs[0].recordings[0].timestamp = 1002;
  subs[0].recordings[2].timestamp = 1000;
  EXPECT_EQ(getFileIndex(subs, 0, 6, 0), 2);

  // Slots scored 32767 and all claimed in this second: the earliest claim
  // (the first on equal times) is still the worst slot, so an unforced store
  // is declined as for any other score it does not beat, and a forced one
  // takes it, whatever second it falls in.
  for (std::uint32_t k = 0; k < 3; ++k) subs[0].recordings[k] = {0, nullptr, 1003, 32767};
  EXPECT_EQ(getFileIndex(subs, 0, 32767, 0), kSlotDeclined);
  EXPECT_EQ(getFileIndex(subs, 0, 100, 1), 0);
  EXPECT_EQ(subs[0].recordings[0].score, 100);
  subs[0].recordings[0].score = 32767;
  subs[0].recordings[2].timestamp = 1005;  // a claim "later" than now (the clock was set back)
  subs[0].recordings[1].timestamp = 1004;
  EXPECT_EQ(getFileIndex(subs, 0, 100, 1), 0);
  subs[0].recordings[0].score = 32767;
  subs[0].recordings[0].timestamp = 1006;
  EXPECT_EQ(getFileIndex(subs, 0, 100, 1), 1);
  subs[0].maxFiles = 0;
  subs[0].numFiles = 0;  // no slot at all (the slots array stays owned)
  EXPECT_EQ(getFileIndex(subs, 0, 100, 1), kSlotError);
  subs[0].numFiles = 3;
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Error: worst score index not found, but numFiles = 0\n"}));
  plat_setFixedTime(0);
  Speaker_destroy(s);
}

TEST(RecordingSlots, StoreTakesThePhraseAndReplayGivesItBack) {
  Feeder feeder(4);
  const std::int64_t before = liveBlocks();
  speaker_speaker6* s = makeSpeaker(6, 4, 2);
  ASSERT_EQ(Speaker_addSubject(s, 3), 1);
  for (std::int16_t v = 1; v <= 9; ++v) feeder.push(s, {v, static_cast<std::int16_t>(-v), 100, v});
  s->delay = 1;
  setSegments(s, 30, {1, 2}, {11, 12});  // frames 6, 7, 8
  ASSERT_EQ(Speaker_storeLastRecording(s, 3, 40, 0), 1);
  const speaker_spkrSubject2& sub = s->subjects[1];
  ASSERT_EQ(sub.numFiles, 1u);
  const std::vector<std::int16_t> want = {11, 6, -6, 100, 6, 12, 7, -7, 100, 7, 12, 8, -8, 100, 8};
  EXPECT_EQ(std::vector<std::int16_t>(sub.recordings[0].values, sub.recordings[0].values + sub.recordings[0].numValues),
            want);
  EXPECT_EQ(sub.recordings[0].score, 40);
  EXPECT_EQ(s->subjects[0].numFiles, 0u);
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));

  // Replay into the buffer, then cut again: the same frames and categories.
  ASSERT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 3, 0), 1);
  EXPECT_EQ(s->featHeadIdx, 0);
  EXPECT_EQ(s->featStopIdx, 2);
  EXPECT_EQ(s->delay, 0);
  ASSERT_EQ(s->numModLists, 1);
  const speaker_modlist1& m = s->modList[0];
  ASSERT_EQ(m.numSegments, 2u);
  EXPECT_EQ(std::vector<std::uint16_t>(m.segBegin, m.segBegin + 2), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(std::vector<std::uint16_t>(m.segEnd, m.segEnd + 2), (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(std::vector<std::uint16_t>(m.segCat, m.segCat + 2), (std::vector<std::uint16_t>{11, 12}));
  ASSERT_EQ(Speaker_storeLastRecording(s, 3, 41, 0), 1);
  ASSERT_EQ(sub.numFiles, 2u);
  EXPECT_EQ(std::vector<std::int16_t>(sub.recordings[1].values, sub.recordings[1].values + sub.recordings[1].numValues),
            want);

  // Both slots full: a lower score is declined and changes nothing.
  ASSERT_EQ(Speaker_storeLastRecording(s, 3, 39, 0), 1);
  EXPECT_EQ(sub.recordings[0].score, 40);
  EXPECT_EQ(sub.recordings[1].score, 41);
  Speaker_destroy(s);
  EXPECT_EQ(liveBlocks(), before);
}

TEST(RecordingSlots, SaveStoresGivenFramesWithTheirCategories) {
  speaker_speaker6* s = makeSpeaker(6, 2, 1);
  const std::int16_t f0[] = {1, 2}, f1[] = {3, 4}, f2[] = {5, 6};
  const std::int16_t* rows[] = {f0, f1, f2};
  const std::uint16_t cats[] = {9, 9, 4};
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 3, 2, rows, cats, 10, 0), 1);
  const speaker_speakerVecShort1& rec = s->subjects[0].recordings[0];
  EXPECT_EQ(std::vector<std::int16_t>(rec.values, rec.values + rec.numValues),
            (std::vector<std::int16_t>{9, 1, 2, 9, 3, 4, 4, 5, 6}));
  // The one slot is full: declined below its score, replaced when forced.
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 1, 2, rows + 2, cats + 2, 9, 0), 1);
  EXPECT_EQ(rec.numValues, 9u);
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 1, 2, rows + 2, cats + 2, 9, 1), 1);
  EXPECT_EQ(std::vector<std::int16_t>(rec.values, rec.values + rec.numValues), (std::vector<std::int16_t>{4, 5, 6}));
  EXPECT_EQ(rec.score, 9);
  // Scored 32767 in this very second: a store that does not beat it is
  // declined (1, nothing changes), a forced one replaces it.
  kvrtest::LogCapture log;
  plat_setFixedTime(5000);
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 3, 2, rows, cats, 32767, 1), 1);
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 1, 2, rows + 2, cats + 2, 32767, 0), 1);
  EXPECT_EQ(rec.numValues, 9u);
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 1, 2, rows + 2, cats + 2, 32767, 1), 1);
  EXPECT_EQ(rec.numValues, 3u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
  plat_setFixedTime(0);
  Speaker_destroy(s);
}

TEST(FrameBuffer, AppendedFramesReplaceTheBufferAndSegments) {
  speaker_speaker6* s = makeSpeaker(4, 2);
  Feeder feeder(2);
  for (std::int16_t v = 1; v <= 4; ++v) feeder.push(s, {v, v});
  const std::int16_t f0[] = {7, 8}, f1[] = {9, 10};
  const std::int16_t* rows[] = {f0, f1};
  std::uint16_t begin[] = {0}, end[] = {2}, cat[] = {5};
  float score[] = {1.5f};
  speaker_modlist1 given{1, begin, end, cat, score};
  ASSERT_EQ(featBuf_appendFrames(s, &given, rows, 2, 2), 1);
  EXPECT_EQ(s->featHeadIdx, 0);
  EXPECT_EQ(s->featStopIdx, 1);
  EXPECT_EQ(s->featBuf[4], 0);  // the rest of the buffer is fresh
  ASSERT_NE(s->modList->segBegin, begin);
  EXPECT_EQ(s->modList->segScore[0], 1.5f);
  bool ok = false;
  EXPECT_EQ(cut(s, &ok), (Frames{{7, 8}, {9, 10}}));
  EXPECT_TRUE(Speaker_validate(s, nullptr, 0));
  Speaker_destroy(s);
}

TEST(RecordingSlots, RefusalsAreLoggedExactly) {
  speaker_speaker6* s = makeSpeaker(4, 2, 2);
  const std::int16_t f0[] = {1, 2};
  const std::int16_t* rows[] = {f0, f0, f0, f0, f0};
  const std::uint16_t cats[] = {1, 1, 1, 1, 1};
  std::uint16_t begin[] = {0}, end[] = {1}, cat[] = {5};
  float score[] = {0.0f};
  speaker_modlist1 given{1, begin, end, cat, score};
  kvrtest::LogCapture log;
  EXPECT_EQ(Speaker_storeLastRecording(nullptr, 7, 0, 0), 0);
  EXPECT_EQ(Speaker_storeLastRecording(s, 8, 0, 0), 0);
  EXPECT_EQ(Speaker_storeLastRecording(s, 7, 33, 0), 0);  // no segment list: the new slot stays empty
  ASSERT_EQ(s->subjects[0].numFiles, 1u);
  EXPECT_EQ(s->subjects[0].recordings[0].score, 33);
  EXPECT_EQ(s->subjects[0].recordings[0].numValues, 0u);
  EXPECT_EQ(Speaker_saveLastRecording(nullptr, 7, 1, 2, rows, cats, 0, 0), 0);
  EXPECT_EQ(Speaker_saveLastRecording(s, 8, 1, 2, rows, cats, 0, 0), 0);
  EXPECT_EQ(Speaker_saveLastRecording(s, 7, 1, 2, nullptr, cats, 0, 0), 0);
  EXPECT_EQ(Speaker_saveLastRecording(s, 7, 70000, 65535, rows, cats, 0, 0), 0);
  EXPECT_EQ(s->subjects[0].numFiles, 1u);  // refused before a slot was claimed
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(nullptr, 7, 0), 0);
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 8, 0), 0);
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 7, 1), 0);
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 7, -1), 0);
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 7, 0), 0);  // the empty slot
  ASSERT_EQ(Speaker_saveLastRecording(s, 7, 5, 2, rows, cats, 50, 0), 1);
  EXPECT_EQ(Speaker_copyTrainingDataToFeatBuf(s, 7, 1), 0);  // 5 frames, buffer of 4
  EXPECT_EQ(featBuf_appendFrames(nullptr, &given, rows, 1, 2), 0);
  EXPECT_EQ(featBuf_appendFrames(s, nullptr, rows, 1, 2), 0);
  EXPECT_EQ(featBuf_appendFrames(s, &given, rows, 1, 3), 0);
  ASSERT_EQ(s->numModLists, 1);  // replaced before the refusal
  EXPECT_EQ(s->modList->segCat[0], 5);
  EXPECT_EQ(featBuf_appendFrames(s, &given, rows, 5, 2), 0);
  EXPECT_EQ(featBuf_appendFrames(s, &given, rows, 0, 2), 0);
  const std::vector<std::string> expected = {
      "Error: Speaker_storeLastRecording called with NULL spkr object\n",
      "Error: subject ID 8 not found in speaker object\n",
      "Error: no recognition result found\n",
      "Error: Speaker_saveLastRecording called with NULL spkr object\n",
      "Error: subject ID 8 not found in speaker object\n",
      "Error: Speaker_saveLastRecording called without frames\n",
      "Error: recording of 70000 frames is too long\n",
      "Error: called Speaker_copyTrainingDataToFeatBuf with NULL spkr\n",
      "Error: subject ID 8 not found in speaker object\n",
      "Error: recording 1 not found for subject ID 7\n",
      "Error: recording -1 not found for subject ID 7\n",
      "Error: recording 0 of subject ID 7 holds no frames\n",
      "Error: number of frames 5 > buffer length 4\n",
      "Error: featBuf_appendFrames called with NULL spkr object\n",
      "Error: featBuf_appendFrames called with NULL segment list\n",
      "Error: feature dimension 3 not the same as expected value 2\n",
      "Error: number of frames 5 > buffer length 4\n",
      "Error: featBuf_appendFrames called with no frames\n",
  };
  EXPECT_EQ(log.texts(), expected);
  for (const kvrtest::LogLine& l : log.lines()) {
    EXPECT_EQ(l.priority, kLogInfo);
    EXPECT_EQ(l.tag, kLogTag);
  }
  Speaker_destroy(s);
}

}  // namespace
}  // namespace kvr
