/*
 * Checks the frontier search, which picks per-phrase threshold settings so that false-accept and
 * miss rates land near chosen targets. The early tests pin the building blocks with hand-worked
 * numbers: rate scaling, distance, slopes, target placement and the walk over detections. The
 * later ones fill stores from fixed random seeds and compare the library with a separate
 * simulation in this file, which runs from settings to error counts, then to scaled rates, then to
 * a distance from the target. Where the search space is small, the tests try every setting and
 * demand the same best distance. Recorded progress points pass through one global pointer, which
 * must be set before the optimizer runs with that callback.
 */
#include "udt/frontier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/udt/tune_fixture.h"

namespace kvr {
namespace {

using kvrtest::addField;
using kvrtest::makeStore;
using kvrtest::SpotIn;
using kvrtest::StorePtr;
using kvrtest::StoreShape;
using kvrtest::TuneSearch;

// One group per phrase, as the tune calls use.
struct OneGroupEach {
  // members holds addresses inside ids, so ids gets its full size in the constructor and must not
  // be resized afterwards; a reallocation would leave those pointers dangling.
  std::vector<std::int32_t> sizes, ids;
  std::vector<const std::int32_t*> members;
  explicit OneGroupEach(std::uint32_t phrases) : sizes(phrases, 1), ids(phrases) {
    for (std::uint32_t p = 0; p < phrases; ++p) ids[p] = static_cast<std::int32_t>(p);
    for (std::uint32_t p = 0; p < phrases; ++p) members.push_back(&ids[p]);
  }
  // The result carries raw pointers into this object's vectors, so the OneGroupEach must outlive
  // every use of it.
  FrontierGroups groups() const { return {static_cast<std::uint32_t>(sizes.size()), sizes.data(), members.data()}; }
};

TEST(TuneRateScale, HandWorkedRates) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  const TuneStore* stores[] = {s.get()};
  std::uint32_t misses[1] = {0}, fa = 9, fr = 9;
  // No out-of-vocabulary audio: FA 0 whatever the count; no fields, no misses: 50 percent.
  Tune_rateScale(stores, 1, 40, misses, &fa, &fr);
  EXPECT_EQ(fa, 0u);
  // Rates are in 1/128 percent, so 6400 is 50 percent. It follows from the smoothing (misses + 1)
  // / (fields + 2), here 1/2.
  EXPECT_EQ(fr, 6400u);
  // One hour at 10 ms: y = 137 x 4800 + 2560, h = 528128, h >> 12 = 128 (one hour in 1/128 h).
  s->oovFrames = 360000;
  s->phrases[0].nInVocabFields = 8;
  misses[0] = 2;
  Tune_rateScale(stores, 1, 1, misses, &fa, &fr);
  // 16448 / 128 truncates to 128: one false accept in one hour is 128 units, and the added 64
  // rounds to nearest.
  EXPECT_EQ(fa, (64u + 16384u) / 128u);
  // (2 + 1) / (8 + 2) is 30 percent, or 3840 units; the 5 is half the divisor, for rounding.
  EXPECT_EQ(fr, (12800u + 2u * 12800u + 5u) / 10u);
  // Two stores add their out-of-vocabulary frames: y = 137 x 9600 + 2560.
  StorePtr t = makeStore(ts, StoreShape{});
  t->oovFrames = 360000;
  const TuneStore* both[] = {s.get(), t.get()};
  Tune_rateScale(both, 2, 3, misses, &fa, &fr);
  const std::uint64_t h = (std::uint64_t{137} * 9600 + 2560) * 4 / 5;
  // Worked through, h = 1054208, h >> 13 = 128 and h >> 12 = 257, so fa = 49280 / 257 = 191, close
  // to the 192 units that 1.5 false accepts an hour would be.
  EXPECT_EQ(fa, ((h >> 13) + (3u << 14)) / (h >> 12));
}

TEST(FrontierDistance, ScaledSquaredDistanceWithCaps) {
  // fa and fr are the measured rates, tfa and tfr the target, bfa and bfr the bounds. Each axis is
  // scaled so that a difference equal to its bound becomes 2048: 100 of 512 gives 400, and 100 of
  // 5120 gives 40. Zero bounds give distance 0.
  struct Case {
    std::uint32_t fa, fr, tfa, tfr, bfa, bfr;
    std::uint64_t d;
  } const cases[] = {
      {0, 0, 0, 0, 512, 5120, 0},
      {512, 0, 0, 0, 512, 5120, 2048ull * 2048},
      {0, 2560, 0, 5120, 512, 5120, 1024ull * 1024},
      {100, 100, 0, 0, 512, 5120, 400ull * 400 + 40ull * 40},
      {100, 100, 0, 0, 0, 0, 0},
      {70000, 0, 0, 0, 1, 5120, 32767ull * 32767},   // capped rate, capped axis
      {70000, 5, 65535, 5, 512, 5120, 0},             // both capped at 65535: equal
  };
  for (const Case& c : cases)
    EXPECT_EQ(Frontier_distance2(c.fa, c.fr, c.tfa, c.tfr, c.bfa, c.bfr), c.d) << c.fa << " " << c.fr;
}

// Finds the expected slope by linear search with Frontier_durationRejects, so the closed form and
// the rejection rule cannot drift apart unnoticed. The search stops at 65535 without testing it,
// so the slope must saturate there when no smaller value rejects.
TEST(FrontierSlope, IsTheSmallestRejectingParamC) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const auto m = static_cast<std::int16_t>(std::uniform_int_distribution<int>(0, 3000)(rng));
    // The first round forces duration -1, the weakest penalty, which needs the largest paramC for
    // a given margin.
    const auto d = static_cast<std::int16_t>(i == 0 ? -1 : std::uniform_int_distribution<int>(-8191, -1)(rng));
    std::uint32_t c = 0;
    while (c < 65535 && !Frontier_durationRejects(m, d, static_cast<std::uint16_t>(c))) ++c;
    EXPECT_EQ(Frontier_slopeQ11(m, d), c) << "margin " << m << " duration " << d;
  }
  // A duration score of 0 yields slope 0 instead of a division by zero.
  EXPECT_EQ(Frontier_slopeQ11(5, 0), 0);
}

