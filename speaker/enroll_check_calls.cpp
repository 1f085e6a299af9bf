// The public enrollment-check calls: checking a user's enrollment
// recordings (aligned with the bound spotting search) or one recording
// against the recogniser's thresholds, and reading back the values the last
// check measured.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "acoustic/mfcc.h"
#include "acoustic/nnet.h"
#include "core/fixed.h"
#include "recog/fastsearch.h"
#include "recog/phrase.h"
#include "recog/recog.h"
#include "recog/search.h"
#include "speaker/base/checkparams.h"
#include "speaker/base/userrecords.h"
#include "speaker/enroll_checks.h"
#include "speaker/features.h"
#include "speaker/pronun_quality.h"

using namespace kvr;

namespace {

constexpr float kDefaultFramePeriod = 15.0f;  // ms, for a model without front-end constants
constexpr std::int32_t kFirstCheckKey = 33;   // key 33 + k selects check bit 2^k
constexpr std::int32_t kLastCheckKey = 43;

constexpr std::uint32_t kSpotThresholdSlot = 10;
constexpr std::uint32_t kSpecialCategories = 3;  // garbage, any and nota at the end of a score row

namespace text {
constexpr const char* kEnrollNoRecog = "kvrSpeakerCheckEnrollments failed: recog object not found";
constexpr const char* kEnrollNoSearch = "kvrSpeakerCheckEnrollments failed: search object not found";
constexpr const char* kEnrollNoUsers = "kvrSpeakerCheckEnrollments failed: KVR user object not found";
constexpr const char* kEnrollFeats =
    "kvrSpeakerCheckEnrollments failed: Error: internal error in Speaker_getFeatsFromWaveform()\n";
constexpr const char* kCheckNoRecog = "kvrCheckRecording failed: recog object not found";
constexpr const char* kCheckNoInfo = "kvrCheckRecording failed: internal error: recog ROM struct not found";
constexpr const char* kValueNoRecog = "kvrSpeakerValueGet failed: recog object not found";
constexpr const char* kValueNotYet =
    "kvrkvrSpeakerCheckValueGet failed: Feedback check values not yet calculated, call kvrSpeakerCheckEnrollments";
constexpr const char* kValueUnknownKey = "kvrSpeakerCheckValueGet failed: unknown option";
constexpr const char* kValueNoArray = "kvrSpeakerCheckValueGet failed: value array is NULL";
constexpr const char* kValueTooMany =
    "kvrSpeakerCheckValueGet failed: count is larger than the number of recordings checked";
}  // namespace text

int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

// The network that scores the bound search: the model's, or for a model with
// adaptation phrases the recogniser's active one (its runtime made when
// missing). Either may come back NULL.
const nn_cnnC* activeNet(RecogObject* r, nn_cnn** runtime) {
  if (r->modelInfo->numPhrases > 0) {
    if (!r->rtaSearchRuntime && r->rtaSearchNet) r->rtaSearchRuntime = Nnet_createRuntime(r->rtaSearchNet);
    *runtime = r->rtaSearchRuntime;
    return r->rtaSearchNet;
  }
  *runtime = r->runtime;
  return r->modelInfo->net;
}

// The garbage, any and nota scores the recogniser writes after the network's
// outputs: its bound search's penalties.
void specialScores(const RecogObject* r, std::int16_t* special) {
  const SearchObject* s = r->boundSearch;
  special[0] = s ? s->garbagePenalty : 0;
  special[1] = s ? s->anyPenalty : 0;
  special[2] = s ? s->notaPenalty : 0;
}

// Runs the phrase's frames through the bound decoder with its entry scores
// at 0, scored as the recogniser scores them, and reports whether a phrase was found whose best word-level score,
// with the entry score and the spot threshold added back, is not below 0.
// The decoder is reset and its entry scores restored afterwards.
bool spotted(FastSearch* d, nn_cnn* runtime, const std::int16_t* special, const std::int16_t* const* rows,
             std::uint32_t frames, float threshold) {
  const searchfC* c = d->search;
  const std::uint32_t entries = d->entryScores ? c->entryScoreCount : 0;
  std::int16_t* saved = DBDupArray(d->entryScores, entries);
  for (std::uint32_t i = 0; i < entries; ++i) d->entryScores[i] = 0;
  FastSearch_reset(d, 0);

  const std::uint32_t M = c->modelCount;
  // A network with more outputs than the row has room for is not run.
  const bool fits = runtime && M >= kSpecialCategories && runtime->nOut <= M - kSpecialCategories;
  // The best word level the decoder reports; its phone and model levels are
  // not needed (a spotting decoder need not make a model level).
  bool found = false;
  std::int32_t best = 0;
  for (std::uint32_t t = 0; t < frames && fits; ++t) {
    for (std::uint32_t k = runtime->nOut; k < M - kSpecialCategories; ++k) d->modelScores[k] = kNnetScoreFloor;
    Nnet_forward(runtime, rows[t], d->modelScores, d->needed);
    for (std::uint32_t k = 0; k < kSpecialCategories; ++k) d->modelScores[M - kSpecialCategories + k] = special[k];
    FastSearch_step(d);
    std::int32_t bound = 0x7FFFFFFF;
    const std::uint8_t mode = t + 1 == frames ? kDecideParamAOff | kDecideFinal : kDecideParamAOff;
    alignTrace* word = nullptr;
    if (FastSearch_checkPhraseEnd(d, &bound, mode, &word, nullptr, nullptr) == 1 && word) {
      if (!found || word->score > best) best = word->score;
      found = true;
    }
    freeAlignmentLevel(word);
  }

  for (std::uint32_t i = 0; i < entries; ++i) d->entryScores[i] = saved[i];
  DBFree(saved);
  FastSearch_reset(d, 0);
  if (!found) return false;
  const std::int64_t entry = entries ? d->entryScores[0] : 0;
  return satTrunc<std::int32_t>(threshold) + entry + best >= 0;
}

// The phone names of a level, each followed by one blank, as a new text.
char* phoneText(const alignTrace* level) {
  std::uint64_t length = 0;
  for (std::uint32_t k = 0; k < level->count; ++k)
    length += (level->labelText && level->labelText[k] ? std::strlen(level->labelText[k]) : 0) + 1;
  char* text = static_cast<char*>(DBMalloc(length + 1));
  char* at = text;
  for (std::uint32_t k = 0; k < level->count; ++k) {
    const char* name = level->labelText && level->labelText[k] ? level->labelText[k] : "";
    const std::size_t n = std::strlen(name);
    std::memcpy(at, name, n);
    at[n] = ' ';
    at += n + 1;
  }
  *at = '\0';
  return text;
}

}  // namespace

