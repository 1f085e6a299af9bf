/*
 * Decodes feature frames into a phone sequence by a Viterbi search over a compiled state graph,
 * scoring states with a neural network. PhonemeRec2_create checks the model and borrows it,
 * PhonemeRec2_reset seeds the entry states, PhonemeRec2_step advances frame by frame, and
 * PhonemeRec2_traceback turns the best final state into a level of named phones. Between frames
 * the search lives in statePrev and stateBackPrev, which index a pool of back-linked phone ends.
 * The remaining functions run a whole recording through features, network, search and speech-span
 * trimming, and take no decoder state, so other recognisers can share them.
 */
#include "recog/phonemerec2.h"

#include <cmath>
#include <cstring>

#include "acoustic/endpoint.h"
#include "acoustic/highpass.h"
#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "platform/platform.h"
#include "recog/align.h"

namespace kvr {

namespace {

// Floor for a live path. It is tested on products before the frame is normalised, so a state can
// be dropped even when it would have been a larger share of the frame's sum.
constexpr float kPrune = 1e-8f;
// Negative on purpose: the first real product, even 0, beats it in a "greater than" test, while it
// fails the kPrune test by itself.
constexpr float kNoPath = -1.0f;
// Lives in the top bit of a trace's frame number, so marks need no storage of their own. A free
// slot has this bit set too, which is why collectTraces tests for free slots before it looks at
// the mark.
constexpr std::uint32_t kMark = 0x80000000u;
constexpr std::uint32_t kMaxFrames = 0x7FFFFFFFu;  // bit 31 of a trace frame is the collection mark
// Without defaults every extra model scores exp(-30000/1024).
constexpr float kExtraFallback = 1.8902919e-13f;

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

// An empty list passes even without an array; a non-empty one without an array fails.
bool indicesBelow(const std::uint32_t* values, std::uint32_t n, std::uint32_t limit) {
  if (n != 0 && !values) return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if (values[i] >= limit) return false;
  return true;
}

bool present(const void* array, std::uint32_t n) { return n == 0 || array != nullptr; }

// 32 x ln(prob), rounded half up; a probability of 0 (or less) scores the lowest value.
std::int32_t logScore(float prob) {
  // The negated comparison also sends NaN here. For an ordinary value, 0.5 gives 32 * ln 0.5 =
  // -22.18, which rounds to -22.
  if (!(prob > 0.0f)) return INT32_MIN;
  const double v = std::floor(32.0 * std::log(static_cast<double>(prob)) + 0.5);
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// Halves round up, so -0.5 gives 0. Values outside the 32-bit range are clamped before the cast,
// which would be undefined for them, and NaN becomes INT32_MIN.
std::int32_t roundedScore(float v) {
  const double r = std::floor(static_cast<double>(v) + 0.5);
  if (!(r > -2147483648.0)) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

// Result frames are 16-bit.
std::uint16_t frame16(std::uint32_t f) { return f > 0xFFFFu ? 0xFFFFu : static_cast<std::uint16_t>(f); }

// A free trace slot, searched from just after `after` with wrap-around; the
// pool grows by kPhonemeTraceGrowth free slots when none is free.
std::uint32_t takeTraceSlot(PhonemeRec2* rec, std::uint32_t after) {
  const std::uint32_t cap = rec->traceCapacity;
  // With after equal to cap - 1 this is cap, which the modulo below wraps to slot 0. An empty pool
  // skips the loop and goes straight to growing.
  const std::uint32_t first = after == kPhonemeNoIndex || after >= cap ? 0 : after + 1;
  for (std::uint32_t k = 0; k < cap; ++k) {
    const std::uint32_t i = (first + k) % cap;
    if (rec->trace[i].frame == kPhonemeNoIndex) return i;
  }
  const std::uint32_t grown = cap + kPhonemeTraceGrowth;
  // The pool may move here, so no pointer or reference into it may be held across a call; history
  // is kept as indices, which stay valid.
  rec->trace = static_cast<PhonemeTrace*>(DBRealloc(rec->trace, std::uint64_t{grown} * sizeof(PhonemeTrace)));
  for (std::uint32_t i = cap; i < grown; ++i) rec->trace[i] = {kPhonemeNoIndex, -1, kPhonemeNoIndex, 0.0f};
  rec->traceCapacity = grown;
  return cap;
}

// Marks every trace reachable from a live state and frees the rest.
void collectTraces(PhonemeRec2* rec) {
  const std::uint32_t nStates = rec->model->nStates;
  for (std::uint32_t s = 0; s < nStates; ++s) {
    // The walk stops at the first marked trace, because everything behind it was marked by an
    // earlier walk. Histories share long tails, so this keeps the work to about one visit per live
    // trace.
    for (std::uint32_t t = rec->stateBack[s]; t != kPhonemeNoIndex && !(rec->trace[t].frame & kMark);
         t = rec->trace[t].prev)
      rec->trace[t].frame |= kMark;
    // Makes this frame's history the previous one for the next frame. It must happen for each
    // state, since stateBackPrev is what the next frame and the traceback read.
    rec->stateBackPrev[s] = rec->stateBack[s];
  }
  for (std::uint32_t i = 0; i < rec->traceCapacity; ++i) {
    PhonemeTrace& tr = rec->trace[i];
    if (tr.frame == kPhonemeNoIndex) continue;
    if (tr.frame & kMark)
      tr.frame &= ~kMark;
    else
      tr.frame = kPhonemeNoIndex;
  }
}

// Moves the search on by one frame: predict each state from statePrev through nodes and
// transitions, record phone ends, weight by the network, normalise, then free dead traces. It
// expects stateProb to be kNoPath throughout, which reset and the end of the previous call ensure,
// and modelProb past nBase to be filled by PhonemeRec2_step.
void decodeFrame(PhonemeRec2* rec, const std::int16_t* features, nn_cnn* net) {
  const phonerec_const2* m = rec->model;
  for (std::uint32_t n = 0; n < m->nNodes; ++n) {
    // Only the probabilities are cleared. The matching back indices are read only after a slot
    // passes kPrune, and by then the exit that filled the slot has written them.
    rec->nodeDirect[n] = kNoPath;
    rec->nodeWeighted[n] = kNoPath;
  }
  // Each node keeps its best direct and its best weighted exit apart, since the link probability
  // applies only to the weighted one and the winner can differ from link to link.
  for (std::uint32_t k = 0; k < m->nExits; ++k) {
    const std::uint32_t s = m->exitState[k];
    const float x = rec->statePrev[s] * m->exitProb[k];
    const std::uint32_t n = m->exitNode[k];
    float* slot = m->exitWeighted[k] ? &rec->nodeWeighted[n] : &rec->nodeDirect[n];
    std::uint32_t* back = m->exitWeighted[k] ? &rec->nodeWeightedBack[n] : &rec->nodeDirectBack[n];
    if (x >= kPrune && x > *slot) {
      *slot = x;
      *back = rec->stateBackPrev[s];
    }
  }
  for (std::uint32_t k = 0; k < m->nLinks; ++k) {
    const std::uint32_t n = m->linkNode[k];
    const std::uint32_t s = m->linkState[k];
    const float direct = rec->nodeDirect[n];
    if (direct >= kPrune && direct > rec->stateProb[s]) {
      rec->stateProb[s] = direct;
      rec->stateBack[s] = rec->nodeDirectBack[n];
    }
    // With a weighted exit of 0.2 and a link probability of 0.5 this gives 0.1, which beats a
    // direct 0.08; with a link probability of 0.3 it gives 0.06 and the direct path stays.
    const float weighted = rec->nodeWeighted[n] * m->linkProb[k];
    if (weighted >= kPrune && weighted > rec->stateProb[s]) {
      rec->stateProb[s] = weighted;
      // Crossing a node hands on the exit state's history unchanged; only the transitions further
      // down add a phone end.
      rec->stateBack[s] = rec->nodeWeightedBack[n];
    }
  }
  // kPhonemeNoIndex means that no transition won the state, so the stateBack set by a link above
  // stands.
  for (std::uint32_t s = 0; s < m->nStates; ++s) rec->fromState[s] = kPhonemeNoIndex;
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    if (!(rec->statePrev[s] >= kPrune)) continue;
    const std::uint32_t end = s + 1 < m->nStates ? m->transStart[s + 1] : m->nTrans;
    for (std::uint32_t t = m->transStart[s]; t < end; ++t) {
      const float x = rec->statePrev[s] * m->transProb[t];
      const std::uint32_t target = m->transTarget[t];
      // Strictly greater, so on a tie the path that came through a node, or from the
      // lower-numbered state, is kept.
      if (x > rec->stateProb[target]) {
        rec->stateProb[target] = x;
        rec->fromState[target] = s;
      }
    }
  }
  // History is written only after all transitions have competed, so a trace slot is spent on the
  // final winner of a state and not on each candidate.
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    const std::uint32_t p = rec->fromState[s];
    if (!(rec->stateProb[s] >= kPrune) || p == kPhonemeNoIndex) continue;
    // Leaving a state that carries a phone ends that phone. A self-loop, or a predecessor with
    // phone -1, just passes its history along.
    if (p != s && m->statePhone[p] != -1) {
      // Taken in a statement of its own because the call can reallocate the pool. Storing the
      // frame number at once marks the slot as used, so the next search in this frame cannot
      // return it again.
      const std::uint32_t slot = takeTraceSlot(rec, rec->stateBackPrev[p]);
      rec->trace[slot] = {rec->stateBackPrev[p], m->statePhone[p], rec->frameCount, rec->statePrev[p]};
      rec->stateBack[s] = slot;
    } else {
      rec->stateBack[s] = rec->stateBackPrev[p];
    }
  }
  Nnet_forward(net, features, rec->netOut, nullptr);
  // Network outputs are natural logs scaled by 1024: 0 gives 1 and -1024 gives about 0.37. Entries
  // from nBase on are left as they are.
  for (std::uint32_t b = 0; b < rec->nBase; ++b) rec->modelProb[b] = std::exp(rec->netOut[b] / 1024.0f);
  float sum = 0.0f;
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    if (rec->stateProb[s] >= kPrune) {
      rec->stateProb[s] *= rec->modelProb[m->stateModel[s]];
      sum += rec->stateProb[s];
    }
  }
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    // Tested again because the network weight may have pushed the state under the floor. A state
    // that passes is part of sum, so sum is at least kPrune and the division cannot be by zero.
    // Two survivors at 0.3 and 0.1 become 0.75 and 0.25.
    if (rec->stateProb[s] >= kPrune) {
      rec->statePrev[s] = rec->stateProb[s] / sum;
    } else {
      rec->statePrev[s] = 0.0f;
      // Dropping the history lets collectTraces free the phone ends that only this state reached.
      rec->stateBack[s] = kPhonemeNoIndex;
    }
    rec->stateProb[s] = kNoPath;
  }
  // Must come after pruning, so that dead states hold no traces, and before the next frame, which
  // reads stateBackPrev.
  collectTraces(rec);
  ++rec->frameCount;
}

