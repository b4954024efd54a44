/*
 * Mounts through the system's mount command in the constructor and unmounts in the destructor,
 * which does nothing if the mount failed.
 */
#include "tests/support/mount.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

Mount::Mount(const std::string& source, const std::string& target, const std::string& type,
             const std::string& options)
    : target_(target) {
  std::vector<std::string> argv = {"mount"};
  if (!type.empty()) argv.insert(argv.end(), {"-t", type});
  if (!options.empty()) argv.insert(argv.end(), {"-o", options});
  argv.insert(argv.end(), {source, target});
  CommandResult r = run(argv);
  mounted_ = r.status == 0;
  if (!mounted_) ADD_FAILURE() << "mount failed: " << r.err;
}

Mount::~Mount() {
  if (!mounted_) return;
  // A descriptor that a test is closing may keep the volume busy for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Up to 20 tries with 100 ms between them, so a busy volume gets about two seconds before the
    // test is failed.
    if (run({"umount", target_}).status == 0) return;
    usleep(100 * 1000);
  }
  ADD_FAILURE() << "could not unmount " << target_;
}

bool Mount::remount(const std::string& options) {
  return run({"mount", "-o", "remount," + options, target_}).status == 0;
}

}  // namespace qmtest
