#include "recog/phrase.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

constexpr const char* kDummyText = "dummy";      // a label of 65535 (a path's start node)
constexpr const char* kNoNameText = "nope!";     // a label whose name cannot be found
constexpr double kHoldOffMs = 300.0;             // the same word is not spotted again within this
constexpr std::int32_t kDecisionMargin = 100;    // early decision: how close another path may come

const usearch_amodel& amodelOf(const FastSearch* d, std::uint32_t s) {
  return d->search->amodels[d->search->stateAmodel[s]];
}

bool isActive(const FastSearch* d, std::uint32_t s) {
  return d->entryFrames[s] != kStateInactive && d->entryFrames[s] <= d->frame;
}

const nn_descript3* firstNames(const FastSearch* d) {
  return d->search->netCount && d->names ? d->names[0] : nullptr;
}

// The last word and the last markup name among s's listed successors
// (kNoLabel when there is none).
void lastNames(const searchfC* c, std::uint32_t s, std::uint16_t* word, std::uint16_t* markup) {
  *word = *markup = kNoLabel;
  const std::uint32_t* at = nullptr;
  const std::uint32_t n = searchListedSuccessors(c, s, &at);
  for (std::uint32_t k = 0; k < n; ++k) {
    if (at[k] < c->stateCount) continue;
    const std::uint32_t name = at[k] - c->stateCount;
    if (name < c->wordCount) {
      *word = static_cast<std::uint16_t>(name);
    } else {
      *markup = static_cast<std::uint16_t>(name);
    }
  }
}

// The best active exit whose successors name a word and whose score lies
// below `bound` (the later of equal scores), with its last word and markup
// names; index -1 when there is none.
struct BestExit {
  std::int32_t index = -1;
  std::int32_t score = 0;
  std::uint16_t word = kNoLabel, markup = kNoLabel;
};

BestExit bestExit(const FastSearch* d, std::int64_t bound) {
  const searchfC* c = d->search;
  BestExit best;
  for (std::uint32_t i = 0; i < c->exitCount; ++i) {
    const std::uint32_t e = c->exitStates[i];
    if (!isActive(d, e)) continue;
    std::uint16_t w, p;
    lastNames(c, e, &w, &p);
    if (w == kNoLabel || d->scores[e] >= bound) continue;
    if (best.index < 0 || d->scores[e] >= best.score) best = {static_cast<std::int32_t>(i), d->scores[e], w, p};
  }
  return best;
}

// An exit's score at the decision, with the minimum-duration penalty of
// mode flag bit 3; false when the exit holds no token.
bool exitScore(const FastSearch* d, std::uint32_t e, std::int32_t* out) {
  if (!isActive(d, e) || d->scores[e] == kNoToken) return false;
  std::int32_t s = d->scores[e];
  if (d->modeFlags & kModeExitMinDur) {
    const std::int32_t shortBy = amodelOf(d, e).minDur - (d->frame - d->entryFrames[e]);
    if (shortBy > 0) s += d->earlyLeavePenalty * shortBy;
  }
  *out = s;
  return true;
}

std::uint32_t cumulativeCount(const FastSearch* d) {
  return d->cumulative ? static_cast<std::uint32_t>(d->frameCapacity) : 0;
}

const char* nameOrNope(const char* text) { return text ? text : kNoNameText; }

}  // namespace

void labelSearchNames(const searchfC* c, alignTrace* level) {
  if (!level) return;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    const std::uint16_t k = level->labelIndex[i];
    alignTrace_setLabelText(level, i, k == kNoLabel ? kDummyText : nameOrNope(searchNameText(c, k)));
  }
}

namespace {

// Phone labels become units of the first names object.
void labelPhones(const FastSearch* d, alignTrace* level) {
  if (!level) return;
  labelSearchNames(d->search, level);
  const nn_descript3* names = firstNames(d);
  for (std::uint32_t i = 0; i < level->count; ++i) {
    if (level->labelIndex[i] == kNoLabel) continue;
    level->labelIndex[i] = namesUnitIndex(names, level->labelText[i]);
  }
}

// Model labels: with level bit 3 (of `levelBits`, the decoder's bits when the
// path was found) the label is a state, which moves to the states array while
// the label becomes its model.
void labelModels(const FastSearch* d, alignTrace* level, std::uint16_t levelBits) {
  if (!level) return;
  const searchfC* c = d->search;
  const bool states = (levelBits & kLevelStates) != 0;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    const std::uint16_t raw = level->labelIndex[i];
    if (raw == kNoLabel) {
      alignTrace_setLabelText(level, i, kDummyText);
      continue;
    }
    std::uint16_t modelIndex = raw;
    if (states) {
      if (level->states) level->states[i] = raw;
      if (raw >= c->stateCount) {
        alignTrace_setLabelText(level, i, kNoNameText);
        continue;
      }
      modelIndex = amodelOf(d, raw).model;
      level->labelIndex[i] = modelIndex;
    }
    alignTrace_setLabelText(level, i, nameOrNope(modelNameText(c, d->names, modelIndex)));
  }
}

