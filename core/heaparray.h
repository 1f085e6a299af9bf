// HeapArray<T>: a growable array whose block comes from the tagged heap, for
// the lists a routine builds as it goes (classes in order of first sight,
// rows collected until a limit). Elements may own things (handles, nested
// arrays): they are constructed in place, moved when the block grows and
// destroyed with the array. Like every heap allocation, growth never fails:
// exhausted memory stops the process in the heap.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "core/heap.h"

namespace kvr {

template <class T>
class HeapArray {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);
  static_assert(alignof(T) <= 16, "heap blocks are 16-byte aligned");

 public:
  HeapArray() = default;
  // n value-initialised elements (zeros for numbers and pointers).
  explicit HeapArray(std::uint64_t n) { resize(n); }
  // n copies of value.
  HeapArray(std::uint64_t n, const T& value) {
    reserve(n);
    for (; size_ < n; ++size_) new (items_ + size_) T(value);
  }
  // Copies of the n elements at first.
  HeapArray(const T* first, std::uint64_t n) {
    reserve(n);
    for (; size_ < n; ++size_) new (items_ + size_) T(first[size_]);
  }
  HeapArray(HeapArray&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapArray& operator=(HeapArray&& other) noexcept {
    if (this != &other) {
      destroy();
      items_ = std::exchange(other.items_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  ~HeapArray() { destroy(); }

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The elements; NULL while no block was ever needed.
  T* data() { return items_; }
  const T* data() const { return items_; }
  T& operator[](std::uint64_t i) { return items_[i]; }
  const T& operator[](std::uint64_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

  // Taken by value, so that an element of this array can be pushed while the
  // block moves.
  void push(T item) {
    if (size_ == capacity_) reserve(capacity_ ? 2 * capacity_ : 8);
    new (items_ + size_) T(std::move(item));
    ++size_;
  }
  // Value-initialises new elements, destroys those past n. A growing array
  // at least doubles its block, so that growing it row by row stays linear.
  void resize(std::uint64_t n) {
    while (size_ > n) items_[--size_].~T();
    if (n > capacity_) reserve(n > 2 * capacity_ ? n : 2 * capacity_);
    for (; size_ < n; ++size_) new (items_ + size_) T();
  }
  // Room for n elements without moving the block again.
  void reserve(std::uint64_t n) {
    if (n <= capacity_) return;
    if (n > UINT64_MAX / sizeof(T)) DBPanic("Trying to allocate 0 bytes");
    if constexpr (std::is_trivially_copyable_v<T>) {
      items_ = static_cast<T*>(DBRealloc(items_, n * sizeof(T)));
    } else {
      T* grown = static_cast<T*>(DBMalloc(n * sizeof(T)));
      for (std::uint64_t i = 0; i < size_; ++i) {
        new (grown + i) T(std::move(items_[i]));
        items_[i].~T();
      }
      DBFree(items_);
      items_ = grown;
    }
    capacity_ = n;
  }
  // Destroys every element; the block stays for reuse.
  void clear() {
    while (size_ > 0) items_[--size_].~T();
  }

 private:
  void destroy() {
    clear();
    DBFreeAndNull(items_);
    capacity_ = 0;
  }

  T* items_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace kvr
