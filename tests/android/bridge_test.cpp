// The Java bridge against a JNI function table of our own: Java objects are
// records that say which methods they have and what they do, so that every
// path of the bridge runs here (under the sanitizers too), with its local
// references counted and its allocations checked. The JavaBinding tests run
// the same calls on a real JVM.
#ifdef KVR_TEST_JNI

#include "android/jni/bridge.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;

// A Java object: its methods, what they do, and what they were given.
struct FakeObject {
  bool hasMethods = true;        // asyncPrint, startRecording, stopRecording, getBuffer
  bool throws = false;           // every method throws
  std::vector<std::string> printed;
  int recordingCalls = 0;
  std::vector<unsigned char> bytes;  // getBuffer's direct buffer
  bool direct = true;
  bool nullBuffer = false;
};

// Modified UTF-8 as the VM takes it: one- to three-byte forms only.
bool modifiedUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    int more = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : -1;
    if (more < 0) return false;
    ++p;
    for (; more > 0; --more, ++p)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

// The VM: local references, the pending exception, what was called.
struct FakeVm {
  int liveRefs = 0;
  int invalidStrings = 0;  // texts given to NewStringUTF that are not modified UTF-8
  bool pending = false;
  int callsWhilePending = 0;  // calls a VM forbids while an exception is pending
  JNINativeInterface_ table{};
  JNIEnv_ env{};
  static FakeVm* of(JNIEnv* e) { return reinterpret_cast<FakeVm*>(reinterpret_cast<char*>(e) - offsetof(FakeVm, env)); }
  void forbiddenCall() {
    if (pending) ++callsWhilePending;
  }
  FakeVm();
};

// Local references the VM hands out (classes, strings, buffers), freed by
// DeleteLocalRef.
struct FakeRef {
  virtual ~FakeRef() = default;
};
struct FakeClass : FakeRef {
  explicit FakeClass(FakeObject* o) : object(o) {}
  FakeObject* object;
};
struct FakeString : FakeRef {
  explicit FakeString(const char* t) : text(t) {}
  std::string text;
};
struct FakeBuffer : FakeRef {
  explicit FakeBuffer(FakeObject* o) : object(o) {}
  FakeObject* object;
};
template <class J>
J localRef(FakeRef* r) {
  return reinterpret_cast<J>(r);
}
template <class T>
T* fromRef(jobject r) {
  return static_cast<T*>(reinterpret_cast<FakeRef*>(r));
}

// Method IDs name the method.
enum Method { kAsyncPrint = 1, kStartRecording, kStopRecording, kGetBuffer };

jmethodID methodId(Method m) { return reinterpret_cast<jmethodID>(static_cast<std::intptr_t>(m)); }
Method methodOf(jmethodID id) { return static_cast<Method>(reinterpret_cast<std::intptr_t>(id)); }
FakeObject* objectOf(jobject o) { return reinterpret_cast<FakeObject*>(o); }

