// Speaker files (one subject with its recordings, networks and anti-speaker
// partner), gender-model and anti-speaker files: container files of typed
// records. Files come from outside, so each record is validated before it is
// installed; a refused file leaves the speaker object as the call documents.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "platform/platform.h"
#include "core/container.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/featdb.h"
#include "speaker/gender.h"
#include "speaker/netconvert.h"
#include "speaker/speaker_object.h"
#include "speaker/speaker_files.h"

using namespace kvr;

namespace {

namespace text {
constexpr const char* kSaveNoName =
    "kvrSpeakerSaveToFile failed: filename passed to kvrSpeakerSaveToFile is NULL\n";
constexpr const char* kSaveNoRecog = "kvrSpeakerSaveToFile failed: recog object not found";
constexpr const char* kSaveNoSpeaker = "kvrSpeakerSaveToFile failed: speaker object not yet initialized";
constexpr const char* kSaveNoSubject = "kvrSpeakerSaveToFile failed: can't find speaker ID";
constexpr const char* kSaveUbmOnly =
    "kvrSpeakerSaveToFile failed: internal error: found speaker UBM but not speaker acoustic model";
constexpr const char* kSaveWrite = "kvrSpeakerSaveToFile failed: failed to write data to file";
constexpr const char* kReadNoName =
    "kvrSpeakerReadFromFile failed: filename passed to kvrSpeakerReadFromFile is NULL\n";
constexpr const char* kReadNoFile = "kvrSpeakerReadFromFile failed: unable to open speaker file\n";
constexpr const char* kReadNoRecog = "kvrSpeakerReadFromFile failed: recog object not found";
constexpr const char* kReadNoSpeaker = "kvrSpeakerReadFromFile failed: speaker object not yet initialized";
constexpr const char* kReadExists = "kvrSpeakerReadFromFile failed: speaker ID already exists in speaker object";
constexpr const char* kReadAddSubject = "kvrSpeakerReadFromFile failed: unable to add speaker ID";
constexpr const char* kReadNoNumRec =
    "kvrSpeakerReadFromFile failed: internal error: raw file contains data vector, but numRec=0";
constexpr const char* kReadNoAntiNumRec =
    "kvrSpeakerReadFromFile failed: internal error: raw file contains data vector, but antiNumRec=0";
constexpr const char* kReadBadRecording = "kvrSpeakerReadFromFile failed: recording does not fit the feature size";
constexpr const char* kReadBadMask = "kvrSpeakerReadFromFile failed: feature mask does not fit the feature size";
constexpr const char* kReadNetMismatch =
    "kvrSpeakerReadFromFile failed: current acoustic model not compatible with speaker acoustic model";
constexpr const char* kReadUbmMismatch =
    "kvrSpeakerReadFromFile failed: current acoustic model not compatible with speaker UBM model";
constexpr const char* kGenderNoName =
    "kvrSpeakerReadGenderModel failed: filename passed to kvrSpeakerReadGenderModel() is NULL\n";
constexpr const char* kGenderNoFile = "kvrSpeakerReadGenderModel failed: unable to open gender-model file\n";
constexpr const char* kGenderNoRecog = "kvrSpeakerReadGenderModel failed: recog object not found";
constexpr const char* kGenderNoSpeaker = "kvrSpeakerReadGenderModel failed: speaker object not yet initialized";
constexpr const char* kGenderWrongObject = "kvrSpeakerReadGenderModel failed: unable to find correct object";
constexpr const char* kGenderCorrupt = "kvrSpeakerReadGenderModel failed: gender model is corrupt: ";
constexpr const char* kAntiNoName =
    "kvrSpeakerReadAntiSpeakerData failed: filename passed to kvrSpeakerReadAntiData is NULL\n";
constexpr const char* kAntiNoFile = "kvrSpeakerReadAntiSpeakerData failed: unable to open anti-speaker data file";
constexpr const char* kAntiNoRecog = "kvrSpeakerReadAntiSpeakerData failed: recog object not found";
constexpr const char* kAntiNoInfo = "kvrSpeakerReadAntiSpeakerData failed: internal error: recog ROM struct not found";
constexpr const char* kAntiNoSpeaker = "kvrSpeakerReadAntiSpeakerData failed: speaker object not yet initialized";
constexpr const char* kAntiWrongObject = "kvrSpeakerReadAntiSpeakerData failed: unable to find correct object";
constexpr const char* kAntiCorrupt = "kvrSpeakerReadAntiSpeakerData failed: anti-speaker data is corrupt: ";
constexpr const char* kAntiMismatch =
    "kvrSpeakerReadAntiSpeakerData failed: mismatch between recognizer acoustic model and anti-data model";
}  // namespace text

int fail(kvrSession_t* session, ObjListNode* list, const char* message, const char* detail = nullptr) {
  objListDestroy(session, list);
  if (detail)
    reportFailure(session, {message, detail});
  else
    reportFailure(session, {message});
  return 0;
}

// The first record when it has the type, else NULL.
void* firstRecordOf(const ObjListNode* list, const char* typeName) {
  if (!list || !list->handle || !list->handle->type || !list->handle->record) return nullptr;
  return std::strcmp(Obj_typeName(list->handle->type), typeName) == 0 ? list->handle->record : nullptr;
}

void dropAntiData(speaker_speaker6* speaker) {
  if (!speaker) return;
  antiData_destroy(speaker->antiData);
  speaker->antiData = nullptr;
  speaker->numAnti = 0;
}

}  // namespace

