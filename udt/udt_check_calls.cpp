// Checking a user's enrollment recordings for a user-defined trigger, and
// reading back the values the checks measured.
#include <cstdint>

#include "core/heap.h"
#include "core/session.h"
#include "kvr.h"
#include "speaker/base/checkparams.h"
#include "udt/udt_object.h"

using namespace kvr;

namespace {

constexpr std::int32_t kFirstValueKey = UDT_ENERGY_MIN;
constexpr std::int32_t kLastValueKey = UDT_VOWEL_DUR;
// The check bit of each value key from 28: bits 0x1 to 0x100, then 0x400 (the
// spot check 0x200 has no key).
constexpr std::uint16_t kValueBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400};

namespace text {
constexpr const char* kValueNoUdt = "kvrUdtValueGet failed: udt object not found";
constexpr const char* kValueUnavailable =
    "kvrUdtCheckValueGet failed: Feedback check values unavailable; Maybe kvrUdtCheckEnrollments was not called, "
    "failed, or encountered a poor recording?";
constexpr const char* kValueUnknownKey = "kvrUdtCheckValueGet failed: unknown option";
constexpr const char* kValueNoArray = "kvrUdtCheckValueGet failed: value array is NULL";
constexpr const char* kValueTooMany =
    "kvrUdtCheckValueGet failed: count is larger than the number of recordings checked";
}  // namespace text

int fail(kvrSession_t* session, const char* message) {
  reportFailure(session, {message});
  return 0;
}

}  // namespace

KVR_API int kvrUdtCheckValueGet(kvrSession_t* session, kvrUdt_t* udt, int32_t key, float* values, uint16_t count) {
  if (!session) return 0;
  if (!udt) return fail(session, text::kValueNoUdt);
  const RecogObject* r = udt->phonemeRecog;
  if (!r || !r->checkValues) return fail(session, text::kValueUnavailable);
  if (key < kFirstValueKey || key > kLastValueKey) return fail(session, text::kValueUnknownKey);
  if (count == 0) return 1;
  if (!values) return fail(session, text::kValueNoArray);
  // The blocks were sized by the check that made them.
  const std::uint64_t blocks = DBMemSize(r->checkValues) / (sizeof(float) * kCheckParamCount);
  if (count > blocks) return fail(session, text::kValueTooMany);
  const std::uint16_t bit = kValueBits[key - kFirstValueKey];
  for (std::uint16_t i = 0; i < count; ++i)
    checkParams_get(r->checkValues + std::uint64_t{i} * kCheckParamCount, bit, &values[i]);
  return 1;
}
