/*
 * Turns frames of acoustic features into a sequence of phones over a network of units, each a
 * left-to-right chain of states. Two decoders share the state values in statePrev:
 * PhonemeRec1_step keeps the best path with a trace pool, while PhonemeRec1_stepFrames stores a
 * lattice that PhonemeRec1_finishLattice completes backwards. PhonemeRec1_traceback reads the
 * first, pRec1_FindMax the second, and PhonemeRec1_getSequence picks between them by viterbiRan.
 * PhonemeRec1_reset has to come between utterances. The lattice readers consume the lattice, so a
 * second read finds no frames.
 */
#include "recog/phonemerec1.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "acoustic/dtw.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/noise_mix.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "recog/align.h"
#include "recog/phonemerec2.h"

namespace kvr {

namespace {

// A stay value of 65535 means the state is never left and 0 means it is left at once; the share
// that leaves is kUnit - stay. A stay of 49151 keeps about 0.75 of the mass and passes on 0.25.
constexpr float kUnit = 65535.0f;           // stay and weight scale
constexpr float kMinEntry = 1e-20f;         // floor of the Viterbi entry maximum
constexpr float kEntryThreshold = 1e-6f;    // Viterbi pruning, unless every entry is below it
constexpr float kLatticePrune = 5e-14f;     // lattice pruning of a unit's entry mass
constexpr float kPosteriorSlack = 0.0001f;  // relabelling margin of the read-out
constexpr float kMinFramePost = 1e-10f;     // floor of a frame's posterior in entry scores
constexpr double kMinPostForScore = 1e-7;
constexpr double kLnMinPostForScore = -16.11809565095832;  // ln 1e-7
constexpr std::uint32_t kTraceGrowth = 1024;
// Successive slot searches within a frame start this far apart so that they seldom rescan slots
// just taken. The search wraps round the whole pool, so the step affects speed and not whether a
// free slot is found.
constexpr std::uint32_t kProbeStep = 7919;
constexpr std::uint32_t kMark = 0x80000000u;
constexpr std::uint32_t kMaxFrames = 0x7FFFFFFFu;  // bit 31 of a trace frame is the collection mark

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

// An array may be null only when its element count is zero.
bool present(const void* array, std::uint32_t n) { return n == 0 || array != nullptr; }

// unitStateEnd holds exclusive ends, so a unit begins where the one before it ends. With ends 3
// and 5, unit 0 owns states 0 to 2 and unit 1 owns states 3 and 4.
std::uint32_t firstState(const phonerec_const* m, std::uint32_t u) { return u == 0 ? 0 : m->unitStateEnd[u - 1]; }
std::uint32_t lastState(const phonerec_const* m, std::uint32_t u) { return m->unitStateEnd[u] - 1; }
// transUnit stores, unit by unit, the predecessors in [predStart, succStart) and then the
// successors in [succStart, succEnd). The successors therefore end where the next unit's
// predecessors begin, or at nTrans for the last unit.
std::uint32_t succEnd(const phonerec_const* m, std::uint32_t u) {
  return u + 1 < m->nUnits ? m->predStart[u + 1] : m->nTrans;
}

// 32 x ln(prob), rounded half up; a probability of 0 (or less) scores the lowest value.
std::int32_t logScore(float prob) {
  // The negated comparison also sends NaN to the lowest score.
  if (!(prob > 0.0f)) return INT32_MIN;
  // For a probability of 0.5, 32 x ln is -22.18, and the floor of -21.68 gives -22.
  return static_cast<std::int32_t>(std::floor(32.0 * std::log(static_cast<double>(prob)) + 0.5));
}

// Rounds halves upwards, so 2.5 gives 3 and -2.5 gives -2, and saturates at the 32-bit limits. The
// negated test turns NaN into INT32_MIN, since converting NaN or an out-of-range value to an
// integer is undefined.
std::int32_t rounded(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r > -2147483648.0)) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

// The sum is formed in 64 bits because signed 32-bit overflow is undefined; INT32_MIN plus a
// negative score stays INT32_MIN.
std::int32_t addSaturated(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(s);
}

// Result frames are 16-bit.
std::uint16_t frame16(std::uint32_t f) { return f > 0xFFFFu ? 0xFFFFu : static_cast<std::uint16_t>(f); }

// Runs the network on one feature row; probs[m] = exp(out/1024) normalised over the base models.
void networkPosteriors(PhonemeRec1* rec, const std::int16_t* features, nn_cnn* net, float* probs) {
  Nnet_forward(net, features, rec->netOut, nullptr);
  float sum = 0.0f;
  for (std::uint32_t m = 0; m < rec->nBase; ++m) {
    // A 16-bit output over 1024 lies within about -32 to 32, so the exponential neither overflows
    // a float nor reaches zero, and the sum is positive as soon as there is one base model.
    probs[m] = std::exp(rec->netOut[m] / 1024.0f);
    sum += probs[m];
  }
  for (std::uint32_t m = 0; m < rec->nBase; ++m) probs[m] /= sum;
}

// Zeroes the values but leaves stateBack alone, so the back indices of a cleared unit still refer
// to traces; collectTraces counts on this when it takes every state as a root.
void clearUnitStates(PhonemeRec1* rec, std::uint32_t u) {
  const phonerec_const* m = rec->model;
  for (std::uint32_t i = firstState(m, u); i <= lastState(m, u); ++i) rec->statePrev[i] = 0.0f;
}

// A free trace slot searched from probe with wrap-around; the pool grows by
// kTraceGrowth free slots, the first of which is taken, when none is free.
std::uint32_t takeTraceSlot(PhonemeRec1* rec, std::uint32_t probe) {
  const std::uint32_t cap = rec->traceCapacity;
  if (cap != 0) {
    const std::uint32_t start = probe % cap;
    for (std::uint32_t k = 0; k < cap; ++k) {
      const std::uint32_t i = (start + k) % cap;
      if (rec->trace[i].frame == kPhoneme1None) return i;
    }
  }
  // Growing can move the pool, so histories are kept as slot indices and no reference into
  // rec->trace may be held across this call.
  const std::uint32_t grown = cap + kTraceGrowth;
  rec->trace = static_cast<Phoneme1Trace*>(DBRealloc(rec->trace, std::uint64_t{grown} * sizeof(Phoneme1Trace)));
  // Only the added slots are marked free; the ones below cap are all in use at this point, and
  // their indices stay valid.
  for (std::uint32_t i = cap; i < grown; ++i) rec->trace[i] = {kPhoneme1None, kPhoneme1None, 0, 0.0f};
  rec->traceCapacity = grown;
  return cap;
}

// Marks every trace reachable from a state's history and frees the rest.
void collectTraces(PhonemeRec1* rec) {
  // Every state is a root, even one whose value is zero, because its back index would otherwise
  // point at a slot that gets reused. The walk stops at a marked trace, since everything behind it
  // was marked when it was first reached; shared histories are thus walked once.
  for (std::uint32_t s = 0; s < rec->model->nStates; ++s)
    for (std::uint32_t t = rec->stateBack[s]; t != kPhoneme1None && !(rec->trace[t].frame & kMark);
         t = rec->trace[t].prev)
      rec->trace[t].frame |= kMark;
  for (std::uint32_t i = 0; i < rec->traceCapacity; ++i) {
    Phoneme1Trace& tr = rec->trace[i];
    if (tr.frame == kPhoneme1None) continue;
    // Sweeping also removes the mark, so frames are plain numbers again before anyone else reads
    // them. This works because frame numbers stay below bit 31.
    tr.frame = (tr.frame & kMark) ? tr.frame & ~kMark : kPhoneme1None;
  }
}

// Advances the best-path decoder by one frame, in place in statePrev. The first loop collects the
// best entry into each unit and moves mass along inside the units; the second prunes, records unit
// changes and applies the network's probabilities. They can't be merged, because a unit later in
// the order may still offer a better entry to an earlier one.
void viterbiFrame(PhonemeRec1* rec, const std::int16_t* features, nn_cnn* net) {
  const phonerec_const* m = rec->model;
  const std::uint16_t* stay = m->stateStay;
  float* prev = rec->statePrev;
  networkPosteriors(rec, features, net, rec->modelProb);
  for (std::uint32_t u = 0; u < m->nUnits; ++u) rec->unitIn[u] = 0.0f;
  // Starting above zero keeps the threshold positive, so a unit that nothing entered is pruned
  // even when no unit has any mass.
  float maxIn = kMinEntry;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    // The exit of u is worked out before its inner states are updated below, so it uses the last
    // state's value from the previous frame.
    if (prev[l] > 0.0f) {
      // With a value of 0.5 and a stay of 49151, the mass leaving is 0.5 x 16384 / 65535, about
      // 0.125.
      const float x = prev[l] * (kUnit - stay[l]) / kUnit;
      for (std::uint32_t t = m->succStart[u]; t < succEnd(m, u); ++t) {
        const std::uint32_t v = m->transUnit[t];
        // The strict comparison lets the first of several equal entries win, in unit order.
        if (x > rec->unitIn[v]) {
          rec->unitIn[v] = x;
          rec->unitBack[v] = u;
          // The history of the path that left u, taken before its states move on.
          rec->unitExitBack[v] = rec->stateBack[l];
          if (x > maxIn) maxIn = x;
        }
      }
    }
    // Runs from the last state down so that prev[i - 1] and stateBack[i - 1] still belong to the
    // previous frame; going upwards would carry a path through several states in one frame. On
    // equal values the path stays where it is.
    for (std::uint32_t i = l; i > f; --i) {
      const float a = stay[i] * prev[i] / kUnit;
      const float b = (kUnit - stay[i - 1]) * prev[i - 1] / kUnit;
      if (b > a) {
        prev[i] = b;
        rec->stateBack[i] = rec->stateBack[i - 1];
      } else {
        prev[i] = a;
      }
    }
    // Staying in the first state competes with the entries from other units. It is noted as an
    // entry from u itself, which the second loop takes as no change of unit; a unit handled later
    // can still replace it with a larger entry.
    if (prev[f] > 0.0f) {
      const float x = prev[f] * stay[f] / kUnit;
      if (x > rec->unitIn[u]) {
        rec->unitIn[u] = x;
        rec->unitBack[u] = u;
        rec->unitExitBack[u] = rec->stateBack[f];
        if (x > maxIn) maxIn = x;
      }
    }
  }
  // If even the best entry is below 1e-6, that entry becomes the threshold. With a maximum of 3e-8
  // the unit that holds it passes the test below and decoding goes on, where a fixed threshold
  // would have cleared everything.
  const float threshold = maxIn < kEntryThreshold ? maxIn : kEntryThreshold;
  float sum = 0.0f;
  std::uint32_t probe = 0;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    // The test looks at the mass arriving in the first state, before this frame's network
    // probability, and a unit that fails loses the values of all its states.
    if (rec->unitIn[u] < threshold) {
      rec->unitIn[u] = 0.0f;
      clearUnitStates(rec, u);
      continue;
    }
    // A trace is written only when the path changes unit. It holds the first frame of the new
    // unit, the unit that was left and the history before that, so a trace's frame is also the
    // exclusive end of the unit it names.
    if (rec->unitBack[u] != u) {
      const std::uint32_t slot = takeTraceSlot(rec, probe);
      probe += kProbeStep;
      rec->trace[slot] = {rec->frameCount, rec->unitExitBack[u], rec->unitBack[u], rec->unitIn[u]};
      rec->stateBack[f] = slot;
    } else {
      rec->stateBack[f] = rec->unitExitBack[u];
    }
    prev[f] = rec->unitIn[u];
    // The network's probability is applied once per state here, after the moves; the entry value
    // stored in the trace doesn't contain it.
    for (std::uint32_t i = f; i <= l; ++i) {
      prev[i] *= rec->modelProb[m->stateModel[i]];
      sum += prev[i];
    }
  }
  // Scaling the states to a sum of 1 keeps long utterances from underflowing and gives the fixed
  // pruning threshold the same meaning in each frame. If everything was pruned, the zeros stay as
  // they are.
  if (sum > 0.0f)
    for (std::uint32_t s = 0; s < m->nStates; ++s) prev[s] /= sum;
  // Collection has to wait until all back indices are set. During the frame unitExitBack may hold
  // the only reference to a history whose state has already moved on.
  collectTraces(rec);
  ++rec->frameCount;
}

