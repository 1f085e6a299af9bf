// Native methods of kvrtest.BridgeProbe: they hand the bridge's calls to Java
// one by one, so that the JVM test can drive them against real Java objects,
// and collect the bridge's log lines (the test build's log capture).
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "android/console.h"
#include "android/jni/bridge.h"
#include "platform/platform.h"

namespace {

// Lines logged since the last takeLog, as "<priority>/<tag>: <text>". The
// probe runs on the test's one thread.
std::vector<std::string> g_log;

bool capture(void*, int priority, const char* tag, const char* text) {
  g_log.push_back(std::to_string(priority) + "/" + (tag ? tag : "") + ": " + (text ? text : ""));
  return true;
}

kvr::JavaAudioBuffer* fromJava(jlong h) { return reinterpret_cast<kvr::JavaAudioBuffer*>(static_cast<std::intptr_t>(h)); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  kvr::plat_setLogCapture(capture, nullptr);
  return JNI_VERSION_1_6;
}

JNIEXPORT jobjectArray JNICALL Java_kvrtest_BridgeProbe_takeLog(JNIEnv* env, jclass) {
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(g_log.size()), stringClass, nullptr);
  for (std::size_t i = 0; i < g_log.size(); ++i) {
    jstring s = env->NewStringUTF(g_log[i].c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    env->DeleteLocalRef(s);
  }
  g_log.clear();
  return out;
}

JNIEXPORT void JNICALL Java_kvrtest_BridgeProbe_disp(JNIEnv* env, jclass, jobject console, jstring text) {
  const char* t = env->GetStringUTFChars(text, nullptr);
  kvr::disp(env, console, t);
  env->ReleaseStringUTFChars(text, t);
}

// disp of raw bytes, as engine texts hold them.
JNIEXPORT void JNICALL Java_kvrtest_BridgeProbe_dispBytes(JNIEnv* env, jclass, jobject console, jbyteArray bytes) {
  std::string text(static_cast<std::size_t>(env->GetArrayLength(bytes)), '\0');
  env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()), reinterpret_cast<jbyte*>(text.data()));
  kvr::disp(env, console, text.c_str());
}

// Two lines in one native call: the second must not reach Java when the
// first left an exception pending.
JNIEXPORT void JNICALL Java_kvrtest_BridgeProbe_dispTwice(JNIEnv* env, jclass, jobject console, jstring first,
                                                          jstring second) {
  const char* a = env->GetStringUTFChars(first, nullptr);
  const char* b = env->GetStringUTFChars(second, nullptr);
  kvr::disp(env, console, a);
  kvr::disp(env, console, b);
  env->ReleaseStringUTFChars(first, a);
  env->ReleaseStringUTFChars(second, b);
}

// dispv of "%s" with count copies of 'x'.
JNIEXPORT void JNICALL Java_kvrtest_BridgeProbe_dispRepeated(JNIEnv* env, jclass, jobject console, jint count) {
  std::string text(static_cast<std::size_t>(count), 'x');
  kvr::dispv(env, console, "%s", text.c_str());
}

JNIEXPORT jint JNICALL Java_kvrtest_BridgeProbe_startRecord(JNIEnv* env, jclass, jobject source) {
  return kvr::startRecord(env, source);
}

JNIEXPORT jint JNICALL Java_kvrtest_BridgeProbe_stopRecord(JNIEnv* env, jclass, jobject source) {
  return kvr::stopRecord(env, source);
}

// The buffer record as a handle, 0 for NULL.
JNIEXPORT jlong JNICALL Java_kvrtest_BridgeProbe_nextBuffer(JNIEnv* env, jclass, jobject source) {
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(kvr::audioGetNextBuffer(env, source)));
}

// The record's samples; the reserved words must be 0, else null.
JNIEXPORT jshortArray JNICALL Java_kvrtest_BridgeProbe_bufferSamples(JNIEnv* env, jclass, jlong handle) {
  const kvr::JavaAudioBuffer* b = fromJava(handle);
  if (b->reserved1 != 0 || b->reserved2 != 0) return nullptr;
  jshortArray out = env->NewShortArray(b->count);
  env->SetShortArrayRegion(out, 0, b->count, reinterpret_cast<const jshort*>(b->samples));
  return out;
}

JNIEXPORT void JNICALL Java_kvrtest_BridgeProbe_nukeBuffer(JNIEnv*, jclass, jlong handle) {
  kvr::audioNukeBuffer(fromJava(handle));
}

// checkEndian over a copy of samples, which must come back untouched.
JNIEXPORT jint JNICALL Java_kvrtest_BridgeProbe_checkEndian(JNIEnv* env, jclass, jint value, jshortArray samples) {
  jshort* s = env->GetShortArrayElements(samples, nullptr);
  jint r = kvr::checkEndian(value, reinterpret_cast<std::int16_t*>(s));
  env->ReleaseShortArrayElements(samples, s, 0);
  return r;
}

// The console's wording of a pipe state in one of its columns, or null.
JNIEXPORT jstring JNICALL Java_kvrtest_BridgeProbe_stateText(JNIEnv* env, jclass, jint column, jint state) {
  const char* t = kvr::Console_stateText(static_cast<kvr::ConsoleStateColumn>(column), static_cast<std::uint16_t>(state));
  return t ? env->NewStringUTF(t) : nullptr;
}

// The words of a search file loaded for a model (its nameless pause left
// out), or null with the reason printed on standard error.
JNIEXPORT jobjectArray JNICALL Java_kvrtest_BridgeProbe_searchWords(JNIEnv* env, jclass, jstring model,
                                                                    jstring search) {
  const char* m = env->GetStringUTFChars(model, nullptr);
  const char* p = env->GetStringUTFChars(search, nullptr);
  kvrSession_t* s = kvrSessionCreate();
  kvrRecog_t* r = kvrRecogCreateFromFile(s, m, 250, 65535, 0);
  kvrSearch_t* found = r ? kvrSearchCreateFromFile(s, r, p, 3) : nullptr;
  char** phrases = nullptr;
  std::uint16_t count = 0;
  std::vector<std::string> words;
  const bool ok = found && kvrSearchPhrases(s, found, &phrases, &count);
  if (!ok) std::fprintf(stderr, "searchWords: %s\n", kvrGetLastError(s));
  for (std::uint16_t i = 0; ok && i < count; ++i)
    if (phrases[i] && *phrases[i]) words.emplace_back(phrases[i]);
  kvrFree(phrases);
  kvrSearchDestroy(found);
  kvrRecogDestroy(r);
  kvrSessionDestroy(s);
  env->ReleaseStringUTFChars(model, m);
  env->ReleaseStringUTFChars(search, p);
  if (!ok) return nullptr;
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(words.size()), stringClass, nullptr);
  for (std::size_t i = 0; i < words.size(); ++i) {
    jstring w = env->NewStringUTF(words[i].c_str());
    env->SetObjectArrayElement(out, static_cast<jsize>(i), w);
    env->DeleteLocalRef(w);
  }
  return out;
}

}  // extern "C"