FakeVm::FakeVm() {
  table.GetObjectClass = [](JNIEnv* e, jobject o) -> jclass {
    FakeVm* vm = of(e);
    vm->forbiddenCall();
    ++vm->liveRefs;
    return localRef<jclass>(new FakeClass(objectOf(o)));
  };
  table.GetMethodID = [](JNIEnv* e, jclass c, const char* name, const char* sig) -> jmethodID {
    FakeVm* vm = of(e);
    vm->forbiddenCall();
    FakeObject* o = fromRef<FakeClass>(c)->object;
    struct {
      const char* name;
      const char* sig;
      Method m;
    } known[] = {{"asyncPrint", "(Ljava/lang/String;)V", kAsyncPrint},
                 {"startRecording", "()V", kStartRecording},
                 {"stopRecording", "()V", kStopRecording},
                 {"getBuffer", "()Ljava/nio/ByteBuffer;", kGetBuffer}};
    if (o->hasMethods)
      for (const auto& k : known)
        if (std::strcmp(name, k.name) == 0 && std::strcmp(sig, k.sig) == 0) return methodId(k.m);
    vm->pending = true;  // NoSuchMethodError
    return nullptr;
  };
  table.CallVoidMethodV = [](JNIEnv* e, jobject o, jmethodID m, va_list args) {
    FakeVm* vm = of(e);
    vm->forbiddenCall();
    FakeObject* obj = objectOf(o);
    if (methodOf(m) == kAsyncPrint) obj->printed.push_back(fromRef<FakeString>(va_arg(args, jstring))->text);
    if (methodOf(m) == kStartRecording || methodOf(m) == kStopRecording) ++obj->recordingCalls;
    if (obj->throws) vm->pending = true;
  };
  table.CallObjectMethodV = [](JNIEnv* e, jobject o, jmethodID, va_list) -> jobject {
    FakeVm* vm = of(e);
    vm->forbiddenCall();
    FakeObject* obj = objectOf(o);
    if (obj->throws) {
      vm->pending = true;
      return nullptr;
    }
    if (obj->nullBuffer) return nullptr;
    ++vm->liveRefs;
    return localRef<jobject>(new FakeBuffer(obj));
  };
  table.GetDirectBufferCapacity = [](JNIEnv* e, jobject b) -> jlong {
    of(e)->forbiddenCall();
    FakeObject* o = fromRef<FakeBuffer>(b)->object;
    return o->direct ? static_cast<jlong>(o->bytes.size()) : -1;
  };
  table.GetDirectBufferAddress = [](JNIEnv* e, jobject b) -> void* {
    of(e)->forbiddenCall();
    FakeObject* o = fromRef<FakeBuffer>(b)->object;
    return o->direct && !o->bytes.empty() ? o->bytes.data() : nullptr;
  };
  table.NewStringUTF = [](JNIEnv* e, const char* text) -> jstring {
    FakeVm* vm = of(e);
    vm->forbiddenCall();
    if (!modifiedUtf8(text)) ++vm->invalidStrings;
    ++vm->liveRefs;
    return localRef<jstring>(new FakeString(text));
  };
  table.DeleteLocalRef = [](JNIEnv* e, jobject r) {
    --of(e)->liveRefs;
    delete fromRef<FakeRef>(r);
  };
  table.ExceptionCheck = [](JNIEnv* e) -> jboolean { return of(e)->pending ? JNI_TRUE : JNI_FALSE; };
  table.ExceptionClear = [](JNIEnv* e) { of(e)->pending = false; };
  env.functions = &table;
}

jobject javaObject(FakeObject& o) { return reinterpret_cast<jobject>(&o); }

