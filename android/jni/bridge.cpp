#include "android/jni/bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "android/demolog.h"
#include "android/jni/natives.h"
#include "core/utf8.h"
#include "platform/platform.h"

namespace kvr {

namespace {

// The method of obj's class, or NULL. A missing method leaves a
// NoSuchMethodError pending, which is cleared: missing methods are reported,
// not raised. The class reference is returned for the caller to delete.
jmethodID findMethod(JNIEnv* env, jobject obj, const char* name, const char* signature, jclass* cls) {
  *cls = env->GetObjectClass(obj);
  if (!*cls) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return nullptr;
  }
  jmethodID m = env->GetMethodID(*cls, name, signature);
  if (!m && env->ExceptionCheck()) env->ExceptionClear();
  return m;
}

void dropClass(JNIEnv* env, jclass cls) {
  if (cls) env->DeleteLocalRef(cls);
}

std::int32_t callRecording(JNIEnv* env, jobject source, const char* method) {
  if (!env || !source) {
    plat_logPrint(kLogInfo, kDemoLogTag, "%s() method not found.", method);
    return 0;
  }
  // No JNI call but a few is allowed while an exception is pending.
  if (env->ExceptionCheck()) {
    plat_logPrint(kLogInfo, kDemoLogTag, "%s() not called: a Java exception is pending", method);
    return 0;
  }
  jclass cls = nullptr;
  jmethodID m = findMethod(env, source, method, "()V", &cls);
  if (!m) {
    plat_logPrint(kLogInfo, kDemoLogTag, "%s() method not found.", method);
    dropClass(env, cls);
    return 0;
  }
  env->CallVoidMethod(source, m);
  if (env->ExceptionCheck()) {
    plat_logPrint(kLogInfo, kDemoLogTag, "Exception occurred in calling %s()", method);
    dropClass(env, cls);
    return 0;
  }
  dropClass(env, cls);
  return 1;
}

// The most bytes a buffer may carry: JavaAudioBuffer counts samples in 16 bits.
constexpr jlong kLargestBufferBytes = 2 * 65535;

// Appends code point c to out as modified UTF-8 (at most 6 bytes).
std::size_t putModified(std::uint32_t c, char* out) {
  if (c == 0) {
    out[0] = static_cast<char>(0xC0);
    out[1] = static_cast<char>(0x80);
    return 2;
  }
  if (c >= 0x10000) {
    // A surrogate pair, each half in three bytes.
    const std::uint32_t v = c - 0x10000;
    return putModified(0xD800 + (v >> 10), out) + putModified(0xDC00 + (v & 0x3FF), out + 3);
  }
  std::uint8_t bytes[4];
  std::uint16_t n = 0;
  utf8_encode(c, bytes, &n, sizeof bytes);
  std::memcpy(out, bytes, n);
  return n;
}

}  // namespace

// NewStringUTF takes modified UTF-8, in which code points above U+FFFF are
// surrogate pairs; engine texts are UTF-8 from files (a search's word names,
// paths) and may hold four-byte forms or stray bytes, which the VM would take
// as undefined input. Those are converted first.
jstring newJavaString(JNIEnv* env, const char* text) {
  const std::size_t len = std::strlen(text);
  bool ascii = true;
  for (std::size_t i = 0; i < len && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) return env->NewStringUTF(text);
  // Each input byte gives at most 1.5 output bytes (four-byte forms become six).
  char* out = static_cast<char*>(plat_sysMalloc(len + len / 2 + 4));
  if (!out) return nullptr;
  std::size_t pos = 0, used = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  while (pos < len) {
    std::uint16_t at = 0;
    const std::size_t window = len - pos < 65535 ? len - pos : 65535;
    const std::int32_t c = utf8_decodeNext(bytes + pos, &at, static_cast<std::uint16_t>(window));
    if (c < 0 || c > 0x10FFFF) {
      out[used++] = '?';
      pos += c < 0 ? 1 : at;
    } else {
      used += putModified(static_cast<std::uint32_t>(c), out + used);
      pos += at;
    }
  }
  out[used] = '\0';
  jstring s = env->NewStringUTF(out);
  plat_sysFree(out);
  return s;
}

