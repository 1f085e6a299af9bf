#include "recog/fastsearch.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "recog/fastsearch_pass.h"

namespace kvr {

namespace {

constexpr std::uint16_t kLevelAll = kLevelModelNodes | kLevelModels | kLevelStates;

template <class T>
T* allocOrNull(std::uint64_t n) {
  return n ? DBAllocArray<T>(n) : nullptr;
}

std::int16_t clampScore(std::int64_t v) { return satSym16(v); }

struct LinkList {
  const std::uint32_t* at;
  std::uint32_t count;
};

// Listed predecessors of s (none when the predecessor is implicit).
LinkList listedPredecessors(const searchfC* c, std::uint32_t s) {
  if (c->statePredCount[s] == kImplicitNeighbour) return {nullptr, 0};
  return {c->links + (c->stateLinks[s] & kLinkOffsetMask), c->statePredCount[s]};
}

LinkList listedSuccessors(const searchfC* c, std::uint32_t s) {
  LinkList l{nullptr, 0};
  l.count = searchListedSuccessors(c, s, &l.at);
  return l;
}

const usearch_amodel& amodelOf(const FastSearch* d, std::uint32_t s) {
  return d->search->amodels[d->search->stateAmodel[s]];
}

bool isSpotting(const FastSearch* d) { return d->entryScores != nullptr; }
bool isRecurrent(const FastSearch* d, std::uint32_t s) { return s < d->search->recurrentCount; }
bool tracking(const FastSearch* d) { return (d->modeFlags & kModeTracking) != 0; }

// Back-pointers in 32-bit terms, whichever width the arrays have now
// (allocation may widen them in the middle of a frame).
std::uint32_t savedBackPointer(const FastSearch* d, std::uint32_t r) {
  return d->savedBackPointers16 ? historyLinkFromShort(d->savedBackPointers16[r]) : d->savedBackPointers32[r];
}

void setBackPointer(FastSearch* d, std::uint32_t s, std::uint32_t v) {
  if (d->backPointers16) {
    d->backPointers16[s] = static_cast<std::uint16_t>(v < kHistoryNone16 ? v : kHistoryNone16);
  } else {
    d->backPointers32[s] = v;
  }
}

void setSavedBackPointer(FastSearch* d, std::uint32_t r, std::uint32_t v) {
  if (d->savedBackPointers16) {
    d->savedBackPointers16[r] = static_cast<std::uint16_t>(v < kHistoryNone16 ? v : kHistoryNone16);
  } else {
    d->savedBackPointers32[r] = v;
  }
}

// The decoder's back-pointer arrays, for widening and collection.
struct DecoderRoots {
  BackPointerSlot slots[2];
  std::uint32_t nodes[2];
  HistoryRoots roots;
  explicit DecoderRoots(FastSearch* d)
      : slots{{&d->backPointers16, &d->backPointers32, d->search->stateCount},
              {&d->savedBackPointers16, &d->savedBackPointers32, d->search->recurrentCount}},
        nodes{d->frameStartNode, d->pendingCountdown ? d->pendingBack : kHistoryNone32},
        roots{slots, 2, nodes, 2} {}
  DecoderRoots(const DecoderRoots&) = delete;
};

void widenHistory(FastSearch* d) {
  const DecoderRoots r(d);
  HistoryA_widenKeeping(d->history, r.roots);
}

void freeExitPending(FastSearch* d) {
  if (!d->exitWord) return;
  for (std::uint32_t i = 0; i < d->search->exitCount; ++i) {
    freeAlignmentLevel(d->exitWord[i]);
    freeAlignmentLevel(d->exitPhone[i]);
    freeAlignmentLevel(d->exitModel[i]);
    d->exitWord[i] = d->exitPhone[i] = d->exitModel[i] = nullptr;
    d->exitCountdown[i] = 0;
  }
}

void freeTracking(FastSearch* d) {
  freeExitPending(d);
  DBFreeAndNull(d->trackSums);
  DBFreeAndNull(d->trackCounts);
  DBFreeAndNull(d->savedTrackSums);
  DBFreeAndNull(d->savedTrackCounts);
  DBFreeAndNull(d->exitCountdown);
  DBFreeAndNull(d->exitWord);
  DBFreeAndNull(d->exitPhone);
  DBFreeAndNull(d->exitModel);
}

void allocTracking(FastSearch* d) {
  const searchfC* c = d->search;
  d->trackSums = allocOrNull<double>(c->stateCount);
  d->trackCounts = allocOrNull<std::uint16_t>(c->stateCount);
  d->savedTrackSums = allocOrNull<double>(c->recurrentCount);
  d->savedTrackCounts = allocOrNull<std::uint16_t>(c->recurrentCount);
  d->exitCountdown = allocOrNull<std::uint16_t>(c->exitCount);
  d->exitWord = allocOrNull<alignTrace*>(c->exitCount);
  d->exitPhone = allocOrNull<alignTrace*>(c->exitCount);
  d->exitModel = allocOrNull<alignTrace*>(c->exitCount);
}

void freeFrameArrays(FastSearch* d) {
  DBFreeAndNull(d->frameGarbage);
  DBFreeAndNull(d->cumulative);
  d->frameCapacity = 0;
}

// Makes room for per-frame entry `frame`.
void ensureFrameCapacity(FastSearch* d, std::uint32_t frame) {
  if (frame < static_cast<std::uint32_t>(d->frameCapacity)) return;
  const std::uint32_t step = d->growthStep > 0 ? static_cast<std::uint32_t>(d->growthStep) : 1;
  std::uint32_t capacity = static_cast<std::uint32_t>(d->frameCapacity);
  while (capacity <= frame) capacity += step;
  d->frameGarbage = static_cast<std::int16_t*>(DBRealloc(d->frameGarbage, std::uint64_t{capacity} * sizeof(std::int16_t)));
  d->cumulative = static_cast<std::uint32_t*>(DBRealloc(d->cumulative, std::uint64_t{capacity} * sizeof(std::uint32_t)));
  for (std::uint32_t i = static_cast<std::uint32_t>(d->frameCapacity); i < capacity; ++i) {
    d->frameGarbage[i] = 0;
    d->cumulative[i] = 0;
  }
  d->frameCapacity = static_cast<std::int32_t>(capacity);
}

// The model of the first names object's always-kept unit (its default
// phone's middle model), or -1 without one.
std::int32_t keptUnitModel(const FastSearch* d) {
  if (!isSpotting(d) || d->search->netCount == 0 || !d->names || !d->names[0]) return -1;
  const nn_descript3* n = d->names[0];
  if (n->defaultPhone >= n->nPhones || !n->phones) return -1;
  const std::uint16_t m = n->phones[n->defaultPhone].midModel;
  return m == kNoModel ? -1 : m;
}

// Early-decision bias: how far a state's score typically lies below what
// the path through it reaches at its exit, from the average depth of the
// paths into it, their average entry score and the average length left.
void computeBias(FastSearch* d) {
  const searchfC* c = d->search;
  const std::uint32_t S = c->stateCount;
  DBFreeAndNull(d->bias);
  if (S == 0) return;
  double* depth = DBAllocArray<double>(S);
  double* entry = DBAllocArray<double>(S);
  double* remain = DBAllocArray<double>(S);
  double* entryScore = DBAllocArray<double>(S);
  std::uint8_t* isEntry = DBAllocArray<std::uint8_t>(S);
  std::uint8_t* isExit = DBAllocArray<std::uint8_t>(S);
  for (std::uint32_t i = 0; i < c->entryCount; ++i) {
    const std::uint32_t e = c->entryStates[i];
    isEntry[e] = 1;
    entryScore[e] = d->entryScores ? d->entryScores[i] : 0;
  }
  for (std::uint32_t i = 0; i < c->exitCount; ++i) isExit[c->exitStates[i]] = 1;

  for (std::uint32_t s = S; s-- > 0;) {
    if (c->statePredCount[s] == kImplicitNeighbour) {
      if (isEntry[s]) {
        depth[s] = depth[s + 1] * 0.5 + 1.0;
        entry[s] = (entryScore[s] + entry[s + 1]) * 0.5;
      } else {
        depth[s] = depth[s + 1] + 1.0;
        entry[s] = entry[s + 1];
      }
      continue;
    }
    const LinkList preds = listedPredecessors(c, s);
    double sumDepth = 0, sumEntry = 0;
    std::uint32_t n = preds.count;
    for (std::uint32_t k = 0; k < preds.count; ++k) {
      sumDepth += depth[preds.at[k]];
      sumEntry += entry[preds.at[k]];
    }
    if (isEntry[s]) {
      ++n;
      sumEntry += entryScore[s];
    }
    // A state that nothing reaches gets depth 1 and entry score 0.
    depth[s] = 1.0 + (n ? sumDepth / n : 0.0);
    entry[s] = n ? sumEntry / n : 0.0;
  }

  for (std::uint32_t s = 0; s < S; ++s) {
    if (c->stateSuccCount[s] == kImplicitNeighbour) {
      remain[s] = isExit[s] ? remain[s - 1] * 0.5 + 1.0 : remain[s - 1] + 1.0;
      continue;
    }
    const LinkList succs = listedSuccessors(c, s);
    double sum = 0;
    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k < succs.count; ++k) {
      if (succs.at[k] >= S) continue;
      sum += remain[succs.at[k]];
      ++n;
    }
    if (isExit[s]) ++n;
    remain[s] = 1.0 + (n ? sum / n : 0.0);
  }

