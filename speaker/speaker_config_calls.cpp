// The speaker settings of a recogniser: kvrSpeakerInit with the defaults of
// the recogniser-wide keys, and the key and configure calls over them and
// over one subject's settings.
#include <cmath>
#include <cstdint>

#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/fastsearch.h"
#include "recog/recog.h"
#include "speaker/base/speaker_free.h"
#include "speaker/speaker_object.h"

using namespace kvr;

namespace {

// Keys 0 to 5 belong to one subject and 6 to 18 to the whole recogniser. A new key must fit this
// split, because the default branches of the switches below each stand for the one key left over.
constexpr std::uint32_t kLastKey = 18;
constexpr std::uint32_t kDefaultStates = 500;    // without a bound spotting search
constexpr float kDefaultFramePeriod = 15.0f;     // ms, likewise
constexpr float kNotRead = 9223372036854775808.0f;  // 2^63, written before a get looks
constexpr float kSpeedAccuracyRate = 0.166667f;

namespace text {
constexpr const char* kInitNoRecog = "kvrSpeakerInit failed: recog object not found";
constexpr const char* kInitNoInfo = "kvrSpeakerInit failed: internal error: recog ROM struct not found";
constexpr const char* kInitKeepWave =
    "kvrSpeakerInit failed: RecogInit keepwave arg must be RECOG_KEEP_WAVE_WORD_PHONEME";
constexpr const char* kInitCreate = "kvrSpeakerInit failed: internal error: failed to create speaker object";
constexpr const char* kSetNoRecog = "kvrSpeakerConfigSet failed: recog object not found";
constexpr const char* kSetUnknownKey = "kvrSpeakerConfigSet failed: unknown key";
constexpr const char* kSetNoSpeaker = "kvrSpeakerConfigSet failed: speaker object not yet initialized";
constexpr const char* kSetNoSubject = "kvrSpeakerConfigSet failed: can't find subject ID";
constexpr const char* kSetNumRecordings =
    "kvrSpeakerConfigSet failed: can't set SPEAKER_HAVE_NUM_RECORDINGS; can only get this value";
constexpr const char* kSetDoneAdaptation =
    "kvrSpeakerConfigSet failed: can't set DONE_ADAPATION; can only get this value";
constexpr const char* kSetNoAdapted = "kvrSpeakerConfigSet failed: no adapted acoustic model exists";
constexpr const char* kSetSpeedAccuracy = "kvrSpeakerConfigSet failed: speedAccuracy must be from 1 to 100";
constexpr const char* kSetTriggerAmount = "kvrSpeakerConfigSet failed: triggerLearnAmount must be greater than 0";
constexpr const char* kSetAtLeastOne = "kvrSpeakerConfigSet failed: value must be >= 1";
constexpr const char* kSetNotNegative = "kvrSpeakerConfigSet failed: value must be >= 0";
constexpr const char* kSetNotFinite = "kvrSpeakerConfigSet failed: value must be a finite number";
constexpr const char* kSetU16Max = "kvrSpeakerConfigSet failed: value must be <= 65535";
constexpr const char* kSetI16Max = "kvrSpeakerConfigSet failed: value must be <= 32767";
constexpr const char* kGetNoRecog = "kvrSpeakerConfigGet failed: recog object not found";
constexpr const char* kGetNoSpeaker = "kvrSpeakerConfigGet failed: speaker object not yet initialized";
constexpr const char* kGetNoSubject = "kvrSpeakerConfigGet failed: can't find subject ID";
constexpr const char* kConfNoRecog = "kvrSpeakerConfigure failed: recog object not found";
constexpr const char* kConfNoSpeaker = "kvrSpeakerConfigure failed: speaker object not yet initialized";
constexpr const char* kConfNoSubject = "kvrSpeakerConfigure failed: can't find subject ID";
}  // namespace text

int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// Integer fields take the value truncated toward zero and keep the low bits
// of their width: unsigned ones from 0 .. 2^32 - 1, signed ones from the
// 32-bit signed range. Keys with a range refuse a value past their field
// first, since its low bits would fall outside the range they check.
template <class T>
T storedInt(float value) {
  // For example, 300 stored in a signed 8-bit field keeps its low byte and becomes 44, and 40000
  // in a signed 16-bit field becomes -25536. The step through the unsigned type is what picks out
  // the low bits.
  if constexpr (std::is_signed_v<T>)
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(satTrunc<std::int32_t>(value)));
  else
    return static_cast<T>(satTrunc<std::uint32_t>(value));
}

// Decides whether a key needs a speaker object and a known subject; the recogniser-wide keys work
// without either.
bool isSubjectKey(std::uint32_t key) { return key <= 5; }