void disp(JNIEnv* env, jobject console, const char* text) {
  if (!text) text = "";
  plat_logPrint(kLogInfo, kDemoLogTag, "%s", text);
  if (!env || !console || env->ExceptionCheck()) return;
  jclass cls = nullptr;
  jmethodID m = findMethod(env, console, "asyncPrint", "(Ljava/lang/String;)V", &cls);
  if (m) {
    jstring s = newJavaString(env, text);
    if (s) {
      env->CallVoidMethod(console, m, s);
      env->DeleteLocalRef(s);
    }
    // An exception from asyncPrint (or an unconvertible text) stays pending
    // for the Java caller; later lines then go to the log alone.
  }
  dropClass(env, cls);
}

void dispva(JNIEnv* env, jobject console, const char* format, va_list args) {
  char text[1024];
  if (std::vsnprintf(text, 1023, format, args) < 0) text[0] = '\0';
  disp(env, console, text);
}

void dispv(JNIEnv* env, jobject console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dispva(env, console, format, args);
  va_end(args);
}

std::int32_t startRecord(JNIEnv* env, jobject source) { return callRecording(env, source, "startRecording"); }

std::int32_t stopRecord(JNIEnv* env, jobject source) { return callRecording(env, source, "stopRecording"); }

JavaAudioBuffer* audioGetNextBuffer(JNIEnv* env, jobject source) {
  if (!env || !source) {
    plat_logPrint(kLogInfo, kDemoLogTag, "getBuffer() method not found.");
    return nullptr;
  }
  if (env->ExceptionCheck()) {
    plat_logPrint(kLogInfo, kDemoLogTag, "getBuffer() not called: a Java exception is pending");
    return nullptr;
  }
  jclass cls = nullptr;
  jmethodID m = findMethod(env, source, "getBuffer", "()Ljava/nio/ByteBuffer;", &cls);
  if (!m) {
    plat_logPrint(kLogInfo, kDemoLogTag, "getBuffer() method not found.");
    dropClass(env, cls);
    return nullptr;
  }
  jobject buf = env->CallObjectMethod(source, m);
  JavaAudioBuffer* out = nullptr;
  if (env->ExceptionCheck()) {
    plat_logPrint(kLogInfo, kDemoLogTag, "Exception occurred in calling getBuffer()");
  } else if (buf) {
    // Not a direct buffer: capacity -1 and no address.
    const jlong bytes = env->GetDirectBufferCapacity(buf);
    const void* address = env->GetDirectBufferAddress(buf);
    if (bytes > kLargestBufferBytes) {
      plat_logPrint(kLogInfo, kDemoLogTag, "getBuffer() returned more than 65535 samples.");
    } else if (bytes > 0 && address && bytes % 2 == 0) {
      out = static_cast<JavaAudioBuffer*>(plat_sysMalloc(sizeof(JavaAudioBuffer)));
      if (out) {
        *out = {};
        out->count = static_cast<std::uint16_t>(bytes / 2);
        out->samples = static_cast<std::int16_t*>(plat_sysMalloc(static_cast<std::size_t>(bytes)));
        if (out->samples) {
          std::memcpy(out->samples, address, static_cast<std::size_t>(bytes));
        } else {
          plat_sysFree(out);
          out = nullptr;
        }
      }
    }
  }
  if (buf) env->DeleteLocalRef(buf);
  dropClass(env, cls);
  return out;
}

void audioNukeBuffer(JavaAudioBuffer* buffer) {
  if (!buffer) return;
  plat_sysFree(buffer->samples);
  plat_sysFree(buffer);
}

void printToJava(void* user, const char* text) {
  auto* c = static_cast<JavaConsole*>(user);
  disp(c->env, c->self, text);
}

void invokeIfSet(void (*fn)()) {
  if (fn) fn();
}

}  // namespace kvr
