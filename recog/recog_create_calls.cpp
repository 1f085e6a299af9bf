// Creating recognisers: from an acoustic-model file's object list (directly,
// from a file or from a read function) and from compiled-in tables.
//
// A model file is outside input: every model part goes through its validator
// as it is taken, `raw` records are read only inside their bytes (numbers
// little-endian, texts terminated inside the record), and every count read
// from them is checked against what the file really holds before it sizes
// anything.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "acoustic/detector.h"
#include "acoustic/durtrie.h"
#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/bytes.h"
#include "core/container.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/owned.h"
#include "core/registry.h"
#include "core/session.h"
#include "recog/config.h"
#include "recog/recog.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

constexpr const char* kFromFunc = "kvrRecogCreateFromFunc";
constexpr const char* kFromStatic = "kvrRecogCreateFromStatic";
constexpr std::uint16_t kCepstra = 13;            // the frame buffers hold 3 x 13 values
constexpr std::uint16_t kLeadInDefault = 65535;   // leadInMs meaning "the default lead-in"
constexpr std::uint16_t kLeadInDefaultMs = 300;
constexpr std::uint32_t kForcedTargetCount = 3;   // recordings asked of a forced adaptation phrase
constexpr std::size_t kReasonSize = 160;
constexpr double kMaxShiftSamples = 65535.0;      // the constants' 16-bit frame shift in samples

bool fail(kvrSession_t* session, const char* call, const char* text) {
  reportFailure(session, {call, " failed: ", text});
  return false;
}

bool failWhy(kvrSession_t* session, const char* call, const char* what, const char* reason) {
  reportFailure(session, {call, " failed: ", what, ": ", reason});
  return false;
}

char* copyText(const char* text, std::size_t length) {
  auto* copy = DBAllocArray<char>(std::uint64_t{length} + 1);
  std::memcpy(copy, text, length);
  return copy;
}

void destroyRaw(raw* record) { Obj_delete(nullptr, record); }

bool hasTables(const nn_cnnC* net) { return net && net->tableLength != 0; }

// What the walk over a model file collects before the recogniser takes it;
// whatever is not taken out is freed with it.
struct ModelParts {
  OwnedList<nn_cnnC, Nnet_destroyConstants> nets;
  OwnedList<nn_descript3, Descript3_destroy> names;
  OwnedList<speaker_speaker6, Speaker_destroy> speakers;
  Owned<speaker_speakerAntiData2, antiData_destroy> antiData;
  std::uint32_t rawSeen = 0;
  Owned<raw, destroyRaw> phraseValues;   // the fifth `raw` record, read once the phrase count is final
  Owned<raw, destroyRaw> phraseTagText;  // the sixth
};

// -- Checks shared by both ways of creating a recogniser.

// Front-end constants the frame buffers and frame arithmetic can use. The
// frame shift in ms times the rate is the shift in samples, which the
// constants carry in 16 bits: a longer one describes no front end, and would
// carry the frame-period arithmetic (the flush's padding, say) past every
// integer range.
bool checkFeatureObject(kvrSession_t* session, const char* call, const mfccdd_iconstant5* c) {
  const char* why = nullptr;
  if (!Mfcc_checkConstants(c, &why)) return failWhy(session, call, "Invalid feature object", why ? why : "refused");
  if (c->numCep != kCepstra) return fail(session, call, "Feature object must have 13 cepstra");
  if (!(c->frameShiftMs > 0.0f) || !std::isfinite(c->frameShiftMs) ||
      static_cast<double>(c->frameShiftMs) * c->sampleRate / 1000.0 > kMaxShiftSamples)
    return fail(session, call, "Invalid frame shift in feature object");
  return true;
}

// A network the recogniser scores with: 39 features and the bias in, one
// output per base model of its names object. The stand-in names object of
// joined spotting searches has no real model table; its outputs are checked
// against the bound search instead.
bool checkNetShape(kvrSession_t* session, const char* call, const nn_cnnC* net, const nn_descript3* names) {
  if (net->dims[0] != kRecogNetInputs) return fail(session, call, "Incompatible acoustic model");
  if (names && !Descript3_isJoinedStub(names) && net->dims[2] != names->nBase)
    return fail(session, call, "Acoustic model outputs don't match its names object");
  return true;
}

