#include "platform/volumes/guest_mount.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bounded_file.h"
#include "platform/cancellation.h"
#include "platform/poll_timeout.h"
#include "platform/process_family.h"
#include "platform/sys/blocked_call.h"
#include "platform/sys/mount_table.h"
#include "platform/volumes/kernel_mount.h"
#include "platform/volumes/mount_record.h"
#include "platform/volumes/server_keeper.h"

namespace platform::volumes {
namespace {

// The server's process id file appears a moment after the mount, written by the server itself.
constexpr auto pid_file_wait = std::chrono::seconds(10);
// A keeper whose server has been ended syncs the device and writes its status: seconds.
constexpr auto keeper_end_wait = std::chrono::seconds(60);
constexpr size_t max_proc_file = 64 * 1024;

// FUSE options are separated by commas and the server's mount description by colons: a device
// path goes into both, so only characters without a meaning there are accepted.
bool is_plain_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return true;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// False when the file has not come within its time, or the run was canceled first.
bool wait_for_file(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + pid_file_wait;
  while (access(path.c_str(), R_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!cancellation::pause(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

pid_t read_pid(const std::string& pid_file) {
  std::string text;
  if (!read_bounded_file(pid_file, 64, text)) return -1;
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != '\0' && *end != '\n') || pid <= 1 || pid > 0x3FFFFFFF) return -1;
  return static_cast<pid_t>(pid);
}

// The server's command line ends with the folder it serves.
bool serves(pid_t pid, const std::string& mount_point) {
  std::string comm, cmdline;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (!read_bounded_file(proc + "/comm", max_proc_file, comm) || trimmed(comm) != "guestmount") return false;
  if (!read_bounded_file(proc + "/cmdline", max_proc_file, cmdline)) return false;
  const std::string last = "\0" + mount_point + std::string(1, '\0');
  return cmdline.size() >= last.size() && cmdline.compare(cmdline.size() - last.size(), last.size(), last) == 0;
}

// Whether the topmost mount on `mount_point` names `device` as its source, as the server's does.
bool topmost_is_served(const std::string& device, const std::string& mount_point) {
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table = platform::sys::read_mount_table(ec);
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->target == mount_point) return it->source == device;
  }
  return false;
}

// Ends what a failed start left: every process of the server's family (its daemon, its machine,
// their watchdogs), then a mount that it made before it failed, which outlives its server as a
// dead connection, and the keeper, whose server is gone. What else is mounted on the folder is
// not ours.
void abandon(const process_family& family, const guest_mount_request& r, server_keeper& keeper) {
  family.end();
  for (int tries = 0; tries < 8 && topmost_is_served(r.device, r.mount_point); ++tries) {
    volume_error ignored;
    if (!kernel_unmount(r.mount_point, ignored)) break;
  }
  keeper.finish(keeper_end_wait);
}

std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000) + " s";
}

enum class start { ready, ended, timed_out, canceled };

// Waits until the server says that its mount is ready, or it ends first, within the limit.
start wait_for_start(const server_keeper& keeper, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{keeper.ready_descriptor(), POLLIN, 0}, {keeper.process_descriptor(), POLLIN, 0}};
  for (;;) {
    const int n = cancellation::poll(fds, 2, poll_timeout(until - std::chrono::steady_clock::now()));
    if (n < 0 && errno == ECANCELED) return start::canceled;
    if (n < 0 && errno != EINTR) return start::ended;
    if (n == 0 && std::chrono::steady_clock::now() >= until) return start::timed_out;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      char byte = 0;
      // Nothing to read: the server has gone without a word, as its keeper's end tells.
      return read(keeper.ready_descriptor(), &byte, 1) == 1 ? start::ready : start::ended;
    }
    if (fds[1].revents != 0) return start::ended;
  }
}

}  // namespace

