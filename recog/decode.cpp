// Per-frame decoding of the pipeline: SNR tracking, the speaker's frame ring,
// network scoring into the bound decoder, the decoder step and, for phrase
// spotting, the spot decision with its SNR and score-adjustment tests.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "acoustic/nnet.h"
#include "core/heap.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/phrase.h"
#include "recog/pipeline.h"
#include "recog/result.h"
#include "recog/search.h"

namespace kvr {
namespace {

// 10^(i/10) for i = 0..127: the power of a level step of the SNR tracker.
struct PowerTable {
  float v[128];
  PowerTable() {
    for (int i = 0; i < 128; ++i) v[i] = static_cast<float>(std::pow(10.0, i / 10.0));
  }
};
const PowerTable kPowerTable;

float frameShiftMs(const RecogObject* r) {
  return r->modelInfo && r->modelInfo->featConst ? r->modelInfo->featConst->frameShiftMs : 0.0f;
}

// Where the network of sub-recogniser i writes its scores, and the decoder's
// arrays: one view over either decoder.
struct DecoderView {
  const searchfC* search = nullptr;
  std::int16_t* scores = nullptr;
  const std::uint8_t* needed = nullptr;
};

// Either decoder (FastSearch or GeneralSearch); an empty view of none.
template <class Decoder>
DecoderView viewOf(Decoder* d) {
  DecoderView v;
  if (d) v = {d->search, d->modelScores, d->needed};
  return v;
}

// Scores one frame with `runtime` into the decoder's buffer at the model
// offset of network `net`, only the outputs the decoder marks needed. A
// network with more outputs than the search has models past its offset is
// scored aside and only the part that fits is copied, so a mismatched pair
// cannot write past the decoder's buffer.
void scoreFrame(nn_cnn* runtime, const std::int16_t* frame, const DecoderView& d, std::uint32_t net) {
  if (!runtime || !d.search || !d.scores || !d.needed) return;
  const searchfC* s = d.search;
  std::uint32_t offset = 0;
  if (net > 0) {
    if (net >= s->netCount || !s->netModelOffsets) return;
    offset = s->netModelOffsets[net];
  }
  if (offset >= s->modelCount) return;
  const std::uint32_t room = s->modelCount - offset;
  if (runtime->nOut <= room) {
    Nnet_forward(runtime, frame, d.scores + offset, d.needed + offset);
    return;
  }
  Nnet_forward(runtime, frame, nullptr, nullptr);
  std::memcpy(d.scores + offset, runtime->inputBuffer, room * sizeof(std::int16_t));
}

// The garbage, any and nota penalties of the bound search in the last three
// model scores, which the decoders read as those models' scores.
void writePenalties(const RecogObject* r, const DecoderView& d) {
  if (!r->boundSearch || !d.search || !d.scores || d.search->modelCount < 3) return;
  std::int16_t* last = d.scores + d.search->modelCount - 3;
  last[0] = r->boundSearch->garbagePenalty;
  last[1] = r->boundSearch->anyPenalty;
  last[2] = r->boundSearch->notaPenalty;
}

// The adapted network of the first subject that asks for it, with its
// runtime made on first use and kept; NULL when no subject has one.
nn_cnn* speakerRuntime(RecogObject* r) {
  const speaker_speaker6* spk = r->speaker;
  if (!spk->subjects) return nullptr;
  for (std::uint32_t i = 0; i < spk->numSubjects; ++i) {
    const speaker_spkrSubject2& subject = spk->subjects[i];
    if (!subject.useAdapted || subject.numNets == 0 || !subject.net) continue;
    if (r->speakerRuntime && r->speakerRuntime->net != subject.net) {
      Nnet_destroyRuntime(r->speakerRuntime);
      r->speakerRuntime = nullptr;
    }
    if (!r->speakerRuntime) r->speakerRuntime = Nnet_createRuntime(subject.net);
    return r->speakerRuntime;
  }
  return nullptr;
}

void advanceSnrTracker(RecogObject* r, const FastSearch* d, std::uint32_t f) {
  if (!r->snrSlowRing || !r->snrFastRing || !r->levels || r->snrRingLength <= 0) return;
  const std::uint64_t n = std::uint64_t{d->frame} + d->frameOffset;
  const double nd = static_cast<double>(n);
  const float aSlow = nd < r->snrSlowFrames ? static_cast<float>(nd / (nd + 1.0))
                                            : r->snrSlowFrames / (r->snrSlowFrames + 1.0f);
  const float aFast = nd < r->snrFastFrames ? static_cast<float>(nd / (nd + 1.0))
                                            : r->snrFastFrames / (r->snrFastFrames + 1.0f);
  // The level array holds the pipe call's levels; a decoding that reaches
  // further (lead-in blocks handed out by the detector) reuses the last one
  // rather than reading past the array.
  const std::uint64_t levelCount = DBMemSize(r->levels) / sizeof(std::int16_t);
  if (levelCount == 0) return;
  const std::int16_t level = r->levels[f < levelCount ? f : levelCount - 1];
  const float e = snrLevelPower(level);
  r->snrSlowLevel = aSlow * r->snrSlowLevel + (1.0f - aSlow) * e;
  r->snrFastLevel = aFast * r->snrFastLevel + (1.0f - aFast) * e;
  const std::int32_t step = r->snrRingStep > 0 ? r->snrRingStep : static_cast<std::int32_t>(kSnrRingStep);
  if (n % static_cast<std::uint64_t>(step) == 0) {
    r->snrRingIndex = (r->snrRingIndex + 1) % r->snrRingLength;
    r->snrSlowRing[r->snrRingIndex] = r->snrSlowLevel;
    r->snrFastRing[r->snrRingIndex] = r->snrFastLevel;
  }
}

// The SNR and score-adjustment tests of a candidate spot.
bool acceptSpot(RecogObject* r, const alignTrace* word) {
  if (!r->adjustActive) return true;
  r->lastSnr = r->snrUnknown;
  recogComputeSnr(r, word);
  if (r->epqEnabled && r->lastSnr < r->epqMin) return false;
  return epqAcceptTest(r, word->finalScore) != 0;
}

// A candidate that starts where the last accepted one ended (or before) is
// the same phrase again.
bool repeatsLastSpot(std::int32_t lastEnd, const alignTrace* word, std::uint32_t frameOffset) {
  if (lastEnd < 0) return false;
  return static_cast<std::int64_t>(lastEnd) >= std::int64_t{word->startFrame[0]} + frameOffset;
}

void freeLevels(alignTrace*& word, alignTrace*& phone, alignTrace*& model) {
  freeAlignmentLevel(word);
  freeAlignmentLevel(phone);
  freeAlignmentLevel(model);
  word = phone = model = nullptr;
}

void setSingleResult(RecogObject* r, char* text) {
  if (r->resultTexts)
    for (std::int32_t i = 0; i < r->numResults; ++i) DBFree(r->resultTexts[i]);
  DBFree(r->resultTexts);
  r->resultTexts = DBAllocArray<char*>(1);
  r->resultTexts[0] = text;
  r->numResults = 1;
}

// Bookkeeping of an accepted spot: last spot frames, geometry, texts, scores.
void recordSpot(RecogObject* r, const FastSearch* d, const alignTrace* word, const alignTrace* phone,
                std::uint32_t f) {
  const float ms = frameShiftMs(r);
  const std::uint32_t last = word->count - 1;
  r->lastSpotEnd = static_cast<std::int32_t>(word->endFrame[last] + d->frameOffset);
  r->lastSpotStart = static_cast<std::int32_t>(word->startFrame[0] + d->frameOffset);
  if (r->speaker || (r->modelInfo && r->modelInfo->numPhrases > 0)) {
    r->svSpotFrameIndex = static_cast<std::uint16_t>(f);
    r->svDelayFrames = ms > 0.0f ? static_cast<std::uint16_t>(std::floor(r->delayMs / ms)) : 0;
    r->svSpotLength = static_cast<std::uint16_t>(word->endFrame[last] - word->startFrame[0]);
  }
  setSingleResult(r, joinLabelTexts(word, false));
  buildTimingText(&r->wordTimes, &r->wordTimesCap, word, ms, d->frameOffset, false);
  buildTimingText(&r->secondTimes, &r->secondTimesCap, phone, ms, d->frameOffset, false);
  r->lastScore = static_cast<float>(word->finalScore);
  r->svScore = static_cast<float>(word->avgPosterior);
}

// The alignment kept for the speaker engine after an adaptation spot: the
// phrase is the adaptation search whose states hold the first state, and each
// entry's label becomes its state's model within that phrase's search. A level
// without states names no phrase and is not kept.
void keepAdaptationAlignment(RecogObject* r, const alignTrace* model) {
  if (!model || model->count == 0 || !model->states || !r->phraseSearches) return;
  const std::uint32_t nP = r->modelInfo->numPhrases;
  const std::uint32_t first = model->states[0];
  std::uint64_t base = 0;
  std::uint32_t k = 0;
  for (; k < nP; ++k) {
    const searchfC* s = r->phraseSearches[k];
    const std::uint64_t count = s ? s->stateCount : 0;
    if (base + count > first) break;
    base += count;
  }
  if (k == nP) return;
  alignTrace* copy = copyAlignmentForSpot(model);
  const searchfC* s = r->phraseSearches[k];
  for (std::uint32_t i = 0; i < copy->count; ++i) {
    const std::uint64_t state = model->states[i];
    if (state < base || state - base >= s->stateCount || !s->stateAmodel || !s->amodels) continue;
    const std::uint16_t amodel = s->stateAmodel[state - base];
    if (amodel < s->amodelCount) copy->labelIndex[i] = s->amodels[amodel].model;
  }
  freeResultRec(r->lastAlignment);
  r->lastAlignment = copy;
  r->rtaPendingPhrase = static_cast<std::uint16_t>(k);
}

}  // namespace

float snrLevelPower(std::int16_t level) {
  const float x = static_cast<float>(level) / 280.0f;
  if (x <= 27.0f) return kPowerTable.v[0];
  const float y = 1.6f * x - 41.0f;
  if (y > 126.0f) return kPowerTable.v[126];
  const int i = static_cast<int>(std::floor(y));
  const float t = y - static_cast<float>(i);
  return kPowerTable.v[i] + t * (kPowerTable.v[i + 1] - kPowerTable.v[i]);
}

void resetSnrTracker(RecogObject* r) {
  const float ms = frameShiftMs(r);
  r->snrFastMs = 150.0f;
  r->snrSlowMs = 500.0f;
  r->snrFastFrames = ms > 0.0f ? r->snrFastMs / ms : 0.0f;
  r->snrSlowFrames = ms > 0.0f ? r->snrSlowMs / ms : 0.0f;
  r->snrSlowLevel = r->snrFastLevel = 0.0f;
  r->snrSlowAlpha = r->snrFastAlpha = 0.0f;
  r->snrRingStep = static_cast<std::int32_t>(kSnrRingStep);
  r->snrRingLength = static_cast<std::int32_t>(kSnrRingLength);
  r->snrRingIndex = static_cast<std::int32_t>(kSnrRingLength) - 1;
  r->snrUnknown = kSnrUnknown;
  r->lastSnr = kSnrUnknown;
  r->noiseLevel = -1.0f;
  r->snrLookBackMs = 90.0f;
  // Zeroing rings of the right length is the same as making new ones.
  for (float** ring : {&r->snrSlowRing, &r->snrFastRing}) {
    if (!*ring || DBMemSize(*ring) != kSnrRingLength * sizeof(float)) {
      DBFree(*ring);
      *ring = DBAllocArray<float>(kSnrRingLength);
    } else {
      std::memset(*ring, 0, kSnrRingLength * sizeof(float));
    }
  }
}

int recogComputeSnr(RecogObject* r, const alignTrace* word) {
  const FastSearch* d = r->boundFast;
  if (!d || !word || word->count == 0 || !r->snrSlowRing || !r->snrFastRing) return 0;
  const std::int32_t len = r->snrRingLength;
  const std::int32_t step = r->snrRingStep;
  if (len != static_cast<std::int32_t>(kSnrRingLength) || step <= 0) return 0;
  const std::int32_t F = d->frame;
  const std::int32_t k1 = (F - static_cast<std::int32_t>(word->endFrame[word->count - 1])) / step;
  if (k1 < 0 || k1 > len) return 0;
  auto back = [&](std::int32_t k) { return ((r->snrRingIndex - k) % len + len) % len; };
  const float S = r->snrSlowRing[back(k1)];
  if (S == 0.0f) return 0;
  const float ms = frameShiftMs(r);
  const std::int32_t L = ms > 0.0f ? static_cast<std::int32_t>(r->snrLookBackMs / ms) : 0;
  std::int32_t k2 = (L + F - 1 - static_cast<std::int32_t>(word->startFrame[0])) / step;
  if (k2 < 0 || k2 - L / step > len) return 0;
  if (k2 > len) k2 = len;
  float N = 0.0f;
  for (std::int32_t k = k2; k > k1; --k) {
    const float v = r->snrFastRing[back(k)];
    if (v != 0.0f) {
      N = v;
      break;
    }
  }
  if (N == 0.0f) return 0;
  const float diff = S - N;
  r->lastSnr = diff <= 0.001f ? 10.0f * std::log10(0.001f / N) : 10.0f * std::log10(diff / N);
  r->noiseLevel = N;
  return 1;
}

int epqAcceptTest(const RecogObject* r, std::int32_t finalScore) {
  const float* a = r->paramAAdjust;
  if (r->lastSnr == r->snrUnknown || r->paramAAdjustMethod != 1 || a[0] <= -4096.0f || a[1] <= -1024.0f ||
      (a[2] == 0.0f && a[3] == 0.0f))
    return 1;
  float s = r->lastSnr;
  if (s < 0.0f) s = 0.0f;
  if (s > 40.0f) s = 40.0f;
  const float offset = s <= a[1] ? a[0] - a[2] * (s - a[1]) : a[0] - a[3] * (s - a[1]);
  const std::int64_t total = std::int64_t{finalScore} + static_cast<std::int32_t>(std::trunc(offset));
  return static_cast<std::int32_t>(total) >= 0 ? 1 : 0;
}

void frameRingPush(RecogObject* r, speaker_speaker6* spk, const std::int16_t* frame) {
  if (!spk || !frame || spk->featBufLen == 0 || !spk->featRows) return;
  const std::uint32_t cap = spk->featBufLen;
  const std::uint16_t next = static_cast<std::uint16_t>(spk->featStopIdx + 1);
  if (next == spk->featHeadIdx || spk->featStopIdx >= cap - 1)
    spk->featHeadIdx = static_cast<std::uint16_t>(static_cast<std::uint16_t>(spk->featHeadIdx + 1) % cap);
  // Past the last row (or, on a new object, from featBufLen) the next row is 0.
  spk->featStopIdx = next >= cap ? std::uint16_t{0} : next;
  std::int16_t* row = spk->featRows[spk->featStopIdx];
  const std::uint32_t dim = r->modelInfo ? r->modelInfo->featDim : 0;
  const std::uint32_t n = spk->featDim < dim ? spk->featDim : dim;
  if (row) std::memcpy(row, frame, n * sizeof(std::int16_t));
  const float ms = frameShiftMs(r);
  spk->delay = r->boundFast && ms > 0.0f ? static_cast<std::uint8_t>(std::trunc(r->delayMs / ms)) : 0;
}

int recogDecodeFrames(RecogObject* r, const std::int16_t* const* frames, std::uint16_t count) {
  FastSearch* fast = r->boundFast;
  GeneralSearch* general = r->boundGeneral;
  if (!fast && !general) return 0;
  const bool rta = r->modelInfo && r->modelInfo->numPhrases > 0;
  RecogObject* self[1] = {r};
  RecogObject** list = r->numSubRecogs >= 2 && r->subRecogs ? r->subRecogs : self;
  const std::uint32_t listCount = r->numSubRecogs >= 2 && r->subRecogs ? r->numSubRecogs : 1;
  const DecoderView bound = general ? viewOf(general) : viewOf(fast);
  const DecoderView own = viewOf(rta ? r->rtaDecoder : nullptr);

  bool spotted = false, adaptationSpotted = false, finalSeen = false;
  for (std::uint32_t f = 0; f < count; ++f) {
    const std::int16_t* frame = frames[f];
    if (fast && r->adjustActive) advanceSnrTracker(r, fast, f);
    if (r->speaker && r->speaker->bufferFrames && !spotted) frameRingPush(r, r->speaker, frame);
    if (rta && !adaptationSpotted && r->phraseSpeakers)
      for (std::uint32_t k = 0; k < r->modelInfo->numPhrases; ++k) frameRingPush(r, r->phraseSpeakers[k], frame);

    for (std::uint32_t i = 0; i < listCount; ++i) {
      RecogObject* sub = list[i];
      if (!sub) continue;
      if (general) {
        scoreFrame(sub->runtime, frame, bound, i);
      } else if (!r->speaker) {
        if (rta) {
          if (!r->rtaSearchRuntime && r->rtaSearchNet) r->rtaSearchRuntime = Nnet_createRuntime(r->rtaSearchNet);
          scoreFrame(r->rtaSearchRuntime, frame, bound, i);
          scoreFrame(r->rtaOwnRuntime, frame, own, i);
        } else {
          scoreFrame(sub->runtime, frame, bound, i);
        }
      } else {
        nn_cnn* adapted = speakerRuntime(r);
        scoreFrame(adapted ? adapted : sub->runtime, frame, bound, i);
      }
    }
    writePenalties(r, bound);
    if (general) {
      GeneralSearch_step(general);
    } else {
      FastSearch_step(fast);
      if (rta && r->rtaDecoder) {
        writePenalties(r, own);
        FastSearch_step(r->rtaDecoder);
      }
    }

    if (general) {
      if (!finalSeen && r->earlyStop && GeneralSearch_anyFinalActive(general)) finalSeen = true;
      continue;
    }
    if (!fast->entryScores) continue;

    if (!spotted) {
      std::int32_t bound32 = 0x7FFFFFFF;
      alignTrace *word = nullptr, *phone = nullptr, *model = nullptr;
      if (FastSearch_checkPhraseEnd(fast, &bound32, r->spotDecisionMode, &word, &phone, &model) == 1 && word &&
          word->count > 0 && !repeatsLastSpot(r->lastSpotEnd, word, fast->frameOffset) && acceptSpot(r, word)) {
        spotted = true;
        recordSpot(r, fast, word, phone, f);
        if (!rta && r->speaker && r->speaker->keepResult && model) {
          freeResultRec(r->lastAlignment);
          r->lastAlignment = copyAlignmentForSpot(model);
        }
      }
      freeLevels(word, phone, model);
    }

    if (rta && r->rtaDecoder && !adaptationSpotted) {
      FastSearch* ad = r->rtaDecoder;
      std::int32_t bound32 = 0x7FFFFFFF;
      alignTrace *word = nullptr, *phone = nullptr, *model = nullptr;
      if (FastSearch_checkPhraseEnd(ad, &bound32, r->spotDecisionMode, &word, &phone, &model) == 1 && word &&
          word->count > 0 && !repeatsLastSpot(r->rtaLastSpotEnd, word, ad->frameOffset) && acceptSpot(r, word)) {
        adaptationSpotted = true;
        r->rtaLastSpotEnd = static_cast<std::int32_t>(word->endFrame[word->count - 1] + ad->frameOffset);
        keepAdaptationAlignment(r, model);
      }
      freeLevels(word, phone, model);
    }
  }
  return spotted || adaptationSpotted || finalSeen ? 1 : 0;
}

int recogDecodeSpan(RecogObject* r, const std::int16_t* const* frames, std::uint64_t count) {
  int result = 0;
  while (count > 0) {
    const std::uint16_t n = count > 65535 ? 65535 : static_cast<std::uint16_t>(count);
    const int got = r->pipeHook ? r->pipeHook(r, const_cast<std::int16_t**>(frames), n)
                                : recogDecodeFrames(r, frames, n);
    if (got == 1) result = 1;
    frames += n;
    count -= n;
  }
  return result;
}

}  // namespace kvr
