#include "platform/volumes/volume_mount.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/device_names.h"
#include "platform/iokit/block_device_state.h"
#include "platform/sys/block_device_node.h"
#include "platform/sys/bounded_look.h"
#include "platform/sys/device_mounts.h"
#include "platform/sys/mount_table.h"
#include "platform/volumes/hfs_plus_state.h"
#include "platform/volumes/kernel_mount.h"
#include "platform/volumes/mount_folder.h"
#include "platform/volumes/server_keeper.h"
#include "platform/volumes/volume_probe.h"

namespace platform::volumes {
namespace {

using platform::sys::mount_entry;

std::string system_text(int err) { return std::strerror(err); }

bool read_table(std::vector<mount_entry>& table, volume_error& error) {
  std::error_code ec;
  table = platform::sys::read_mount_table(ec);
  if (ec) return fail(error, ec.value(), "cannot read the mount table: " + ec.message());
  return true;
}

bool mounted_read_only(const std::string& mount_point) {
  struct statvfs st;
  return statvfs(mount_point.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

bool check_given_folder(const std::string& folder, volume_error& error) {
  if (folder.empty() || folder[0] != '/') return fail(error, EINVAL, "the mount point " + folder + " is not an absolute path");
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return fail(error, errno, "cannot use " + folder + ": " + system_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(error, ENOTDIR, "the mount point " + folder + " is not a folder");
  return true;
}

// Drops the record of a mount that has gone, and the mount point with it when it was made for
// the mount; true when that folder went.
bool forget_mount(const mount_record& record, const std::string& mount_point) {
  const bool created = record.created_folder();
  record.forget();
  return created && rmdir(mount_point.c_str()) == 0;
}

// Unmounts one mount that the table lists, waits for its FUSE server, and removes the folder
// when it was made for the mount. A FUSE mount is never forced: that would abort its connection
// and lose what its server had not yet written to the device. A server that the volume
// operations started has a keeper, which says how it ended: a server that failed, or a write that
// did not reach the device, fails the unmount once the volume is gone.
bool unmount_entry(const mount_entry& entry, std::vector<unmounted_volume>& unmounted, volume_error& error,
                   const volume_places& places, bool force) {
  mount_record record(places.record_dir, entry.target, places.boot_id);
  const bool ours = record.current();
  const bool fuse = platform::sys::is_fuse_mount(entry);
  // Both are taken before the unmount, while the mount still holds them.
  const kept_server keeper(ours ? record.server_keeper_file() : std::string());
  std::optional<guest_mount_server> server;
  // A server that was started without a keeper.
  if (fuse && ours && !keeper.found()) server.emplace(record.server_pid_file(), entry.target);
  if (!kernel_unmount(entry.target, error, force && !fuse)) return false;
  const child_wait server_wait = keeper.found() ? keeper.wait_for_end(server_end_limit)
                                : server      ? server->wait_for_end(server_end_limit)
                                              : child_wait::exited;
  if (server_wait != child_wait::exited) {
    // The mount has gone: nothing will look at its record again, and its folder is empty. The
    // volume is not reported unmounted, as its server may still write to the device.
    forget_mount(record, entry.target);
    const std::string server_of = "the file-system server of " + entry.target;
    if (server_wait == child_wait::canceled)
      return fail(error, ECANCELED, "canceled before " + server_of + " had finished writing to " + entry.source);
    return fail(error, ETIMEDOUT, server_of + " has not finished writing to " + entry.source);
  }
  std::string problem;
  if (keeper.found()) {
    const std::optional<server_end> end = read_server_end(record.server_status_file());
    if (!end) {
      problem = "the keeper of the file-system server of " + entry.target + " ended without saying how it ended";
    } else if (!end->ok()) {
      problem = end->problem(places.guestmount, entry.source);
    }
  }
  unmounted_volume gone{entry.target, entry.source, deferred_finder_infos(record), entry.fs_type, entry.options};
  gone.folder_removed = forget_mount(record, entry.target);
  unmounted.push_back(std::move(gone));
  if (!problem.empty()) return fail(error, EIO, problem);
  return true;
}

// Unmounts the mounts in reverse table order, the ones mounted on top first.
bool unmount_entries(const std::vector<mount_entry>& entries, std::vector<unmounted_volume>& unmounted,
                     volume_error& error, const volume_places& places, bool force) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!unmount_entry(*it, unmounted, error, places, force)) return false;
  }
  return true;
}

bool mount_on(const mount_request& request, const volume_identity& identity, const std::string& device,
              const std::string& mount_point, const mount_record& record, volume_error& error,
              const volume_places& places) {
  bool force = false;
  const bool hfs_plus = identity.type == "hfsplus";
  if (hfs_plus && !request.read_only) {
    hfs_plus_state state;
    if (!read_hfs_plus_state(device, state, error)) return false;
    if (!state.cleanly_unmounted)
      return fail(error, EROFS, device + " was not cleanly unmounted: it can be mounted read-only only");
    force = state.journaled;
  }
  std::string options = std::string(request.read_only ? "ro" : "rw") + ",nosuid,nodev" + (force ? ",force" : "");
  if (!places.kernel(device, identity.type, mount_point, options, error)) {
    // Only a kernel without the driver sends HFS+ to the server; any other refusal is the answer.
    if (!hfs_plus || error.code != ENODEV) return false;
    error = {};
    guest_mount_request guest{device,
                              mount_point,
                              request.read_only,
                              force,
                              record.server_pid_file(),
                              record.server_keeper_file(),
                              record.server_status_file(),
                              places.guestmount,
                              places.guestmount_start_limit,
                              places.appliance};
    return guest_mount(guest, error);
  }
  if (!request.read_only && mounted_read_only(mount_point)) {
    volume_error ignored;
    kernel_unmount(mount_point, ignored);
    return fail(error, EROFS, device + " would be mounted read-only: the device or its file system refuses writes");
  }
  return true;
}

}  // namespace

bool resolve_block_device(const std::string& device, std::string& path, uint64_t& number, volume_error& error) {
  const std::string given = is_device_name(device) ? device_path(device) : device;
  switch (const int rc = platform::sys::canonical_block_device(device, path, number)) {
    case 0:
      return true;
    case EINVAL:
      return fail(error, ENOTBLK, given + " is not a block device");
    case ENODEV:
      return fail(error, ENODEV, given + " has no device node of its own in /dev");
    default:
      return fail(error, rc, "cannot find " + given + ": " + system_text(rc));
  }
}

bool mount_volume(const mount_request& request, mounted_volume& out, volume_error& error,
                  const volume_places& places) {
  uint64_t number = 0;
  if (!resolve_block_device(request.device, out.device, number, error)) return false;
  volume_identity identity;
  if (!probe_volume(out.device, identity, error)) return false;
  out.type = identity.type;
  out.label = identity.label;
  std::vector<mount_entry> table;
  if (!read_table(table, error)) return false;
  std::vector<mount_entry> existing = platform::sys::mounts_of_device(out.device, number, table);
  if (!existing.empty()) {
    out.mount_point = existing.back().target;
    out.already_mounted = true;
    return true;
  }

  bool created = request.mount_point.empty();
  if (created) {
    if (!create_mount_folder(places.media_dir, identity.label, out.mount_point, error)) return false;
  } else {
    if (!check_given_folder(request.mount_point, error)) return false;
    out.mount_point = request.mount_point;
  }
  // The record goes first: the FUSE server writes its process id beside it.
  mount_record record(places.record_dir, out.mount_point, places.boot_id);
  bool mounted = record.save(created, error) &&
                 mount_on(request, identity, out.device, out.mount_point, record, error, places);
  if (!mounted) {
    record.forget();
    if (created) rmdir(out.mount_point.c_str());
  }
  return mounted;
}

bool unmount_volume(const std::string& target, std::vector<unmounted_volume>& unmounted, volume_error& error,
                    const volume_places& places, bool force) {
  std::vector<mount_entry> table;
  if (!read_table(table, error)) return false;
  const std::string given = is_device_name(target) ? device_path(target) : target;
  // A mount point is a look through its file-system server, which may hang: the unmount would hang
  // with it, and never get to the unmount that ends the server's connection.
  platform::sys::path_look look;
  if (const int err = platform::sys::look_at_path(given, look); err != 0)
    return fail(error, err, err == ETIMEDOUT ? "the file system at " + given + " does not answer"
                                             : "cannot look at " + given + ": " + system_text(err));
  if (look.stat_error == 0 && S_ISBLK(look.status.st_mode)) {
    std::string device;
    uint64_t number = 0;
    if (!resolve_block_device(given, device, number, error)) return false;
    std::vector<mount_entry> mounts = platform::sys::mounts_of_device(device, number, table);
    if (mounts.empty()) return fail(error, EINVAL, device + " is not mounted");
    return unmount_entries(mounts, unmounted, error, places, force);
  }
  // A mount point whose FUSE server has gone cannot be resolved; the table still names it.
  const std::string folder = look.canonical.empty() ? given : look.canonical;
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (it->target == folder) return unmount_entry(*it, unmounted, error, places, force);
  }
  return fail(error, EINVAL, given + " is not a mount point");
}