TEST(FrontierNeighbour, FloodsInRowOrder) {
  // 3 levels x 3 garbage indices, start at the centre.
  std::uint8_t grid[9] = {};
  // Cells are stored row by row, so index 4 is level 1, garbage index 1. A 1 marks a cell the
  // flood may spread from, and a 0 one not yet reached.
  grid[4] = 1;
  std::uint32_t l = 0, g = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  // Frontier_nextNeighbour marks the cell it returns, which is why this loop ends without the test
  // marking anything itself. The grid carries the state between calls.
  while (Frontier_nextNeighbour(grid, 3, 3, &l, &g)) {
    seen.push_back({l, g});
    if (l == 0 && g == 0) grid[0] = 2;  // a rejected cell spreads no further
  }
  // Eight cells in row order; the centre is absent because it was marked before the first call.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{0, 0}, {0, 1}, {0, 2}, {1, 0},
                                                                       {1, 2}, {2, 0}, {2, 1}, {2, 2}};
  EXPECT_EQ(seen, want);
  // From a corner the flood reaches its neighbours first, then spreads from (0, 1).
  std::uint8_t g2[6] = {1, 0, 0, 0, 0, 0};  // 2 levels x 3
  ASSERT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 1);
  // Level and garbage index are packed into one decimal number, so 1 is (0, 1) and 10 is (1, 0).
  // The calls depend on each other and must stay in this order.
  EXPECT_EQ(l * 10 + g, 1u);
  ASSERT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 1);
  EXPECT_EQ(l * 10 + g, 10u);
  ASSERT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 1);
  EXPECT_EQ(l * 10 + g, 11u);
  ASSERT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 1);
  EXPECT_EQ(l * 10 + g, 2u);
  ASSERT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 1);
  EXPECT_EQ(l * 10 + g, 12u);
  // Returns 0 once no unreached cell adjoins a spreading one.
  EXPECT_EQ(Frontier_nextNeighbour(g2, 2, 3, &l, &g), 0);
}

// The points walk down the miss-rate axis from its bound to the origin, then out along the
// false-accept axis to its bound. The middle index is the origin, which is why the number of
// points has to be odd.
TEST(FrontierTargets, SpreadAlongBothAxes) {
  std::uint32_t fa, fr;
  const std::uint32_t want3[3][2] = {{0, 5120}, {0, 0}, {512, 0}};
  for (std::uint32_t k = 0; k < 3; ++k) {
    Frontier_target(k, 3, 512, 5120, &fa, &fr);
    EXPECT_EQ(fa, want3[k][0]);
    EXPECT_EQ(fr, want3[k][1]);
  }
  for (std::uint32_t k = 0; k <= 10; ++k) {
    Frontier_target(k, 21, 512, 5120, &fa, &fr);
    EXPECT_EQ(fa, 0u);
    // With 21 points each half has 10 steps, so the miss rate falls by 5120 / 10 = 512 a step and
    // reaches 0 at k = 10.
    EXPECT_EQ(fr, 5120 - 512 * k);
  }
  // Multiples of 512 / 10, truncated: step 3 is 153.6 and gives 153.
  const std::uint32_t fas[] = {51, 102, 153, 204, 256, 307, 358, 409, 460, 512};
  for (std::uint32_t k = 11; k < 21; ++k) {
    Frontier_target(k, 21, 512, 5120, &fa, &fr);
    EXPECT_EQ(fa, fas[k - 11]);
    EXPECT_EQ(fr, 0u);
  }
  // A single point is the middle one, so its target is the origin.
  Frontier_target(0, 1, 512, 5120, &fa, &fr);
  EXPECT_EQ(fa + fr, 0u);
}

// Stats of a per-phrase setting, for hand-worked cases.
struct Sim {
  std::uint32_t fa;
  std::vector<std::uint32_t> misses;
  // Number of detections put in the point list; stays 0 when no list is requested.
  std::uint32_t listed;
};
// Runs Frontier_phraseStats on one setting and gathers its outputs. li and gi hold a level index
// and a garbage index for each phrase, so they need an entry for every phrase of the widest store.
// Passing keepList also changes the walk: without a list a field ends at its first accepted
// detection.
Sim simulate(const std::vector<const TuneStore*>& stores, std::vector<std::uint16_t> li, std::vector<std::uint16_t> gi,
             std::uint16_t delayMs, bool keepList = false, const std::uint16_t* paramC = nullptr) {
  std::uint16_t widest = 0;
  for (const TuneStore* s : stores) widest = std::max(widest, s->nPhrases);
  // misses must have its final size before st takes its address, because the library writes the
  // counts straight into this vector.
  Sim r{0, std::vector<std::uint32_t>(widest), 0};
  FrontierStats st{0, r.misses.data()};
  PointList list{};
  Frontier_phraseStats(stores.data(), static_cast<std::uint16_t>(stores.size()), li.data(), gi.data(), paramC, delayMs,
                       &st, keepList ? &list : nullptr);
  r.fa = st.falseAccepts;
  // Read the count before the list is freed.
  r.listed = list.count;
  PointList_free(&list);
  return r;
}