// -- The walk over the object list.

bool keyTextIs(const char* key, std::uint32_t keyLength, const char* name) {
  return key && keyLength > 0 && std::memchr(key, '\0', keyLength) && std::strcmp(key, name) == 0;
}

// A keyed setting counts only when its writer marked it (the word set to 1)
// and it holds exactly one value; keys not listed are ignored.
template <class Keyed, class Value>
void takeKeyed(const Keyed& k, std::initializer_list<std::pair<const char*, Value*>> settings) {
  if (k.one != 1 || k.valueCount != 1 || !k.values) return;
  for (const auto& [name, setting] : settings)
    if (keyTextIs(k.key, k.keyLength, name)) *setting = k.values[0];
}

void takeKeyedFloat(RecogObject* r, const keyed_float& k) {
  takeKeyed<keyed_float, float>(k, {{"epqMin", &r->epqMin},
                                    {"SVadjust1", &r->svAdjust[0]},
                                    {"SVadjust2", &r->svAdjust[1]},
                                    {"SVadjust3", &r->svAdjust[2]},
                                    {"SVadjust4", &r->svAdjust[3]},
                                    {"paramAadjust1", &r->paramAAdjust[0]},
                                    {"paramAadjust2", &r->paramAAdjust[1]},
                                    {"paramAadjust3", &r->paramAAdjust[2]},
                                    {"paramAadjust4", &r->paramAAdjust[3]}});
}

void takeKeyedS32(RecogObject* r, const keyed_s32& k) {
  takeKeyed<keyed_s32, std::int32_t>(k, {{"epqEnabled", &r->epqEnabled},
                                         {"SVadjustMethod", &r->svAdjustMethod},
                                         {"paramAadjustMethod", &r->paramAAdjustMethod}});
}

float rawFloat(const raw& record, std::uint32_t i) { return getLEf32(record.data + std::uint64_t{i} * 4); }

// The text of a `raw` record: its bytes up to the terminator, which must lie
// inside the record. Its length, or -1.
std::int64_t rawTextLength(const raw& record) {
  if (!record.data || record.length == 0) return -1;
  const void* end = std::memchr(record.data, '\0', record.length);
  return end ? static_cast<const std::uint8_t*>(end) - record.data : -1;
}

// The first `count` non-empty lines (split at line feeds) of the text into
// `out` (count entries, those without a line left NULL).
void splitLines(const char* text, std::int64_t length, char** out, std::uint32_t count) {
  std::uint32_t n = 0;
  std::int64_t start = 0;
  for (std::int64_t i = 0; i <= length && n < count; ++i) {
    if (i < length && text[i] != '\n') continue;
    if (i > start) out[n++] = copyText(text + start, static_cast<std::size_t>(i - start));
    start = i + 1;
  }
}

// The model values: six single-precision values, a seventh (the number of
// adaptation phrases) when the record holds more.
bool takeModelValues(kvrSession_t* session, RecogModelInfo* m, const raw& record) {
  if (record.length < 24 || (record.length > 24 && record.length < 28) || !record.data)
    return fail(session, kFromFunc, "Model values record too short");
  m->wordPenalty = rawFloat(record, 0);
  m->earlyLeave = rawFloat(record, 1);
  m->defaultSpotParam = rawFloat(record, 2);
  m->garbagePenalty = satTrunc<std::int16_t>(rawFloat(record, 3));
  m->anyPenalty = satTrunc<std::int16_t>(rawFloat(record, 4));
  m->notaPenalty = satTrunc<std::int16_t>(rawFloat(record, 5));
  if (record.length > 24) m->numPhrases = satTrunc<std::uint16_t>(rawFloat(record, 6));
  return true;
}

// The count of the pre-defined lists, which get that many entries.
bool takePredefinedCount(kvrSession_t* session, RecogModelInfo* m, const raw& record) {
  if (record.length < 2 || !record.data) return fail(session, kFromFunc, "Word count record too short");
  m->numPredefined = getLE16(record.data);
  if (m->numPredefined > 0) {
    m->predefinedWords = DBAllocArray<char*>(m->numPredefined);
    m->predefinedPronuns = DBAllocArray<char*>(m->numPredefined);
  }
  return true;
}

