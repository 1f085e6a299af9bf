// Quality checks of enrollment recordings: each check measures one value per
// recording, compares it with its threshold in a check-parameter block
// (speaker/base/checkparams.h) and sets its bit in the recording's flags.
//
//   bit    check              measured value                                 flagged when
//   0x1    energy_min         highest frame energy inside the speech span    value < threshold
//   0x2    energy_std_dev     deviation of frame energy inside the span      value < threshold
//   0x4    sil_beg_msec       silence before the span, ms                    value < threshold
//   0x8    sil_end_msec       silence after the span, ms                     value < threshold
//   0x10   snr                mean energy inside the span minus outside      value < threshold
//   0x20   score_diff         best recording's alignment score minus this    spread > threshold (worst only)
//   0x40   clipping_percent   fraction of clipped or flat-topped samples     value > threshold
//   0x80   clipping_msec      their duration, ms                             value > threshold
//   0x100  poor_recordings    mean per-frame alignment score of the speech   value < threshold
//   0x200  spot               (set by the caller that runs the spotter)
//   0x400  vowel_dur          total duration of vowel segments, ms           value < threshold
//
// Frame energy is the front end's zeroth cepstral value / 280. Values go to
// per-recording blocks of kCheckParamCount floats laid out like the parameter
// block; a check that was not measured leaves NaN there (callers clear the
// blocks first) and sets no flag. Failures are logged at information level
// with the tag "ZUZER" and return 0.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"

namespace kvr {

inline constexpr std::uint32_t kCheckEnergyMin = 0x1;
inline constexpr std::uint32_t kCheckEnergyStdDev = 0x2;
inline constexpr std::uint32_t kCheckSilBeg = 0x4;
inline constexpr std::uint32_t kCheckSilEnd = 0x8;
inline constexpr std::uint32_t kCheckSnr = 0x10;
inline constexpr std::uint32_t kCheckScoreDiff = 0x20;
inline constexpr std::uint32_t kCheckClipPercent = 0x40;
inline constexpr std::uint32_t kCheckClipMsec = 0x80;
inline constexpr std::uint32_t kCheckPoorRecordings = 0x100;
inline constexpr std::uint32_t kCheckSpot = 0x200;
inline constexpr std::uint32_t kCheckVowelDur = 0x400;
inline constexpr std::uint32_t kCheckAll = 65535;

// The alignment-score value of a recording without a usable alignment.
inline constexpr float kNoAlignmentScore = -1000.0f;

// True for segment names of filler models (".pau", ".garbage", ".any", ".nota"
// and anything they prefix); every other name, an absent one included, is speech.
bool isFillerSegmentName(const char* name);

// Runs the checks of `mask` over numWaves waveforms (samples[i], counts[i])
// and/or numAligns phone-level alignments (NULL entries allowed: the phrase
// was not found); when both are given their counts must agree.
//   params       thresholds; entry 0 is the clip level
//   values       numRecordings blocks to receive the measured values, or NULL
//   state        front-end state, or NULL to make one from `constants`; it is
//                left reset with its mean cleared
//   constants    front-end constants; without them (or without waveforms)
//                the energy, silence and SNR checks are not measured
//   firstSegOffset  subtracted from segment 0's score when it is speech
//   scoreOffset  percent of ln(1e-5) added (as whole 1/32 units) to every
//                per-frame segment score
//   summary      OR of all flags, or NULL
//   capacity, results  per-recording flags for the first `capacity` recordings
//   framePeriod  ms per frame; sampleRate Hz
// Without alignments the speech span comes from energyEndpoint; with them it
// runs from the first to the last speech segment.
int checkRecording(const float* params, float* values, std::uint32_t mask, mfccdd_ivariable2* state,
                   const mfccdd_iconstant5* constants, std::int16_t numWaves, const std::int16_t* const* samples,
                   const std::uint32_t* counts, std::int16_t numAligns, const alignTrace* const* aligns,
                   std::int32_t firstSegOffset, std::int32_t scoreOffset, std::uint32_t* summary,
                   std::int16_t capacity, std::uint32_t* results, float framePeriod, float sampleRate);

// The same over cached enrollments of the user-defined-trigger engine: each
// gives its frames' energies (clean features' frame values), its speech span
// in samples and its two clipping values. The frame period and sample rate
// are those of the state's constants, which must be given.
int checkRecordingResults(const speaker_enrollCache1* enrollments, std::uint16_t numEnrollments,
                          const float* params, float* values, std::uint32_t mask, const mfccdd_ivariable2* state,
                          std::int16_t numAligns, const alignTrace* const* aligns, std::int32_t firstSegOffset,
                          std::int32_t scoreOffset, std::uint32_t* summary, std::int16_t capacity,
                          std::uint32_t* results);

}  // namespace kvr