TEST(FrontierStats, InVocabularyFieldsHitOrMissByPhrase) {
  const TuneSearch ts;
  StoreShape shape;
  shape.phrases = {"hello", "world"};
  StorePtr s = makeStore(ts, shape);
  // Field of "hello" detected only as "world"; field of "world" detected as "world".
  ASSERT_EQ(addField(s.get(), 0, 100, "h", {{1, 0, 20, 10}}), 1);
  ASSERT_EQ(addField(s.get(), 1, 100, "w", {{1, 0, 20, 10}}), 1);
  // The "hello" spot at frame 10 scores 30, and the "world" spot one frame later scores only 20,
  // so it cannot replace the pending one.
  ASSERT_EQ(addField(s.get(), 1, 100, "w2", {{0, 0, 30, 10}, {1, 0, 20, 11}}), 1);
  Sim r = simulate({s.get()}, {4, 4}, {0, 0}, 50);
  EXPECT_EQ(r.misses, (std::vector<std::uint32_t>{1, 1}));  // w2 is decided as "hello" first: a miss
  // A threshold no spot passes (level 0 needs relative score 40): every field misses.
  r = simulate({s.get()}, {0, 0}, {0, 0}, 50);
  // Each phrase misses all of its own fields: "hello" has one, "world" two.
  EXPECT_EQ(r.misses, (std::vector<std::uint32_t>{1, 2}));
  // With flag 4 any detection in an in-vocabulary field is a hit.
  s->flags |= kTuneFlagAnyPhraseHit;
  r = simulate({s.get()}, {4, 4}, {0, 0}, 50);
  EXPECT_EQ(r.misses, (std::vector<std::uint32_t>{0, 0}));
  s->flags &= static_cast<std::uint16_t>(~kTuneFlagAnyPhraseHit);
  // Level index 1 needs a relative score of 30: only w2's "hello" spot passes.
  r = simulate({s.get()}, {1, 1}, {0, 0}, 50);
  // The counts equal those of the strictest level, but w2 now misses through a wrong detection and
  // not through silence.
  EXPECT_EQ(r.misses, (std::vector<std::uint32_t>{1, 2}));
}

TEST(FrontierStats, PendingDetectionsAndFalseAccepts) {
  const TuneSearch ts;
  StoreShape shape;
  shape.phrases = {"hello", "world", "nota"};
  StorePtr s = makeStore(ts, shape);
  // Out of vocabulary, 5-frame delay (50 ms). Frames 10, 13 (better, replaces), 30.
  ASSERT_EQ(addField(s.get(), kTuneOov, 1000, "bg",
                     {{0, 0, 10, 10, 2, 0}, {1, 0, 20, 13, 2, 0}, {0, 0, 10, 30, 2, 0}}),
            1);
  const std::vector<std::uint16_t> all{4, 4, 4}, g0{0, 0, 0};
  // Without a list the field ends at its first accepted detection.
  Sim r = simulate({s.get()}, all, g0, 50);
  EXPECT_EQ(r.fa, 1u);
  r = simulate({s.get()}, all, g0, 50, true);
  EXPECT_EQ(r.fa, 2u);
  // The spot at 30 starts at 28, past the first window, which ends at 13 + 5 = 18, so both
  // detections count.
  EXPECT_EQ(r.listed, 2u);
  // With a 20-frame delay the detection at 13 reaches over 30: spans overlap, one false accept.
  r = simulate({s.get()}, all, g0, 200, true);
  EXPECT_EQ(r.fa, 1u);
  // The spot at 30 comes 17 frames after the pending one, short of the 21 that would decide it,
  // and scores 10 against 20. It is dropped before it becomes a detection, so it is not listed
  // either.
  EXPECT_EQ(r.listed, 1u);
  // Counting mode 1: every detection counts.
  s->countingMode = 1;
  r = simulate({s.get()}, all, g0, 50, true);
  EXPECT_EQ(r.fa, 2u);
  // The same store is used again below, where the window rules must apply.
  s->countingMode = 0;

  // A nota detection opens a window that swallows the next false accept.
  StorePtr n = makeStore(ts, shape);
  ASSERT_EQ(addField(n.get(), kTuneOov, 1000, "bg",
                     {{2, 0, 20, 10, 5, 0}, {0, 0, 10, 20, 5, 0}, {0, 0, 10, 40, 5, 0}}),
            1);
  r = simulate({n.get()}, all, g0, 50, true);
  // nota at 10 (window to 15), hello at 20 starts at 15: inside; hello at 40 counts.
  EXPECT_EQ(r.fa, 1u);
  // Three detections are decided, two are listed and one counts, so the list length is not the
  // false-accept count.
  EXPECT_EQ(r.listed, 2u);
  // The early-decision delay decides at the next frame: each spot is its own detection.
  r = simulate({s.get()}, all, g0, 65534, true);
  EXPECT_EQ(r.fa, 3u);
}

TEST(FrontierStats, HoldOffSuppressesTheBasePhrase) {
  const TuneSearch ts;
  StoreShape shape;
  shape.phrases = {"hello", "nota#hello"};
  StorePtr s = makeStore(ts, shape);
  // 300 ms at 10 ms = 30 frames: the nota#hello spot at 5 holds "hello" off until 35.
  ASSERT_EQ(addField(s.get(), kTuneOov, 1000, "bg", {{1, 0, 30, 5}, {0, 0, 20, 20}, {0, 0, 20, 40}}), 1);
  Sim r = simulate({s.get()}, {4, 4}, {0, 0}, 65535, true);
  // The "hello" spot at 20 lies before frame 35 and leaves no trace in the list; only the one at
  // 40 remains.
  EXPECT_EQ(r.listed, 1u);
  EXPECT_EQ(r.fa, 1u);
}

