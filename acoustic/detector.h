// Streaming speech endpoint detector (ezvdet1). One level value per frame (the
// front end's first cepstral coefficient) drives a fast and a slow running
// average and a small state machine with durations in frames. Until speech is
// confirmed the feature blocks of the latest frames wait in a ring, so that the
// first hand-out can reach back a lead-in before the speech start.
//
// The record holds parameters and state; its ring is in-memory only and is
// rebuilt by create and config (a copied or read record starts without one and
// buffers nothing). Milliseconds become frames as round(ms x 1000 / P) and
// frames milliseconds as trunc(frames x P / 1000), P the frame period in us.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

// Detector states (ezvdet1::state). 4, 5 and 7 are final until a reset.
enum SpeechDetectorState : std::uint8_t {
  kDetNoSpeech = 0,      // no speech yet
  kDetCandidate = 1,     // level above threshold for fewer than onset + 1 frames
  kDetSpeech = 2,
  kDetPossibleEnd = 3,   // trailing silence running
  kDetEnd = 4,           // end of a valid utterance
  kDetMaxSpeech = 5,     // maximum speech length reached
  kDetTimeout = 7,       // no speech before the time-out
};

// Error code of a refused creation.
inline constexpr std::uint32_t kDetErrorParams = 2;

// A new detector, reset, or NULL with *error = 2 (when error is given) unless
// minSpeechMs <= maxSpeechMs, 0 <= startThreshold, -2.0 <= speechThreshold,
// fastLengthMs != 0 and backgroundLengthMs > fastLengthMs. Also refused: a frame
// period that does not round to 1..65535 us, a duration whose frame count
// passes 65535, leadIn + onset + 1 frames above 65535, and thresholds whose
// stored forms (x 1000, unsigned and signed 16 bits) cannot hold them.
// blockSize: s16 values per buffered block (0: no ring). *error is 0 on success.
ezvdet1* SpeechDetector_create(std::uint16_t noSpeechTimeoutMs, std::uint16_t trailingSilenceMs,
                               std::uint16_t leadInMs, std::uint16_t maxSpeechMs, std::uint16_t onsetMs,
                               std::uint16_t minSpeechMs, std::uint16_t blockSize, std::uint16_t fastLengthMs,
                               std::uint16_t backgroundLengthMs, std::uint32_t* error, float framePeriodMs,
                               float startThreshold, float speechThreshold);

// Starts an utterance. keepFrameCount: the frame counter stays and the time-out
// counts from it (else both 0); keepAverages: both levels and counts stay (else
// 0). Candidate, end, state, delivery, ring position and hold-off are cleared;
// the ring's blocks are forgotten. NULL is ignored.
void SpeechDetector_reset(ezvdet1* detector, int keepFrameCount, int keepAverages);

// Frees the ring and the record; NULL is ignored.
void SpeechDetector_destroy(ezvdet1* detector);

// which 0: hold-off in ms; 1: background level; 2: fast level. Other values
// leave *out unchanged. Returns 0.
int SpeechDetector_getParam(const ezvdet1* detector, int which, float* out);

// which 0: hold-off = round(value ms) frames (negative gives 0); 1: background
// level and count (count = backgroundLength); 2: fast level and count. For 1
// and 2 a value outside 0..32767 is refused with 1 (nothing changes). Other
// values of which do nothing. 0 otherwise.
int SpeechDetector_setParam(ezvdet1* detector, int which, float value);

// Optional in/out parameters (NULL: not touched). A duration (ms) below 65535
// is stored as frames unless the frame count would pass 65535 (or the ring
// length leadIn + onset + 1 would); 65535 only reads. A start threshold >= 0
// and a speech threshold >= -2.0 are stored x 1000 when their 16-bit forms
// hold them. Out-of-range values are ignored silently. The ring is then rebuilt
// empty for leadIn + onset + 1 blocks, and every given pointer receives the
// current value (ms, thresholds / 1000).
void SpeechDetector_config(ezvdet1* detector, std::uint16_t* noSpeechTimeout, std::uint16_t* trailingSilence,
                           std::uint16_t* leadIn, std::uint16_t* maxSpeech, std::uint16_t* onset,
                           std::uint16_t* minSpeech, float* startThreshold, float* speechThreshold,
                           std::uint16_t* fastLength, std::uint16_t* backgroundLength);

// Steps the detector over n frames and returns its state. levels: s16[n];
// blocks: the caller's n block pointers for the same frames, or NULL. When
// blocks, outBlocks (3 entries) and outCounts (3 entries) are all given, the
// outputs are cleared and then receive up to three spans, in time order, of the
// utterance's blocks that this call hands out: buffered ring blocks first (the
// pointers stay valid until the next process, config, reset or destroy), then
// the caller's own. A span with count 0 is NULL. A span never reaches past the
// blocks the ring really holds. Allocates nothing. A NULL detector gives 0.
std::uint8_t SpeechDetector_process(ezvdet1* detector, const std::int16_t* levels, std::uint16_t n,
                                    const std::int16_t* const* blocks, const std::int16_t* const** outBlocks,
                                    std::uint16_t* outCounts);

}  // namespace kvr
