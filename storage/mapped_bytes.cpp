/*
 * Owns one anonymous private mapping, released by the destructor or by a move assignment.
 */
#include "storage/mapped_bytes.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace KV {

MappedBytes::MappedBytes(uint64_t size) : size_(size) {
  // mmap refuses a length of zero, so an empty buffer keeps a null pointer.
  if (size == 0) return;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(mapped);
}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) munmap(data_, size_);
}

// The source is left null and empty, so its destructor unmaps nothing.
MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  // Without this check a self-move would unmap its own bytes.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace KV
