// A recogniser as a model file's object list, and the copies made from such
// a list: clones and one-phrase adaptation copies.
#include "recog/recog_save.h"

#include <cstring>

#include "acoustic/detector.h"
#include "core/bytes.h"
#include "core/container.h"
#include "core/heap.h"
#include "core/session.h"
#include "recog/fastsearch.h"
#include "recog/pipeline.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {
namespace {

// The shared list builder with the model file's own value records.
struct ListBuilder : ObjListBuilder {
  // Single-precision values, little-endian as the target writes them.
  void addFloats(const float* values, std::uint32_t count) {
    // The bytes live in a scratch array that is freed right after addRaw, so the list must hold
    // its own copy of them. Index and size are widened to 64 bits before the multiplication.
    auto* bytes = DBAllocArray<std::uint8_t>(std::uint64_t{count} * 4);
    for (std::uint32_t i = 0; i < count; ++i) putLEf32(bytes + std::uint64_t{i} * 4, values[i]);
    addRaw(bytes, count * 4);
    DBFree(bytes);
  }
  template <class Keyed, class V>
  void addKeyed(const char* type, const char* key, V value) {
    // The record points at the `value` parameter on this call's stack and at the caller's key, so
    // it is good only until add returns. The key length includes the NUL: "epqMin" gives 7.
    Keyed k{};
    k.key = const_cast<char*>(key);
    k.keyLength = static_cast<std::uint32_t>(std::strlen(key) + 1);
    k.values = &value;
    k.valueCount = 1;
    k.one = 1;
    add(type, &k);
  }
};

// The names object a spotting search was checked against: the joined one it
// owns, else the first network's.
const nn_descript3* spottingNames(const SearchObject* search) {
  // A missing search, decoder or names array gives NULL, and recogToObjects then writes no names
  // record.
  const FastSearch* fast = search ? search->fast : nullptr;
  if (!fast) return nullptr;
  if (fast->ownedNames) return fast->ownedNames;
  return fast->names ? fast->names[0] : nullptr;
}

// One phrase with a network is enough, because addPhrases then writes a record for every phrase. A
// true result also proves that the array itself exists.
bool hasSpeakerNets(const RecogObject* r, std::uint16_t P) {
  for (std::uint32_t i = 0; i < P; ++i)
    if (r->phraseSpeakerNets && r->phraseSpeakerNets[i]) return true;
  return false;
}

const speaker_speaker6* firstSpeaker(const RecogObject* r, std::uint16_t P) {
  for (std::uint32_t i = 0; i < P; ++i)
    if (r->phraseSpeakers && r->phraseSpeakers[i]) return r->phraseSpeakers[i];
  return nullptr;
}

void addPhrases(ListBuilder& b, const RecogObject* r) {
  const RecogModelInfo* m = r->modelInfo;
  const std::uint16_t P = m->numPhrases;
  std::uint8_t noWords[4] = {0, 0, 0, 0};
  b.addRaw(noWords, sizeof noWords);
  b.addRaw(nullptr, 0);
  b.addRaw(nullptr, 0);

  // One block holds P, then P target counts, then P recording counts. Two phrases with targets 3
  // and 3 and recordings 1 and 0 give {2, 3, 3, 1, 0}. A missing count array is written as zeros,
  // so the record's length depends on P alone.
  auto* counts = DBAllocArray<float>(2 * std::uint64_t{P} + 1);
  counts[0] = P;
  for (std::uint32_t i = 0; i < P; ++i) {
    counts[1 + i] = r->phraseTargetCounts ? static_cast<float>(r->phraseTargetCounts[i]) : 0.0f;
    counts[1 + P + i] = r->phraseRecordingCounts ? static_cast<float>(r->phraseRecordingCounts[i]) : 0.0f;
  }
  b.addFloats(counts, 2u * P + 1);
  DBFree(counts);

  // appendTagList works on the tail directly instead of through the builder, so `ok` has to be
  // tested before the call and set again after it. Otherwise tags could be appended to a list that
  // has already failed.
  if (b.ok && recogHasTags(r)) {
    b.tail = appendTagList(b.session, b.tail, r->phraseTags, P);
    b.ok = b.tail != nullptr;
  }

  // The anti-speaker record is shared by every speaker object and written
  // once; each speaker object is written without its reference to it.
  const speaker_speaker6* first = firstSpeaker(r, P);
  // A non-NULL `first` also proves that phraseSpeakers exists, which is why the loop below indexes
  // it without a test.
  if (first && first->antiData && first->numAnti != 0) {
    b.add("speaker/speakerAntiData2", first->antiData);
    for (std::uint32_t i = 0; i < P; ++i) {
      if (!r->phraseSpeakers[i]) continue;
      // The reference is cleared in a shallow copy on the stack. The recogniser's own speaker
      // object keeps its link to the shared data.
      speaker_speaker6 detached = *r->phraseSpeakers[i];
      detached.antiData = nullptr;
      detached.numAnti = 0;
      b.add("speaker/speaker6", &detached);
    }
  }
  for (std::uint32_t i = 0; i < P; ++i)
    if (m->phraseNames && m->phraseNames[i]) b.add("nn/descript3", m->phraseNames[i]);
  if (m->featConst) b.add("mfccdd/iconstant5", m->featConst);
  for (std::uint32_t i = 0; i < P; ++i)
    if (m->phraseNets && m->phraseNets[i]) b.add("nn/cnnC", m->phraseNets[i]);
  // These records are matched to phrases by position, so a phrase without a network needs its
  // empty record. If it were skipped, the networks after it would move to the wrong phrases.
  if (hasSpeakerNets(r, P)) {
    const nn_cnnC none{};  // no tables: creation reads it back as "no speaker network"
    for (std::uint32_t i = 0; i < P; ++i)
      b.add("nn/cnnC", r->phraseSpeakerNets[i] ? r->phraseSpeakerNets[i] : &none);
  }
}

// The reader finds these by key, and each template argument has to agree with both the type string
// and the field's own type. The records are 3 single values, 4 "SVadjust", 1 method and 4
// "paramAadjust", twelve in all.
void addSettings(ListBuilder& b, const RecogObject* r) {
  b.addKeyed<keyed_float>("keyed/float", "epqMin", r->epqMin);
  b.addKeyed<keyed_s32>("keyed/s32", "epqEnabled", r->epqEnabled);
  b.addKeyed<keyed_s32>("keyed/s32", "SVadjustMethod", r->svAdjustMethod);
  const char* const sv[4] = {"SVadjust1", "SVadjust2", "SVadjust3", "SVadjust4"};
  for (int i = 0; i < 4; ++i) b.addKeyed<keyed_float>("keyed/float", sv[i], r->svAdjust[i]);
  b.addKeyed<keyed_s32>("keyed/s32", "paramAadjustMethod", r->paramAAdjustMethod);
  const char* const pa[4] = {"paramAadjust1", "paramAadjust2", "paramAadjust3", "paramAadjust4"};
  for (int i = 0; i < 4; ++i) b.addKeyed<keyed_float>("keyed/float", pa[i], r->paramAAdjust[i]);
}

std::uint8_t* reallocFlags(std::uint8_t* flags, std::uint16_t count) {
  return static_cast<std::uint8_t*>(DBRealloc(flags, count));
}

}  // namespace

