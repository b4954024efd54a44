// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
#pragma once

#include <string>

namespace qmtest {

class TempDir {
 public:
  TempDir();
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

}  // namespace qmtest
