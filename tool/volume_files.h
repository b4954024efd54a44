// The files of a mounted volume as the injection steps reach them: always from a descriptor of
// the volume's root (platform/sys/confined_path.h), so that a link on the volume is followed as
// the volume's own system follows it and never leads out of the volume; paths inside the volume
// are relative to its root.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_descriptor.h"
#include "tool/step_log.h"

// A mounted volume: its mount point (a path the tool trusts) and a descriptor of its root.
struct Volume {
  explicit Volume(const std::string& mount_point);
  // The root could be opened as a folder.
  bool ok() const { return root.get() >= 0 && writes.get() >= 0; }
  // The path that the step log and the records show for `relative`.
  std::string shown(const std::string& relative) const;
  // Waits until what was written to the volume since this was made is on its device. 0, or the
  // errno of a write that did not get there: a step is done only once its writes are.
  int write_out() const;

  std::string mount_point;
  platform::UniqueDescriptor root;
  // Opened with the root, before any write, so that its sync hears of every one that failed.
  platform::UniqueDescriptor writes;
};

// The failure line of a step that could not read or write a file: the path inside the volume
// and the system's text for `err`, at level 1.
void log_file_failure(LogContext* context, const std::string& relative, int err);

// Something is at `relative` (links followed inside the volume).
bool exists_at(int root, const std::string& relative);

// A folder is at `relative` (links followed inside the volume).
bool is_folder_at(int root, const std::string& relative);

// `name` in the folder `folder`, as a path of bytes: a name on a volume need not be UTF-8.
std::string path_in(std::string folder, const std::string& name);

// The names in the volume's root folder (`root`, as open_root gives it), each as the file system
// keeps its bytes, UTF-8 or not; empty when the root cannot be listed.
std::vector<std::string> root_names(int root);

// Unlinks the entry at `relative` unless it is a folder (a link as a link), once more when the
// first call is interrupted. 0 when nothing is left there, also when nothing was there; else the
// errno.
int remove_file_at(int root, const std::string& relative);

// Writes `contents` as the whole content of the regular file at `relative`, made when missing.
// 0 or the errno.
int write_file_at(int root, const std::string& relative, const void* contents, size_t size);
