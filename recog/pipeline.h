// The audio pipeline: kvrRecogPipe takes one buffer of 16-bit samples, counts
// clipped samples, turns the samples into feature frames, keeps the
// utterance's audio, fills the sequential rings, steps the speech detector
// and feeds the frames, scored by the acoustic network, to the bound decoder;
// for phrase spotting each frame ends with the spot decision, an SNR estimate
// and the score-adjustment test. kvrRecogPipeFlush ends the input.
//
// Nothing here allocates per frame: the frame buffers are the recogniser's,
// the kept audio is a ring of its cap, and texts and alignments are made only
// when a phrase is spotted.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/align.h"
#include "recog/recog.h"

namespace kvr {

// State codes that kvrRecogPipe writes.
inline constexpr std::uint16_t kPipeNoSpeech = 0;
inline constexpr std::uint16_t kPipeTimeout = 1;       // time-out without speech
inline constexpr std::uint16_t kPipeSpeech = 2;        // speech in progress; in mode 2 nothing spotted
inline constexpr std::uint16_t kPipeResult = 3;        // a phrase was spotted or the utterance ended
inline constexpr std::uint16_t kPipeTooMuchSpeech = 4;
inline constexpr std::uint16_t kPipeNonSpeech = 5;
inline constexpr std::uint16_t kPipeNoInput = 6;

// Pipe modes.
inline constexpr std::uint8_t kPipeModeFeatures = 0;  // features only, the state left as passed
inline constexpr std::uint8_t kPipeModeDetector = 1;
inline constexpr std::uint8_t kPipeModeSearch = 2;    // every frame decoded (spotting, barge-in)
inline constexpr std::uint8_t kPipeModeBoth = 3;      // the frames of detected speech decoded

// Spot decision modes (RecogObject::spotDecisionMode), the mode bits of
// FastSearch_checkPhraseEnd.
inline constexpr std::uint8_t kSpotDecideNormal = 0;
inline constexpr std::uint8_t kSpotDecideParamAOff = 2;  // a spot only at a forced end
inline constexpr std::uint8_t kSpotDecideForcedEnd = 3;  // paramA off and end of input on this frame

// Result state (RecogObject::resultState).
inline constexpr std::uint16_t kResultNone = 0;
inline constexpr std::uint16_t kResultDetector = 1;  // last decoding ran through the detector (mode 3)
inline constexpr std::uint16_t kResultDecoded = 2;   // kvrRecogResult has finished the utterance
inline constexpr std::uint16_t kResultSearch = 3;    // last decoding ran in mode 2

inline constexpr std::uint32_t kSnrRingLength = 70;
inline constexpr std::uint32_t kSnrRingStep = 3;  // frames per ring entry

// The pipe state of a detector state: 0, 1 give 0; 2, 3 give 2; 4 gives 3;
// 5 gives 4; 6 gives 5; 7 gives 1. The detector has no state 6, so state 5
// (non-speech sound) is never produced by it. Unknown states give 0.
std::uint16_t pipeStateOfDetector(std::uint8_t detectorState);

// Decodes `count` frames in order through the bound decoder (scoring,
// penalties, step, spot decision). 1 when a phrase was accepted, an
// adaptation phrase was accepted, or (general decoder with early stop) a
// final state became active during these frames; else 0.
int recogDecodeFrames(RecogObject* recog, const std::int16_t* const* frames, std::uint16_t count);

// The pipe hook when a phoneme search installed one, else recogDecodeFrames;
// counts above 65535 are decoded in pieces.
int recogDecodeSpan(RecogObject* recog, const std::int16_t* const* frames, std::uint64_t count);

// SNR of a spot from the tracker's rings, with `word` the spot's word level
// (frames on the decoder's own scale). 1 with lastSnr (dB) and noiseLevel set,
// else 0 (no SNR can be measured; the fields are left as they were).
int recogComputeSnr(RecogObject* recog, const alignTrace* word);

// The score-adjustment test of a spot's final score (1/32 log units): 1
// accept, 0 reject.
int epqAcceptTest(const RecogObject* recog, std::int32_t finalScore);

// Clears the SNR tracker: averages 0, SNR unknown (1024), rings of 70 zeros.
void resetSnrTracker(RecogObject* recog);

// The power of a frame level for the SNR tracker: x = level / 280; 1.0 up to
// x = 27, then 10^(y/10) interpolated on whole steps of y = 1.6x - 41, capped
// at 10^12.6.
float snrLevelPower(std::int16_t level);

// Writes one frame into the speaker object's frame ring, dropping the oldest
// when full, and sets the ring's delay to the spotting delay in frames (0
// without a phrase-spotting decoder).
void frameRingPush(RecogObject* recog, speaker_speaker6* speaker, const std::int16_t* frame);

// Kept audio --------------------------------------------------------------

// Appends samples. cap 0: no cap, the storage grows. Otherwise the oldest
// samples are dropped so that at most `cap` remain, then the new ones are
// appended (all of them, even when they alone exceed the cap).
void keptAudioAppend(RecogObject* recog, const std::int16_t* samples, std::uint64_t count, std::uint64_t cap);
// Drops `count` oldest samples (all when fewer are kept).
void keptAudioDropOldest(RecogObject* recog, std::uint64_t count);
// The kept audio in time order from slot 0 (rotated in place when needed),
// or NULL when nothing is kept.
std::int16_t* keptAudioContiguous(RecogObject* recog);

}  // namespace kvr
