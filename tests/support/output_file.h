// A file written front to back by fixture builders, with every failure thrown as
// std::runtime_error naming the file (a half-written fixture must never pass for a whole one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmtest {

class OutputFile {
 public:
  // Creates or truncates `path`.
  explicit OutputFile(const std::string& path);
  // Closes the file if close() was not called; errors are then lost.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends `bytes` at the end.
  void append(std::string_view bytes);
  // Bytes written so far.
  uint64_t size() const { return size_; }
  // Closes the file and reports a failing close.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace qmtest