// Entries [begin, end) of lattice frame t.
void frameEntries(const PhonemeRec1* rec, std::uint32_t t, std::uint32_t* begin, std::uint32_t* end) {
  *begin = rec->frameStart[t];
  *end = t + 1 < rec->latticeFrames ? rec->frameStart[t + 1] : rec->latticeCount;
}

// Mean entry value of unit over lattice frames [from, to] that exist; false without entries.
bool meanEntry(const PhonemeRec1* rec, std::uint32_t unit, std::int64_t from, std::int64_t to, float* mean) {
  float sum = 0.0f;
  std::uint32_t n = 0;
  // A range that reaches before frame 0 or past the last frame is cut short rather than refused.
  for (std::int64_t t = from < 0 ? 0 : from; t <= to && t < rec->latticeFrames; ++t) {
    std::uint32_t b, e;
    frameEntries(rec, static_cast<std::uint32_t>(t), &b, &e);
    for (std::uint32_t k = b; k < e; ++k)
      if (rec->entryUnit[k] == unit) {
        // Frames in which the unit has no entry don't count towards the mean. Entries of 0.6 and
        // 0.2 in a window of five frames give 0.4, not 0.16.
        sum += rec->entryPost[k];
        ++n;
      }
  }
  if (n == 0) return false;
  *mean = sum / static_cast<float>(n);
  return true;
}

// Adds one entry at the end of the shared arrays, which start at 256 entries and double when full.
// Frames are told apart only by frameStart, so entries must arrive frame by frame.
void appendEntry(PhonemeRec1* rec, std::uint32_t unit, float value) {
  if (rec->latticeCount == rec->entryCapacity) {
    const std::uint64_t grown = rec->entryCapacity == 0 ? 256 : std::uint64_t{rec->entryCapacity} * 2;
    const std::uint32_t cap = grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(grown);
    if (cap == rec->entryCapacity) return;  // a full index space drops the entry
    rec->entryUnit = static_cast<std::uint32_t*>(DBRealloc(rec->entryUnit, std::uint64_t{cap} * sizeof(std::uint32_t)));
    // Both arrays grow together because entryCapacity stands for the two of them.
    rec->entryPost = static_cast<float*>(DBRealloc(rec->entryPost, std::uint64_t{cap} * sizeof(float)));
    rec->entryCapacity = cap;
  }
  rec->entryUnit[rec->latticeCount] = unit;
  rec->entryPost[rec->latticeCount] = value;
  ++rec->latticeCount;
}

// The lattice threshold of a frame: its largest state value over latticeParam
// times the frame's total (the largest alone when nothing is left).
float latticeThreshold(const PhonemeRec1* rec, float maxState, float total) {
  // The callers compare states already divided by total, so this equals the largest normalised
  // state over latticeParam. A maximum of 0.3, a total of 0.6 and a parameter of 100 give 0.005,
  // which is 0.5 / 100.
  return total > 0.0f ? maxState / (static_cast<float>(rec->latticeParam) * total) : maxState;
}

