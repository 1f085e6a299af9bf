// Fixed-capacity queue of fixed-size elements: the recogniser's sample and
// feature queues. Writes reserve a contiguous stretch of the storage and commit
// it, so a producer can fill elements in place. In overwrite mode (1) a full
// ring drops its oldest elements instead of refusing a write.
//
// Positions only grow (until a reset); an element's slot is its position
// modulo the capacity, so empty and full need no extra flag.
#pragma once

#include <cstdint>

namespace kvr {

struct RingBuffer {
  std::uint8_t* data;        // capacity * elementSize bytes, owned
  std::uint64_t capacity;    // elements
  std::uint64_t elementSize; // bytes per element
  std::uint64_t byteSize;    // capacity * elementSize
  std::uint64_t readPos;
  std::uint64_t writePos;
  std::uint64_t reserved;    // elements of the outstanding reservation, 0 if none
  int mode;                  // 1: overwrite the oldest when full
};

// NULL for a capacity of 0, an element size of 0, or a byte size that overflows.
RingBuffer* ringCreate(std::uint64_t capacity, std::uint64_t elementSize, int mode);
void ringDestroy(RingBuffer* ring);

// A contiguous writable stretch of up to `wanted` elements (its length in
// *outCount), or NULL with 0. Commit with ringCommitWrite before reserving again.
void* ringReserveWrite(RingBuffer* ring, std::uint64_t wanted, std::uint64_t* outCount);
void ringCommitWrite(RingBuffer* ring, std::uint64_t count);
// Copies in as many elements as fit (all of them in mode 1); the number written.
std::uint64_t ringWrite(RingBuffer* ring, const void* src, std::uint64_t count);
// The first readable element and the length of the contiguous readable stretch, or NULL with 0.
const void* ringPeekContiguous(const RingBuffer* ring, std::uint64_t* outCount);
// Copies out and consumes up to count elements; the number read.
std::uint64_t ringRead(RingBuffer* ring, void* dst, std::uint64_t count);
// Copies up to count elements starting `offset` after the read position, without
// consuming, into dst of dstBytes bytes; the number copied.
std::uint64_t ringPeekAt(void* dst, std::uint64_t dstBytes, const RingBuffer* ring, std::uint64_t offset,
                         std::uint64_t count);
void ringConsume(RingBuffer* ring, std::uint64_t count);
void ringDropAll(RingBuffer* ring);
// Moves up to count elements from src into dst; 0 when element sizes differ.
std::uint64_t ringTransfer(RingBuffer* dst, RingBuffer* src, std::uint64_t count);
// Copies up to count elements from `offset` after src's read position into dst
// without consuming; the number written.
std::uint64_t ringCopyFrom(RingBuffer* dst, const RingBuffer* src, std::uint64_t offset, std::uint64_t count);
void ringReset(RingBuffer* ring);

inline std::uint64_t ringCapacity(const RingBuffer* r) { return r->capacity; }
inline std::uint64_t ringCount(const RingBuffer* r) { return r->writePos - r->readPos; }
inline std::uint64_t ringReadPos(const RingBuffer* r) { return r->readPos; }
inline std::uint64_t ringWritePos(const RingBuffer* r) { return r->writePos; }
inline std::uint64_t ringReserved(const RingBuffer* r) { return r->reserved; }
inline int ringMode(const RingBuffer* r) { return r->mode; }

}  // namespace kvr
