// Platform services the engine uses: the Android log, the clock and the system
// allocator beneath the tagged heap. On Android the log is the system's; on
// other hosts a small stand-in writes "<priority>/<tag>: <text>" lines to
// standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kvr {

// Android log priorities the engine uses.
inline constexpr int kLogInfo = 4;
inline constexpr int kLogError = 6;

// Engine log tag.
inline constexpr const char* kLogTag = "ZUZER";

// printf-style log record, as __android_log_print.
int plat_logPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int plat_logVPrint(int priority, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Calendar time in seconds; fixed in tests.
std::time_t plat_time();
// Local-time conversion; false when it fails.
bool plat_localTime(std::time_t t, std::tm* out);

// The system allocator beneath the tagged heap.
void* plat_sysMalloc(std::size_t size);
void* plat_sysRealloc(void* block, std::size_t size);
void plat_sysFree(void* block);

#ifdef KVR_TEST_HOOKS
// Test builds only: see every log record as formatted (the record is still
// written to standard error unless the hook returns true).
using LogCaptureFn = bool (*)(void* user, int priority, const char* tag, const char* text);
void plat_setLogCapture(LogCaptureFn fn, void* user);

// Test builds only: a clock that returns the given time (0 restores the real clock),
// and local-time conversion that fails when `failLocal` is set.
void plat_setFixedTime(std::time_t t, bool failLocal = false);

// Test and benchmark builds only: counts of system allocator calls, live
// blocks, and the bytes of the live blocks as the system allocator holds them
// (its usable size: header and rounding included) with their peak.
struct AllocStats {
  std::uint64_t mallocs;
  std::uint64_t reallocs;
  std::uint64_t frees;
  std::int64_t liveBlocks;
  std::int64_t liveBytes;
  std::int64_t peakBytes;
};
AllocStats plat_allocStats();
// Starts a new peak from the bytes live now.
void plat_resetAllocPeak();
#endif

}  // namespace kvr