KVR_API int kvrSpeakerCheckEnrollments(kvrSession_t* session, kvrRecog_t* recog, const kvrUser_t* users,
                                       uint16_t userIndex, uint64_t* summary, uint64_t* flags, float* quality) {
  if (summary) *summary = ~std::uint64_t{0};
  if (quality) *quality = 0.5f;
  if (!recog) return fail(session, text::kEnrollNoRecog);
  FastSearch* decoder = recog->boundFast;
  if (!decoder || !decoder->search) return fail(session, text::kEnrollNoSearch);
  if (!users) return fail(session, text::kEnrollNoUsers);
  if (!Speaker_userRecordingsComplete(users, userIndex)) return 1;
  const kvrUser_t& user = users[userIndex];
  const RecogModelInfo* info = recog->modelInfo;
  const std::uint16_t n = user.numEnrollments;
  // The check engine counts recordings in 16 signed bits and samples in 32.
  bool usable = info && info->featConst && n <= INT16_MAX;
  for (std::uint16_t i = 0; usable && i < n; ++i) usable = user.enrollments[i].numSamples <= UINT32_MAX;
  if (!usable) return fail(session, text::kEnrollFeats);

  const float framePeriod = info->featConst->frameShiftMs;
  const std::int16_t** samples = DBAllocArray<const std::int16_t*>(n);
  std::uint32_t* counts = DBAllocArray<std::uint32_t>(n);
  alignTrace** phones = DBAllocArray<alignTrace*>(n);
  std::uint32_t* spotFlags = DBAllocArray<std::uint32_t>(n);
  char* longest = nullptr;
  std::uint64_t longestLength = 0;
  nn_cnn* runtime = nullptr;
  const nn_cnnC* net = activeNet(recog, &runtime);
  std::int16_t special[kSpecialCategories];
  specialScores(recog, special);
  bool ok = true;
  for (std::uint16_t i = 0; i < n && ok; ++i) {
    samples[i] = user.enrollments[i].samples;
    counts[i] = static_cast<std::uint32_t>(user.enrollments[i].numSamples);
    std::int16_t** rows = nullptr;
    std::uint32_t frames = 0, startMs = 0;
    std::uint16_t featDim = 0;
    alignTrace *word = nullptr, *phone = nullptr, *model = nullptr;
    const int got = getFeatsFromWaveform(info->featConst, special, net, decoder, kAlignPhrasespot, samples[i],
                                         counts[i], &rows, &frames, &featDim, &word, &phone, &model, &startMs);
    ok = got == 1 && rows && frames > 0 && phone;
    if (ok) {
      // Back to frames of the whole recording, which the checks analyse.
      const double shift = framePeriod > 0.0f ? std::trunc(startMs / framePeriod) : 0.0;
      phones[i] = alignTrace_copy(phone, satTrunc<std::uint32_t>(shift));
      ok = phones[i] != nullptr;
    }
    if (ok) {
      char* text = phoneText(phones[i]);
      const std::uint64_t length = std::strlen(text);
      if (!longest || length > longestLength) {
        DBFree(longest);
        longest = text;
        longestLength = length;
      } else {
        DBFree(text);
      }
      if (!spotted(decoder, runtime, special, rows, frames, recog->checkParams[kSpotThresholdSlot])) spotFlags[i] = kCheckSpot;
    }
    Mfcc_freeVectors(rows);
    freeAlignmentLevel(word);
    freeAlignmentLevel(phone);
    freeAlignmentLevel(model);
  }

  if (ok) {
    DBFree(recog->checkValues);
    recog->checkValues = DBAllocArray<float>(static_cast<std::uint64_t>(n) * kCheckParamCount);
    for (std::uint16_t i = 0; i < n; ++i) checkParams_clear(recog->checkValues + i * kCheckParamCount);

    const searchfC* c = decoder->search;
    const std::int16_t stateScore = c->amodels && c->amodelCount ? c->amodels[0].score : 0;
    const auto scoreOffset = static_cast<std::int32_t>(std::trunc(stateScore * 100.0 / std::log(1e-5)));
    std::uint32_t* results = flags ? DBAllocArray<std::uint32_t>(n) : nullptr;
    std::uint32_t checked = 0;
    checkRecording(recog->checkParams, recog->checkValues, kCheckAll, nullptr, info->featConst,
                   static_cast<std::int16_t>(n), samples, counts, static_cast<std::int16_t>(n), phones, 0,
                   scoreOffset, &checked, results ? static_cast<std::int16_t>(n) : 0, results, framePeriod,
                   static_cast<float>(info->sampleRate));
    if (quality)
      *quality = pronunQualityScore(longest, static_cast<std::int16_t>(n), samples, counts, info->sampleRate);
    std::uint64_t all = checked;
    for (std::uint16_t i = 0; i < n; ++i) {
      all |= spotFlags[i];
      if (flags) flags[i] = std::uint64_t{results[i]} | spotFlags[i];
    }
    if (summary) *summary = all;
    DBFree(results);
  }

  for (std::uint16_t i = 0; i < n; ++i) freeAlignmentLevel(phones[i]);
  DBFree(phones);
  DBFree(samples);
  DBFree(counts);
  DBFree(spotFlags);
  DBFree(longest);
  if (!ok) return fail(session, text::kEnrollFeats);
  return 1;
}

