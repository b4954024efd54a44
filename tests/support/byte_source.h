// Where fixture builders take a disk's bytes from: a file read piece by piece, bytes in memory,
// or a generator. Builders read through this so that images of gigabytes never sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmtest {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Length of the content in bytes.
  virtual uint64_t size() const = 0;
  // Fills out[0, length) with the content from `offset`; bytes past size() read as zeros.
  // Safe to call from several threads at once; throws std::runtime_error on an I/O failure.
  virtual void read(uint64_t offset, char* out, size_t length) const = 0;
};

// The content of a file, read with pread on demand.
class FileSource : public ByteSource {
 public:
  // Opens `path` for reading; throws std::runtime_error when it cannot.
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return size_; }
  void read(uint64_t offset, char* out, size_t length) const override;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Bytes held by the caller, who keeps them alive for as long as the source is used.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  uint64_t size() const override { return bytes_.size(); }
  void read(uint64_t offset, char* out, size_t length) const override;

 private:
  std::string_view bytes_;
};

// Writes the whole of `source` to `path` (created or truncated) in large pieces;
// throws std::runtime_error.
void write_source_to_file(const ByteSource& source, const std::string& path);

}  // namespace qmtest