// Adds one frame to the lattice by the forward recursion, where paths meeting in a state are
// summed instead of the best being kept. Room for the frame in frameStart and modelPost must exist
// already; PhonemeRec1_stepFrames provides it.
void latticeForwardFrame(PhonemeRec1* rec, const std::int16_t* features, nn_cnn* net) {
  const phonerec_const* m = rec->model;
  const std::uint16_t* stay = m->stateStay;
  float* prev = rec->statePrev;
  const std::uint32_t t = rec->latticeFrames;
  // The probabilities go straight into the row of frame t because the backward pass needs them
  // again. The 64-bit product keeps the offset from wrapping in long lattices.
  float* post = rec->modelPost + std::uint64_t{t} * rec->nBase;
  networkPosteriors(rec, features, net, post);
  for (std::uint32_t u = 0; u < m->nUnits; ++u) rec->unitIn[u] = 0.0f;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    if (prev[f] > 0.0f) rec->unitIn[u] += prev[f] * stay[f] / kUnit;
    if (prev[l] > 0.0f) {
      // Unlike in viterbiFrame, the mass leaving a unit is also scaled by the unit's exit weight
      // before it is handed to each successor.
      const float x = prev[l] * (kUnit - stay[l]) / kUnit * m->exitWeight[u] / kUnit;
      for (std::uint32_t k = m->succStart[u]; k < succEnd(m, u); ++k) rec->unitIn[m->transUnit[k]] += x;
    }
  }
  float total = 0.0f;
  float maxState = 0.0f;
  auto account = [&](float v) {
    total += v;
    if (v > maxState) maxState = v;
  };
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    if (rec->unitIn[u] == 0.0f) continue;  // left as it was
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    // The first state's probability is applied before the pruning test, so a unit can be dropped
    // because the frame doesn't fit it as well as for lack of incoming mass.
    rec->unitIn[u] *= post[m->stateModel[f]];
    if (rec->unitIn[u] <= kLatticePrune) {
      rec->unitIn[u] = 0.0f;
      clearUnitStates(rec, u);
      continue;
    }
    // Downwards again, with the first state written last: state f + 1 still needs the first
    // state's value from the previous frame.
    for (std::uint32_t i = l; i > f; --i) {
      prev[i] = ((kUnit - stay[i - 1]) * prev[i - 1] + stay[i] * prev[i]) / kUnit * post[m->stateModel[i]];
      account(prev[i]);
    }
    prev[f] = rec->unitIn[u];
    account(prev[f]);
  }
  const float threshold = latticeThreshold(rec, maxState, total);
  // Set before any entry is appended. The end of the frame isn't stored: frameEntries takes the
  // next frame's start, or latticeCount for the newest frame, so a frame without entries gives an
  // empty range.
  rec->frameStart[t] = rec->latticeCount;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    if (!(rec->unitIn[u] > 0.0f)) continue;
    float sum = 0.0f;
    bool strong = false;
    for (std::uint32_t i = firstState(m, u); i <= lastState(m, u); ++i) {
      if (total > 0.0f) prev[i] /= total;
      sum += prev[i];
      // One state at or above the threshold is enough to keep the unit, but the entry stores the
      // sum over all its states. Each unit is visited once, so a frame holds at most one entry per
      // unit, in rising unit order.
      if (prev[i] >= threshold) strong = true;
    }
    if (strong) appendEntry(rec, u, sum);
    rec->unitIn[u] = 0.0f;
  }
  ++rec->latticeFrames;
  ++rec->frameCount;
}

// Mirror image of latticeForwardFrame: mass leaves a unit through its first state towards its
// predecessors and enters at the last state. The values come from the call for frame t + 1 or, for
// the last frame, from what the forward pass left in statePrev.
void latticeBackwardFrame(PhonemeRec1* rec, std::uint32_t t) {
  const phonerec_const* m = rec->model;
  const std::uint16_t* stay = m->stateStay;
  float* prev = rec->statePrev;
  const float* post = rec->modelPost + std::uint64_t{t} * rec->nBase;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) rec->unitIn[u] = 0.0f;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    if (prev[l] > 0.0f) rec->unitIn[u] += prev[l] * stay[l] / kUnit;
    if (prev[f] > 0.0f) {
      // Here entryWeight takes the part that exitWeight has in the forward pass.
      const float x = prev[f] * (kUnit - stay[f]) / kUnit * m->entryWeight[u] / kUnit;
      for (std::uint32_t k = m->predStart[u]; k < m->succStart[u]; ++k) rec->unitIn[m->transUnit[k]] += x;
    }
  }
  float total = 0.0f;
  float maxState = 0.0f;
  auto account = [&](float v) {
    total += v;
    if (v > maxState) maxState = v;
  };
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    if (rec->unitIn[u] == 0.0f) continue;
    const std::uint32_t f = firstState(m, u);
    const std::uint32_t l = lastState(m, u);
    rec->unitIn[u] *= post[m->stateModel[l]];
    if (rec->unitIn[u] <= kLatticePrune) {
      rec->unitIn[u] = 0.0f;
      clearUnitStates(rec, u);
      continue;
    }
    // Runs upwards because each state draws on the one after it, whose value must still be that of
    // frame t + 1; the last state is written at the end for the same reason.
    for (std::uint32_t i = f; i < l; ++i) {
      prev[i] = ((kUnit - stay[i]) * prev[i + 1] + stay[i] * prev[i]) / kUnit * post[m->stateModel[i]];
      account(prev[i]);
    }
    prev[l] = rec->unitIn[u];
    account(prev[l]);
  }
  const float threshold = latticeThreshold(rec, maxState, total);
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    if (!(rec->unitIn[u] > 0.0f)) continue;
    float sum = 0.0f;
    bool strong = false;
    for (std::uint32_t i = firstState(m, u); i <= lastState(m, u); ++i) {
      if (total > 0.0f) prev[i] /= total;
      sum += prev[i];
      if (prev[i] > threshold) strong = true;
    }
    // From here on unitIn holds the unit's backward mass for this frame, with 0 for a unit that
    // was pruned, not reached or too weak.
    rec->unitIn[u] = strong ? sum : 0.0f;
  }
  std::uint32_t b, e;
  frameEntries(rec, t, &b, &e);
  // An entry becomes its forward mass times its backward mass. Weak units leave an entry of 0
  // rather than being removed, and units without a forward entry gain none, so the frame ranges
  // don't change.
  for (std::uint32_t k = b; k < e; ++k) rec->entryPost[k] *= rec->unitIn[rec->entryUnit[k]];
}

// Checks the whole batch before the first frame is processed, so a refused call leaves the
// recogniser unchanged. The network needs at least nBase outputs because networkPosteriors reads
// that many.
bool checkStepArguments(const PhonemeRec1* rec, std::uint32_t nFrames, const std::int16_t* const* frames,
                        const nn_cnn* net) {
  if (!rec || !net || (nFrames != 0 && !frames)) return false;
  if (net->nOut < rec->nBase) return false;
  for (std::uint32_t f = 0; f < nFrames; ++f)
    if (!frames[f] && net->nIn > 1) return false;
  return true;
}

// Frame index nearest to ms / periodMs (halves go up), at most frames.
std::uint32_t nearestFrame(double ms, double periodMs, std::uint32_t frames) {
  // With a period of 10 ms, 25 ms falls on 2.5 and gives frame 3. The negated test below also
  // turns NaN into frame 0.
  const double f = std::floor(ms / periodMs + 0.5);
  if (!(f > 0.0)) return 0;
  return f >= frames ? frames : static_cast<std::uint32_t>(f);
}

}  // namespace

// Checks the tables that the decoders then index without further tests, so a model has to pass
// here before a recogniser is built on it.
bool PhonemeRec1_checkModel(const phonerec_const* m, const nn_descript3* names) {
  if (!m || !names) return false;
  const std::uint32_t labels = m->phoneLabelCount;
  // There must be more segments than labels because the reset reads the segment end that lies
  // labels places before the last one.
  if (labels == 0 || m->nSegments <= labels || m->nUnits == 0 || m->nStates == 0) return false;
  if (!present(m->segmentEnd, m->nSegments) || !present(m->exitWeight, m->nUnits) ||
      !present(m->entryWeight, m->nUnits) || !present(m->unitModel, m->nUnits) ||
      !present(m->unitStateEnd, m->nUnits) || !present(m->predStart, m->nUnits) ||
      !present(m->succStart, m->nUnits) || !present(m->transUnit, m->nTrans) ||
      !present(m->stateModel, m->nStates) || !present(m->stateStay, m->nStates))
    return false;
  // Segment ends may repeat, which makes an empty segment, but may not fall. With the last end
  // equal to nUnits, each unit lies in exactly one segment, which PhonemeRec1_decodeState relies
  // on.
  for (std::uint32_t k = 0; k < m->nSegments; ++k)
    if ((k > 0 && m->segmentEnd[k] < m->segmentEnd[k - 1]) || m->segmentEnd[k] > m->nUnits) return false;
  if (m->segmentEnd[m->nSegments - 1] != m->nUnits) return false;
  // Every unit owns at least one state; transitions of a unit lie between its neighbours'.
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    // An empty unit would make lastState smaller than firstState, or wrap around for unit 0.
    if (m->unitStateEnd[u] <= firstState(m, u) || m->unitStateEnd[u] > m->nStates) return false;
    if (m->predStart[u] > m->succStart[u] || m->succStart[u] > succEnd(m, u) || succEnd(m, u) > m->nTrans)
      return false;
  }
  if (m->unitStateEnd[m->nUnits - 1] != m->nStates) return false;
  // Targets index unitIn and unitBack, and the state models checked next index the probability row
  // of nBase values.
  for (std::uint32_t t = 0; t < m->nTrans; ++t)
    if (m->transUnit[t] >= m->nUnits) return false;
  for (std::uint32_t s = 0; s < m->nStates; ++s)
    if (m->stateModel[s] >= names->nBase) return false;
  // The reset seeds 1/E, E counting the units of the last segments.
  const std::int64_t e = std::int64_t{m->segmentEnd[m->nSegments - 1]} -
                         std::int64_t{m->segmentEnd[m->nSegments - 1 - labels]} - (std::int64_t{labels} - 1);
  return e >= 1;
}

