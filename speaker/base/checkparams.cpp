#include "speaker/base/checkparams.h"

#include <limits>

namespace kvr {
namespace {

// The mask bit of each entry; entry 0 has none.
constexpr std::uint16_t kEntryBit[kCheckParamCount] = {0,    0x40, 0x80, 0x1,   0x2,   0x4,
                                                       0x8,  0x10, 0x20, 0x100, 0x200, 0x400};

constexpr float kDefaults[kCheckParamCount] = {32000.0f, 0.01f,  0.2f,  30.0f,   2.5f, 180.0f,
                                               180.0f,   7.0f,   50.0f, -150.0f, 0.0f, 150.0f};

}  // namespace

int checkParams_setDefaults(float* block) {
  if (!block) return 0;
  for (std::uint32_t i = 0; i < kCheckParamCount; ++i) block[i] = kDefaults[i];
  return 1;
}

int checkParams_clear(float* block) {
  if (!block) return 0;
  for (std::uint32_t i = 0; i < kCheckParamCount; ++i) block[i] = std::numeric_limits<float>::quiet_NaN();
  return 1;
}

int checkParams_set(float* block, std::uint16_t bits, float value) {
  if (!block) return 0;
  for (std::uint32_t i = 1; i < kCheckParamCount; ++i)
    if (bits & kEntryBit[i]) block[i] = value;
  return 1;
}

int checkParams_get(const float* block, std::uint16_t bits, float* value) {
  if (!block || !value) return 0;
  for (std::uint32_t i = 1; i < kCheckParamCount; ++i) {
    if (bits & kEntryBit[i]) {
      *value = block[i];
      break;
    }
  }
  return 1;
}

}  // namespace kvr
