// Gender-model and anti-speaker files: container files whose first record is
// the model. Files come from outside, so each record is validated before it is
// installed; a refused file leaves the speaker object as the call documents.
#include <cstring>

#include "acoustic/names.h"
#include "core/container.h"
#include "core/registry.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_check.h"
#include "speaker/base/speaker_free.h"
#include "speaker/gender.h"

using namespace kvr;

namespace {

namespace text {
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
  speaker_speaker6* speaker = recog ? recog->speaker : nullptr;
  // Every refusal leaves the speaker object without anti-speaker data.
  const auto refuse = [&](ObjListNode* list, const char* message, const char* detail = nullptr) {
    dropAntiData(speaker);
    return fail(session, list, message, detail);
  };
  if (!path) return refuse(nullptr, text::kAntiNoName);
  ObjListNode* list = kvrObjRead(session, path);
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