// Returns null unless search and fileNames are given together or not at all and the model passes
// its check. The model, names and search are kept by pointer and not released by
// PhonemeRec1_destroy, so they must outlive the recogniser.
PhonemeRec1* PhonemeRec1_create(const phonerec_const* model, const nn_descript3* names, std::uint16_t latticeParam,
                                const usearch_searchfC14* search, const nn_descript3* fileNames, std::uint16_t searchParam,
                                float paramA, float paramB, float paramC) {
  if ((search == nullptr) != (fileNames == nullptr)) return nullptr;
  if (!PhonemeRec1_checkModel(model, names)) return nullptr;
  auto* rec = DBNew<PhonemeRec1>();
  rec->model = model;
  rec->names = names;
  rec->search = search;
  rec->fileNames = fileNames;
  rec->latticeParam = latticeParam;
  rec->searchParam = searchParam;
  rec->decoderParams[0] = paramA;
  rec->decoderParams[1] = paramB;
  rec->decoderParams[2] = paramC;
  rec->nBase = names->nBase;
  rec->netOut = DBAllocArray<std::int16_t>(rec->nBase);
  rec->modelProb = DBAllocArray<float>(rec->nBase);
  rec->unitIn = DBAllocArray<float>(model->nUnits);
  rec->unitExitBack = DBAllocArray<std::uint32_t>(model->nUnits);
  rec->statePrev = DBAllocArray<float>(model->nStates);
  rec->stateBack = DBAllocArray<std::uint32_t>(model->nStates);
  // The reset frees the lattice arrays, so their pointers must already be null in a new record.
  // unitBack and the trace pool are left to the first PhonemeRec1_step, which lattice use doesn't
  // need.
  PhonemeRec1_reset(rec);
  return rec;
}

// Also releases the decoder that PhonemeRec1_debugDecode may have created. A null recogniser is
// ignored.
void PhonemeRec1_destroy(PhonemeRec1* rec) {
  if (!rec) return;
  PhonemeRec1_freeLattice(rec);
  destroyGeneralSearch(rec->debugDecoder);
  DBFree(rec->netOut);
  DBFree(rec->modelProb);
  DBFree(rec->unitIn);
  DBFree(rec->unitBack);
  DBFree(rec->unitExitBack);
  DBFree(rec->statePrev);
  DBFree(rec->stateBack);
  DBFree(rec->trace);
  DBFree(rec);
}

// Drops the lattice, zeroes the counters and puts the starting mass into the states. The trace
// pool stays allocated; clearing viterbiRan makes the next PhonemeRec1_step discard it.
void PhonemeRec1_reset(PhonemeRec1* rec) {
  if (!rec) return;
  const phonerec_const* m = rec->model;
  PhonemeRec1_freeLattice(rec);
  rec->frameCount = 0;
  rec->flags = 0;
  rec->viterbiRan = false;
  for (std::uint32_t s = 0; s < m->nStates; ++s) rec->statePrev[s] = 0.0f;
  const std::uint32_t labels = m->phoneLabelCount;
  const std::uint32_t last = m->nSegments - 1;
  // If the last segment ends at unit 50, the segment labels places before it ends at 40 and there
  // are 3 labels, then e is 50 - 40 - 2 = 8 and the seed is 0.125. PhonemeRec1_checkModel
  // guarantees e >= 1, so the division is defined.
  const std::int64_t e = std::int64_t{m->segmentEnd[last]} - std::int64_t{m->segmentEnd[last - labels]} -
                         (std::int64_t{labels} - 1);
  const float seed = 1.0f / static_cast<float>(e);
  // With 3 labels and 9 segments this visits segments 6 and 7: it starts at the first label of
  // position 2 and leaves out the last segment. The first state of each unit found there gets the
  // seed. The index is 64-bit because the product of two label counts may not fit in 32.
  for (std::uint64_t k = std::uint64_t{labels} * (labels - 1); k + 1 < m->nSegments; ++k) {
    const std::uint32_t from = k == 0 ? 0 : m->segmentEnd[k - 1];
    for (std::uint32_t u = from; u < m->segmentEnd[k]; ++u) rec->statePrev[firstState(m, u)] = seed;
  }
}

// Feeds a batch of frames to the best-path decoder; calls may follow each other to continue an
// utterance. It returns false only for bad arguments, and frames beyond kMaxFrames are dropped
// without changing the return value.
bool PhonemeRec1_step(PhonemeRec1* rec, std::uint32_t nFrames, const std::int16_t* const* frames, nn_cnn* net) {
  if (!checkStepArguments(rec, nFrames, frames, net)) return false;
  const phonerec_const* m = rec->model;
  // The Viterbi bookkeeping starts with the first Viterbi frame since reset,
  // also when lattice frames came before it (the sequence switch changed
  // mid-utterance): the back indices and pool are then not yet this
  // utterance's.
  if (rec->frameCount == 0 || !rec->viterbiRan) {
    if (!rec->unitBack) rec->unitBack = DBAllocArray<std::uint32_t>(m->nUnits);
    DBFreeAndNull(rec->trace);
    rec->traceCapacity = 0;
    for (std::uint32_t s = 0; s < m->nStates; ++s) rec->stateBack[s] = kPhoneme1None;
  }
  // Set even for an empty batch, after which PhonemeRec1_getSequence reads the traces and not the
  // lattice.
  rec->viterbiRan = true;
  for (std::uint32_t f = 0; f < nFrames && rec->frameCount < kMaxFrames; ++f) viterbiFrame(rec, frames[f], net);
  return true;
}

bool PhonemeRec1_decodeState(const PhonemeRec1* rec, std::uint32_t unit, std::uint32_t* position,
                             std::uint32_t* phone, std::uint32_t* model) {
  if (!rec || unit >= rec->model->nUnits) return false;
  const phonerec_const* m = rec->model;
  // A first guess that assumes segments of equal size: unit 50 of 100 with 10 segments starts at
  // segment 5. The two walks below correct it, the first one stepping over empty segments.
  std::uint64_t k = std::uint64_t{unit} * m->nSegments / m->nUnits;
  if (k >= m->nSegments) k = m->nSegments - 1;
  while (k + 1 < m->nSegments && unit >= m->segmentEnd[k]) ++k;
  while (k > 0 && unit < m->segmentEnd[k - 1]) --k;
  const std::uint32_t labels = m->phoneLabelCount;
  // Segments are numbered position x labels + phone, so with 3 labels segment 7 is position 2,
  // phone 1.
  if (position) *position = static_cast<std::uint32_t>(k / labels);
  if (phone) *phone = static_cast<std::uint32_t>(k % labels);
  if (model) *model = m->unitModel[unit];
  return true;
}