  d->bias = DBAllocArray<std::int16_t>(S);
  for (std::uint32_t s = 0; s < S; ++s) {
    const double a = depth[s] - 1.0, b = remain[s] - 1.0, e = entry[s];
    double v = 0.0;
    if (a == 0.0 && b == 0.0) {
      v = 0.0;
    } else if (a < 12.0) {
      v = -10.0 * (12.0 - a) - b * e / (a + b);
    } else {
      v = -e * b / (a + b);
    }
    d->bias[s] = satTrunc<std::int16_t>(v);
  }
  DBFree(depth);
  DBFree(entry);
  DBFree(remain);
  DBFree(entryScore);
  DBFree(isEntry);
  DBFree(isExit);
}

// Frame renumbering: frames are 16-bit, so after 65534 frames everything
// still referenced moves down and the offset takes up the difference. The
// shift is the lowest frame still in use, at least 32767 (older frames
// collapse to 0) and at most the frame counter itself, so that absolute
// frames (frame + offset) continue without a jump.
void renumber(FastSearch* d) {
  const searchfC* c = d->search;
  // The nodes the states reach count, and of the pending path the frame its
  // reported words would start at; the collection keeps both.
  std::uint16_t reached = 65535;
  {
    const DecoderRoots r(d);
    HistoryA_collect(d->history, r.roots, &reached);
  }
  std::uint32_t lowest = reached;
  for (std::uint32_t s = 0; s < c->stateCount; ++s) {
    if (d->entryFrames[s] != kStateInactive && d->entryFrames[s] < lowest) lowest = d->entryFrames[s];
  }
  if (d->pendingCountdown) {
    const std::uint16_t start = HistoryA_earliestFrameOfLevel(d->history, d->pendingBack, kAlignWord);
    if (start < lowest) lowest = start;
  }
  std::uint32_t shift = lowest < 32767 ? 32767 : lowest;
  if (shift > d->frame) shift = d->frame;

  auto moved = [shift](std::uint16_t f) -> std::uint16_t {
    if (f == kStateInactive) return f;
    return f > shift ? static_cast<std::uint16_t>(f - shift) : 0;
  };
  for (std::uint32_t s = 0; s < c->stateCount; ++s) d->entryFrames[s] = moved(d->entryFrames[s]);
  for (std::uint32_t r = 0; r < c->recurrentCount; ++r) d->savedEntryFrames[r] = moved(d->savedEntryFrames[r]);
  HistoryA_shiftFrames(d->history, shift);
  d->pendingFrame = moved(d->pendingFrame);
  if (d->exitWord) {
    for (std::uint32_t i = 0; i < c->exitCount; ++i) {
      shiftAlignmentFrames(d->exitWord[i], shift);
      shiftAlignmentFrames(d->exitPhone[i], shift);
      shiftAlignmentFrames(d->exitModel[i], shift);
    }
  }
  // The per-frame arrays are indexed by frame: move them with the frames so
  // a later traceback reads the values of its own frames.
  if (d->frameGarbage && static_cast<std::uint32_t>(d->frameCapacity) > shift) {
    const std::uint32_t kept = static_cast<std::uint32_t>(d->frameCapacity) - shift;
    std::memmove(d->frameGarbage, d->frameGarbage + shift, kept * sizeof(std::int16_t));
    std::memmove(d->cumulative, d->cumulative + shift, kept * sizeof(std::uint32_t));
  }
  d->frameOffset += shift;
  d->frame = static_cast<std::uint16_t>(d->frame - shift);
}

void trackFrame(FastSearch* d, std::uint32_t s, std::int16_t modelScore, double* sum, std::uint16_t* count) {
  if (!tracking(d) || !(d->search->stateLinks[s] & kLinkOutsidePhones)) return;
  *sum += std::exp(modelScore / 1024.0);
  if (*count < 65535) ++*count;
}

}  // namespace