// Where a path's traceback starts and ends: the back-pointer of its last
// state, the frame it ends at and the level bits it was recorded under.
struct PathEnd {
  std::uint32_t back;
  std::uint16_t lastFrame;
  std::uint16_t levelBits;
};

PathEnd currentPath(const FastSearch* d, std::uint32_t e) {
  return {FastSearch_backPointer(d, e), d->frame, d->levelBits};
}

// The renormalisation removed before `frame` (0 without per-frame arrays).
std::uint32_t cumulativeAt(const FastSearch* d, std::uint32_t frame) {
  if (!d->cumulative || frame == 0 || frame > static_cast<std::uint32_t>(d->frameCapacity)) return 0;
  return d->cumulative[frame - 1];
}

// The levels of the path `path` (traced from frame 0, `score` the path's
// score at its end), with their texts; phone labels become units of the first
// names object when `phoneUnits` is set.
void traceLabelled(const FastSearch* d, const PathEnd& path, const std::uint16_t labels[kAlignLevels],
                   std::int32_t score, bool phoneUnits, alignTrace* out[kAlignLevels]) {
  HistoryA_traceback(d->history, path.back, labels, out, 0, path.lastFrame, d->cumulative, cumulativeCount(d),
                     static_cast<std::uint32_t>(score));
  freeAlignmentLevel(out[kAlignFourth]);
  out[kAlignFourth] = nullptr;
  labelSearchNames(d->search, out[kAlignWord]);
  if (phoneUnits) {
    labelPhones(d, out[kAlignPhone]);
  } else {
    labelSearchNames(d->search, out[kAlignPhone]);
  }
  labelModels(d, out[kAlignModel], path.levelBits);
}

// The word level loses its first entry, the path's start node; every level
// then starts where the phrase's token started.
void dropStartNode(alignTrace* word, alignTrace* phone, alignTrace* model) {
  if (!word || word->count == 0) return;
  const std::uint16_t start = word->endFrame[0];
  DBFree(word->labelText[0]);
  const std::uint32_t n = word->count - 1;
  std::memmove(word->startFrame, word->startFrame + 1, n * sizeof(std::uint16_t));
  std::memmove(word->endFrame, word->endFrame + 1, n * sizeof(std::uint16_t));
  std::memmove(word->scores, word->scores + 1, n * sizeof(std::int32_t));
  if (word->states) std::memmove(word->states, word->states + 1, n * sizeof(std::uint16_t));
  std::memmove(word->labelIndex, word->labelIndex + 1, n * sizeof(std::uint16_t));
  std::memmove(word->labelText, word->labelText + 1, n * sizeof(char*));
  word->labelText[n] = nullptr;
  word->count = n;
  for (alignTrace* level : {word, phone, model})
    if (level && level->count) level->startFrame[0] = start;
}

void handOver(alignTrace* level, alignTrace** slot) {
  if (slot) {
    *slot = level;
  } else {
    freeAlignmentLevel(level);
  }
}

// The phrase's score after its duration check: the phone level's score less
// the duration score weighted by the exit's weight (Q11).
std::int64_t durationChecked(const FastSearch* d, const alignTrace* phone, std::uint16_t weight) {
  const std::int32_t score = durationScore(phone, firstNames(d), satTrunc<std::uint32_t>(d->search->framePeriod));
  return std::int64_t{phone->score} - ((-(std::int64_t{score} * weight)) >> 11);
}

// The pending path's score as its phone and model levels carry it.
std::int32_t pendingClosing(const FastSearch* d) {
  return static_cast<std::int32_t>(cumulativeAt(d, d->pendingFrame) + static_cast<std::uint32_t>(d->pendingScore));
}

