/*
 * Replays recorded keyword spots to choose score-level, garbage-level and duration settings that
 * come close to target false-accept and false-reject rates. Tune_optimize spreads targets over a
 * frontier, runs Frontier_build for each requested point, drops dominated points and turns the
 * chosen indices back into level values. Frontier_build tries settings through Evaluator, which
 * simulates the fields of every store with Frontier_phraseStatsFromLists and rates the counts by
 * squared distance from the target. With durations in use, the simulation also fills a PointList,
 * so that Frontier_scan can try many duration factors without walking the spots again. The first
 * store supplies frame period, counting mode and flags for all of them.
 */
#include "udt/frontier.h"

#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"

namespace kvr {
namespace {

constexpr std::uint16_t kNoIndex = 65535;  // a phrase outside every group takes no part
// Entries added to a PointList's capacity each time it is full.
constexpr std::uint32_t kListStep = 100;

// A spot passes at a margin of 0 or more: a relative score of -30 at level 50 leaves 20, at level
// 20 it leaves -10 and fails. The sum is cut back to 16 bits.
std::int16_t marginOf(std::int16_t rel, std::int16_t level) { return static_cast<std::int16_t>(rel + level); }

// Per-phrase arrays are shared by all stores under the same phrase index, so they are sized by the
// store with the most phrases.
std::uint16_t widestPhraseCount(const TuneStore* const* stores, std::uint16_t n) {
  std::uint16_t w = 0;
  for (std::uint16_t s = 0; s < n; ++s)
    if (stores[s]->nPhrases > w) w = stores[s]->nPhrases;
  return w;
}

// The result is in frames of the first store. Values from kDelayEarlyDecision up are modes rather
// than times and wait 0 frames.
std::uint16_t simulationDelay(const TuneStore* first, std::uint16_t delayMs) {
  return delayMs >= kDelayEarlyDecision ? 0 : Tune_delayFrames(delayMs, first->framePeriodQ10);
}

// Phrase a "nota#" phrase stands for (the phrase whose text is the rest), else itself.
std::uint16_t basePhrase(const TuneStore* s, std::uint16_t p) {
  // "nota#stop" maps to the phrase named "stop". When no phrase has that name, the phrase stands
  // for itself and is detected like an ordinary one in hold-off mode.
  const char* name = s->phrases[p].name;
  if (!name || std::strncmp(name, "nota#", 5) != 0) return p;
  for (std::uint16_t q = 0; q < s->nPhrases; ++q)
    if (s->phrases[q].name && std::strcmp(s->phrases[q].name, name + 5) == 0) return q;
  return p;
}

// One passing spot. The frame is where it was reported; start and end lie at or before it, and
// duration is the score the duration test uses.
struct Detection {
  std::uint16_t phrase;
  std::int16_t margin;
  std::uint32_t frame;
  std::uint32_t start;
  std::uint32_t end;
  std::int16_t duration;
};

// One phrase's spot record in the current field with its chosen level. The cursor next only moves
// forward, so a field is walked once.
struct Candidate {
  std::uint16_t phrase;
  std::int16_t level;
  const usearch_fileSpots3* rec;
  std::uint32_t next;
};

// Stops at frame 0 instead of wrapping: frame 50 and distance 9 give 41, frame 5 and distance 9
// give 0.
std::uint32_t backFrom(std::uint32_t frame, std::uint8_t distance) {
  return frame > distance ? frame - distance : 0;
}

// Scratch of one simulation, reused across the fields.
struct Walk {
  Owned<Candidate[]> cand;
  Owned<std::uint16_t[]> base;
  Owned<std::uint32_t[]> holdEnd;
  std::uint16_t capacity = 0;
  // Growing discards the old contents. That does no harm because candidates and hold ends are set
  // up again for each field, and base phrases for each store that uses them.
  void reserve(std::uint16_t n) {
    if (n <= capacity) return;
    cand = ownArray<Candidate>(n);
    base = ownArray<std::uint16_t>(n);
    holdEnd = ownArray<std::uint32_t>(n);
    capacity = n;
  }
};

// Inputs and running state for one field. It is built anew per field, so the counting window and
// the accepted flag never carry over to the next.
struct FieldContext {
  const TuneStore* store;
  std::uint16_t storeIndex;
  std::uint32_t field;        // index in the store
  std::uint32_t fieldNumber;  // over all stores
  std::int32_t truePhrase;    // -1 out of vocabulary
  bool countingMode1;
  std::uint16_t delay;
  const std::uint16_t* paramC;
  FrontierStats* stats;
  PointList* list;
  bool windowOpen = false;
  std::uint32_t windowEnd = 0;
  bool accepted = false;
};

// Decides a pending detection; true when it was accepted.
bool decide(FieldContext& fc, const Detection& d) {
  const TuneStore* s = fc.store;
  // A null paramC turns the duration test off, so that a list receives the detections at all
  // slopes and the factor can be chosen afterwards.
  if ((s->flags & kTuneFlagDurations) && fc.paramC &&
      Frontier_durationRejects(d.margin, d.duration, fc.paramC[d.phrase]))
    return false;
  // Duration 0 takes nothing off the margin whatever the factor, so it gets the largest slope. The
  // case must be handled here because Frontier_slopeQ11 returns 0 for it.
  const std::uint16_t slope = d.duration == 0 ? 65535 : Frontier_slopeQ11(d.margin, d.duration);
  const bool nota = s->phrases[d.phrase].nota != 0;
  if (fc.truePhrase >= 0) {
    // With kTuneFlagAnyPhraseHit any detection in an in-vocabulary field is a hit; otherwise a
    // detection of another phrase is a miss of the true one.
    const bool hit = d.phrase == fc.truePhrase || (s->flags & kTuneFlagAnyPhraseHit);
    if (!hit) fc.stats->misses[fc.truePhrase] += 1;
    if (fc.list)
      PointList_add(fc.list, fc.fieldNumber, d.start, d.end, slope, static_cast<std::int16_t>(fc.truePhrase),
                    d.phrase, fc.storeIndex);
  } else if (fc.countingMode1) {
    if (!nota) fc.stats->falseAccepts += 1;
    if (fc.list) PointList_add(fc.list, fc.fieldNumber, d.start, d.end, slope, -1, d.phrase, fc.storeIndex);
  } else if (nota) {
    // A "nota" detection is no false accept, but it opens a window in which other detections are
    // not counted either.
    if (!fc.windowOpen || d.start > fc.windowEnd) {
      fc.windowOpen = true;
      fc.windowEnd = d.end + fc.delay;
    }
  } else {
    // The stored end already includes the delay, so Frontier_evalPoint can use it directly as the
    // end of a window.
    if (fc.list) PointList_add(fc.list, fc.fieldNumber, d.start, d.end + fc.delay, slope, -1, d.phrase, fc.storeIndex);
    // Detections that start within an open window belong to the false accept already counted. With
    // an end of 100 and a delay of 20, a start at 120 is still covered and one at 121 counts
    // again.
    if (!fc.windowOpen || d.start > fc.windowEnd) {
      fc.stats->falseAccepts += 1;
      fc.windowOpen = true;
      fc.windowEnd = d.end + fc.delay;
    }
  }
  return true;
}

// Merges the candidates' spots in frame order, which needs ascending frames within each record.
// The best spot of a frame becomes pending, and a better one within the delay replaces it. Once
// the delay has passed or the spots run out, decide() judges the pending one.
void walkField(FieldContext& fc, Walk& w, const std::uint16_t* levelIndex, const std::uint16_t* garbageIndex,
               bool holdOffMode, std::uint32_t holdFrames) {
  const TuneStore* s = fc.store;
  std::uint16_t nc = 0;
  for (std::uint16_t p = 0; p < s->nPhrases; ++p) {
    const std::uint16_t li = levelIndex[p], gi = garbageIndex[p];
    // Also skips phrases outside every group, whose indices are kNoIndex.
    if (li >= s->nScoreLevels || gi >= s->phrases[p].nGarbageLevels) continue;
    const usearch_garbages6& g = s->phrases[p].garbageLevels[gi];
    if (fc.field >= g.nFileSlots) continue;
    const std::int32_t r = g.fileRecordIndex[fc.field];
    if (r < 0 || static_cast<std::uint32_t>(r) >= g.nRecords) continue;
    const usearch_fileSpots3* rec = &g.records[r];
    // A record whose best score misses the level is left out before the walk starts.
    if (rec->nSpots == 0 || marginOf(rec->bestScore, s->scoreLevels[li]) < 0) continue;
    w.cand[nc++] = Candidate{p, s->scoreLevels[li], rec, 0};
  }
  if (holdOffMode)
    for (std::uint16_t p = 0; p < s->nPhrases; ++p) w.holdEnd[p] = 0;
  bool pending = false;
  Detection pend{};
  const bool keepAll = fc.list != nullptr;
  for (;;) {
    // The next frame group: the smallest next frame over the candidates.
    bool any = false;
    // Holds a frame only when any is set; with no spots left it stays 0 and must not be compared
    // with the pending frame, hence the order of the test below.
    std::uint32_t frame = 0;
    for (std::uint16_t c = 0; c < nc; ++c) {
      const Candidate& k = w.cand[c];
      if (k.next >= k.rec->nSpots) continue;
      const std::uint32_t f = static_cast<std::uint32_t>(k.rec->frames[k.next]);
      if (!any || f < frame) frame = f, any = true;
    }
    // With a delay of 5 and a detection pending at frame 100, spots up to frame 105 can still
    // replace it and a group at 106 has it decided first. A replacement brings its own frame, so
    // the wait starts again from there.
    if (pending && (!any || frame - pend.frame >= static_cast<std::uint32_t>(fc.delay) + 1)) {
      pending = false;
      // A detection refused by the duration test is simply dropped, and the walk goes on to later
      // spots.
      if (decide(fc, pend)) {
        fc.accepted = true;
        // Without a list the first accepted detection settles the field. With one the walk
        // continues, since a factor tried later may drop this detection and let a following one
        // decide.
        if (!keepAll) return;
      }
    }
    if (!any) return;
    bool found = false;
    Detection best{};
    for (std::uint16_t c = 0; c < nc; ++c) {
      Candidate& k = w.cand[c];
      // Consumes every spot of this frame, passing or not. The cursor must move past them all, or
      // the same frame would come up again without end.
      for (; k.next < k.rec->nSpots && static_cast<std::uint32_t>(k.rec->frames[k.next]) == frame; ++k.next) {
        const std::uint32_t at = k.next;
        const std::int16_t m = marginOf(k.rec->relScores[at], k.level);
        if (m < 0) continue;
        if (holdOffMode) {
          // In hold-off mode a base phrase still held off is ignored, and a "nota#" phrase with a
          // base of its own is never detected. Its passing spots only hold the base off, in the
          // second pass below.
          const std::uint16_t b = w.base[k.phrase];
          if (b == k.phrase && frame < w.holdEnd[b]) continue;
          if (b != k.phrase) continue;
        }
        // The strict comparison gives ties to the lower phrase index, then to the earlier spot.
        if (!found || m > best.margin) {
          found = true;
          best = Detection{k.phrase,
                           m,
                           frame,
                           backFrom(frame, k.rec->startDistances[at]),
                           backFrom(frame, k.rec->endDistances[at]),
                           static_cast<std::int16_t>(k.rec->durationScores[at])};
        }
      }
    }
    // This pass comes after the choice of the best spot; done earlier, a spot would hold off its
    // own detection.
    if (holdOffMode) {
      // Passing spots of this frame hold their base phrase off from the next frame on.
      for (std::uint16_t c = 0; c < nc; ++c) {
        const Candidate& k = w.cand[c];
        // The cursor already stands behind this frame's spots, so they are read backwards from it.
        for (std::uint32_t at = k.next; at-- > 0 && static_cast<std::uint32_t>(k.rec->frames[at]) == frame;) {
          if (marginOf(k.rec->relScores[at], k.level) < 0) continue;
          const std::uint16_t b = w.base[k.phrase];
          // A base phrase's own spot does not lengthen a hold that is running, while a "nota#"
          // spot restarts it. With 30 hold frames, a spot at frame 100 blocks the base through
          // frame 129 and frees it at 130.
          if (b == k.phrase && frame < w.holdEnd[b]) continue;
          w.holdEnd[b] = frame + holdFrames;
        }
      }
    }
    // On equal margins the earlier detection stays pending.
    if (found && (!pending || best.margin > pend.margin)) {
      pend = best;
      pending = true;
    }
  }
}

}  // namespace

// Takes the array and count that Tune_optimize returned, and frees the three parameter arrays of
// each result before the array itself. A null array is accepted.
void Tune_freeResults(TuneResult* results, std::uint16_t count) {
  if (!results) return;
  for (std::uint16_t i = 0; i < count; ++i) {
    DBFree(results[i].paramA);
    DBFree(results[i].paramB);
    DBFree(results[i].paramC);
  }
  DBFree(results);
}

void PointList_add(PointList* l, std::uint32_t field, std::uint32_t start, std::uint32_t end, std::uint16_t slope,
                   std::int16_t truePhrase, std::uint16_t phrase, std::uint16_t store) {
  // The seven arrays run in parallel and share one capacity, so they must grow together. A list
  // made as PointList{} has count and capacity 0, so its first add allocates room for 100 entries.
  if (l->count == l->capacity) {
    const std::uint32_t cap = l->capacity + kListStep;
    l->field = static_cast<std::uint32_t*>(DBRealloc(l->field, cap * sizeof(std::uint32_t)));
    l->start = static_cast<std::uint32_t*>(DBRealloc(l->start, cap * sizeof(std::uint32_t)));
    l->end = static_cast<std::uint32_t*>(DBRealloc(l->end, cap * sizeof(std::uint32_t)));
    l->slope = static_cast<std::uint16_t*>(DBRealloc(l->slope, cap * sizeof(std::uint16_t)));
    l->truePhrase = static_cast<std::int16_t*>(DBRealloc(l->truePhrase, cap * sizeof(std::int16_t)));
    l->phrase = static_cast<std::uint16_t*>(DBRealloc(l->phrase, cap * sizeof(std::uint16_t)));
    l->store = static_cast<std::uint16_t*>(DBRealloc(l->store, cap * sizeof(std::uint16_t)));
    l->capacity = cap;
  }
  const std::uint32_t i = l->count++;
  l->field[i] = field;
  l->start[i] = start;
  l->end[i] = end;
  l->slope[i] = slope;
  l->truePhrase[i] = truePhrase;
  l->phrase[i] = phrase;
  l->store[i] = store;
}

// Leaves an empty list behind, which can be filled or freed again.
void PointList_free(PointList* l) {
  DBFree(l->field);
  DBFree(l->start);
  DBFree(l->end);
  DBFree(l->slope);
  DBFree(l->truePhrase);
  DBFree(l->phrase);
  DBFree(l->store);
  *l = PointList{};
}

// Turns counts into scaled rates. The false-reject rate uses phrase 0 of the first store: misses
// plus one over fields plus two, scaled so that 12800 is the whole. With 98 fields, 5 misses give
// (12800 + 64000 + 50) / 100 = 768, and no misses still give 128.
void Tune_rateScale(const TuneStore* const* stores, std::uint16_t storeCount, std::uint32_t falseAccepts,
                    const std::uint32_t* misses, std::uint32_t* fa, std::uint32_t* fr) {
  const TuneStore* first = stores[0];
  std::uint32_t oov = 0;
  for (std::uint16_t s = 0; s < storeCount; ++s) oov += static_cast<std::uint32_t>(stores[s]->oovFrames);
  const std::uint32_t fp = static_cast<std::uint32_t>(first->framePeriodQ10);
  // Frame period and frame count are each divided by 75 with rounding to shrink the product, and
  // 2560 keeps it above zero. A period of 10240 and 360000 frames give 137 * 4800 + 2560 = 660160.
  const std::uint32_t y = ((fp + 37) / 75) * ((oov + 37) / 75) + 2560;
  const std::uint64_t h = (std::uint64_t{y} * 4) / 5;
  // Below 4096 there is too little out-of-vocabulary material for a rate, and h >> 12 would be a
  // zero divisor.
  if (h <= 4095) {
    *fa = 0;
  } else {
    // h >> 13 is half the divisor and rounds the quotient. From y = 660160, h is 528128 and the
    // divisor 128, so one false accept gives (64 + 16384) / 128 = 128.
    const std::uint64_t num = (h >> 13) + (std::uint64_t{falseAccepts} << 14);
    *fa = satNarrow<std::uint32_t>(num / (h >> 12));
  }
  const std::int64_t inVocab = first->nPhrases ? first->phrases[0].nInVocabFields : 0;
  const std::int64_t n = inVocab + 2;
  const std::int64_t m = first->nPhrases ? misses[0] : 0;
  *fr = n == 0 ? 0 : satNarrow<std::uint32_t>((12800 + m * 12800 + n / 2) / n);
}

// Squared distance with each axis measured against its bound, so that the two rates weigh alike. A
// false-accept rate of 300 with target 100 and bound 1000 is 200 * 2048 / 1000 = 409 units off;
// with the other rate on target the result is 409 * 409 = 167281.
std::uint64_t Frontier_distance2(std::uint32_t fa, std::uint32_t fr, std::uint32_t faTarget, std::uint32_t frTarget,
                                 std::uint32_t faBound, std::uint32_t frBound) {
  auto cap = [](std::uint32_t v) { return v > 65535 ? 65535u : v; };
  // Capping at 65535 keeps the product with 2048 in axis() within 32 bits.
  fa = cap(fa), fr = cap(fr), faTarget = cap(faTarget), frTarget = cap(frTarget);
  if (fa == faTarget && fr == frTarget) return 0;
  auto axis = [](std::uint32_t v, std::uint32_t t, std::uint32_t bound) -> std::uint64_t {
    // A bound of 0 takes the axis out of the distance and avoids a division by zero.
    if (bound == 0) return 0;
    const std::uint32_t d = (v > t ? v - t : t - v) * 2048u / bound;
    return d > 32767 ? 32767 : d;
  };
  const std::uint64_t d1 = axis(fa, faTarget, faBound), d2 = axis(fr, frTarget, frBound);
  return d1 * d1 + d2 * d2;
}

// For a negative d this is the smallest factor at which Frontier_durationRejects refuses the
// margin, that is 2048 * (margin + 1) / -d rounded up, limited to 65535. Margin 3 and d = -4 give
// 8192 / 4 = 2048. The two functions must stay in step, because Frontier_evalPoint compares slopes
// instead of running the test.
std::uint16_t Frontier_slopeQ11(std::int16_t margin, std::int16_t d) {
  if (d == 0) return 0;
  const std::int32_t base = 2048 * (std::int32_t{margin} + 1);
  const std::int32_t q = d == -1 ? base : (d - base + 1) / d;
  return static_cast<std::uint16_t>(clampTo<std::int32_t>(q, 0, 65535));
}

// Takes -d * c / 2048 off the margin and refuses a negative rest. With margin 3 and d = -4, c =
// 2047 takes off 3 and passes, while c = 2048 takes off 4 and is refused.
bool Frontier_durationRejects(std::int16_t margin, std::int16_t d, std::uint16_t c) {
  const std::int32_t product = std::int32_t{d} * std::int32_t{c};
  return std::int32_t{margin} - (wrapSub32(0, product) >> 11) < 0;
}

// Finds an untried cell (0) next to an accepted one (1), diagonals included, marks it accepted and
// returns it; 0 means the flood has ended. The caller changes the mark to 2 when it refuses the
// cell, which stops the flood from spreading through it.
int Frontier_nextNeighbour(std::uint8_t* grid, std::uint32_t levels, std::uint32_t garbages, std::uint32_t* level,
                           std::uint32_t* garbage) {
  for (std::uint32_t l = 0; l < levels; ++l) {
    for (std::uint32_t g = 0; g < garbages; ++g) {
      if (grid[l * garbages + g] != 1) continue;
      for (std::int32_t dl = -1; dl <= 1; ++dl) {
        for (std::int32_t dg = -1; dg <= 1; ++dg) {
          if (dl == 0 && dg == 0) continue;
          const std::int64_t nl = std::int64_t{l} + dl, ng = std::int64_t{g} + dg;
          if (nl < 0 || ng < 0 || nl >= levels || ng >= garbages) continue;
          std::uint8_t& cell = grid[nl * garbages + ng];
          if (cell != 0) continue;
          cell = 1;
          *level = static_cast<std::uint32_t>(nl);
          *garbage = static_cast<std::uint32_t>(ng);
          return 1;
        }
      }
    }
  }
  return 0;
}

// Simulates every field of every store with one level and garbage index per phrase. stats->misses
// must have room for the widest store's phrase count, and both counts are reset here.
void Frontier_phraseStats(const TuneStore* const* stores, std::uint16_t storeCount, const std::uint16_t* levelIndex,
                          const std::uint16_t* garbageIndex, const std::uint16_t* paramC, std::uint16_t delayMs,
                          FrontierStats* stats, PointList* list) {
  const std::uint16_t widest = widestPhraseCount(stores, storeCount);
  stats->falseAccepts = 0;
  for (std::uint16_t p = 0; p < widest; ++p) stats->misses[p] = 0;
  if (storeCount == 0) return;
  const TuneStore* first = stores[0];
  const bool holdOff = delayMs == kDelayHoldOff;
  // The hold-off lasts 300 ms, which is 30 frames at a 10 ms period; a period of 0 gives no hold.
  const std::uint32_t holdFrames =
      first->framePeriodMs > 0.0f ? satTrunc<std::uint32_t>(300.0 / first->framePeriodMs) : 0;
  Walk w;
  w.reserve(widest ? widest : 1);
  std::uint32_t fieldNumber = 0;
  for (std::uint16_t si = 0; si < storeCount; ++si) {
    const TuneStore* s = stores[si];
    // Filled only in hold-off mode, the only mode in which walkField reads it.
    if (holdOff)
      for (std::uint16_t p = 0; p < s->nPhrases; ++p) w.base[p] = basePhrase(s, p);
    // The field number runs on across stores, so fields of different stores never share a number
    // in the list.
    for (std::uint32_t f = 0; f < s->nFiles; ++f, ++fieldNumber) {
      FieldContext fc{};
      fc.store = s;
      fc.storeIndex = si;
      fc.field = f;
      fc.fieldNumber = fieldNumber;
      const std::uint16_t fp = s->filePhrase[f];
      // Fields labelled with no phrase of this store or with a "nota" phrase count as out of
      // vocabulary.
      fc.truePhrase = (fp == kTuneOov || fp >= s->nPhrases || s->phrases[fp].nota) ? -1 : fp;
      fc.countingMode1 = first->countingMode == 1;
      fc.delay = simulationDelay(first, delayMs);
      fc.paramC = paramC;
      fc.stats = stats;
      fc.list = list;
      walkField(fc, w, levelIndex, garbageIndex, holdOff, holdFrames);
      // decide() has already counted a miss where a wrong phrase was accepted; this adds the
      // fields in which nothing was.
      if (fc.truePhrase >= 0 && !fc.accepted) stats->misses[fc.truePhrase] += 1;
    }
  }
}

// Spreads the group settings over the phrases and runs Frontier_phraseStats. A phrase listed in
// two groups takes the settings of the later one.
void Frontier_phraseStatsFromLists(const TuneStore* const* stores, std::uint16_t storeCount,
                                   const FrontierGroups& groups, const std::uint16_t* levelIndex,
                                   const std::uint16_t* garbageIndex, const std::uint16_t* paramC,
                                   std::uint16_t delayMs, FrontierStats* stats, PointList* list) {
  const std::uint16_t widest = widestPhraseCount(stores, storeCount);
  std::uint16_t* li = DBAllocArray<std::uint16_t>(widest ? widest : 1);
  std::uint16_t* gi = DBAllocArray<std::uint16_t>(widest ? widest : 1);
  std::uint16_t* pc = paramC ? DBAllocArray<std::uint16_t>(widest ? widest : 1) : nullptr;
  for (std::uint16_t p = 0; p < widest; ++p) li[p] = gi[p] = kNoIndex;
  for (std::uint32_t g = 0; g < groups.count; ++g) {
    for (std::int32_t k = 0; k < groups.sizes[g]; ++k) {
      const std::int32_t p = groups.members[g][k];
      if (p < 0 || p >= widest) continue;
      li[p] = levelIndex[g];
      gi[p] = garbageIndex[g];
      if (pc) pc[p] = paramC[g];
    }
  }
  Frontier_phraseStats(stores, storeCount, li, gi, pc, delayMs, stats, list);
  DBFree(li);
  DBFree(gi);
  DBFree(pc);
}

// Recounts a list as if the duration factor were c, then returns the distance of the resulting
// rates from the targets. It relies on all entries of a field standing together in walk order, as
// Frontier_phraseStats adds them.
std::uint64_t Frontier_evalPoint(const TuneStore* const* stores, std::uint16_t storeCount, const PointList& list,
                                 std::uint16_t c, const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr) {
  const TuneStore* first = stores[0];
  const std::uint16_t widest = widestPhraseCount(stores, storeCount);
  auto* totals = DBAllocArray<std::int64_t>(widest ? widest : 1);
  const bool anyHit = (first->flags & kTuneFlagAnyPhraseHit) != 0;
  // Totals start as the number of in-vocabulary fields and lose one per hit, so what remains are
  // the misses: 40 fields with 37 hits leave 3. When any phrase is a hit, one total in slot 0
  // serves all phrases.
  if (anyHit) {
    if (first->nPhrases) totals[0] = first->phrases[0].nInVocabFields;
  } else {
    for (std::uint16_t s = 0; s < storeCount; ++s)
      for (std::uint16_t p = 0; p < stores[s]->nPhrases; ++p) totals[p] += stores[s]->phrases[p].nInVocabFields;
  }
  std::uint32_t falseAccepts = 0;
  bool haveField = false, counted = false;
  std::uint32_t field = 0, windowEnd = 0;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (!haveField || list.field[i] != field) {
      haveField = true;
      field = list.field[i];
      counted = false;
    }
    // The slope is the smallest factor that refuses the detection, so entries at or below c are
    // gone.
    if (c >= list.slope[i]) continue;
    const std::uint16_t phrase = list.phrase[i];
    const TuneStore* s = stores[list.store[i]];
    const bool nota = phrase < s->nPhrases && s->phrases[phrase].nota;
    if (list.truePhrase[i] >= 0) {
      // The first entry that survives c decides the field, as the first accepted detection does in
      // a walk without a list. If it names the wrong phrase the field stays a miss, even if the
      // right one follows.
      if (counted) continue;
      counted = true;
      if (anyHit)
        totals[0] -= 1;
      else if (phrase == list.truePhrase[i])
        totals[phrase] -= 1;
    } else if (first->countingMode == 1) {
      if (counted) continue;
      counted = true;
      if (!nota) falseAccepts += 1;
    } else {
      if (nota) continue;
      // Starts the first window of a field, or a new one when the detection begins after the
      // current window; the stored end includes the delay.
      if (!counted || list.start[i] > windowEnd) {
        counted = true;
        falseAccepts += 1;
        windowEnd = list.end[i];
      }
    }
  }
  auto* misses = DBAllocArray<std::uint32_t>(widest ? widest : 1);
  for (std::uint16_t p = 0; p < widest; ++p) misses[p] = totals[p] > 0 ? satNarrow<std::uint32_t>(totals[p]) : 0;
  Tune_rateScale(stores, storeCount, falseAccepts, misses, fa, fr);
  DBFree(misses);
  DBFree(totals);
  return Frontier_distance2(*fa, *fr, t.fa, t.fr, t.faBound, t.frBound);
}