bool guest_mount(const guest_mount_request& r, volume_error& error) {
  if (!is_plain_path(r.device)) return fail(error, EINVAL, "cannot serve a device named " + r.device);
  unlink(r.pid_file.c_str());
  unlink(r.keeper_file.c_str());
  // In the foreground, under its keeper, which reads how it ends; it says on descriptor 3 when
  // its mount is ready. The volume is the machine's first disk; "force" is the third field of its
  // mount description.
  std::vector<std::string> args = {r.program, "--no-fork", "--fd=" + std::to_string(server_ready_descriptor),
                                   "--format=raw", "-a", r.device};
  if (r.read_only) {
    args.insert(args.end(), {"--ro", "-m", "/dev/sda", "-o", "ro"});
  } else {
    args.insert(args.end(), {"--rw", "-m", r.force ? "/dev/sda:/:force" : "/dev/sda"});
  }
  // Inode numbers are the volume's catalog node IDs, by which deferred information finds its item.
  args.insert(args.end(), {"-o", "fsname=" + r.device, "-o", "subtype=hfsplus", "-o", "use_ino", "--pid-file",
                           r.pid_file, r.mount_point});
  if (cancellation::pending()) return fail(error, ECANCELED, "the mount of " + r.device + " was canceled");
  process_family family;
  std::vector<std::string> environment = guest_appliance::environment(guest_appliance::decide(r.appliance).how);
  environment.push_back(family.environment_entry());
  std::optional<server_keeper> keeper =
      server_keeper::start({r.program, args, environment, r.device, r.status_file}, error);
  if (!keeper) return false;
  switch (wait_for_start(*keeper, r.start_limit)) {
    case start::ready:
      break;
    case start::canceled:
      abandon(family, r, *keeper);
      return fail(error, ECANCELED, "the mount of " + r.device + " was canceled");
    case start::timed_out:
      abandon(family, r, *keeper);
      return fail(error, ETIMEDOUT, "the file-system server of " + r.device + " did not come up within " +
                                        whole_seconds(r.start_limit) + " and was stopped");
    case start::ended: {
      abandon(family, r, *keeper);
      const std::optional<server_end> end = read_server_end(r.status_file);
      if (end && end->start_error != 0) return fail(error, end->start_error, end->problem(r.program, r.device));
      std::string said = end ? end->problem(r.program, r.device) : std::string();
      if (said.empty()) said = r.program + " ended while starting";
      return fail(error, EIO, said);
    }
  }
  if (!wait_for_file(r.pid_file)) {
    abandon(family, r, *keeper);
    if (cancellation::pending()) return fail(error, ECANCELED, "the mount of " + r.device + " was canceled");
    return fail(error, EIO, "the file-system server of " + r.device + " did not start");
  }
  if (!write_file_atomically(r.keeper_file, keeper->identity().text() + "\n")) {
    const int err = errno;
    abandon(family, r, *keeper);
    return fail(error, err, "cannot name the keeper of the server of " + r.device + ": " + std::strerror(err));
  }
  return true;
}

guest_mount_server::guest_mount_server(const std::string& pid_file, const std::string& mount_point) {
  pid_t pid = read_pid(pid_file);
  if (pid < 0) return;
  UniqueDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // Checked once the descriptor is held, so that the process checked is the one it follows.
  if (process.get() >= 0 && serves(pid, mount_point)) process_ = std::move(process);
}

guest_mount_server guest_mount_server::of_mount_point(const std::string& mount_point, const std::string& record_dir) {
  const mount_record record(record_dir, mount_point);
  // A record of another boot names a process of that boot: whatever has its number now is not ours.
  return guest_mount_server(record.has_server() ? record.server_pid_file() : std::string(), mount_point);
}

void guest_mount_server::kill() const {
  if (process_.get() >= 0) syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
}

std::function<void(pid_t)> stall_breaker_for(const std::string& mount_point, const std::string& record_dir) {
  auto server = std::make_shared<guest_mount_server>(guest_mount_server::of_mount_point(mount_point, record_dir));
  if (!server->found()) return {};
  // The volume's mount, looked up now, while its server answers.
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table = platform::sys::read_mount_table(ec);
  uint64_t mount_id = 0;
  for (const platform::sys::mount_entry& entry : table) {
    if (entry.target == mount_point) mount_id = entry.id;
  }
  if (mount_id == 0) return {};
  return [server, mount_id, mount_point](pid_t thread) {
    if (platform::sys::thread_blocked_on_mount(thread, mount_id, mount_point)) server->kill();
  };
}

child_wait guest_mount_server::wait_for_end(std::chrono::milliseconds timeout) const {
  if (process_.get() < 0) return child_wait::exited;
  return wait_until_readable(process_.get(), {std::chrono::steady_clock::now() + timeout});
}

}  // namespace platform::volumes