// The frame the pending phrase's reported levels start at: that of its
// earliest word node (the path's start node), or its end without one.
std::uint16_t pendingStart(const FastSearch* d) {
  const std::uint16_t start = HistoryA_earliestFrameOfLevel(d->history, d->pendingBack, kAlignWord);
  return start == 65535 ? d->pendingFrame : start;
}

// The duration check of the pending phrase, on the frames and units of the
// phone level it would report, gathered on the stack: no level is built for
// a phrase the check may reject.
std::int64_t pendingDurationChecked(const FastSearch* d) {
  constexpr std::uint32_t kMaxEntries = 127;  // durationScore's limit
  const searchfC* c = d->search;
  std::uint16_t starts[kMaxEntries], ends[kMaxEntries], units[kMaxEntries];
  alignTrace view{};
  view.score = pendingClosing(d);
  std::uint32_t nodes = 0;
  HistoryA_anyOnChain(d->history, d->pendingBack, kAlignPhone, [&](std::uint16_t, std::uint16_t) {
    ++nodes;
    return false;
  });
  view.count = nodes + 1;
  if (view.count <= kMaxEntries) {
    std::uint16_t wordLabel, markup;
    lastNames(c, d->pendingExit, &wordLabel, &markup);
    std::uint32_t i = view.count - 1;
    units[i] = markup;
    ends[i] = d->pendingFrame;
    for (std::uint32_t k = 0; k < view.count; ++k) starts[k] = 0;
    HistoryA_anyOnChain(d->history, d->pendingBack, kAlignPhone, [&](std::uint16_t label, std::uint16_t frame) {
      starts[i] = frame;
      --i;
      units[i] = label;
      ends[i] = frame;
      return false;
    });
    starts[0] = pendingStart(d);
    const nn_descript3* names = firstNames(d);
    for (std::uint32_t k = 0; k < view.count; ++k) {
      if (units[k] != kNoLabel) units[k] = namesUnitIndex(names, nameOrNope(searchNameText(c, units[k])));
    }
    view.startFrame = starts;
    view.endFrame = ends;
    view.labelIndex = units;
  }
  return durationChecked(d, &view, d->pendingExitWeight);
}

// Early decision: another live path (not through the pending one's states)
// that, with its bias, comes within the margin of the pending path holds the
// decision back one more frame. The pending path's states are those its model
// level reports: the states of its model nodes and its exit, or only state 0
// when it was recorded without states.
bool anotherPathCompetes(const FastSearch* d) {
  const searchfC* c = d->search;
  const bool states = (d->pendingLevelBits & kLevelStates) != 0;
  const std::uint32_t last = states ? d->pendingExit : 0;
  const std::int32_t lastBias = last < c->stateCount ? d->bias[last] : 0;
  const std::int64_t target = std::int64_t{lastBias} + pendingClosing(d);
  auto inPath = [&](std::uint32_t s) {
    if (!states) return s == 0;
    if (s == d->pendingExit) return true;
    return HistoryA_anyOnChain(d->history, d->pendingBack, kAlignModel,
                               [s](std::uint16_t label, std::uint16_t) { return label == s; });
  };
  for (std::uint32_t s = 0; s < c->stateCount; ++s) {
    if (!isActive(d, s)) continue;
    if (std::int64_t{d->scores[s]} + d->bias[s] + kDecisionMargin < target) continue;
    if (!inPath(s)) return true;
  }
  return false;
}

// The immediate-delay hold-off: a word is not reported again within 300 ms
// of its last report or rejection, and a "nota#" word holds back the word it
// names. True when the pending word may be reported. The word is the last of
// the pending path's word level: its exit's word, when the path has any word
// node besides the start.
bool holdOffAccepts(FastSearch* d) {
  const searchfC* c = d->search;
  if (c->wordCount == 0 || !d->holdOff) return true;
  const bool hasWords = HistoryA_earliestFrameOfLevel(d->history, d->pendingBack, kAlignWord) != 65535;
  std::uint16_t wordLabel, markup;
  lastNames(c, d->pendingExit, &wordLabel, &markup);
  const char* text = hasWords ? nameOrNope(searchNameText(c, wordLabel)) : nullptr;
  std::uint32_t k = 0;
  for (std::uint32_t i = 0; text && i < c->wordCount; ++i) {
    const char* name = searchNameText(c, i);
    if (name && std::strcmp(name, text) == 0) {
      k = i;
      break;
    }
  }
  std::uint32_t mapped = k;
  if (c->notaMap && k < c->notaMapCount && c->notaMap[k] < c->wordCount) mapped = c->notaMap[k];
  const std::uint64_t absolute = std::uint64_t{d->frame} + d->frameOffset;
  const std::uint32_t until = satTrunc<std::uint32_t>(static_cast<double>(absolute) + kHoldOffMs / c->framePeriod);
  if (mapped == k && absolute > d->holdOff[k]) {
    d->holdOff[k] = until;
    return true;
  }
  d->holdOff[mapped] = until;
  return false;
}

