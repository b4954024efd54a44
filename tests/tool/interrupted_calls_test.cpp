// A call on a volume that a signal interrupts is not made again once the run is canceled: each
// place that would repeat it gives up with its work undone, having made the call once. The cancel
// comes as it does in a run, with the interruption. A place that repeats the call regardless
// makes it twice, or spins until the filter lets the call through and then does its work.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/kvlog.h"
#include "fs/item_removal.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "platform/unique_descriptor.h"
#include "tests/support/failing_calls.h"
#include "tests/support/forked_child.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tool/log_folder.h"
#include "tool/volume_files.h"
#include "tool/volume_icon.h"

namespace {

namespace sys = platform::sys;

// A volume with files to look up, remove and write, the application bundle whose icon goes onto
// it, and a drive's log folder with a log and its oldest generation.
struct Scene {
  Scene() {
    qmtest::make_folders(dir.file("volume"));
    for (const char* name : {"kept", "old", "removed"}) qmtest::write_file(dir.file("volume/") + name, name);
    qmtest::make_app_bundle(dir.file("Ondavia.app"));
    qmtest::make_folders(dir.file("drive"));
    qmtest::make_folders(dir.file("logs"));
    qmtest::write_file(log(), "current");
    qmtest::write_file(kvlog_numbered_path(log(), 4), "oldest");
    volume = std::make_unique<Volume>(dir.file("volume"));
    bundle = platform::UniqueDescriptor(sys::open_root(dir.file("Ondavia.app")));
  }
  // As /proc/self/fd shows the file at `relative`: the temporary folder may lie behind a link.
  std::string shown(const std::string& relative) const {
    return std::filesystem::canonical(dir.path()).string() + "/" + relative;
  }
  std::string log() const { return dir.file("logs/prepare.log"); }
  // Opens and closes the log as the chain does, in its folder's descriptor.
  void open_log() const {
    platform::UniqueDescriptor folder(sys::open_root(dir.file("logs")));
    kvlog_close(kvlog_open(folder.get(), log()));
  }
  bool exists(const std::string& relative) const { return qmtest::path_exists(dir.file(relative)); }

  qmtest::TempDir dir;
  std::unique_ptr<Volume> volume;
  platform::UniqueDescriptor bundle;
};

struct Site {
  const char* name;
  std::vector<long> calls;     // what the place may call: the path form or the folder-relative one
  std::string descriptor;      // only calls on a descriptor of this file below the scene; empty: all
  int error;
  std::function<bool(Scene&)> gives_up;  // runs the place; true when its work is left undone
};

TEST(InterruptedCalls, NoCallOnAVolumeIsRepeatedOnceTheRunIsCanceled) {
  const Site sites[] = {
      // A rename elsewhere that races the look-up fails it with EAGAIN.
      {"a confined look-up", {SYS_openat2}, "", EAGAIN,
       [](Scene& s) {
         platform::UniqueDescriptor fd(sys::resolve(s.volume->root.get(), "kept", O_RDONLY));
         return fd.get() < 0;
       }},
      {"the removal's unlink", {SYS_unlinkat}, "", EINTR,
       [](Scene& s) {
         return !KV::FS::remove_at(s.volume->root.get(), "removed", s.dir.file("volume/removed")) &&
                s.exists("volume/removed");
       }},
      {"a volume file's unlink", {SYS_unlinkat}, "", EINTR,
       [](Scene& s) { return remove_file_at(s.volume->root.get(), "old") == EINTR && s.exists("volume/old"); }},
      {"a volume file's write", {SYS_write}, "volume/new", EINTR,
       [](Scene& s) { return write_file_at(s.volume->root.get(), "new", "contents", 8) == EINTR; }},
      // Within one file system the bytes go from file to file in the kernel.
      {"the icon copy", {SYS_copy_file_range}, "Ondavia.app/Contents/Resources/AppIcon.icns", EINTR,
       [](Scene& s) { return !copy_icons(nullptr, *s.volume, s.bundle.get(), nullptr); }},
      {"the log folder", {SYS_mkdir, SYS_mkdirat}, "", EINTR,
       [](Scene& s) {
         platform::UniqueDescriptor drive(sys::open_root(s.dir.file("drive"))), folder;
         return make_log_folder(drive.get(), "logs", folder) == EINTR && !s.exists("drive/logs");
       }},
      {"the log rotation's move", {SYS_rename, SYS_renameat, SYS_renameat2}, "", EINTR,
       [](Scene& s) {
         s.open_log();
         return !qmtest::path_exists(kvlog_numbered_path(s.log(), 0));
       }},
      {"the log rotation's removal of the oldest", {SYS_unlink, SYS_unlinkat}, "", EINTR,
       [](Scene& s) {
         s.open_log();
         return qmtest::read_file(kvlog_numbered_path(s.log(), 4)) == "oldest";
       }},
  };
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    Scene scene;
    auto in_child = [&] {
      qmtest::CallFailure failure;
      failure.calls = site.calls;
      if (!site.descriptor.empty()) failure.descriptor_path = scene.shown(site.descriptor);
      failure.error = site.error;
      failure.on_first = platform::cancellation::request;
      qmtest::FailingCalls failing(failure);
      ASSERT_TRUE(failing.ok());
      EXPECT_TRUE(site.gives_up(scene));
      EXPECT_EQ(failing.failed(), 1) << "times the call was made";
    };
    EXPECT_TRUE(qmtest::run_in_child(in_child));
  }
}

}  // namespace