// Searches for the duration factor with the smallest distance by narrowing an interval around
// three points. The distance may have several dips, so the result can be a local minimum.
std::uint16_t Frontier_scan(const TuneStore* const* stores, std::uint16_t storeCount, const PointList& list,
                            const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr,
                            std::uint64_t* distance) {
  std::uint32_t lo = 65534, hi = 0;
  if (list.count) {
    std::uint32_t smallest = 65535, largest = 0;
    for (std::uint32_t i = 0; i < list.count; ++i) {
      if (list.slope[i] < smallest) smallest = list.slope[i];
      if (list.slope[i] > largest) largest = list.slope[i];
    }
    // One below the smallest slope keeps every detection and one above the largest drops them all,
    // so factors outside this range bring no new outcome. Slopes from 500 to 3000 give the range
    // 499 to 3001.
    lo = smallest == 0 ? 0 : smallest - 1;
    hi = largest == 65535 ? 65535 : largest + 1;
  }
  std::uint32_t a, b;
  // Trial rates go to the scratch variables a and b; the caller's rates are written by the final
  // evaluation of the chosen factor.
  auto value = [&](std::uint32_t c) {
    return Frontier_evalPoint(stores, storeCount, list, static_cast<std::uint16_t>(c), t, &a, &b);
  };
  std::uint32_t mid = (lo + hi) / 2;
  std::uint64_t vLo = value(lo), vMid = value(mid), vHi = value(hi);
  // Each round tries the two quarter points and keeps about half the interval, so 20 rounds are
  // enough for the full 16-bit range.
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t q1 = (lo + mid) / 2, q3 = (mid + hi) / 2;
    const std::uint64_t v1 = value(q1), v3 = value(q3);
    // Nothing beats the middle, so the interval closes in on it from both sides.
    if (!(vLo < vMid || v1 < vMid || v3 < vMid || vHi < vMid)) {
      lo = q1, vLo = v1;
      hi = q3, vHi = v3;
    } else if (v1 < v3 && v1 < vMid && v1 < vHi) {
      hi = mid, vHi = vMid;
      mid = q1, vMid = v1;
    } else {
      lo = mid, vLo = vMid;
      mid = q3, vMid = v3;
    }
  }
  std::uint32_t c = lo;
  std::uint64_t best = vLo;
  if (vMid < best) c = mid, best = vMid;
  if (vHi < best) c = hi, best = vHi;
  *distance = Frontier_evalPoint(stores, storeCount, list, static_cast<std::uint16_t>(c), t, fa, fr);
  return static_cast<std::uint16_t>(c);
}

