// Validators of loaded model parts report why they refuse a part into a
// caller's text buffer; this writes it and returns false.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace kvr {

inline bool failWithReason(char* reason, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline bool failWithReason(char* reason, std::size_t size, const char* format, ...) {
  if (reason && size > 0) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, size, format, args);
    va_end(args);
  }
  return false;
}

}  // namespace kvr