TEST(FrontierStats, DurationRuleRejectsByParamC) {
  const TuneSearch ts;
  StoreShape shape;
  shape.flags = kTuneFlagDurations;
  StorePtr s = makeStore(ts, shape);
  // Margin 10 at level index 4 with duration score -2048: rejected from paramC 11.
  ASSERT_EQ(addField(s.get(), 0, 100, "in", {{0, 0, 10, 10, 0, 0, static_cast<std::uint16_t>(-2048)}}), 1);
  // The penalty is paramC x 2048 / 2048, so 10 leaves a margin of exactly 0, which still passes,
  // while 11 leaves -1.
  std::uint16_t c = 10;
  EXPECT_EQ(simulate({s.get()}, {4}, {0}, 50, false, &c).misses[0], 0u);
  c = 11;
  EXPECT_EQ(simulate({s.get()}, {4}, {0}, 50, false, &c).misses[0], 1u);
  // The slope is the first rejecting paramC, matching the switch from hit to miss seen above.
  EXPECT_EQ(Frontier_slopeQ11(10, -2048), 11);
}

// ---------------------------------------------------------------------------
// An independent simulation of a per-phrase setting, straight from the rules
// (no durations, delays below 65534), and random stores to run it on.

struct RefSim {
  std::uint32_t fa = 0;
  std::vector<std::uint32_t> misses;
};

// Replays each field of one store: collects the spots of every phrase at its chosen level and
// garbage index, orders them by frame, keeps the best pending one, and decides it once the delay
// has passed. keepAll plays the part of the point list in the library and lets a field go on after
// its first decision. Hold-off phrases and the any-phrase-hit flag are not modelled, so stores
// given to it must not use them.
RefSim referenceStats(const TuneStore* s, const std::vector<std::uint16_t>& li, const std::vector<std::uint16_t>& gi,
                      std::uint16_t delayMs, bool keepAll) {
  RefSim out;
  out.misses.assign(s->nPhrases, 0);
  const std::uint32_t d = Tune_delayFrames(delayMs, s->framePeriodQ10);
  struct Ev {
    std::uint32_t frame;
    std::uint16_t phrase;
    std::int16_t margin;
    std::uint32_t start, end;
  };
  for (std::uint32_t f = 0; f < s->nFiles; ++f) {
    std::vector<Ev> evs;
    for (std::uint16_t p = 0; p < s->nPhrases; ++p) {
      // Levels are added to scores, not compared with them: a score of 20 at level -10 has margin
      // 10, and a margin of 0 or more passes.
      const std::int16_t v = s->scoreLevels[li[p]];
      const usearch_garbages6& g = s->phrases[p].garbageLevels[gi[p]];
      // A negative index means this phrase has no record for the field.
      const std::int32_t r = g.fileRecordIndex[f];
      if (r < 0) continue;
      const usearch_fileSpots3& rec = g.records[r];
      if (static_cast<std::int16_t>(rec.bestScore + v) < 0) continue;
      for (std::uint32_t k = 0; k < rec.nSpots; ++k) {
        const std::uint32_t fr = static_cast<std::uint32_t>(rec.frames[k]);
        // Spans are stored as distances back from the detection frame. They are clamped at 0
        // because the unsigned subtraction would wrap: frame 20 with distance 5 starts at 15,
        // frame 3 with distance 5 at 0.
        evs.push_back({fr, p, static_cast<std::int16_t>(rec.relScores[k] + v),
                       fr > rec.startDistances[k] ? fr - rec.startDistances[k] : 0,
                       fr > rec.endDistances[k] ? fr - rec.endDistances[k] : 0});
      }
    }
    // The sort must be stable: spots on the same frame stay in phrase order, and the strict
    // comparison below then gives a tie to the lower phrase index.
    std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) { return a.frame < b.frame; });
    const std::uint16_t fp = s->filePhrase[f];
    // Fields of a nota phrase are treated like out-of-vocabulary ones, so detections in them can
    // be false accepts and their silence is no miss.
    const int truePhrase = (fp == kTuneOov || s->phrases[fp].nota) ? -1 : fp;
    bool pending = false, accepted = false, done = false, window = false;
    std::uint32_t windowEnd = 0;
    Ev pend{};
    // Settles the pending detection. Its effect depends on the field: in vocabulary only a wrong
    // phrase costs something, and elsewhere the counting mode and the open window decide.
    auto decide = [&]() {
      pending = false;
      accepted = true;
      const bool nota = s->phrases[pend.phrase].nota;
      if (truePhrase >= 0) {
        // With keepAll several wrong detections in one field each add a miss.
        if (pend.phrase != truePhrase) out.misses[truePhrase] += 1;
      } else if (s->countingMode == 1) {
        // Mode 1 ignores windows, but nota detections still do not count.
        if (!nota) out.fa += 1;
      } else if (nota) {
        // A nota detection opens a window without counting. A detection that starts inside an open
        // window neither counts nor extends it, so the window end moves only when a new one opens.
        if (!window || pend.start > windowEnd) window = true, windowEnd = pend.end + d;
      } else if (!window || pend.start > windowEnd) {
        out.fa += 1;
        window = true;
        windowEnd = pend.end + d;
      }
      if (!keepAll) done = true;
    };
    for (std::size_t i = 0; i < evs.size() && !done;) {
      const std::uint32_t frame = evs[i].frame;
      // This must run before the spots of the current frame are looked at, or a later spot could
      // replace a detection whose time is up. With d = 5 and a pending frame of 13, a spot at 18
      // may still replace it, but one at 19 forces the decision.
      if (pending && frame - pend.frame >= d + 1) decide();
      if (done) break;
      const Ev* best = nullptr;
      for (; i < evs.size() && evs[i].frame == frame; ++i)
        if (evs[i].margin >= 0 && (!best || evs[i].margin > best->margin)) best = &evs[i];
      // Only a strictly better margin replaces the pending spot, and doing so restarts the delay
      // from the new frame.
      if (best && (!pending || best->margin > pend.margin)) pend = *best, pending = true;
    }
    // A detection still waiting when the field's spots run out is accepted as well.
    if (!done && pending) decide();
    // A field of a real phrase with no detection at all is one miss.
    if (truePhrase >= 0 && !accepted) out.misses[truePhrase] += 1;
  }
  return out;
}