std::int16_t adaptBeam(std::int16_t currentBeam, std::int16_t configuredBeam, std::uint32_t active,
                       std::uint32_t stateCount, std::uint16_t activeTarget) {
  const std::int64_t target = (std::int64_t{stateCount} * activeTarget) >> 12;
  const std::int64_t ratio = ((std::int64_t{active} << 12) / (target > 1 ? target : 1)) >> 8;  // 16: on target
  const std::int64_t b = currentBeam;
  std::int64_t next;
  if (ratio > 80) {
    next = b / 2;
  } else if (ratio > 32) {
    next = (b * 3277) >> 12;  // x 0.8
  } else if (ratio > 20) {
    next = (b * 3686) >> 12;  // x 0.9
  } else if (ratio > 16) {
    next = ((b * 131072) / (ratio + 16)) >> 12;  // x 32 / (ratio + 16)
  } else if (ratio < 3) {
    next = 2 * b;
  } else if (ratio < 8) {
    next = (5 * b) >> 2;
  } else if (ratio < 13) {
    next = (b * 4506) >> 12;  // x 1.1
  } else if (ratio < 16) {
    next = b / 2 + (((b * 32768) / ratio) >> 12);  // x (1/2 + 8 / ratio)
  } else {
    next = b;
  }
  if (next <= 79) return 80;
  return static_cast<std::int16_t>(next < configuredBeam ? next : configuredBeam);
}

void FastSearch_freePending(FastSearch* d) {
  d->pendingCountdown = 0;
  d->pendingBack = kHistoryNone32;
}

std::uint32_t FastSearch_allocNode(FastSearch* d, std::uint16_t label, std::uint16_t frame,
                                   std::uint32_t predecessor, std::int16_t score, std::uint8_t level) {
  const std::uint32_t node = HistoryA_takeListed(d->history, label, frame, predecessor, score, level);
  if (node != kHistoryNone32) return node;
  const DecoderRoots r(d);
  return HistoryA_takeNode(d->history, label, frame, predecessor, score, level, r.roots);
}

std::uint32_t FastSearch_backPointer(const FastSearch* d, std::uint32_t s) {
  return d->backPointers16 ? historyLinkFromShort(d->backPointers16[s]) : d->backPointers32[s];
}

void FastSearch_clearState(FastSearch* d, std::uint32_t s, std::uint16_t f, std::int16_t x) {
  d->scores[s] = kNoToken;
  if (d->trackSums) {
    d->trackSums[s] = 0;
    d->trackCounts[s] = 0;
  }
  if (!isRecurrent(d, s)) {
    d->entryFrames[s] = f;
    setBackPointer(d, s, kHistoryNone32);
    return;
  }
  d->savedEntryFrames[s] = f;
  d->savedScores[s] = x;
  if (d->savedTrackSums) {
    d->savedTrackSums[s] = 0;
    d->savedTrackCounts[s] = 0;
  }
  setSavedBackPointer(d, s, kHistoryNone32);
}

void FastSearch_clearSuccessors(FastSearch* d, std::uint32_t s, std::uint16_t f, std::int16_t x) {
  const searchfC* c = d->search;
  if (c->stateSuccCount[s] == kImplicitNeighbour) {
    if (s > 0 && d->entryFrames[s - 1] == kStateInactive) FastSearch_clearState(d, s - 1, f, x);
    return;
  }
  const LinkList succs = listedSuccessors(c, s);
  for (std::uint32_t k = 0; k < succs.count; ++k) {
    const std::uint32_t t = succs.at[k];
    if (t < c->stateCount && d->entryFrames[t] == kStateInactive) FastSearch_clearState(d, t, f, x);
  }
}

namespace {

enum class NamesCheck : std::uint8_t { kMismatch, kKeep, kNoCheck };

// The search binds only to the model it was built for: every slot up to the
// first kNoNamesCheck must hold the signature of its names object. kNoCheck
// when such a slot ends the check (the decoder then keeps no names), kKeep
// when every slot matched. Construction logs a mismatch.
NamesCheck checkNames(const searchfC* search, const nn_descript3* const* names, bool log) {
  for (std::uint32_t i = 0; i < search->netCount; ++i) {
    const std::uint32_t stored = search->namesCrcs[i];
    if (stored == kNoNamesCheck) return NamesCheck::kNoCheck;
    const nn_descript3* n = names ? names[i] : nullptr;
    if (!n) {
      if (log) {
        plat_logPrint(kLogInfo, kLogTag, "CRC = %u but names = NULL\n", stored);
        plat_logPrint(kLogInfo, kLogTag, "CRC mismatch!\n");
      }
      return NamesCheck::kMismatch;
    }
    const std::uint32_t computed = Descript3_crc(n);
    if (computed != stored) {
      if (log) {
        plat_logPrint(kLogInfo, kLogTag, "%u != %u\n", stored, computed);
        plat_logPrint(kLogInfo, kLogTag, "CRC mismatch!\n");
      }
      return NamesCheck::kMismatch;
    }
  }
  return NamesCheck::kKeep;
}

}  // namespace

bool FastSearch_namesFit(const FastSearch* d, const nn_descript3* const* names) {
  return checkNames(d->search, names, false) != NamesCheck::kMismatch;
}

bool FastSearch_useNames(FastSearch* d, const nn_descript3* const* names) {
  const NamesCheck check = checkNames(d->search, names, false);
  if (check == NamesCheck::kMismatch) return false;
  for (std::uint32_t i = 0; i < d->search->netCount; ++i) d->names[i] = check == NamesCheck::kKeep ? names[i] : nullptr;
  return true;
}