void writeDefaults(RecogSpeakerSettings& s) {
  // The assignment below clears the whole struct, so this one value has to be carried across it by
  // hand.
  const float exportValue = s.exportValue;  // never defaulted here
  s = {};
  s.triggerLearnAmount = 256;
  s.crossLearnAmount = 0;
  s.enrollTargetSnr = 20.0f;
  s.durationFactorMin = 0.5f;
  s.durationFactorMax = 1.25f;
  s.useLeadingFeatures = 0;
  s.finalEpochs = 1;
  s.crossEpochs = 1;
  s.finalLearningRate = 0.1640625f;
  s.crossLearningRate = 0.1640625f;
  s.crossDropout = 0.0f;
  s.floatTrainer = 0;
  s.exportValue = exportValue;
}

// The caller must have checked recog->speaker. The result points into the speaker's own array, so
// writes through it change the subject itself.
speaker_spkrSubject2* findSubject(RecogObject* recog, std::uint16_t subjectId) {
  const std::uint16_t i = Speaker_findSubjectIdx(recog->speaker, subjectId);
  return i == kNoSubject ? nullptr : &recog->speaker->subjects[i];
}

// Key 3: at most one subject scores with its adapted network, through the
// recogniser's runtime over that network.
int setUseAdapted(kvrSession_t* session, RecogObject* recog, speaker_spkrSubject2& subject, float value) {
  // The fraction is dropped before the test, so 0.5 counts as off.
  const auto use = storedInt<std::int8_t>(value);
  // Tested before any flag changes, so that a refused request leaves the current choice and its
  // runtime as they were. Turning the option off needs no adapted network.
  if (use != 0 && (subject.numNets == 0 || !subject.net)) return fail(session, text::kSetNoAdapted);
  // Clearing every flag first is what keeps the limit of one subject. It also means that a 0 sent
  // for one subject switches off another that was in use.
  for (std::uint16_t i = 0; i < recog->speaker->numSubjects; ++i) recog->speaker->subjects[i].useAdapted = 0;
  subject.useAdapted = static_cast<std::uint8_t>(use);
  // The old runtime may belong to a different subject's network, so it is replaced even when this
  // subject was already in use. With the option off, the pointer becomes null.
  Nnet_destroyRuntime(recog->speakerRuntime);
  recog->speakerRuntime = use != 0 ? Nnet_createRuntime(subject.net) : nullptr;
  return 1;
}

int setSubjectKey(kvrSession_t* session, RecogObject* recog, speaker_spkrSubject2& subject, std::uint32_t key,
                  float value) {
  // The two read-only subject keys never arrive here, since kvrSpeakerConfigSet refuses them; that
  // leaves a single key for the default branch.
  switch (key) {
    case SPEAKER_MAX_RECORDINGS:
      subject.maxFiles = storedInt<std::uint16_t>(value);
      return 1;
    case SPEAKER_USE_ADAPTED:
      return setUseAdapted(session, recog, subject, value);
    case SPEAKER_SPEED_ACCURACY:
      // Written as a negated range so that a value that compares false with everything would be
      // refused as well.
      if (!(value >= 1.0f && value <= 100.0f)) return fail(session, text::kSetSpeedAccuracy);
      subject.epochs = storedInt<std::uint16_t>(value);
      // More epochs go with smaller steps: 1 gives one epoch at 0.166667, and 10 gives ten at
      // 0.0166667. The rate uses the untruncated value, so 2.5 means two epochs at about 0.0667.
      subject.learningRate = kSpeedAccuracyRate / value;
      return 1;
    default:  // SPEAKER_SAMPLES_PER_CLASS
      subject.samplesPerClass = storedInt<std::uint16_t>(value);
      return 1;
  }
}