bool takePredefinedList(kvrSession_t* session, char** list, std::uint16_t count, const raw& record,
                        const char* unterminated) {
  // Without pre-defined words the list records are not read: a recogniser
  // saves them empty.
  if (count == 0) return true;
  const std::int64_t length = rawTextLength(record);
  if (length < 0) return fail(session, kFromFunc, unterminated);
  if (list) splitLines(reinterpret_cast<const char*>(record.data), length, list, count);
  return true;
}

// The adaptation phrase values: n, then n target counts and n recording counts.
bool takePhraseCount(kvrSession_t* session, RecogModelInfo* m, const raw& record) {
  if (record.length < 4 || !record.data) return fail(session, kFromFunc, "Adaptation values record too short");
  const std::uint16_t n = satTrunc<std::uint16_t>(rawFloat(record, 0));
  if ((std::uint64_t{n} * 2 + 1) * 4 > record.length)
    return fail(session, kFromFunc, "Adaptation values record too short");
  m->numPhrases = n;
  return true;
}

// The n-th `raw` record of the file (counting from 1); the fifth and sixth
// are kept until the phrase count is final.
bool takeRaw(kvrSession_t* session, RecogObject* r, ModelParts& parts, ObjHandle* handle) {
  RecogModelInfo* m = r->modelInfo;
  const raw& record = *static_cast<const raw*>(handle->record);
  switch (++parts.rawSeen) {
    case 1: return takeModelValues(session, m, record);
    case 2: return takePredefinedCount(session, m, record);
    case 3:
      return takePredefinedList(session, m->predefinedWords, m->numPredefined, record,
                                "Word list text not terminated");
    case 4:
      return takePredefinedList(session, m->predefinedPronuns, m->numPredefined, record,
                                "Pronunciation list text not terminated");
    case 5:
      if (!takePhraseCount(session, m, record)) return false;
      parts.phraseValues.reset(static_cast<raw*>(ObjHandle_take(handle)));
      return true;
    case 6:
      if (rawTextLength(record) < 0) return fail(session, kFromFunc, "Phrase tag text not terminated");
      parts.phraseTagText.reset(static_cast<raw*>(ObjHandle_take(handle)));
      return true;
    default: return true;  // further `raw` records carry nothing for the recogniser
  }
}

// Handles one record of the list; what it moves out of the handle is taken
// from it, the rest goes with the node.
bool takeRecord(kvrSession_t* session, RecogObject* r, ModelParts& parts, ObjHandle* handle) {
  if (!handle || !handle->record || !handle->type) return true;
  const char* type = Obj_typeName(handle->type);
  char why[kReasonSize] = "";
  RecogModelInfo* m = r->modelInfo;

  if (std::strcmp(type, "nn/cnnC") == 0) {
    auto* net = static_cast<nn_cnnC*>(ObjHandle_take(handle));
    parts.nets.push(net);
    // A network without tables is a placeholder (an adaptation phrase without
    // a speaker network); it is never scored.
    const char* reason = nullptr;
    if (hasTables(net) && Nnet_validate(net, &reason) != 0)
      return failWhy(session, kFromFunc, "Invalid acoustic model", reason ? reason : "refused");
  } else if (std::strcmp(type, "nn/descript3") == 0 || std::strcmp(type, "nn/descript2") == 0) {
    nn_descript3* names = std::strcmp(type, "nn/descript3") == 0
                              ? static_cast<nn_descript3*>(ObjHandle_take(handle))
                              : Descript2_toDescript3(static_cast<const nn_descript2*>(handle->record));
    parts.names.push(names);
    if (!Descript3_validate(names, why, sizeof why)) return failWhy(session, kFromFunc, "Invalid names object", why);
  } else if (std::strcmp(type, "speaker/speaker6") == 0) {
    auto* speaker = static_cast<speaker_speaker6*>(ObjHandle_take(handle));
    parts.speakers.push(speaker);
    if (!Speaker_validate(speaker, why, sizeof why)) return failWhy(session, kFromFunc, "Invalid speaker object", why);
  } else if (std::strcmp(type, "speaker/speakerAntiData2") == 0) {
    if (parts.antiData) return fail(session, kFromFunc, "antidata object already exists");
    parts.antiData.reset(static_cast<speaker_speakerAntiData2*>(ObjHandle_take(handle)));
    if (!antiData_validate(parts.antiData.get(), why, sizeof why))
      return failWhy(session, kFromFunc, "Invalid antidata object", why);
  } else if (std::strcmp(type, "mfccdd/iconstant5") == 0) {
    Mfcc_destroyConstants(m->featConst);
    m->featConst = static_cast<mfccdd_iconstant5*>(ObjHandle_take(handle));
    return checkFeatureObject(session, kFromFunc, m->featConst);
  } else if (std::strcmp(type, "nn/durmodel") == 0) {
    PhoneTrie_destroy(m->durModel);
    m->durModel = static_cast<nn_durmodel*>(ObjHandle_take(handle));
    if (!PhoneTrie_validate(m->durModel, why, sizeof why))
      return failWhy(session, kFromFunc, "Invalid duration model", why);
  } else if (std::strcmp(type, "keyed/float") == 0) {
    takeKeyedFloat(r, *static_cast<const keyed_float*>(handle->record));
  } else if (std::strcmp(type, "keyed/s32") == 0) {
    takeKeyedS32(r, *static_cast<const keyed_s32*>(handle->record));
  } else if (std::strcmp(type, "raw") == 0) {
    return takeRaw(session, r, parts, handle);
  }
  return true;
}

