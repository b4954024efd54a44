/*
 * Walks to the log folder one name at a time, holding a descriptor for the folder reached so far,
 * and opens the log inside the final descriptor rather than by path. The path in text form serves
 * only for messages and for the name given to the log. The context is changed last, after the
 * folder and the log have both been opened.
 */
#include "tool/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/kvlog.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "tool/output.h"
#include "tool/tool_error.h"
#include "tool/volume_files.h"

namespace {

namespace sys = platform::sys;

// Empty parts are dropped: "/var//log/" gives "var" and "log", while "/" gives nothing, which
// make_log_folder answers with EINVAL.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> components;
  size_t at = 0;
  while (at < path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) components.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return components;
}

// The folder `name` in `parent`, never through a link; a given log directory may cross into
// another mount on its way, as its caller chose.
int open_folder(int parent, const std::string& name) {
  return sys::resolve(parent, name, O_PATH | O_DIRECTORY, sys::Confinement::no_links);
}

}  // namespace

int make_log_folder(int root, const std::string& relative, platform::UniqueDescriptor& folder) {
  const std::vector<std::string> components = components_of(relative);
  if (components.empty()) return EINVAL;
  platform::UniqueDescriptor reached;
  int at = root;
  for (const std::string& name : components) {
    platform::UniqueDescriptor next(open_folder(at, name));
    // Another process may make the folder between the lookup and mkdirat, so EEXIST is no failure.
    // The second lookup follows the same rule as the first and still refuses a link that appeared
    // meanwhile.
    if (next.get() < 0 && errno == ENOENT) {
      int made = mkdirat(at, name.c_str(), 0777);
      if (made != 0 && platform::cancellation::retry_after_interrupt(errno)) made = mkdirat(at, name.c_str(), 0777);
      if (made != 0 && errno != EEXIST) return errno;
      next = platform::UniqueDescriptor(open_folder(at, name));
    }
    if (next.get() < 0) return errno == ENOTDIR ? EACCES : errno;
    reached = std::move(next);
    // The next name is looked up from the descriptor just taken over, so it must stay open until
    // then; the caller's root is only borrowed.
    at = reached.get();
  }
  folder = std::move(reached);
  return 0;
}

bool open_step_log(LogContext* context, const AutoOptions& options, const std::string& source_volume,
                   KV::ErrorSlot error) {
  const bool given = !options.log_dir.empty();
  const std::string shown = given ? options.log_dir : path_in(source_volume, "logs");
  // "/var/log" is walked from "/", "out/log" from the working folder, and without a given
  // directory "logs" from the volume.
  const std::string root_path = !given ? source_volume : options.log_dir.front() == '/' ? "/" : ".";
  platform::UniqueDescriptor folder;
  platform::UniqueDescriptor root(sys::open_root(root_path));
  const int failure = root.get() < 0 ? errno : make_log_folder(root.get(), given ? options.log_dir : "logs", folder);
  if (failure != 0) {
    print_line("Can't mkdir %s: %s", shown, std::strerror(failure));
    set_error(error, ToolError::log_folder_not_created, "Failed to create log.");
    return false;
  }
  kvlog* log = kvlog_open(folder.get(), path_in(shown, "prepare.log"));  // prints its own line when it fails
  if (log == nullptr) {
    set_error(error, ToolError::log_file_not_opened, "Failed to create log.");
    return false;
  }
  // The older log is closed only now, so that every failure above leaves the context with the log
  // it had. Held lines come after the new log is installed.
  kvlog_close(context->log);
  context->log = log;
  write_held_lines(context);
  return true;
}
