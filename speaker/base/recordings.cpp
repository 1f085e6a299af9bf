#include "speaker/base/recordings.h"

#include <cstring>

#include "core/heap.h"
#include "platform/platform.h"
#include "speaker/base/speaker_free.h"

namespace kvr {
namespace {

constexpr std::uint16_t kNoCategory = 65535;  // frame outside every segment

void logInfo(const char* text) { plat_logPrint(kLogInfo, kLogTag, "%s", text); }

const speaker_modlist1* segmentList(const speaker_speaker6* s) {
  return s && s->modList && s->numModLists > 0 ? s->modList : nullptr;
}

std::int32_t now32() { return static_cast<std::int32_t>(plat_time()); }

std::uint16_t findOrLog(const speaker_speaker6* s, std::uint16_t subjectId) {
  const std::uint16_t idx = Speaker_findSubjectIdx(s, subjectId);
  if (idx == kNoSubject)
    plat_logPrint(kLogInfo, kLogTag, "Error: subject ID %d not found in speaker object\n", subjectId);
  return idx;
}

// Replaces the object's segment list by `list` (owned from here on).
void setSegmentList(speaker_speaker6* s, speaker_modlist1* list) {
  Speaker_resetBuffers(s);
  s->modList = list;
  s->numModLists = 1;
}

speaker_modlist1* newSegmentList(std::uint32_t count) {
  auto* list = DBNew<speaker_modlist1>();
  list->numSegments = count;
  list->segBegin = DBDupArray<std::uint16_t>(nullptr, count);
  list->segEnd = DBDupArray<std::uint16_t>(nullptr, count);
  list->segCat = DBDupArray<std::uint16_t>(nullptr, count);
  list->segScore = DBDupArray<float>(nullptr, count);
  return list;
}

}  // namespace

void fillRecording(speaker_speakerVecShort1& rec, std::uint32_t frames, std::uint16_t featDim,
                   const std::int16_t* const* rows, const std::uint16_t* categories) {
  const std::uint64_t width = std::uint64_t{featDim} + 1;
  DBFreeAndNull(rec.values);
  rec.numValues = static_cast<std::uint32_t>(frames * width);
  rec.values = DBDupArray<std::int16_t>(nullptr, frames * width);
  for (std::uint64_t t = 0; t < frames; ++t) {
    std::int16_t* row = rec.values + t * width;
    row[0] = static_cast<std::int16_t>(categories[t]);
    std::memcpy(row + 1, rows[t], featDim * sizeof(std::int16_t));
  }
}

std::int16_t** Speaker_linearizeData(const speaker_speaker6* s, std::uint16_t* frames, std::uint16_t* featDim) {
  const speaker_modlist1* list = segmentList(s);
  if (!list) {
    logInfo("Error: called Speaker_linearizeData() with NULL mod list\n");
    return nullptr;
  }
  if (frames) *frames = 0;
  if (featDim) *featDim = 0;
  if (list->numSegments == 0 || !list->segBegin || !list->segEnd) return nullptr;
  const std::uint16_t wrdBegin = list->segBegin[0];
  const std::uint16_t wrdEnd = list->segEnd[list->numSegments - 1];
  const std::uint16_t n = static_cast<std::uint16_t>(wrdEnd - wrdBegin);
  if (n == 0) return nullptr;

  // eFrame is the row after the phrase's last frame, bFrame its first row.
  const std::int64_t L = s->featBufLen;
  std::int64_t eFrame = std::int64_t{s->featStopIdx} - s->delay + 1;
  if (eFrame < 0) eFrame += L;
  std::int64_t bFrame = eFrame - n;
  if (bFrame < 0) bFrame += L;

  const std::uint16_t dim = s->featDim;
  auto** rows = DBAllocArray<std::int16_t*>(n);
  std::int16_t* block = DBAllocArray<std::int16_t>(std::uint64_t{n} * dim);
  for (std::uint32_t i = 0; i < n; ++i) rows[i] = block + std::uint64_t{i} * dim;

  // The walk stays inside the ring and inside the n rows: a phrase longer than
  // the buffer, or a newest row or delay that puts the phrase's end outside it
  // (an object that never saw a frame, or one read from a damaged file),
  // copies nothing and fails the count check below.
  std::uint32_t copied = 0;
  std::int64_t idx = bFrame;
  const bool inRing = s->featRows && n <= L && eFrame >= 0 && eFrame <= L && bFrame >= 0 && bFrame < L;
  if (inRing && bFrame != eFrame) {
    if (eFrame != 0) {
      while (idx != eFrame && copied < n) {
        if (idx >= L) idx = 0;
        std::memcpy(rows[copied++], s->featRows[idx], dim * sizeof(std::int16_t));
        ++idx;
      }
    } else {
      for (; idx < L && copied < n; ++idx) std::memcpy(rows[copied++], s->featRows[idx], dim * sizeof(std::int16_t));
    }
  }
  if (copied != n) {
    plat_logPrint(kLogInfo, kLogTag, "Error! %d not equal to %d", static_cast<int>(copied), n);
    plat_logPrint(kLogInfo, kLogTag, "Error! %d not equal to %d\n", static_cast<int>(copied), n);
    plat_logPrint(kLogInfo, kLogTag, "wrdBegin = %d, wrdEnd = %d\n", wrdBegin, wrdEnd);
    plat_logPrint(kLogInfo, kLogTag, "delay = %d\n", s->delay);
    plat_logPrint(kLogInfo, kLogTag, "featStopIdx = %d\n", s->featStopIdx);
    plat_logPrint(kLogInfo, kLogTag, "featBufLen = %d\n", static_cast<int>(s->featBufLen));
    plat_logPrint(kLogInfo, kLogTag, "bFrame = %d, eFrame = %d\n", static_cast<int>(bFrame), static_cast<int>(eFrame));
    plat_logPrint(kLogInfo, kLogTag, "bIdx = %d cIdx = %d\n", static_cast<int>(copied), static_cast<int>(idx));
    Speaker_freeLinearData(rows);
    return nullptr;
  }
  if (frames) *frames = n;
  if (featDim) *featDim = dim;
  return rows;
}

void Speaker_freeLinearData(std::int16_t** rows) {
  if (!rows) return;
  DBFree(rows[0]);
  DBFree(rows);
}

std::uint16_t* Speaker_frameCategories(const speaker_speaker6* s, std::uint16_t frames) {
  const speaker_modlist1* list = segmentList(s);
  if (!list) {
    logInfo("Error: called Speaker_linearizeData() with NULL mod list\n");
    return nullptr;
  }
  auto* cats = DBAllocArray<std::uint16_t>(frames);
  for (std::uint32_t i = 0; i < frames; ++i) cats[i] = kNoCategory;
  if (list->numSegments == 0 || !list->segBegin || !list->segEnd || !list->segCat) return cats;
  const std::int32_t wrdBegin = list->segBegin[0];
  std::uint32_t seg = 0;
  // One segment step per frame at most, as the list is walked in step with the frames.
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (static_cast<std::int32_t>(i) >= list->segEnd[seg] - wrdBegin && ++seg >= list->numSegments) break;
    cats[i] = list->segCat[seg];
  }
  return cats;
}