// Walks the list in file order, destroying each node once handled; after a
// failure the rest of the list is destroyed unread.
bool walkObjects(kvrSession_t* session, RecogObject* r, ModelParts& parts, ObjListNode* list) {
  return objListConsume(nullptr, list, [&](ObjHandle* h) { return takeRecord(session, r, parts, h); });
}

// -- Run-time adaptation.

// The phrase counts of the fifth `raw` record for phrases 0 .. P-1 (already
// checked to hold 2P values past the count).
void takePhraseCounts(RecogObject* r, const raw* values, std::uint16_t P) {
  if (!values) return;
  for (std::uint32_t i = 0; i < P; ++i) {
    r->phraseTargetCounts[i] = satTrunc<std::uint32_t>(rawFloat(*values, 1 + i));
    r->phraseRecordingCounts[i] = satTrunc<std::uint32_t>(rawFloat(*values, 1 + P + i));
  }
}

// The per-phrase arrays for `total` phrases, of which the file gives the first
// P. The model's phrase count is set with them, so a failure from here on
// frees exactly what exists.
void allocPhraseArrays(RecogObject* r, std::uint16_t total) {
  RecogModelInfo* m = r->modelInfo;
  m->numPhrases = total;
  m->phraseNets = DBAllocArray<nn_cnnC*>(total);
  m->phraseNames = DBAllocArray<nn_descript3*>(total);
  r->phraseSpeakerNets = DBAllocArray<nn_cnnC*>(total);
  r->phraseSpeakers = DBAllocArray<speaker_speaker6*>(total);
  r->phraseTargetCounts = DBAllocArray<std::uint32_t>(total);
  r->phraseRecordingCounts = DBAllocArray<std::uint32_t>(total);
  r->phraseTags = DBAllocArray<char*>(std::uint64_t{total} + 1);
  r->phraseSpotFlags = DBAllocArray<std::uint8_t>(total);
  r->phraseAdaptFlags = DBAllocArray<std::uint8_t>(total);
  for (std::uint32_t i = 0; i < total; ++i) r->phraseSpotFlags[i] = r->phraseAdaptFlags[i] = 1;
}