// Makes exit i's path the pending phrase; false (nothing changed) when its
// path has no word to report. Only where the path ends is kept: the history
// keeps its chain, and the levels are traced back when it is reported.
bool makePending(FastSearch* d, std::uint32_t i, std::int32_t score, bool phone, bool model, std::uint16_t countdown) {
  const std::uint32_t e = d->search->exitStates[i];
  std::uint16_t wordLabel, markup;
  lastNames(d->search, e, &wordLabel, &markup);
  if (wordLabel == kNoLabel) return false;
  d->pendingExit = e;
  d->pendingBack = FastSearch_backPointer(d, e);
  d->pendingScore = score;
  d->pendingFrame = d->frame;
  d->pendingLevelBits = d->levelBits;
  if (phone && (d->levelBits & kLevelPhones)) d->pendingLevelBits |= kPendingPhones;
  if (model && (d->levelBits & kLevelModels)) d->pendingLevelBits |= kPendingModels;
  d->pendingCountdown = countdown;
  d->pendingExitWeight = d->search->exitWeights ? d->search->exitWeights[i] : 0;
  return true;
}

// Phone-mark tracking: every exit keeps a decision of its own; among exits
// ready together the one with the higher average posterior is reported.
int checkTrackedPhraseEnd(FastSearch* d, std::uint8_t mode, alignTrace** word, alignTrace** phone,
                          alignTrace** model) {
  const searchfC* c = d->search;
  const std::int32_t threshold = (mode & kDecideParamAOff) ? -32767 : 0;
  for (std::uint32_t i = 0; i < c->exitCount; ++i) {
    const std::uint32_t e = c->exitStates[i];
    std::int32_t s;
    if (!exitScore(d, e, &s) || s < threshold) continue;
    if (d->exitCountdown[i] != 0 && d->exitWord[i] && d->exitWord[i]->score >= s) continue;
    const double value = d->trackCounts[e] ? d->trackSums[e] / d->trackCounts[e] : 0.0;
    alignTrace *w = nullptr, *p = nullptr, *m = nullptr;
    FastSearch_buildAlignment(d, e, s, &w, phone ? &p : nullptr, model ? &m : nullptr, value);
    if (!w) {
      freeAlignmentLevel(p);
      freeAlignmentLevel(m);
      continue;
    }
    if (phone && c->exitWeights && p) {
      const std::int64_t final = durationChecked(d, p, c->exitWeights[i]);
      if (final < 0) {
        freeAlignmentLevel(w);
        freeAlignmentLevel(p);
        freeAlignmentLevel(m);
        continue;
      }
      w->finalScore = satNarrow<std::int32_t>(final);
    } else {
      w->finalScore = w->score;
    }
    FastSearch_clearAlignment(d, i);
    d->exitWord[i] = w;
    d->exitPhone[i] = p;
    d->exitModel[i] = m;
    // Kept in 16 bits: a delay of 65535 leaves nothing pending, 65534 is ready at once.
    d->exitCountdown[i] = static_cast<std::uint16_t>(d->delay + 1u);
  }
  if (mode & kDecideFinal) {
    for (std::uint32_t i = 0; i < c->exitCount; ++i)
      if (d->exitCountdown[i]) d->exitCountdown[i] = 65535;
  }
  auto value = [d](std::uint32_t i) { return d->exitWord[i] ? d->exitWord[i]->avgPosterior : 0.0; };
  auto drop = [d](std::uint32_t i) {
    FastSearch_clearAlignment(d, i);
    d->exitCountdown[i] = 0;
  };
  for (std::uint32_t i = 0; i < c->exitCount; ++i) {
    std::uint16_t& count = d->exitCountdown[i];
    if (count == 0) continue;
    if (count < 65535 && --count > 0) continue;
    bool waiting = false;
    for (std::uint32_t j = 0; j < c->exitCount && !waiting; ++j)
      waiting = j != i && d->exitCountdown[j] != 0 && d->exitCountdown[j] != 65535;
    if (waiting) {
      count = 65535;
      continue;
    }
    bool dropped = false;
    for (std::uint32_t j = 0; j < c->exitCount && !dropped; ++j) {
      if (j == i || d->exitCountdown[j] != 65535) continue;
      if (value(j) > value(i)) {
        drop(i);
        dropped = true;
      } else {
        drop(j);
      }
    }
    if (dropped) continue;
    count = 0;
    if (d->exitWord[i] && d->exitWord[i]->avgPosterior == 0.0) d->exitWord[i]->avgPosterior = 1024.0;
    handOver(d->exitWord[i], word);
    handOver(d->exitPhone[i], phone);
    handOver(d->exitModel[i], model);
    d->exitWord[i] = d->exitPhone[i] = d->exitModel[i] = nullptr;
    return 1;
  }
  return 0;
}