const char* PhonemeRec1_phoneName(const PhonemeRec1* rec, std::uint32_t phone) {
  if (!rec) return nullptr;
  // The last label and anything above it have an empty name, as opposed to the null returned when
  // the tables hold no name. PhonemeRec1_phoneHasName treats both as unnamed, while phonesOfLabels
  // gives an empty name its own entry.
  if (std::uint64_t{phone} + 1 >= rec->model->phoneLabelCount) return "";
  const nn_descript3* names = rec->names;
  const std::uint64_t shifted = std::uint64_t{phone} + names->nExtra;
  if (shifted < names->nPhones) return names->phones ? Descript3_unitName(names, names->phones[phone].nameOffset) : nullptr;
  // Past the phone table the number counts on through the maps, skipping those whose maxDur isn't
  // above minDur. If maps 0 and 2 qualify, j = 1 selects map 2.
  std::uint64_t j = shifted - names->nPhones;
  for (std::uint32_t k = 0; k < names->nMaps && names->maps; ++k) {
    if (names->maps[k].maxDur <= names->maps[k].minDur) continue;
    if (j == 0) return Descript3_unitName(names, names->maps[k].nameOffset);
    --j;
  }
  return nullptr;
}

int PhonemeRec1_phoneHasName(const PhonemeRec1* rec, std::uint32_t unit) {
  std::uint32_t phone = 0;
  if (!PhonemeRec1_decodeState(rec, unit, nullptr, &phone, nullptr)) return 0;
  const char* name = PhonemeRec1_phoneName(rec, phone);
  return name && name[0] != '\0' ? 1 : 0;
}

// Reads the best path out of the traces. The two scores are set even when result is null, in which
// case the return value is 0; otherwise it is the number of named phones.
std::uint32_t PhonemeRec1_traceback(const PhonemeRec1* rec, RecogResult** result, std::int32_t* bestScore,
                                    std::int32_t* normScore) {
  if (!rec) {
    if (result) *result = nullptr;
    return 0;
  }
  const phonerec_const* m = rec->model;
  std::uint32_t best = kPhoneme1None;
  float p = 0.0f;
  for (std::uint32_t u = 0; u < m->nUnits; ++u) {
    // A path can end only in the last state of a unit, so a path still in the middle of one isn't
    // considered.
    const float v = rec->statePrev[lastState(m, u)];
    if (v > p) {
      p = v;
      best = u;
    }
  }
  if (bestScore) *bestScore = rounded(32.0f * p);
  if (normScore) *normScore = rec->frameCount == 0 ? 0 : rounded(4096.0f * p / static_cast<float>(rec->frameCount));
  if (!result) return 0;
  *result = nullptr;
  if (best == kPhoneme1None) return 0;

  // The chain is walked at most once per trace slot, so a damaged chain cannot loop.
  const std::uint32_t head = rec->unitBack ? rec->stateBack[lastState(m, best)] : kPhoneme1None;
  auto named = [&](std::uint32_t unit) { return PhonemeRec1_phoneHasName(rec, unit) == 1; };
  auto phoneOf = [&](std::uint32_t unit) {
    std::uint32_t phone = 0;
    PhonemeRec1_decodeState(rec, unit, nullptr, &phone, nullptr);
    return phone;
  };
  // The chain runs from the end of the utterance to its start, so the named units are counted
  // first and the result is then filled from the back. The best unit is handled apart because no
  // trace names it yet: a trace is written when its unit is left.
  std::uint32_t count = named(best) ? 1 : 0;
  std::uint32_t steps = 0;
  for (std::uint32_t t = head; t != kPhoneme1None && steps < rec->traceCapacity; t = rec->trace[t].prev, ++steps)
    if (named(rec->trace[t].unit)) ++count;

  // If the path holds no named unit, the caller still gets a result, with no entries.
  RecogResult* r = alignTrace_create(count, false);
  DBFreeAndNull(r->labelIndex);  // the optional arrays stay absent
  std::uint32_t i = count;
  if (named(best)) {
    --i;
    r->endFrame[i] = frame16(rec->frameCount);
    r->scores[i] = logScore(p);
    alignTrace_setLabelText(r, i, PhonemeRec1_phoneName(rec, phoneOf(best)));
  }
  steps = 0;
  for (std::uint32_t t = head; t != kPhoneme1None && i > 0 && steps < rec->traceCapacity;
       t = rec->trace[t].prev, ++steps) {
    const Phoneme1Trace& tr = rec->trace[t];
    if (!named(tr.unit)) continue;
    --i;
    r->endFrame[i] = frame16(tr.frame);
    // The entry after this one starts where this one ends, so unnamed units in between fall to the
    // later entry. If A is left at frame 10 and an unnamed unit at frame 14, B is reported from
    // frame 10.
    if (i + 1 < count) r->startFrame[i + 1] = frame16(tr.frame);
    r->scores[i] = logScore(tr.prob);
    alignTrace_setLabelText(r, i, PhonemeRec1_phoneName(rec, phoneOf(tr.unit)));
  }
  if (count > 0) {
    r->startFrame[0] = 0;
    for (std::uint32_t k = 0; k + 1 < count; ++k)
      if (r->endFrame[k] != r->startFrame[k + 1]) {
        const auto middle = static_cast<std::uint16_t>((std::uint32_t{r->endFrame[k]} + r->startFrame[k + 1]) / 2);
        r->endFrame[k] = middle;
        r->startFrame[k + 1] = middle;
      }
    // The last entry is stretched to the final frame, over any unnamed units at the end. This end
    // is inclusive, while the ends before it equal the start of the next entry.
    r->endFrame[count - 1] = frame16(rec->frameCount == 0 ? 0 : rec->frameCount - 1);
  }
  *result = r;
  return count;
}

// Returns -1 when an output pointer it needs is missing, otherwise the phone count. bestScore may
// be null. Through pRec1_FindMax the lattice is used up, while traces can be read again.
std::int32_t PhonemeRec1_getSequence(PhonemeRec1* rec, const std::int16_t* samples, std::int32_t nSamples,
                                     std::uint32_t sampleRate, bool highPass, RecogResult** result,
                                     std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                                     std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                                     float spikeDb) {
  if (!result || !normScore || !speechStart || !speechEnd) return -1;
  *result = nullptr;
  if (!rec) return 0;
  const std::uint32_t count = rec->viterbiRan ? PhonemeRec1_traceback(rec, result, bestScore, normScore)
                                              : pRec1_FindMax(rec, result, bestScore, normScore);
  // Without a phone there is nothing to trim, and speechStart and speechEnd keep the caller's
  // values.
  if (count >= 1 && *result)
    trimPhonemeResultToSpeech(*result, samples, nSamples, sampleRate, highPass, speechStart, speechEnd,
                              framePeriodMs, minSpanMs, ratioDb, spikeDb);
  return count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(count);
}