// Phrases of an adaptation recogniser from the file's parts (P of them).
bool takeAdaptation(kvrSession_t* session, RecogObject* r, ModelParts& parts, std::uint16_t P,
                    std::uint16_t sourcePhrases, bool forced) {
  RecogModelInfo* m = r->modelInfo;
  const std::uint32_t N = parts.nets.size();
  for (std::uint32_t i = 0; i < N; ++i)
    if (hasTables(parts.nets[i]) && parts.nets[i]->dims[0] != kRecogNetInputs)
      return fail(session, kFromFunc, "Incompatible acoustic model");
  for (std::uint32_t i = 0; i < P; ++i)
    if (hasTables(parts.nets[i]) && !checkNetShape(session, kFromFunc, parts.nets[i], parts.names[i]))
      return false;
  const std::uint32_t S = parts.speakers.size();
  if (S > 0 && (S != P || !parts.antiData)) return fail(session, kFromFunc, "Unable to initialize runtime adaptation");
  if (std::uint32_t{P} + sourcePhrases > 65535) return fail(session, kFromFunc, "Too many adaptation phrases");

  allocPhraseArrays(r, static_cast<std::uint16_t>(P + sourcePhrases));
  for (std::uint32_t i = 0; i < P; ++i) {
    m->phraseNets[i] = parts.nets.take(i);
    m->phraseNames[i] = parts.names.take(i);
    if (N == 2u * P) {
      nn_cnnC* speakerNet = parts.nets.take(P + i);
      if (hasTables(speakerNet))
        r->phraseSpeakerNets[i] = speakerNet;
      else
        Nnet_destroyConstants(speakerNet);
    }
  }
  // Every speaker object scores against the one anti-speaker record, which
  // the first of them holds for the recogniser.
  for (std::uint32_t i = 0; i < S; ++i) {
    speaker_speaker6* speaker = parts.speakers.take(i);
    for (std::uint32_t a = 0; a < speaker->numAnti && speaker->antiData; ++a)
      Obj_freeFields(nullptr, &typeEntryOf<speaker_speakerAntiData2>(), &speaker->antiData[a]);
    DBFree(speaker->antiData);
    speaker->antiData = parts.antiData.get();
    speaker->numAnti = 1;
    r->phraseSpeakers[i] = speaker;
  }
  if (S > 0) static_cast<void>(parts.antiData.release());  // the first speaker object holds it

  if (forced) {
    r->phraseTargetCounts[0] = kForcedTargetCount;
  } else {
    takePhraseCounts(r, parts.phraseValues.get(), P);
  }
  if (parts.phraseTagText)
    splitLines(reinterpret_cast<const char*>(parts.phraseTagText->data), rawTextLength(*parts.phraseTagText),
               r->phraseTags, P);
  return true;
}

// A deep copy through the record's registry type, or NULL when the type is
// missing (with the message given).
void* cloneThrough(kvrSession_t* session, const char* typeName, const void* record, const char* missing) {
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, typeName, &type) != 0 || !type) {
    reportFailure(session, {missing});
    return nullptr;
  }
  return Obj_clone(session, type, record);
}

// Incremental creation: the source recogniser's phrases, copied after the
// new ones (slots P .. P + source's P - 1, already allocated).
bool appendSourcePhrases(kvrSession_t* session, RecogObject* r, std::uint16_t P, const RecogObject* source) {
  constexpr const char* kNoNet = "kvrSpeakerCreateFromFile failed: can't find nnc container";
  constexpr const char* kNoSpeaker = "kvrSpeakerCreateFromFile failed: can't find speaker container";
  RecogModelInfo* m = r->modelInfo;
  const RecogModelInfo* sm = source->modelInfo;
  speaker_speaker6* first = P > 0 ? r->phraseSpeakers[0] : nullptr;
  for (std::uint32_t i = 0; i < sm->numPhrases; ++i) {
    const std::uint32_t to = P + i;
    if (sm->phraseNets && sm->phraseNets[i]) {
      m->phraseNets[to] = static_cast<nn_cnnC*>(cloneThrough(session, "nn/cnnC", sm->phraseNets[i], kNoNet));
      if (!m->phraseNets[to]) return false;
    }
    if (sm->phraseNames) m->phraseNames[to] = Descript3_clone(sm->phraseNames[i]);
    if (source->phraseSpeakerNets && source->phraseSpeakerNets[i]) {
      r->phraseSpeakerNets[to] =
          static_cast<nn_cnnC*>(cloneThrough(session, "nn/cnnC", source->phraseSpeakerNets[i], kNoNet));
      if (!r->phraseSpeakerNets[to]) return false;
    }
    if (source->phraseSpeakers && source->phraseSpeakers[i]) {
      // The shared anti-speaker record is not copied: the copy is made of the
      // object without it, and takes the new recogniser's shared record.
      speaker_speaker6 detached = *source->phraseSpeakers[i];
      detached.antiData = nullptr;
      detached.numAnti = 0;
      auto* copy = static_cast<speaker_speaker6*>(cloneThrough(session, "speaker/speaker6", &detached, kNoSpeaker));
      if (!copy) return false;
      if (first && first->numAnti != 0) {
        copy->antiData = first->antiData;
        copy->numAnti = first->numAnti;
      }
      r->phraseSpeakers[to] = copy;
    }
    if (source->phraseTargetCounts) r->phraseTargetCounts[to] = source->phraseTargetCounts[i];
    if (source->phraseRecordingCounts) r->phraseRecordingCounts[to] = source->phraseRecordingCounts[i];
    if (source->phraseSpotFlags) r->phraseSpotFlags[to] = source->phraseSpotFlags[i];
    if (source->phraseAdaptFlags) r->phraseAdaptFlags[to] = source->phraseAdaptFlags[i];
    if (source->phraseTags && source->phraseTags[i])
      r->phraseTags[to] = copyText(source->phraseTags[i], std::strlen(source->phraseTags[i]));
  }
  return true;
}