std::int32_t getFileIndex(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                          std::int16_t force) {
  speaker_spkrSubject2& sub = subjects[subjectIdx];
  const std::int32_t now = now32();
  if (sub.numFiles < sub.maxFiles && sub.numFiles < static_cast<std::uint32_t>(INT32_MAX)) {
    const std::uint32_t slot = sub.numFiles;
    sub.recordings = static_cast<speaker_speakerVecShort1*>(
        DBRealloc(sub.recordings, (std::uint64_t{slot} + 1) * sizeof(speaker_speakerVecShort1)));
    sub.recordings[slot] = speaker_speakerVecShort1{};
    sub.recordings[slot].score = score;
    sub.recordings[slot].timestamp = now;
    sub.numFiles = slot + 1;
    return static_cast<std::int32_t>(slot);
  }
  // The worst slot: the lowest score, the earliest claim among equals. The
  // first slot starts the comparison, so that slots scored 32767 and claimed
  // in this very second are candidates too: a full set of slots always has a
  // worst one, and whether a store is declined does not hang on the clock.
  std::int32_t worst = -1;
  std::int16_t barScore = 32767;
  std::int32_t barTime = now;
  const std::uint32_t held = sub.recordings ? sub.numFiles : 0;
  for (std::uint32_t k = 0; k < held && k < static_cast<std::uint32_t>(INT32_MAX); ++k) {
    const speaker_speakerVecShort1& rec = sub.recordings[k];
    if (worst < 0 || rec.score < barScore || (rec.score == barScore && rec.timestamp < barTime)) {
      worst = static_cast<std::int32_t>(k);
      barScore = rec.score;
      barTime = rec.timestamp;
    }
  }
  if (worst < 0) {
    plat_logPrint(kLogInfo, kLogTag, "Error: worst score index not found, but numFiles = %d\n",
                  static_cast<int>(sub.numFiles));
    return kSlotError;
  }
  if (!force && barScore >= score) return kSlotDeclined;
  sub.recordings[worst].score = score;
  sub.recordings[worst].timestamp = now;
  return worst;
}