// A name as a result label: "" for a phone without one.
void setPhoneName(const PhonemeRec2* rec, RecogResult* result, std::uint32_t i, std::int32_t phone) {
  const char* name = PhonemeRec2_phoneName(rec, phone);
  alignTrace_setLabelText(result, i, name ? name : "");
}

// Keeps entries [first, first + kept) of every array, moved to the front and shrunk.
void keepEntries(RecogResult* r, std::uint32_t first, std::uint32_t kept) {
  // Frees only the label strings that fall outside the kept range; the pointers to the others are
  // copied by shrink below. This needs the old count, so count changes last.
  for (std::uint32_t i = 0; i < r->count; ++i)
    if (i < first || i >= first + kept) DBFreeAndNull(r->labelText[i]);
  auto shrink = [&](auto*& array) {
    // Optional arrays that are absent, such as labelIndex in a traceback result, stay absent.
    if (!array) return;
    using T = std::remove_reference_t<decltype(*array)>;
    T* moved = DBDupArray<T>(array + first, kept);
    DBFree(array);
    array = moved;
  };
  shrink(r->startFrame);
  shrink(r->endFrame);
  shrink(r->scores);
  shrink(r->states);
  shrink(r->labelIndex);
  shrink(r->labelText);
  r->count = kept;
}

}  // namespace