int setRecogKey(kvrSession_t* session, RecogSpeakerSettings& s, std::uint32_t key, float value) {
  switch (key) {
    case SPEAKER_TRIGGER_LEARN_AMOUNT:
      if (!(value > 0.0f)) return fail(session, text::kSetTriggerAmount);
      // Cut to 16 bits, a value past the field would pass the check as 0 or
      // another small amount.
      if (value >= 65536.0f) return fail(session, text::kSetU16Max);
      s.triggerLearnAmount = storedInt<std::uint16_t>(value);
      return 1;
    case SPEAKER_CROSS_LEARN_AMOUNT:
      s.crossLearnAmount = storedInt<std::uint16_t>(value);
      return 1;
    case SPEAKER_ENROLL_TARGET_SNR:
      s.enrollTargetSnr = value;
      return 1;
    case SPEAKER_DURATION_FACTOR_MIN:
      s.durationFactorMin = value;
      return 1;
    case SPEAKER_DURATION_FACTOR_MAX:
      s.durationFactorMax = value;
      return 1;
    case SPEAKER_USE_LEADING_FEATURES:
      // adaptSubject asks only whether this is 0; another stored value keeps the first two
      // features in training.
      s.useLeadingFeatures = storedInt<std::uint8_t>(value);
      return 1;
    case SPEAKER_EPOCHS:
    case SPEAKER_CROSS_EPOCHS:
      // Checked before truncation, which cannot take an accepted value below 1: 1.9 is stored as
      // 1. The upper limit keeps the result within the signed 16-bit field, at 32767 or less.
      if (!(value >= 1.0f)) return fail(session, text::kSetAtLeastOne);
      if (value >= 32768.0f) return fail(session, text::kSetI16Max);
      (key == SPEAKER_EPOCHS ? s.finalEpochs : s.crossEpochs) = storedInt<std::int16_t>(value);
      return 1;
    case SPEAKER_LEARNING_RATE:
    case SPEAKER_CROSS_LEARNING_RATE:
    case SPEAKER_CROSS_DROPOUT:
    case SPEAKER_FLOAT_TRAINER:
      if (!(value >= 0.0f)) return fail(session, text::kSetNotNegative);
      // Of the four keys here, this is the one stored as an integer, so it alone needs an upper
      // limit; the other three keep the float as given.
      if (key == SPEAKER_FLOAT_TRAINER && value >= 32768.0f) return fail(session, text::kSetI16Max);
      if (key == SPEAKER_LEARNING_RATE) s.finalLearningRate = value;
      if (key == SPEAKER_CROSS_LEARNING_RATE) s.crossLearningRate = value;
      if (key == SPEAKER_CROSS_DROPOUT) s.crossDropout = value;
      if (key == SPEAKER_FLOAT_TRAINER) s.floatTrainer = storedInt<std::int16_t>(value);
      return 1;
    default:  // SPEAKER_EXPORT_VALUE
      s.exportValue = value;
      return 1;
  }
}

// Returns what is stored, not what was set: a maximum set as 3.7 reads back as 3.
float subjectValue(const speaker_spkrSubject2& subject, std::uint32_t key) {
  switch (key) {
    case SPEAKER_MAX_RECORDINGS:
      return static_cast<float>(subject.maxFiles);
    case SPEAKER_HAVE_NUM_RECORDINGS:
      return static_cast<float>(subject.numFiles);
    case DONE_ADAPATION:
      return static_cast<float>(static_cast<std::int8_t>(subject.adapted));
    case SPEAKER_USE_ADAPTED:
      // The flag is kept unsigned but set as a signed byte. Casting it back makes a value of -1,
      // held as 255, read as -1 again.
      return static_cast<float>(static_cast<std::int8_t>(subject.useAdapted));
    case SPEAKER_SPEED_ACCURACY:
      // Speed accuracy has no field of its own. The epochs stand for it, so a setting of 2.5 reads
      // back as 2.
      return static_cast<float>(subject.epochs);
    default:  // SPEAKER_SAMPLES_PER_CLASS
      return static_cast<float>(subject.samplesPerClass);
  }
}

// Mirrors setRecogKey key by key; a key added to one switch has to be added to the other.
float recogValue(const RecogSpeakerSettings& s, std::uint32_t key) {
  switch (key) {
    case SPEAKER_TRIGGER_LEARN_AMOUNT:
      return static_cast<float>(s.triggerLearnAmount);
    case SPEAKER_CROSS_LEARN_AMOUNT:
      return static_cast<float>(s.crossLearnAmount);
    case SPEAKER_ENROLL_TARGET_SNR:
      return s.enrollTargetSnr;
    case SPEAKER_DURATION_FACTOR_MIN:
      return s.durationFactorMin;
    case SPEAKER_DURATION_FACTOR_MAX:
      return s.durationFactorMax;
    case SPEAKER_USE_LEADING_FEATURES:
      return static_cast<float>(s.useLeadingFeatures);
    case SPEAKER_EPOCHS:
      return static_cast<float>(s.finalEpochs);
    case SPEAKER_CROSS_EPOCHS:
      return static_cast<float>(s.crossEpochs);
    case SPEAKER_LEARNING_RATE:
      return s.finalLearningRate;
    case SPEAKER_CROSS_LEARNING_RATE:
      return s.crossLearningRate;
    case SPEAKER_CROSS_DROPOUT:
      return s.crossDropout;
    case SPEAKER_FLOAT_TRAINER:
      return static_cast<float>(s.floatTrainer);
    default:  // SPEAKER_EXPORT_VALUE
      return s.exportValue;
  }
}

}  // namespace

