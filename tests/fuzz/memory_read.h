// A read function over bytes in memory for the fuzz targets that read
// containers: whole elements only, status 1 at the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

struct Mem {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

inline std::size_t memRead(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status) {
  auto* m = static_cast<Mem*>(stream);
  const std::size_t avail = (m->size - m->pos) / elemSize;
  const std::size_t n = count < avail ? count : avail;
  std::memcpy(buffer, m->data + m->pos, n * elemSize);
  m->pos += n * elemSize;
  if (status) *status = n < count ? 1 : 0;
  return n;
}

}  // namespace fuzz
