// The bridge from native entry points back into Java: printing a line on the
// calling object's console (`asyncPrint`) and in the Android log, starting and
// stopping capture, and taking the next captured buffer from the audio-source
// object (`startRecording`, `stopRecording`, `getBuffer`).
//
// Every call works with the JNIEnv of the entry point that is running and
// local references only: class and method are looked up on every call and
// nothing is cached. A missing Java method is logged and reported, never
// raised as a Java exception; an exception the Java side throws is left
// pending for the Java caller, and once one is pending the bridge only logs.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>

#include "android/byteorder.h"

namespace kvr {

// One captured buffer, a private copy of the Java buffer's samples. Record
// and samples come from the system allocator; free both with audioNukeBuffer.
struct JavaAudioBuffer {
  std::int16_t* samples;  // signed 16-bit mono, native byte order
  std::uint64_t reserved1;  // always 0
  std::uint16_t count;    // samples held
  std::uint32_t reserved2;  // always 0
};

// A Java string of a UTF-8 engine text, in the modified UTF-8 that the VM
// takes: code points above U+FFFF become surrogate pairs, and a byte that
// starts no code point of Unicode's range becomes '?'. NULL when the VM made
// none (an exception is then pending).
jstring newJavaString(JNIEnv* env, const char* text);

// Logs text (information level, tag "VORAZuruzuz") and passes it to the
// object's asyncPrint(String) when it has one.
void disp(JNIEnv* env, jobject console, const char* text);
// disp of a printf expansion; at most 1022 characters of it survive.
void dispv(JNIEnv* env, jobject console, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dispva(JNIEnv* env, jobject console, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// Calls startRecording() / stopRecording() on the audio source: 1, or 0 when
// the method is missing or threw (the exception stays pending).
std::int32_t startRecord(JNIEnv* env, jobject source);
std::int32_t stopRecord(JNIEnv* env, jobject source);

// The samples of the next getBuffer() result, or NULL when none came: a
// missing method, a null, empty, non-direct or odd-sized buffer, or one of
// more than 65535 samples (logged), none of which is an error.
JavaAudioBuffer* audioGetNextBuffer(JNIEnv* env, jobject source);
// Frees a buffer of audioGetNextBuffer (NULL: nothing).
void audioNukeBuffer(JavaAudioBuffer* buffer);

// Calls fn unless it is NULL.
void invokeIfSet(void (*fn)());

}  // namespace kvr

