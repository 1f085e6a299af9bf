#include "core/heap.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"

namespace kvr {

namespace {

// The header is read and written by copy: a pointer that did not come from the
// heap need not be aligned for it.
char* rawOf(const void* block) {
  return const_cast<char*>(static_cast<const char*>(block)) - sizeof(DBBlockHeader);
}

DBBlockHeader readHeader(const void* block) {
  DBBlockHeader h;
  std::memcpy(&h, rawOf(block), sizeof h);
  return h;
}

void writeTag(void* block, std::uint32_t tag) {
  std::memcpy(rawOf(block) + offsetof(DBBlockHeader, tag), &tag, sizeof tag);
}

[[noreturn]] void panicUnknown(const void* block) {
  DBPanic(
      "Unknown heap pointer %p: it was not returned by an allocation call for this heap memory "
      "manager",
      block);
}

void* finish(void* raw, std::uint64_t size) {
  auto* h = static_cast<DBBlockHeader*>(raw);  // system blocks are suitably aligned
  h->size = size;
  h->tag = kHeapLiveTag;
  return static_cast<char*>(raw) + sizeof(DBBlockHeader);
}

}  // namespace

void* DBMalloc(std::uint64_t size) {
  std::uint64_t total = size + sizeof(DBBlockHeader);
  if (total == 0) DBPanic("Trying to allocate 0 bytes");
  // A total the host's size_t cannot express is as impossible as a failed malloc.
  void* raw = total < sizeof(DBBlockHeader) || total > SIZE_MAX ? nullptr
                                                                : plat_sysMalloc(static_cast<std::size_t>(total));
  if (!raw) DBPanic("Unable to malloc %" PRIu64 " bytes\n", total);
  return finish(raw, size);
}

void* DBRealloc(void* block, std::uint64_t size) {
  if (!block) return DBMalloc(size);
  if (readHeader(block).tag != kHeapLiveTag) panicUnknown(block);
  std::uint64_t total = size + sizeof(DBBlockHeader);
  void* raw = total < sizeof(DBBlockHeader) || total > SIZE_MAX
                  ? nullptr
                  : plat_sysRealloc(rawOf(block), static_cast<std::size_t>(total));
  if (!raw) DBPanic("Unable to realloc %" PRIu64 " bytes\n", total);
  return finish(raw, size);
}

void DBFree(void* block) {
  if (!block) return;
  const std::uint32_t tag = readHeader(block).tag;
  if (tag == kHeapFreedTag) DBPanic("Attempt to free already free()ed pointer");
  if (tag != kHeapLiveTag) panicUnknown(block);
  writeTag(block, kHeapFreedTag);
  plat_sysFree(rawOf(block));
}

std::uint64_t DBMemSize(const void* block) {
  const DBBlockHeader h = readHeader(block);
  if (h.tag != kHeapLiveTag) panicUnknown(block);
  return h.size;
}

void DBPanic(const char* format, ...) {
  char buf[256];
  buf[0] = '\0';
  std::size_t used = 0;
  std::tm tm{};
  if (plat_localTime(plat_time(), &tm)) used = std::strftime(buf, 42, "%Y%m%d %H:%M:%S ", &tm);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf + used, sizeof buf - used, format, args);
  va_end(args);
  plat_logPrint(kLogError, kLogTag, "\nDBPanic:\n %s", buf);
  std::abort();
}

}  // namespace kvr