void trimPhonemeResult(RecogResult* r, std::uint32_t speechStart, std::uint32_t speechEnd, std::uint32_t sampleRate,
                       float framePeriodMs) {
  if (!r || r->count == 0 || sampleRate == 0 || !(framePeriodMs > 0.0f)) return;
  // Frames per sample: at 8000 Hz with a 10 ms period this is 0.0125, so sample 4000 lies at frame
  // 50.
  const double perFrame = 1000.0 / sampleRate / framePeriodMs;
  // Three frames of margin are added on both sides. Speech from sample 4000 to 12000 at 0.0125
  // gives frames 47 to 153: leading phones ending before frame 49 go, as do trailing phones
  // starting after frame 151.
  const double first = std::floor(speechStart * perFrame) - 3.0;
  const double firstFrame = first < 0.0 ? 0.0 : first;
  const double lastFrame = std::ceil(speechEnd * perFrame) + 3.0;
  std::uint32_t lo = 0;
  while (lo < r->count && r->endFrame[lo] < firstFrame + 2.0) ++lo;
  // The trailing loop leaves at least one entry, but the leading loop may drop them all, in which
  // case the level ends up with a count of 0.
  std::uint32_t hi = r->count;
  while (hi > lo + 1 && r->startFrame[hi - 1] + 2.0 > lastFrame) --hi;
  if (lo != 0 || hi != r->count) keepEntries(r, lo, hi - lo);
}

