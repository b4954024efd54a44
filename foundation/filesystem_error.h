// korvane::filesystem::v1::filesystem_error: a system error about one or two paths, raised by the
// throwing forms of the file-system operations.
#pragma once

#include <string>
#include <system_error>

#include "foundation/path.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

class filesystem_error : public std::system_error {
 public:
  // what() reads as message, ": " and the error code's message.
  filesystem_error(const std::string& message, const path& path1, const path& path2, std::error_code ec)
      : std::system_error(ec, message), path1_(path1), path2_(path2) {}
  ~filesystem_error() override;

  const path& path1() const noexcept { return path1_; }
  const path& path2() const noexcept { return path2_; }

 private:
  path path1_;
  path path2_;
};

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
