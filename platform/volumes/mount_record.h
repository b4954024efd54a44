// What the volume operations remember about a mount they made, from the process that mounts to
// the one that unmounts (each run of a stand-in program is a process of its own): whether they
// created the mount point, which then goes again with the mount; where the FUSE server of the
// mount writes its process id, so that an unmount can wait for the server to finish writing;
// which process keeps the server and where it says how the server ended (server_keeper.h); and
// what is to be written to the volume once the server has finished.
//
// Records live in a folder of root's under /run, one per mount point. That folder may be on a
// disk and outlive a restart of the system, while the mounts do not: a record names the boot it
// was made in (the kernel's boot id) and counts for nothing in another, so that a later mount on
// the same place, by another program, is never taken for one of ours.
#pragma once

#include <functional>
#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

inline constexpr const char* default_record_dir = "/run/quillmore/mounts";

// Tells which boot this is; empty when it cannot.
using boot_id_source = std::function<std::string()>;
// The kernel's random id of the running boot (/proc/sys/kernel/random/boot_id).
std::string kernel_boot_id();

class mount_record {
 public:
  mount_record(std::string record_dir, std::string mount_point, boot_id_source boot_id = kernel_boot_id);

  // The file in which a FUSE server of this mount point writes its process id.
  std::string server_pid_file() const { return stem_ + ".pid"; }
  // The file that names the keeper of the server (a process_identity).
  std::string server_keeper_file() const { return stem_ + ".keeper"; }
  // The file in which the keeper writes how the server ended.
  std::string server_status_file() const { return stem_ + ".status"; }
  // The file that keeps file-manager information to be written after the unmount.
  std::string deferred_finder_info_file() const { return stem_ + ".finder-info"; }

  // Stores a fresh record of this boot (creating the record folder, mode 0700, when missing),
  // dropping what an earlier mount on the same place left. False with errno.
  bool save(bool created_folder, volume_error& error) const;
  // Whether a record of this mount point was saved in this boot.
  bool current() const;
  // Whether the record, of this boot, says that the mount point was created for the mount.
  bool created_folder() const;
  // Whether a FUSE server of this mount point has written its process id in this boot: the
  // volume operations started the server that serves it.
  bool has_server() const;
  // Removes the record and every file kept beside it.
  void forget() const;

 private:
  // The record's whole content for this boot.
  std::string content(const std::string& boot, bool created_folder) const;

  std::string record_dir_;
  std::string mount_point_;
  boot_id_source boot_id_;
  std::string stem_;  // the record's path without extension
};

}  // namespace platform::volumes
