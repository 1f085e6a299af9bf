// Binding a search to a recogniser and resetting it for the next utterance.

#include <cmath>
#include <cstring>

#include "acoustic/detector.h"
#include "acoustic/mfcc.h"
#include "acoustic/resample.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/ring.h"
#include "core/session.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/generalsearch.h"
#include "recog/history.h"
#include "recog/pipeline.h"
#include "recog/search.h"

namespace kvr {
namespace {

constexpr const char* kIncompatible = "kvrRecogInit failed: search and recognizer are incompatible";
constexpr std::uint8_t kInitModeCount = 5;  // modes 0 to 4

// Init modes: 1..3 keep the utterance's audio, 3 and 4 keep full alignments.
constexpr std::uint8_t kModeFullAlignments = 3;
constexpr std::uint16_t kFastFullLevels = 15;    // every level bit of the phrase-spotting decoder
constexpr std::uint16_t kLongLinkLevels = 1 | 4;   // phone names or a model level need long history links

float frameShiftOf(const RecogObject* r) {
  const mfccdd_iconstant5* fe = r->modelInfo ? r->modelInfo->featConst : nullptr;
  return fe ? fe->frameShiftMs : std::nanf("");
}

std::uint16_t phrasesOf(const RecogObject* r) { return r->modelInfo ? r->modelInfo->numPhrases : 0; }

// The networks of a recogniser without adaptation phrases, one per
// sub-recogniser (entry 0 the recogniser itself).
const nn_cnnC* networkOf(const RecogObject* r, std::uint32_t k) {
  const RecogObject* owner = k == 0 ? r : (r->subRecogs ? r->subRecogs[k] : nullptr);
  return owner && owner->modelInfo ? owner->modelInfo->net : nullptr;
}

// Each network writes its outputs into the model scores from its offset on,
// so every one must end before the garbage, any and nota models, and the
// search must address as many networks as the recogniser has.
bool modelLayoutFits(const RecogObject* r, const searchfC* s) {
  const std::uint32_t nets = r->numSubRecogs ? r->numSubRecogs : 1;
  if (nets > s->netCount || s->modelCount < 3) return false;
  const std::uint32_t ownModels = s->modelCount - 3u;
  for (std::uint32_t k = 0; k < nets; ++k) {
    const nn_cnnC* net = networkOf(r, k);
    if (net && std::uint32_t{s->netModelOffsets[k]} + net->dims[2] > ownModels) return false;
  }
  return true;
}

bool hasPhraseSpeakers(const RecogObject* r) {
  const std::uint16_t p = phrasesOf(r);
  for (std::uint32_t i = 0; i < p; ++i)
    if (r->phraseSpeakers && r->phraseSpeakers[i]) return true;
  return false;
}

void freeTimingTexts(RecogObject* r) {
  DBFreeAndNull(r->wordTimes);
  DBFreeAndNull(r->secondTimes);
  r->wordTimesCap = r->secondTimesCap = 0;
}

// Orders the search's sub-searches after the recogniser's adaptation phrases
// by tag. False with the reason in the session.
bool matchTags(kvrSession_t* session, RecogObject* r, SearchObject* s) {
  const std::uint16_t p = phrasesOf(r);
  if (p == 0) return true;
  bool tagged = s->tags != nullptr;
  for (std::uint32_t i = 0; i < p && tagged; ++i) tagged = s->tags[i] != nullptr;
  if (!tagged) {
    reportFailure(session, {"kvrRecogInit failed: Not all searches are tagged"});
    return false;
  }
  for (std::uint32_t i = 0; i < p; ++i) {
    const char* want = r->phraseTags ? r->phraseTags[i] : nullptr;
    if (!want) {
      reportFailure(session, {"kvrRecogInit failed: Not all recognizers are tagged"});
      return false;
    }
    std::uint32_t j = 0;
    while (j < p && std::strcmp(s->tags[j], want) != 0) ++j;
    if (j == p) {
      reportFailure(session, {"kvrRecogInit failed: search and recognizer have different rta tags"});
      return false;
    }
    if (j != i) {
      std::swap(s->subSearches[i], s->subSearches[j]);
      std::swap(s->tags[i], s->tags[j]);
    }
  }
  return true;
}

bool checkSearch(kvrSession_t* session, RecogObject* r, SearchObject* s) {
  const float shift = frameShiftOf(r);
  for (const searchfC* c : {s->general ? s->general->search : nullptr, s->fast ? s->fast->search : nullptr}) {
    if (c && c->framePeriod != shift) {
      reportFailure(session, {"kvrRecogInit failed: search and net have different frame sizes."});
      return false;
    }
  }
  const std::uint16_t p = phrasesOf(r);
  bool fits = p == 0 ? s->numSubSearches == 0 : s->numSubSearches == p;
  // Without adaptation phrases the recogniser's own networks feed the decoder.
  if (fits && p == 0) {
    const searchfC* c = searchCompiled(s);
    if (c) fits = modelLayoutFits(r, c);
  }
  if (!fits) {
    reportFailure(session, {kIncompatible});
    return false;
  }
  if (!matchTags(session, r, s)) return false;
  // The decoder reads the names objects of the model it was made for: those
  // of this recogniser from now on (the recogniser it was made for may be gone).
  if (!searchAdoptNames(s, r)) {
    reportFailure(session, {"kvrRecogInit failed: search made for another acoustic model"});
    return false;
  }
  return true;
}

void lendAdaptationSearches(RecogObject* r, const SearchObject* s) {
  const std::uint16_t p = phrasesOf(r);
  if (p == 0 || !s->subSearches) return;
  DBFree(r->phraseSearches);
  r->phraseSearches = DBAllocArray<searchfC*>(p);
  for (std::uint32_t i = 0; i < p; ++i) r->phraseSearches[i] = s->subSearches[i];
}

// A new history store of the same size with the given link width (a store of
// 32767 nodes or more is always long, and the back-pointers follow it).
template <class Create, class Destroy>
bool replaceHistory(HistoryStore*& store, bool shortLinks, Create create, Destroy destroy) {
  HistoryStore* old = store;
  store = create(old ? old->growthStep : 100, old ? old->capacity : 100, shortLinks ? 1 : 0);
  destroy(old);
  return store->shortLinks != nullptr;
}

void fastUseLinks(FastSearch* d, bool shortLinks) {
  const std::uint32_t states = d->search->stateCount;
  const std::uint32_t recurrent = d->search->recurrentCount;
  const bool isShort = replaceHistory(d->history, shortLinks, createHistoryA, destroyHistoryA);
  if (isShort) {
    DBFreeAndNull(d->backPointers32);
    DBFreeAndNull(d->savedBackPointers32);
    if (!d->backPointers16) d->backPointers16 = DBAllocArray<std::uint16_t>(states);
    if (recurrent && !d->savedBackPointers16) d->savedBackPointers16 = DBAllocArray<std::uint16_t>(recurrent);
  } else {
    DBFreeAndNull(d->backPointers16);
    DBFreeAndNull(d->savedBackPointers16);
    if (!d->backPointers32) d->backPointers32 = DBAllocArray<std::uint32_t>(states);
    if (recurrent && !d->savedBackPointers32) d->savedBackPointers32 = DBAllocArray<std::uint32_t>(recurrent);
  }
  FastSearch_reset(d, 0);
}

void bindGeneral(RecogObject* r, SearchObject* s, std::uint8_t mode) {
  GeneralSearch* d = s->general;
  r->boundGeneral = d;
  r->boundSearch = s;
  if (mode <= 1) {
    freeTimingTexts(r);
    // Short links only where no level needs the long ones.
    if (!r->speaker && (d->levelBits & kLongLinkLevels) == 0 && GeneralSearch_useShortScores(d))
      replaceHistory(d->history, true, createHistoryB, destroyHistoryB);
  } else if (mode >= kModeFullAlignments && (d->levelBits & 1) == 0) {
    GeneralSearch_useLongScores(d);
    replaceHistory(d->history, false, createHistoryB, destroyHistoryB);
  }
}

void bindFast(RecogObject* r, SearchObject* s) {
  FastSearch* d = s->fast;
  r->boundFast = d;
  r->boundSearch = s;
  lendAdaptationSearches(r, s);
  if (d->search->exitWeightCount > 0) {
    // Spotting searches always keep full alignments.
    if (r->initMode == 0) r->initMode = 4;
    if (r->initMode == 1 || r->initMode == 2) r->initMode = 3;
  }
  const std::uint8_t mode = r->initMode;
  if (mode <= 1) {
    freeTimingTexts(r);
    if (!r->speaker && (d->levelBits & kLongLinkLevels) == 0 && d->delay != kDelayEarlyDecision && !hasPhraseSpeakers(r))
      fastUseLinks(d, true);
  } else if (mode >= kModeFullAlignments && (d->levelBits & 1) == 0) {
    fastUseLinks(d, false);
  }
}

// Rebuilds both combined adaptation decoders; false when a combination failed.
bool rebuildAdaptation(kvrSession_t* session, RecogObject* r, SearchObject* s) {
  lendAdaptationSearches(r, s);
  const bool wanted = anyPhraseEnabled(r);
  destroyCombinedDecoder(s->fast);
  s->fast = buildAdaptationDecoder(session, r, 1, "SearchCreateFromFile");
  if (wanted && !s->fast) return false;
  destroyCombinedDecoder(r->rtaDecoder);
  r->rtaDecoder = buildAdaptationDecoder(session, r, 0, "SearchCreateFromFile");
  r->rtaLastSpotEnd = -1;
  r->rtaPendingPhrase = kNoPhrase;
  return true;
}

std::uint32_t keptAudioCap(const RecogObject* r) {
  const double rate = r->modelInfo ? static_cast<double>(r->modelInfo->sampleRate) : 0.0;
  double cap = 10.0 * rate;
  const searchfC* c = r->boundGeneral ? r->boundGeneral->search : r->boundFast ? r->boundFast->search : nullptr;
  if (c && (r->boundGeneral || r->speaker)) cap = std::fmin(cap, std::floor(0.3 * c->stateCount * rate));
  return satTrunc<std::uint32_t>(cap);
}

}  // namespace

void recogUnbind(RecogObject* recog) {
  if (!recog) return;
  if (recog->boundSearch && recog->boundSearch->boundRecog == recog) recog->boundSearch->boundRecog = nullptr;
  recog->boundGeneral = nullptr;
  recog->boundFast = nullptr;
  recog->boundSearch = nullptr;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogInit(kvrSession_t* session, kvrRecog_t* recog, kvrSearch_t* search, uint8_t mode) {
  if (!session) return 0;
  if (!recog) {
    reportFailure(session, {"kvrRecogInit failed: recog object not found."});
    return 0;
  }
  recogUnbind(recog);
  recog->phonemeSearch = nullptr;
  recog->pipeHook = nullptr;
  recog->resultHook = nullptr;
  recog->resetHook = nullptr;
  recog->lastSpotEnd = recog->lastSpotStart = -1;
  if (mode >= kInitModeCount) {
    reportFailure(session, {"kvrRecogInit failed: mode must be 0..4"});
    return 0;
  }
  // The utterance lives in the search's decoders: one recogniser at a time.
  if (search && search->boundRecog) {
    reportFailure(session, {"kvrRecogInit failed: search is bound to another recognizer"});
    return 0;
  }
  if (search && !checkSearch(session, recog, search)) return 0;
  recog->initMode = mode;
  if (search && search->general) {
    bindGeneral(recog, search, mode);
  } else if (search) {
    if (phrasesOf(recog) > 0 && !rebuildAdaptation(session, recog, search)) return 0;
    if (search->fast) bindFast(recog, search);
  }
  if (recog->boundSearch) recog->boundSearch->boundRecog = recog;
  recog->keptAudioCap = keptAudioCap(recog);
  kvrRecogReset(session, recog);
  return 1;
}

KVR_API int kvrRecogReset(kvrSession_t* session, kvrRecog_t* recog) {
  if (!recog) {
    reportFailure(session, {"kvrRecogReset failed: recog object not found."});
    return 0;
  }
  if (!recog->skipFrontEndReset && recog->frontEnd) Mfcc_resetState(recog->frontEnd, recog->keepCepstralMean == 0);
  resetSnrTracker(recog);
  if (recog->resetHook) recog->resetHook(recog);
  if (recog->audioRing) ringReset(recog->audioRing);
  if (recog->levelRing) ringReset(recog->levelRing);
  if (recog->featureRing) ringReset(recog->featureRing);
  if (recog->boundGeneral) GeneralSearch_reset(recog->boundGeneral, 0);
  if (recog->boundFast) FastSearch_reset(recog->boundFast, 0);
  recog->lastSpotEnd = recog->lastSpotStart = -1;
  SpeechDetector_reset(recog->detector, 0, recog->keepDetectorAverages);
  recog->resultState = 0;
  if (recog->resultTexts) {
    for (std::int32_t i = 0; i < recog->numResults; ++i) DBFree(recog->resultTexts[i]);
    DBFreeAndNull(recog->resultTexts);
  }
  recog->numResults = 0;
  recog->lastScore = 0.0f;
  if (recog->initMode != 0) {
    DBFreeAndNull(recog->keptAudio);
    recog->keptSampleCount = 0;
    if (recog->boundGeneral) recog->boundGeneral->levelBits = recog->initMode > 2 ? 1 : 0;
    if (recog->boundFast) recog->boundFast->levelBits = recog->initMode >= 3 ? kFastFullLevels : 0;
  }
  recog->clippedSamples = 0;
  recog->sampleCount = 0;
  if (recog->rateConverter) rateConverterRewind(recog->rateConverter);
  return 1;
}

}  // extern "C"
