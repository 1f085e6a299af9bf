// The recogniser's storage: frame buffers, enrollment-check records, the stub
// recogniser and destruction. Creation from model files is recog_create_calls.cpp.
#include "recog/recog.h"

#include "acoustic/detector.h"
#include "acoustic/durtrie.h"
#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/resample.h"
#include "core/heap.h"
#include "core/ring.h"
#include "core/session.h"
#include "recog/fastsearch.h"
#include "recog/search.h"
#include "speaker/base/checkparams.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

void freeTexts(char** texts, std::uint64_t count) {
  if (!texts) return;
  for (std::uint64_t i = 0; i < count; ++i) DBFree(texts[i]);
  DBFree(texts);
}

// The per-phrase parts of run-time adaptation. The speaker objects share one
// anti-speaker record, held through the first of them: each is detached from
// it before its own destruction, and the record is freed once.
void destroyAdaptation(RecogObject* r, std::uint32_t nP) {
  Descript3_destroy(r->rtaCombinedNames);
  Nnet_destroyRuntime(r->rtaOwnRuntime);
  Nnet_destroyConstants(r->rtaOwnNet);
  Nnet_destroyRuntime(r->rtaSearchRuntime);
  Nnet_destroyConstants(r->rtaSearchNet);
  Nnet_destroyConstants(r->rtaScratchNet);
  r->rtaCombinedNames = nullptr;
  r->rtaOwnRuntime = r->rtaSearchRuntime = nullptr;
  r->rtaOwnNet = r->rtaSearchNet = r->rtaScratchNet = nullptr;

  speaker_speakerAntiData2* shared = nullptr;
  if (r->phraseSpeakers && nP > 0 && r->phraseSpeakers[0] && r->phraseSpeakers[0]->numAnti != 0)
    shared = r->phraseSpeakers[0]->antiData;
  for (std::uint32_t i = 0; i < nP; ++i) {
    if (r->phraseSpeakerNets) cnnC_destroy(r->phraseSpeakerNets[i]);
    speaker_speaker6* s = r->phraseSpeakers ? r->phraseSpeakers[i] : nullptr;
    if (!s) continue;
    if (shared && s->antiData == shared) {
      s->antiData = nullptr;
      s->numAnti = 0;
    }
    Speaker_destroy(s);
  }
  antiData_destroy(shared);
  DBFreeAndNull(r->phraseSpeakerNets);
  DBFreeAndNull(r->phraseSpeakers);
  // The borrowed compiled searches stay; only the array of pointers is ours.
  DBFreeAndNull(r->phraseSearches);
  // The own adaptation decoder owns the combined compiled search it runs.
  destroyCombinedDecoder(r->rtaDecoder);
  r->rtaDecoder = nullptr;
  DBFreeAndNull(r->phraseTargetCounts);
  DBFreeAndNull(r->phraseRecordingCounts);
  // nP + 1 entries; a phrase without a tag leaves a NULL before the end.
  freeTexts(r->phraseTags, std::uint64_t{nP} + 1);
  r->phraseTags = nullptr;
  DBFreeAndNull(r->phraseSpotFlags);
  DBFreeAndNull(r->phraseAdaptFlags);
}

void destroyModelInfo(RecogModelInfo* m) {
  if (!m) return;
  if (!m->isStatic) {
    Nnet_destroyConstants(m->net);
    Mfcc_destroyConstants(m->featConst);
    Descript3_destroy(m->names);
    PhoneTrie_destroy(m->durModel);
    freeTexts(m->predefinedWords, m->numPredefined);
    freeTexts(m->predefinedPronuns, m->numPredefined);
    for (std::uint32_t i = 0; i < m->numPhrases; ++i) {
      if (m->phraseNets) Nnet_destroyConstants(m->phraseNets[i]);
      if (m->phraseNames) Descript3_destroy(m->phraseNames[i]);
    }
    DBFree(m->phraseNets);
    DBFree(m->phraseNames);
  }
  DBFree(m);
}

}  // namespace

