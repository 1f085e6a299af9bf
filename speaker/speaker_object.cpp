/*
 * Creates the speaker object, a circular buffer of feature frames plus a contiguous array of
 * subjects, and keeps that array in step with numSubjects. Speaker_create checks its arguments,
 * writes the dimensions into the object, lets Obj_alloc build the arrays and fills the first
 * subject. The other calls look a subject up by ID through Speaker_findSubjectIdx, where
 * kNoSubject means absent. Adding and removing resize the array, so pointers and indexes into it
 * must not be kept across them.
 */
#include "speaker/speaker_object.h"

#include <cstring>

#include "core/fixed.h"
#include "core/heap.h"
#include "core/objects.h"
#include "platform/platform.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

// Value-initialises the whole slot first, so leftover contents of a newly grown slot are gone. It
// frees nothing: call it on a slot that owns no memory.
void setSubjectDefaults(speaker_spkrSubject2& sub, std::uint16_t subjectId, std::uint32_t maxFiles) {
  sub = speaker_spkrSubject2{};
  sub.subjectId = subjectId;
  sub.maxFiles = maxFiles;
  sub.noiseAmplitude = kSubjectNoiseAmplitude;
  sub.samplesPerClass = kSubjectSamplesPerClass;
  sub.learningRate = kSubjectLearningRate;
  sub.decay = kSubjectDecay;
  sub.epochs = kSubjectEpochs;
}

}  // namespace

speaker_speaker6* Speaker_create(std::uint16_t subjectId, std::uint32_t maxRecordings, std::uint32_t numStates,
                                 std::int16_t frameSize, std::int16_t featDim) {
  // frameSize is a divisor below, so 0 has to stop here.
  if (numStates == 0 || frameSize < 1) {
    plat_logPrint(kLogInfo, kLogTag, "Error in Speaker_create(): numStates = %u, frameSize = %d\n", numStates,
                  frameSize);
    return nullptr;
  }
  if (featDim < 1) {
    plat_logPrint(kLogInfo, kLogTag, "Error in Speaker_create(): featDim = %d\n", featDim);
    return nullptr;
  }
  if (subjectId == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID of %d is not allowed\n", subjectId);
    return nullptr;
  }
  // Enough frames for the longest phrase the search can hold: 200 ms per state.
  const std::uint32_t length = satTrunc<std::uint32_t>(static_cast<double>(numStates) * 200.0 / frameSize + 0.5);
  // With 500 states and 15 ms frames, 100000 / 15 + 0.5 truncates to 6667 frames. At 15 ms, 4915
  // states give 65533 and pass; 4916 give 65547 and are refused. The limit also lets length fit
  // the 16 bits of featStopIdx.
  if (length > kMaxFeatBufLen) {
    plat_logPrint(kLogInfo, kLogTag, "Error: circular buffer too long at %u frames (max is %d)\n", length,
                  static_cast<int>(kMaxFeatBufLen));
    return nullptr;
  }
  auto* s = DBNew<speaker_speaker6>();
  // Dimensions and numSubjects are set ahead of Obj_alloc, which gets the object but none of these
  // lengths as arguments.
  s->featDim = static_cast<std::uint16_t>(featDim);
  s->featBufLen = length;
  s->featBufValues = length * s->featDim;
  s->featBufShape[0] = length;
  s->featBufShape[1] = s->featDim;
  s->featHeadIdx = 65535;
  s->featStopIdx = static_cast<std::uint16_t>(length);
  s->bufferFrames = 1;
  s->keepResult = 1;
  s->maxRecordings = maxRecordings;
  s->numSubjects = 1;
  // The buffer, its row table and the subject array, all zeroed.
  if (!Obj_alloc(nullptr, &typeEntryOf<speaker_speaker6>(), s, 1)) {
    Obj_delete(nullptr, s);
    return nullptr;
  }
  setSubjectDefaults(s->subjects[0], subjectId, maxRecordings);
  return s;
}

