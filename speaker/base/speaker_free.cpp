#include "speaker/base/speaker_free.h"

#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"

namespace kvr {
namespace {

// What freeSubjectMemory releases are exactly the subject's pointer fields;
// the counts that describe them are cleared so the record stays consistent.
void releaseSubject(speaker_spkrSubject2& subject) {
  Obj_freeFields(nullptr, &typeEntryOf<speaker_spkrSubject2>(), &subject);
  subject.numFiles = 0;
  subject.numNets = 0;
  subject.adapted = 0;
  subject.featMaskLen = 0;
  subject.numIgnoredCats = 0;
  subject.numUbm = 0;
}

}  // namespace

std::uint16_t Speaker_findSubjectIdx(const speaker_speaker6* speaker, std::uint16_t subjectId) {
  if (!speaker) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_findSubjectIdx called with NULL speaker object\n");
    return kNoSubject;
  }
  if (!speaker->subjects) return kNoSubject;
  // Index 65535 is the "absent" mark, so a real index stops below it.
  for (std::uint32_t i = 0; i < speaker->numSubjects && i < kNoSubject; ++i)
    if (speaker->subjects[i].subjectId == subjectId) return static_cast<std::uint16_t>(i);
  return kNoSubject;
}

int freeSubjectMemory(speaker_speaker6* speaker, std::uint16_t subjectId) {
  if (!speaker) {
    plat_logPrint(kLogInfo, kLogTag, "Error: freeSubjectMemory called with NULL speaker object\n");
    return 0;
  }
  if (!speaker->subjects) {
    plat_logPrint(kLogInfo, kLogTag, "Error: freeSubjectMemory called with NULL subject object\n");
    return 0;
  }
  const std::uint16_t idx = Speaker_findSubjectIdx(speaker, subjectId);
  if (idx == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
    return 0;
  }
  releaseSubject(speaker->subjects[idx]);
  return 1;
}

int Speaker_destroy(speaker_speaker6* speaker) {
  if (!speaker) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_destroy called with NULL speaker object\n");
    return 0;
  }
  // Subjects go by position, last first: a file with two subjects of one ID
  // must not leave the second one's data behind.
  if (speaker->subjects)
    for (std::uint32_t i = speaker->numSubjects; i > 0; --i) releaseSubject(speaker->subjects[i - 1]);
  Obj_delete(nullptr, speaker);
  return 1;
}

int Speaker_resetBuffers(speaker_speaker6* speaker) {
  if (!speaker) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_resetBuffers called with NULL speaker object\n");
    return 0;
  }
  if (speaker->modList) {
    for (std::uint32_t i = 0; i < speaker->numModLists; ++i)
      Obj_freeFields(nullptr, &typeEntryOf<speaker_modlist1>(), &speaker->modList[i]);
    DBFreeAndNull(speaker->modList);
  }
  speaker->numModLists = 0;
  return 1;
}

void modlist_destroy(speaker_modlist1* list) { Obj_delete(nullptr, list); }

void cnnC_destroy(nn_cnnC* net) { Obj_delete(nullptr, net); }

void nnC_destroy(nn_nnC* net) { Obj_delete(nullptr, net); }

void antiData_destroy(speaker_speakerAntiData2* anti) { Obj_delete(nullptr, anti); }

int Speaker_destroyFeatDB(speaker_speakerFeatsDB1* db) {
  if (!db) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_destroyFeatDB called with NULL object\n");
    return 0;
  }
  Obj_delete(nullptr, db);
  return 1;
}

void sfa_destroy(speaker_sfa1* model) { Obj_delete(nullptr, model); }

}  // namespace kvr