std::uint32_t isqrt32(std::uint32_t v) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return static_cast<std::uint32_t>(r);
}

// Duration statistics (ms) of unit u of `names`: phones first, then maps.
bool unitDurations(const nn_descript3* names, std::uint32_t u, std::uint32_t* minDur, std::uint32_t* maxDur) {
  if (u < names->nPhones && names->phones) {
    *minDur = names->phones[u].minDur;
    *maxDur = names->phones[u].maxDur;
    return true;
  }
  if (u >= names->nPhones && u - names->nPhones < names->nMaps && names->maps) {
    *minDur = names->maps[u - names->nPhones].minDur;
    *maxDur = names->maps[u - names->nPhones].maxDur;
    return true;
  }
  return false;
}

}  // namespace

// Labelling helpers -----------------------------------------------------------

const char* searchNameText(const searchfC* search, std::uint32_t k) {
  if (!search || k >= search->nameCount || !search->nameOffsets || !search->namePool) return nullptr;
  const std::uint32_t offset = search->nameOffsets[k];
  if (offset >= search->namePoolSize) return nullptr;
  if (!std::memchr(search->namePool + offset, '\0', search->namePoolSize - offset)) return nullptr;
  return search->namePool + offset;
}

std::uint16_t namesUnitIndex(const nn_descript3* names, const char* name) {
  if (!names) return kNoLabel;
  const std::uint32_t units = std::uint32_t{names->nPhones} + names->nMaps;
  auto nameAt = [names](std::uint32_t offset) -> const char* {
    if (!names->unitPool || offset >= names->unitPoolSize) return nullptr;
    if (!std::memchr(names->unitPool + offset, '\0', names->unitPoolSize - offset)) return nullptr;
    return names->unitPool + offset;
  };
  for (std::uint32_t u = 0; name && u < units; ++u) {
    const std::uint32_t offset =
        u < names->nPhones ? names->phones[u].nameOffset : names->maps[u - names->nPhones].nameOffset;
    const char* unit = nameAt(offset);
    if (unit && std::strcmp(unit, name) == 0) return static_cast<std::uint16_t>(u);
  }
  return static_cast<std::uint16_t>(units);
}

const char* modelNameText(const searchfC* search, const nn_descript3* const* names, std::uint16_t model) {
  if (!search || !names || search->netCount == 0) return nullptr;
  const std::uint16_t net = findModelForUnit(search->netModelOffsets, search->netCount, model);
  const nn_descript3* n = net < search->netCount ? names[net] : nullptr;
  if (!n) return nullptr;
  const std::uint32_t local = model - std::uint32_t{search->netModelOffsets[net]};
  if (local >= n->nModels || !n->modelNameOffsets || !n->modelPool) return nullptr;
  const std::uint32_t offset = n->modelNameOffsets[local];
  if (offset >= n->modelPoolSize || !std::memchr(n->modelPool + offset, '\0', n->modelPoolSize - offset))
    return nullptr;
  return n->modelPool + offset;
}

std::int32_t garbageRatio(std::int64_t garbageSum, std::int32_t score) {
  if (score == 0) return 0;
  return satNarrow<std::int32_t>(garbageSum * 4096 / score);
}

// Arithmetic ------------------------------------------------------------------

