// What the volume operations remember about a mount they made, from the process that mounts to
// the one that unmounts (each run of a stand-in program is a process of its own): whether they
// created the mount point, which then goes again with the mount, and where the FUSE server of
// the mount writes its process id, so that an unmount can wait for the server to finish writing,
// and what is to be written to the volume once the server has finished.
// Records live in a folder of root's under /run, which is empty after every start of the system,
// as the mounts are; one record per mount point.
#pragma once

#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

inline constexpr const char* default_record_dir = "/run/quillmore/mounts";

class mount_record {
 public:
  mount_record(std::string record_dir, std::string mount_point);

  // The file in which a FUSE server of this mount point writes its process id.
  std::string server_pid_file() const { return stem_ + ".pid"; }
  // The file that keeps file-manager information to be written after the unmount.
  std::string deferred_finder_info_file() const { return stem_ + ".finder-info"; }

  // Stores a fresh record (creating the record folder, mode 0700, when missing), dropping what
  // an earlier mount on the same place left. False with errno.
  bool save(bool created_folder, volume_error& error) const;
  // Whether a saved record of this mount point says that its folder was created for it.
  bool created_folder() const;
  // Whether a FUSE server of this mount point has written its process id: the volume operations
  // started the server that serves it.
  bool has_server() const;
  // Removes the record, the server's process-id file and the deferred information.
  void forget() const;

 private:
  std::string record_dir_;
  std::string mount_point_;
  std::string stem_;  // the record's path without extension
};

}  // namespace platform::volumes