bool remount_volume(const unmounted_volume& volume, volume_error& error, const volume_places& places) {
  const char* folder = volume.mount_point.c_str();
  if (volume.folder_removed && mkdir(folder, 0755) != 0 && errno != EEXIST)
    return fail(error, errno, "cannot make " + volume.mount_point + " again: " + system_text(errno));
  mount_record record(places.record_dir, volume.mount_point, places.boot_id);
  bool mounted = record.save(volume.folder_removed, error);
  if (mounted && volume.type.rfind("fuse", 0) == 0) {
    // The server's own options mean nothing to a new server: it is started as the tool's mounts
    // start it, on the same device and place.
    mount_entry served;
    served.options = volume.options;
    const mount_request request{volume.source, platform::sys::mount_option(served, "ro").has_value(), volume.mount_point};
    volume_identity identity;
    mounted = probe_volume(volume.source, identity, error) &&
              mount_on(request, identity, volume.source, volume.mount_point, record, error, places);
  } else if (mounted) {
    mounted = places.kernel(volume.source, volume.type, volume.mount_point, volume.options, error);
  }
  if (!mounted) {
    record.forget();
    if (volume.folder_removed) rmdir(folder);
  }
  return mounted;
}

bool unmount_disk(const std::string& disk, std::vector<unmounted_volume>& unmounted, volume_error& error,
                  const volume_places& places, bool force) {
  std::string path;
  uint64_t number = 0;
  if (!resolve_block_device(disk, path, number, error)) return false;
  std::vector<platform::sys::block_device_id> devices = {{path, number}};
  std::error_code ec;
  const std::vector<iokit::BlockDeviceState> partitions =
      iokit::read_partitions(iokit::SysfsReader(), path.substr(path.rfind('/') + 1), ec);
  if (ec) return fail(error, ec.value(), "cannot read the partitions of " + path + ": " + ec.message());
  for (const iokit::BlockDeviceState& p : partitions) {
    devices.emplace_back();
    if (!resolve_block_device(p.name, devices.back().path, devices.back().number, error)) return false;
  }
  std::vector<mount_entry> table;
  if (!read_table(table, error)) return false;
  // In table order, so that a volume mounted inside another goes before it.
  return unmount_entries(platform::sys::mounts_of_devices(devices, table), unmounted, error, places, force);
}

}  // namespace platform::volumes