// The decoder indexes its arrays without checks, so each index it follows is bounded here. Phone
// numbers in statePhone are not tested; PhonemeRec2_phoneName deals with those outside the labels.
bool PhonemeRec2_checkModel(const phonerec_const2* m, const nn_descript3* names) {
  if (!m || !names) return false;
  const std::uint32_t nModels = std::uint32_t{names->nBase} + names->nExtra;
  if (!present(m->entryState, m->nEntry) || !present(m->entryProb, m->nEntry) ||
      !present(m->finalState, m->nFinal) || !present(m->finalProb, m->nFinal) ||
      !present(m->transStart, m->nStates) || !present(m->transTarget, m->nTrans) ||
      !present(m->transProb, m->nTrans) || !present(m->linkState, m->nLinks) || !present(m->linkNode, m->nLinks) ||
      !present(m->linkProb, m->nLinks) || !present(m->exitState, m->nExits) || !present(m->exitNode, m->nExits) ||
      !present(m->exitProb, m->nExits) || !present(m->exitWeighted, m->nExits) ||
      !present(m->statePhone, m->nStates) || !present(m->stateModel, m->nStates))
    return false;
  // Nodes have no arrays of their own in the record: only links and exits
  // reach them, so a node count beyond theirs is not backed by the file, yet
  // would size the node slots and their per-frame clearing.
  if (std::uint64_t{m->nNodes} > std::uint64_t{m->nLinks} + m->nExits) return false;
  // Comes after the presence tests and bounds states and nodes against the counts that size the
  // runtime's arrays.
  if (!indicesBelow(m->entryState, m->nEntry, m->nStates) || !indicesBelow(m->finalState, m->nFinal, m->nStates) ||
      !indicesBelow(m->transTarget, m->nTrans, m->nStates) || !indicesBelow(m->linkState, m->nLinks, m->nStates) ||
      !indicesBelow(m->linkNode, m->nLinks, m->nNodes) || !indicesBelow(m->exitState, m->nExits, m->nStates) ||
      !indicesBelow(m->exitNode, m->nExits, m->nNodes))
    return false;
  // Each state's transitions run up to the next state's first (the last state's to nTrans).
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    // Requires starts that never fall and never pass nTrans. Starts 0, 3, 3 with nTrans 5 are
    // valid: the middle state simply has no transitions.
    const std::uint32_t end = s + 1 < m->nStates ? m->transStart[s + 1] : m->nTrans;
    if (m->transStart[s] > end || end > m->nTrans) return false;
    if (m->stateModel[s] >= nModels) return false;
  }
  return true;
}

