// The native methods of com.vivovirude.zelvantrixsdk.Console that run the
// speaker demos: argument conversion around the console's speaker flows
// (android/console_speaker.h), with the Java audio-source object as their
// audio and every line going to the calling object through disp.
#include <jni.h>

#include <cstdint>

#include "android/console_speaker.h"
#include "android/jni/bridge.h"
#include "android/jni/natives.h"

namespace kvr {

namespace {

// The inverse of toJava; a Java handle of 0 becomes null.
DemoHandle* fromJava(jlong handle) { return reinterpret_cast<DemoHandle*>(static_cast<std::intptr_t>(handle)); }

// A null from Console_sidInit becomes 0, the value Java can test for.
jlong toJava(DemoHandle* h) { return static_cast<jlong>(reinterpret_cast<std::intptr_t>(h)); }

// The Java audio source of one native call.
struct JavaSource {
  // Usable only on the calling thread and until the native call returns.
  JNIEnv* env;
  // May be null: startRecord and stopRecord then log and return 0, and audioGetNextBuffer returns
  // NULL.
  jobject source;
};

// Polls for the next buffer this often while none has come.
constexpr std::uint32_t kPollPauseMs = 4;

// Adapts the bridge's capture calls to the callbacks a speaker flow expects. The lambdas capture
// nothing and reach the Java object through user, so js must outlive every use of the returned
// source.
DemoAudioSource javaAudio(JavaSource* js) {
  DemoAudioSource a{};
  a.user = js;
  // True only when startRecording() was found and returned without an exception; an exception it
  // threw stays pending, and later bridge calls then do no more than log.
  a.start = [](void* u) {
    auto* s = static_cast<JavaSource*>(u);
    return startRecord(s->env, s->source) == 1;
  };
  a.stop = [](void* u) {
    auto* s = static_cast<JavaSource*>(u);
    return stopRecord(s->env, s->source) == 1;
  };
  // On success the samples pass to the flow without a second copy, and the record itself goes
  // along as the token, which release needs to free both. The flow must therefore release each
  // capture it takes.
  a.next = [](void* u, DemoCapture* out) {
    auto* s = static_cast<JavaSource*>(u);
    JavaAudioBuffer* b = audioGetNextBuffer(s->env, s->source);
    // False leaves out untouched and means only that no buffer came from this poll.
    if (!b) return false;
    *out = {b->samples, b->count, b};
    return true;
  };
  // Frees through the token, not the samples pointer, since record and samples are separate
  // allocations. Clearing the capture makes a repeated release harmless: its token is then null,
  // which audioNukeBuffer ignores.
  a.release = [](void*, DemoCapture* b) {
    audioNukeBuffer(static_cast<JavaAudioBuffer*>(b->token));
    *b = {};
  };
  // With 4 ms between empty polls, getBuffer() is called at most about 250 times a second while
  // nothing comes.
  a.pauseMs = kPollPauseMs;
  return a;
}

}  // namespace

}  // namespace kvr

extern "C" {

JNIEXPORT jint JNICALL Java_com_vivovirude_zelvantrixsdk_Console_SpeakerVerification(JNIEnv* env, jobject self,
                                                                                    jstring dir, jobject source) {
  using namespace kvr;
  JavaConsole console{env, self};
  JavaText d(env, dir);
  // Must stay in this scope: javaAudio stores its address, and the flow calls back through it
  // until it returns.
  JavaSource js{env, source};
  return Console_speakerVerification(DemoPrinter{printToJava, &console}, javaAudio(&js), d.get());
}

JNIEXPORT jint JNICALL Java_com_vivovirude_zelvantrixsdk_Console_udtsid(JNIEnv* env, jobject self, jstring dir,
                                                                       jobject source) {
  using namespace kvr;
  JavaConsole console{env, self};
  JavaText d(env, dir);
  // Declared here so that it outlives the flow, whose audio callbacks point to it.
  JavaSource js{env, source};
  return Console_udtsid(DemoPrinter{printToJava, &console}, javaAudio(&js), d.get());
}

JNIEXPORT jlong JNICALL Java_com_vivovirude_zelvantrixsdk_Console_speakerIdentificationInit(JNIEnv* env, jobject self,
                                                                                          jshort users,
                                                                                          jshort recordings,
                                                                                          jstring dir) {
  using namespace kvr;
  JavaConsole console{env, self};
  JavaText d(env, dir);
  // No audio source is passed: for identification the Java side brings the samples itself, through
  // speakerIdentificationPipe.
  return toJava(Console_sidInit(DemoPrinter{printToJava, &console}, users, recordings, d.get()));
}

JNIEXPORT jint JNICALL Java_com_vivovirude_zelvantrixsdk_Console_speakerIdentificationPipe(JNIEnv* env, jobject self,
                                                                                         jlong handle,
                                                                                         jobject buffer, jlong rate) {
  using namespace kvr;
  JavaConsole console{env, self};
  const DemoPrinter out{printToJava, &console};
  DemoHandle* h = fromJava(handle);
  if (!buffer) {
    // With neither handle nor buffer there is nothing to close, so the flow answers for the null
    // handle itself.
    if (!h) return Console_sidPipe(&h, out, nullptr, 0, rate);
    // The empty printer has a null print, so lines sent to it through demoPrintf are dropped and
    // the message below stands alone. The engine is closed here, so Java must not use this handle
    // again.
    Console_sidClose(h, DemoPrinter{});
    demoPrintf(out, "Panic - speakerIdentificationPipe: no direct buffer");
    return 0;
  }
  // Not a direct buffer: capacity -1, which the flow refuses.
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  // Only a positive capacity leads to an address; otherwise the flow gets null with the capacity
  // as it is, 0 or -1. The samples are read in place, from the Java buffer's memory.
  const void* address = capacity > 0 ? env->GetDirectBufferAddress(buffer) : nullptr;
  return Console_sidPipe(&h, out, address, capacity, rate);
}

JNIEXPORT jint JNICALL Java_com_vivovirude_zelvantrixsdk_Console_speakerIdentificationResult(
    JNIEnv* env, jobject self, jlong handle, jshort utterance, jshort users, jshort enrollments) {
  using namespace kvr;
  JavaConsole console{env, self};
  DemoHandle* h = fromJava(handle);
  // As in the pipe call, &h points to a local copy: what the flow writes there does not reach the
  // handle held in Java.
  return Console_sidResult(&h, DemoPrinter{printToJava, &console}, utterance, users, enrollments);
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_speakerIdentificationClose(JNIEnv* env, jobject self,
                                                                                          jlong handle) {
  using namespace kvr;
  JavaConsole console{env, self};
  // The closing lines go to the object that makes this call, which need not be the one that opened
  // the engine.
  Console_sidClose(fromJava(handle), DemoPrinter{printToJava, &console});
}

}  // extern "C"