// Builds a small store whose content depends only on the generator state. Adding, removing or
// reordering draws changes the data behind every seed. phrases may be at most 3, the number of
// names below.
StorePtr randomStore(const TuneSearch& ts, std::mt19937& rng, std::uint16_t phrases, std::uint16_t levels,
                     std::uint16_t garbage) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  StoreShape shape;
  const char* names[] = {"hello", "world", "nota"};
  shape.phrases.assign(names, names + phrases);
  shape.levels.clear();
  // Levels rise from strictest to 0: five levels give -32, -24, -16, -8, 0.
  for (int k = levels - 1; k >= 0; --k) shape.levels.push_back(static_cast<std::int16_t>(-8 * k));
  shape.garbage.clear();
  for (std::uint16_t g = 0; g < garbage; ++g) shape.garbage.push_back(static_cast<std::uint16_t>(g * 40));
  shape.countingMode = static_cast<std::uint16_t>(pick(0, 3) == 0);
  StorePtr s = makeStore(ts, shape);
  const int fields = pick(2, 9);
  for (int f = 0; f < fields; ++f) {
    // Both -2 and -1 mean out of vocabulary, so such fields are twice as likely as those of any
    // single phrase.
    const int kind = pick(-2, phrases - 1);
    const std::uint16_t phrase = kind < 0 ? kTuneOov : static_cast<std::uint16_t>(kind);
    std::vector<SpotIn> spots;
    for (std::uint16_t g = 0; g < garbage; ++g) {
      std::uint32_t frame = static_cast<std::uint32_t>(pick(1, 8));
      for (int k = pick(0, 8); k > 0; --k) {
        // A step of 0 is allowed, so several spots can share a frame and the tie rules get
        // exercised.
        frame += static_cast<std::uint32_t>(pick(0, 9));
        spots.push_back({static_cast<std::uint16_t>(pick(0, phrases - 1)), g, static_cast<std::int16_t>(pick(0, 8 * levels)),
                         frame, static_cast<std::uint32_t>(pick(0, 30)), static_cast<std::uint32_t>(pick(0, 5))});
      }
    }
    // Out-of-vocabulary fields of minutes, so that false-accept rates stay near the bounds.
    const int frames = phrase == kTuneOov ? pick(20000, 400000) : pick(100, 1000);
    EXPECT_EQ(addField(s.get(), phrase, static_cast<std::uint32_t>(frames), "f" + std::to_string(f), spots), 1);
  }
  return s;
}

// Compares false accepts and misses for random settings, delays of 0 to 120 ms and both list
// modes, since the list changes when a field ends.
TEST(FrontierStatsRandom, MatchesTheReferenceSimulation) {
  const TuneSearch ts;
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto phrases = static_cast<std::uint16_t>(pick(1, 3));
    StorePtr s = randomStore(ts, rng, phrases, 4, 2);
    const std::uint16_t delayMs = static_cast<std::uint16_t>(pick(0, 12) * 10);
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<std::uint16_t> li(phrases), gi(phrases);
      for (auto& x : li) x = static_cast<std::uint16_t>(pick(0, 3));
      for (auto& x : gi) x = static_cast<std::uint16_t>(pick(0, 1));
      for (bool keep : {false, true}) {
        const RefSim want = referenceStats(s.get(), li, gi, delayMs, keep);
        const Sim got = simulate({s.get()}, li, gi, delayMs, keep);
        EXPECT_EQ(got.fa, want.fa) << "trial " << trial << " list " << keep;
        EXPECT_EQ(got.misses, want.misses) << "trial " << trial << " list " << keep;
      }
    }
  }
}

// Turns a setting into its distance from a target by way of the reference counts, using the
// library only for rate scaling and distance. The optional outputs go together: fr is written
// whenever fa is given, so pass both or neither.
std::uint64_t referenceDistance(const TuneStore* s, const std::vector<std::uint16_t>& li,
                                const std::vector<std::uint16_t>& gi, std::uint16_t delayMs, std::uint32_t tfa,
                                std::uint32_t tfr, std::uint32_t* fa = nullptr, std::uint32_t* fr = nullptr,
                                bool keepAll = false) {
  const RefSim r = referenceStats(s, li, gi, delayMs, keepAll);
  std::uint32_t a, b;
  const TuneStore* stores[] = {s};
  Tune_rateScale(stores, 1, r.fa, r.misses.data(), &a, &b);
  if (fa) *fa = a, *fr = b;
  return Frontier_distance2(a, b, tfa, tfr, kFrontierFaBound, kFrontierFrBound);
}