FastSearch* initFastSearch(const searchfC* search, const nn_descript3* const* names, std::uint16_t levelBits,
                           std::uint8_t frameSkip, std::uint16_t delay, float activeTarget, float beam,
                           float absBeam, float earlyLeaveFactor, float overstayFactor) {
  if (!search) return nullptr;
  const NamesCheck check = checkNames(search, names, true);
  if (check == NamesCheck::kMismatch) return nullptr;
  const bool keepNames = check == NamesCheck::kKeep;

  std::uint16_t bits = levelBits;
  if (search->exitWeightCount) bits |= kLevelPhones;
  if (delay == kDelayEarlyDecision) bits |= kLevelStates;
  if (bits & (kLevelModels | kLevelStates)) bits |= kLevelModelNodes;
  if (bits & kLevelStates) {
    bits |= kLevelAll;
    // Early decision records states as 16-bit labels.
    if (search->stateCount >= 65536) return nullptr;
  }

  const std::uint32_t S = search->stateCount, R = search->recurrentCount;
  auto* d = DBNew<FastSearch>();
  d->search = search;
  d->names = allocOrNull<const nn_descript3*>(search->netCount);
  if (keepNames && names) {
    for (std::uint32_t i = 0; i < search->netCount; ++i) d->names[i] = names[i];
  }
  d->modeFlags = static_cast<std::uint16_t>(search->flags & ~kModeTracking);
  d->activeTarget = satRound<std::uint16_t>(4096.0 * activeTarget);
  d->beam = sat16(scale32(beam));
  d->absFloor = sat16(-std::int64_t{scale32(absBeam)});
  d->earlyLeavePenalty = sat16(log32(earlyLeaveFactor));
  d->overstayPenalty = sat16(log32(overstayFactor));
  d->levelBits = bits;
  d->growthStep = 100;
  d->frameSkip = frameSkip;

  d->savedScores = allocOrNull<std::int16_t>(R);
  d->scores = allocOrNull<std::int16_t>(S);
  d->entryFrames = allocOrNull<std::uint16_t>(S);
  d->savedEntryFrames = allocOrNull<std::uint16_t>(R);
  const bool longHistory = (bits & (kLevelPhones | kLevelModels)) != 0;
  if (longHistory) {
    d->backPointers32 = allocOrNull<std::uint32_t>(S);
    d->savedBackPointers32 = allocOrNull<std::uint32_t>(R);
  } else {
    d->backPointers16 = allocOrNull<std::uint16_t>(S);
    d->savedBackPointers16 = allocOrNull<std::uint16_t>(R);
  }
  d->history = createHistoryA(100, 100, longHistory ? 0 : 1);
  d->frameStartNode = kHistoryNone32;
  d->pendingBack = kHistoryNone32;
  d->needed = allocOrNull<std::uint8_t>(search->modelCount);
  d->modelScores = allocOrNull<std::int16_t>(search->modelCount);
  if (search->entryScoreCount && search->entryScores) {
    d->entryScores = DBAllocArray<std::int16_t>(search->entryScoreCount);
    std::memcpy(d->entryScores, search->entryScores, search->entryScoreCount * sizeof(std::int16_t));
  }
  d->holdOff = allocOrNull<std::uint32_t>(search->wordCount);
  std::uint32_t forms = 0;
  d->firstPass = fastSearchFirstPassForms(&forms)[forms - 1].run;

  FastSearch_configure(d, 1, (search->flags & kModeTracking) ? 1 : 0, 0);
  FastSearch_reset(d, 0);
  FastSearch_configure(d, 2, 0, delay);
  return d;
}

void destroyFastSearch(FastSearch* d) {
  if (!d) return;
  freeTracking(d);
  FastSearch_freePending(d);
  freeFrameArrays(d);
  destroyHistoryA(d->history);
  DBFree(d->names);
  DBFree(d->savedScores);
  DBFree(d->scores);
  DBFree(d->entryFrames);
  DBFree(d->savedEntryFrames);
  DBFree(d->backPointers16);
  DBFree(d->savedBackPointers16);
  DBFree(d->backPointers32);
  DBFree(d->savedBackPointers32);
  DBFree(d->needed);
  DBFree(d->modelScores);
  DBFree(d->entryScores);
  DBFree(d->holdOff);
  DBFree(d->bias);
  Descript3_destroy(d->ownedNames);
  DBFree(d);
}

void FastSearch_reset(FastSearch* d, std::uint64_t release) {
  if (!d) return;
  const searchfC* c = d->search;
  const std::uint32_t S = c->stateCount, R = c->recurrentCount;
  d->activeStateFrames = 0;
  d->maxActiveStates = 0;
  for (std::int32_t& v : d->stats) v = 0;
  d->spareA = 0;
  d->spareB = 65535;
  FastSearch_freePending(d);
  d->frameStartNode = kHistoryNone32;
  HistoryA_reset(d->history, release ? 1 : 0);
  if (release) freeFrameArrays(d);
  if (d->needed) std::memset(d->needed, 0, c->modelCount);

  for (std::uint32_t s = 0; s < S; ++s) {
    d->entryFrames[s] = kStateInactive;
    d->scores[s] = kNoToken;
    setBackPointer(d, s, kHistoryNone32);
  }
  for (std::uint32_t r = 0; r < R; ++r) {
    d->savedEntryFrames[r] = kStateInactive;
    d->savedScores[r] = kNoToken;
    setSavedBackPointer(d, r, kHistoryNone32);
  }
  if (d->trackSums) {
    for (std::uint32_t s = 0; s < S; ++s) d->trackSums[s] = 0, d->trackCounts[s] = 0;
    for (std::uint32_t r = 0; r < R; ++r) d->savedTrackSums[r] = 0, d->savedTrackCounts[r] = 0;
  }

  const bool spotting = isSpotting(d);
  std::uint32_t start = kHistoryNone32;
  if (spotting && c->entryCount) start = FastSearch_allocNode(d, kNoLabel, 0, kHistoryNone32, 0, kAlignWord);
  for (std::uint32_t i = 0; i < c->entryCount; ++i) {
    const std::uint32_t e = c->entryStates[i];
    d->entryFrames[e] = 0;
    d->scores[e] = spotting ? kNoToken : 0;
    if (d->trackSums) d->trackSums[e] = 0, d->trackCounts[e] = 0;
    if (isRecurrent(d, e)) {
      d->savedScores[e] = kNoToken;
      if (d->savedTrackSums) d->savedTrackSums[e] = 0, d->savedTrackCounts[e] = 0;
    }
    setBackPointer(d, e, start);
    FastSearch_clearSuccessors(d, e, 1, kNoToken);
  }
  for (std::uint32_t s = 0; s < S; ++s) {
    if (d->entryFrames[s] != kStateInactive) d->needed[amodelOf(d, s).model] = 1;
  }
  d->currentBeam = d->beam;
  d->frameBest = kNoToken;
  d->frame = 0;
  d->frameOffset = 0;
  if (!spotting && !d->frameGarbage) ensureFrameCapacity(d, 0);
  FastSearch_freePending(d);
  if (d->holdOff) std::memset(d->holdOff, 0, std::uint64_t{c->wordCount} * sizeof(std::uint32_t));
  freeExitPending(d);
}