// -- Checks after the walk.

bool speakerRuleHolds(const ModelParts& parts) { return (parts.antiData != nullptr) == (parts.speakers.size() > 0); }

bool checkAdaptationCounts(kvrSession_t* session, const ModelParts& parts, std::uint16_t P) {
  const std::uint32_t N = parts.nets.size();
  const std::uint32_t D = parts.names.size();
  if (D != P) return fail(session, kFromFunc, "Unexpected number of acoustic model descriptions");
  if (N != D && N != 2 * D) return fail(session, kFromFunc, "Unexpected number of acoustic models");
  if (!speakerRuleHolds(parts)) return fail(session, kFromFunc, "Unexpected number of speaker/antidata objects");
  return true;
}

// Sorts the collected parts into the recogniser: one network and names object
// for a plain recogniser, per-phrase parts for run-time adaptation.
bool assembleModel(kvrSession_t* session, RecogObject* r, ModelParts& parts, const RecogObject* source,
                   int forceRta) {
  RecogModelInfo* m = r->modelInfo;
  std::uint16_t P = m->numPhrases;
  const std::uint16_t sourcePhrases = source && source->modelInfo ? source->modelInfo->numPhrases : 0;
  if (source && (sourcePhrases == 0 || P == 0))
    return fail(session, kFromFunc,
                "Incremental creation of recognizers is only supported for runtime adaptable recognizers");
  m->numPhrases = 0;  // set again with the per-phrase arrays
  bool forced = false;
  if (P > 0) {
    if (!checkAdaptationCounts(session, parts, P)) return false;
  } else {
    if (parts.nets.size() != parts.names.size())
      return fail(session, kFromFunc, "Number of acoustic models doesn't match number of names objects");
    if (parts.nets.size() == 0) return fail(session, kFromFunc, "No acoustic model found");
    if (!speakerRuleHolds(parts)) return fail(session, kFromFunc, "Unexpected number of speaker/antidata objects");
    if (!forceRta) {
      if (parts.antiData) return fail(session, kFromFunc, "Inconsistency on whether or not to use runtime adaptation");
      m->net = parts.nets.take(0);
      m->names = parts.names.take(0);
      return true;
    }
    P = 1;
    forced = true;
    if (!checkAdaptationCounts(session, parts, P)) return false;
  }
  if (!takeAdaptation(session, r, parts, P, sourcePhrases, forced)) return false;
  return !source || appendSourcePhrases(session, r, P, source);
}

