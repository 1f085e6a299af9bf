// The native methods of com.vivovirude.zelvantrixsdk.RiduzirAdazuZoDedavo:
// argument conversion around the barge-in engine (android/bargein.h), with
// every line it prints going to the calling object through disp.
#include <jni.h>

#include <cstdint>

#include "android/bargein.h"
#include "android/jni/bridge.h"
#include "android/jni/natives.h"

namespace kvr {

// The process's one level meter, shared by every engine the Java side opens
// (the first one opened while it is free owns it). It is the binding's only
// mutable state and is not locked: engines are opened and closed from one
// thread.
BargeInLevelMeter getAudio = kBargeInMeterInit;

namespace {

struct JavaSpot {
  JNIEnv* env;
  jfloatArray result;
  jstring text;
};

// Element 0 the score, 1 and 2 zero; the Java string of the text.
void spotToJava(void* user, const char* text, float score) {
  auto* s = static_cast<JavaSpot*>(user);
  JNIEnv* env = s->env;
  if (env->ExceptionCheck()) return;
  jfloat* r = env->GetFloatArrayElements(s->result, nullptr);
  if (!r) return;
  r[0] = score;
  r[1] = 0.0f;
  r[2] = 0.0f;
  env->ReleaseFloatArrayElements(s->result, r, 0);
  if (text && !env->ExceptionCheck()) s->text = newJavaString(env, text);
}

BargeInEngineHandle* fromJava(jlong handle) {
  return reinterpret_cast<BargeInEngineHandle*>(static_cast<std::intptr_t>(handle));
}

}  // namespace

}  // namespace kvr

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vivovirude_zelvantrixsdk_RiduzirAdazuZoDedavo_phrasespotInit(JNIEnv* env,
                                                                                           jobject self,
                                                                                           jstring modelPath,
                                                                                           jstring searchPath) {
  using namespace kvr;
  JavaConsole console{env, self};
  const BargeInPrinter out{printToJava, &console};
  BargeInEngineHandle* h = nullptr;
  {
    JavaText model(env, modelPath);
    JavaText search(env, searchPath);
    h = BargeIn_open(out, &getAudio, model.get(), search.get());
  }
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(h));
}

JNIEXPORT jstring JNICALL Java_com_vivovirude_zelvantrixsdk_RiduzirAdazuZoDedavo_phrasespotPipe(
    JNIEnv* env, jobject self, jlong handle, jshortArray samples, jlong n, jint /*unused*/, jfloatArray result) {
  using namespace kvr;
  JavaConsole console{env, self};
  const BargeInPrinter out{printToJava, &console};
  BargeInEngineHandle* h = fromJava(handle);
  const jsize have = samples ? env->GetArrayLength(samples) : 0;
  if (n < 0 || n > have) {
    disp(env, self, "Panic - phrasespotPipe: sample count outside the array");
    return nullptr;
  }
  if (!result || env->GetArrayLength(result) < 3) {
    disp(env, self, "Panic - phrasespotPipe: result array holds fewer than 3 elements");
    return nullptr;
  }
  jshort* elements = nullptr;
  if (n > 0) {
    elements = env->GetShortArrayElements(samples, nullptr);
    if (!elements) return nullptr;  // an OutOfMemoryError is pending
  }
  JavaSpot spot{env, result, nullptr};
  BargeIn_pipe(&h, out, &getAudio, reinterpret_cast<const std::int16_t*>(elements), static_cast<std::uint64_t>(n),
               BargeInSpotSink{spotToJava, &spot});
  if (elements) env->ReleaseShortArrayElements(samples, elements, 0);
  return spot.text;
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_RiduzirAdazuZoDedavo_phrasespotClose(JNIEnv* env,
                                                                                           jobject self,
                                                                                           jlong handle) {
  using namespace kvr;
  JavaConsole console{env, self};
  BargeIn_close(fromJava(handle), BargeInPrinter{printToJava, &console}, &getAudio);
}

}  // extern "C"
