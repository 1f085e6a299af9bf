// Coded error record of the engine's inner stages (grammar, search
// construction, tuning): a code and a message the public calls turn into their
// session text.
#pragma once

#include <cstdint>

namespace kvr {

struct ErrorStatus {
  std::int32_t code;  // 0: no error
  char text[1024];    // always terminated
};

void ErrorStatus_clear(ErrorStatus* status);
// Sets code and formatted text (cut at 1023 characters); a NULL status is ignored. Returns 0.
int ErrorStatus_set(ErrorStatus* status, std::int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kvr
