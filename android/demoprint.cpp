/*
 * Formats on the stack and hands the text to the printer, so a printer must copy whatever it keeps
 * after the call.
 */
#include "android/demoprint.h"

#include <cstdarg>
#include <cstdio>

namespace kvr {

void demoPrintf(const DemoPrinter& out, const char* format, ...) {
  char line[kDemoLineBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A negative result means the expansion failed; the line still goes out, but empty.
  if (n < 0) line[0] = '\0';
  if (out.print) out.print(out.user, line);
}

void demoTakeError(kvrSession_t* session, char (&text)[256]) {
  const char* e = session ? kvrGetLastError(session) : nullptr;
  std::snprintf(text, sizeof text, "%s", e ? e : "");
}

}  // namespace kvr
