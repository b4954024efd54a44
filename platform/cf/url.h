// File URLs of the platform's value layer: a POSIX path and whether it names a folder.
#pragma once

#include <string>

#include "platform/cf/object.h"
#include "platform/cf/string.h"

namespace platform::cf {

class URL final : public Object {
 public:
  // A new URL for a POSIX path; null for a null or empty path or one without a UTF-8 form.
  // Trailing separators are dropped (the root stays "/"): the folder flag carries that fact.
  static URL* create_with_file_system_path(const String* path, bool is_directory);

  Kind kind() const override { return Kind::url; }

  bool is_directory() const { return is_directory_; }
  // A new string of the POSIX path; the caller releases it.
  String* copy_file_system_path() const;
  // The path's UTF-8 bytes, borrowed.
  const std::string& path_bytes() const { return path_; }

 private:
  URL(std::string path, bool is_directory) : path_(std::move(path)), is_directory_(is_directory) {}
  ~URL() override = default;

  std::string path_;
  bool is_directory_;
};

}  // namespace platform::cf