// The model and names are borrowed and must outlive the runtime. No trace pool is made here;
// takeTraceSlot creates it at the first phone end.
PhonemeRec2* PhonemeRec2_create(const phonerec_const2* model, const nn_descript3* names, float param) {
  if (!PhonemeRec2_checkModel(model, names)) return nullptr;
  auto* rec = DBNew<PhonemeRec2>();
  rec->model = model;
  rec->names = names;
  rec->param = param;
  rec->nBase = names->nBase;
  rec->nExtra = names->nExtra;
  rec->netOut = DBAllocArray<std::int16_t>(rec->nBase);
  rec->modelProb = DBAllocArray<float>(std::uint64_t{rec->nBase} + rec->nExtra);
  rec->stateProb = DBAllocArray<float>(model->nStates);
  rec->statePrev = DBAllocArray<float>(model->nStates);
  rec->nodeDirect = DBAllocArray<float>(model->nNodes);
  rec->nodeWeighted = DBAllocArray<float>(model->nNodes);
  rec->nodeDirectBack = DBAllocArray<std::uint32_t>(model->nNodes);
  rec->nodeWeightedBack = DBAllocArray<std::uint32_t>(model->nNodes);
  rec->stateBackPrev = DBAllocArray<std::uint32_t>(model->nStates);
  rec->stateBack = DBAllocArray<std::uint32_t>(model->nStates);
  rec->fromState = DBAllocArray<std::uint32_t>(model->nStates);
  return PhonemeRec2_reset(rec);
}

void PhonemeRec2_destroy(PhonemeRec2* rec) {
  if (!rec) return;
  DBFree(rec->netOut);
  DBFree(rec->modelProb);
  DBFree(rec->stateProb);
  DBFree(rec->statePrev);
  DBFree(rec->nodeDirect);
  DBFree(rec->nodeWeighted);
  DBFree(rec->nodeDirectBack);
  DBFree(rec->nodeWeightedBack);
  DBFree(rec->stateBackPrev);
  DBFree(rec->stateBack);
  DBFree(rec->fromState);
  DBFree(rec->trace);
  DBFree(rec);
}

PhonemeRec2* PhonemeRec2_reset(PhonemeRec2* rec) {
  if (!rec) return nullptr;
  const phonerec_const2* m = rec->model;
  rec->frameCount = 0;
  // Histories are cleared along with the probabilities, because the trace slots they point to are
  // released below.
  for (std::uint32_t s = 0; s < m->nStates; ++s) {
    rec->stateProb[s] = kNoPath;
    rec->statePrev[s] = 0.0f;
    rec->stateBack[s] = kPhonemeNoIndex;
    rec->stateBackPrev[s] = kPhonemeNoIndex;
  }
  // If a state is listed twice, the later entry probability replaces the earlier one.
  for (std::uint32_t k = 0; k < m->nEntry; ++k) rec->statePrev[m->entryState[k]] = m->entryProb[k];
  // Frees the slots but keeps the pool's memory for the next recording.
  for (std::uint32_t i = 0; i < rec->traceCapacity; ++i) rec->trace[i].frame = kPhonemeNoIndex;
  return rec;
}

bool PhonemeRec2_step(PhonemeRec2* rec, std::uint32_t nFrames, const std::int16_t* const* frames, nn_cnn* net,
                      const float* extraDefaults) {
  if (!rec || !net || (nFrames != 0 && !frames)) return false;
  if (net->nOut < rec->nBase) return false;
  // Extra models have no network output, so their probabilities are set once per call and hold for
  // all its frames. A default of 10 gives -36.84, rounded to -37, hence exp(-37/1024), about
  // 0.965. The fallback lies far below kPrune, so a state on such a model with a prediction of up
  // to 1 is dropped.
  for (std::uint32_t k = 0; k < rec->nExtra; ++k) {
    float v = kExtraFallback;
    if (extraDefaults)
      v = std::exp(std::floor(extraDefaults[k] * 32.0f * (-11.512925f) / 100.0f + 0.5f) / 1024.0f);
    rec->modelProb[rec->nBase + k] = v;
  }
  // Frames beyond the limit are ignored and the call still returns true.
  for (std::uint32_t f = 0; f < nFrames && rec->frameCount < kMaxFrames; ++f) {
    // A missing row is accepted only when the network has no input besides its bias. On failure
    // the rows before this one stay decoded.
    if (!frames[f] && net->nIn > 1) return false;
    decodeFrame(rec, frames[f], net);
  }
  return true;
}

