// Log lines of the speaker engine, which reports a refusal with a line
// beginning "Error: " at information level and a 0 (or NULL) result.
#pragma once

namespace kvr {

// Logs the printf-style line at information level and returns 0.
int logFail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs the printf-style line at information level.
void logNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvr
