#include "platform/sys/fuse_connection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_descriptor.h"

namespace platform::sys {
namespace {

constexpr long fuse_control_magic = 0x65735543;  // FUSE_CTL_SUPER_MAGIC

// Writes to the abort file of connection `name` under `folder`; the errno of the failure, or 0.
int write_abort(const std::string& folder, const std::string& name) {
  UniqueDescriptor file(open((folder + "/" + name + "/abort").c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  return write(file.get(), "1", 1) == 1 ? 0 : errno;
}

bool is_fuse_control(const std::string& folder) {
  struct statfs info {};
  return statfs(folder.c_str(), &info) == 0 && info.f_type == fuse_control_magic;
}

// The control file system on a folder of its own, for as long as it lives.
class PrivateControlMount {
 public:
  PrivateControlMount() {
    char folder[] = "/run/quillmore-fusectl.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      error_ = errno;
      return;
    }
    folder_ = folder;
    if (mount("fusectl", folder, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      error_ = errno;
      return;
    }
    mounted_ = true;
  }
  ~PrivateControlMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  PrivateControlMount(const PrivateControlMount&) = delete;
  PrivateControlMount& operator=(const PrivateControlMount&) = delete;

  // The errno of the failure to mount it, or 0.
  int error() const { return mounted_ ? 0 : error_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace

std::string fuse_connection_name(uint64_t device) {
  // The kernel's dev_t keeps the major number above 20 bits of minor number.
  const uint64_t kernel = (static_cast<uint64_t>(major(device)) << 20) | minor(device);
  return std::to_string(kernel);
}

bool abort_fuse_connection(uint64_t device, std::error_code& ec, const std::string& connections) {
  const std::string name = fuse_connection_name(device);
  int error = write_abort(connections, name);
  if (error == ENOENT && !is_fuse_control(connections)) {
    // Nobody mounted the control file system there (the system's start-up usually does).
    PrivateControlMount control;
    error = control.error() != 0 ? control.error() : write_abort(control.folder(), name);
  }
  if (error != 0) {
    ec.assign(error, std::system_category());
    return false;
  }
  ec.clear();
  return true;
}

}  // namespace platform::sys
