// Speaker scoring: whether a subject spoke the spotted phrase (verification)
// and how well each of several subjects matches it (identification), and the
// signal-to-noise check of the kept utterance audio.
//
// A subject's utterance score is the mean, over the aligned frames, of the
// probability exp(o / 1024) that its adapted network `net` gives the aligned
// category (s1), against the same mean of its other-speakers network `ubm`
// (s2, 0 without one). The phrase's frames are realigned with the phrase-
// spotting decoder while `net` supplies the acoustic scores; the decoder's
// special categories (the three just above the network's outputs) and the
// subject's ignoredCats are never scored.
//
// Failures are logged at information level with the tag "ZUZER".
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/fastsearch.h"

namespace kvr {

inline constexpr float kNotScored = -1000.0f;  // s1, s2 of an utterance without alignment

// Scores frames `rows` (n rows of featDim values) of subject subjects[subjectIdx].
// `categories` (n values, each below the network's output count) is
// overwritten with the aligned categories of the frames the alignment
// covers. 1 when scored, with s1 and s2; 0 otherwise: s1 = s2 = 0 for a
// subject without `net`, no decoder, a network that does not fit the frames
// or the decoder, or an input category out of range (logged); kNotScored for no
// frames or no phrase end. The decoder is left reset with its pruning and
// its search as they were.
int getSpeakerModelScore(std::uint16_t featDim, const speaker_spkrSubject2* subjects, std::uint16_t subjectIdx,
                         FastSearch* decoder, const std::int16_t* const* rows, std::uint16_t n,
                         std::uint16_t* categories, float* s1, float* s2);

// Verifies subject `subjectId` on the spotted phrase held in the speaker's
// frame buffer: score = s1 - s2 clamped to [-1, 1], s1 and s2 clamped to
// [0, 1]. `acousticModel` is not read. With a status, the recording check
// runs first: status 0 gives 0 for all three without scoring, 1 scores, any
// other value leaves them as they were. 1, or 0 (logged) for a NULL speaker,
// an unknown subject, a subject without adapted network, or no phrase frames.
int Speaker_verify(speaker_speaker6* speaker, std::uint16_t subjectId, FastSearch* decoder,
                   const nn_cnnC* acousticModel, float* score, float* s1, float* s2, std::uint16_t* status);

// Frames to drop at the start of a phrase of n frames so that a long opening
// run of one category (the lead-in) keeps only its last 90 ms worth of frames:
// r - k for a run of r frames and k = 90 / framePeriodMs (truncated) when
// k < r, else 0; nothing when the run covers every frame or n < 2.
std::uint32_t Speaker_leadInFrames(const std::uint16_t* categories, std::uint32_t n, float framePeriodMs);

// Identification scores of the spotted phrase, s1 - s2 clamped to [0, 1],
// one per subject: of every subject in order when `subjectIds` is NULL
// (`count` is then not read), else of the listed IDs. A long opening run of
// one category is cut to the first 90 ms worth of frames of the decoder's
// search. 1, or 0 (logged) for a NULL speaker or decoder, an empty list, an
// unknown ID, a subject without adapted network, or no phrase frames.
int Speaker_getScores(speaker_speaker6* speaker, const std::uint16_t* subjectIds, std::uint16_t count,
                      FastSearch* decoder, float* scores);

// 1 when the kept utterance (its phrase at the end, as long as the speaker's
// segment list says) stands at least 22 dB above the quietest 30 ms frame of
// its lead-in; 0 otherwise, also for no samples, a sample rate too low to
// frame or no segment list.
int waveform_snrCheck(const speaker_speaker6* speaker, const std::int16_t* samples, std::uint32_t sampleCount,
                      std::uint16_t sampleRate, float framePeriodMs);

// The recording check of verification: accepts every recording (1) and
// changes nothing.
int Speaker_evalRecording(speaker_speaker6* speaker, std::uint16_t subjectIdx, const std::int16_t* const* rows,
                          std::uint16_t frames, const std::uint16_t* categories, std::uint16_t* status);

}  // namespace kvr