// May be called again, to add a subject or to restore the default settings. maxRecordings takes
// effect only when the speaker object is created: it is ignored for a subject that exists and is
// not passed on for one that is added.
KVR_API int kvrSpeakerInit(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint16_t maxRecordings) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kInitNoRecog);
  if (!recog->modelInfo) return fail(session, text::kInitNoInfo);
  if (recog->initMode != RECOG_KEEP_WAVE_WORD_PHONEME) return fail(session, text::kInitKeepWave);
  std::uint32_t states = kDefaultStates;
  float framePeriod = kDefaultFramePeriod;
  // The sizes follow the bound search if there is one. They are used for creation alone, so
  // binding another search later and calling again does not resize an existing speaker object.
  if (recog->boundFast && recog->boundFast->search) {
    states = recog->boundFast->search->stateCount;
    framePeriod = recog->boundFast->search->framePeriod;
  }
  // Runs on every call that gets this far, even when the speaker and the subject already exist.
  // Recogniser-wide keys set earlier are lost, except the export value, so they should be set
  // after this call.
  writeDefaults(recog->speakerSettings);
  if (!recog->speaker) {
    recog->speaker = Speaker_create(subjectId, maxRecordings, states, satTrunc<std::int16_t>(framePeriod),
                                    static_cast<std::int16_t>(recog->modelInfo->featDim));
    return recog->speaker ? 1 : fail(session, text::kInitCreate);
  }
  // A known subject is left as it is and counts as success, so repeating the call does not add it
  // twice.
  if (findSubject(recog, subjectId)) return 1;
  return Speaker_addSubject(recog->speaker, subjectId);
}

KVR_API int kvrSpeakerConfigSet(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint32_t key,
                                float value) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kSetNoRecog);
  if (key > kLastKey) return fail(session, text::kSetUnknownKey);
  // Refused ahead of the key handling, so the range checks and integer conversions below deal with
  // finite numbers only.
  if (!std::isfinite(value)) return fail(session, text::kSetNotFinite);
  if (key == SPEAKER_HAVE_NUM_RECORDINGS) return fail(session, text::kSetNumRecordings);
  if (key == DONE_ADAPATION) return fail(session, text::kSetDoneAdaptation);
  // Recogniser-wide keys branch off before the speaker is looked at, so subjectId is ignored for
  // them and they can be set without a speaker object.
  if (!isSubjectKey(key)) return setRecogKey(session, recog->speakerSettings, key, value);
  if (!recog->speaker) return fail(session, text::kSetNoSpeaker);
  speaker_spkrSubject2* subject = findSubject(recog, subjectId);
  if (!subject) return fail(session, text::kSetNoSubject);
  return setSubjectKey(session, recog, *subject, key, value);
}

KVR_API int kvrSpeakerConfigGet(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint32_t key,
                                float* value) {
  // Written even before the session is tested, so that a caller can tell a value that was read
  // from one that was not, whichever way the call ends.
  if (value) *value = kNotRead;
  if (!session) return 0;
  if (!recog) return fail(session, text::kGetNoRecog);
  // Unlike the set call, an unknown key is no failure here: the call returns 1 and leaves the
  // marker value in place.
  if (key > kLastKey) return 1;
  float v = 0.0f;
  if (isSubjectKey(key)) {
    if (!recog->speaker) return fail(session, text::kGetNoSpeaker);
    const speaker_spkrSubject2* subject = findSubject(recog, subjectId);
    if (!subject) return fail(session, text::kGetNoSubject);
    v = subjectValue(*subject, key);
  } else {
    v = recogValue(recog->speakerSettings, key);
  }
  // A null pointer is accepted; the call then just tells whether the key can be read for this
  // subject.
  if (value) *value = v;
  return 1;
}

KVR_API int kvrSpeakerConfigure(kvrSession_t* session, kvrRecog_t* recog, uint16_t subjectId, uint16_t mask,
                                uint16_t* maxRecordings, uint16_t* numRecordings, uint16_t* adapted) {
  constexpr std::uint16_t kSetMaxRecordings = 2;
  if (!session) return 0;
  if (!recog) return fail(session, text::kConfNoRecog);
  if (!recog->speaker) return fail(session, text::kConfNoSpeaker);
  speaker_spkrSubject2* subject = findSubject(recog, subjectId);
  if (!subject) return fail(session, text::kConfNoSubject);
  if (maxRecordings) {
    // The mask decides the direction of maxRecordings: with 2 or 3 the caller's number is stored
    // in the subject, with 0 or 1 the subject's number is written to the caller.
    if (mask & kSetMaxRecordings)
      subject->maxFiles = *maxRecordings;
    else
      *maxRecordings = static_cast<std::uint16_t>(subject->maxFiles);
  }
  // These two are outputs whatever the mask says, and a null pointer skips the value.
  if (numRecordings) *numRecordings = static_cast<std::uint16_t>(subject->numFiles);
  if (adapted) *adapted = subject->adapted;
  return 1;
}
