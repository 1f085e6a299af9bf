#include "android/byteorder.h"

namespace kvr {

std::int32_t checkEndian(std::int32_t value, std::int16_t* /*samples*/) { return value; }

}  // namespace kvr
