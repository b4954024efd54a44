/*
 * Looks for a mount helper first and reads the kernel's driver list only when there is none; a
 * list that cannot be read counts as unsupported.
 */
#include "platform/sys/filesystem_support.h"

#include <unistd.h>

#include <sstream>

#include "platform/bounded_file.h"

namespace platform::sys {

bool filesystem_supported(const std::string& type, const filesystem_support_sources& sources) {
  // A slash would let the name lead out of the helper folder.
  if (type.empty() || type.find('/') != std::string::npos) return false;
  if (access((sources.sbin + "/mount." + type).c_str(), F_OK) == 0) return true;
  // Lines are "nodev\tNAME" or "\tNAME": a few dozen short lines.
  std::string list;
  if (!read_bounded_file(sources.proc_filesystems, 64 * 1024, list)) return false;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string last, field;
    while (fields >> field) last = field;
    // The name is the last field: "nodev\ttmpfs" yields "tmpfs", "\text4" yields "ext4".
    if (last == type) return true;
  }
  return false;
}

}  // namespace platform::sys
