// The public enrollment-check calls: checking one recording against the
// recogniser's thresholds, and reading back the values the last check of a
// user's enrollments measured.
#include <cstdint>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"
#include "speaker/base/checkparams.h"
#include "speaker/enroll_checks.h"

using namespace kvr;

namespace {

constexpr float kDefaultFramePeriod = 15.0f;  // ms, for a model without front-end constants
constexpr std::int32_t kFirstCheckKey = 33;   // key 33 + k selects check bit 2^k
constexpr std::int32_t kLastCheckKey = 43;

namespace text {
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

}  // namespace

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