const char* PhonemeRec2_phoneName(const PhonemeRec2* rec, std::int32_t phone) {
  if (!rec) return nullptr;
  // The last label index is excluded too: with a label count of 44, phones 0 to 42 go on to the
  // lookup.
  if (phone < 0 || phone + 1 >= static_cast<std::int32_t>(rec->model->phoneLabelCount)) return "";
  const nn_descript3* names = rec->names;
  const std::int32_t nP = names->nPhones;
  const std::int32_t nX = names->nExtra;
  // The last nExtra phones are numbered after the maps. With 40 phones, 2 extras and 3 counted
  // maps, indices 0 to 37 are phones, 38 to 40 the maps, and 41 and 42 phones 38 and 39.
  if (phone + nX < nP) return names->phones ? Descript3_unitName(names, names->phones[phone].nameOffset) : nullptr;
  std::int32_t j = phone + nX - nP;
  for (std::uint32_t k = 0; k < names->nMaps && names->maps; ++k) {
    // Skipped maps take no index, so j counts down only over the others.
    if (names->maps[k].maxDur <= names->maps[k].minDur) continue;
    if (j == 0) return Descript3_unitName(names, names->maps[k].nameOffset);
    --j;
  }
  const std::int32_t p = nP - nX + j;
  if (j < nX && p >= 0 && p < nP && names->phones) return Descript3_unitName(names, names->phones[p].nameOffset);
  return nullptr;
}

std::uint32_t PhonemeRec2_traceback(const PhonemeRec2* rec, RecogResult** result, std::int32_t* bestScore,
                                    std::int32_t* normScore) {
  if (result) *result = nullptr;
  if (!rec) return 0;
  const phonerec_const2* m = rec->model;
  float p = kNoPath;
  std::uint32_t best = kPhonemeNoIndex;
  for (std::uint32_t k = 0; k < m->nFinal; ++k) {
    const float v = rec->statePrev[m->finalState[k]] * m->finalProb[k];
    // Starting from -1, even a final state with probability 0 is chosen, so best normally stays
    // unset only when the model has no final states.
    if (v > p) {
      p = v;
      best = m->finalState[k];
    }
  }
  // Scales the probability itself, not its logarithm: 0.5 gives 16. The per-phone scores below are
  // logarithmic.
  if (bestScore) *bestScore = roundedScore(32.0f * p);
  if (normScore) *normScore = rec->frameCount == 0 ? 0 : roundedScore(4096.0f * p / static_cast<float>(rec->frameCount));
  if (!result) return 0;

  // After a frame stateBackPrev holds the collected history, and after a reset it holds none.
  const std::uint32_t head = best == kPhonemeNoIndex ? kPhonemeNoIndex : rec->stateBackPrev[best];
  // Starts at 1 for the phone still open at the last frame, which has no trace yet. The capacity
  // bound ends the walk even if the links formed a loop.
  std::uint32_t count = 1;
  for (std::uint32_t t = head; t != kPhonemeNoIndex && count <= rec->traceCapacity; t = rec->trace[t].prev) ++count;
  RecogResult* r = alignTrace_create(count, false);
  DBFreeAndNull(r->labelIndex);  // the optional arrays stay absent
  std::uint32_t i = count - 1;
  r->endFrame[i] = frame16(rec->frameCount);
  setPhoneName(rec, r, i, best == kPhonemeNoIndex ? -1 : m->statePhone[best]);
  r->scores[i] = logScore(best == kPhonemeNoIndex ? 0.0f : rec->statePrev[best]);
  // Fills from the back, each trace giving the start of one entry and the end of the one before.
  // Ends at frames 12 and 30 with 50 frames decoded give 0-12, 12-30 and 30-50.
  for (std::uint32_t t = head; t != kPhonemeNoIndex && i > 0; t = rec->trace[t].prev) {
    const PhonemeTrace& tr = rec->trace[t];
    r->startFrame[i] = frame16(tr.frame);
    --i;
    r->endFrame[i] = frame16(tr.frame);
    setPhoneName(rec, r, i, tr.phone);
    r->scores[i] = logScore(tr.prob);
  }
  r->startFrame[0] = 0;
  *result = r;
  return count;
}