int PhonemeRec1_recognizeWave(int mode, PhonemeRec1* rec, mfccdd_ivariable2* featureState,
                              const mfccdd_iconstant5* featureConstants, nn_cnn* netRuntime, const nn_cnnC* net,
                              std::int32_t nSamples, const std::int16_t* samples, bool highPass, RecogResult** result,
                              std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                              std::int32_t* speechEnd, float minSpanMs, float ratioDb, float spikeDb, float snrDb) {
  // A result of 0 or more from this call is final and is returned as it stands; a negative one
  // means the recognition has still to be done.
  const int begun = phonemeWaveBegin(rec, result, featureConstants, net, nSamples, samples, bestScore, normScore,
                                     speechStart, speechEnd);
  if (begun >= 0) return begun;
  if (nSamples < 0) {  // no length to read the samples within
    logInfo("Error generating features\n");
    return 0;
  }
  const auto n = static_cast<std::uint32_t>(nSamples);
  const std::uint32_t rate = featureConstants->sampleRate;
  const float periodMs = featureConstants->frameShiftMs;
  std::int16_t** frames = nullptr;
  std::uint32_t nFrames = 0;
  std::uint16_t dim = 0;
  nn_cnn* runtime = nullptr;
  std::int16_t* mixed = nullptr;
  const std::int16_t** rows = nullptr;
  std::int16_t* zeroRow = nullptr;
  // Common way out for every path below, whatever has been allocated so far. Only a network made
  // for this call is destroyed, not the caller's. It returns 0 after success and failure alike, so
  // the outcome shows in the result and the log.
  auto finish = [&] {
    if (runtime != netRuntime) Nnet_destroyRuntime(runtime);
    phonemeFreeFeatures(frames);
    DBFree(rows);
    DBFree(zeroRow);
    DBFree(mixed);
    return 0;
  };

  if (mode != 0) {
    if (!phonemeWaveFeatures(featureState, featureConstants, samples, n, &frames, &nFrames, &dim)) return finish();
    runtime = phonemeWaveNetwork(netRuntime, net, dim, rec->nBase);
    if (!runtime) return finish();
    PhonemeRec1_reset(rec);
    PhonemeRec1_step(rec, nFrames, frames, runtime);
    // The span starts out as the whole recording, which trimming may then change. These locals
    // reach the caller's outputs only if a sequence was found.
    std::int32_t best = INT32_MAX, norm = INT32_MAX, start = 0, end = nSamples - 1;
    const std::int32_t count = PhonemeRec1_getSequence(rec, samples, nSamples, rate, highPass, result, &best, &norm,
                                                       &start, &end, periodMs, minSpanMs, ratioDb, spikeDb);
    if (count < 1) {
      logInfo("Error getting phoneme sequence\n");
    } else {
      PhonemeRec1_reset(rec);
      phonemeCopyOutputs(best, norm, start, end, bestScore, normScore, speechStart, speechEnd);
    }
    return finish();
  }

  // The posterior lattice of the speech span, with noise mixed in at snrDb.
  std::uint32_t start = 0, end = 0;
  // The span is measured on the recording as given, before noise is added, and reported even if a
  // later step fails.
  phonemeSpeechSpan(samples, n, rate, false, minSpanMs, ratioDb, spikeDb, &start, &end);
  if (speechStart) *speechStart = static_cast<std::int32_t>(start);
  if (speechEnd) *speechEnd = static_cast<std::int32_t>(end);
  const double startMs = rate ? start * 1000.0 / rate : 0.0;
  const double endMs = rate ? end * 1000.0 / rate : 0.0;
  mixed = measureSnrAndMixNoise(samples, n, nullptr, 0, rate, nullptr, nullptr, snrDb, static_cast<float>(startMs),
                                static_cast<float>(endMs));
  if (!mixed) {
    logInfo("Error adding noise to wave\n");
    return finish();
  }
  if (!phonemeWaveFeatures(featureState, featureConstants, mixed, n, &frames, &nFrames, &dim)) return finish();
  // first and last form a half-open range of frames. With a 10 ms period, a span from 503 to 1298
  // ms gives frames 50 up to but excluding 130, which are 80 rows plus the two added at the ends.
  const std::uint32_t first = periodMs > 0.0f ? nearestFrame(startMs, periodMs, nFrames) : 0;
  std::uint32_t last = periodMs > 0.0f ? nearestFrame(endMs, periodMs, nFrames) : nFrames;
  if (last < first) last = first;
  const std::uint64_t nRows = std::uint64_t{last - first} + 2;
  if (nRows > std::uint64_t{nFrames} + 2) {
    plat_logPrint(kLogInfo, kLogTag, "Error: pf = %d > %d + %d + %d\n", static_cast<int>(nRows),
                  static_cast<int>(nFrames), 1, 1);
    return finish();
  }
  zeroRow = DBAllocArray<std::int16_t>(dim);
  rows = DBAllocArray<const std::int16_t*>(nRows);
  rows[0] = zeroRow;
  // The rows point into frames instead of copying them, so frames must stay allocated until
  // decoding is over. Recording frame k becomes row 1 + k - first, and the frame numbers in the
  // result count these rows.
  for (std::uint32_t k = first; k < last; ++k) rows[1 + k - first] = frames[k];
  rows[nRows - 1] = zeroRow;
  runtime = phonemeWaveNetwork(netRuntime, net, dim, rec->nBase);
  if (!runtime) return finish();
  PhonemeRec1_reset(rec);
  PhonemeRec1_stepFrames(rec, static_cast<std::uint32_t>(nRows), rows, runtime);
  std::int32_t best = INT32_MAX, norm = INT32_MAX;
  const std::uint32_t runs = pRec1_FindMax(rec, result, &best, &norm);
  if (runs == 0 || !*result) {
    logInfo("Error in pRec1_FindMax, no result\n");
  } else {
    // The outcome is already in result, best and norm, so the recogniser can be left ready for the
    // next utterance.
    PhonemeRec1_reset(rec);
    if (bestScore) *bestScore = best;
    if (normScore) *normScore = norm;
  }
  return finish();
}

// Appends frames to the lattice and may be called repeatedly until PhonemeRec1_finishLattice has
// run; after that PhonemeRec1_reset or PhonemeRec1_freeLattice is needed first. Bad arguments and
// a finished lattice both return false.
bool PhonemeRec1_stepFrames(PhonemeRec1* rec, std::uint32_t nFrames, const std::int16_t* const* frames,
                            nn_cnn* net) {
  if (!checkStepArguments(rec, nFrames, frames, net)) return false;
  if (rec->flags & kPhoneme1LatticeFinished) return false;  // a finished lattice takes no more frames
  std::uint64_t capacity = std::uint64_t{rec->latticeFrames} + nFrames;
  if (capacity > kMaxFrames) capacity = kMaxFrames;
  // Grows to exactly the frames needed, so one large batch costs a single reallocation while
  // feeding frame by frame costs one per call.
  if (capacity > rec->latticeCapacity) {
    rec->frameStart =
        static_cast<std::uint32_t*>(DBRealloc(rec->frameStart, capacity * sizeof(std::uint32_t)));
    rec->modelPost = static_cast<float*>(DBRealloc(rec->modelPost, capacity * rec->nBase * sizeof(float)));
    rec->latticeCapacity = static_cast<std::uint32_t>(capacity);
  }
  for (std::uint32_t f = 0; f < nFrames && rec->latticeFrames < rec->latticeCapacity; ++f)
    latticeForwardFrame(rec, frames[f], net);
  return true;
}

// Runs the backward pass from the newest frame to the oldest. The flag makes a second call do
// nothing; without it the entries would be multiplied by backward masses twice. An empty lattice
// is simply marked as finished.
void PhonemeRec1_finishLattice(PhonemeRec1* rec) {
  if (!rec || (rec->flags & kPhoneme1LatticeFinished)) return;
  for (std::uint32_t t = rec->latticeFrames; t-- > 0;) latticeBackwardFrame(rec, t);
  rec->flags |= kPhoneme1LatticeFinished;
}

// Averages the unit's entries from two frames before t to two after. Frames 0 and 1 give 0 for
// every unit, so labelFrames settles there on the first entry of the frame.
float PhonemeRec1_localPosterior(const PhonemeRec1* rec, std::uint32_t unit, std::uint32_t t) {
  if (!rec || t < 2) return 0.0f;
  float mean = 0.0f;
  return meanEntry(rec, unit, std::int64_t{t} - 2, std::int64_t{t} + 2, &mean) ? mean : 0.0f;
}

// Multiplies the unit's means over n recordings, each taken from the mapped frame and the two
// before it. One recording without an entry for the unit makes the product 0, and a missing map
// means that the recording uses t itself.
float PhonemeRec1_productPosterior(std::uint32_t unit, std::uint32_t t, std::uint32_t n,
                                   const PhonemeRec1* const* runtimes, const std::uint32_t* const* maps) {
  float product = 1.0f;
  for (std::uint32_t k = 0; k < n; ++k) {
    const PhonemeRec1* rec = runtimes ? runtimes[k] : nullptr;
    const std::uint32_t frame = maps && maps[k] ? maps[k][t] : t;
    float mean = 0.0f;
    if (!rec || !meanEntry(rec, unit, std::int64_t{frame} - 2, frame, &mean)) return 0.0f;
    product *= mean;
  }
  return product;
}