KVR_API int kvrSpeakerReadGenderModel(kvrSession_t* session, kvrRecog_t* recog, const char* path) {
  if (!session) return 0;
  if (!path) return fail(session, nullptr, text::kGenderNoName);
  ObjListNode* list = kvrObjRead(session, path);
  if (!list) return fail(session, nullptr, text::kGenderNoFile);
  return Speaker_readGenderList(session, recog, list);
}

int kvr::Speaker_readGenderList(kvrSession_t* session, RecogObject* recog, ObjListNode* list) {
  if (!recog) return fail(session, list, text::kGenderNoRecog);
  speaker_speaker6* speaker = recog->speaker;
  if (!speaker) return fail(session, list, text::kGenderNoSpeaker);
  const auto* model = static_cast<const speaker_sfa1*>(firstRecordOf(list, "speaker/sfa1"));
  if (!model) return fail(session, list, text::kGenderWrongObject);
  char reason[96];
  if (!sfa_validate(model, speaker->featDim, reason, sizeof reason))
    return fail(session, list, text::kGenderCorrupt, reason);
  speaker_sfa1* copy = sfa_copy(model);
  objListDestroy(session, list);
  if (speaker->genderModel) sfa_destroy(speaker->genderModel);
  speaker->genderModel = copy;
  speaker->numGender = 1;
  return 1;
}

KVR_API int kvrSpeakerReadAntiSpeakerData(kvrSession_t* session, kvrRecog_t* recog, const char* path) {
  if (!session) return 0;
  ObjListNode* list = path ? kvrObjRead(session, path) : nullptr;
  return Speaker_readAntiList(session, recog, path, list);
}

int kvr::Speaker_readAntiList(kvrSession_t* session, RecogObject* recog, const char* path, ObjListNode* list) {
  speaker_speaker6* speaker = recog ? recog->speaker : nullptr;
  // Every refusal leaves the speaker object without anti-speaker data.
  const auto refuse = [&](ObjListNode* list, const char* message, const char* detail = nullptr) {
    dropAntiData(speaker);
    return fail(session, list, message, detail);
  };
  if (!path) return refuse(nullptr, text::kAntiNoName);
  if (!list) return refuse(nullptr, text::kAntiNoFile);
  if (!recog) return refuse(list, text::kAntiNoRecog);
  if (!recog->modelInfo) return refuse(list, text::kAntiNoInfo);
  if (!speaker) return refuse(list, text::kAntiNoSpeaker);
  const auto* anti = static_cast<const speaker_speakerAntiData2*>(firstRecordOf(list, "speaker/speakerAntiData2"));
  if (!anti) return refuse(list, text::kAntiWrongObject);
  char reason[96];
  if (!antiData_validate(anti, reason, sizeof reason)) return refuse(list, text::kAntiCorrupt, reason);
  dropAntiData(speaker);
  speaker->antiData = antiData_copy(anti);
  speaker->numAnti = 1;
  objListDestroy(session, list);
  const nn_descript3* names = recog->modelInfo->names;
  if (names && speaker->antiData->namesCrc != Descript3_speakerCrc(names))
    return refuse(nullptr, text::kAntiMismatch);
  return 1;
}

