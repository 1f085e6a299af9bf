#include "speaker/speaker_copy.h"

#include <cstring>

#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/antidata.h"
#include "speaker/base/speaker_free.h"
#include "speaker/enroll_store.h"
#include "speaker/featdb.h"
#include "speaker/gender.h"

namespace kvr {
namespace {

// A copy of n values, or nothing when the source has none.
template <class T>
T* dupOrNull(const T* src, std::uint64_t n) {
  return src && n ? DBDupArray(src, n) : nullptr;
}

// Moves a freshly copied record into an array slot and frees its shell.
template <class S>
bool placeCopy(S* slot, S* copy) {
  if (!copy) return false;
  std::memcpy(slot, copy, sizeof(S));
  DBFree(copy);
  return true;
}

speaker_speakerAntiData2* antiCopy(const speaker_speakerAntiData2* a) { return antiData_copy(a); }
speaker_speakerAntiData2* antiCopy(const speaker_speakerAntiData3* a) { return antiData3_toAntiData2(a); }

// Copies `count` records with `copy` into a new array; false when one fails
// (the slots copied so far stay in the array for the caller's destroy).
template <class S, class Src, class Copy>
bool copyArray(S** out, const Src* src, std::uint32_t count, Copy copy) {
  if (!src || count == 0) return true;
  *out = DBAllocArray<S>(count);
  for (std::uint32_t i = 0; i < count; ++i)
    if (!placeCopy(&(*out)[i], copy(&src[i]))) return false;
  return true;
}

// Counts of a part's array follow only what was copied, so that a failed
// copy leaves a record its destroy can walk.
template <class Src>
speaker_speaker6* buildSpeaker(const Src* s, const char* caller) {
  auto* d = DBNew<speaker_speaker6>();
  d->featDim = s->featDim;
  d->featBufLen = s->featBufLen;
  d->featBufValues = s->featBufValues;
  d->featBufShape[0] = s->featBufShape[0];
  d->featBufShape[1] = s->featBufShape[1];
  if (s->featBuf && s->featBufValues) d->featBuf = DBDupArray(s->featBuf, s->featBufValues);
  // Rows only over a ring that holds them all.
  const std::uint64_t rows = d->featBufShape[0], width = d->featBufShape[1];
  if (s->featRows && rows && d->featBuf && rows * width <= d->featBufValues) {
    d->featRows = DBAllocArray<std::int16_t*>(rows);
    for (std::uint64_t i = 0; i < rows; ++i) d->featRows[i] = d->featBuf + i * width;
  }
  d->featHeadIdx = s->featHeadIdx;
  d->featStopIdx = s->featStopIdx;
  d->delay = s->delay;
  d->numModLists = s->numModLists;
  if (s->modList && s->numModLists) {
    d->modList = DBAllocArray<speaker_modlist1>(s->numModLists);
    for (std::uint32_t i = 0; i < s->numModLists; ++i) {
      const speaker_modlist1& from = s->modList[i];
      speaker_modlist1& to = d->modList[i];
      to.numSegments = from.numSegments;
      to.segBegin = dupOrNull(from.segBegin, from.numSegments);
      to.segEnd = dupOrNull(from.segEnd, from.numSegments);
      to.segCat = dupOrNull(from.segCat, from.numSegments);
      to.segScore = dupOrNull(from.segScore, from.numSegments);
    }
  }
  d->bufferFrames = s->bufferFrames;
  d->keepResult = s->keepResult;
  d->maxRecordings = s->maxRecordings;
  d->numSubjects = s->numSubjects;
  d->numAnti = s->numAnti;
  d->numGender = s->numGender;
  d->numFeatDB = s->numFeatDB;
  const char* failed = nullptr;
  if (!copyArray(&d->subjects, s->subjects, s->numSubjects, spkrSubject_copy))
    failed = "subject";
  else if (!copyArray(&d->antiData, s->antiData, s->numAnti, [](const auto* a) { return antiCopy(a); }))
    failed = "anti-speaker data";
  else if (!copyArray(&d->genderModel, s->genderModel, s->numGender, sfa_copy))
    failed = "gender model";
  else if (!copyArray(&d->featDB, s->featDB, s->numFeatDB, featsDB_copy))
    failed = "feature database";
  if (!failed) return d;
  plat_logPrint(kLogInfo, kLogTag, "Error: %s could not copy the %s\n", caller, failed);
  // The schema's free walks arrays by their counts: keep only what is there.
  if (!d->subjects) d->numSubjects = 0;
  if (!d->antiData) d->numAnti = 0;
  if (!d->genderModel) d->numGender = 0;
  if (!d->featDB) d->numFeatDB = 0;
  Speaker_destroy(d);
  return nullptr;
}

}  // namespace

speaker_speaker6* Speaker_copy(const speaker_speaker6* speaker) {
  return speaker ? buildSpeaker(speaker, "Speaker_copy") : nullptr;
}

speaker_speaker6* Speaker_fromSpeaker5(const speaker_speaker5* speaker) {
  return speaker ? buildSpeaker(speaker, "Speaker_fromSpeaker5") : nullptr;
}

int segCache_fromAlignTrace(const alignTrace* alignment, speaker_segCache1* segments) {
  if (!alignment || !segments || alignment->count == 0) return 0;
  DBFreeAndNull(segments->segBegin);
  DBFreeAndNull(segments->segEnd);
  DBFreeAndNull(segments->segCat);
  segments->numSegments = alignment->count;
  segments->segBegin = DBDupArray(alignment->startFrame, alignment->count);
  segments->segEnd = DBDupArray(alignment->endFrame, alignment->count);
  segments->segCat = DBDupArray(alignment->labelIndex, alignment->count);
  return 1;
}

}  // namespace kvr