std::uint16_t recogPhraseCount(const RecogObject* r) { return r && r->modelInfo ? r->modelInfo->numPhrases : 0; }

// For a NULL recogniser the phrase count is 0, so the loop ends before `r` is read.
bool recogHasTags(const RecogObject* r) {
  const std::uint16_t P = recogPhraseCount(r);
  for (std::uint32_t i = 0; i < P; ++i)
    if (r->phraseTags && r->phraseTags[i]) return true;
  return false;
}

ObjListNode* recogToObjects(kvrSession_t* session, const RecogObject* r, const nn_cnnC* net,
                            const SearchObject* search) {
  if (!r || !r->modelInfo) {
    reportFailure(session, {"recogToObjects failed: recog object not found"});
    return nullptr;
  }
  const RecogModelInfo* m = r->modelInfo;
  ListBuilder b{session};
  const float values[7] = {m->wordPenalty,  m->earlyLeave,  m->defaultSpotParam,
                           static_cast<float>(m->garbagePenalty), static_cast<float>(m->anyPenalty),
                           static_cast<float>(m->notaPenalty),    static_cast<float>(m->numPhrases)};
  b.addFloats(values, 7);
  // The phrase count decides the layout. An adaptation recogniser supplies its networks and names
  // from its own model info, so `net` and `search` are read only in the other branch.
  if (m->numPhrases > 0) {
    addPhrases(b, r);
  } else {
    if (const nn_descript3* names = spottingNames(search)) b.add("nn/descript3", names);
    if (m->featConst) b.add("mfccdd/iconstant5", m->featConst);
    if (net) b.add("nn/cnnC", net);
  }
  addSettings(b, r);
  return b.finish();
}