namespace {

constexpr std::uint16_t kSaveNets = 2;
constexpr std::uint16_t kSaveData = 4;  // SPEAKER_READ_DATA
constexpr std::uint16_t kSavePartner = 8;
constexpr std::uint32_t kNoCount = 32767;  // header count: the file holds no recordings
constexpr const char* kVersion = "Quorvel v3.0";
constexpr const char* kRecordingType = "speaker/speakerVecShort1";
constexpr std::size_t kTextSize = 32;

std::uint16_t partnerId(std::uint16_t subjectId) {
  return subjectId <= 32766 ? static_cast<std::uint16_t>(subjectId + 32767) : kNoSubject;
}

speaker_spkrSubject2* subjectOf(speaker_speaker6* speaker, std::uint16_t id) {
  const std::uint16_t i = id == kNoSubject ? kNoSubject : Speaker_findSubjectIdx(speaker, id);
  return i == kNoSubject ? nullptr : &speaker->subjects[i];
}

void addText(ObjListBuilder& b, const char* text) {
  b.addRaw(reinterpret_cast<std::uint8_t*>(const_cast<char*>(text)), static_cast<std::uint32_t>(std::strlen(text) + 1));
}

template <class... Args>
void addNumber(ObjListBuilder& b, const char* format, Args... args) {
  char text[kTextSize];
  std::snprintf(text, sizeof text, format, args...);
  addText(b, text);
}

// Records 1 to 4 (or 5 to 8) of the header for one subject.
void addHeader(ObjListBuilder& b, const speaker_spkrSubject2* sub, bool withData) {
  if (!sub) {
    addNumber(b, "%u", kNoCount);
    addNumber(b, "%u", 0u);
    addNumber(b, "%u", 0u);
    addNumber(b, "%f", 0.0);
    return;
  }
  addNumber(b, "%u", withData ? sub->numFiles & 0xFFFFu : kNoCount);
  addNumber(b, "%u", sub->maxFiles & 0xFFFFu);
  addNumber(b, "%u", unsigned{static_cast<std::uint16_t>(static_cast<std::int8_t>(sub->useAdapted))});
  addNumber(b, "%f", static_cast<double>(sub->storedValue));
}

void addRecordings(ObjListBuilder& b, const speaker_spkrSubject2* sub) {
  for (std::uint32_t i = 0; sub && sub->recordings && i < sub->numFiles; ++i) b.add(kRecordingType, &sub->recordings[i]);
}

// The text of a "raw" record as a bounded NUL-terminated copy.
void rawText(const raw* r, char (&text)[kTextSize]) {
  const std::size_t n = r->data ? std::min<std::size_t>(r->length, kTextSize - 1) : 0;
  if (n) std::memcpy(text, r->data, n);
  text[n] = '\0';
}

bool isRaw(const ObjHandle* h) { return h && h->type && h->record && std::strcmp(Obj_typeName(h->type), "raw") == 0; }

unsigned parseUnsigned(const char* text) {
  unsigned v = 0;
  return std::sscanf(text, "%u", &v) == 1 ? v : 0;
}

// What kvrSpeakerReadFromFile keeps while it walks the list.
struct SpeakerReader {
  kvrSession_t* session;
  const RecogObject* recog;
  speaker_speaker6* speaker;
  speaker_spkrSubject2* sub;
  speaker_spkrSubject2* partner;  // NULL when not in use
  std::uint16_t flags;
  std::uint16_t featDim;
  std::uint32_t numRec = kNoCount, antiNumRec = kNoCount;
  unsigned headerLeft = 5, headerIndex = 0;
  enum Stage { kHeader, kIgnoredCount, kIgnored, kMaskCount, kMask, kRest } stage = kHeader;
  std::uint32_t listLeft = 0, listPos = 0;
  unsigned netsSeen = 0;
  const char* failure = nullptr;