bool phonemeSpeechSpan(const std::int16_t* samples, std::uint32_t nSamples, std::uint32_t sampleRate, bool highPass,
                       float minSpanMs, float ratioDb, float spikeDb, std::uint32_t* start, std::uint32_t* end) {
  std::int16_t* filtered = highPass ? highPassFilter(samples, nSamples, sampleRate) : nullptr;
  float params[2] = {static_cast<float>(sampleRate), 0.0f};
  wave recording{};
  recording.numSamples = nSamples;
  // Falls back to the raw samples when no filtered copy exists. The filtered copy belongs to this
  // function and is freed after the endpoint search.
  recording.samples = const_cast<std::int16_t*>(filtered ? filtered : samples);
  recording.numParams = 2;
  recording.params = params;
  const bool found = energyEndpoint(&recording, start, end, minSpanMs, ratioDb, spikeDb);
  DBFree(filtered);
  return found;
}

void phonemeCopyOutputs(std::int32_t best, std::int32_t norm, std::int32_t start, std::int32_t end,
                        std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                        std::int32_t* speechEnd) {
  if (bestScore) *bestScore = best;
  if (normScore) *normScore = norm;
  if (speechStart) *speechStart = start;
  if (speechEnd) *speechEnd = end;
}

void trimPhonemeResultToSpeech(RecogResult* result, const std::int16_t* samples, std::int32_t nSamples,
                               std::uint32_t sampleRate, bool highPass, std::int32_t* speechStart,
                               std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                               float spikeDb) {
  if (!samples || nSamples <= 0 || !result) return;
  if (sampleRate == 0 || !(framePeriodMs > 0.0f)) return;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  phonemeSpeechSpan(samples, static_cast<std::uint32_t>(nSamples), sampleRate, highPass, minSpanMs, ratioDb, spikeDb,
                    &start, &end);
  // The span is reported before the test for an empty one, so the caller sees it even when the
  // level is left untrimmed.
  if (speechStart) *speechStart = static_cast<std::int32_t>(start);
  if (speechEnd) *speechEnd = static_cast<std::int32_t>(end);
  if (end <= start) return;
  trimPhonemeResult(result, start, end, sampleRate, framePeriodMs);
}

std::uint32_t PhonemeRec2_getSequence(const PhonemeRec2* rec, const std::int16_t* samples, std::int32_t nSamples,
                                      std::uint32_t sampleRate, bool highPass, RecogResult** result,
                                      std::int32_t* bestScore, std::int32_t* normScore, std::int32_t* speechStart,
                                      std::int32_t* speechEnd, float framePeriodMs, float minSpanMs, float ratioDb,
                                      float spikeDb) {
  // This count is taken before trimming, so the level's own count can be smaller.
  const std::uint32_t count = PhonemeRec2_traceback(rec, result, bestScore, normScore);
  if (count < 1 || !result || !*result) return count;
  trimPhonemeResultToSpeech(*result, samples, nSamples, sampleRate, highPass, speechStart, speechEnd, framePeriodMs,
                            minSpanMs, ratioDb, spikeDb);
  return count;
}

// Returns -1 to go on; 0 or 1 is the final return value for the caller. Scores and span get their
// defaults only when work goes on, and they remain if a later step fails.
int phonemeWaveBegin(const void* rec, RecogResult** result, const mfccdd_iconstant5* featureConstants,
                     const nn_cnnC* net, std::int32_t nSamples, const std::int16_t* samples, std::int32_t* bestScore,
                     std::int32_t* normScore, std::int32_t* speechStart, std::int32_t* speechEnd) {
  if (!result) {
    logInfo("Error: phn is NULL\n");
    return 0;
  }
  *result = nullptr;
  if (!featureConstants) {
    logInfo("Error: featObC is NULL\n");
    return 0;
  }
  if (!net) {
    logInfo("Error: nnetC is NULL\n");
    return 0;
  }
  if (!rec) return 0;
  if (!samples || nSamples == 0) return 1;
  if (bestScore) *bestScore = INT32_MAX;
  if (normScore) *normScore = INT32_MAX;
  if (speechStart) *speechStart = 0;
  if (speechEnd) *speechEnd = nSamples - 1;
  return -1;
}

