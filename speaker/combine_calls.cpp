// The public calls that join spotting searches and their recognisers into
// one enrolled search and recogniser, and save such a pair.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/container.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/combine.h"
#include "recog/recog.h"
#include "recog/recog_save.h"
#include "recog/search.h"
#include "speaker/base/speaker_free.h"
#include "speaker/combined_recog.h"

using namespace kvr;

namespace {

int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// A recogniser made from the source's object list with `net` as its network
// and `search` named as its search; NULL with `failure` in the session (or
// the list's own reason) when it cannot be made.
RecogObject* combinedRecog(kvrSession_t* session, const RecogObject* source, const nn_cnnC* net,
                           const SearchObject* search, const char* failure) {
  ObjListNode* list = recogToObjects(session, source, net, search);
  if (!list) return nullptr;
  RecogObject* out = recogCreateFromObjects(session, list, combinedCapacity(source), 0, 0, nullptr, 0);
  if (!out) reportFailure(session, {failure});
  return out;
}

// A search that holds only a spotting decoder, which it owns with the
// decoder's compiled search.
SearchObject* combinedSearch(FastSearch* decoder, std::int16_t garbage, std::int16_t any, std::int16_t nota) {
  auto* s = DBNew<SearchObject>();
  s->garbagePenalty = garbage;
  s->anyPenalty = any;
  s->notaPenalty = nota;
  s->fast = decoder;
  return s;
}

bool hasSpottingSearch(const SearchObject* s) { return s && s->fast && s->fast->search; }

}  // namespace

std::uint64_t kvr::combinedCapacity(const RecogObject* source) {
  const RecogModelInfo* info = source->modelInfo;
  if (!info || !info->featConst || source->maxFrames <= 3) return 0;
  const double perFrame = std::ceil(static_cast<double>(info->sampleRate / 1000) * info->featConst->frameShiftMs);
  const double total = static_cast<double>(source->maxFrames - 3) * perFrame;
  return std::min<std::uint64_t>(65535, satTrunc<std::uint64_t>(total));
}