std::int32_t fixedLn256(std::uint32_t x) {
  std::uint32_t v = 32u * x, r = 0;
  if (v > 32767) v >>= 9, r += 1597;  // ln 512
  if (v > 1023) v >>= 5, r += 887;    // ln 32
  if (v >= 256) v >>= 2, r += 355;    // ln 4
  if (v >= 128) v >>= 1, r += 177;    // ln 2
  if (v >= 64) v >>= 1, r += 177;
  if (v > 48) v -= v >> 2, r += 74;   // ln 4/3
  if (v > 40) v -= v >> 3, r += 34;   // ln 8/7
  if (v > 37) v -= v >> 3, r += 34;
  return static_cast<std::int32_t>(r + 8u * (v - 32u));  // ln(v/32) ~ (v - 32)/32
}

std::int32_t durationScore(const alignTrace* level, const nn_descript3* names, std::uint32_t frameUnit) {
  if (!level || !names || frameUnit > 32 || level->count > 127 || level->count == 0) return kCannotScore;
  const std::uint32_t unit = frameUnit;
  // The entries that count, with their fitted value e and their frames.
  std::uint32_t fitted[127];
  std::uint32_t frames[127];
  bool counts[127] = {};
  std::uint64_t sumFitted = 0, sumFrames = 0;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    const std::uint16_t u = level->labelIndex[i];
    std::uint32_t m1 = 0, m2 = 0;
    if (!unitDurations(names, u, &m1, &m2) || m1 >= m2 || u == names->defaultPhone) continue;
    // Wrapping 32-bit product, read as signed: a negative value has no root.
    const std::uint32_t product = (unit > m1 ? unit : m1) * m2 * 4096u;
    const auto asSigned = static_cast<std::int32_t>(product);
    fitted[i] = asSigned < 0 ? 0 : isqrt32(static_cast<std::uint32_t>(asSigned));
    frames[i] = level->endFrame[i] > level->startFrame[i] ? level->endFrame[i] - level->startFrame[i] : 0u;
    counts[i] = true;
    sumFitted += fitted[i];
    sumFrames += frames[i];
  }
  if (sumFrames > 0x7FFFF) return kCannotScore;
  std::uint64_t a = sumFrames * unit, b = (sumFitted + 32) >> 6;
  while (a > 4095) a >>= 1, b >>= 1;
  if (b == 0) return kCannotScore;
  const std::uint64_t rate = ((a << 7) + b / 2) / b;

  std::int64_t sum = 0;
  std::int64_t n = 0;
  for (std::uint32_t i = 0; i < level->count; ++i) {
    if (!counts[i]) continue;
    std::uint64_t p = (fitted[i] >> 3) * rate;
    std::uint64_t q = (std::uint64_t{frames[i]} * unit) << 10;
    while (p > 4095 || q > 4095) p >>= 1, q >>= 1;
    // A fitted length of 0 counts as a ratio of 1.
    const std::uint64_t ratio = p == 0 ? 1 : ((q << 7) + p / 2) / p;
    const std::int64_t k = std::int64_t{fixedLn256(static_cast<std::uint32_t>(ratio))} - 1242;
    sum += (k * k) >> 4;
    ++n;
  }
  if (n == 0) return 0;
  const std::int64_t result = -sum / (2 * n);
  return static_cast<std::int32_t>(result < kCannotScore ? kCannotScore : result);
}

// Alignments ------------------------------------------------------------------

