#include "platform/sys/blocked_call.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "platform/bounded_file.h"
#include "platform/unique_descriptor.h"

namespace platform::sys {
namespace {

// Calls whose first argument is a descriptor of the file they work on.
constexpr std::initializer_list<long> descriptor_calls = {
    SYS_read,      SYS_write,       SYS_close,      SYS_fstat,           SYS_lseek,        SYS_ioctl,
    SYS_pread64,   SYS_pwrite64,    SYS_readv,      SYS_writev,          SYS_fcntl,        SYS_flock,
    SYS_fsync,     SYS_fdatasync,   SYS_ftruncate,  SYS_getdents64,      SYS_fchmod,       SYS_fchown,
    SYS_fstatfs,   SYS_fsetxattr,   SYS_fgetxattr,  SYS_flistxattr,      SYS_fremovexattr, SYS_fadvise64,
    SYS_fallocate, SYS_preadv,      SYS_pwritev,    SYS_sync_file_range, SYS_syncfs,       SYS_copy_file_range,
    SYS_preadv2,   SYS_pwritev2,
};

// Calls whose first two arguments are a folder descriptor and a path from it.
constexpr std::initializer_list<long> folder_path_calls = {
    SYS_openat,    SYS_mkdirat,   SYS_mknodat,   SYS_fchownat,  SYS_newfstatat, SYS_unlinkat,
    SYS_renameat,  SYS_linkat,    SYS_readlinkat, SYS_fchmodat, SYS_faccessat,  SYS_utimensat,
    SYS_renameat2, SYS_statx,     SYS_openat2,   SYS_faccessat2,
};

// Calls whose first argument is a path.
constexpr std::initializer_list<long> path_calls = {
#ifdef SYS_open
    SYS_open,     SYS_stat,      SYS_lstat,    SYS_access,   SYS_mkdir,     SYS_rmdir,    SYS_creat,
    SYS_unlink,   SYS_readlink,  SYS_chmod,    SYS_chown,    SYS_lchown,    SYS_rename,   SYS_link,
    SYS_utimes,
#endif
    SYS_truncate, SYS_statfs,    SYS_setxattr, SYS_lsetxattr, SYS_getxattr, SYS_lgetxattr, SYS_listxattr,
    SYS_llistxattr, SYS_removexattr, SYS_lremovexattr,
};

bool among(long call, std::initializer_list<long> calls) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The mount id of this process's descriptor `fd`; 0 when it is not open.
uint64_t mount_of_descriptor(long fd) {
  if (fd < 0 || fd > INT_MAX) return 0;
  std::string info;
  if (!read_bounded_file("/proc/self/fdinfo/" + std::to_string(fd), 64 * 1024, info)) return 0;
  const size_t at = info.find("mnt_id:");
  return at == std::string::npos ? 0 : std::strtoull(info.c_str() + at + 7, nullptr, 10);
}

// Reads `size` bytes at `address` in this process's memory (a blocked thread's argument, which
// stays put while the call lasts) into `out`, as far as they can be read; how many were read.
size_t read_memory(uint64_t address, void* out, size_t size) {
  UniqueDescriptor memory(open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (memory.get() < 0 || address == 0) return 0;
  const ssize_t n = pread(memory.get(), out, size, static_cast<off_t>(address));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// The NUL-terminated text at `address`; empty when it cannot be read.
std::string text_at(uint64_t address) {
  char bytes[PATH_MAX];
  const size_t n = read_memory(address, bytes, sizeof bytes);
  const char* end = std::find(bytes, bytes + n, '\0');
  return end == bytes + n ? std::string() : std::string(bytes, static_cast<size_t>(end - bytes));
}

// Whether the openat2 request at `address` keeps its path below the folder descriptor, an
// absolute one included (a volume's files are reached that way: platform/sys/confined_path.h).
bool resolves_below_folder(uint64_t address) {
  open_how request{};
  if (read_memory(address, &request, sizeof request) != sizeof request) return false;
  return (request.resolve & (RESOLVE_IN_ROOT | RESOLVE_BENEATH)) != 0;
}

bool lies_in(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  return path == mount_point || (path.size() > mount_point.size() && path.compare(0, mount_point.size(), mount_point) == 0 &&
                                 path[mount_point.size()] == '/');
}

}  // namespace

bool thread_blocked_on_mount(pid_t tid, uint64_t mount_id, const std::string& mount_point) {
  std::string text;
  if (!read_bounded_file("/proc/self/task/" + std::to_string(tid) + "/syscall", 4096, text)) return false;
  // "<number> <argument>... <stack> <pc>" while in a call; "running" or "-1 ..." otherwise.
  std::istringstream fields(text);
  long call = -1;
  if (!(fields >> call) || call < 0) return false;
  std::vector<uint64_t> arguments;
  for (std::string word; arguments.size() < 3 && fields >> word;)
    arguments.push_back(std::strtoull(word.c_str(), nullptr, 16));
  if (arguments.size() < 3) return false;
  const auto as_descriptor = [](uint64_t value) { return static_cast<long>(static_cast<int>(value)); };
  if (among(call, descriptor_calls)) return mount_of_descriptor(as_descriptor(arguments[0])) == mount_id;
  if (among(call, folder_path_calls)) {
    const std::string path = text_at(arguments[1]);
    const bool below_folder = call == SYS_openat2 && resolves_below_folder(arguments[2]);
    if (!below_folder && !path.empty() && path[0] == '/') return lies_in(path, mount_point);
    return as_descriptor(arguments[0]) != AT_FDCWD && mount_of_descriptor(as_descriptor(arguments[0])) == mount_id;
  }
  if (among(call, path_calls)) return lies_in(text_at(arguments[0]), mount_point);
  return false;
}

}  // namespace platform::sys