  void header(const char* text) {
    const unsigned i = headerIndex++;
    if (i == 0) {
      if (std::strlen(text) > 9 && text[9] >= '0' && text[9] <= '9' && text[9] - '0' > 2) headerLeft = 9;
      return;
    }
    speaker_spkrSubject2* target = i < 5 ? sub : partner;
    std::uint32_t& count = i < 5 ? numRec : antiNumRec;
    if (!target) return;
    switch ((i - 1) % 4) {
      case 0:
        count = parseUnsigned(text);
        break;
      case 1:
        target->maxFiles = std::min(parseUnsigned(text), 65535u);
        break;
      case 2:
        // As with the configuration key, only one subject scores with its own network.
        target->useAdapted = static_cast<std::uint8_t>(std::min(parseUnsigned(text), 127u));
        if (target->useAdapted)
          for (std::uint16_t k = 0; k < speaker->numSubjects; ++k)
            if (&speaker->subjects[k] != target) speaker->subjects[k].useAdapted = 0;
        break;
      default:
        target->storedValue = std::strtof(text, nullptr);
    }
  }

  // Fresh recording slots for a subject whose count is known.
  static void freshSlots(speaker_spkrSubject2* s, std::uint32_t count) {
    for (std::uint32_t i = 0; s->recordings && i < s->numFiles; ++i) DBFree(s->recordings[i].values);
    DBFree(s->recordings);
    s->recordings = count ? DBAllocArray<speaker_speakerVecShort1>(count) : nullptr;
    s->numFiles = 0;
  }

  void startBody() {
    if (flags & kSaveData) {
      if (numRec != kNoCount)
        freshSlots(sub, numRec);
      else
        plat_logPrint(kLogInfo, kLogTag, "Warning: file contains no data, but SPEAKER_READ_DATA is set.\n");
    }
    if (partner && antiNumRec != kNoCount) freshSlots(partner, antiNumRec);
    stage = kIgnoredCount;
  }

  bool rawNumber(const char* text) {
    const unsigned v = parseUnsigned(text);
    switch (stage) {
      case kIgnoredCount:
        DBFree(sub->ignoredCats);
        sub->numIgnoredCats = static_cast<std::uint16_t>(v);
        sub->ignoredCats = v ? DBAllocArray<std::uint16_t>(sub->numIgnoredCats) : nullptr;
        listLeft = sub->numIgnoredCats;
        listPos = 0;
        stage = listLeft ? kIgnored : kMaskCount;
        return true;
      case kIgnored:
        sub->ignoredCats[listPos++] = static_cast<std::uint16_t>(v);
        if (listPos == listLeft) stage = kMaskCount;
        return true;
      case kMaskCount:
        // Training reads one mask entry per feature value.
        if (v != 0 && v != featDim) {
          failure = text::kReadBadMask;
          return false;
        }
        DBFree(sub->featMask);
        sub->featMaskLen = static_cast<std::uint16_t>(v);
        sub->featMask = v ? DBAllocArray<std::uint8_t>(sub->featMaskLen) : nullptr;
        listLeft = sub->featMaskLen;
        listPos = 0;
        stage = listLeft ? kMask : kRest;
        return true;
      case kMask:
        sub->featMask[listPos++] = static_cast<std::uint8_t>(v);
        if (listPos == listLeft) stage = kRest;
        return true;
      default:
        return true;  // numbers past the mask carry nothing
    }
  }

  bool recording(const speaker_speakerVecShort1* rec) {
    const bool mine = numRec == kNoCount || sub->numFiles < numRec;
    speaker_spkrSubject2* target = mine ? sub : partner;
    const std::uint32_t limit = mine ? numRec : antiNumRec;
    if (limit == kNoCount) {
      failure = mine ? text::kReadNoNumRec : text::kReadNoAntiNumRec;
      return false;
    }
    if (!(flags & kSaveData) || (!mine && !partner)) return true;
    if (target->numFiles >= limit) return true;  // beyond the announced count: no slot
    if (rec->numValues % (featDim + 1u) != 0 || (rec->numValues && !rec->values)) {
      failure = text::kReadBadRecording;
      return false;
    }
    speaker_speakerVecShort1& slot = target->recordings[target->numFiles++];
    slot = *rec;
    slot.values = DBDupArray(rec->values, rec->numValues);
    return true;
  }