bool phonemeWaveFeatures(mfccdd_ivariable2* featureState, const mfccdd_iconstant5* featureConstants,
                         const std::int16_t* samples, std::uint32_t nSamples, std::int16_t*** frames,
                         std::uint32_t* nFrames, std::uint16_t* dim) {
  *frames = nullptr;
  *nFrames = 0;
  *dim = 0;
  if (!Mfcc_computeFeatures(featureState, featureConstants, 0, samples, nSamples, frames, nFrames, dim)) {
    logInfo("Error generating features\n");
    return false;
  }
  if (*nFrames == 0 || *dim == 0 || !*frames) {
    logInfo("Error generating features: no data generated\n");
    phonemeFreeFeatures(*frames);
    *frames = nullptr;
    return false;
  }
  return true;
}

// All rows lie in one block that starts at frames[0], so two frees release everything.
void phonemeFreeFeatures(std::int16_t** frames) {
  if (frames) DBFree(frames[0]);
  DBFree(frames);
}

// Gives back the caller's runtime or a new one, so the caller must destroy the result only when it
// differs from netRuntime. For 39 features the network must have 40 inputs.
nn_cnn* phonemeWaveNetwork(nn_cnn* netRuntime, const nn_cnnC* net, std::uint16_t dim, std::uint32_t nBase) {
  nn_cnn* runtime = netRuntime ? netRuntime : Nnet_createRuntime(net);
  // The network must read exactly one feature row (plus its bias input) per frame.
  if (!runtime || runtime->nIn != dim + 1u || runtime->nOut < nBase) {
    logInfo("Error initializing network\n");
    if (runtime != netRuntime) Nnet_destroyRuntime(runtime);
    return nullptr;
  }
  return runtime;
}

// Returns 0 for success and for logged failures alike; *result tells them apart.
int PhonemeRec2_recognizeWave(PhonemeRec2* rec, mfccdd_ivariable2* featureState,
                              const mfccdd_iconstant5* featureConstants, nn_cnn* netRuntime, const nn_cnnC* net,
                              std::int32_t nSamples, const std::int16_t* samples, bool highPass,
                              const float* extraDefaults, RecogResult** result, std::int32_t* bestScore,
                              std::int32_t* normScore, std::int32_t* speechStart, std::int32_t* speechEnd,
                              float minSpanMs, float ratioDb, float spikeDb) {
  const int begun = phonemeWaveBegin(rec, result, featureConstants, net, nSamples, samples, bestScore, normScore,
                                     speechStart, speechEnd);
  if (begun >= 0) return begun;
  if (nSamples < 0) {  // no length to read the samples within
    logInfo("Error generating features\n");
    return 0;
  }
  std::int16_t** frames = nullptr;
  std::uint32_t nFrames = 0;
  std::uint16_t dim = 0;
  if (!phonemeWaveFeatures(featureState, featureConstants, samples, static_cast<std::uint32_t>(nSamples), &frames,
                           &nFrames, &dim))
    return 0;
  nn_cnn* runtime = phonemeWaveNetwork(netRuntime, net, dim, rec->nBase);
  if (!runtime) {
    phonemeFreeFeatures(frames);
    return 0;
  }
  PhonemeRec2_reset(rec);
  PhonemeRec2_step(rec, nFrames, frames, runtime, extraDefaults);
  std::int32_t best = INT32_MAX, norm = INT32_MAX, start = 0, end = nSamples - 1;
  const std::uint32_t count =
      PhonemeRec2_getSequence(rec, samples, nSamples, featureConstants->sampleRate, highPass, result, &best, &norm,
                              &start, &end, featureConstants->frameShiftMs, minSpanMs, ratioDb, spikeDb);
  if (count < 1) {
    logInfo("Error getting phoneme sequence\n");
  } else {
    PhonemeRec2_reset(rec);
    // Results go through locals and are copied out only once a sequence exists, so otherwise the
    // caller keeps the defaults set by phonemeWaveBegin.
    phonemeCopyOutputs(best, norm, start, end, bestScore, normScore, speechStart, speechEnd);
  }
  if (runtime != netRuntime) Nnet_destroyRuntime(runtime);
  phonemeFreeFeatures(frames);
  return 0;
}

}  // namespace kvr
