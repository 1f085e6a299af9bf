// Storing enrollment recordings as recordings of a subject, and the subject
// copy the speaker-object copy is built on.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/fastsearch.h"

namespace kvr {

// Samples of the built-in noise recording mixed into enrollment recordings.
inline constexpr std::uint32_t kBuiltinNoiseSamples = 16000;
// Target SNRs from this value up mix no noise.
inline constexpr float kNoMixSnr = 1024.0f;

// The built-in noise recording: kBuiltinNoiseSamples samples of steady
// pseudo-random noise, the same on every call, as a new array (DBFree).
std::int16_t* builtinNoiseB();

// Gives frames b .. e - 1 of `rows` (b the first segment's start, e the last
// segment's end, kept within `frames`) to a slot of subject `subjectIdx`
// (getFileIndex with score and force), each frame labelled with the category
// of the segment holding it; segments ascend. The slot index; kSlotDeclined
// (warned) or kSlotError when no slot is given.
int storeSegmentFrames(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                       std::int16_t force, std::uint32_t count, const std::uint16_t* starts,
                       const std::uint16_t* ends, const std::uint16_t* categories, const std::int16_t* const* rows,
                       std::uint32_t frames, std::uint16_t featDim);
// The same over the segments of a model level (categories in labelIndex).
int storeAlignedFrames(speaker_spkrSubject2* subjects, std::uint16_t subjectIdx, std::int16_t score,
                       std::int16_t force, const alignTrace* model, const std::int16_t* const* rows,
                       std::uint32_t frames, std::uint16_t featDim);

// Aligns a recording with `decoder` (getFeatsFromWaveform), optionally mixes
// the built-in noise into it at `targetSnrDb` over the spotted speech and
// aligns the mix instead, and stores the phrase's frames (each labelled with
// its model-level category) as a recording of the subject, scored by the sum
// of the model-level scores of its base models other than pauses. The
// requested alignment levels are handed out in milliseconds of the recording
// (frame x frame period + phrase start, kept to 16 bits); each output is NULL
// when not requested or nothing is handed out.
//   1   stored, or declined for a score not high enough (warned);
//   0   a refusal or failure (logged);
//   -1  no phrase found (or no noisy copy could be made);
//   otherwise getFeatsFromWaveform's result when it is not 1 (kWaveEmpty).
int Speaker_storeFeatsFromWaveform(speaker_speaker6* speaker, std::uint16_t subjectId,
                                   const mfccdd_iconstant5* constants, const std::int16_t* special,
                                   const nn_cnnC* net, const FastSearch* decoder, std::int16_t searchType,
                                   const std::int16_t* samples, std::uint32_t sampleCount, std::uint16_t force,
                                   alignTrace** word, alignTrace** phone, alignTrace** model, float targetSnrDb);

// Built-in background frames given to contrast subjects: rows of
// kBackgroundDim values.
inline constexpr std::uint32_t kBackgroundFrames = 256;
inline constexpr std::uint32_t kBackgroundDim = 39;

// The built-in background frames, the same on every call, as a new array of
// kBackgroundFrames x kBackgroundDim values (DBFree).
std::int16_t* builtinBackgroundFrames();

// One recording as the contrast subject sees it: its frame count, its noisy
// feature rows and the phrase's span [begin, end) in frames.
struct ContrastSource {
  std::uint32_t frames = 0;
  const std::int16_t* const* rows = nullptr;
  std::uint32_t begin = 0, end = 0;
};

// Fills the contrast subject of subject `subjectIdx` with `amount` frames:
// up to amount x outsidePercent / 100 frames of the recordings lying more
// than 4 frames away from their phrase (the last recording started may add
// one more), then built-in background frames up to builtinPercent / 100 x
// amount, each collected set stored once per state of `search` (last state
// first) labelled with that state's category; what is still missing comes
// from anti-speaker data (mode 0). 1, or 0 (logged).
int Speaker_storeContrastFrames(speaker_speaker6* speaker, std::uint16_t subjectIdx, std::uint16_t contrastId,
                                std::uint32_t amount, std::int16_t outsidePercent, std::int16_t builtinPercent,
                                const ContrastSource* sources, std::uint32_t numSources, std::uint16_t featDim,
                                const searchfC* search, const nn_descript3* names);

// The recording checks run after a pronunciation is chosen (checkRecording
// or checkRecordingResults over the winner's phone-level alignments, every
// check, the garbage value as score offset). They run only when `summary` or
// `results` is given.
struct EnrollmentChecks {
  const float* params = nullptr;      // thresholds; NULL: the defaults
  float* values = nullptr;            // one block of kCheckParamCount per recording, or NULL
  std::uint32_t* summary = nullptr;   // OR of every recording's flags, or NULL
  std::uint32_t* results = nullptr;   // one flag word per recording, or NULL
};

// Chooses which candidate pronunciation fits a set of recordings best and
// stores the recordings under it. Each candidate (sanitised with
// sanitizePronun when `sanitize` is not 0; one without a vowel is skipped)
// becomes a one-word forced-alignment search; each recording's clean
// features from its speech start to its speech end (all of it without
// starts/ends, given in samples) are aligned with it, and the candidate's
// total adds 50 x the phrase score per frame of the best phrase end (the
// highest finalScore) of each recording, or loses 1e10 for a recording
// without one. The highest total wins, the first on ties. `checks` (or
// NULL) then checks the recordings. With a speaker object the winner's
// phrase frames of each recording's noisy copy (the built-in noise mixed in
// at `targetSnrDb`) are stored as recordings of the subject, scored by the
// recording's phrase score (16 bits); a declined slot ends the storing there.
// With a contrast amount the contrast subject is then filled
// (Speaker_storeContrastFrames) over the winner's search. The winner's text
// as a new text (DBFree), or NULL (logged) on a refusal or failure, or when
// no candidate fits any recording.
char* Speaker_selectBestPronAndStore(speaker_speaker6* speaker, std::uint16_t subjectId, std::uint16_t contrastId,
                                     std::uint32_t contrastAmount, std::int16_t numWav,
                                     const std::int16_t* const* wavs, const std::uint32_t* sampleCounts,
                                     const std::uint32_t* speechStarts, const std::uint32_t* speechEnds,
                                     std::int16_t numPron, const char* const* prons,
                                     const mfccdd_iconstant5* constants, const nn_descript3* names,
                                     const nn_cnnC* net, std::int32_t garbage, std::int32_t durW, std::int16_t force,
                                     std::uint8_t requireSilence, std::int16_t sanitize, std::int16_t contrastPercent,
                                     std::int16_t builtinPercent, std::int16_t optimise,
                                     const EnrollmentChecks* checks, float earlyLeave, float overstay,
                                     float targetSnrDb);

// The same choice over a cached user of the user-defined-trigger engine: the
// candidates are its enrollments' phone strings (`pronun`, or with `sanitize`
// not 0 `sanitizedPronun`, enrollments without vowels skipped), the
// recordings their clean cached features from speechStartFrame to
// speechEndFrame. A candidate whose enrollment caches a compiled search is
// aligned with it; the others get a forced-alignment search built with the
// frame period of the state's constants. On success every enrollment
// receives the winner's score on it (alignScore), the winner's model-level
// segments on it (segments; none where it found no phrase end) and its own
// candidate's compiled search (search, numSearches 1; 0 for a skipped one),
// and the user's bestIdx becomes the winner; `checks` then runs
// checkRecordingResults. bestIdx is -1 until then. 1, or 0 (logged): an
// unknown subject (with a speaker object), no state, no network runtime, a
// candidate without its text, unusable cached features, a search that cannot
// be made or that the network does not fit, or no winner; the cache is then
// left as it was, bestIdx aside.
int scorePronunOnWaves(speaker_speaker6* speaker, speaker_userCache1* user, mfccdd_ivariable2* state,
                       std::uint16_t subjectId, const nn_descript3* names, const nn_cnnC* net, std::int32_t garbage,
                       std::int32_t durW, std::uint16_t sanitize, std::int16_t optimise,
                       const EnrollmentChecks* checks, float earlyLeave, float overstay);

// Stores a cached user's enrollments as recordings of subject `subjectId`:
// per enrollment with segments the frames of its segments (first start to
// last end) of its noisy cached features, labelled by segment, scored by its
// alignScore (getFileIndex with `force`); one without segments is left out.
// A declined slot ends the call with 1 and no contrast data. Then, with
// `amount` above 0, the contrast subject is filled
// (Speaker_storeContrastFrames, amount, percents) over the compiled search
// cached with enrollment bestIdx; its result is returned. With amount 0 the
// call returns 0 after storing. 0 (logged) also for no speaker object, an
// unknown subject, an enrollment whose features (featDim other than the
// speaker's) or segments do not fit, a slot error, and a missing search.
int Speaker_storeEnrollment(speaker_speaker6* speaker, const speaker_userCache1* user, std::uint16_t subjectId,
                            std::uint16_t contrastId, std::uint32_t amount, const nn_descript3* names,
                            std::int16_t force, std::int16_t contrastPercent, std::int16_t builtinPercent);

// A new deep copy of a subject: every scalar, each recording (value count,
// values when there are any, timestamp, score; no recording array when the
// source has none), the networks through Speaker_cloneCnn when present and
// counted, the feature mask and ignored-category list when not empty (their
// lengths are copied as they are). NULL for NULL, and when a network cannot
// be copied (nothing is left allocated then).
speaker_spkrSubject2* spkrSubject_copy(const speaker_spkrSubject2* subject);

}  // namespace kvr
