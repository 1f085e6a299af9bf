// Bounded copies (exported under their C names, see include/kvr.h) and the
// checked forms that take the destination's capacity from its tagged-heap block
// and stop the process on any refusal.
#pragma once

#include <cstdint>

#include "kvr.h"

namespace kvr {

inline constexpr std::uint64_t kRsizeMax = (std::uint64_t{1} << 63) - 1;

// Logs "ERROR: (<code>) <message>" at error level and returns the code.
int reportConstraint(const char* message, int code);

// The destination must be the start of a live tagged-heap block.
void* memcpy_c(void* dest, const void* src, std::uint64_t len);
char* strcpy_c(char* dest, const char* src);
char* strcat_c(char* dest, const char* src);
char* strncpy_c(char* dest, const char* src, std::uint64_t slen);

}  // namespace kvr
