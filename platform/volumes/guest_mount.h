// HFS+ volumes where the kernel has no HFS+ driver: a FUSE mount served by guestmount, which runs
// the volume through a small virtual machine whose kernel has the driver. The mount names the
// device as its source and "hfsplus" as its subtype, so that the mount table links it to the
// device and tells its file system. The server goes on after the unmount until it has written
// everything to the device and stopped its machine: an unmount waits for that. It runs in the
// foreground under a keeper of its own (server_keeper.h), which tells the unmount how it ended
// and whether what it wrote reached the device.
//
// The machine runs the way guest_appliance.h decides (under the emulator where KVM cannot run
// it), and its start is bounded: a server that has not come up within the limit, or that fails
// while starting, is ended with everything it started (its machine too), and nothing of it stays
// mounted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/child_wait.h"
#include "platform/guest_appliance.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/guestmount_start_limit.h"
#include "platform/volumes/mount_record.h"
#include "platform/volumes/volume_error.h"

namespace platform::volumes {

inline constexpr const char* default_guestmount = "/usr/bin/guestmount";

struct guest_mount_request {
  std::string device;       // canonical block-device path; becomes the mount's source text
  std::string mount_point;  // an existing, absolute folder
  bool read_only = false;
  bool force = false;       // mount a journaled volume read-write
  std::string pid_file;     // where the server writes its process id
  std::string keeper_file;  // where the mount names the server's keeper
  std::string status_file;  // where the keeper writes how the server ended
  std::string program = default_guestmount;
  // The mount operations pass QUILLMORE_GUESTMOUNT_START_LIMIT's value (volume_places); a bare
  // request keeps the default.
  std::chrono::milliseconds start_limit = default_guestmount_start_limit;
  guest_appliance::check_places appliance{};
};

// Mounts the volume and returns once it is mounted, with the server's keeper named in
// `keeper_file`. False with the program's last words in the message when it fails (EIO),
// ETIMEDOUT when it has not come up within the start limit, ECANCELED when the run was canceled
// first (platform/cancellation.h), or EINVAL for a device path that the server's option syntax
// cannot carry; nothing that the attempt started is then left running or mounted.
bool guest_mount(const guest_mount_request& request, volume_error& error);

// The server process of a guest mount, held through a process descriptor so that its id cannot
// be confused with a later process's.
class guest_mount_server {
 public:
  // Takes the server named in `pid_file` when it is still the guestmount process serving
  // `mount_point`; otherwise holds nothing.
  guest_mount_server(const std::string& pid_file, const std::string& mount_point);
  // The server of the mount on `mount_point` that the volume operations made (its process id is
  // kept beside their record of the mount: mount_record.h).
  static guest_mount_server of_mount_point(const std::string& mount_point,
                                           const std::string& record_dir = default_record_dir);

  bool found() const { return process_.get() >= 0; }
  // Ends the server at once. What it had not yet written is lost, and every request to the
  // volume fails from then on: only for a server that hangs.
  void kill() const;
  // Waits until the server has ended (exited, also when there is none), at most `timeout`, or
  // until a cancel of the process's run (platform/child_wait.h).
  child_wait wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  UniqueDescriptor process_;
};

// What ends a call that waits for the server of the volume at `mount_point` when the server
// hangs (platform/cancellation.h, stall breakers): it kills the server when the thread it is
// given is blocked in a call on that volume, and does nothing otherwise. Empty when no server of
// the volume operations serves that mount point (a volume that the kernel mounted).
std::function<void(pid_t)> stall_breaker_for(const std::string& mount_point,
                                             const std::string& record_dir = default_record_dir);

}  // namespace platform::volumes
