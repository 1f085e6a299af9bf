/*
 * Keeps the failure text inside each session and manages the session's lifetime. Public calls
 * replace the text and inner routines append to it, both through the bounded copies, so an
 * overlong message leaves it empty, not cut short.
 */
#include "core/session.h"

#include <cstdarg>
#include <cstdio>

#include "core/heap.h"
#include "core/registry.h"

namespace kvr {

namespace {

void appendPieces(kvrSession_t* session, const char* const* begin, const char* const* end) {
  // Stopping at the first refusal matters: it has emptied the text, and later pieces would
  // otherwise stand alone as a misleading fragment.
  for (const char* const* p = begin; p != end; ++p)
    if (strcat_s(session->lastError, kSessionTextSize, *p ? *p : "(null)") != 0) return;
}

}  // namespace

void reportFailure(kvrSession_t* session, std::initializer_list<const char*> pieces) {
  if (!session || pieces.size() == 0) return;
  if (strcpy_s(session->lastError, kSessionTextSize, *pieces.begin()) != 0) return;
  appendPieces(session, pieces.begin() + 1, pieces.end());
}

void reportFailuref(kvrSession_t* session, const char* format, ...) {
  if (!session) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  // Formatting into a separate buffer lets an argument point at the session's own text. A result
  // over 255 characters is then refused by strcpy_s.
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  strcpy_s(session->lastError, kSessionTextSize, buf);
}

void appendFailure(kvrSession_t* session, std::initializer_list<const char*> pieces) {
  if (!session) return;
  appendPieces(session, pieces.begin(), pieces.end());
}

}  // namespace kvr

using namespace kvr;

extern "C" {

KVR_API kvrSession_t* kvrSessionCreate(void) {
  auto* s = static_cast<kvrSession_t*>(DBCalloc(sizeof(kvrSession_t)));
  // The lookup needs a session for its own error text. On a miss that text goes with the session,
  // hence the fixed message kvrGetLastError gives for NULL.
  if (Obj_findType(s, "oneint", &s->oneint) != 0) {
    kvrSessionDestroy(s);
    return nullptr;
  }
  return s;
}

KVR_API void kvrSessionDestroy(kvrSession_t* session) {
  if (!session) return;
  DBFree(session->resultText);
  DBFree(session);
}

KVR_API const char* kvrGetLastError(kvrSession_t* session) {
  if (!session) return "kvrSessionCreate failed: Could not initialize.";
  return session->lastError;
}

KVR_API void kvrResetLastError(kvrSession_t* session) {
  if (session) session->lastError[0] = '\0';
}

KVR_API kvrSession_t* kvrSessionCreateWithAudio(uint8_t* audioAvailable, kvrAudioCallback_t callback,
                                                void* user) {
  // This build has no audio device.
  kvrSessionDestroy(kvrSessionCreate());
  if (audioAvailable) *audioAvailable = 0;
  if (callback) callback(0, nullptr, user);
  return nullptr;
}

}  // extern "C"
