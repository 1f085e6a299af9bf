// The public calls over a recogniser's speaker data: verification of the last
// spotted phrase, its speaker's gender, adaptation of a subject's network from
// its recordings, and the steps of run-time adaptation (training the phrases
// that collected enough recordings, then swapping their combined network in).
#include <algorithm>
#include <cstdint>

#include "acoustic/nnet.h"
#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/csearch.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/adapt.h"
#include "speaker/base/speaker_free.h"
#include "speaker/antidata.h"
#include "speaker/gender.h"
#include "speaker/netconvert.h"
#include "speaker/scoring.h"
#include "speaker/speaker_object.h"

using namespace kvr;

namespace {

// adaptSubject allocates one byte for each of these features and hands the array over as the
// training's feature mask.
constexpr std::uint16_t kFeatureMaskSize = 39;
// adaptPhrase gives this id to the anti-speaker data it makes for a phrase and resets it together
// with subject 0 once the phrase is trained.
constexpr std::uint16_t kAntiSubject = 65534;  // the anti-speaker subject of run-time adaptation
constexpr std::uint32_t kRtaAntiAmount = 60;
constexpr std::uint32_t kRtaAntiSamples = 60;
constexpr std::uint32_t kRtaSpeakerSamples = 30;

namespace text {
constexpr const char* kVerifyNoRecog = "kvrSpeakerVerify failed: recog object not found";
constexpr const char* kVerifyUseSvScore =
    "kvrSpeakerVerify failed: speaker object not found and search configured for SV; try kvrRecogSVscore() "
    "with this search";
constexpr const char* kVerifyNoSpeaker = "kvrSpeakerVerify failed: speaker object not yet initialized";
constexpr const char* kVerifyNoSearch = "kvrSpeakerVerify failed: internal error: phrasespot search object not found";
constexpr const char* kVerifyNoCompiled = "kvrSpeakerVerify failed: internal error: search ROM struct not found";
constexpr const char* kVerifyNoInfo = "kvrSpeakerVerify failed: internal error: recog ROM struct not found";
constexpr const char* kVerifyNoNet =
    "kvrSpeakerVerify failed: internal error: recog ROM struct acoustic model not found";
constexpr const char* kVerifyNoPhrase =
    "kvrSpeakerVerify failed: must be called after a positive result from kvrRecogResult";
constexpr const char* kVerifyFailed = "kvrSpeakerVerify failed: internal error: failed to verify";
constexpr const char* kGenderNoRecog = "kvrSpeakerGender() failed: recog object not found";
constexpr const char* kGenderNoSearch = "kvrSpeakerGender failed: internal error: phrasespot search object not found";
constexpr const char* kGenderNoCompiled = "kvrSpeakerGender failed: internal error: search ROM struct not found";
constexpr const char* kGenderNoSpeaker = "kvrSpeakerGender failed: speaker object not yet initialized";
constexpr const char* kAdaptNoRecog = "kvrSpeakerAdapt failed: recog object not found";
constexpr const char* kAdaptNoInfo = "kvrSpeakerAdapt failed: internal error: recog ROM struct not found";
constexpr const char* kAdaptNoNames = "kvrSpeakerAdapt failed: internal error: search ROM names not found";
constexpr const char* kAdaptNoNet =
    "kvrSpeakerAdapt failed: internal error: recog ROM struct acoustic model not found";
constexpr const char* kAdaptNoSpeaker = "kvrSpeakerAdapt failed: speaker object not yet initialized";
constexpr const char* kAdaptFailed = "kvrSpeakerAdapt failed: internal error: failed to adapt";
constexpr const char* kAdaptNotInit = "kvrSpeakerAdapt failed: recog must be initialized";
constexpr const char* kAdaptRtaFailed = "kvrSpeakerAdapt failed: unable to adapt net";
constexpr const char* kAdaptRtaUnusable = "kvrSpeakerAdapt failed: unable to use adapted net";
}  // namespace text

// Returns 0 so that a call can report and leave in one statement. The public calls test the
// session before they come here.
int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// Also covers a recogniser without model info, so callers may ask before they touch modelInfo. A
// true result means numPhrases is at least 1.
bool isRta(const RecogObject* recog) { return recog->modelInfo && recog->modelInfo->numPhrases > 0; }

// A phrase of run-time adaptation that collected the recordings it waits for.
bool phraseReady(const RecogObject* recog, std::uint32_t i) {
  // If one of the three arrays is absent, no phrase is ready. With a target of 3, a count of 2 is
  // not enough, while 3 or 4 is; a phrase whose flag is 0 is never ready, whatever its count.
  return recog->phraseAdaptFlags && recog->phraseRecordingCounts && recog->phraseTargetCounts &&
         recog->phraseAdaptFlags[i] != 0 && recog->phraseRecordingCounts[i] >= recog->phraseTargetCounts[i];
}

// Ordinary model: trains the subject from the recogniser's acoustic network
// with the training settings of the recogniser.
int adaptSubject(kvrSession_t* session, RecogObject* recog, std::uint16_t subjectId, std::uint16_t mode,
                 const char* ignore, std::uint16_t samplesPerClass) {
  // The caller has already checked modelInfo; the names, the network and the speaker object are
  // checked here, before anything is allocated.
  const RecogModelInfo* info = recog->modelInfo;
  if (!info->names) return fail(session, text::kAdaptNoNames);
  if (!info->net) return fail(session, text::kAdaptNoNet);
  if (!recog->speaker) return fail(session, text::kAdaptNoSpeaker);
  const RecogSpeakerSettings& s = recog->speakerSettings;
  float rate = s.finalLearningRate, dropout = 0.0f;
  std::uint16_t epochs = static_cast<std::uint16_t>(s.finalEpochs);
  // Just the value 1 picks the float trainer; 0, 2 or another value takes the ordinary one. This
  // choice counts for mode 0 alone, since another mode replaces the flags below.
  std::uint16_t flags = s.floatTrainer == 1 ? kAdaptSpeakerFloat : kAdaptSpeaker;
  // A nonzero mode switches to the cross settings, the one case with a dropout other than 0, and
  // is itself passed on as the training flags.
  if (mode != 0) {
    rate = s.crossLearningRate;
    dropout = s.crossDropout;
    epochs = static_cast<std::uint16_t>(s.crossEpochs);
    flags = mode;
  }
  auto* mask = DBAllocArray<std::uint8_t>(kFeatureMaskSize);
  if (!mask) return fail(session, text::kAdaptFailed);
  for (std::uint16_t i = 0; i < kFeatureMaskSize; ++i) mask[i] = 1;
  // The first two features are masked out unless the setting asks for them. With the default of 0,
  // 37 of the 39 entries stay at 1.
  if (s.useLeadingFeatures == 0) mask[0] = mask[1] = 0;
  const int result = Speaker_adaptNet(recog->speaker, subjectId, info->names, info->net,
                                      {.flags = flags,
                                       .ignore = ignore,
                                       .samplesPerClass = samplesPerClass,
                                       .epochs = epochs,
                                       .learningRate = rate,
                                       .dropout = dropout,
                                       .featMask = mask});
  // Freed before the result is looked at, so that the failure path releases the mask too.
  DBFree(mask);
  if (result == 0) return fail(session, text::kAdaptFailed);
  return result;
}

// One adaptation phrase: subject 0 of its speaker object is trained against
// anti-speaker data made from the phrase's search, then on its own, and the
// recogniser keeps a copy of the result as the phrase's adapted network.
bool adaptPhrase(RecogObject* recog, std::uint32_t i, const char* ignore) {
  // Needs phraseSearches and phraseSpeakerNets, which adaptPhrases checks before its loop. A
  // phrase without a speaker object counts as a failure, not as one to skip.
  speaker_speaker6* spk = recog->phraseSpeakers ? recog->phraseSpeakers[i] : nullptr;
  if (!spk) return false;
  const nn_descript3* names = recog->modelInfo->phraseNames[i];
  Speaker_addAntiData(spk, recog->phraseSearches[i], names, kAntiSubject, kRtaAntiAmount, 0);
  // Looked up after the anti-speaker data went in, so that the index fits the subject array as
  // that call left it.
  const std::uint16_t idx = Speaker_findSubjectIdx(spk, 0);
  if (idx == kNoSubject) return false;
  // Epochs and rate come from the subject itself, not from the recogniser's speaker settings, and
  // serve both training passes.
  const std::uint16_t epochs = spk->subjects[idx].epochs;
  const float rate = spk->subjects[idx].learningRate;
  AdaptOptions options{.flags = kAdaptAnti,
                       .ignore = ignore,
                       .samplesPerClass = kRtaAntiSamples,
                       .epochs = epochs,
                       .learningRate = rate};
  // The first pass starts from the phrase's network in the model, with 60 samples per class. The
  // second starts from subject->net, the outcome of the first, with 30, so the two cannot change
  // places.
  if (!Speaker_adaptNet(spk, 0, names, recog->modelInfo->phraseNets[i], options)) return false;
  speaker_spkrSubject2* subject = &spk->subjects[idx];
  options.flags = kAdaptSpeaker;
  options.samplesPerClass = kRtaSpeakerSamples;
  if (!Speaker_adaptNet(spk, 0, names, subject->net, options)) return false;
  // The previous adapted network is given up only after both passes succeeded; a failed pass
  // returns earlier and leaves it in use. The copy is taken before the resets, so the recogniser's
  // network does not depend on what they do to the subject.
  Nnet_destroyConstants(recog->phraseSpeakerNets[i]);
  recog->phraseSpeakerNets[i] = Speaker_cloneCnn(subject->net);
  Speaker_reset(spk, 0);
  Speaker_reset(spk, kAntiSubject);
  // Starts the next round: with a target above 0 the phrase is not ready again until that many new
  // recordings have been counted.
  recog->phraseRecordingCounts[i] = 0;
  return true;
}

int adaptPhrases(kvrSession_t* session, RecogObject* recog, const char* ignore) {
  if (!recog->phraseSearches || !recog->phraseSpeakerNets) return fail(session, text::kAdaptNotInit);
  bool any = false;
  for (std::uint32_t i = 0; i < recog->modelInfo->numPhrases; ++i) {
    if (!phraseReady(recog, i)) continue;
    // Stops at the first failure, but phrases trained before it keep their new networks and zeroed
    // counts. If phrases 0 and 2 are ready and 2 fails, phrase 0 is not trained again by the next
    // call unless it has collected its recordings anew.
    if (!adaptPhrase(recog, i, ignore)) return fail(session, text::kAdaptRtaFailed);
    any = true;
  }
  // No ready phrase is a success without work: nothing is trained and no combined network is
  // built. A caller who needs to tell the cases apart asks kvrSpeakerReadyToAdapt first.
  if (!any) return 1;
  // The combined network searchInit leaves behind is the pending one; its
  // decoder is not needed.
  FastSearch* combined = searchInit(session, recog, 1, "SpeakerAdapt");
  if (!combined) return fail(session, text::kAdaptRtaUnusable);
  destroyCombinedDecoder(combined);
  return 1;
}

}  // namespace