// The steps both creation paths end with, once the model information holds
// its network and front-end constants: the front-end state, the frame buffers
// (bufferSamples at the sample rate in frames, the lead-in's frames and 3 of
// margin), the detector, the delay and the enrollment-check records.
bool finishCreation(kvrSession_t* session, const char* call, RecogObject* r, std::uint64_t bufferSamples,
                    std::uint16_t leadIn, std::uint8_t useDetector) {
  RecogModelInfo* m = r->modelInfo;
  const mfccdd_iconstant5* c = m->featConst;
  if (m->sampleRate == 0) return fail(session, call, "Invalid sample rate in feature object");
  r->frontEnd = Mfcc_createState(c);
  if (!r->frontEnd) return fail(session, call, "No feature object found");
  r->leadInMs = leadIn;

  const double shiftMs = c->frameShiftMs;
  const double bufferFrames =
      std::ceil(static_cast<double>(bufferSamples) * 1000.0 / static_cast<double>(m->sampleRate) / shiftMs);
  const std::uint32_t wholeShift = satTrunc<std::uint32_t>(shiftMs);
  const std::uint32_t leadInFrames = wholeShift == 0 ? 0 : leadIn / wholeShift;
  const double maxFrames = bufferFrames + leadInFrames + 3.0;
  // The frame count is a signed 16-bit field: a buffer needing more is refused
  // rather than wrapped into a short buffer.
  if (!(maxFrames <= 32767.0)) return fail(session, call, "Too many frames per buffer");
  r->maxFrames = static_cast<std::int16_t>(maxFrames);
  allocFrameBuffers(r, r->maxFrames);

  if (useDetector) {
    r->detector = recogCreateDetector(c, leadIn);
    if (!r->detector) return fail(session, call, "Error initializing speech detector");
  }
  r->resultState = 0;
  r->delayMs = kPhrasespotDelayAsap;
  initRecogAux(&r->checkParams, &r->checkValues);
  return true;
}

RecogObject* newRecog() {
  auto* r = DBNew<RecogObject>();
  r->modelInfo = DBNew<RecogModelInfo>();
  r->numSubRecogs = 1;
  r->initMode = 0;
  return r;
}

// A failed creation leaves no recogniser: what was built so far goes.
RecogObject* failed(RecogObject* r) {
  kvrRecogDestroy(r);
  return nullptr;
}

RecogObject* refuse(kvrSession_t* session, const char* call, const char* text, RecogObject* r) {
  fail(session, call, text);
  return failed(r);
}

}  // namespace

ezvdet1* recogCreateDetector(const mfccdd_iconstant5* c, std::uint16_t leadInMs) {
  std::uint32_t error = 0;
  return SpeechDetector_create(5000, 400, leadInMs, 10000, 60, 100, static_cast<std::uint16_t>(3 * c->numCep), 60,
                               1500, &error, c->frameShiftMs, 0.4f, 0.0f);
}

RecogObject* recogCreateFromObjects(kvrSession_t* session, ObjListNode* list, std::uint64_t bufferSamples,
                                    std::uint16_t leadInMs, std::uint8_t useDetector, const RecogObject* source,
                                    int forceRta) {
  if (!session) {
    objListDestroy(nullptr, list);
    return nullptr;
  }
  RecogObject* r = newRecog();
  r->keepDetectorAverages = 1;
  r->keepCepstralMean = 1;
  r->bufferSamples = bufferSamples;
  r->epqMin = -5.0f;
  r->svAdjustMethod = 1;
  r->svAdjust[0] = -4096.0f;
  r->svAdjust[2] = 4096.0f;
  r->paramAAdjustMethod = 1;
  r->paramAAdjust[0] = -4096.0f;
  r->paramAAdjust[1] = -4096.0f;

  ModelParts parts;
  if (!walkObjects(session, r, parts, list)) return failed(r);
  if (!assembleModel(session, r, parts, source, forceRta)) return failed(r);

  RecogModelInfo* m = r->modelInfo;
  if (!m->featConst) return refuse(session, kFromFunc, "No feature object found", r);
  if (m->net) {
    if (!checkNetShape(session, kFromFunc, m->net, m->names)) return failed(r);
    r->runtime = Nnet_createRuntime(m->net);
    if (!r->runtime) return refuse(session, kFromFunc, "Error initializing acoustic model", r);
  }
  recogUpdateAdjustActive(r);
  m->sampleRate = m->featConst->sampleRate;
  m->featDim = kRecogFeatureDim;
  const std::uint16_t leadIn = !useDetector ? 0 : leadInMs == kLeadInDefault ? kLeadInDefaultMs : leadInMs;
  if (!finishCreation(session, kFromFunc, r, bufferSamples, leadIn, useDetector)) return failed(r);
  return r;
}

}  // namespace kvr

using namespace kvr;

