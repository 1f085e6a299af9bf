// The utterance side of the speaker object: cutting the spotted phrase out of
// the circular frame buffer, labelling its frames from the segment list,
// choosing a subject's recording slot and storing an utterance in it, and
// putting frames back into the buffer for replay. The recogniser stores the
// recordings of run-time adaptation through Speaker_storeLastRecording, so
// this lives below the recogniser.
//
// The buffer holds featBufLen rows of featDim values; featStopIdx is the
// newest row written and `delay` the frames between the phrase's end and it.
// The segment list gives the phrase's segments in frames relative to its first
// frame. A recording is frames x (featDim + 1) values: the frame's category,
// then its features.
//
// Failures are logged at information level with the tag "ZUZER".
#pragma once

#include <cstdint>

#include "core/heap.h"
#include "core/owned.h"
#include "core/records.h"

namespace kvr {

// Slot results of getFileIndex besides a slot index.
inline constexpr std::int32_t kSlotDeclined = -2;  // score not high enough to replace the worst slot
inline constexpr std::int32_t kSlotError = -3;

// The spotted phrase as a new linear utterance: an array of *frames row
// pointers into one zeroed block of frames x featDim values (free it with
// Speaker_freeLinearData). NULL without a segment list (logged), for a phrase
// of 0 frames (silently), and when the phrase cannot be cut from the buffer
// (logged: the rows it could copy differ from its length; a phrase as long as
// the buffer or longer, or a buffer position outside the ring, copies none).
// Both outputs are 0 unless rows are returned.
std::int16_t** Speaker_linearizeData(const speaker_speaker6* speaker, std::uint16_t* frames,
                                     std::uint16_t* featDim);
// Frees a linear utterance (its block, then the row array); NULL is ignored.
void Speaker_freeLinearData(std::int16_t** rows);

// One category per frame of the phrase (65535 where no segment covers the
// frame), as a new array of `frames` values; NULL without a segment list.
std::uint16_t* Speaker_frameCategories(const speaker_speaker6* speaker, std::uint16_t frames);

// The recording slot a new utterance of subject `subjectIdx` takes: a new
// empty slot while fewer than maxFiles are held, else the lowest-scored slot
// (the earliest claimed on ties) when forced or when `score` beats it. The
// slot claimed gets the score and the current time; its frames stay until
// the caller replaces them. kSlotDeclined, or kSlotError (logged) when the
// subject holds no slot at all.
std::int32_t getFileIndex(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                          std::int16_t force);

// Replaces a slot's frames by `frames` rows of (category, featDim values).
void fillRecording(speaker_speakerVecShort1& rec, std::uint32_t frames, std::uint16_t featDim,
                   const std::int16_t* const* rows, const std::uint16_t* categories);

// Stores the spotted phrase (buffer and segment list) as a recording of the
// subject. 1 when stored or declined; 0 (logged) for a NULL speaker, an
// unknown subject, no free or replaceable slot, or no segment list. A phrase
// that cannot be cut leaves an empty recording in the slot.
int Speaker_storeLastRecording(speaker_speaker6* speaker, std::uint16_t subjectId, std::int16_t score,
                               std::int16_t force);

// Stores `frames` rows of `featDim` values with one category per frame as a
// recording of the subject. 1 when stored or declined, 0 (logged) on error;
// also 0 when frames are given without rows or categories, or when the
// recording would need more than 2^32 - 1 values.
int Speaker_saveLastRecording(speaker_speaker6* speaker, std::uint16_t subjectId, std::uint32_t frames,
                              std::uint16_t featDim, const std::int16_t* const* rows, const std::uint16_t* categories,
                              std::int16_t score, std::int16_t force);

// Replays recording `recording` of the subject into the buffer (rows 0 on,
// delay 0) and rebuilds the segment list from its categories, so that the
// phrase can be cut again. 0 (logged) for a NULL speaker, an unknown subject,
// a recording index outside the subject's recordings, an empty recording, or
// one longer than the buffer.
int Speaker_copyTrainingDataToFeatBuf(speaker_speaker6* speaker, std::uint16_t subjectId, std::int16_t recording);

// Loads `frames` rows of `featDim` values into a fresh zeroed buffer (rows 0
// on, delay 0) with a copy of `segments` as the segment list. The segment list
// is replaced before the frames are checked: a featDim other than the
// object's, no frames, or more frames than the buffer holds give 0 (logged)
// with the new list in place.
int featBuf_appendFrames(speaker_speaker6* speaker, const speaker_modlist1* segments,
                         const std::int16_t* const* rows, std::uint32_t frames, std::uint16_t featDim);

// The spotted phrase cut from the buffer with one category per frame, freed
// on destruction.
struct LinearPhrase {
  Owned<std::int16_t*[], Speaker_freeLinearData> rows;
  Owned<std::uint16_t[]> categories;
  std::uint16_t frames = 0, featDim = 0;
  // False when the phrase has no frames or cannot be cut (see
  // Speaker_linearizeData) or its categories cannot be made.
  bool cut(const speaker_speaker6* s) {
    rows.reset(Speaker_linearizeData(s, &frames, &featDim));
    if (!rows) return false;
    categories.reset(Speaker_frameCategories(s, frames));
    return categories != nullptr;
  }
};

}  // namespace kvr
