#include "platform/platform.h"

#include <cstdio>
#include <cstring>

#if defined(__ANDROID__)
#include <android/log.h>
#endif

namespace kvr {

#ifdef KVR_TEST_HOOKS
namespace {
// Test builds only; the shipped library keeps no mutable state.
LogCaptureFn g_capture = nullptr;
void* g_captureUser = nullptr;
}  // namespace

void plat_setLogCapture(LogCaptureFn fn, void* user) {
  g_capture = fn;
  g_captureUser = user;
}
#endif

int plat_logVPrint(int priority, const char* tag, const char* format, va_list args) {
#if defined(__ANDROID__) && !defined(KVR_TEST_HOOKS)
  return __android_log_vprint(priority, tag, format, args);
#else
  // The Android log keeps about 4 KB of text per record; so does this stand-in.
  char text[4096];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) text[0] = '\0';
#ifdef KVR_TEST_HOOKS
  if (g_capture && g_capture(g_captureUser, priority, tag, text)) return n;
#endif
  std::size_t len = std::strlen(text);
  const char* nl = (len > 0 && text[len - 1] == '\n') ? "" : "\n";
  std::fprintf(stderr, "%d/%s: %s%s", priority, tag ? tag : "", text, nl);
  std::fflush(stderr);
  return n;
#endif
}

int plat_logPrint(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = plat_logVPrint(priority, tag, format, args);
  va_end(args);
  return n;
}

}  // namespace kvr
