#include "udt/tune_collect.h"

#include <cmath>
#include <cstring>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "recog/align.h"
#include "recog/phrase.h"

namespace kvr {
namespace {

constexpr double kLnTenToMinus5 = -11.512925464970229;
constexpr double kLnTenToMinus5Single = -11.512925148010254;

// The word-level entries that name a word of the search.
bool namedWord(const searchfC* c, const alignTrace* w, std::uint32_t i) {
  return w->labelIndex[i] != kNoLabel && w->labelIndex[i] < c->wordCount && w->labelText && w->labelText[i] &&
         w->labelText[i][0];
}

// The first phrase whose words are the named words of the level, in order; kTuneOov when none is.
std::uint16_t phraseOfEnd(const TuneStore* s, const searchfC* c, const alignTrace* w) {
  for (std::uint16_t p = 0; p < s->nPhrases; ++p) {
    const usearch_phraseData6& ph = s->phrases[p];
    std::uint32_t k = 0;
    bool same = true;
    for (std::uint32_t i = 0; i < w->count && same; ++i) {
      if (!namedWord(c, w, i)) continue;
      same = k < ph.nWords && ph.wordIds[k] == w->labelIndex[i];
      ++k;
    }
    if (same && k == ph.nWords) return p;
  }
  return kTuneOov;
}

struct Saved {
  searchfC* search;
  FastSearch* decoder;
  std::int16_t* amodelScores = nullptr;   // [amodelCount]
  std::int16_t* entryScores = nullptr;    // [entryScoreCount], the decoder's copy
  std::uint8_t* garbage = nullptr;        // [amodelCount] 1 for a garbage entry
  ~Saved() {
    if (amodelScores)
      for (std::uint32_t e = 0; e < search->amodelCount; ++e) search->amodels[e].score = amodelScores[e];
    if (entryScores)
      std::memcpy(decoder->entryScores, entryScores, search->entryScoreCount * sizeof(std::int16_t));
    DBFree(amodelScores);
    DBFree(entryScores);
    DBFree(garbage);
  }
};

}  // namespace

std::int16_t Tune_phraseMarker(std::uint32_t k) {
  const double v = std::floor(static_cast<double>(k) * -20.0 * 32.0 * kLnTenToMinus5 / 100.0 + 0.5);
  return static_cast<std::int16_t>(sat16(satTrunc<std::int64_t>(v)) >> 5);
}

std::int16_t Tune_garbageScore(std::uint16_t g) {
  const double v = std::floor(static_cast<double>(g) * 32.0 * kLnTenToMinus5Single / 100.0 + 0.5);
  return static_cast<std::int16_t>(sat16(satTrunc<std::int64_t>(v)) >> 5);
}

void Tune_addData(TuneStore* store, FastSearch* d, const void* extra1, const void* extra2, const void* extra3,
                  nn_cnn* runtime, std::uint32_t frameCount, const std::int16_t* const* frames, const char* phrase,
                  std::uint16_t delayMs, const char* fieldName, ErrorStatus* status) {
  ErrorStatus_clear(status);
  if (extra1 || extra2 || extra3) {
    ErrorStatus_set(status, kTuneStatusParameter, "Net file for SDK must be cnn_t or dtw");
    return;
  }
  if (!store || !d || !d->search || !d->modelScores || !runtime || !phrase || !fieldName ||
      (frameCount && !frames) || store->nScoreLevels == 0) {
    ErrorStatus_set(status, kTuneStatusParameter, "missing store, search, network, frames or names");
    return;
  }
  // The tuning search belongs to the tune object, which lets collection change
  // its scores for the time of the call.
  searchfC* c = const_cast<searchfC*>(d->search);
  if (runtime->nOut > c->modelCount) {
    ErrorStatus_set(status, kTuneStatusParameter, "network has %u outputs, the search %u models", runtime->nOut,
                    c->modelCount);
    return;
  }
  std::uint16_t phraseIndex = kTuneOov;
  if (phrase[0]) {
    for (std::uint16_t p = 0; p < store->nPhrases && phraseIndex == kTuneOov; ++p)
      if (store->phrases[p].name && std::strcmp(store->phrases[p].name, phrase) == 0) phraseIndex = p;
    if (phraseIndex == kTuneOov) {
      ErrorStatus_set(status, kTuneStatusUnknownPhrase, "%s", phrase);
      return;
    }
  }

  Saved saved{c, d};
  saved.amodelScores = DBAllocArray<std::int16_t>(c->amodelCount ? c->amodelCount : 1);
  saved.garbage = DBAllocArray<std::uint8_t>(c->amodelCount ? c->amodelCount : 1);
  for (std::uint32_t e = 0; e < c->amodelCount; ++e) saved.amodelScores[e] = c->amodels[e].score;
  for (std::uint32_t s = 0; s < c->stateCount; ++s)
    if (c->amodels[c->stateAmodel[s]].score > 0) saved.garbage[c->stateAmodel[s]] = 1;
  const std::int16_t lowest = store->scoreLevels[store->nScoreLevels - 1];
  if (d->entryScores && c->entryScoreCount) {
    saved.entryScores = DBDupArray(d->entryScores, c->entryScoreCount);
    for (std::uint32_t i = 0; i < c->entryScoreCount; ++i) d->entryScores[i] = lowest;
  }
  if (!c->stateFloors && c->stateCount) {
    c->stateFloors = DBAllocArray<std::int16_t>(c->stateCount);
    for (std::uint32_t s = 0; s < c->stateCount; ++s) c->stateFloors[s] = -32767;
    c->stateFloorCount = c->stateCount;
  }

  if (!Tune_addField(store, phraseIndex, frameCount, fieldName)) {
    ErrorStatus_set(status, kTuneStatusParameter, "field \"%s\" cannot be added", fieldName);
    return;
  }
  if (store->flags & kTuneFlagDurations) d->levelBits |= kLevelPhones;
  FastSearch_configure(d, 3, 0, 0);  // tracking off, every phrase end decided at once
  FastSearch_reset(d, 0);

  const std::uint16_t delay = Tune_delayFrames(delayMs, store->framePeriodQ10);
  const nn_descript3* names = store->nNamesObjects ? store->namesObject : (d->names ? d->names[0] : nullptr);
  const std::uint32_t trailing = names ? names->nExtra : 3;
  const std::uint32_t zeroFrom = trailing < c->modelCount ? c->modelCount - trailing : 0;
  const std::uint32_t frameUnit = static_cast<std::uint32_t>(store->framePeriodQ10) >> 10;

  for (std::uint16_t g = 0; g < store->nGarbageLevels; ++g) {
    bool used = false;
    for (std::uint16_t p = 0; p < store->nPhrases; ++p) used = used || store->phrases[p].nGarbageLevels > g;
    if (!used) continue;
    Tune_beginPass(store, g);
    for (std::uint32_t e = 0; e < c->amodelCount; ++e) {
      if (!saved.garbage[e]) continue;
      std::uint32_t k = 1;
      while (k <= store->nPhrases && Tune_phraseMarker(k) != saved.amodelScores[e]) ++k;
      if (k > store->nPhrases) {
        ErrorStatus_set(status, kTuneStatusGarbageSetup,
                        "The garbage values are not set up in a manner fitting for tuning objects");
        FastSearch_reset(d, 0);
        return;
      }
      c->amodels[e].score =
          store->phrases[k - 1].nGarbageLevels > g ? Tune_garbageScore(store->garbageValues[g]) : std::int16_t{0};
    }
    for (std::uint32_t t = 0; t < frameCount; ++t) {
      Nnet_forward(runtime, frames[t], d->modelScores, d->needed);
      for (std::uint32_t m = zeroFrom; m < c->modelCount; ++m) d->modelScores[m] = 0;
      FastSearch_step(d);
      const std::uint8_t mode = kDecideParamAOff | (t + 1 == frameCount ? kDecideFinal : 0);
      // The decoder hands out at most one phrase end per frame, and the same
      // one again when asked twice: one question per frame, as the pipeline asks.
      {
        std::int32_t bound = 0x7FFFFFFF;
        alignTrace *word = nullptr, *phone = nullptr, *model = nullptr;
        if (FastSearch_checkPhraseEnd(d, &bound, mode, &word, &phone, &model) != 1) continue;
        int ok = 1;
        if (word && word->score >= 0) {
          const std::uint16_t p = phraseOfEnd(store, c, word);
          if (p == kTuneOov) {
            const char* named = "";
            for (std::uint32_t i = 0; i < word->count && !named[0]; ++i)
              if (namedWord(c, word, i)) named = word->labelText[i];
            ErrorStatus_set(status, kTuneStatusUnknownPhrase, "%s", named);
            ok = 0;
          } else {
            std::uint32_t first = word->count, last = 0;
            for (std::uint32_t i = 0; i < word->count; ++i)
              if (namedWord(c, word, i)) {
                if (first == word->count) first = i;
                last = i;
              }
            // Without a named word the distances have no source: 255, "far".
            const std::uint32_t F = t + 1 - d->frameOffset;
            const std::uint32_t startDistance = first < word->count ? F - word->startFrame[first] : 255;
            const std::uint32_t endDistance = first < word->count ? F - word->endFrame[last] : 255;
            const std::uint16_t dur =
                (store->flags & kTuneFlagDurations)
                    ? static_cast<std::uint16_t>(durationScore(phone, names, frameUnit))
                    : std::uint16_t{0};
            if (!Tune_recordSpot(store, p, g, sat16(word->score), t + 1, startDistance, endDistance, dur,
                                 delay)) {
              ErrorStatus_set(status, kTuneStatusLimit, "%s", store->phrases[p].name);
              ok = 0;
            }
          }
        }
        freeAlignmentLevel(word);
        freeAlignmentLevel(phone);
        freeAlignmentLevel(model);
        if (!ok) {
          FastSearch_reset(d, 0);
          return;
        }
      }
    }
    FastSearch_reset(d, 0);
  }
}

}  // namespace kvr