int FastSearch_configure(FastSearch* d, std::uint16_t keys, std::uint8_t value, std::uint16_t delay) {
  if (!d) return 0;
  const searchfC* c = d->search;
  int ok = 1;
  if (keys & 1) {
    if (value) {
      if (!(c->flags & kModeTracking)) {
        ok = 0;  // the search carries no phone marks
      } else {
        if (!tracking(d)) allocTracking(d);
        d->modeFlags |= kModeTracking;
      }
    } else {
      if (tracking(d)) freeTracking(d);
      d->modeFlags &= static_cast<std::uint16_t>(~kModeTracking);
    }
  }
  if (keys & 2) {
    if (delay == kDelayEarlyDecision) {
      if (d->delay != kDelayEarlyDecision) {
        if (c->stateCount > 65535) return 0;
        d->levelBits |= kLevelAll;
        widenHistory(d);
        computeBias(d);
        d->delay = kDelayEarlyDecision;
      }
    } else {
      if (d->delay == kDelayEarlyDecision) DBFreeAndNull(d->bias);
      if (delay < kDelayEarlyDecision) {
        // At most 65533 frames: the two values above have meanings of their own.
        const double frames = std::floor(delay / static_cast<double>(c->framePeriod));
        d->delay = satTrunc<std::uint16_t>(frames > 65533.0 ? 65533.0 : frames);
      } else {
        d->delay = kDelayHoldOff;
      }
    }
  }
  return ok;
}

std::int32_t FastSearch_sumFrameScores(const FastSearch* d, std::uint16_t from, std::uint16_t to) {
  if (!d || !d->frameGarbage || from >= to || from >= d->frame) return 0;
  std::uint32_t end = to < d->frame ? to : d->frame;
  if (end > static_cast<std::uint32_t>(d->frameCapacity)) end = static_cast<std::uint32_t>(d->frameCapacity);
  std::int32_t sum = 0;
  for (std::uint32_t f = from; f < end; ++f) sum += d->frameGarbage[f];
  return sum;
}

namespace {

// One start node per frame, shared by every token that enters frame f.
std::uint32_t frameStart(FastSearch* d, std::uint16_t f) {
  if (d->frameStartNode == kHistoryNone32)
    d->frameStartNode = FastSearch_allocNode(d, kNoLabel, f, kHistoryNone32, 0, kAlignWord);
  return d->frameStartNode;
}

// The free list of a long-linked store, held in locals for a frame's state
// loop: stores through the decoder's 32-bit arrays could otherwise alias the
// store's head, count and capacity, and make the compiler reload them after
// every node. A collection (out of line) runs with them written back.
class LocalPool {
 public:
  explicit LocalPool(FastSearch* d) : d_(d), s_(d->history) { load(); }
  ~LocalPool() { store(); }
  LocalPool(const LocalPool&) = delete;

  // A node as HistoryA_takeListed writes it, or FastSearch_allocNode's.
  std::uint32_t take(std::uint16_t label, std::uint16_t at, std::uint32_t pred, std::int16_t score,
                     std::uint8_t level) {
    if (__builtin_expect(free_ == 0, 0)) {
      store();
      const std::uint32_t node = FastSearch_allocNode(d_, label, at, pred, score, level);
      load();
      return node;
    }
    const std::uint32_t node = head_;
    pred &= kHistoryNone32;
    if (pred >= capacity_) pred = kHistoryNone32;
    head_ = links_[node] & kHistoryNone32;
    links_[node] = (std::uint32_t{level & 7u} << 28) | pred;
    --free_;
    label_[node] = label;
    frame_[node] = at;
    score_[node] = score;
    return node;
  }

 private:
  void load() {
    listed_ = s_->listed && !s_->keyed;
    free_ = listed_ ? s_->freeCount : 0;  // 0 sends the first take to the store
    head_ = s_->freeHead;
    capacity_ = s_->capacity;
    links_ = s_->longLinks;
    label_ = s_->label;
    frame_ = s_->frame;
    score_ = s_->score;
  }
  void store() {
    if (!listed_) return;
    s_->freeHead = head_;
    s_->freeCount = free_;
  }

  FastSearch* d_;
  HistoryStore* s_;
  bool listed_;
  std::uint32_t free_, head_, capacity_;
  std::uint32_t* links_;
  std::uint16_t* label_;
  std::uint16_t* frame_;
  std::int16_t* score_;
};

// How an update reaches the back-pointers and takes nodes. StoreAccess goes
// through the decoder and the store, whatever their widths (allocation may
// widen them in the middle of a frame); PoolAccess is for 32-bit
// back-pointers and a long-linked store, where no widening can come, with
// the free list in a LocalPool.
struct StoreAccess {
  FastSearch* d;
  std::uint32_t back(std::uint32_t s) const { return FastSearch_backPointer(d, s); }
  void setBack(std::uint32_t s, std::uint32_t v) const { setBackPointer(d, s, v); }
  void setSavedBack(std::uint32_t r, std::uint32_t v) const { setSavedBackPointer(d, r, v); }
  std::uint32_t operator()(std::uint16_t label, std::uint16_t at, std::uint32_t pred, std::int16_t score,
                           std::uint8_t level) const {
    const std::uint32_t node = HistoryA_takeListed(d->history, label, at, pred, score, level);
    return node != kHistoryNone32 ? node : FastSearch_allocNode(d, label, at, pred, score, level);
  }
  void clear(std::uint32_t t, std::uint16_t at, std::int16_t x) const { FastSearch_clearState(d, t, at, x); }
};

// The step's usual form has no tracking, so its clear leaves those arrays alone.
struct PoolAccess {
  LocalPool& pool;
  std::uint32_t* back32;
  std::uint32_t* savedBack32;
  std::uint16_t* entryFrames;
  std::uint16_t* savedEntryFrames;
  std::int16_t* scores;
  std::int16_t* savedScores;
  std::uint32_t recurrentCount;
  std::uint32_t back(std::uint32_t s) const { return back32[s]; }
  void setBack(std::uint32_t s, std::uint32_t v) const { back32[s] = v; }
  void setSavedBack(std::uint32_t r, std::uint32_t v) const { savedBack32[r] = v; }
  std::uint32_t operator()(std::uint16_t label, std::uint16_t at, std::uint32_t pred, std::int16_t score,
                           std::uint8_t level) const {
    return pool.take(label, at, pred, score, level);
  }
  void clear(std::uint32_t t, std::uint16_t at, std::int16_t x) const {
    scores[t] = kNoToken;
    if (t >= recurrentCount) {
      entryFrames[t] = at;
      back32[t] = kHistoryNone32;
      return;
    }
    savedEntryFrames[t] = at;
    savedScores[t] = x;
    savedBack32[t] = kHistoryNone32;
  }
};

// The successor walks of a move, over the search's arrays held in locals
// (stores through the decoder's arrays could alias the search's fields).
struct MoveLinks {
  const usearch_amodel* amodels;
  const std::uint16_t* stateAmodel;
  const std::uint16_t* predCount;
  const std::uint16_t* succCount;
  const std::uint32_t* stateLinks;
  const std::uint32_t* links;
  std::uint32_t stateCount;
  std::uint32_t wordCount;
  bool modelNodes, stateLabels, phoneNodes;