  bool fits(const nn_cnnC* net) const {
    const nn_cnnC* own = recog->modelInfo ? recog->modelInfo->net : nullptr;
    if (!own || Nnet_validate(net, nullptr) != 0) return false;
    return std::memcmp(net->dims, own->dims, sizeof net->dims) == 0 && net->tableLength == own->tableLength &&
           net->numScales == own->numScales && net->numWeightBytes <= own->numWeightBytes;
  }

  bool network(const nn_cnnC* net) {
    const unsigned which = netsSeen++;
    if (which > 1 || !(flags & kSaveNets)) return true;
    if (!fits(net)) {
      failure = which == 0 ? text::kReadNetMismatch : text::kReadUbmMismatch;
      return false;
    }
    nn_cnnC*& slot = which == 0 ? sub->net : sub->ubm;
    cnnC_destroy(slot);
    slot = Speaker_cloneCnn(net);
    if (which == 0) {
      sub->numNets = 1;
      sub->adapted = 1;
    } else {
      sub->numUbm = 1;
    }
    return true;
  }

  bool take(const ObjHandle* h) {
    if (stage == kHeader) {
      if (!isRaw(h)) return true;  // not counted
      char t[kTextSize];
      rawText(static_cast<const raw*>(h->record), t);
      header(t);
      if (headerIndex == headerLeft) startBody();
      return true;
    }
    if (!h || !h->type || !h->record) return true;
    const char* name = Obj_typeName(h->type);
    if (std::strcmp(name, "raw") == 0) {
      char t[kTextSize];
      rawText(static_cast<const raw*>(h->record), t);
      return rawNumber(t);
    }
    if (std::strcmp(name, kRecordingType) == 0) return recording(static_cast<const speaker_speakerVecShort1*>(h->record));
    if (std::strcmp(name, "nn/cnnC") == 0) return network(static_cast<const nn_cnnC*>(h->record));
    return true;
  }
};

}  // namespace

KVR_API int kvrSpeakerSaveToFile(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, const char* path,
                                 uint16_t flags) {
  if (!session) return 0;
  if (!path) return fail(session, nullptr, text::kSaveNoName);
  if (!recog) return fail(session, nullptr, text::kSaveNoRecog);
  if (!recog->speaker) return fail(session, nullptr, text::kSaveNoSpeaker);
  const speaker_spkrSubject2* sub = subjectOf(recog->speaker, subjectId);
  if (!sub) return fail(session, nullptr, text::kSaveNoSubject);
  if (sub->numUbm && sub->ubm && !(sub->numNets && sub->net)) return fail(session, nullptr, text::kSaveUbmOnly);
  const speaker_spkrSubject2* partner = nullptr;
  if (flags & kSavePartner) {
    partner = subjectOf(recog->speaker, partnerId(subjectId));
    if (!partner) plat_logPrint(kLogInfo, kLogTag, "Warning: no anti-speaker data found; ignoring\n");
  }
  const bool withData = flags & kSaveData;
  ObjListBuilder b{session};
  addText(b, kVersion);
  addHeader(b, sub, withData);
  addHeader(b, partner, withData);
  if (withData) {
    addRecordings(b, sub);
    addRecordings(b, partner);
  }
  if (flags & kSaveNets) {
    if (sub->numNets && sub->net) b.add("nn/cnnC", sub->net);
    if (sub->numUbm && sub->ubm) b.add("nn/cnnC", sub->ubm);
    addNumber(b, "%u", unsigned{sub->numIgnoredCats});
    for (std::uint16_t i = 0; sub->ignoredCats && i < sub->numIgnoredCats; ++i)
      addNumber(b, "%u", unsigned{sub->ignoredCats[i]});
    addNumber(b, "%u", unsigned{sub->featMaskLen});
    for (std::uint16_t i = 0; sub->featMask && i < sub->featMaskLen; ++i)
      addNumber(b, "%u", unsigned{static_cast<std::uint16_t>(static_cast<std::int8_t>(sub->featMask[i]))});
  }
  ObjListNode* list = b.finish();
  const bool written = list && kvrObjWrite(session, list, path) == 0;
  objListDestroy(session, list);
  return written ? 1 : fail(session, nullptr, text::kSaveWrite);
}

KVR_API int kvrSpeakerReadFromFile(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, const char* path,
                                   uint16_t flags, uint16_t allowExisting) {
  if (!session) return 0;
  if (!path) return fail(session, nullptr, text::kReadNoName);
  ObjListNode* list = kvrObjRead(session, path);
  if (!list) return fail(session, nullptr, text::kReadNoFile);
  return Speaker_readSpeakerList(session, recog, subjectId, list, flags, allowExisting);
}