namespace {

std::uint32_t buildAlignment(FastSearch* d, std::uint32_t exitState, const PathEnd& path, std::int32_t score,
                             alignTrace** word, alignTrace** phone, alignTrace** model, double value) {
  const searchfC* c = d->search;
  std::uint16_t wordLabel, phoneLabel;
  lastNames(c, exitState, &wordLabel, &phoneLabel);
  const std::uint16_t modelLabel =
      (path.levelBits & kLevelStates) ? static_cast<std::uint16_t>(exitState) : amodelOf(d, exitState).model;
  std::uint16_t labels[kAlignLevels] = {kNoLevelLabel, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
  if (word) labels[kAlignWord] = wordLabel;
  if (phone && (path.levelBits & kLevelPhones)) labels[kAlignPhone] = phoneLabel;
  if (model && (path.levelBits & kLevelModels)) labels[kAlignModel] = modelLabel;
  alignTrace* out[kAlignLevels];
  traceLabelled(d, path, labels, score, true, out);
  dropStartNode(out[kAlignWord], out[kAlignPhone], out[kAlignModel]);
  if (out[kAlignWord]) {
    out[kAlignWord]->score = score;
    out[kAlignWord]->avgPosterior = value;
  }
  if (word) *word = out[kAlignWord];
  if (phone) *phone = out[kAlignPhone];
  if (model) *model = out[kAlignModel];
  return out[kAlignWord] ? out[kAlignWord]->count : 0;
}

}  // namespace

std::uint32_t FastSearch_buildAlignment(FastSearch* d, std::uint32_t exitState, std::int32_t score,
                                        alignTrace** word, alignTrace** phone, alignTrace** model, double value) {
  if (word) *word = nullptr;
  if (phone) *phone = nullptr;
  if (model) *model = nullptr;
  if (!d || exitState >= d->search->stateCount) return 0;
  return buildAlignment(d, exitState, currentPath(d, exitState), score, word, phone, model, value);
}

void FastSearch_clearAlignment(FastSearch* d, std::uint32_t exitIndex) {
  if (!d || !d->exitWord || exitIndex >= d->search->exitCount) return;
  freeAlignmentLevel(d->exitWord[exitIndex]);
  freeAlignmentLevel(d->exitPhone[exitIndex]);
  freeAlignmentLevel(d->exitModel[exitIndex]);
  d->exitWord[exitIndex] = d->exitPhone[exitIndex] = d->exitModel[exitIndex] = nullptr;
}

int FastSearch_checkPhraseEnd(FastSearch* d, std::int32_t* score, std::uint8_t mode, alignTrace** word,
                              alignTrace** phone, alignTrace** model) {
  if (word) *word = nullptr;
  if (phone) *phone = nullptr;
  if (model) *model = nullptr;
  if (!d) return 0;
  if (d->modeFlags & kModeTracking) return checkTrackedPhraseEnd(d, mode, word, phone, model);

  const searchfC* c = d->search;
  const std::uint16_t delay = d->delay == kDelayEarlyDecision ? 1 : d->delay == kDelayHoldOff ? 0 : d->delay;
  const std::int32_t threshold = (mode & kDecideParamAOff) ? -32767 : 0;
  const std::int64_t bound = score ? *score : std::numeric_limits<std::int32_t>::max();

  std::int32_t bestScore = threshold;
  std::int32_t best = -1;
  for (std::uint32_t i = 0; i < c->exitCount; ++i) {
    std::int32_t s;
    if (!exitScore(d, c->exitStates[i], &s)) continue;
    if (s > threshold && s < bound && (best < 0 || s > bestScore)) {
      best = static_cast<std::int32_t>(i);
      bestScore = s;
    }
  }
  if (score) *score = bestScore;

  const auto countdown = static_cast<std::uint16_t>(delay + 1u);
  if (d->pendingCountdown) {
    if (best >= 0 && bestScore > d->pendingScore)
      makePending(d, static_cast<std::uint32_t>(best), bestScore, phone != nullptr, model != nullptr, countdown);
  } else {
    if (best < 0) return 0;
    if (!makePending(d, static_cast<std::uint32_t>(best), bestScore, phone != nullptr, model != nullptr, countdown))
      return 0;
  }

  if (--d->pendingCountdown > 0) {
    if (!(mode & kDecideFinal)) return 0;
    d->pendingCountdown = 0;
  } else if (!(mode & kDecideFinal) && d->bias && (d->pendingLevelBits & kPendingModels) && anotherPathCompetes(d)) {
    d->pendingCountdown = 1;
    return 0;
  }

  std::int32_t finalScore = d->pendingScore;
  if (c->exitWeights && (d->pendingLevelBits & kPendingPhones)) {
    const std::int64_t final = pendingDurationChecked(d);
    if (final < 0 && !(mode & kDecideParamAOff)) {
      FastSearch_freePending(d);
      return 0;
    }
    finalScore = satNarrow<std::int32_t>(final);
  }

  if (d->delay == kDelayHoldOff && !holdOffAccepts(d)) {
    FastSearch_freePending(d);
    return 0;
  }

  // Reported: the pending path's levels, traced back as they were when it was found.
  alignTrace *w = nullptr, *p = nullptr, *m = nullptr;
  const PathEnd path{d->pendingBack, d->pendingFrame, static_cast<std::uint16_t>(d->pendingLevelBits & 0xFF)};
  buildAlignment(d, d->pendingExit, path, d->pendingScore, &w, (d->pendingLevelBits & kPendingPhones) ? &p : nullptr,
                 (d->pendingLevelBits & kPendingModels) ? &m : nullptr, 0.0);
  if (w) w->finalScore = finalScore;
  FastSearch_freePending(d);
  handOver(w, word);
  handOver(p, phone);
  handOver(m, model);
  return 1;
}

std::uint32_t FastSearch_getResult(FastSearch* d, alignTrace** word, alignTrace** phone, alignTrace** model,
                                   std::int32_t* score, std::int32_t* ratio, std::uint8_t garbageMode) {
  if (word) *word = nullptr;
  if (phone) *phone = nullptr;
  if (model) *model = nullptr;
  if (!d) return 0;
  const searchfC* c = d->search;
  const std::uint32_t cumulative = cumulativeAt(d, d->frame);
  const std::int32_t in = score ? *score : 0;
  std::int64_t bound = kResultBound;
  // A negative score asks for the paths below it: it is absolute, the states'
  // scores are relative to the whole cumulative renormalisation.
  if (in < 0) bound = std::int64_t{in} - static_cast<std::int32_t>(cumulative);

  const BestExit best = bestExit(d, bound);
  if (best.index < 0) return 0;
  const std::int32_t bestScore = best.score;
  const std::uint32_t e = c->exitStates[best.index];
  if (in == 0) d->scores[e] = kResultTaken;
  const std::int32_t total = wrapAdd32(bestScore, static_cast<std::int32_t>(cumulative));
  if (score) *score = total;

  std::uint16_t labels[kAlignLevels] = {best.word, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
  if (phone && (d->levelBits & kLevelPhones)) labels[kAlignPhone] = best.markup;
  if (model && (d->levelBits & kLevelModels))
    labels[kAlignModel] = (d->levelBits & kLevelStates) ? static_cast<std::uint16_t>(e) : amodelOf(d, e).model;
  alignTrace* out[kAlignLevels];
  traceLabelled(d, currentPath(d, e), labels, bestScore, false, out);

  const bool perFrame = d->frameGarbage != nullptr;
  if (ratio) *ratio = perFrame ? garbageRatio(FastSearch_sumFrameScores(d, 0, d->frame), total) : total;
  if (perFrame && (garbageMode == kGarbageRelabel || garbageMode == kGarbageRatio)) {
    const auto sum = [d](auto from, auto to) { return FastSearch_sumFrameScores(d, from, to); };
    applyGarbageMode(out[kAlignWord], garbageMode, "*garbage", sum);
    applyGarbageMode(out[kAlignPhone], garbageMode, ".garbage", sum);
  }
  const std::uint32_t words = out[kAlignWord] ? out[kAlignWord]->count : 0;
  handOver(out[kAlignWord], word);
  handOver(out[kAlignPhone], phone);
  handOver(out[kAlignModel], model);
  return words;
}

float FastSearch_bestPathReferenceRatio(FastSearch* d) {
  if (!d) return 0.0f;
  const BestExit best = bestExit(d, std::numeric_limits<std::int64_t>::max());
  if (best.index < 0) return 0.0f;
  const std::uint16_t labels[kAlignLevels] = {best.word, kNoLevelLabel, kNoLevelLabel, kNoLevelLabel};
  alignTrace* out[kAlignLevels];
  traceLabelled(d, currentPath(d, d->search->exitStates[best.index]), labels, best.score, false, out);
  alignTrace* level = out[kAlignWord];
  std::int64_t garbage = 0, path = 0;
  for (std::uint32_t i = 0; level && i < level->count; ++i) {
    const char* text = level->labelText[i];
    if (!text || !text[0] || text[0] == '*' || text[0] == '.') continue;
    garbage += FastSearch_sumFrameScores(d, level->startFrame[i], level->endFrame[i]);
    path += level->scores[i];
  }
  for (alignTrace* l : out) freeAlignmentLevel(l);
  return path == 0 ? 0.0f : static_cast<float>(static_cast<double>(garbage) / static_cast<double>(path));
}

int FastSearch_anyFinalActive(const FastSearch* d) {
  if (!d) return 0;
  const searchfC* c = d->search;
  for (std::uint32_t i = 0; i < c->exitCount; ++i) {
    const std::uint32_t e = c->exitStates[i];
    if (isActive(d, e) && d->scores[e] == 0) return 1;
  }
  return 0;
}

}  // namespace kvr