// A return of 1 means that the call ran, not that the speaker matched; the caller judges by the
// score. Both score and audioCheck may be null.
KVR_API int kvrSpeakerVerify(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, float* score,
                             uint16_t* audioCheck) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kVerifyNoRecog);
  FastSearch* decoder = recog->boundFast;
  // Tested before the decoder, because the message depends on the bound search: one with the
  // tracking flag gets the hint to use the other call. The decoder may still be null here.
  if (!recog->speaker) {
    const bool svSearch = decoder && decoder->search && (decoder->search->flags & kModeTracking) != 0;
    return fail(session, svSearch ? text::kVerifyUseSvScore : text::kVerifyNoSpeaker);
  }
  if (!decoder) return fail(session, text::kVerifyNoSearch);
  if (!decoder->search) return fail(session, text::kVerifyNoCompiled);
  if (!recog->modelInfo) return fail(session, text::kVerifyNoInfo);
  if (!recog->modelInfo->net) return fail(session, text::kVerifyNoNet);
  if (!recog->speaker->modList || recog->speaker->numModLists == 0) return fail(session, text::kVerifyNoPhrase);
  // From here on the score is 0 until verification succeeds. The failures above return without
  // touching the caller's value.
  float local = 0.0f;
  float* out = score ? score : &local;
  *out = 0.0f;
  std::uint16_t status = 1;
  // The audio is checked only when the caller asks for it and the recogniser kept some samples;
  // otherwise scoring goes ahead without the check.
  if (audioCheck && recog->initMode != 0 && recog->keptAudio && recog->keptSampleCount > 0) {
    // Clamped, not cut: 5,000,000,000 samples become 4,294,967,295, where a plain cast would leave
    // 705,032,704.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(recog->keptSampleCount, UINT32_MAX));
    const int pass = waveform_snrCheck(recog->speaker, recog->keptAudio, count,
                                       static_cast<std::uint16_t>(recog->modelInfo->sampleRate),
                                       decoder->search->framePeriod);
    *audioCheck = pass ? 1 : 0;
    // Audio that fails the check is not an error: the call returns 1 with audioCheck 0 and score
    // 0, and the phrase is never scored.
    if (!pass) return 1;
  }
  float combined = 0.0f, s1 = 0.0f, s2 = 0.0f;
  // The status is handed over only if the caller wants it, and it starts at 1. It is copied out
  // before the result is tested, so audioCheck is filled in even when verification fails. The
  // caller receives s1; the combined value and s2 are dropped.
  const int verified = Speaker_verify(recog->speaker, subjectId, decoder, recog->modelInfo->net, &combined, &s1,
                                      &s2, audioCheck ? &status : nullptr);
  if (audioCheck) *audioCheck = status;
  if (!verified) return fail(session, text::kVerifyFailed);
  *out = s1;
  return 1;
}

