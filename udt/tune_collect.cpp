#include "udt/tune_collect.h"

#include <cmath>
#include <cstring>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/owned.h"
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

}  // namespace

std::int16_t Tune_phraseMarker(std::uint32_t k) {
  const double v = std::floor(static_cast<double>(k) * -20.0 * 32.0 * kLnTenToMinus5 / 100.0 + 0.5);
  return static_cast<std::int16_t>(sat16(satTrunc<std::int64_t>(v)) >> 5);
}

std::int16_t Tune_garbageScore(std::uint16_t g) {
  const double v = std::floor(static_cast<double>(g) * 32.0 * kLnTenToMinus5Single / 100.0 + 0.5);
  return static_cast<std::int16_t>(sat16(satTrunc<std::int64_t>(v)) >> 5);
}

namespace {

// One collection: the store, the decoder and its search, the field, and the
// search's scores as they were before the call.
struct Collection {
  Collection(TuneStore* s, FastSearch* decoder, nn_cnn* network, const TuneField& f, ErrorStatus* st)
      : store(s), d(decoder), runtime(network), field(f), status(st) {}

  TuneStore* store;
  FastSearch* d;
  searchfC* c = nullptr;  // the decoder's search, whose scores collection changes for the time of the call
  nn_cnn* runtime;
  const TuneField& field;
  ErrorStatus* status;
  std::uint16_t phraseIndex = kTuneOov;
  Owned<std::int16_t[]> amodelScores;  // [amodelCount] as they were
  Owned<std::uint8_t[]> garbage;       // [amodelCount] 1 for a garbage entry
  Owned<std::int16_t[]> entryScores;   // [entryScoreCount] the decoder's, as they were
};

// Arguments and the field's phrase; false with the status set.
bool checkArguments(Collection& k) {
  const TuneField& f = k.field;
  if (f.extra1 || f.extra2 || f.extra3) {
    ErrorStatus_set(k.status, kTuneStatusParameter, "Net file for SDK must be cnn_t or dtw");
    return false;
  }
  const TuneStore* store = k.store;
  const FastSearch* d = k.d;
  if (!store || !d || !d->search || !d->modelScores || !k.runtime || !f.phrase || !f.name ||
      (f.frameCount && !f.frames) || store->nScoreLevels == 0) {
    ErrorStatus_set(k.status, kTuneStatusParameter, "missing store, search, network, frames or names");
    return false;
  }
  // The tuning search belongs to the tune object, which lets collection change
  // its scores for the time of the call.
  k.c = const_cast<searchfC*>(d->search);
  if (k.runtime->nOut > k.c->modelCount) {
    ErrorStatus_set(k.status, kTuneStatusParameter, "network has %u outputs, the search %u models", k.runtime->nOut,
                    k.c->modelCount);
    return false;
  }
  if (f.phrase[0]) {
    for (std::uint16_t p = 0; p < store->nPhrases && k.phraseIndex == kTuneOov; ++p)
      if (store->phrases[p].name && std::strcmp(store->phrases[p].name, f.phrase) == 0) k.phraseIndex = p;
    if (k.phraseIndex == kTuneOov) {
      ErrorStatus_set(k.status, kTuneStatusUnknownPhrase, "%s", f.phrase);
      return false;
    }
  }
  return true;
}

// Keeps the search's scores and the decoder's entry scores, puts every entry
// score at the lowest score level, and gives a search without floors floors
// that never bind (they stay).
void saveScores(Collection& k) {
  searchfC* c = k.c;
  FastSearch* d = k.d;
  k.amodelScores = ownArray<std::int16_t>(c->amodelCount ? c->amodelCount : 1);
  k.garbage = ownArray<std::uint8_t>(c->amodelCount ? c->amodelCount : 1);
  for (std::uint32_t e = 0; e < c->amodelCount; ++e) k.amodelScores[e] = c->amodels[e].score;
  for (std::uint32_t s = 0; s < c->stateCount; ++s)
    if (c->amodels[c->stateAmodel[s]].score > 0) k.garbage[c->stateAmodel[s]] = 1;
  const std::int16_t lowest = k.store->scoreLevels[k.store->nScoreLevels - 1];
  if (d->entryScores && c->entryScoreCount) {
    k.entryScores.reset(DBDupArray(d->entryScores, c->entryScoreCount));
    for (std::uint32_t i = 0; i < c->entryScoreCount; ++i) d->entryScores[i] = lowest;
  }
  if (!c->stateFloors && c->stateCount) {
    c->stateFloors = DBAllocArray<std::int16_t>(c->stateCount);
    for (std::uint32_t s = 0; s < c->stateCount; ++s) c->stateFloors[s] = -32767;
    c->stateFloorCount = c->stateCount;
  }
}

// Puts back what saveScores kept.
void restoreScores(const Collection& k) {
  for (std::uint32_t e = 0; e < k.c->amodelCount; ++e) k.c->amodels[e].score = k.amodelScores[e];
  if (k.entryScores)
    std::memcpy(k.d->entryScores, k.entryScores.get(), k.c->entryScoreCount * sizeof(std::int16_t));
}

// The garbage states' scores of pass g: each phrase's (found by its marker)
// gets the score of garbage value g while the phrase has that level, else 0.
bool setGarbageScores(Collection& k, std::uint16_t g) {
  const TuneStore* store = k.store;
  for (std::uint32_t e = 0; e < k.c->amodelCount; ++e) {
    if (!k.garbage[e]) continue;
    std::uint32_t p = 1;
    while (p <= store->nPhrases && Tune_phraseMarker(p) != k.amodelScores[e]) ++p;
    if (p > store->nPhrases) {
      ErrorStatus_set(k.status, kTuneStatusGarbageSetup,
                      "The garbage values are not set up in a manner fitting for tuning objects");
      return false;
    }
    k.c->amodels[e].score =
        store->phrases[p - 1].nGarbageLevels > g ? Tune_garbageScore(store->garbageValues[g]) : std::int16_t{0};
  }
  return true;
}

// What every pass needs to record a spot.
struct PassSetting {
  std::uint16_t delay;            // frames
  const nn_descript3* names;      // for duration scores
  std::uint32_t zeroFrom;         // outputs from here on (the trailing extra models) score 0
  std::uint32_t frameUnit;        // frame period in whole ms
};

// One phrase end of pass g at frame t: a spot of its phrase, or nothing for
// a negative score; false with the status set for a phrase end of no phrase
// or a spot past the store's limit.
bool recordPhraseEnd(Collection& k, const PassSetting& ps, std::uint16_t g, std::uint32_t t, const alignTrace* word,
                     const alignTrace* phone) {
  if (!word || word->score < 0) return true;
  TuneStore* store = k.store;
  const searchfC* c = k.c;
  const std::uint16_t p = phraseOfEnd(store, c, word);
  if (p == kTuneOov) {
    const char* named = "";
    for (std::uint32_t i = 0; i < word->count && !named[0]; ++i)
      if (namedWord(c, word, i)) named = word->labelText[i];
    ErrorStatus_set(k.status, kTuneStatusUnknownPhrase, "%s", named);
    return false;
  }
  std::uint32_t first = word->count, last = 0;
  for (std::uint32_t i = 0; i < word->count; ++i)
    if (namedWord(c, word, i)) {
      if (first == word->count) first = i;
      last = i;
    }
  // Without a named word the distances have no source: 255, "far".
  const std::uint32_t F = t + 1 - k.d->frameOffset;
  const std::uint32_t startDistance = first < word->count ? F - word->startFrame[first] : 255;
  const std::uint32_t endDistance = first < word->count ? F - word->endFrame[last] : 255;
  const std::uint16_t dur = (store->flags & kTuneFlagDurations)
                                ? static_cast<std::uint16_t>(durationScore(phone, ps.names, ps.frameUnit))
                                : std::uint16_t{0};
  if (!Tune_recordSpot(store, p, g, sat16(word->score), t + 1, startDistance, endDistance, dur, ps.delay)) {
    ErrorStatus_set(k.status, kTuneStatusLimit, "%s", store->phrases[p].name);
    return false;
  }
  return true;
}

// The field's frames through the decoder at garbage level g, every phrase
// end it decides recorded.
bool runPass(Collection& k, const PassSetting& ps, std::uint16_t g) {
  FastSearch* d = k.d;
  const TuneField& f = k.field;
  for (std::uint32_t t = 0; t < f.frameCount; ++t) {
    Nnet_forward(k.runtime, f.frames[t], d->modelScores, d->needed);
    for (std::uint32_t m = ps.zeroFrom; m < k.c->modelCount; ++m) d->modelScores[m] = 0;
    FastSearch_step(d);
    const std::uint8_t mode = kDecideParamAOff | (t + 1 == f.frameCount ? kDecideFinal : 0);
    // The decoder hands out at most one phrase end per frame, and the same
    // one again when asked twice: one question per frame, as the pipeline asks.
    std::int32_t bound = 0x7FFFFFFF;
    OwnedAlignment word, phone, model;
    const int decided = FastSearch_checkPhraseEnd(d, &bound, mode, ownedSlot(word), ownedSlot(phone), ownedSlot(model));
    if (decided == 1 && !recordPhraseEnd(k, ps, g, t, word.get(), phone.get())) return false;
  }
  return true;
}

// Adds the field to the store and runs one pass per garbage level some
// phrase has; the decoder is reset after every pass and left reset.
void collectField(Collection& k) {
  TuneStore* store = k.store;
  FastSearch* d = k.d;
  if (!Tune_addField(store, k.phraseIndex, k.field.frameCount, k.field.name)) {
    ErrorStatus_set(k.status, kTuneStatusParameter, "field \"%s\" cannot be added", k.field.name);
    return;
  }
  if (store->flags & kTuneFlagDurations) d->levelBits |= kLevelPhones;
  FastSearch_configure(d, 3, 0, 0);  // tracking off, every phrase end decided at once
  FastSearch_reset(d, 0);

  PassSetting ps;
  ps.delay = Tune_delayFrames(k.field.delayMs, store->framePeriodQ10);
  ps.names = store->nNamesObjects ? store->namesObject : (d->names ? d->names[0] : nullptr);
  const std::uint32_t trailing = ps.names ? ps.names->nExtra : 3;
  ps.zeroFrom = trailing < k.c->modelCount ? k.c->modelCount - trailing : 0;
  ps.frameUnit = static_cast<std::uint32_t>(store->framePeriodQ10) >> 10;

  for (std::uint16_t g = 0; g < store->nGarbageLevels; ++g) {
    bool used = false;
    for (std::uint16_t p = 0; p < store->nPhrases; ++p) used = used || store->phrases[p].nGarbageLevels > g;
    if (!used) continue;
    Tune_beginPass(store, g);
    const bool passed = setGarbageScores(k, g) && runPass(k, ps, g);
    FastSearch_reset(d, 0);
    if (!passed) return;
  }
}

}  // namespace

void Tune_addData(TuneStore* store, FastSearch* d, nn_cnn* runtime, const TuneField& field, ErrorStatus* status) {
  ErrorStatus_clear(status);
  Collection k(store, d, runtime, field, status);
  if (!checkArguments(k)) return;
  saveScores(k);
  collectField(k);
  restoreScores(k);
}

}  // namespace kvr
