// A file system mounted on a folder for the length of a test, unmounted on every way out.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

class Mount {
 public:
  // `mount [-t type] [-o options] source target`; ok() says whether it worked.
  Mount(const std::string& source, const std::string& target, const std::string& type = "",
        const std::string& options = "");
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& target() const { return target_; }
  // Remounts with new options (for example "ro" or "rw"); false on failure.
  bool remount(const std::string& options);

 private:
  std::string target_;
  bool mounted_ = false;
};

}  // namespace qmtest
