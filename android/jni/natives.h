// What the native methods of the binding's classes share: the printer that
// hands every line of a flow to the calling object's console, and the UTF-8
// text of a Java string argument.
#pragma once

#include <jni.h>

#include "android/demoprint.h"

namespace kvr {

// The calling object of a native method, for printToJava.
struct JavaConsole {
  JNIEnv* env;
  jobject self;
};

// A DemoPrinter's print: disp of the line on the JavaConsole at `user`.
void printToJava(void* user, const char* text);

// The UTF-8 text of a Java string for the length of a call; NULL for a null
// string (or when the VM could not make it: an exception is then pending).
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring s) : env_(env), s_(s), text_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~JavaText() {
    if (text_) env_->ReleaseStringUTFChars(s_, text_);
  }
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;
  const char* get() const { return text_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* text_;
};

}  // namespace kvr