// Empties the lattice and lifts the finished flag, so new frames are accepted. frameCount and the
// state values are kept; PhonemeRec1_reset is what starts a new utterance.
void PhonemeRec1_freeLattice(PhonemeRec1* rec) {
  if (!rec) return;
  DBFreeAndNull(rec->frameStart);
  DBFreeAndNull(rec->modelPost);
  DBFreeAndNull(rec->entryUnit);
  DBFreeAndNull(rec->entryPost);
  rec->latticeCapacity = 0;
  rec->latticeFrames = 0;
  rec->latticeCount = 0;
  rec->entryCapacity = 0;
  rec->flags &= static_cast<std::uint16_t>(~kPhoneme1LatticeFinished);
}

namespace {

// Steps of the lattice read-out shared by pRec1_FindMax and
// PhonemeRec1_debugPrint, over the frames of rec's lattice with a frame
// posterior q(unit, t).

// Labels every frame with the unit of its entries whose q is largest (the
// first of equal values; a frame without entries takes the label before),
// then relabels a frame whose label differs from both neighbours with the
// neighbour that explains it nearly as well.
template <class Posterior>
void labelFrames(const PhonemeRec1* rec, std::uint32_t frames, Posterior q, std::uint32_t* best, float* post) {
  for (std::uint32_t t = 0; t < frames; ++t) {
    std::uint32_t b, e;
    frameEntries(rec, t, &b, &e);
    if (b == e) {
      // Frame 0 has no label before it and falls back to unit 0 with a posterior of 0.
      best[t] = t ? best[t - 1] : 0;
      post[t] = t ? post[t - 1] : 0.0f;
      continue;
    }
    // Starting from the first entry gives the frame a unit of its own even if q is 0 for all its
    // entries.
    best[t] = rec->entryUnit[b];
    post[t] = q(best[t], t);
    for (std::uint32_t k = b + 1; k < e; ++k) {
      const float v = q(rec->entryUnit[k], t);
      if (v > post[t]) {
        post[t] = v;
        best[t] = rec->entryUnit[k];
      }
    }
  }
  auto relabel = [&](std::uint32_t t, std::uint32_t unit, float v) {
    best[t] = unit;
    post[t] = v;
  };
  // Works in place from left to right, so a frame sees the left neighbour's label after its
  // possible change and the right neighbour's before it. The first and last frames have one
  // neighbour each and are handled apart.
  for (std::uint32_t t = 0; t < frames; ++t) {
    if (t == 0) {
      if (frames > 1 && best[1] != best[0]) {
        // If the frame's own posterior is 0.50000 and the neighbour's unit scores 0.49995 here,
        // the difference of 0.00005 is under the margin and the neighbour's unit is taken. A
        // neighbour scoring 0 is refused, however small the frame's own value.
        const float v = q(best[1], 0);
        if (v > 0.0f && post[0] - v < kPosteriorSlack) relabel(0, best[1], v);
      }
      continue;
    }
    if (best[t] == best[t - 1]) continue;
    if (t + 1 == frames) {
      const float v = q(best[t - 1], t);
      if (v > 0.0f && post[t] - v < kPosteriorSlack) relabel(t, best[t - 1], v);
      continue;
    }
    if (best[t] == best[t + 1]) continue;
    const float ql = q(best[t - 1], t);
    const float qr = q(best[t + 1], t);
    if (qr > ql && post[t] - qr < kPosteriorSlack)
      relabel(t, best[t + 1], qr);
    else if (ql > qr && post[t] - ql < kPosteriorSlack)
      relabel(t, best[t - 1], ql);
  }
}

// Scores, phone runs and (when asked) the result of labelled frames; the
// labels become phones. Returns the number of runs.
std::uint32_t phonesOfLabels(const PhonemeRec1* rec, std::uint32_t frames, std::uint32_t* best, const float* post,
                             RecogResult** result, std::int32_t* bestScore, std::int32_t* normScore) {
  double lnSum = 0.0;
  double postSum = 0.0;
  for (std::uint32_t t = 0; t < frames; ++t) {
    // The floor stops a single frame with posterior 0 from driving the sum to minus infinity.
    lnSum += post[t] <= kMinPostForScore ? kLnMinPostForScore : std::log(static_cast<double>(post[t]));
    postSum += post[t];
  }
  // Posteriors of 0.5 and 0.25 add up to ln -2.079, which gives a best score of -67; their mean of
  // 0.375 gives a norm score of 1536.
  if (bestScore) *bestScore = frames ? rounded(32.0 * lnSum) : 0;
  if (normScore) *normScore = frames ? rounded(4096.0 * postSum / frames) : 0;

  // Units become phones; runs are maximal stretches of one phone.
  std::uint32_t runs = 0;
  for (std::uint32_t t = 0; t < frames; ++t) {
    std::uint32_t phone = 0;
    PhonemeRec1_decodeState(rec, best[t], nullptr, &phone, nullptr);
    // best[t - 1] has already been turned into a phone, so phones are compared with phones and two
    // units of the same phone form one run.
    if (t == 0 || phone != best[t - 1]) ++runs;
    best[t] = phone;
  }
  if (!result) return runs;

  const nn_descript3* names = rec->names;
  const std::uint32_t known = std::uint32_t{names->nPhones} + names->nMaps;
  auto nameOf = [&](std::uint32_t phone) {
    return PhonemeRec1_phoneName(rec, phone > known ? names->defaultPhone : phone);
  };
  // The entries first, then their texts and scores.
  std::uint32_t count = 0;
  bool open = false;
  std::uint32_t openPhone = 0;
  // This count sizes the result, so the loop must open an entry under the same conditions as the
  // filling loop below. Frames whose phone has a null name neither open nor close an entry.
  for (std::uint32_t t = 0; t < frames; ++t) {
    if (open && best[t] == openPhone) continue;
    if (nameOf(best[t])) {
      ++count;
      open = true;
      openPhone = best[t];
    }
  }
  RecogResult* r = alignTrace_create(count, false);
  DBFreeAndNull(r->labelIndex);
  std::int32_t i = -1;
  for (std::uint32_t t = 0; t < frames; ++t) {
    const std::int32_t score = logScore(post[t] > kMinFramePost ? post[t] : kMinFramePost);
    // Testing i first matters for the opening frames, because openPhone still holds the last value
    // from the counting loop.
    if (i >= 0 && best[t] == openPhone) {
      // A run's score is the sum of its frames' log scores. With the posterior floored at 1e-10 a
      // frame adds no less than -737.
      r->scores[i] = addSaturated(r->scores[i], score);
      continue;
    }
    const std::uint32_t phone = best[t] > known ? names->defaultPhone : best[t];
    const char* name = nameOf(best[t]);
    if (!name) {
      std::fprintf(stderr, "Did not find phoneme %i (P=%i)\n", static_cast<int>(phone),
                   static_cast<int>(rec->model->phoneLabelCount));
      continue;
    }
    // Ends are exclusive here: an entry ends at the frame where the next begins, so nameless
    // frames in between lie inside the earlier entry's range without adding to its score.
    if (i >= 0) r->endFrame[i] = frame16(t);
    ++i;
    openPhone = best[t];
    r->startFrame[i] = frame16(t);
    r->scores[i] = score;
    alignTrace_setLabelText(r, static_cast<std::uint32_t>(i), name);
  }
  if (i >= 0) r->endFrame[i] = frame16(frames);
  *result = r;
  return runs;
}

}  // namespace

// Finishes the lattice if need be, labels its frames, frees it and builds the result. The return
// value counts all phone runs, including nameless ones, and may exceed the number of entries in
// the result.
std::uint32_t pRec1_FindMax(PhonemeRec1* rec, RecogResult** result, std::int32_t* bestScore,
                            std::int32_t* normScore) {
  if (result) *result = nullptr;
  if (!rec) return 0;
  PhonemeRec1_finishLattice(rec);
  // Read before the lattice is freed, which sets latticeFrames to 0. After labelling, best and
  // post hold all that phonesOfLabels needs.
  const std::uint32_t frames = rec->latticeFrames;
  std::uint32_t* best = DBAllocArray<std::uint32_t>(frames);
  float* post = DBAllocArray<float>(frames);
  labelFrames(rec, frames, [&](std::uint32_t unit, std::uint32_t t) { return PhonemeRec1_localPosterior(rec, unit, t); },
              best, post);
  PhonemeRec1_freeLattice(rec);
  const std::uint32_t runs = phonesOfLabels(rec, frames, best, post, result, bestScore, normScore);
  DBFree(best);
  DBFree(post);
  return runs;
}