KVR_API int kvrCheckRecording(kvrSession_t* session, kvrRecog_t* recog, const int16_t* samples, uint32_t numSamples,
                              uint64_t* flags) {
  if (flags) *flags = 65535;
  if (!session) return 0;
  if (!recog) return fail(session, text::kCheckNoRecog);
  const RecogModelInfo* info = recog->modelInfo;
  if (!info) return fail(session, text::kCheckNoInfo);
  const float framePeriod = info->featConst ? info->featConst->frameShiftMs : kDefaultFramePeriod;
  const std::int16_t* waves[1] = {samples};
  const std::uint32_t counts[1] = {numSamples};
  std::uint32_t result[1] = {0};
  // The recogniser's own front-end state belongs to its stream: the check
  // makes its own.
  checkRecording(recog->checkParams, recog->checkValues, kCheckAll, nullptr, info->featConst, 1, waves, counts, 0,
                 nullptr, 0, 0, nullptr, 1, result, framePeriod, static_cast<float>(info->sampleRate));
  if (flags) *flags = result[0];
  return 1;
}

KVR_API int kvrSpeakerCheckValueGet(kvrSession_t* session, kvrRecog_t* recog, int32_t key, float* values,
                                    uint16_t count) {
  if (!session) return 0;
  if (!recog) return fail(session, text::kValueNoRecog);
  if (!recog->checkValues) return fail(session, text::kValueNotYet);
  if (key < kFirstCheckKey || key > kLastCheckKey) return fail(session, text::kValueUnknownKey);
  if (count == 0) return 1;
  if (!values) return fail(session, text::kValueNoArray);
  // The blocks were sized by the check that made them.
  const std::uint64_t blocks = DBMemSize(recog->checkValues) / (sizeof(float) * kCheckParamCount);
  if (count > blocks) return fail(session, text::kValueTooMany);
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << (key - kFirstCheckKey));
  for (std::uint16_t i = 0; i < count; ++i) {
    checkParams_get(recog->checkValues + static_cast<std::uint64_t>(i) * kCheckParamCount, bit, &values[i]);
  }
  return 1;
}