KVR_API int kvrSpeakerGender(kvrSession_t* session, kvrRecog_t* recog, uint32_t* gender) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kGenderNoRecog);
  if (!recog->boundFast) return fail(session, text::kGenderNoSearch);
  if (!recog->boundFast->search) return fail(session, text::kGenderNoCompiled);
  if (!recog->speaker) return fail(session, text::kGenderNoSpeaker);
  return Speaker_gender(recog->speaker, recog->boundFast, gender);
}

// For a model with adaptation phrases, ignore is the one argument that matters: subjectId, mode
// and samplesPerClass are not used, and every ready phrase is trained.
KVR_API int kvrSpeakerAdapt(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint16_t mode,
                            const char* ignore, uint16_t samplesPerClass) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kAdaptNoRecog);
  if (!recog->modelInfo) return fail(session, text::kAdaptNoInfo);
  if (isRta(recog)) return adaptPhrases(session, recog, ignore);
  return adaptSubject(session, recog, subjectId, mode, ignore, samplesPerClass);
}

// Uses the same test as the training loop, so 1 means that kvrSpeakerAdapt has at least one phrase
// to train. A null recogniser or an ordinary model gives 0 without a reported failure.
KVR_API int kvrSpeakerReadyToAdapt(kvrSession_t* session, kvrRecog_t* recog) {
  (void)session;
  if (!recog || !isRta(recog)) return 0;
  for (std::uint32_t i = 0; i < recog->modelInfo->numPhrases; ++i)
    if (phraseReady(recog, i)) return 1;
  return 0;
}

KVR_API int kvrSpeakerApplyAdaptation(kvrSession_t* session, kvrRecog_t* recog) {
  (void)session;
  // The pending network scores the bound search's adaptation decoder; its
  // runtime is made when that decoder first runs.
  if (recog && isRta(recog) && recog->rtaScratchNet) {
    // The old network and its runtime go together, and the runtime pointer is cleared so that
    // nothing runs on the old pair. Ownership of the pending network then moves over; clearing
    // rtaScratchNet leaves one owner and makes a second call do nothing. The call returns 1
    // whether or not a swap took place.
    Nnet_destroyConstants(recog->rtaSearchNet);
    Nnet_destroyRuntime(recog->rtaSearchRuntime);
    recog->rtaSearchRuntime = nullptr;
    recog->rtaSearchNet = recog->rtaScratchNet;
    recog->rtaScratchNet = nullptr;
  }
  return 1;
}