  explicit MoveLinks(const FastSearch* d)
      : amodels(d->search->amodels),
        stateAmodel(d->search->stateAmodel),
        predCount(d->search->statePredCount),
        succCount(d->search->stateSuccCount),
        stateLinks(d->search->stateLinks),
        links(d->search->links),
        stateCount(d->search->stateCount),
        wordCount(d->search->wordCount),
        modelNodes((d->levelBits & kLevelModelNodes) != 0),
        stateLabels((d->levelBits & kLevelStates) != 0),
        phoneNodes((d->levelBits & kLevelPhones) != 0) {}

  const std::uint32_t* listedSuccessors(std::uint32_t s) const {
    std::uint32_t offset = stateLinks[s] & kLinkOffsetMask;
    if (predCount[s] != kImplicitNeighbour) offset += predCount[s];
    return links + offset;
  }

  // The back-pointer of a token moving in from state `from` (whose
  // back-pointer is `back` and score `qs`) at frame f, with the nodes the
  // move records: the model node, then a node for each word (and, when
  // recorded, phone) name among from's successors.
  template <class Take>
  __attribute__((always_inline)) std::uint32_t moveIn(std::uint16_t f, std::uint32_t from, std::uint32_t back,
                                                      std::int16_t qs, Take&& take) const {
    if (modelNodes) {
      const std::uint16_t label = stateLabels ? static_cast<std::uint16_t>(from) : amodels[stateAmodel[from]].model;
      back = take(label, f, back, qs, kAlignModel);
    }
    if (succCount[from] != kImplicitNeighbour) {
      const std::uint32_t* const at = listedSuccessors(from);
      const std::uint32_t n = succCount[from];
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t t = at[k];
        if (t < stateCount) continue;
        const std::uint32_t name = t - stateCount;
        if (name < wordCount) {
          back = take(static_cast<std::uint16_t>(name), f, back, qs, kAlignWord);
        } else if (phoneNodes) {
          back = take(static_cast<std::uint16_t>(name), f, back, qs, kAlignPhone);
        }
      }
    }
    return back;
  }

  // open(t) for each successor state t of s, in list order.
  template <class Open>
  __attribute__((always_inline)) void eachSuccessor(std::uint32_t s, Open&& open) const {
    if (succCount[s] != kImplicitNeighbour) {
      const std::uint32_t* const at = listedSuccessors(s);
      const std::uint32_t n = succCount[s];
      for (std::uint32_t k = 0; k < n; ++k) {
        if (at[k] < stateCount) open(at[k]);
      }
    } else if (s > 0) {
      open(s - 1);
    }
  }
};

