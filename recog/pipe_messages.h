// Every failure text of the pipeline and the result calls, in one table. A
// few carry their call's prefix twice or name another call: callers grep the
// texts as they stand.
#pragma once

namespace kvr::pipemsg {

// kvrRecogPipe
inline constexpr const char* kPipeNoRecog = "kvrRecogPipe failed: recog object not found";
// Checked straight after the recogniser and before the mode, because each later exit that succeeds
// writes a state code through this pointer.
inline constexpr const char* kPipeNoState = "kvrRecogPipe failed: stateResult cannot be NULL";
inline constexpr const char* kPipeBadMode = "kvrRecogPipe failed: mode must be 0..3";
inline constexpr const char* kPipeNotInitialized = "kvrRecogPipe failed: recog object not initialized.";
// Raised when neither decoder is bound and no pipe hook is installed, in every mode but 1. Mode 0
// only makes features, yet it is refused too.
inline constexpr const char* kPipeNoSearch = "kvrRecogPipe failed: no search object, sdet only";
// Only modes 1 and 3 need the detector, so a recogniser without one can still run modes 0 and 2.
inline constexpr const char* kPipeNoDetector = "kvrRecogPipe failed: speech detector not found.";
// Returned by kvrRecogPipe itself when the fast decoder is bound and the speaker object has
// bufferFrames set.
inline constexpr const char* kPipeSvDelay =
    "kvrPhrasespotConfigure failed: Delay cannot be 0 or PHRASESPOT_DELAY_ASAP for a speaker-verification object";
// Two cases share this text: a sample count that does not fit 32 bits, and a count that would make
// more frames than maxFrames. The samples are already counted by then, but the front end has not
// taken them.
inline constexpr const char* kPipeMaxBuf = "kvrRecogPipe failed: buffer exceeds maxbuf size";
// Concerns audio kept from earlier calls, while the next text concerns the samples of the current
// call.
inline constexpr const char* kPipeSeqKept = "kvrRecogPipe failed: failed to buffer all sequential audio samples";
inline constexpr const char* kPipeSeqAudio = "kvrRecogPipe failed: failed to buffer all audio samples";
inline constexpr const char* kPipeSeqLevels = "kvrRecogPipe failed: failed to buffer all features(e)";
inline constexpr const char* kPipeSeqFrames = "kvrRecogPipe failed: failed to buffer all features(m)";
// Tested while the fast decoder still stands at frame 0: one entry score at or below its absFloor
// is enough.
inline constexpr const char* kPipeAbsbeam = "kvrRecogPipe failed: Absbeam too small for ParamA";
// One empty slot among the numPhrases speaker objects raises this.
inline constexpr const char* kPipeRtaIncomplete =
    "kvrRecogPipe failed: RTA initialization is incomplete; Call kvrSpeakerCreateFromFile?";
// Mode 3 only. The detector has already consumed the frames when this is reported.
inline constexpr const char* kPipeNoNetwork = "kvrRecogPipe failed: acoustic model not found";
inline constexpr const char* kPipeStoreRecording =
    "kvrRecogPipe failed: internal error: failed to store last recording";
// Standard-error notices before the process ends on an impossible kept-audio size.
inline constexpr const char* kPipeNullRealloc1 = "null realloc kvRecogPipe 1\n";
// Printed when the kept audio has a cap; the text numbered 1 is for uncapped growth.
inline constexpr const char* kPipeNullRealloc2 = "null realloc kvRecogPipe 2\n";

// kvrRecogPipeFlush and kvrRecogPipeForce
inline constexpr const char* kFlushNoRecog = "kvrRecogPipeFlush failed: recog object not found.";
inline constexpr const char* kFlushBadMode = "kvrRecogPipeFlush failed: mode must be 0..3";
// Also covers a recogniser that exists but has no model info, feature constants, front end or
// frame buffer.
inline constexpr const char* kForceNoRecog = "kvrRecogPipeForce failed: recog object not found.";
inline constexpr const char* kForceNoState = "kvrRecogPipeForce failed: stateResult cannot be NULL";
// Here the frames are those the front end still holds back, since this call brings no samples.
inline constexpr const char* kForceMaxBuf = "kvrRecogPipeForce failed: buffer exceeds maxbuf size";

// kvrRecogResult
inline constexpr const char* kResultNoRecog = "kvrRecogResult failed: recog object not found.";
inline constexpr const char* kResultNotInitialized = "kvrRecogResult failed: recog object not initialized.";
inline constexpr const char* kResultMaxBuf = "kvrRecogResult failed: buffer exceeds maxbuf size";
inline constexpr const char* kResultNoMore = "kvrRecogResult failed: no more results";
inline constexpr const char* kResultNoSearch = "kvrRecogResult failed: search object not found.";

// Utterance queries and detector controls
inline constexpr const char* kRangeNoDetector = "kvrRecogGetSpeechRange failed: speech detector not found.";
inline constexpr const char* kClippingNoDetector = "kvrRecogGetClipping failed: speech detector not found.";
inline constexpr const char* kRateNoRecog = "kvrRecogGetSampleRate failed: recog object not found.";
inline constexpr const char* kSvNoRecog = "kvrkvrRecogSVscore failed: recog object not found";
inline constexpr const char* kSvNoSearch = "kvrkvrRecogSVscore failed: search object not found";
inline constexpr const char* kSvNotDeep =
    "kvrkvrRecogSVscore failed: search not configured for 'deep' SV; consider using kvrSpeakerVerify()";
inline constexpr const char* kForceDoneNoRecog = "kvrkvrSdetForceDone failed: recog object not found.";
inline constexpr const char* kForceDoneNoDetector = "kvrkvrSdetForceDone failed: no speech detector configured";
inline constexpr const char* kAudioGainNoAudio = "kvrAudioGain failed: no audio support.";
inline constexpr const char* kRecogLiveNoAudio = "kvrRecogLive failed: no audio support.";

}  // namespace kvr::pipemsg
