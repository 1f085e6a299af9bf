// Fuzz target of the WAVE reader: the input bytes are a WAVE file, read
// through a binary stream as riffReadWave reads any open file (counting only,
// then decoding with a channel selector and span taken from the input).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "acoustic/wave.h"
#include "core/gstring.h"
#include "core/heap.h"

namespace {

void readOnce(const std::uint8_t* data, std::size_t size, bool countOnly, int selector, std::int32_t startMs,
              std::int32_t endMs) {
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!f) return;
  kvr::GS_String* err = kvr::GS_create();
  std::int16_t* samples = nullptr;
  std::uint32_t rate = 0;
  std::uint64_t count = 0;
  std::uint16_t channels = 0;
  const int rc = kvr::riffReadWave(err, f, countOnly ? nullptr : &samples, &rate, &count, selector, &channels,
                                   startMs, endMs);
  if (rc == 0 && samples) {
    // Touch every returned sample so that a short array shows up.
    volatile std::int32_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) sum = sum + samples[i];
    (void)sum;
  }
  if (rc != 0 && samples) __builtin_trap();  // no samples on failure
  kvr::DBFree(samples);
  kvr::GS_destroy(err);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // a memory stream needs at least one byte
  readOnce(data, size, true, 0, 0, -1);
  readOnce(data, size, false, 0, 0, -1);
  // The last byte picks a channel and a span: bits 0-1 selector, the rest a span in units of 10 ms.
  const std::uint8_t last = data[size - 1];
  const std::int32_t start = (last >> 2) % 8 * 10 - 10;
  const std::int32_t end = (last >> 5) * 10 - 1;
  readOnce(data, size, false, last & 3, start, end);
  return 0;
}