// The update of every state for frame f (g the reference score, p the last
// frame's best), returning the frame's best score. kPlain is the
// form of a spotting search without inline entries, tracking or frame skip,
// the usual case, with the tests of those left out; with PoolAccess (that
// case's 32-bit back-pointers and long-linked store) it goes in two passes.
template <bool kPlain, class Access>
std::int32_t updateStates(FastSearch* d, std::uint16_t f, std::int32_t g, std::int32_t p, const Access& access) {
  const searchfC* c = d->search;
  const std::uint32_t S = c->stateCount, R = c->recurrentCount;
  // The arrays the loop reads, in locals: node allocation is a call the
  // compiler cannot see through, and would otherwise make it load each of
  // them again from the decoder and the search after every move. None of
  // them changes during a step (the back-pointer arrays may, on widening, so
  // those are always read through the decoder).
  const usearch_amodel* const amodels = c->amodels;
  const std::uint16_t* const stateAmodel = c->stateAmodel;
  const std::uint16_t* const predCount = c->statePredCount;
  const std::uint32_t* const stateLinks = c->stateLinks;
  const std::uint32_t* const links = c->links;
  const std::int16_t* const floors = c->stateFloors;
  const std::int16_t* const modelScores = d->modelScores;
  std::uint16_t* const entryFrames = d->entryFrames;
  std::int16_t* const scores = d->scores;
  std::int16_t* const savedScores = d->savedScores;
  std::uint16_t* const savedEntryFrames = d->savedEntryFrames;

  const std::int32_t keptModel = keptUnitModel(d);
  const bool inlineMode = !kPlain && (d->modeFlags & kModeInlineEntry) != 0;
  const bool garbageRef = (d->modeFlags & kModeGarbageRef) != 0;
  const bool frameSkip = !kPlain && d->frameSkip != 0;
  const std::int32_t earlyLeave = d->earlyLeavePenalty;
  const std::int32_t overstay = d->overstayPenalty;
  const std::int32_t absFloor = d->absFloor;
  const std::int32_t beam = d->currentBeam;
  const bool track = !kPlain && tracking(d);
  const bool inlineEntry = inlineMode && isSpotting(d);
  const std::uint16_t next = static_cast<std::uint16_t>(f + 1);
  std::int32_t best = kNoToken;
  std::int32_t nextEntry = static_cast<std::int32_t>(c->entryCount) - 1;
  enum Winner { kStay, kPredecessor, kEntry };

  const MoveLinks moves(d);
  // The models of the states live after the frame, for the next frame's
  // scoring: a state past the recurrent ones is marked where it is left
  // live (it cannot become inactive after its own update, only be opened);
  // the recurrent ones, whose values are copied back at the end, there.
  std::uint8_t* const needed = d->needed;
  auto markNeeded = [needed, amodels, stateAmodel](std::uint32_t t) { needed[amodels[stateAmodel[t]].model] = 1; };
  auto open = [&](std::uint32_t t, std::int16_t leaving) {
    if (entryFrames[t] != kStateInactive) return;
    if (t >= R) markNeeded(t);
    access.clear(t, next, leaving);
  };

  auto visit = [&](std::uint32_t s) {
    const std::uint16_t ef = entryFrames[s];
    bool isEntryHere = false;
    std::int32_t entryIndex = -1;
    if (inlineEntry) {
      while (nextEntry >= 0 && c->entryStates[nextEntry] < s) --nextEntry;
      if (nextEntry >= 0 && c->entryStates[nextEntry] == s) entryIndex = nextEntry--;
    }
    if (ef > f) {  // inactive, or opened for a later frame
      if (ef != kStateInactive && s >= R) markNeeded(s);
      return;
    }

    const bool recurrent = s < R;
    const usearch_amodel a = amodels[stateAmodel[s]];
    const std::int32_t spent = f + 1 - ef;
    const std::int32_t w = garbageRef ? a.score : 0;
    const std::int16_t modelScore = modelScores[a.model];
    const std::int32_t acoustic = modelScore >> 5;
    if (recurrent) {
      savedEntryFrames[s] = ef;
      access.setSavedBack(s, access.back(s));
    }

    if (frameSkip && ((stateLinks[s] >> 31) == (f & 1u))) {
      std::int32_t v = scores[s] + acoustic - g;
      if (a.maxDur < spent) v += overstay;
      const std::int16_t cv = clampScore(v);
      if (recurrent) {
        savedScores[s] = cv;
        if (track) d->savedTrackSums[s] = d->trackSums[s], d->savedTrackCounts[s] = d->trackCounts[s];
      } else {
        scores[s] = cv;
      }
      if (!recurrent) needed[a.model] = 1;
      if (cv > best) best = cv;
      return;
    }

    // Candidates: the stay, each active predecessor, and (inline) the entry.
    Winner winner = kStay;
    std::uint32_t from = 0;
    std::int32_t v = scores[s];
    if (a.maxDur < spent) v = (keptModel >= 0 && a.model == keptModel) ? kNoToken : v + overstay;
    std::uint32_t winnerKey = tieKey(a);
    // Selections rather than branches: whether a token stays or moves on
    // looks random from one state to the next.
    auto consider = [&](std::uint32_t q) {
      const std::uint16_t qf = entryFrames[q];
      if (qf > f) return;
      const usearch_amodel qa = amodels[stateAmodel[q]];
      std::int32_t cand = scores[q];
      cand += (stateLinks[q] & kLinkWordSuccessor) ? w : 0;
      const std::int32_t early = qa.minDur - (f + 1 - qf);
      cand += early > 0 ? earlyLeave * early : 0;
      cand += inlineMode ? 0 : qa.score;
      const std::uint32_t key = tieKey(qa);
      const bool better = cand > v || (cand == v && key < winnerKey);
      v = better ? cand : v;
      winner = better ? kPredecessor : winner;
      from = better ? q : from;
      winnerKey = better ? key : winnerKey;
    };
    const std::uint16_t preds = predCount[s];
    const std::uint32_t* const predAt = preds == kImplicitNeighbour ? nullptr : links + (stateLinks[s] & kLinkOffsetMask);
    if (preds == kImplicitNeighbour) {
      consider(s + 1);
    } else {
      for (std::uint32_t k = 0; k < preds; ++k) consider(predAt[k]);
    }
    if (entryIndex >= 0) {
      isEntryHere = true;
      const std::int32_t cand = d->entryScores[entryIndex] + w;
      if (cand > v) {
        v = cand;
        winner = kEntry;
      }
    }

    double trackSum = 0;
    std::uint16_t trackCount = 0;
    if (track && winner != kEntry) {
      const std::uint32_t t = winner == kStay ? s : from;
      trackSum = d->trackSums[t];
      trackCount = d->trackCounts[t];
    }

    if (inlineMode) {
      v += acoustic - (garbageRef ? g : a.score);
      if (track) trackFrame(d, s, modelScore, &trackSum, &trackCount);
    }

    bool keep = true;
    if (!isEntryHere) {
      // One combined test: every part is nearly always false.
      const bool tooOld = (winner == kStay) & (f - ef > kMaxTokenAge);
      const bool belowFloor = floors && floors[s] > v;
      keep = !(tooOld | (v - p < -beam) | (v < absFloor) | belowFloor);
    }
    if (!keep) {
      // The state stays open for the next frame while a predecessor that
      // could feed it is itself within the beam.
      bool feedable = false;
      auto feeds = [&](std::uint32_t q) {
        if (entryFrames[q] > f) return;
        const std::int32_t qs = scores[q];
        if (qs - p < -beam || qs < absFloor) return;
        if (floors && floors[q] > qs) return;
        feedable = true;
      };
      if (preds == kImplicitNeighbour) {
        feeds(s + 1);
      } else {
        for (std::uint32_t k = 0; k < preds && !feedable; ++k) feeds(predAt[k]);
      }
      const std::uint16_t nf = feedable ? next : kStateInactive;
      if (!recurrent && feedable) needed[a.model] = 1;
      if (recurrent) {
        savedEntryFrames[s] = nf;
        savedScores[s] = kNoToken;
        access.setSavedBack(s, kHistoryNone32);
        if (track) d->savedTrackSums[s] = 0, d->savedTrackCounts[s] = 0;
      } else {
        entryFrames[s] = nf;
        scores[s] = kNoToken;
        access.setBack(s, kHistoryNone32);
        if (track) d->trackSums[s] = 0, d->trackCounts[s] = 0;
      }
      return;
    }

    if (!inlineMode) {
      v += acoustic - g;
      if (track) trackFrame(d, s, modelScore, &trackSum, &trackCount);
    }

    std::uint16_t newEntry = ef;
    std::uint32_t newBack;
    if (winner == kStay) {
      newBack = access.back(s);
    } else if (winner == kEntry) {
      newEntry = next;
      newBack = frameStart(d, f);
    } else {
      newEntry = next;
      newBack = moves.moveIn(f, from, access.back(from), scores[from], access);
    }
    if (winner != kStay) {
      std::int16_t leaving = kNoToken;
      if (frameSkip) {
        std::int32_t x = v;
        const std::int32_t early = a.minDur + 1 - spent;
        if (early > 0) x += earlyLeave * early;
        if (!inlineMode) x += a.score;
        leaving = clampScore(x);
      }
      moves.eachSuccessor(s, [&](std::uint32_t t) { open(t, leaving); });
    }

    const std::int16_t cv = clampScore(v);
    if (recurrent) {
      savedScores[s] = cv;
      savedEntryFrames[s] = newEntry;
      access.setSavedBack(s, newBack);
      if (track) d->savedTrackSums[s] = trackSum, d->savedTrackCounts[s] = trackCount;
    } else {
      scores[s] = cv;
      entryFrames[s] = newEntry;
      needed[a.model] = 1;
      access.setBack(s, newBack);
      if (track) d->trackSums[s] = trackSum, d->trackCounts[s] = trackCount;
    }
    if (cv > best) best = cv;
  };

  if constexpr (!std::is_same_v<Access, PoolAccess>) {
    for (std::uint32_t s = 0; s < S; ++s) visit(s);
  } else {
    // Two passes over each block of states (fastsearch_pass.h): the first
    // finds what every state with an implicit predecessor does and its
    // score; the second, in state order, takes the nodes of the states that
    // move and writes every state's new values, so the history gets the
    // nodes a single pass would, at the same indices. A state with listed
    // predecessors is updated in full where the order reaches it.
    const FirstPassInputs in{amodels,    stateAmodel, predCount,     stateLinks, floors,    modelScores,
                             entryFrames, scores,      S,             f,          g,         p,
                             beam,        absFloor,    earlyLeave,    overstay,   keptModel, garbageRef};
    constexpr std::uint32_t kBlock = 64;
    std::uint8_t kinds[kBlock];
    std::int16_t kept[kBlock];
    std::uint16_t models[kBlock];
    const FirstPassResult out{kinds, kept, models};
    for (std::uint32_t b = 0; b < S; b += kBlock) {
      const std::uint32_t e = S - b < kBlock ? S : b + kBlock;
      best = d->firstPass(in, b, e, out, best);
      for (std::uint32_t s = b; s < e; ++s) {
        const std::uint8_t kind = kinds[s - b];
        if (kind == kPassInOrder) {
          visit(s);
          continue;
        }
        if (kind == kPassSkip) {
          // An earlier state may have opened it (and marked its model).
          if (entryFrames[s] != kStateInactive && s >= R) needed[models[s - b]] = 1;
          continue;
        }
        // A recurrent state's new values wait in the saved arrays for the
        // end of the frame; another's model is needed when it is left live.
        auto settle = [&](std::uint16_t entry, std::int16_t score, std::uint32_t back, bool live) {
          if (s < R) {
            savedEntryFrames[s] = entry;
            savedScores[s] = score;
            access.setSavedBack(s, back);
            return;
          }
          entryFrames[s] = entry;
          scores[s] = score;
          access.setBack(s, back);
          if (live) needed[models[s - b]] = 1;
        };
        if (kind >= kPassDrop) {
          const bool feedable = kind == kPassDropFeedable;
          settle(feedable ? next : kStateInactive, kNoToken, kHistoryNone32, feedable);
          continue;
        }
        std::uint16_t newEntry = entryFrames[s];
        std::uint32_t newBack = access.back(s);
        if (kind == kPassMove) {
          newEntry = next;
          newBack = moves.moveIn(f, s + 1, access.back(s + 1), scores[s + 1], access);
          moves.eachSuccessor(s, [&](std::uint32_t t) { open(t, kNoToken); });
        }
        settle(newEntry, kept[s - b], newBack, true);
      }
    }
  }

  return best;
}

}  // namespace

