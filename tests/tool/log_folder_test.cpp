#include "tool/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/kvlog.h"
#include "platform/sys/confined_path.h"
#include "tests/support/failing_calls.h"
#include "tests/support/forked_child.h"
#include "tests/support/resource_dir_override.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_compare.h"

namespace {

const std::string bom = "\xEF\xBB\xBF";

// What a tree holds, entry by entry: kind, content and link target, enough to see that nothing
// in it was made, written, renamed or removed.
std::map<std::string, std::string> holdings(const std::string& root) {
  std::map<std::string, std::string> held;
  for (const auto& [name, entry] : qmtest::describe_tree(root))
    held[name] = std::string(1, entry.type) + " " + std::to_string(entry.content_digest) + " " + entry.link_target;
  return held;
}

// A drive's volume and, beside it, a folder and a file that hold an earlier log's names: what a
// link on the volume could lead the log and its rotation to.
class LogFolderTest : public ::testing::Test {
 protected:
  LogFolderTest() { lay_out(); }

  // An empty volume and the folder outside as it was: each case of a table starts here.
  void lay_out() {
    qmtest::clear_folder(dir_.path());
    EXPECT_EQ(mkdir(volume().c_str(), 0755), 0);
    EXPECT_EQ(mkdir(outside().c_str(), 0755), 0);
    for (const char* name : {"prepare.log", "prepare0.log", "prepare4.log"})
      qmtest::write_file(outside() + "/" + name, std::string("precious ") + name);
    qmtest::write_file(outside_file(), "precious file");
    before_ = holdings(outside());
  }

  std::string volume() const { return dir_.file("volume"); }
  std::string outside() const { return dir_.file("outside"); }
  std::string outside_file() const { return dir_.file("outside/file"); }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (volume() + "/" + name).c_str()), 0) << name;
  }
  platform::UniqueDescriptor open_volume() const {
    return platform::UniqueDescriptor(platform::sys::open_root(volume()));
  }
  void expect_outside_untouched() const { EXPECT_EQ(holdings(outside()), before_); }

  qmtest::TempDir dir_;
  qmtest::TempDir bundle_;
  qmtest::ResourceDirOverride resources_{bundle_.path()};

 private:
  std::map<std::string, std::string> before_;
};

