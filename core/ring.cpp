/*
 * Moves elements through circular storage using a read and a write counter whose difference is the
 * fill level. Bulk writes loop over reserve, copy and commit, and bulk reads over peek and
 * consume, because each step covers one contiguous stretch and a run that wraps needs two. An
 * outstanding reservation blocks further writes until it is committed or the ring is reset.
 * Nothing here locks, so threads sharing a ring must serialise their calls.
 */
#include "core/ring.h"

#include <cstring>

#include "core/heap.h"

namespace kvr {

namespace {

std::uint64_t minU(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }
std::uint64_t indexOf(const RingBuffer* r, std::uint64_t pos) { return pos % r->capacity; }
bool isFull(const RingBuffer* r) { return ringCount(r) == r->capacity; }
std::uint8_t* slot(const RingBuffer* r, std::uint64_t index) { return r->data + index * r->elementSize; }

}  // namespace

RingBuffer* ringCreate(std::uint64_t capacity, std::uint64_t elementSize, int mode) {
  // The zero tests come first because the overflow test divides by elementSize.
  if (capacity == 0 || elementSize == 0 || capacity > UINT64_MAX / elementSize) return nullptr;
  auto* r = DBNew<RingBuffer>();
  r->capacity = capacity;
  r->elementSize = elementSize;
  r->byteSize = capacity * elementSize;
  r->data = static_cast<std::uint8_t*>(DBCalloc(r->byteSize));
  r->mode = mode;
  return r;
}

void ringDestroy(RingBuffer* ring) {
  if (!ring) return;
  DBFree(ring->data);
  DBFree(ring);
}

// With capacity 4 in mode 1, writing 5 elements to a freshly reset ring takes two reservations: 4
// elements, then 1 at slot 0, which moves readPos to 1.
void* ringReserveWrite(RingBuffer* r, std::uint64_t n, std::uint64_t* outCount) {
  *outCount = 0;
  if (r->reserved) return nullptr;
  const std::uint64_t ri = indexOf(r, r->readPos);
  const std::uint64_t wi = indexOf(r, r->writePos);
  std::uint64_t k;
  // A read slot above the write slot means the data wraps and only the gap between them is free.
  // Equal slots mean empty or full, which isFull settles.
  if (ri > wi) {
    k = minU(ri - wi, n);
  } else {
    k = minU(n, r->capacity - wi);
    if (isFull(r)) {
      if (r->mode == 1)
        r->readPos += k;  // the k oldest elements make room
      else
        k = 0;
    }
  }
  r->reserved = k;
  if (k == 0) return nullptr;
  *outCount = k;
  return slot(r, wi);
}

// Committing less than was reserved gives up the rest, but elements that mode 1 dropped at
// reservation do not come back.
void ringCommitWrite(RingBuffer* r, std::uint64_t count) {
  r->writePos += minU(count, r->reserved);
  r->reserved = 0;
}

std::uint64_t ringWrite(RingBuffer* r, const void* src, std::uint64_t n) {
  const auto* s = static_cast<const std::uint8_t*>(src);
  std::uint64_t written = 0;
  while (n > 0) {
    std::uint64_t k = 0;
    void* dst = ringReserveWrite(r, n, &k);
    if (!dst) break;
    std::memcpy(dst, s, k * r->elementSize);
    ringCommitWrite(r, k);
    s += k * r->elementSize;
    n -= k;
    written += k;
  }
  return written;
}

const void* ringPeekContiguous(const RingBuffer* r, std::uint64_t* outCount) {
  *outCount = 0;
  if (ringCount(r) == 0) return nullptr;
  const std::uint64_t ri = indexOf(r, r->readPos);
  const std::uint64_t wi = indexOf(r, r->writePos);
  *outCount = (ri < wi) ? wi - ri : r->capacity - ri;
  return slot(r, ri);
}

std::uint64_t ringRead(RingBuffer* r, void* dst, std::uint64_t n) {
  auto* d = static_cast<std::uint8_t*>(dst);
  std::uint64_t done = 0;
  while (n > 0) {
    std::uint64_t k = 0;
    const void* src = ringPeekContiguous(r, &k);
    if (!src) break;
    k = minU(k, n);
    std::memcpy(d, src, k * r->elementSize);
    ringConsume(r, k);
    d += k * r->elementSize;
    n -= k;
    done += k;
  }
  return done;
}

std::uint64_t ringPeekAt(void* dst, std::uint64_t dstBytes, const RingBuffer* r, std::uint64_t offset,
                         std::uint64_t n) {
  const std::uint64_t count = ringCount(r);
  if (offset >= count) return 0;
  n = minU(n, count - offset);
  n = minU(n, dstBytes / r->elementSize);  // both pieces stay within the destination
  auto* d = static_cast<std::uint8_t*>(dst);
  // The range may wrap once: with capacity 8, readPos 14, writePos 20, offset 1 and n 4, start is
  // slot 7, so 1 element comes from there and 3 from slot 0.
  const std::uint64_t start = indexOf(r, r->readPos + offset);
  const std::uint64_t first = minU(n, r->capacity - start);
  std::memcpy(d, slot(r, start), first * r->elementSize);
  if (n > first) std::memcpy(d + first * r->elementSize, r->data, (n - first) * r->elementSize);
  return n;
}

// Clamped so that readPos cannot pass writePos, which would make the unsigned count wrap to a huge
// value.
void ringConsume(RingBuffer* r, std::uint64_t count) { r->readPos += minU(count, ringCount(r)); }

// Unlike ringReset, this keeps the write position and any reservation, so a stretch being filled
// can still be committed.
void ringDropAll(RingBuffer* r) { r->readPos = r->writePos; }

// Reserves only what the source can fill, so an overwriting destination never
// drops more of its oldest elements than the move needs.
std::uint64_t ringTransfer(RingBuffer* dst, RingBuffer* src, std::uint64_t n) {
  if (dst->elementSize != src->elementSize) return 0;
  std::uint64_t moved = 0;
  while (n > 0) {
    std::uint64_t avail = 0;
    const void* in = ringPeekContiguous(src, &avail);
    if (!in) break;
    std::uint64_t room = 0;
    void* out = ringReserveWrite(dst, minU(n, avail), &room);
    if (!out) break;
    std::memcpy(out, in, room * dst->elementSize);
    ringCommitWrite(dst, room);
    ringConsume(src, room);
    n -= room;
    moved += room;
  }
  return moved;
}

std::uint64_t ringCopyFrom(RingBuffer* dst, const RingBuffer* src, std::uint64_t offset, std::uint64_t n) {
  if (dst->elementSize != src->elementSize) return 0;
  const std::uint64_t count = ringCount(src);
  if (offset >= count) return 0;
  n = minU(n, count - offset);
  const std::uint64_t start = indexOf(src, src->readPos + offset);
  const std::uint64_t first = minU(n, src->capacity - start);
  const std::uint64_t w = ringWrite(dst, slot(src, start), first);
  // A short first piece means dst is full or reserved; stopping keeps the copied elements
  // consecutive.
  if (w < first) return w;
  return w + (n > first ? ringWrite(dst, src->data, n - first) : 0);
}

void ringReset(RingBuffer* r) {
  r->readPos = 0;
  r->writePos = 0;
  r->reserved = 0;
}

}  // namespace kvr