void FastSearch_step(FastSearch* d) {
  if (!d) return;
  const searchfC* c = d->search;
  const std::uint32_t S = c->stateCount, R = c->recurrentCount;
  d->frameStartNode = kHistoryNone32;
  if (d->frame >= kRenumberFrame) renumber(d);
  const std::uint16_t f = d->frame;
  const std::uint16_t next = static_cast<std::uint16_t>(f + 1);
  const bool spotting = isSpotting(d);
  const bool inlineEntry = spotting && (d->modeFlags & kModeInlineEntry);
  const bool track = tracking(d);

  // Reference score: the garbage model for spotting; searches without entry
  // scores were renormalised to a best of 0 and keep the garbage per frame.
  std::int32_t g = d->modelScores[c->modelCount - 3] >> 5;
  std::int32_t p = d->frameBest;
  if (!spotting) {
    ensureFrameCapacity(d, f);
    d->frameGarbage[f] = static_cast<std::int16_t>(g);
    g = 0;
    p = 0;
  }

  if (spotting && !inlineEntry) {
    for (std::uint32_t i = 0; i < c->entryCount; ++i) {
      const std::uint32_t e = c->entryStates[i];
      const std::int16_t x = d->entryScores[i];
      if (d->entryFrames[e] != kStateInactive && x <= d->scores[e]) continue;
      FastSearch_clearSuccessors(d, e, next, kNoToken);
      d->entryFrames[e] = f;
      d->scores[e] = x;
      if (track) d->trackSums[e] = 0, d->trackCounts[e] = 0;
      setBackPointer(d, e, frameStart(d, f));
    }
  }

  std::memset(d->needed, 0, c->modelCount);
  const bool plain = spotting && !(d->modeFlags & kModeInlineEntry) && !track && !d->frameSkip;
  const bool wide = !d->backPointers16 && d->backPointers32 && d->history && d->history->wide;
  std::int32_t best;
  if (!plain || !wide) {
    const StoreAccess store{d};
    best = plain ? updateStates<true>(d, f, g, p, store) : updateStates<false>(d, f, g, p, store);
  } else {
    LocalPool pool(d);
    const PoolAccess access{pool,           d->backPointers32, d->savedBackPointers32, d->entryFrames,
                            d->savedEntryFrames, d->scores,    d->savedScores,         R};
    best = updateStates<true>(d, f, g, p, access);
  }

  // End of frame: recurrent states take their new values and scores are
  // renormalised (the history collects only when it runs out of nodes).
  const std::int32_t r = spotting ? 0 : best;
  const usearch_amodel* const amodels = c->amodels;
  const std::uint16_t* const stateAmodel = c->stateAmodel;
  std::uint16_t* const entryFrames = d->entryFrames;
  std::int16_t* const scores = d->scores;
  std::uint8_t* const needed = d->needed;
  for (std::uint32_t s = 0; s < R; ++s) {
    entryFrames[s] = d->savedEntryFrames[s];
    setBackPointer(d, s, savedBackPointer(d, s));
    scores[s] = d->savedScores[s];
    if (track) d->trackSums[s] = d->savedTrackSums[s], d->trackCounts[s] = d->savedTrackCounts[s];
  }
  // Straight-line work on two arrays that the compiler vectorises; the
  // needed flags of the other states were set in the update.
  std::uint32_t active = 0;
  for (std::uint32_t s = 0; s < S; ++s) {
    const bool live = entryFrames[s] != kStateInactive;
    active += live ? 1u : 0u;
    const std::int32_t v = scores[s] - r;  // within 17 bits: no overflow
    const std::int32_t clamped = v < -32767 ? -32767 : v > 32767 ? 32767 : v;
    scores[s] = live ? static_cast<std::int16_t>(clamped) : scores[s];
  }
  for (std::uint32_t s = 0; s < R; ++s) {
    if (entryFrames[s] != kStateInactive) needed[amodels[stateAmodel[s]].model] = 1;
  }
  d->activeStateFrames = satNarrow<std::int32_t>(std::int64_t{d->activeStateFrames} + active);
  if (static_cast<std::int64_t>(active) > d->maxActiveStates) d->maxActiveStates = satNarrow<std::int32_t>(active);

  d->currentBeam = adaptBeam(d->currentBeam, d->beam, active, S, d->activeTarget);

  if (!spotting) {
    const std::uint32_t before = f ? d->cumulative[f - 1] : 0;
    d->cumulative[f] = static_cast<std::uint32_t>(r) + before;
  }
  d->frameBest = clampScore(best);
  d->frame = next;
}

}  // namespace kvr
