// The native methods of com.vivovirude.zelvantrixsdk.Console that build and
// recognise with searches: argument conversion around the console's flows
// (android/console.h), with every line they print going to the calling
// object through disp.
#include <jni.h>

#include <cstdint>

#include "android/console.h"
#include "android/jni/natives.h"

namespace kvr {

namespace {

// Undoes toJava: the jlong is brought to pointer width before it is reinterpreted, and 0 gives a
// null handle.
DemoHandle* fromJava(jlong handle) { return reinterpret_cast<DemoHandle*>(static_cast<std::intptr_t>(handle)); }

// The pointer's own value travels as a Java long, so a null from Console_pipeInit reaches Java as
// 0.
jlong toJava(DemoHandle* h) { return static_cast<jlong>(reinterpret_cast<std::intptr_t>(h)); }

// One of the flows that take the data directory alone.
void runFlow(JNIEnv* env, jobject self, jstring dir, void (*flow)(const DemoPrinter&, const char*)) {
  // The printer below holds the address of this stack object, and a JNIEnv belongs to one thread,
  // so the flow may print only before it returns and only on this thread.
  JavaConsole console{env, self};
  // A null dir is passed on to the flow as a null pointer. The characters are released when this
  // function returns, so a flow that needs the path later must copy it.
  JavaText d(env, dir);
  // Each printed line goes through printToJava and disp, so asyncPrint runs in Java before the
  // flow continues.
  flow(DemoPrinter{printToJava, &console}, d.get());
}

}  // namespace

}  // namespace kvr

extern "C" {

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_buildList(JNIEnv* env, jobject self, jstring dir) {
  kvr::runFlow(env, self, dir, kvr::Console_buildList);
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_buildGrammar(JNIEnv* env, jobject self,
                                                                            jstring dir) {
  kvr::runFlow(env, self, dir, kvr::Console_buildGrammar);
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_buildIncremental(JNIEnv* env, jobject self,
                                                                                jstring dir) {
  kvr::runFlow(env, self, dir, kvr::Console_buildIncremental);
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_recogList(JNIEnv* env, jobject self, jstring dir) {
  kvr::runFlow(env, self, dir, kvr::Console_recogList);
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_recogGrammar(JNIEnv* env, jobject self,
                                                                            jstring dir) {
  kvr::runFlow(env, self, dir, kvr::Console_recogGrammar);
}

JNIEXPORT jlong JNICALL Java_com_vivovirude_zelvantrixsdk_Console_recogPipeInit(JNIEnv* env, jobject self,
                                                                              jstring dir) {
  using namespace kvr;
  JavaConsole console{env, self};
  JavaText d(env, dir);
  // The printer serves this call only. Later pipe and close calls build their own, because env and
  // self are not valid beyond the native call that received them.
  return toJava(Console_pipeInit(DemoPrinter{printToJava, &console}, d.get()));
}

JNIEXPORT jint JNICALL Java_com_vivovirude_zelvantrixsdk_Console_recogPipePipe(JNIEnv* env, jobject self,
                                                                             jlong handle, jobject buffer,
                                                                             jlong rate, jstring dir) {
  using namespace kvr;
  JavaConsole console{env, self};
  const DemoPrinter out{printToJava, &console};
  // The flow receives the address of this local copy, so a change it makes to the handle is not
  // seen by the Java caller.
  DemoHandle* h = fromJava(handle);
  // A null buffer is caught here, before JNI is asked for its capacity.
  if (!buffer) return Console_pipeRefuse(&h, out, "no direct buffer");
  // Not a direct buffer: capacity -1, which the flow refuses.
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  // The address is that of the Java buffer's own memory, not a copy. A direct ByteBuffer of 3200
  // bytes gives 3200 and its address; a heap buffer gives -1 and null.
  const void* address = capacity > 0 ? env->GetDirectBufferAddress(buffer) : nullptr;
  JavaText d(env, dir);
  return Console_pipePipe(&h, out, address, capacity, rate, d.get());
}

JNIEXPORT void JNICALL Java_com_vivovirude_zelvantrixsdk_Console_recogPipeClose(JNIEnv* env, jobject self,
                                                                              jlong handle) {
  using namespace kvr;
  JavaConsole console{env, self};
  // A handle of 0 arrives at the flow as null.
  Console_pipeClose(fromJava(handle), DemoPrinter{printToJava, &console});
}

}  // extern "C"