TEST_F(LogFolderTest, IsMadeWithTheFoldersOnTheWayOrRefused) {
  ASSERT_EQ(mkdir((volume() + "/made").c_str(), 0755), 0);
  qmtest::write_file(volume() + "/file", "x");
  struct Case {
    const char* relative;
    int result;
  } cases[] = {
      {"a/b/logs", 0},
      {"a/b/logs", 0},  // made already
      {"made//logs/", 0},
      {"file/logs", EACCES},
      {"file", EACCES},
      {"/", EINVAL},
      {"", EINVAL},
  };
  platform::UniqueDescriptor root = open_volume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    platform::UniqueDescriptor folder;
    ASSERT_EQ(make_log_folder(root.get(), c.relative, folder), c.result);
    if (c.result != 0) {
      EXPECT_LT(folder.get(), 0);
      continue;
    }
    // The descriptor is the folder that the path names.
    struct stat held {}, named {};
    ASSERT_EQ(fstat(folder.get(), &held), 0);
    ASSERT_EQ(stat((volume() + "/" + c.relative).c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    EXPECT_EQ(held.st_ino, named.st_ino);
  }
}

// The drive is anyone's to write: no link on the way to the log folder is followed, to a folder
// or a file outside the volume, nor to a folder on the volume itself, and nothing is made where
// one points.
TEST_F(LogFolderTest, ALinkOnTheWayIsRefused) {
  ASSERT_EQ(mkdir((volume() + "/real").c_str(), 0755), 0);
  link(outside(), "logs");
  link(outside(), "deeper");
  link(outside_file(), "to_file");
  link(outside() + "/nowhere", "dangling");
  link("real", "inside");
  platform::UniqueDescriptor root = open_volume();
  for (const char* relative : {"logs", "deeper/logs", "to_file", "dangling", "dangling/logs", "inside/logs"}) {
    SCOPED_TRACE(relative);
    platform::UniqueDescriptor folder;
    EXPECT_EQ(make_log_folder(root.get(), relative, folder), ELOOP);
    EXPECT_LT(folder.get(), 0);
  }
  expect_outside_untouched();
  EXPECT_FALSE(qmtest::path_exists(volume() + "/real/logs"));
}

// The chain's log on a drive: made in "logs" on the volume, or refused with error 1100 and a line
// that says why when "logs" is a link, wherever it points.
TEST_F(LogFolderTest, TheStepLogIsOpenedInLogsOnTheVolumeOrRefusedWhenLogsIsALink) {
  struct Case {
    const char* name;
    std::string link_target;  // empty: no "logs" yet
    bool opened;
  } cases[] = {
      {"a fresh volume", "", true},
      {"a link to a folder outside", outside(), false},
      {"a link to a file outside", outside_file(), false},
      {"a link to a folder on the volume", "real", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    ASSERT_EQ(mkdir((volume() + "/real").c_str(), 0755), 0);
    if (!c.link_target.empty()) link(c.link_target, "logs");
    LogContext context;
    std::shared_ptr<KV::Error> error;
    qmtest::StdoutCapture out;
    const bool opened = open_step_log(&context, AutoOptions{}, volume(), &error);
    const std::string printed = out.finish();
    EXPECT_EQ(opened, c.opened);
    if (c.opened) {
      ASSERT_NE(context.log, nullptr);
      EXPECT_EQ(context.log->path, volume() + "/logs/prepare.log");
      kvlog_close(context.log);
      EXPECT_EQ(printed, "");
      const std::string written = qmtest::read_file(volume() + "/logs/prepare.log");
      EXPECT_EQ(written.substr(0, 3), bom);
      EXPECT_NE(written.find("**** "), std::string::npos) << written;
    } else {
      EXPECT_EQ(context.log, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, 1100);
      EXPECT_EQ(printed, "Can't mkdir " + volume() + "/logs: Too many levels of symbolic links\n");
      EXPECT_FALSE(qmtest::path_exists(volume() + "/real/prepare.log"));
    }
    expect_outside_untouched();
  }
}

// "logs" is swapped for a link to a folder outside the volume while the step log is on its way:
// the swap comes just before the first of `calls` (on the log folder's descriptor only when
// `on_folder`). Once the folder was reached, the log and its rotation stay in it, on the volume,
// under whatever name it has by then; before that, the link is refused as it is on a drive
// that comes with it. Nothing outside is written, renamed or removed.
TEST_F(LogFolderTest, ALogFolderSwappedForALinkMidwayLeadsNothingOffTheVolume) {
  struct Moment {
    const char* name;
    std::vector<long> calls;
    bool on_folder;
    bool opened;
  } moments[] = {
      {"between the folder's look-up and its making", {SYS_mkdir, SYS_mkdirat}, false, false},
      {"between the folder's open and the rotation", {SYS_newfstatat}, true, true},
      {"before the rotation removes the oldest generation", {SYS_unlink, SYS_unlinkat}, false, true},
      {"before the rotation's first move", {SYS_rename, SYS_renameat, SYS_renameat2}, false, true},
      {"between the rotation and the log's own open", {SYS_open, SYS_openat}, true, true},
  };
  const std::string logs = volume() + "/logs";
  const std::string moved = volume() + "/moved";
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    lay_out();
    if (m.opened) {
      ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
      qmtest::write_file(logs + "/prepare.log", "current");
      for (int n = 0; n <= 4; ++n)
        qmtest::write_file(kvlog_numbered_path(logs + "/prepare.log", n), "generation " + std::to_string(n));
    }
    auto in_child = [&] {
      qmtest::CallFailure swap;
      swap.calls = m.calls;
      if (m.on_folder) swap.descriptor_path = std::filesystem::canonical(logs).string();
      swap.error = 0;
      swap.most = 1;
      swap.on_first = [&] {
        if (m.opened) {
          ASSERT_EQ(rename(logs.c_str(), moved.c_str()), 0);
        }
        ASSERT_EQ(symlink(outside().c_str(), logs.c_str()), 0);
      };
      LogContext context;
      std::shared_ptr<KV::Error> error;
      qmtest::StdoutCapture out;
      bool opened = false;
      {
        qmtest::FailingCalls swapping(swap);
        ASSERT_TRUE(swapping.ok());
        opened = open_step_log(&context, AutoOptions{}, volume(), &error);
        EXPECT_EQ(swapping.failed(), 1) << "times the folder was swapped";
      }
      const std::string printed = out.finish();
      ASSERT_EQ(opened, m.opened) << printed;
      if (!opened) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, 1100);
        EXPECT_EQ(printed, "Can't mkdir " + logs + ": Too many levels of symbolic links\n");
        return;
      }
      EXPECT_EQ(printed, "");
      kvlog_write(context.log, 3, "auto started");
      kvlog_close(context.log);
      const std::string written = qmtest::read_file(moved + "/prepare.log");
      EXPECT_EQ(written.substr(0, 3), bom);
      EXPECT_NE(written.find("**** "), std::string::npos) << written;
      EXPECT_NE(written.find("[I] auto started\n"), std::string::npos) << written;
      EXPECT_EQ(qmtest::read_file(moved + "/prepare0.log"), "current");
      for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(qmtest::read_file(kvlog_numbered_path(moved + "/prepare.log", n)), "generation " + std::to_string(n - 1));
      EXPECT_FALSE(qmtest::path_exists(moved + "/prepare5.log"));
    };
    EXPECT_TRUE(qmtest::run_in_child(in_child));
    expect_outside_untouched();
  }
}

}  // namespace