int Speaker_storeLastRecording(speaker_speaker6* s, std::uint16_t subjectId, std::int16_t score, std::int16_t force) {
  if (!s) {
    logInfo("Error: Speaker_storeLastRecording called with NULL spkr object\n");
    return 0;
  }
  const std::uint16_t idx = findOrLog(s, subjectId);
  if (idx == kNoSubject) return 0;
  const std::int32_t slot = getFileIndex(s->subjects, idx, score, force);
  if (slot == kSlotDeclined) return 1;
  if (slot < 0) return 0;
  if (!segmentList(s)) {
    logInfo("Error: no recognition result found\n");
    return 0;
  }
  speaker_speakerVecShort1& rec = s->subjects[idx].recordings[slot];
  std::uint16_t n = 0, dim = 0;
  std::int16_t** rows = Speaker_linearizeData(s, &n, &dim);
  if (!rows) {
    DBFreeAndNull(rec.values);
    rec.numValues = 0;
    return 1;
  }
  std::uint16_t* cats = Speaker_frameCategories(s, n);
  fillRecording(rec, n, dim, rows, cats);
  DBFree(cats);
  Speaker_freeLinearData(rows);
  return 1;
}

int Speaker_saveLastRecording(speaker_speaker6* s, std::uint16_t subjectId, std::uint32_t frames,
                              std::uint16_t featDim, const std::int16_t* const* rows, const std::uint16_t* categories,
                              std::int16_t score, std::int16_t force) {
  if (!s) {
    logInfo("Error: Speaker_saveLastRecording called with NULL spkr object\n");
    return 0;
  }
  const std::uint16_t idx = findOrLog(s, subjectId);
  if (idx == kNoSubject) return 0;
  // Checked before a slot is claimed, so a refused call changes nothing.
  if (frames > 0 && (!rows || !categories)) {
    logInfo("Error: Speaker_saveLastRecording called without frames\n");
    return 0;
  }
  if (std::uint64_t{frames} * (std::uint64_t{featDim} + 1) > UINT32_MAX) {
    plat_logPrint(kLogInfo, kLogTag, "Error: recording of %u frames is too long\n", frames);
    return 0;
  }
  const std::int32_t slot = getFileIndex(s->subjects, idx, score, force);
  if (slot == kSlotDeclined) return 1;
  if (slot < 0) return 0;
  fillRecording(s->subjects[idx].recordings[slot], frames, featDim, rows, categories);
  return 1;
}

