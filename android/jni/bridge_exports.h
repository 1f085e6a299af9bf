// The six bridge calls of android/jni/bridge.h exported from the library
// under their plain C names, for native code of an application's own binding
// that prints to its Java console and drives its Java capture the way the
// library's binding does. Each is the kvr:: call of the same name.
//
// The library's own code includes bridge.h only and calls the kvr:: forms,
// so that no other symbol of these common names in the process can stand in
// for them; a file that includes both headers must qualify its calls.
#pragma once

#include <jni.h>

#include <cstdint>

#include "android/jni/bridge.h"
#include "kvr.h"

extern "C" {
KVR_API void disp(JNIEnv* env, jobject console, const char* text);
KVR_API void dispv(JNIEnv* env, jobject console, const char* format, ...) __attribute__((format(printf, 3, 4)));
KVR_API std::int32_t startRecord(JNIEnv* env, jobject source);
KVR_API std::int32_t stopRecord(JNIEnv* env, jobject source);
KVR_API kvr::JavaAudioBuffer* audioGetNextBuffer(JNIEnv* env, jobject source);
KVR_API void audioNukeBuffer(kvr::JavaAudioBuffer* buffer);
}
