/*
 * Resets and fills a caller-owned error record, formatting into a local buffer first so arguments
 * may point into the old text.
 */
#include "core/errstatus.h"

#include <cstdarg>
#include <cstdio>

#include "kvr.h"

namespace kvr {

void ErrorStatus_clear(ErrorStatus* status) {
  if (!status) return;
  status->code = 0;
  status->text[0] = '\0';
}

int ErrorStatus_set(ErrorStatus* status, std::int32_t code, const char* format, ...) {
  if (!status) return 0;
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) n = 0;
  // vsnprintf returns the untruncated length, so 3000 must become the 1023 characters buf really
  // holds.
  if (n > 1022) n = 1023;
  if (n > 0) memcpy_s(status->text, sizeof status->text, buf, static_cast<std::uint64_t>(n));
  status->text[n] = '\0';
  status->code = code;
  return 0;
}

}  // namespace kvr
