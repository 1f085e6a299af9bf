/*
 * Reads the system clock and converts times to local time through localtime_r; test builds can pin
 * the returned time or make the conversion report failure.
 */
#include "platform/platform.h"

namespace kvr {

#ifdef KVR_TEST_HOOKS
namespace {
std::time_t g_fixedTime = 0;
bool g_failLocal = false;
}  // namespace

void plat_setFixedTime(std::time_t t, bool failLocal) {
  g_fixedTime = t;
  g_failLocal = failLocal;
}
#endif

std::time_t plat_time() {
#ifdef KVR_TEST_HOOKS
  if (g_fixedTime != 0) return g_fixedTime;
#endif
  return std::time(nullptr);
}

bool plat_localTime(std::time_t t, std::tm* out) {
#ifdef KVR_TEST_HOOKS
  if (g_failLocal) return false;
#endif
  return localtime_r(&t, out) != nullptr;
}

}  // namespace kvr