namespace {

// Reads through a standard file stream and reports whether the read function
// failed (its text in the session) or the container was simply empty.
RecogObject* createFromReader(kvrSession_t* session, kvrObjReadFunc_t read, void* stream, std::uint64_t bufferSamples,
                              std::uint16_t leadInMs, std::uint8_t useDetector) {
  // objReadFunc returns NULL both for an empty container and on failure; only
  // a failure writes the session text.
  char before[kSessionTextSize];
  std::memcpy(before, session->lastError, sizeof before);
  session->lastError[0] = '\0';
  ObjListNode* list = objReadFunc(session, read, stream);
  if (!list && session->lastError[0] != '\0') return nullptr;
  if (!list) std::memcpy(session->lastError, before, sizeof before);
  return recogCreateFromObjects(session, list, bufferSamples, leadInMs, useDetector, nullptr, 0);
}

}  // namespace

extern "C" {

KVR_API kvrRecog_t* kvrRecogCreateFromFile(kvrSession_t* session, const char* path, uint64_t bufferSamples,
                                           uint16_t leadInMs, uint8_t useDetector) {
  if (!session) return nullptr;
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) {
    reportFailure(session, {"kvrRecogCreateFromFile failed: Could not open file \"", path ? path : "", "\""});
    return nullptr;
  }
  RecogObject* r = createFromReader(session, freadStatus, file, bufferSamples, leadInMs, useDetector);
  std::fclose(file);
  return r;
}

KVR_API kvrRecog_t* kvrRecogCreateFromFunc(kvrSession_t* session, kvrObjReadFunc_t read, void* stream,
                                           uint64_t bufferSamples, uint16_t leadInMs, uint8_t useDetector) {
  if (!session) return nullptr;
  if (!read) {
    reportFailure(session, {"kvrRecogCreateFromFunc failed: No read function"});
    return nullptr;
  }
  return createFromReader(session, read, stream, bufferSamples, leadInMs, useDetector);
}

KVR_API kvrRecog_t* kvrRecogCreateFromStatic(kvrSession_t* session, const kvrRecogStaticTable_t* table,
                                             uint16_t index, uint64_t bufferSamples, uint16_t leadInMs,
                                             uint8_t useDetector) {
  if (!session) return nullptr;
  if (!table || !table->entries || index >= table->count) {
    reportFailure(session, {"kvrRecogCreateFromStatic failed: recognizer index is out of range"});
    return nullptr;
  }
  RecogObject* r = newRecog();
  RecogModelInfo* m = r->modelInfo;
  const RecogModelInfo& entry = table->entries[index];
  m->sampleRate = entry.sampleRate;
  m->wordPenalty = entry.wordPenalty;
  m->earlyLeave = entry.earlyLeave;
  m->defaultSpotParam = entry.defaultSpotParam;
  m->predefinedWords = entry.predefinedWords;
  m->predefinedPronuns = entry.predefinedPronuns;
  m->numPredefined = entry.numPredefined;
  m->featConst = entry.featConst;
  // The frame buffers and the pipeline hold 3 x 13 values per frame whatever
  // the entry says; the constants are checked to match below.
  m->featDim = kRecogFeatureDim;
  m->net = entry.net;
  m->garbagePenalty = entry.garbagePenalty;
  m->anyPenalty = entry.anyPenalty;
  m->notaPenalty = entry.notaPenalty;
  m->names = entry.names;
  m->durModel = entry.durModel;
  m->isStatic = 1;

  if (!m->net) return refuse(session, kFromStatic, "No acoustic model found", r);
  if (!checkNetShape(session, kFromStatic, m->net, m->names)) return failed(r);
  if (!m->featConst) return refuse(session, kFromStatic, "No feature object found", r);
  if (!checkFeatureObject(session, kFromStatic, m->featConst)) return failed(r);
  r->runtime = Nnet_createRuntime(m->net);
  if (!r->runtime) return refuse(session, kFromStatic, "Error initializing acoustic model", r);

  r->epqEnabled = 0;
  r->epqMin = -5.0f;
  const std::uint16_t leadIn = useDetector && leadInMs == kLeadInDefault ? kLeadInDefaultMs : leadInMs;
  r->bufferSamples = bufferSamples;
  if (!finishCreation(session, kFromStatic, r, bufferSamples, leadIn, useDetector)) return failed(r);
  return r;
}

}  // extern "C"