int kvr::Speaker_readSpeakerList(kvrSession_t* session, RecogObject* recog, std::uint16_t subjectId,
                                 ObjListNode* list, std::uint16_t flags, std::uint16_t allowExisting) {
  if (!recog) return fail(session, list, text::kReadNoRecog);
  speaker_speaker6* speaker = recog->speaker;
  if (!speaker) return fail(session, list, text::kReadNoSpeaker);
  if (subjectOf(speaker, subjectId) && !allowExisting) return fail(session, list, text::kReadExists);
  if (!subjectOf(speaker, subjectId) && !Speaker_addSubject(speaker, subjectId))
    return fail(session, list, text::kReadAddSubject);
  if (flags & kSavePartner) {
    const std::uint16_t pid = partnerId(subjectId);
    if (pid != kNoSubject && !subjectOf(speaker, pid)) Speaker_addSubject(speaker, pid);
  }
  // Adding the partner may move the subjects: look both up afterwards.
  SpeakerReader reader{session, recog, speaker, subjectOf(speaker, subjectId),
                       (flags & kSavePartner) ? subjectOf(speaker, partnerId(subjectId)) : nullptr, flags,
                       speaker->featDim};
  const bool ok = objListConsume(session, list, [&](ObjHandle* h) { return reader.take(h); });
  if (ok) return 1;
  reportFailure(session, {reader.failure});
  return 0;
}

