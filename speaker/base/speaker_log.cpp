#include "speaker/base/speaker_log.h"

#include <cstdarg>

#include "platform/platform.h"

namespace kvr {

int logFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat_logVPrint(kLogInfo, kLogTag, format, args);
  va_end(args);
  return 0;
}

void logNote(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat_logVPrint(kLogInfo, kLogTag, format, args);
  va_end(args);
}

}  // namespace kvr