int Speaker_copyTrainingDataToFeatBuf(speaker_speaker6* s, std::uint16_t subjectId, std::int16_t recording) {
  if (!s) {
    logInfo("Error: called Speaker_copyTrainingDataToFeatBuf with NULL spkr\n");
    return 0;
  }
  const std::uint16_t idx = findOrLog(s, subjectId);
  if (idx == kNoSubject) return 0;
  const speaker_spkrSubject2& sub = s->subjects[idx];
  if (recording < 0 || static_cast<std::uint32_t>(recording) >= sub.numFiles || !sub.recordings) {
    plat_logPrint(kLogInfo, kLogTag, "Error: recording %d not found for subject ID %d\n", recording, subjectId);
    return 0;
  }
  const speaker_speakerVecShort1& rec = sub.recordings[recording];
  const std::uint32_t width = std::uint32_t{s->featDim} + 1;
  const std::uint32_t n = rec.values ? rec.numValues / width : 0;
  if (n == 0) {
    plat_logPrint(kLogInfo, kLogTag, "Error: recording %d of subject ID %d holds no frames\n", recording, subjectId);
    return 0;
  }
  if (n > s->featBufLen || !s->featRows) {
    plat_logPrint(kLogInfo, kLogTag, "Error: number of frames %u > buffer length %u\n", n, s->featBufLen);
    return 0;
  }
  s->featHeadIdx = 0;
  s->delay = 0;
  s->featStopIdx = static_cast<std::uint16_t>(n - 1);

  // A segment per run of equal categories.
  std::uint32_t runs = 1;
  for (std::uint32_t t = 1; t < n; ++t)
    if (rec.values[t * width] != rec.values[(t - 1) * width]) ++runs;
  speaker_modlist1* list = newSegmentList(runs);
  std::uint32_t seg = 0, begin = 0;
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::int16_t* row = rec.values + std::uint64_t{t} * width;
    if (t > 0 && row[0] != row[-static_cast<std::int64_t>(width)]) {
      list->segBegin[seg] = static_cast<std::uint16_t>(begin);
      list->segEnd[seg] = static_cast<std::uint16_t>(t);
      list->segCat[seg] = static_cast<std::uint16_t>(row[-static_cast<std::int64_t>(width)]);
      ++seg;
      begin = t;
    }
    std::memcpy(s->featRows[t], row + 1, s->featDim * sizeof(std::int16_t));
  }
  list->segBegin[seg] = static_cast<std::uint16_t>(begin);
  list->segEnd[seg] = static_cast<std::uint16_t>(n);
  list->segCat[seg] = static_cast<std::uint16_t>(rec.values[std::uint64_t{n - 1} * width]);
  setSegmentList(s, list);
  return 1;
}

int featBuf_appendFrames(speaker_speaker6* s, const speaker_modlist1* segments, const std::int16_t* const* rows,
                         std::uint32_t frames, std::uint16_t featDim) {
  if (!s) {
    logInfo("Error: featBuf_appendFrames called with NULL spkr object\n");
    return 0;
  }
  if (!segments) {
    logInfo("Error: featBuf_appendFrames called with NULL segment list\n");
    return 0;
  }
  const std::uint32_t count = segments->numSegments;
  speaker_modlist1* copy = newSegmentList(count);
  if (count > 0) {
    if (segments->segBegin) std::memcpy(copy->segBegin, segments->segBegin, count * sizeof(std::uint16_t));
    if (segments->segEnd) std::memcpy(copy->segEnd, segments->segEnd, count * sizeof(std::uint16_t));
    if (segments->segCat) std::memcpy(copy->segCat, segments->segCat, count * sizeof(std::uint16_t));
    if (segments->segScore) std::memcpy(copy->segScore, segments->segScore, count * sizeof(float));
  }
  setSegmentList(s, copy);

  if (featDim != s->featDim) {
    plat_logPrint(kLogInfo, kLogTag, "Error: feature dimension %d not the same as expected value %d\n", featDim,
                  s->featDim);
    return 0;
  }
  if (frames > s->featBufLen) {
    plat_logPrint(kLogInfo, kLogTag, "Error: number of frames %u > buffer length %u\n", frames, s->featBufLen);
    return 0;
  }
  if (frames == 0 || !rows) {
    logInfo("Error: featBuf_appendFrames called with no frames\n");
    return 0;
  }
  // A fresh zeroed buffer, so that rows past the given frames hold nothing old.
  const std::uint64_t values = std::uint64_t{s->featBufLen} * s->featDim;
  DBFreeAndNull(s->featBuf);
  DBFreeAndNull(s->featRows);
  s->featBuf = DBAllocArray<std::int16_t>(values);
  s->featRows = DBAllocArray<std::int16_t*>(s->featBufLen);
  for (std::uint32_t i = 0; i < s->featBufLen; ++i) s->featRows[i] = s->featBuf + std::uint64_t{i} * s->featDim;
  s->featBufValues = static_cast<std::uint32_t>(values);
  s->featHeadIdx = 0;
  s->featStopIdx = static_cast<std::uint16_t>(frames - 1);
  s->delay = 0;
  for (std::uint32_t t = 0; t < frames; ++t)
    std::memcpy(s->featRows[t], rows[t], s->featDim * sizeof(std::int16_t));
  return 1;
}

}  // namespace kvr