namespace {

namespace create {
constexpr const char* kNoRecog = "kvrSpeakerCreateFromFile failed: recog object not found";
constexpr const char* kHasSpeaker =
    "kvrSpeakerCreateFromFile failed: recognizer is already associated with a speaker object";
constexpr const char* kNoInfo = "kvrSpeakerCreateFromFile failed: internal error: recog ROM struct not found";
constexpr const char* kNoName =
    "kvrSpeakerCreateFromFile failed: filename passed to kvrSpeakerCreateFromFile is NULL\n";
constexpr const char* kNoFile = "kvrSpeakerCreateFromFile failed: unable to open data file\n";
constexpr const char* kKeepWave =
    "kvrSpeakerCreateFromFile failed: RecogInit keepwave arg must be RECOG_KEEP_WAVE_WORD_PHONEME";
constexpr const char* kAntiCorrupt = "kvrSpeakerCreateFromFile failed: anti-speaker data is corrupt: ";
constexpr const char* kDBCorrupt = "kvrSpeakerCreateFromFile failed: feature database is corrupt: ";
constexpr const char* kNeedAnti = "kvrSpeakerCreateFromFile failed: need antidata";
constexpr const char* kNoContainer = "kvrSpeakerCreateFromFile failed: can't find speaker container";
constexpr const char* kNoClone = "kvrSpeakerCreateFromFile failed: unable to clone speaker object";
constexpr const char* kAddSubject = "kvrSpeakerCreateFromFile failed: internal error: failed to add speaker";
}  // namespace create

bool hasType(const ObjHandle* h, const char* typeName) {
  return h && h->type && h->record && std::strcmp(Obj_typeName(h->type), typeName) == 0;
}

// Installs the anti-speaker data and feature databases of the list (in file
// order, later ones replacing earlier ones); consumes the list.
int installSpeakerRecords(kvrSession_t* session, RecogObject* recog, speaker_speaker6* speaker, ObjListNode* list) {
  const char* failure = nullptr;
  char reason[96] = "";
  const bool ok = objListConsume(session, list, [&](ObjHandle* h) {
    if (hasType(h, "speaker/speakerAntiData2")) {
      const auto* anti = static_cast<const speaker_speakerAntiData2*>(h->record);
      if (!antiData_validate(anti, reason, sizeof reason)) return failure = create::kAntiCorrupt, false;
      dropAntiData(speaker);
      speaker->antiData = antiData_copy(anti);
      speaker->numAnti = 1;
      const nn_descript3* names = recog->modelInfo->names;
      if (names && anti->namesCrc != Descript3_speakerCrc(names)) return failure = text::kAntiMismatch, false;
    } else if (hasType(h, "speaker/speakerFeatsDB1")) {
      const auto* db = static_cast<const speaker_speakerFeatsDB1*>(h->record);
      if (!featsDB_validate(db, reason, sizeof reason)) return failure = create::kDBCorrupt, false;
      if (speaker->featDB) Speaker_destroyFeatDB(speaker->featDB);
      speaker->featDB = featsDB_copy(db);
      speaker->numFeatDB = 1;
    }
    return true;
  });
  if (ok) return 1;
  if (failure == text::kAntiMismatch)
    reportFailure(session, {failure});
  else
    reportFailure(session, {failure, reason});
  return 0;
}

// One speaker object per adaptation phrase, each a copy of the one made from
// the file and all sharing its anti-speaker data; the recogniser keeps none.
int spreadOverPhrases(kvrSession_t* session, RecogObject* recog) {
  speaker_speaker6* speaker = recog->speaker;
  if (!speaker->antiData || speaker->numAnti == 0) return fail(session, nullptr, create::kNeedAnti);
  if (Speaker_findSubjectIdx(speaker, 0) == kNoSubject && !Speaker_addSubject(speaker, 0))
    return fail(session, nullptr, create::kAddSubject);
  speaker_spkrSubject2& sub = speaker->subjects[Speaker_findSubjectIdx(speaker, 0)];
  sub.decay = 1.0f;
  sub.learningRate = 0.06f;
  sub.epochs = 10;
  sub.samplesPerClass = 60;
  const TypeEntry* type = nullptr;
  if (Obj_findType(session, "speaker/speaker6", &type) != 0 || !type) return fail(session, nullptr, create::kNoContainer);
  speaker_speakerAntiData2* shared = speaker->antiData;
  speaker->antiData = nullptr;
  speaker->numAnti = 0;
  const std::uint16_t nP = recog->modelInfo->numPhrases;
  for (std::uint16_t i = 0; i < nP; ++i) {
    if (recog->phraseSpeakers[i]) continue;
    auto* copy = static_cast<speaker_speaker6*>(Obj_clone(session, type, speaker));
    if (!copy) {
      // Give the data back so the speaker object left on the recogniser frees it.
      speaker->antiData = shared;
      speaker->numAnti = 1;
      return fail(session, nullptr, create::kNoClone);
    }
    recog->phraseSpeakers[i] = copy;
  }
  // The recogniser frees the shared record once, through its first phrase.
  // Phrases that had a speaker object may share an older record among
  // themselves: free each distinct one once.
  for (std::uint16_t i = 0; i < nP; ++i) {
    speaker_speakerAntiData2* before = recog->phraseSpeakers[i]->antiData;
    if (before && before != shared) {
      for (std::uint16_t j = i + 1; j < nP; ++j)
        if (recog->phraseSpeakers[j]->antiData == before) recog->phraseSpeakers[j]->antiData = nullptr;
      antiData_destroy(before);
    }
    recog->phraseSpeakers[i]->antiData = shared;
    recog->phraseSpeakers[i]->numAnti = 1;
  }
  Speaker_destroy(speaker);
  recog->speaker = nullptr;
  return 1;
}

}  // namespace

KVR_API int kvrSpeakerCreateFromFile(kvrSession_t* session, kvrRecog_t* recog, uint16_t maxRecordings,
                                     const char* path) {
  if (!session) return 0;
  if (!recog) return fail(session, nullptr, create::kNoRecog);
  if (recog->speaker) return fail(session, nullptr, create::kHasSpeaker);
  if (!recog->modelInfo) return fail(session, nullptr, create::kNoInfo);
  if (!path) return fail(session, nullptr, create::kNoName);
  ObjListNode* list = kvrObjRead(session, path);
  if (!list) return fail(session, nullptr, create::kNoFile);
  if (recog->initMode != RECOG_KEEP_WAVE_WORD_PHONEME) return fail(session, list, create::kKeepWave);
  if (!kvrSpeakerInit(session, recog, kAntiSubject, maxRecordings)) return objListDestroy(session, list), 0;
  if (!installSpeakerRecords(session, recog, recog->speaker, list)) return 0;
  if (recog->modelInfo->numPhrases == 0 || !recog->phraseSpeakers) return 1;
  return spreadOverPhrases(session, recog);
}