TEST(FrontierBuildRandom, OneGroupFindsTheClosestSettingOfAll) {
  const TuneSearch ts;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 1000);
    StorePtr s = randomStore(ts, rng, 1, 5, 3);
    // Garbage index 2 now allows only levels 0 to 2. A search that ignored keptLevels could return
    // a level the reference loop never tried.
    s->phrases[0].garbageLevels[2].keptLevels = 3;  // as if two levels had been dropped there
    const TuneStore* stores[] = {s.get()};
    const OneGroupEach groups(1);
    for (std::uint32_t k = 0; k < 5; ++k) {
      FrontierTargets t{0, 0, kFrontierFaBound, kFrontierFrBound};
      Frontier_target(k, 5, t.faBound, t.frBound, &t.fa, &t.fr);
      std::uint64_t best = UINT64_MAX;
      for (std::uint16_t g = 0; g < 3; ++g)
        for (std::uint16_t l = 0; l < s->phrases[0].garbageLevels[g].keptLevels; ++l)
          best = std::min(best, referenceDistance(s.get(), {l}, {g}, 50, t.fa, t.fr));
      // 99 is outside every valid range here, so an output left unwritten fails the checks below.
      std::uint16_t li = 99, gi = 99, pc = 99;
      std::uint32_t fa = 0, fr = 0;
      ASSERT_EQ(Frontier_build(stores, 1, groups.groups(), &li, &gi, &pc, 50, t, &fa, &fr, false), 1);
      ASSERT_LT(gi, 3);
      ASSERT_LT(li, s->phrases[0].garbageLevels[gi].keptLevels);
      std::uint32_t rfa, rfr;
      // Distances are compared, not indices, because different settings may tie for the best.
      EXPECT_EQ(referenceDistance(s.get(), {li}, {gi}, 50, t.fa, t.fr, &rfa, &rfr), best) << "point " << k;
      EXPECT_EQ(fa, rfa);
      EXPECT_EQ(fr, rfr);
      // These stores carry no durations, so paramC stays 0.
      EXPECT_EQ(pc, 0);
    }
  }
}

// With two groups the search need not find the global best, so its result is held between two
// bounds: no worse than the best of the 8 settings shared by both phrases, and no better than the
// best of all 64 combinations.
TEST(FrontierBuildRandom, TwoGroupsEndAtALocalOptimumNoWorseThanUniform) {
  const TuneSearch ts;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 2000);
    StorePtr s = randomStore(ts, rng, 2, 4, 2);
    const TuneStore* stores[] = {s.get()};
    const OneGroupEach groups(2);
    FrontierTargets t{0, 1024, kFrontierFaBound, kFrontierFrBound};
    std::uint64_t uniform = UINT64_MAX, all = UINT64_MAX;
    for (std::uint16_t g = 0; g < 2; ++g)
      for (std::uint16_t l = 0; l < 4; ++l) {
        uniform = std::min(uniform, referenceDistance(s.get(), {l, l}, {g, g}, 50, t.fa, t.fr));
        for (std::uint16_t g2 = 0; g2 < 2; ++g2)
          for (std::uint16_t l2 = 0; l2 < 4; ++l2)
            all = std::min(all, referenceDistance(s.get(), {l, l2}, {g, g2}, 50, t.fa, t.fr));
      }
    std::uint16_t li[2], gi[2], pc[2];
    std::uint32_t fa, fr;
    ASSERT_EQ(Frontier_build(stores, 1, groups.groups(), li, gi, pc, 50, t, &fa, &fr, false), 1);
    const std::uint64_t got = referenceDistance(s.get(), {li[0], li[1]}, {gi[0], gi[1]}, 50, t.fa, t.fr);
    EXPECT_LE(got, uniform);
    EXPECT_GE(got, all);
    // No single group's move to a neighbouring cell improves on it.
    for (int g = 0; g < 2; ++g)
      for (int dl = -1; dl <= 1; ++dl)
        for (int dg = -1; dg <= 1; ++dg) {
          // One group moves by at most one step in level and garbage index, diagonals included,
          // while the other stays put. The zero move compares the result with itself and passes
          // trivially.
          std::vector<std::uint16_t> l{li[0], li[1]}, b{gi[0], gi[1]};
          const int nl = l[g] + dl, nb = b[g] + dg;
          if (nl < 0 || nl >= 4 || nb < 0 || nb >= 2) continue;
          l[g] = static_cast<std::uint16_t>(nl);
          b[g] = static_cast<std::uint16_t>(nb);
          EXPECT_GE(referenceDistance(s.get(), l, b, 50, t.fa, t.fr), got) << "group " << g;
        }
  }
}

struct Seen {
  std::vector<std::uint32_t> fa, fr;
  std::vector<std::uint16_t> li, gi;
};
Seen* g_seen = nullptr;  // the progress callback has no user argument
// Stores the rates and the first phrase's setting of each reported point. g_seen must point to a
// live Seen whenever this callback is in use.
int recordPoint(const TuneStore*, std::uint16_t, std::uint16_t, std::uint32_t fa, std::uint32_t fr, std::uint32_t,
                std::uint32_t, const std::uint16_t* li, const std::uint16_t* gi, const std::uint16_t*) {
  g_seen->fa.push_back(fa);
  g_seen->fr.push_back(fr);
  g_seen->li.push_back(li[0]);
  g_seen->gi.push_back(gi[0]);
  return 1;
}