namespace {

// One evaluated group setting.
struct Evaluator {
  // misses and paramC are the caller's buffers and, like fa and fr, hold the outcome of the latest
  // call only, not of the best one.
  const TuneStore* const* stores;
  std::uint16_t storeCount;
  const FrontierGroups& groups;
  std::uint16_t delayMs;
  const FrontierTargets& t;
  bool keepList;
  std::uint32_t* misses;
  std::uint16_t* paramC;  // [groups], filled with the shared value
  std::uint32_t fa = 0, fr = 0;

  std::uint64_t operator()(const std::uint16_t* li, const std::uint16_t* gi) {
    const TuneStore* first = stores[0];
    const bool durations = (first->flags & kTuneFlagDurations) != 0;
    PointList list{};
    FrontierStats stats{0, misses};
    // paramC is passed as null so that no detection is refused before Frontier_scan has chosen a
    // factor.
    Frontier_phraseStatsFromLists(stores, storeCount, groups, li, gi, nullptr, delayMs, &stats,
                                  (keepList || durations) ? &list : nullptr);
    std::uint16_t c = 0;
    std::uint64_t d;
    if (durations && list.count) {
      c = Frontier_scan(stores, storeCount, list, t, &fa, &fr, &d);
    } else {
      Tune_rateScale(stores, storeCount, stats.falseAccepts, misses, &fa, &fr);
      d = Frontier_distance2(fa, fr, t.fa, t.fr, t.faBound, t.frBound);
    }
    // All groups share the one factor; it is 0 without durations or when nothing was detected.
    for (std::uint32_t g = 0; g < groups.count; ++g) paramC[g] = c;
    PointList_free(&list);
    return d;
  }
};

}  // namespace