// Runs the lattice through the general search decoder, using each frame's phone posteriors as
// model scores. It returns -1 if an output, the search or its names are missing, otherwise the
// count from the decoder, and leaves the lattice freed once it has been decoded.
std::int32_t PhonemeRec1_debugDecode(PhonemeRec1* rec, alignTrace** result, std::int32_t* bestScore,
                                     std::int32_t* normScore) {
  if (!rec || !result || !bestScore || !normScore || !rec->search || !rec->fileNames) return -1;
  // The decoder is created on first use and kept for later calls, which just reset it;
  // PhonemeRec1_destroy releases it.
  if (!rec->debugDecoder) {
    const nn_descript3* names[1] = {rec->fileNames};
    const std::uint16_t nbest = rec->searchParam ? rec->searchParam : 1;
    rec->debugDecoder = initGeneralSearch(rec->search, names, 0, nbest, 0, 1.0f, rec->decoderParams[0],
                                          rec->decoderParams[1], rec->decoderParams[2]);
    if (!rec->debugDecoder) return -1;
  }
  *result = nullptr;
  // A lattice of no frames holds no path (the decoder would end in its entry states).
  if (rec->latticeFrames == 0) return 0;
  GeneralSearch* d = rec->debugDecoder;
  GeneralSearch_reset(d, 0);
  PhonemeRec1_finishLattice(rec);
  const std::uint32_t models = d->search->modelCount;
  // Both tables are indexed by phone, so the smaller size is the limit. Entries of phones beyond
  // it are left out of the sum as well, and the remaining shares still add up to 1.
  const std::uint32_t phones = rec->fileNames->nBase < models ? rec->fileNames->nBase : models;
  float* mass = DBAllocArray<float>(phones ? phones : 1);
  for (std::uint32_t t = 0; t < rec->latticeFrames; ++t) {
    for (std::uint32_t m = 0; m < phones; ++m) mass[m] = 0.0f;
    float sum = 0.0f;
    std::uint32_t b, e;
    frameEntries(rec, t, &b, &e);
    for (std::uint32_t k = b; k < e; ++k) {
      std::uint32_t phone = 0;
      if (!PhonemeRec1_decodeState(rec, rec->entryUnit[k], nullptr, &phone, nullptr) || phone >= phones) continue;
      mass[phone] += rec->entryPost[k];
      sum += rec->entryPost[k];
    }
    for (std::uint32_t m = 0; m < models; ++m) d->modelScores[m] = kNoToken;
    for (std::uint32_t m = 0; m < phones; ++m) {
      if (!(mass[m] > 0.0f) || !(sum > 0.0f)) continue;
      // Log scores use the scale of 1024 that networkPosteriors undoes for network outputs. A
      // phone with a quarter of the mass gets 1024 x ln 0.25, which rounds to -1420. The lower
      // clamp comes before the narrowing to 16 bits.
      const std::int32_t v = rounded(1024.0 * std::log(static_cast<double>(mass[m]) / sum));
      d->modelScores[m] = static_cast<std::int16_t>(v < kNoToken ? kNoToken : v);
    }
    GeneralSearch_step(d);
  }
  DBFree(mass);
  PhonemeRec1_freeLattice(rec);
  std::int32_t score = 0, ratio = 0;
  alignTrace* word = nullptr;
  const std::uint32_t count = GeneralSearch_getResult(d, &word, nullptr, nullptr, &score, &ratio, 0);
  *result = word;
  // Without a result the caller's scores are left unchanged.
  if (count) {
    *bestScore = score;
    *normScore = ratio;
  }
  return count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(count);
}

// Decodes several recordings jointly: they are aligned in time to the longest one, and a unit's
// posterior is the product over all of them. It prints one line per frame and returns the number
// of phone runs.
std::uint32_t PhonemeRec1_debugPrint(std::uint32_t n, PhonemeRec1* const* runtimes, RecogResult** result,
                                     std::int32_t* bestScore, std::int32_t* normScore) {
  if (result) *result = nullptr;
  if (n == 0 || !runtimes) return 0;
  std::uint32_t ref = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    // All recognisers are checked before any lattice is touched. The base model count must agree
    // because the warping compares posterior rows of one width.
    if (!runtimes[k] || runtimes[k]->nBase != runtimes[0]->nBase) return 0;
    if (runtimes[k]->latticeFrames > runtimes[ref]->latticeFrames) ref = k;
  }
  // Has to come before any posterior is read, because until then the entries hold forward masses
  // alone.
  for (std::uint32_t k = 0; k < n; ++k) PhonemeRec1_finishLattice(runtimes[k]);
  const PhonemeRec1* r = runtimes[ref];
  const std::uint32_t frames = r->latticeFrames;
  const std::uint32_t dim = r->nBase;

  // Posterior rows in Q15 for the warping; a frame map per other recording:
  // each frame of the reference takes the last recording frame paired with it.
  auto rows = [dim](const PhonemeRec1* x) {
    auto* out = DBAllocArray<std::int16_t>(std::uint64_t{x->latticeFrames} * dim + 1);
    for (std::uint64_t i = 0; i < std::uint64_t{x->latticeFrames} * dim; ++i)
      out[i] = satRound<std::int16_t>(32767.0 * x->modelPost[i]);
    return out;
  };
  auto** maps = DBAllocArray<std::uint32_t*>(n);
  std::int16_t* refRows = rows(r);
  bool ok = true;
  for (std::uint32_t k = 0; k < n && ok; ++k) {
    if (k == ref) continue;
    const PhonemeRec1* x = runtimes[k];
    std::int16_t* recRows = rows(x);
    // Room for a pair of frame numbers at each point of the path, for up to as many points as both
    // recordings have frames.
    auto* path = DBAllocArray<std::uint32_t>(2 * (std::uint64_t{frames} + x->latticeFrames));
    const std::uint32_t points = dtwPath(refRows, frames, recRows, x->latticeFrames, dim, path, nullptr);
    ok = points > 0;
    if (ok) {
      maps[k] = DBAllocArray<std::uint32_t>(frames);
      // Later points overwrite earlier ones: if reference frame 4 is paired with frames 6 and 7,
      // the map keeps 7.
      for (std::uint32_t i = 0; i < points; ++i) maps[k][path[2 * i]] = path[2 * i + 1];
    }
    DBFree(path);
    DBFree(recRows);
  }
  DBFree(refRows);
  std::uint32_t runs = 0;
  if (ok) {
    const PhonemeRec1* const* all = runtimes;
    const std::uint32_t* const* frameMaps = maps;
    std::uint32_t* best = DBAllocArray<std::uint32_t>(frames);
    float* post = DBAllocArray<float>(frames);
    labelFrames(r, frames,
                [&](std::uint32_t unit, std::uint32_t t) {
                  return PhonemeRec1_productPosterior(unit, t, n, all, frameMaps);
                },
                best, post);
    // Printed while the lattices still exist, since each figure is read from them. It is one
    // recording's own mean for the chosen unit, in percent, and not its share of the product.
    for (std::uint32_t t = 0; t < frames; ++t) {
      std::printf("f:%3i", static_cast<int>(t));
      for (std::uint32_t k = 0; k < n; ++k)
        std::printf(" %3.0f", 100.0 * PhonemeRec1_productPosterior(best[t], t, 1, all + k, frameMaps + k));
      std::printf("\n");
    }
    // The labels and posteriors are already copied into best and post; phonesOfLabels needs only
    // the model and the names of r, which freeing the lattice doesn't touch.
    for (std::uint32_t k = 0; k < n; ++k) PhonemeRec1_freeLattice(runtimes[k]);
    runs = phonesOfLabels(r, frames, best, post, result, bestScore, normScore);
    DBFree(best);
    DBFree(post);
  }
  for (std::uint32_t k = 0; k < n; ++k) DBFree(maps[k]);
  DBFree(maps);
  return runs;
}

}  // namespace kvr