int Speaker_addSubject(speaker_speaker6* s, std::uint16_t subjectId) {
  if (!s) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_addSubject called with NULL speaker object\n");
    return 0;
  }
  // 65535 is the "absent" mark of subject lookups; an object read back with it is refused.
  if (subjectId == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID of %d is not allowed\n", subjectId);
    return 0;
  }
  if (Speaker_findSubjectIdx(s, subjectId) != kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d already exists in speaker object\n", subjectId);
    return 0;
  }
  // IDs are unique and never 65535, so the count stays within its 16 bits.
  const std::uint32_t n = s->subjects ? s->numSubjects : 0;
  // With two subjects n is 2: slots 0 and 1 keep their contents and slot 2 is new. Without an
  // array n is 0, whatever numSubjects says.
  s->subjects = static_cast<speaker_spkrSubject2*>(
      DBRealloc(s->subjects, (std::uint64_t{n} + 1) * sizeof(speaker_spkrSubject2)));
  setSubjectDefaults(s->subjects[n], subjectId, s->maxRecordings);
  s->numSubjects = static_cast<std::uint16_t>(n + 1);
  return 1;
}

int Speaker_reset(speaker_speaker6* s, std::uint16_t subjectId) {
  if (!s) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_reset called with NULL speaker object\n");
    return 0;
  }
  if (Speaker_findSubjectIdx(s, subjectId) == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
    return 0;
  }
  if (!freeSubjectMemory(s, subjectId)) {
    plat_logPrint(kLogInfo, kLogTag, "Error freeing subject memory\n");
    return 0;
  }
  return 1;
}

int Speaker_IDlist(const speaker_speaker6* s, std::uint16_t subjectId, std::uint16_t** ids, std::uint16_t* count) {
  // Cleared first, so each early return leaves the outputs defined. The list is filled even when
  // subjectId is not in it; the return value answers that separately.
  if (ids) *ids = nullptr;
  if (count) *count = 0;
  if (!s) {
    plat_logPrint(kLogInfo, kLogTag, "Warning: Speaker_IDlist called with NULL speaker object\n");
    return 0;
  }
  if (!s->subjects || s->numSubjects == 0) return 0;
  if (ids) {
    *ids = DBAllocArray<std::uint16_t>(s->numSubjects);
    for (std::uint32_t i = 0; i < s->numSubjects; ++i) (*ids)[i] = s->subjects[i].subjectId;
  }
  if (count) *count = s->numSubjects;
  return Speaker_findSubjectIdx(s, subjectId) != kNoSubject ? 1 : 0;
}

int Speaker_removeSubject(speaker_speaker6* s, std::uint16_t subjectId) {
  if (!s) {
    plat_logPrint(kLogInfo, kLogTag, "Error: Speaker_removeSubject called with NULL speaker object\n");
    return 0;
  }
  if (!s->subjects || s->numSubjects == 0) return 1;
  const std::uint16_t idx = Speaker_findSubjectIdx(s, subjectId);
  if (idx == kNoSubject) {
    plat_logPrint(kLogInfo, kLogTag, "Warning: subject ID %d not found in speaker object\n", subjectId);
    return 1;
  }
  // Must come before the move, which overwrites this slot and with it the pointers to the
  // subject's data.
  freeSubjectMemory(s, subjectId);
  const std::uint32_t later = s->numSubjects - 1u - idx;
  // Source and target overlap, hence memmove. Removing index 1 of 5 moves 3 slots down; removing
  // the last moves none. Ownership of each moved subject's data travels with its pointers.
  std::memmove(&s->subjects[idx], &s->subjects[idx + 1], later * sizeof(speaker_spkrSubject2));
  s->numSubjects = static_cast<std::uint16_t>(s->numSubjects - 1);
  if (s->numSubjects == 0)
    DBFreeAndNull(s->subjects);
  else
    s->subjects = static_cast<speaker_spkrSubject2*>(
        DBRealloc(s->subjects, std::uint64_t{s->numSubjects} * sizeof(speaker_spkrSubject2)));
  return 1;
}

}  // namespace kvr