extern "C" {

KVR_API int kvrSpeakerCombine(kvrSession_t* session, kvrRecog_t* recog, kvrSearch_t* first, kvrSearch_t* second,
                              uint16_t subjectId, kvrSearch_t** outSearch, kvrRecog_t** outRecog) {
  if (!session) return 0;
  if (!recog) return fail(session, "kvrSpeakerCombine failed: recog object not found");
  if (!second)
    return fail(session, first ? "kvrSpeakerCombine failed: second search cannot be NULL"
                               : "kvrSpeakerCombine failed: empty search objects");
  if (first && !hasSpottingSearch(first))
    return fail(session, "kvrSpeakerCombine failed: internal error: no search ROM object in first search");
  if (!second->fast)
    return fail(session, "kvrSpeakerCombine failed: internal error: no spotting search object in second search");
  if (!second->fast->search)
    return fail(session, "kvrSpeakerCombine failed: internal error: no search ROM object in second search");
  if (!second->fast->names || !second->fast->names[0])
    return fail(session, "kvrSpeakerCombine failed: internal error: no search names in second search");
  if (!outSearch || !outRecog)
    return fail(session, "kvrSpeakerCombine failed: outputSearch and outputRecog must not be NULL");
  if (!recog->speaker) return fail(session, "kvrSpeakerCombine failed: speaker object not yet initialized");
  const std::uint16_t idx = Speaker_findSubjectIdx(recog->speaker, subjectId);
  if (idx == kNoSubject) return fail(session, "kvrSpeakerCombine failed: subject not found in speaker object");
  const speaker_spkrSubject2& subject = recog->speaker->subjects[idx];
  if (!subject.net || subject.numNets == 0)
    return fail(session, "kvrSpeakerCombine failed: subject has no adapted network");

  FastSearch* decoder = nullptr;
  nn_cnnC* net = nullptr;
  if (!combinePrunedSearches(first ? first->fast : nullptr, second->fast, recog->combinedNet, subject.net, nullptr,
                             nullptr, &decoder, &net, recog->delayMs, kConcatShareHiddenA))
    return fail(session, "kvrSpeakerCombine failed: internal error: error in combining searches and models");
  SearchObject* search = combinedSearch(decoder, second->garbagePenalty, second->anyPenalty, second->notaPenalty);
  RecogObject* out = combinedRecog(session, recog, net, search,
                                   "kvrSpeakerCombine failed: unable to create the combined recognizer");
  if (!out) {
    kvrSearchDestroy(search);
    Nnet_destroyConstants(net);
    return 0;
  }
  out->delayMs = recog->delayMs;
  Nnet_destroyConstants(recog->combinedNet);
  recog->combinedNet = net;
  *outSearch = search;
  *outRecog = out;
  return 1;
}

KVR_API int kvrRecogCombine(kvrSession_t* session, uint32_t prune, kvrRecog_t* r1, kvrRecog_t* r2, kvrSearch_t* s1,
                            kvrSearch_t* s2, const char* prefix1, const char* prefix2, kvrRecog_t** outRecog,
                            kvrSearch_t** outSearch, float* sizeRatio) {
  if (!session) return 0;
  const bool pair = r1 != nullptr;
  if (pair != (s1 != nullptr)) return fail(session, "kvrRecogCombine failed: r1 and s1 must both be NULL or non-NULL");
  if (!r2)
    return fail(session, pair ? "kvrRecogCombine failed: second recog cannot be NULL"
                              : "kvrRecogCombine failed: empty recog objects");
  if (!s2)
    return fail(session, pair ? "kvrRecogCombine failed: second search cannot be NULL"
                              : "kvrRecogCombine failed: empty search objects");
  if (pair && !hasSpottingSearch(s1))
    return fail(session, "kvrRecogCombine failed: internal error: no spotting search object in first search");
  if (!s2->fast)
    return fail(session, "kvrRecogCombine failed: internal error: no spotting search object in second search");
  if (!s2->fast->search)
    return fail(session, "kvrRecogCombine failed: internal error: no search ROM object in second search");
  if (!s2->fast->names || !s2->fast->names[0])
    return fail(session, "kvrRecogCombine failed: internal error: no search names in second search");
  if (!outRecog || !outSearch) return fail(session, "kvrRecogCombine failed: output pointers must not be NULL");
  // Recognisers of run-time adaptation have one network per phrase, none to join.
  const nn_cnnC* net2 = r2->modelInfo ? r2->modelInfo->net : nullptr;
  const nn_cnnC* net1 = pair && r1->modelInfo ? r1->modelInfo->net : nullptr;
  if (!net2 || (pair && !net1)) return fail(session, "kvrRecogCombine failed: Incompatible acoustic models");

  const auto combine = prune ? combinePrunedSearches : combineSearches;
  std::uint16_t delay = r2->delayMs;
  std::uint32_t mode = kConcatShareHiddenB;
  if (pair) {
    const int same = Nnet_compare(net1, net2, nullptr, nullptr, nullptr);
    if (same == kNnetDifferentModel) return fail(session, "kvrRecogCombine failed: Incompatible acoustic models");
    // Networks of other hidden layers are stacked so that each side's outputs
    // keep reading their own hidden units; equivalent ones share one layer.
    mode = same == kNnetEquivalent ? kConcatShareHiddenB : kConcatStack;
    if (r1->delayMs != r2->delayMs) {
      // An as-soon-as-possible delay counts as two frames of the first search.
      const auto asap = static_cast<std::uint16_t>(satTrunc<std::int32_t>(2.0 * s1->fast->search->framePeriod) & 0x7FFF);
      const std::uint16_t d1 = r1->delayMs >= kPhrasespotDelayAsap ? asap : r1->delayMs;
      const std::uint16_t d2 = r2->delayMs >= kPhrasespotDelayAsap ? asap : r2->delayMs;
      delay = std::max(d1, d2);
    }
  }
  FastSearch* decoder = nullptr;
  nn_cnnC* net = nullptr;
  if (!combine(pair ? s1->fast : nullptr, s2->fast, net1, net2, prefix1, prefix2, &decoder, &net, delay, mode))
    return fail(session, "kvrRecogCombine failed: searches are incompatible");
  // The garbage, any and nota scores are the spotting reference of every
  // frame, and against a reference of 0 no phrase ever scores high enough:
  // the search takes the base values of r2's model, as one loaded for the
  // out recogniser would.
  RecogModelInfo* info = r2->modelInfo;
  SearchObject* search = combinedSearch(decoder, info->garbagePenalty, info->anyPenalty, info->notaPenalty);

  // The output takes the second recogniser's model values, with two pairs
  // the smaller of each and the score adjustment only where both have it;
  // the second recogniser gets its own back once its list is made.
  const float keep[3] = {info->wordPenalty, info->earlyLeave, info->defaultSpotParam};
  const float keepEpqMin = r2->epqMin;
  const std::int32_t keepEpq = r2->epqEnabled;
  if (pair) {
    info->wordPenalty = 0.0f;
    info->earlyLeave = std::min(r1->modelInfo->earlyLeave, keep[1]);
    info->defaultSpotParam = std::min(r1->modelInfo->defaultSpotParam, keep[2]);
    const bool epq = r1->epqEnabled && r2->epqEnabled;
    r2->epqEnabled = epq ? 1 : 0;
    r2->epqMin = epq ? std::min(r1->epqMin, keepEpqMin) : 0.0f;
  }
  RecogObject* out = combinedRecog(session, r2, net, search,
                                   "kvrRecogCombine failed: unable to create the combined recognizer");
  info->wordPenalty = keep[0];
  info->earlyLeave = keep[1];
  info->defaultSpotParam = keep[2];
  r2->epqEnabled = keepEpq;
  r2->epqMin = keepEpqMin;
  Nnet_destroyConstants(net);
  if (!out) {
    kvrSearchDestroy(search);
    return 0;
  }
  out->delayMs = delay;
  if (pair && sizeRatio) {
    const double sources = static_cast<double>(net1->numWeightBytes) + static_cast<double>(net2->numWeightBytes);
    const nn_cnnC* joined = out->modelInfo ? out->modelInfo->net : nullptr;
    *sizeRatio = joined && sources > 0 ? static_cast<float>(joined->numWeightBytes / sources) : 0.0f;
  }
  *outRecog = out;
  *outSearch = search;
  return 1;
}

KVR_API int kvrSpeakerCombineSearchRecog(kvrSession_t* session, kvrSearch_t* s1, kvrSearch_t* s2, kvrRecog_t* r1,
                                         kvrRecog_t* r2, kvrSearch_t** outSearch, kvrRecog_t** outRecog) {
  return kvrRecogCombine(session, 1, r1, r2, s1, s2, nullptr, nullptr, outRecog, outSearch, nullptr);
}

KVR_API int kvrSpeakerSaveRecogToFile(kvrSession_t* session, kvrSearch_t* search, kvrRecog_t* recog,
                                      const char* searchPath, const char* recogPath) {
  if (!session) return 0;
  if (!recog) return fail(session, "kvrkvrSpeakerSaveRecogToFile failed: recog object not found");
  if (!search) return fail(session, "kvrkvrSpeakerSaveRecogToFile failed: search object not found");
  if (!hasSpottingSearch(search))
    return fail(session, "kvrkvrSpeakerSaveRecogToFile failed: internal error: phrasespot search object not found");
  if (searchPath) {
    // Marks the search as a speaker-verification one for whoever loads it.
    if (recogPhraseCount(recog) == 0) const_cast<searchfC*>(search->fast->search)->flags |= 2;
    const float spot = static_cast<float>(std::exp((search->fast->overstayPenalty + 0.5) / 32.0));
    ObjListNode* list = searchToObjects(session, search, spot, static_cast<float>(recog->delayMs));
    const int written = list && kvrObjWrite(session, list, searchPath) == 0;
    objListDestroy(session, list);
    if (!written) return fail(session, "kvrSpeakerSaveToFile failed: failed to write search to file");
  }
  if (recogPath) {
    const nn_cnnC* net = recog->modelInfo ? recog->modelInfo->net : nullptr;
    ObjListNode* list = recogToObjects(session, recog, net, search);
    const int written = list && kvrObjWrite(session, list, recogPath) == 0;
    objListDestroy(session, list);
    if (!written) return fail(session, "kvrSpeakerSaveToFile failed: failed to write recognizer to file");
  }
  return 1;
}

}  // extern "C"