// Searches for the group settings nearest to target t: first one setting common to all groups,
// then each group on its own. Returns 0 and leaves the outputs untouched when no setting is
// available to all groups.
int Frontier_build(const TuneStore* const* stores, std::uint16_t storeCount, const FrontierGroups& groups,
                   std::uint16_t* levelIndex, std::uint16_t* garbageIndex, std::uint16_t* paramC,
                   std::uint16_t delayMs, const FrontierTargets& t, std::uint32_t* fa, std::uint32_t* fr,
                   bool keepList) {
  if (!stores || storeCount == 0 || groups.count == 0) return 0;
  const std::uint32_t G = groups.count;
  std::uint32_t levelCount = 65535;
  for (std::uint16_t s = 0; s < storeCount; ++s)
    if (stores[s]->nScoreLevels < levelCount) levelCount = stores[s]->nScoreLevels;
  // Per group: garbage levels every member still has, and per garbage index
  // the score levels every member's record still keeps.
  auto* availGarbage = DBAllocArray<std::uint32_t>(G);
  std::uint32_t widestGarbage = 0;
  for (std::uint32_t g = 0; g < G; ++g) {
    // An empty group gets 0 garbage levels, which leaves the uniform search nothing to try and
    // makes the build fail.
    std::uint32_t n = groups.sizes[g] > 0 ? 65535 : 0;
    for (std::int32_t k = 0; k < groups.sizes[g]; ++k) {
      const std::int32_t p = groups.members[g][k];
      for (std::uint16_t s = 0; s < storeCount; ++s) {
        const TuneStore* st = stores[s];
        // A member that some store lacks also brings its group down to 0. The loop over
        // availGarbage below then never indexes phrases with that member.
        std::uint32_t have = (p >= 0 && p < st->nPhrases) ? st->phrases[p].nGarbageLevels : 0;
        if (have > st->nGarbageLevels) have = st->nGarbageLevels;
        if (have < n) n = have;
      }
    }
    availGarbage[g] = n;
    if (n > widestGarbage) widestGarbage = n;
  }
  auto* availLevels = DBAllocArray<std::uint32_t>(std::uint64_t{G} * (widestGarbage ? widestGarbage : 1));
  for (std::uint32_t g = 0; g < G; ++g) {
    for (std::uint32_t i = 0; i < availGarbage[g]; ++i) {
      std::uint32_t n = levelCount;
      for (std::int32_t k = 0; k < groups.sizes[g]; ++k) {
        const std::int32_t p = groups.members[g][k];
        for (std::uint16_t s = 0; s < storeCount; ++s) {
          const std::uint32_t kept = stores[s]->phrases[p].garbageLevels[i].keptLevels;
          if (kept < n) n = kept;
        }
      }
      availLevels[g * widestGarbage + i] = n;
    }
  }
  // Returns 0 outside a group's range, so callers can test any cell of the shared grid.
  auto avail = [&](std::uint32_t g, std::uint32_t i) -> std::uint32_t {
    return i < availGarbage[g] ? availLevels[g * widestGarbage + i] : 0;
  };
  const std::uint16_t widest = widestPhraseCount(stores, storeCount);
  auto* misses = DBAllocArray<std::uint32_t>(widest ? widest : 1);
  auto* pc = DBAllocArray<std::uint16_t>(G);
  auto* li = DBAllocArray<std::uint16_t>(G);
  auto* gi = DBAllocArray<std::uint16_t>(G);
  Evaluator eval{stores, storeCount, groups, delayMs, t, keepList, misses, pc};

  // Uniform search over settings every group can take.
  std::uint32_t minGarbage = 65535;
  for (std::uint32_t g = 0; g < G; ++g)
    if (availGarbage[g] < minGarbage) minGarbage = availGarbage[g];
  bool found = false;
  std::uint64_t D = 0;
  std::uint16_t bestL = 0, bestG = 0;
  for (std::uint32_t i = 0; i < minGarbage; ++i) {
    std::uint32_t minLevels = 65535;
    for (std::uint32_t g = 0; g < G; ++g)
      if (avail(g, i) < minLevels) minLevels = avail(g, i);
    // Level j and garbage index i are tried for all groups at once, so j has to be available to
    // the group with the fewest kept levels.
    for (std::uint32_t j = 0; j < minLevels; ++j) {
      for (std::uint32_t g = 0; g < G; ++g) li[g] = static_cast<std::uint16_t>(j), gi[g] = static_cast<std::uint16_t>(i);
      const std::uint64_t d = eval(li, gi);
      // Among equal distances the first setting tried is kept.
      if (!found || d < D) {
        found = true;
        D = d;
        bestL = static_cast<std::uint16_t>(j);
        bestG = static_cast<std::uint16_t>(i);
      }
    }
  }
  if (found) {
    for (std::uint32_t g = 0; g < G; ++g) li[g] = bestL, gi[g] = bestG;
    // Local search: one group at a time over its grid, flooding from accepted cells.
    const std::uint32_t cells = levelCount * widestGarbage;
    auto* grid = DBAllocArray<std::uint8_t>(cells ? cells : 1);
    // Repeats over all groups until a full pass improves nothing. It ends because D is an integer
    // that falls with each improvement.
    for (bool improved = true; improved;) {
      improved = false;
      for (std::uint32_t g = 0; g < G; ++g) {
        std::memset(grid, 0, cells ? cells : 1);
        const std::uint16_t curL = li[g], curG = gi[g];
        grid[curL * widestGarbage + curG] = 1;
        std::uint16_t keepL = curL, keepG = curG;
        std::uint32_t l, b;
        while (Frontier_nextNeighbour(grid, levelCount, widestGarbage, &l, &b)) {
          // Cells outside this group's range are refused before they are evaluated, so no invalid
          // index reaches the result.
          if (b >= availGarbage[g] || l >= avail(g, b)) {
            grid[l * widestGarbage + b] = 2;
            continue;
          }
          li[g] = static_cast<std::uint16_t>(l);
          gi[g] = static_cast<std::uint16_t>(b);
          const std::uint64_t d = eval(li, gi);
          // The flood may pass through cells up to a quarter worse than the best, which lets it
          // cross a small rise. With D = 400 a distance of 500 is still accepted and 501 is not.
          if (d > D + D / 4) {
            grid[l * widestGarbage + b] = 2;
          } else if (d < D) {
            // The lower D applies to the following cells at once and narrows the tolerance.
            D = d;
            keepL = static_cast<std::uint16_t>(l);
            keepG = static_cast<std::uint16_t>(b);
            improved = true;
          }
        }
        // li and gi hold the last cell tried, so the best one must be put back before the next
        // group is searched.
        li[g] = keepL;
        gi[g] = keepG;
      }
    }
    DBFree(grid);
    // Evaluates the final setting again because eval and pc still hold the values of the last
    // trial.
    eval(li, gi);
    for (std::uint32_t g = 0; g < G; ++g) {
      levelIndex[g] = li[g];
      garbageIndex[g] = gi[g];
      if (paramC) paramC[g] = pc[g];
    }
    *fa = eval.fa;
    *fr = eval.fr;
  }
  DBFree(availGarbage);
  DBFree(availLevels);
  DBFree(misses);
  DBFree(pc);
  DBFree(li);
  DBFree(gi);
  return found ? 1 : 0;
}

