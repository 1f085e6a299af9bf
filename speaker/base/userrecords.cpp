#include "speaker/base/userrecords.h"

namespace kvr {

std::uint64_t audioSignature(const std::int16_t* samples, std::uint64_t numSamples) {
  if (samples == nullptr) return 0;
  // Unsigned 32-bit arithmetic wraps as the checksum is defined; |-32768| fits.
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < numSamples; ++i) {
    const std::int32_t v = samples[i];
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
    sum += static_cast<std::uint32_t>(i + 1) * magnitude;
  }
  return sum;
}

int Speaker_userRecordingsComplete(const kvrUser_t* users, std::uint16_t userIndex) {
  if (users == nullptr) return 0;
  const kvrUser_t& user = users[userIndex];
  if (user.numEnrollments == 0 || user.enrollments == nullptr) return 0;
  for (std::uint16_t k = 0; k < user.numEnrollments; ++k) {
    const udtEnrollment_t& e = user.enrollments[k];
    if (e.samples == nullptr || e.numSamples == 0) return 0;
  }
  return 1;
}

}  // namespace kvr
