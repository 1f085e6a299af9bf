// The combined phrase-spotting decoder of run-time adaptation: every enabled
// phrase's decoder and network joined, one after the other, into one decoder
// over one network that serves all the phrases' outputs.
#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/session.h"
#include "recog/combine.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {

bool anyPhraseEnabled(const RecogObject* recog) {
  const std::uint16_t phrases = recog && recog->modelInfo ? recog->modelInfo->numPhrases : 0;
  for (std::uint32_t i = 0; i < phrases; ++i)
    if (recog->phraseSpotFlags && recog->phraseSpotFlags[i] != 0) return true;
  return false;
}

namespace {

// The spotting decoder of one phrase over its adaptation search and names
// object; NULL when the phrase has no search or the names do not fit it.
FastSearch* phraseDecoder(const RecogObject* r, std::uint32_t i) {
  const searchfC* search = r->phraseSearches ? r->phraseSearches[i] : nullptr;
  if (!search) return nullptr;
  // The decoder reads one names object per network of the search; a phrase
  // has one, so further networks get none (and fail their check).
  const std::uint32_t slots = search->netCount > 0 ? search->netCount : 1u;
  auto* names = DBAllocArray<const nn_descript3*>(slots);
  names[0] = r->modelInfo->phraseNames ? r->modelInfo->phraseNames[i] : nullptr;
  FastSearch* d = initFastSearch(search, names, kLevelStates, 0, r->delayMs, 1.0f, 1000.0f, 1000.0f,
                                 r->modelInfo->earlyLeave, r->spotParam);
  DBFree(names);
  return d;
}

// Mode 1 (the bound search's decoder) scores with the phrase's speaker
// network when it has one.
const nn_cnnC* phraseNetwork(const RecogObject* r, std::uint32_t i, std::uint8_t mode) {
  if (mode == 1 && r->phraseSpeakerNets && r->phraseSpeakerNets[i]) return r->phraseSpeakerNets[i];
  return r->modelInfo->phraseNets ? r->modelInfo->phraseNets[i] : nullptr;
}

}  // namespace

FastSearch* searchInit(kvrSession_t* session, RecogObject* recog, std::uint8_t mode, const char* caller) {
  if (!anyPhraseEnabled(recog)) return nullptr;
  FastSearch* combined = nullptr;
  nn_cnnC* combinedNet = nullptr;
  for (std::uint32_t i = 0; i < recog->modelInfo->numPhrases; ++i) {
    if (recog->phraseSpotFlags[i] == 0) continue;
    FastSearch* one = phraseDecoder(recog, i);
    FastSearch* next = nullptr;
    nn_cnnC* nextNet = nullptr;
    const int joined = combinePrunedSearches(combined, one, combinedNet, phraseNetwork(recog, i, mode), nullptr,
                                             nullptr, &next, &nextNet, recog->delayMs, 0);
    destroyCombinedDecoder(combined);
    destroyFastSearch(one);
    Nnet_destroyConstants(combinedNet);
    if (!joined) {
      reportFailuref(session, "kvr%s failed: Unable to initialize search", caller ? caller : "");
      return nullptr;
    }
    combined = next;
    combinedNet = nextNet;
  }
  FastSearch_reset(combined, 0);
  Nnet_destroyConstants(recog->rtaScratchNet);
  recog->rtaScratchNet = combinedNet;
  return combined;
}

FastSearch* buildAdaptationDecoder(kvrSession_t* session, RecogObject* recog, std::uint8_t mode,
                                   const char* caller) {
  FastSearch* d = searchInit(session, recog, mode, caller);
  // The network that scores the decoder goes with it; a side left without a
  // decoder keeps no network either.
  nn_cnnC* net = d ? recog->rtaScratchNet : nullptr;
  if (d) recog->rtaScratchNet = nullptr;
  if (mode == 1) {
    Nnet_destroyRuntime(recog->rtaSearchRuntime);
    Nnet_destroyConstants(recog->rtaSearchNet);
    recog->rtaSearchRuntime = nullptr;  // made on first use
    recog->rtaSearchNet = net;
  } else {
    Nnet_destroyRuntime(recog->rtaOwnRuntime);
    Nnet_destroyConstants(recog->rtaOwnNet);
    recog->rtaOwnNet = net;
    recog->rtaOwnRuntime = net ? Nnet_createRuntime(net) : nullptr;
  }
  return d;
}

}  // namespace kvr