// Checks the refusals in turn, then one run that succeeds. Refused calls must leave count and
// results as they were, which the preset 77 and null pointer reveal.
TEST(TuneOptimize, RefusesEvenCountsAndLowTuningMaximum) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  const TuneStore* stores[] = {s.get()};
  const OneGroupEach groups(1);
  std::uint16_t count = 77;
  TuneResult* results = nullptr;
  ErrorStatus st{};
  EXPECT_EQ(Tune_optimize(nullptr, stores, 1, groups.groups(), 512, 5120, 50, 0, &count, &results, 65535, 20, &st), 0);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.text, "# of frontier points must be odd");
  // One below the requested false-accept bound of 512, so the store cannot support the tuning
  // range.
  s->maxFaRate = 511;
  EXPECT_EQ(Tune_optimize(nullptr, stores, 1, groups.groups(), 512, 5120, 50, 0, &count, &results, 65535, 65535, &st),
            0);
  EXPECT_EQ(st.code, 24);
  EXPECT_STREQ(st.text, "");
  s->flags |= kTuneFlagMemoryLimit;  // the check applies only without a memory limit
  // Would fail the range check without the flag. The last call below succeeds with this value,
  // which shows that the check is skipped.
  s->maxFaRate = 0;
  EXPECT_EQ(Tune_optimize(nullptr, stores, 1, groups.groups(), 512, 5120, 50, 0, &count, &results, 7, 5, &st), 0);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(results, nullptr);
  // No spots at all: every point has the same rates and exactly one survives.
  ASSERT_EQ(Tune_optimize(nullptr, stores, 1, groups.groups(), 512, 5120, 50, 0, &count, &results, 65535, 65535, &st),
            1);
  EXPECT_EQ(st.code, 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(results[0].fa, 0u);
  EXPECT_EQ(results[0].fr, 6400u);
  // All settings tie here, and the result is level index 0 with garbage index 0, the strictest
  // level.
  EXPECT_EQ(results[0].paramA[0], -40);
  EXPECT_EQ(results[0].paramB[0], 0);
  Tune_freeResults(results, count);
}

TEST(TuneOptimizeRandom, ReturnsTheNonDominatedClosestPointsByFalseAcceptRate) {
  const TuneSearch ts;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed + 3000);
    StorePtr s = randomStore(ts, rng, 1, 5, 2);
    // Equal to the requested bound, the smallest value that the range check lets through.
    s->maxFaRate = 512;
    const TuneStore* stores[] = {s.get()};
    const OneGroupEach groups(1);
    Seen seen;
    g_seen = &seen;
    std::uint16_t count = 0;
    TuneResult* results = nullptr;
    ErrorStatus st{};
    // The extra-statistics option keeps every detection (the walk runs to the end of each field).
    const bool all = seed % 2 == 1;
    ASSERT_EQ(Tune_optimize(recordPoint, stores, 1, groups.groups(), 512, 5120, 50, all, &count, &results, 65535, 9,
                            &st),
              1);
    // The callback sees every computed point, including those later dropped as dominated or
    // duplicate.
    ASSERT_EQ(seen.fa.size(), 9u);
    // Every point is the closest setting of all to its target (one group: exhaustive).
    for (std::uint32_t k = 0; k < 9; ++k) {
      std::uint32_t tfa, tfr;
      Frontier_target(k, 9, 512, 5120, &tfa, &tfr);
      std::uint64_t best = UINT64_MAX;
      for (std::uint16_t g = 0; g < 2; ++g)
        for (std::uint16_t l = 0; l < 5; ++l)
          best = std::min(best, referenceDistance(s.get(), {l}, {g}, 50, tfa, tfr, nullptr, nullptr, all));
      EXPECT_EQ(Frontier_distance2(seen.fa[k], seen.fr[k], tfa, tfr, 512, 5120), best) << "point " << k;
    }
    // The results: the computed points no other dominates, by strictly increasing FA.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    for (std::uint32_t i = 0; i < 9; ++i) {
      // A point is dominated when another is no worse on both rates and differs in at least one:
      // (5, 5) removes (5, 8), but (0, 10) survives. Equal points do not remove each other, so
      // duplicates are dropped separately below.
      bool dominated = false;
      for (std::uint32_t j = 0; j < 9; ++j)
        if (j != i && seen.fa[j] <= seen.fa[i] && seen.fr[j] <= seen.fr[i] &&
            (seen.fa[j] != seen.fa[i] || seen.fr[j] != seen.fr[i]))
          dominated = true;
      if (!dominated) want.push_back({seen.fa[i], seen.fr[i]});
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(count, want.size());
    for (std::uint16_t r = 0; r < count; ++r) {
      EXPECT_EQ(results[r].fa, want[r].first);
      EXPECT_EQ(results[r].fr, want[r].second);
      // paramA and paramB are levels of the store that reproduce the rates.
      const auto l = static_cast<std::uint16_t>(std::find(s->scoreLevels, s->scoreLevels + 5, results[r].paramA[0]) -
                                                s->scoreLevels);
      // randomStore spaces garbage levels 40 apart, so dividing recovers the index.
      const auto g = static_cast<std::uint16_t>(results[r].paramB[0] / 40);
      std::uint32_t fa, fr;
      // The target 0, 0 is a placeholder, as only the rates are used.
      referenceDistance(s.get(), {l}, {g}, 50, 0, 0, &fa, &fr, all);
      EXPECT_EQ(fa, results[r].fa);
      EXPECT_EQ(fr, results[r].fr);
    }
    Tune_freeResults(results, count);
    g_seen = nullptr;
  }
}

}  // namespace
}  // namespace kvr

