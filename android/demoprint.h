// Printing of the Java binding's engines and demos: every line goes to the
// caller's printer (the binding hands it to `disp`), formatted in a buffer of
// kDemoLineBytes, so that the flows know nothing of Java and run and are
// tested without a VM.
#pragma once

#include <cstddef>

#include "kvr.h"

namespace kvr {

// Receives one finished line of text.
struct DemoPrinter {
  void (*print)(void* user, const char* text);
  void* user;
};

// Every line is built in a buffer of this size; longer expansions are cut.
inline constexpr std::size_t kDemoLineBytes = 512;

// One printf expansion as one line.
void demoPrintf(const DemoPrinter& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The session's reason, copied (the session may go before the line is
// printed); empty for none.
void demoTakeError(kvrSession_t* session, char (&text)[256]);

}  // namespace kvr