void Frontier_target(std::uint32_t k, std::uint32_t n, std::uint32_t faBound, std::uint32_t frBound,
                     std::uint32_t* fa, std::uint32_t* fr) {
  *fa = *fr = 0;
  // One point has both targets 0 (and nothing to spread over).
  if (n < 2) return;
  // The middle point aims at zero for both rates. Before it the false-reject target falls from its
  // bound, after it the false-accept target rises to its own. With n = 5 and bounds of 100 and 200
  // for false accepts and rejects, the pairs are (0, 200), (0, 100), (0, 0), (50, 0) and (100, 0).
  const std::uint32_t h = (n - 1) / 2;
  if (k <= h)
    *fr = satNarrow<std::uint32_t>(std::uint64_t{h - k} * 2 * frBound / (n - 1));
  else
    *fa = satNarrow<std::uint32_t>(std::uint64_t{k - h} * 2 * faBound / (n - 1));
}

int Tune_optimize(TuneProgress progress, const TuneStore* const* stores, std::uint16_t storeCount,
                  const FrontierGroups& groups, std::uint32_t faBound, std::uint32_t frBound, std::uint16_t delayMs,
                  std::uint8_t extraStatistics, std::uint16_t* resultCount, TuneResult** results,
                  std::uint16_t pointIndex, std::uint16_t pointCount, ErrorStatus* status) {
  const std::uint32_t n = pointCount == kFrontierAllPoints ? kFrontierDefaultPoints : pointCount;
  // An odd count gives the frontier a middle point, as Frontier_target expects.
  if (n % 2 == 0) return ErrorStatus_set(status, kTuneStatusParameter, "# of frontier points must be odd"), 0;
  ErrorStatus_clear(status);
  if (!stores || storeCount == 0 || !resultCount || !results || groups.count == 0)
    return ErrorStatus_set(status, kTuneStatusParameter, "no stores or groups"), 0;
  // A store recorded only up to a lower false-accept rate than the bound is refused, unless it
  // carries kTuneFlagMemoryLimit.
  for (std::uint16_t s = 0; s < storeCount; ++s)
    if (!(stores[s]->flags & kTuneFlagMemoryLimit) && std::int64_t{stores[s]->maxFaRate} < std::int64_t{faBound})
      return ErrorStatus_set(status, kTuneStatusMaxFa, "%s", ""), 0;
  if (pointIndex != kFrontierAllPoints && pointIndex >= n)
    return ErrorStatus_set(status, kTuneStatusParameter, "frontier point %u of %u", pointIndex, n), 0;
  const std::uint32_t G = groups.count;
  struct Point {
    bool computed, kept, valid;
    std::uint32_t fa, fr;
    std::uint16_t *li, *gi, *pc;
  };
  // When one point is requested the others are never filled in, yet their kept flags are read and
  // their pointers freed below, so this array has to start zeroed.
  auto* pts = DBAllocArray<Point>(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    if (pointIndex != kFrontierAllPoints && k != pointIndex) continue;
    FrontierTargets t{0, 0, faBound, frBound};
    Frontier_target(k, n, faBound, frBound, &t.fa, &t.fr);
    Point& p = pts[k];
    p.li = DBAllocArray<std::uint16_t>(G);
    p.gi = DBAllocArray<std::uint16_t>(G);
    p.pc = DBAllocArray<std::uint16_t>(G);
    p.computed = true;
    p.valid = Frontier_build(stores, storeCount, groups, p.li, p.gi, p.pc, delayMs, t, &p.fa, &p.fr,
                             extraStatistics != 0) != 0;
    p.kept = p.valid;
    // Called for each computed point, including one for which Frontier_build found no setting.
    if (progress)
      progress(stores[0], static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(n), p.fa, p.fr, 0, 0, p.li, p.gi,
               p.pc);
  }
  // Drops a point when another kept one is at least as good in both rates. Flags are cleared
  // during the loop, so of several equal points the last survives instead of all of them removing
  // each other.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!pts[i].kept) continue;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (j == i || !pts[j].kept) continue;
      if (pts[j].fa * 1000u <= pts[i].fa * 1000u && pts[j].fr * 1000u <= pts[i].fr * 1000u) {
        pts[i].kept = false;
        break;
      }
    }
  }
  // Kept points by strictly increasing FA.
  auto* order = DBAllocArray<std::uint32_t>(n);
  std::uint32_t count = 0;
  bool havePrev = false;
  std::uint32_t prev = 0;
  for (;;) {
    // n stands for "none found". Each pass picks the smallest false-accept rate above the previous
    // one, so rates of 30, 10 and 20 come out as 10, 20 and 30.
    std::uint32_t pick = n;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!pts[i].kept || (havePrev && pts[i].fa <= prev)) continue;
      if (pick == n || pts[i].fa < pts[pick].fa) pick = i;
    }
    if (pick == n) break;
    order[count++] = pick;
    prev = pts[pick].fa;
    havePrev = true;
  }
  const TuneStore* first = stores[0];
  const std::uint16_t phrases = first->nPhrases;
  // The caller owns the results and releases them with Tune_freeResults. If no point was kept the
  // array is null and the count 0, and the function still returns 1.
  auto* out = count ? DBAllocArray<TuneResult>(count) : nullptr;
  for (std::uint32_t r = 0; r < count; ++r) {
    const Point& p = pts[order[r]];
    TuneResult& res = out[r];
    res.paramA = DBAllocArray<std::int16_t>(phrases ? phrases : 1);
    res.paramB = DBAllocArray<std::uint16_t>(phrases ? phrases : 1);
    res.paramC = DBAllocArray<std::uint16_t>(phrases ? phrases : 1);
    // Phrases outside every group keep the first score level and the first garbage value.
    for (std::uint16_t q = 0; q < phrases; ++q) {
      res.paramA[q] = first->scoreLevels[0];
      res.paramB[q] = first->garbageValues[0];
    }
    for (std::uint32_t g = 0; g < G; ++g) {
      for (std::int32_t k = 0; k < groups.sizes[g]; ++k) {
        const std::int32_t q = groups.members[g][k];
        if (q < 0 || q >= phrases) continue;
        // The search worked on indices; the results carry the level values of the first store.
        res.paramA[q] = first->scoreLevels[p.li[g]];
        res.paramB[q] = first->garbageValues[p.gi[g]];
        res.paramC[q] = (first->flags & kTuneFlagDurations) ? p.pc[g] : 0;
      }
    }
    res.fa = p.fa;
    res.fr = p.fr;
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    DBFree(pts[k].li);
    DBFree(pts[k].gi);
    DBFree(pts[k].pc);
  }
  DBFree(pts);
  DBFree(order);
  *results = out;
  *resultCount = static_cast<std::uint16_t>(count);
  return 1;
}

}  // namespace kvr