TEST(JavaBridge, DispLogsTheLineAndHandsItToAsyncPrint) {
  FakeVm vm;
  FakeObject console;
  kvrtest::LogCapture log;
  kvr::disp(&vm.env, javaObject(console), "hello");
  EXPECT_THAT(console.printed, ElementsAre("hello"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, 4);
  EXPECT_EQ(log.lines()[0].tag, "VORAZuruzuz");
  EXPECT_EQ(log.lines()[0].text, "hello");
  EXPECT_EQ(vm.liveRefs, 0);
  EXPECT_FALSE(vm.pending);
}

TEST(JavaBridge, DispWithoutAsyncPrintOnlyLogsAndRaisesNothing) {
  FakeVm vm;
  FakeObject bare;
  bare.hasMethods = false;
  kvrtest::LogCapture log;
  kvr::disp(&vm.env, javaObject(bare), "to the log");
  EXPECT_THAT(log.texts(), ElementsAre("to the log"));
  EXPECT_FALSE(vm.pending) << "the NoSuchMethodError must be cleared";
  EXPECT_EQ(vm.liveRefs, 0);
}

TEST(JavaBridge, AfterAnExceptionInAsyncPrintLinesGoToTheLogAlone) {
  FakeVm vm;
  FakeObject console;
  console.throws = true;
  kvrtest::LogCapture log;
  kvr::disp(&vm.env, javaObject(console), "first");
  kvr::disp(&vm.env, javaObject(console), "second");
  EXPECT_THAT(console.printed, ElementsAre("first"));
  EXPECT_THAT(log.texts(), ElementsAre("first", "second"));
  EXPECT_TRUE(vm.pending) << "the exception is left for the Java caller";
  EXPECT_EQ(vm.callsWhilePending, 0);
  EXPECT_EQ(vm.liveRefs, 0);
}

// Texts reach Java as modified UTF-8, whatever bytes the engine holds.
TEST(JavaBridge, TextsReachJavaAsModifiedUtf8) {
  struct Case {
    const char* text;
    const char* java;
  } cases[] = {
      {"abc", "abc"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                      // two-byte forms pass
      {"\xe2\x82\xac", "\xe2\x82\xac"},                                // and three-byte ones
      {"\xf0\x9f\x98\x80!", "\xed\xa0\xbd\xed\xb8\x80!"},              // U+1F600 as a surrogate pair
      {"a\xff" "b", "a?b"},                                             // a stray byte
      {"a\xe2\x82", "a??"},                                            // a cut-off sequence
      {"\xf8\x88\x80\x80\x80z", "?z"},                                  // beyond U+10FFFF
      {"\xc0\x80", "\xc0\x80"},                                          // NUL's own form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeVm vm;
    FakeObject console;
    kvrtest::LogCapture log;
    const kvr::AllocStats before = kvr::plat_allocStats();
    kvr::disp(&vm.env, javaObject(console), c.text);
    EXPECT_THAT(console.printed, ElementsAre(c.java));
    EXPECT_THAT(log.texts(), ElementsAre(c.text)) << "the log keeps the engine's bytes";
    EXPECT_EQ(vm.invalidStrings, 0);
    EXPECT_EQ(vm.liveRefs, 0);
    EXPECT_EQ(kvr::plat_allocStats().liveBlocks, before.liveBlocks);
  }
}

TEST(JavaBridge, DispvKeepsAt1022Characters) {
  FakeVm vm;
  FakeObject console;
  kvrtest::LogCapture log;
  const std::string text(2000, 'x');
  kvr::dispv(&vm.env, javaObject(console), "%s", text.c_str());
  EXPECT_THAT(console.printed, ElementsAre(std::string(1022, 'x')));
  EXPECT_THAT(log.texts(), ElementsAre(std::string(1022, 'x')));
  console.printed.clear();
  kvr::dispv(&vm.env, javaObject(console), "%d-%s", 7, "x");
  EXPECT_THAT(console.printed, ElementsAre("7-x"));
}

TEST(JavaBridge, RecordingCallsReportTheirOutcome) {
  struct Case {
    const char* name;
    bool hasMethods, throws;
    std::int32_t result;
    bool pendingAfter;
    std::vector<std::string> logStart, logStop;
  } cases[] = {
      {"present", true, false, 1, false, {}, {}},
      {"missing", false, false, 0, false, {"startRecording() method not found."}, {"stopRecording() method not found."}},
      {"throwing", true, true, 0, true, {"Exception occurred in calling startRecording()"},
       {"Exception occurred in calling stopRecording()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool start : {true, false}) {
      FakeVm vm;
      FakeObject source;
      source.hasMethods = c.hasMethods;
      source.throws = c.throws;
      kvrtest::LogCapture log;
      EXPECT_EQ(start ? kvr::startRecord(&vm.env, javaObject(source)) : kvr::stopRecord(&vm.env, javaObject(source)),
                c.result);
      EXPECT_EQ(log.texts(), start ? c.logStart : c.logStop);
      EXPECT_EQ(vm.pending, c.pendingAfter);
      EXPECT_EQ(vm.liveRefs, 0);
      EXPECT_EQ(source.recordingCalls, c.hasMethods ? 1 : 0);
    }
  }
}

TEST(JavaBridge, RecordingCallsWithAPendingExceptionCallNoJava) {
  FakeVm vm;
  vm.pending = true;
  FakeObject source;
  kvrtest::LogCapture log;
  EXPECT_EQ(kvr::startRecord(&vm.env, javaObject(source)), 0);
  EXPECT_EQ(kvr::audioGetNextBuffer(&vm.env, javaObject(source)), nullptr);
  EXPECT_EQ(source.recordingCalls, 0);
  EXPECT_EQ(vm.callsWhilePending, 0);
  EXPECT_TRUE(vm.pending);
}

TEST(JavaBridge, ABufferOfEvenSizeIsCopiedAndAnyOtherGivesNothing) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool direct, nullBuffer, throws, hasMethods;
    bool copied;
    std::vector<std::string> log;
  } cases[] = {
      {"320 bytes", 320, true, false, false, true, true, {}},
      {"2 bytes", 2, true, false, false, true, true, {}},
      {"131070 bytes", 131070, true, false, false, true, true, {}},
      {"0 bytes", 0, true, false, false, true, false, {}},
      {"3 bytes", 3, true, false, false, true, false, {}},
      {"not direct", 320, false, false, false, true, false, {}},
      {"null", 0, true, true, false, true, false, {}},
      {"131072 bytes", 131072, true, false, false, true, false, {"getBuffer() returned more than 65535 samples."}},
      {"no getBuffer", 320, true, false, false, false, false, {"getBuffer() method not found."}},
      {"throwing", 320, true, false, true, true, false, {"Exception occurred in calling getBuffer()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVm vm;
    FakeObject source;
    source.bytes.resize(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) source.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    source.direct = c.direct;
    source.nullBuffer = c.nullBuffer;
    source.throws = c.throws;
    source.hasMethods = c.hasMethods;
    kvrtest::LogCapture log;
    const kvr::AllocStats before = kvr::plat_allocStats();
    kvr::JavaAudioBuffer* b = kvr::audioGetNextBuffer(&vm.env, javaObject(source));
    EXPECT_EQ(vm.liveRefs, 0);
    EXPECT_EQ(log.texts(), c.log);
    EXPECT_EQ(vm.pending, c.throws);
    if (!c.copied) {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(kvr::plat_allocStats().mallocs, before.mallocs) << "nothing is allocated";
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, c.bytes / 2);
    EXPECT_EQ(b->reserved1, 0u);
    EXPECT_EQ(b->reserved2, 0u);
    const std::vector<unsigned char> original = source.bytes;
    std::fill(source.bytes.begin(), source.bytes.end(), 0);
    EXPECT_EQ(std::memcmp(b->samples, original.data(), c.bytes), 0) << "a private copy";
    kvr::audioNukeBuffer(b);
    EXPECT_EQ(kvr::plat_allocStats().liveBlocks, before.liveBlocks);
  }
  kvr::audioNukeBuffer(nullptr);
}

TEST(JavaBridge, CheckEndianAndInvokeIfSetChangeNothingElse) {
  std::int16_t samples[3] = {1, -2, 3};
  EXPECT_EQ(kvr::checkEndian(1600, samples), 1600);
  EXPECT_THAT(samples, ElementsAre(1, -2, 3));
  static int calls;
  calls = 0;
  kvr::invokeIfSet([] { ++calls; });
  kvr::invokeIfSet(nullptr);
  EXPECT_EQ(calls, 1);
}

// The shipped library exports the six bridge calls under their plain names
// (and nothing else of the bridge); through those symbols they do what the
// calls above do.
TEST(JavaBridge, TheShippedLibraryExportsTheSixCalls) {
  void* lib = dlopen(KVR_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Disp = void (*)(JNIEnv*, jobject, const char*);
  using Dispv = void (*)(JNIEnv*, jobject, const char*, ...);
  using Record = std::int32_t (*)(JNIEnv*, jobject);
  using Next = kvr::JavaAudioBuffer* (*)(JNIEnv*, jobject);
  using Nuke = void (*)(kvr::JavaAudioBuffer*);
  auto disp = reinterpret_cast<Disp>(dlsym(lib, "disp"));
  auto dispv = reinterpret_cast<Dispv>(dlsym(lib, "dispv"));
  auto start = reinterpret_cast<Record>(dlsym(lib, "startRecord"));
  auto stop = reinterpret_cast<Record>(dlsym(lib, "stopRecord"));
  auto next = reinterpret_cast<Next>(dlsym(lib, "audioGetNextBuffer"));
  auto nuke = reinterpret_cast<Nuke>(dlsym(lib, "audioNukeBuffer"));
  ASSERT_TRUE(disp && dispv && start && stop && next && nuke);
  EXPECT_EQ(dlsym(lib, "checkEndian"), nullptr);
  EXPECT_EQ(dlsym(lib, "invokeIfSet"), nullptr);

  FakeVm vm;
  FakeObject console;
  disp(&vm.env, javaObject(console), "hello");
  dispv(&vm.env, javaObject(console), "%d-%s", 7, std::string(2000, 'x').c_str());
  ASSERT_EQ(console.printed.size(), 2u);
  EXPECT_EQ(console.printed[0], "hello");
  EXPECT_EQ(console.printed[1], "7-" + std::string(1020, 'x'));
  FakeObject source;
  EXPECT_EQ(start(&vm.env, javaObject(source)), 1);
  EXPECT_EQ(stop(&vm.env, javaObject(source)), 1);
  EXPECT_EQ(source.recordingCalls, 2);
  source.bytes = {1, 0, 0xFF, 0x7F};
  kvr::JavaAudioBuffer* b = next(&vm.env, javaObject(source));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->count, 2u);
  EXPECT_EQ(b->samples[0], 1);
  EXPECT_EQ(b->samples[1], 32767);
  nuke(b);
  nuke(nullptr);
  FakeObject bare;
  bare.hasMethods = false;
  EXPECT_EQ(start(&vm.env, javaObject(bare)), 0);
  EXPECT_EQ(next(&vm.env, javaObject(bare)), nullptr);
  EXPECT_FALSE(vm.pending);
  EXPECT_EQ(vm.liveRefs, 0);
  dlclose(lib);
}

}  // namespace

#endif  // KVR_TEST_JNI