namespace kvr {
namespace {

// Each list entry carries the slope from which it is dropped. At paramC 0 the false accept
// starting at 105 falls in the window of the one at 100, leaving 2. At 15 the first is gone and
// the second counts instead, again 2. At 35 only the one at 200 remains.
TEST(FrontierEvalPoint, DropsEntriesUpToParamCAndCountsFirstHitsAndWindowedFalseAccepts) {
  const TuneSearch ts;
  StorePtr s = makeStore(ts, StoreShape{});
  s->phrases[0].nInVocabFields = 3;
  s->oovFrames = 360000;  // one hour
  const TuneStore* stores[] = {s.get()};
  PointList list{};
  PointList_add(&list, 0, 1, 5, 5, 0, 0, 0);
  PointList_add(&list, 0, 1, 5, 50, 0, 0, 0);  // counts once the first entry is dropped
  PointList_add(&list, 1, 1, 5, 20, 0, 0, 0);
  PointList_add(&list, 2, 100, 110, 10, -1, 0, 0);
  PointList_add(&list, 2, 105, 115, 30, -1, 0, 0);
  PointList_add(&list, 2, 200, 210, 40, -1, 0, 0);
  struct Case {
    std::uint16_t c;
    std::uint32_t falseAccepts, misses;
  } const cases[] = {{0, 2, 1}, {15, 2, 1}, {35, 1, 2}, {45, 0, 2}, {60, 0, 3}};
  const FrontierTargets t{0, 0, kFrontierFaBound, kFrontierFrBound};
  for (const Case& c : cases) {
    std::uint32_t fa, fr, wantFa, wantFr;
    const std::uint64_t d = Frontier_evalPoint(stores, 1, list, c.c, t, &fa, &fr);
    Tune_rateScale(stores, 1, c.falseAccepts, &c.misses, &wantFa, &wantFr);
    EXPECT_EQ(fa, wantFa) << "paramC " << c.c;
    EXPECT_EQ(fr, wantFr) << "paramC " << c.c;
    EXPECT_EQ(d, Frontier_distance2(fa, fr, 0, 0, kFrontierFaBound, kFrontierFrBound));
  }
  // The scan narrows to a paramC as good as any; its rates are those of that value.
  std::uint32_t fa, fr;
  std::uint64_t d;
  const std::uint16_t c = Frontier_scan(stores, 1, list, t, &fa, &fr, &d);
  std::uint64_t best = UINT64_MAX;
  // The counter is 32 bits wide because a 16-bit one would wrap at 65535 and the loop would never
  // end.
  for (std::uint32_t k = 0; k <= 65535; k += 1) {
    std::uint32_t a, b;
    best = std::min(best, Frontier_evalPoint(stores, 1, list, static_cast<std::uint16_t>(k), t, &a, &b));
  }
  EXPECT_EQ(d, best);
  std::uint32_t a, b;
  EXPECT_EQ(Frontier_evalPoint(stores, 1, list, c, t, &a, &b), d);
  EXPECT_EQ(a, fa);
  EXPECT_EQ(b, fr);
  PointList_free(&list);
}

TEST(FrontierBuild, DurationsChooseTheSharedParamC) {
  const TuneSearch ts;
  StoreShape shape;
  shape.flags = kTuneFlagDurations;
  // A single garbage index leaves only the level and paramC to be chosen.
  shape.garbage = {0};
  StorePtr s = makeStore(ts, shape);
  // An in-vocabulary detection with a mild duration penalty, and a stronger
  // false accept whose duration is far off: no threshold keeps the one
  // without the other, a paramC between their slopes does.
  ASSERT_EQ(addField(s.get(), 0, 100, "in", {{0, 0, 20, 10, 0, 0, static_cast<std::uint16_t>(-100)}}), 1);
  ASSERT_EQ(addField(s.get(), kTuneOov, 360000, "bg", {{0, 0, 30, 50, 0, 0, static_cast<std::uint16_t>(-4000)}}), 1);
  const TuneStore* stores[] = {s.get()};
  const OneGroupEach groups(1);
  std::uint16_t li, gi, pc;
  std::uint32_t fa, fr;
  const FrontierTargets t{0, 0, kFrontierFaBound, kFrontierFrBound};
  ASSERT_EQ(Frontier_build(stores, 1, groups.groups(), &li, &gi, &pc, 50, t, &fa, &fr, false), 1);
  // The weaker spot scores 20, so it needs level -20 or higher, which is index 2.
  ASSERT_GE(li, 2);  // both pass
  const std::int16_t level = s->scoreLevels[li];
  // paramC must reject the false accept yet keep the true detection. At level 0 the two slopes are
  // about 30 x 2048 / 4000, or 16, and 20 x 2048 / 100, or 410, which leaves a wide gap between
  // them.
  EXPECT_GE(pc, Frontier_slopeQ11(static_cast<std::int16_t>(30 + level), -4000));
  EXPECT_LT(pc, Frontier_slopeQ11(static_cast<std::int16_t>(20 + level), -100));
  EXPECT_EQ(fa, 0u);
  const std::uint32_t noMisses = 0;
  std::uint32_t wantFa, wantFr;
  // Smoothing keeps the miss rate above 0 even without misses, so the expected value is computed
  // and not written as 0.
  Tune_rateScale(stores, 1, 0, &noMisses, &wantFa, &wantFr);
  EXPECT_EQ(fr, wantFr);
}

}  // namespace
}  // namespace kvr