void freeResultRec(RecogResult* result) { freeAlignmentLevel(result); }

void allocFrameBuffers(RecogObject* recog, std::int32_t n) {
  if (!recog) return;
  DBFreeAndNull(recog->frameBlock);
  DBFreeAndNull(recog->frames);
  DBFreeAndNull(recog->levels);
  if (n <= 0) return;
  // The stub recogniser's model information has no feature dimension yet;
  // rows of 0 values would let every frame write over the next.
  const std::uint64_t dim =
      recog->modelInfo && recog->modelInfo->featDim != 0 ? recog->modelInfo->featDim : kRecogFeatureDim;
  const auto count = static_cast<std::uint64_t>(n);
  recog->frames = DBAllocArray<std::int16_t*>(count);
  recog->frameBlock = DBAllocArray<std::int16_t>(count * dim);
  for (std::uint64_t i = 0; i < count; ++i) recog->frames[i] = recog->frameBlock + i * dim;
  recog->levels = DBAllocArray<std::int16_t>(count);
}

void initRecogAux(float** params, float** results) {
  DBFree(*params);
  DBFree(*results);
  *params = DBAllocArray<float>(kCheckParamCount);
  *results = nullptr;
  checkParams_setDefaults(*params);
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrRecog_t* kvrRecogCreateStub(kvrSession_t* session, uint64_t sampleRate) {
  if (!session) return nullptr;
  // The front end's constants hold their rate in 16 bits: no model exists
  // for a rate beyond them, nor for 0 Hz.
  if (sampleRate == 0 || sampleRate > 65535) {
    reportFailure(session, {"kvrRecogCreateStub failed: sample rate must be 1..65535"});
    return nullptr;
  }
  auto* r = DBNew<RecogObject>();
  r->modelInfo = DBNew<RecogModelInfo>();
  r->modelInfo->sampleRate = sampleRate;
  initRecogAux(&r->checkParams, &r->checkValues);
  return r;
}

KVR_API void kvrRecogDestroy(kvrRecog_t* r) {
  if (!r) return;
  // The bound search stays usable: it only forgets this recogniser.
  recogUnbind(r);
  ringDestroy(r->audioRing);
  ringDestroy(r->levelRing);
  ringDestroy(r->featureRing);
  if (r->subRecogs) {
    for (std::uint32_t i = 1; i < r->numSubRecogs; ++i)
      if (r->subRecogs[i] != r) kvrRecogDestroy(r->subRecogs[i]);
    DBFree(r->subRecogs);
  }
  DBFree(r->keptAudio);
  Nnet_destroyRuntime(r->runtime);
  Mfcc_destroyState(r->frontEnd);
  allocFrameBuffers(r, 0);
  freeTexts(r->resultTexts, r->numResults > 0 ? static_cast<std::uint64_t>(r->numResults) : 0);
  freeResultRec(r->lastAlignment);
  destroyAdaptation(r, r->modelInfo ? r->modelInfo->numPhrases : 0);
  destroyModelInfo(r->modelInfo);
  SpeechDetector_destroy(r->detector);
  DBFree(r->wordTimes);
  DBFree(r->secondTimes);
  freeRateConverter(&r->rateConverter);
  // The runtime may read a subject's network, so it goes before the speaker object.
  Nnet_destroyRuntime(r->speakerRuntime);
  Nnet_destroyConstants(r->speakerNet);
  Nnet_destroyConstants(r->combinedNet);
  if (r->speaker) Speaker_destroy(r->speaker);
  DBFree(r->checkParams);
  DBFree(r->checkValues);
  DBFree(r->snrSlowRing);
  DBFree(r->snrFastRing);
  // phraseSearches' entries and phonemeSearch are borrowed: never touched.
  DBFree(r);
}

}  // extern "C"
