// Mount points and volumes in a private mount namespace: tmpfs mounts (one with a space in its
// path), a nested mount, a bind mount and a stacked mount, against findmnt, stat and mountpoint.
#include "foundation/filesystem_operations.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/mount_table.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/stat_time.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = korvane::filesystem;
using fs::path;

// findmnt lists every mount of a stack; the last one is on top.
std::string findmnt_target(const std::string& p) {
  std::string out = qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "-T", p});
  return out.substr(out.rfind('\n') + 1);
}

void make_dir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }

void mount_tmpfs(const std::string& p) {
  ASSERT_EQ(mount("tmpfs", p.c_str(), "tmpfs", 0, "size=4m"), 0) << p << ": " << strerror(errno);
}

TEST(MountPoints, PrivateNamespaceAgainstFindmntStatAndMountpoint) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("findmnt");
  QM_REQUIRE_PROGRAM("mountpoint");
  qmtest::TempDir dir;
  const std::string t = dir.path();
  auto in_child = [&] {
    ASSERT_TRUE(qmtest::enter_private_mount_namespace());
    const std::string vol = t + "/vol one";
    make_dir(vol);
    mount_tmpfs(vol);
    qmtest::write_file(vol + "/file", "x");
    make_dir(vol + "/inner");
    mount_tmpfs(vol + "/inner");
    qmtest::write_file(vol + "/inner/f", "x");
    make_dir(t + "/src");
    make_dir(t + "/src/sub");
    qmtest::write_file(t + "/src/sub/f", "x");
    make_dir(t + "/bound");
    ASSERT_EQ(mount((t + "/src/sub").c_str(), (t + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0);
    make_dir(t + "/stack");
    mount_tmpfs(t + "/stack");
    mount_tmpfs(t + "/stack");  // on top of the first
    ASSERT_EQ(symlink("vol one", (t + "/link").c_str()), 0);

    struct Case {
      std::string path;
      bool bind_mount;  // stat %m walks up by device number, which a bind mount does not change
    };
    const Case cases[] = {
        {t, false},           {vol, false},          {vol + "/file", false},
        {vol + "/inner", false}, {vol + "/inner/f", false}, {t + "/src/sub", false},
        {t + "/src/sub/f", false}, {t + "/bound", true}, {t + "/bound/f", true},
        {t + "/stack", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      std::error_code ec;
      path volume = fs::volume_path(path(c.path), ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(volume.string().str(), findmnt_target(c.path));
      if (!c.bind_mount) {
        EXPECT_EQ(volume.string().str(), qmtest::check_output_trimmed({"stat", "-c", "%m", c.path}));
      }
      bool oracle = qmtest::run({"mountpoint", "-q", c.path}).status == 0;
      EXPECT_EQ(fs::is_mount_point(path(c.path), ec), oracle);
      EXPECT_FALSE(ec);
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_mount_point(path(vol), ec));
    EXPECT_TRUE(fs::is_mount_point(path(t + "/bound"), ec));
    EXPECT_FALSE(fs::is_mount_point(path(t + "/link"), ec));  // a link to a mount point
    EXPECT_EQ(fs::volume_path(path(t + "/link"), ec).string().str(), vol);  // followed

    // The mount table gives the mount point with its space, not "\040".
    auto table = platform::sys::read_mount_table(ec);
    ASSERT_FALSE(ec);
    int found = 0;
    for (const auto& e : table) found += e.target == vol && e.fs_type == "tmpfs";
    EXPECT_EQ(found, 1);
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

TEST(MountPoints, BirthTimeOnTmpfsAgreesWithStat) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  auto in_child = [&] {
    ASSERT_TRUE(qmtest::enter_private_mount_namespace());
    mount_tmpfs(dir.path());
    std::string file = dir.file("f");
    qmtest::write_file(file, "x");
    int64_t expected = qmtest::stat_time_microseconds(qmtest::check_output_trimmed({"stat", "-c", "%.9W", file}));
    std::error_code ec;
    EXPECT_EQ(fs::status(path(file), 1, ec).birth_time, expected);
    EXPECT_NE(expected, 0);
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

}  // namespace
