// The speaker object (speaker/speaker6): creating it with its frame buffer and
// first subject, and adding, resetting, listing and removing subjects. Freeing
// the object and a subject's data, and finding a subject, sit in
// speaker/base/speaker_free.h, where the recogniser reaches them.
//
// Failures are logged at information level with the tag "ZUZER" and return 0
// or NULL.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Longest frame buffer: 65535 stays free as the empty mark of featHeadIdx.
inline constexpr std::uint32_t kMaxFeatBufLen = 65534;

// Subject defaults given to every new subject.
inline constexpr float kSubjectNoiseAmplitude = 0.06f;
inline constexpr std::uint16_t kSubjectSamplesPerClass = 512;
inline constexpr float kSubjectLearningRate = 0.166667f;
inline constexpr float kSubjectDecay = 0.95f;
inline constexpr std::uint16_t kSubjectEpochs = 1;

// A new speaker object with one subject (`subjectId`, defaults above,
// `maxRecordings` slots) and a zeroed frame buffer of
// round(numStates x 200 / frameSize) frames of featDim values; numStates is
// the bound compiled search's state count and frameSize its frame period in
// ms (500 and 15 when no search is bound). NULL (logged) for numStates 0,
// frameSize < 1, featDim < 1, subject ID 65535 or a buffer over
// kMaxFeatBufLen frames. Free with Speaker_destroy.
speaker_speaker6* Speaker_create(std::uint16_t subjectId, std::uint32_t maxRecordings, std::uint32_t numStates,
                                 std::int16_t frameSize, std::int16_t featDim);

// Appends a subject with the defaults and the object's maxRecordings slots;
// the others keep their place and contents. 0 (logged) for a NULL object, an
// ID already present, or the ID 65535.
int Speaker_addSubject(speaker_speaker6* speaker, std::uint16_t subjectId);

// Drops the subject's recordings, networks, feature mask and ignored
// categories, keeping its slot, ID, training parameters and useAdapted.
// 0 (logged) for a NULL object or an unknown ID.
int Speaker_reset(speaker_speaker6* speaker, std::uint16_t subjectId);

// 1 when `subjectId` is among the subjects, else 0. `ids` (when given)
// receives a new array of every subject ID in order, which the caller frees
// with DBFree (NULL without subjects); `count` (when given) numSubjects. A
// NULL object clears both outputs (logged).
int Speaker_IDlist(const speaker_speaker6* speaker, std::uint16_t subjectId, std::uint16_t** ids,
                   std::uint16_t* count);

// Frees the subject and closes the gap (order kept); the array goes when the
// last subject does. 1, also for an unknown ID (logged as a warning) and for
// an object without subjects; 0 (logged) for a NULL object.
int Speaker_removeSubject(speaker_speaker6* speaker, std::uint16_t subjectId);

}  // namespace kvr
