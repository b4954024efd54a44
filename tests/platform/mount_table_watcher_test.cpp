// What the mount-table watcher reports between two readings of a table, on mountinfo files.
#include "platform/sys/mount_table_watcher.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

// These strings are lines in the format of /proc/self/mountinfo: the mount's id comes first, then
// its parent's id, the device as major:minor, the root within the device, the mount point and the
// options.
const char* kRoot = "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
const char* kStick = "40 21 8:17 / /media/STICK rw,nosuid,nodev - vfat /dev/sdb1 rw\n";
// It has the id, device and mount point of kStick; only rw has become ro, so a diff must call it a
// change and not a new mount.
const char* kStickReadOnly = "40 21 8:17 / /media/STICK ro,nosuid,nodev - vfat /dev/sdb1 ro\n";
// The file holds a backslash and 040, the octal escape for a space, so the target has to be read
// as "/media/Recovery HD".
const char* kRecovery = "41 21 0:52 / /media/Recovery\\040HD rw - fuse.hfsplus /dev/sdb2 rw,user_id=0\n";
// Id 40 again, as in kStick, but with another device and mount point: an equal id alone does not
// make it the same mount.
const char* kIdReused = "40 21 8:33 / /media/Other rw - ext4 /dev/sdc1 rw\n";
// Device 8:17 again, as in kStick, but under its own id 42: an equal device alone does not make it
// the same mount either.
const char* kBindOfStick = "42 21 8:17 /photos /srv/photos rw - vfat /dev/sdb1 rw\n";

// A failed read is only recorded by EXPECT_FALSE, so the caller goes on with whatever entries came
// back.
std::vector<sys::mount_entry> table(const std::string& text) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("mountinfo"), text);
  std::error_code ec;
  auto entries = sys::read_mount_table(ec, dir.file("mountinfo").c_str());
  EXPECT_FALSE(ec) << ec.message();
  return entries;
}

std::vector<std::string> targets(const std::vector<sys::mount_entry>& entries) {
  std::vector<std::string> t;
  for (const auto& e : entries) t.push_back(e.target);
  return t;
}

TEST(MountTableDiffTest, TellsMountsThatAppearedWentOrChanged) {
  using Targets = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string before, after;
    Targets appeared, went, changed;
  };
  // A std::string, because the cases join it with the other lines by +, which two plain character
  // pointers do not allow.
  const std::string root = kRoot;
  const Case cases[] = {
      {"nothing", root + kStick, root + kStick, {}, {}, {}},
      {"a mount", root, root + kStick + kRecovery, {"/media/STICK", "/media/Recovery HD"}, {}, {}},
      {"an unmount", root + kStick + kRecovery, root + kRecovery, {}, {"/media/STICK"}, {}},
      {"a remount read-only", root + kStick, root + kStickReadOnly, {}, {}, {"/media/STICK"}},
      {"an id given to another mount", root + kStick, root + kIdReused, {"/media/Other"}, {"/media/STICK"}, {}},
      {"a bind mount of a mounted device", root + kStick, root + kStick + kBindOfStick, {"/srv/photos"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto change = sys::diff_mount_tables(table(c.before), table(c.after));
    EXPECT_EQ(targets(change.appeared), c.appeared) << c.what;
    EXPECT_EQ(targets(change.went), c.went) << c.what;
    EXPECT_EQ(targets(change.changed), c.changed) << c.what;
    // Only the "nothing" case has three empty lists; in the others one filled list is enough to
    // make empty() false.
    EXPECT_EQ(change.empty(), c.appeared.empty() && c.went.empty() && c.changed.empty()) << c.what;
  }
}

// The steps build on each other: each read_changes compares the file with the last table that was
// read successfully, so their order matters.
TEST(MountTableWatcherTest, ReportsEachChangeOnceAndKeepsTheLastTableWhenAReadFails) {
  qmtest::TempDir dir;
  const std::string file = dir.file("mountinfo");
  qmtest::write_file(file, std::string(kRoot) + kStick);
  std::error_code ec;
  auto watcher = sys::MountTableWatcher::open(ec, file.c_str());
  ASSERT_TRUE(watcher) << ec.message();
  EXPECT_GE(watcher->descriptor(), 0);
  EXPECT_EQ(watcher->table().size(), 2u);

  qmtest::write_file(file, std::string(kRoot) + kRecovery);
  auto change = watcher->read_changes(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(targets(change.appeared), std::vector<std::string>{"/media/Recovery HD"});
  EXPECT_EQ(targets(change.went), std::vector<std::string>{"/media/STICK"});
  // The device comes from the table read before, since the file no longer has the line of the
  // stick.
  EXPECT_EQ(change.went[0].device, makedev(8, 17));
  // The read before made its table the new base, so the same content gives no second report.
  EXPECT_TRUE(watcher->read_changes(ec).empty());

  // A table whose first line is malformed is a failed read too, not one from which every mount
  // went.
  qmtest::write_file(file, std::string("garbage\n") + kRoot + kRecovery);
  // An empty change also stands for a failed read; only ec tells it from a table that stayed the
  // same.
  EXPECT_TRUE(watcher->read_changes(ec).empty());
  EXPECT_EQ(ec.value(), EINVAL);
  EXPECT_EQ(targets(watcher->table()), (std::vector<std::string>{"/", "/media/Recovery HD"}));

  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_TRUE(watcher->read_changes(ec).empty());
  EXPECT_TRUE(ec);
  EXPECT_EQ(targets(watcher->table()), (std::vector<std::string>{"/", "/media/Recovery HD"}));

  // Opening needs a readable table, so a missing file gives no watcher at all.
  EXPECT_FALSE(sys::MountTableWatcher::open(ec, dir.file("missing").c_str()));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
