// MappedBytes: a buffer of bytes taken from the system in whole pages and given back to it when
// the buffer goes. Buffers of chunks decoded on several threads are freed on another thread than
// the one that made them; through malloc, each thread's arena would keep what it once held, and
// the memory of a process that decodes in bounded amounts would still grow with its threads.
// The bytes start as zeros and are page-aligned, as direct device I/O needs.
#pragma once

#include <cstdint>

namespace KV {

class MappedBytes {
 public:
  MappedBytes() = default;
  // `size` bytes (none for 0); throws std::bad_alloc when the system has no room.
  explicit MappedBytes(uint64_t size);
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace KV
