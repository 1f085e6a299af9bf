/*
 * Forwards the exported C calls into namespace kvr with results and ownership unchanged, so a
 * buffer obtained here goes back through audioNukeBuffer.
 */
#include "android/jni/bridge_exports.h"

#include <cstdarg>

extern "C" {

// The kvr:: is essential: an unqualified disp would find this function and recurse without end.
KVR_API void disp(JNIEnv* env, jobject console, const char* text) { kvr::disp(env, console, text); }

KVR_API void dispv(JNIEnv* env, jobject console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Variadic arguments cannot be passed on as such, hence dispva with a va_list.
  kvr::dispva(env, console, format, args);
  va_end(args);
}

KVR_API std::int32_t startRecord(JNIEnv* env, jobject source) { return kvr::startRecord(env, source); }

KVR_API std::int32_t stopRecord(JNIEnv* env, jobject source) { return kvr::stopRecord(env, source); }

KVR_API kvr::JavaAudioBuffer* audioGetNextBuffer(JNIEnv* env, jobject source) {
  return kvr::audioGetNextBuffer(env, source);
}

KVR_API void audioNukeBuffer(kvr::JavaAudioBuffer* buffer) { kvr::audioNukeBuffer(buffer); }

}  // extern "C"