// Lead-in and frame count are copied first because the frame buffers and the new detector are made
// from them. On a 0 return `d` is already partly changed, so both callers in this file destroy it.
int copyRecogState(RecogObject* d, const RecogObject* s) {
  d->leadInMs = s->leadInMs;
  d->maxFrames = s->maxFrames;
  // The buffer size belongs with the frame count: REC_BACKOFF recomputes the
  // one from the other.
  d->bufferSamples = s->bufferSamples;
  allocFrameBuffers(d, d->maxFrames);
  if (d->detector) {
    // The replacement is made before the old detector is destroyed, so after a failure `d` still
    // owns a detector that can be freed with it.
    ezvdet1* detector = d->modelInfo->featConst ? recogCreateDetector(d->modelInfo->featConst, d->leadInMs) : nullptr;
    if (!detector) return 0;
    SpeechDetector_destroy(d->detector);
    d->detector = detector;
  }
  const std::uint16_t sourcePhrases = recogPhraseCount(s);
  const std::uint16_t destPhrases = recogPhraseCount(d);
  // Only the phrases both sides have are copied: a source with 3 and a destination with 1 copy one
  // flag. When a plain recogniser is being upgraded its count is 0, and the copy keeps the flags
  // its creation gave it.
  if (sourcePhrases > 0 && destPhrases > 0) {
    d->phraseSpotFlags = reallocFlags(d->phraseSpotFlags, destPhrases);
    d->phraseAdaptFlags = reallocFlags(d->phraseAdaptFlags, destPhrases);
    const std::uint16_t n = sourcePhrases < destPhrases ? sourcePhrases : destPhrases;
    if (s->phraseSpotFlags) std::memcpy(d->phraseSpotFlags, s->phraseSpotFlags, n);
    if (s->phraseAdaptFlags) std::memcpy(d->phraseAdaptFlags, s->phraseAdaptFlags, n);
  }
  d->spotParam = s->spotParam;
  d->delayMs = s->delayMs;
  d->epqMin = s->epqMin;
  resetSnrTracker(d);
  d->epqEnabled = s->epqEnabled;
  d->adjustActive = s->adjustActive;
  d->svAdjustMethod = s->svAdjustMethod;
  d->paramAAdjustMethod = s->paramAAdjustMethod;
  for (int i = 0; i < 4; ++i) {
    d->svAdjust[i] = s->svAdjust[i];
    d->paramAAdjust[i] = s->paramAAdjust[i];
  }
  return 1;
}

RecogObject* recogDuplicate(kvrSession_t* session, const RecogObject* source, const char* duplicateFailure) {
  ObjListNode* list = recogToObjects(session, source, nullptr, nullptr);
  if (!list) {
    reportFailure(session, {duplicateFailure});
    return nullptr;
  }
  // The list is handed over here and not touched afterwards. In this file objListDestroy is called
  // only where creation was not attempted.
  RecogObject* copy = recogCreateFromObjects(session, list, 0, 0, 0, nullptr, 0);
  if (copy && !copyRecogState(copy, source)) {
    kvrRecogDestroy(copy);
    return nullptr;
  }
  return copy;
}

int recogUpgradeToRta(kvrSession_t* session, RecogObject** out, const RecogObject* source) {
  if (out) *out = nullptr;
  // Having nothing to upgrade counts as success, so a caller must look at *out and not only at the
  // return value to learn whether a copy was made.
  if (!source || recogPhraseCount(source) > 0) return 1;
  const nn_descript3* names = source->modelInfo ? source->modelInfo->names : nullptr;
  // No search is passed, so recogToObjects leaves the names object out. It is appended after the
  // settings below, which is why the list is walked to its last node.
  ObjListNode* list = names ? recogToObjects(session, source, source->modelInfo->net, nullptr) : nullptr;
  ObjListNode* tail = list;
  while (tail && tail->next) tail = tail->next;
  RecogObject* copy = nullptr;
  if (tail && objListAppend(session, tail, "nn/descript3", names)) {
    copy = recogCreateFromObjects(session, list, 0, 0, 0, nullptr, 1);
  } else {
    objListDestroy(session, list);
  }
  if (copy && !copyRecogState(copy, source)) {
    kvrRecogDestroy(copy);
    copy = nullptr;
  }
  // Without `out` nobody could own the finished copy, so it is destroyed and the call fails.
  if (!copy || !out) {
    kvrRecogDestroy(copy);
    reportFailure(session, {"kvrRecogAdd failed: unable to upgrade source"});
    return 0;
  }
  *out = copy;
  return 1;
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API int kvrRecogClone(kvrSession_t* session, kvrRecog_t** dest, const kvrRecog_t* source) {
  if (!session) return 0;
  if (!dest || !source) {
    reportFailure(session, {"kvrRecogClone failed: dest and src must not be NULL"});
    return 0;
  }
  // recogDuplicate passes neither a network nor a search, so the list of a plain recogniser would
  // lack its network. *dest is written only on success, and a failed call leaves the caller's
  // handle as it was.
  if (recogPhraseCount(source) == 0) {
    reportFailure(session, {"kvrRecogClone failed: currently only supports RTA recognizers"});
    return 0;
  }
  RecogObject* copy = recogDuplicate(session, source, "kvrRecogAdd failed: unable to duplicate source");
  if (!copy) return 0;
  *dest = copy;
  return 1;
}

}  // extern "C"
