// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmtest {

class TempDir {
 public:
  // Where the folder is made: on disk ($TMPDIR, else /tmp), or in memory (/dev/shm where the
  // machine has it, else on disk) for trees of thousands of small files that need no real disk,
  // or on the system's own disk (/var/tmp, whatever $TMPDIR says: /tmp may be a tmpfs) for files
  // that must not live in memory.
  enum class Place { disk, memory, system_disk };

  explicit TempDir(Place place = Place::disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated); fails the test on error.
void write_file(const std::string& path, const std::string& content);
// The whole content of `path`; fails the test on error.
std::string read_file(const std::string& path);
// `length` bytes of a file or device from `offset`; fewer where it ends first, none when it
// cannot be read.
std::string read_range(const std::string& path, uint64_t offset, size_t length);
// The length of a file or device; 0 when it cannot be opened.
uint64_t file_size(const std::string& path);

// True when something (a dangling link included) is at `path`.
bool path_exists(const std::string& path);

// Removes everything inside the folder, which stays; fails the test on error.
void clear_folder(const std::string& path);

}  // namespace qmtest
