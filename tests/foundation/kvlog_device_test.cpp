#include "foundation/kvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/unique_descriptor.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/resource_dir_override.h"
#include "tests/support/temp_dir.h"

namespace {

// Opens the log at `path` in a child whose real user and group are `uid` and `gid` while its
// effective user stays root, as in a set-user-ID start; true when the log opened.
bool open_log_as(const std::string& path, uid_t uid, gid_t gid) {
  return qmtest::run_in_child([&] {
    umask(022);
    ASSERT_EQ(setregid(gid, 0), 0);
    ASSERT_EQ(setreuid(uid, 0), 0);
    platform::UniqueDescriptor folder(open(path.substr(0, path.rfind('/')).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    kvlog* log = kvlog_open(folder.get(), path);
    ASSERT_NE(log, nullptr);
    kvlog_close(log);
  });
}

TEST(KvlogOwnership, TheLogBelongsToTheRealUserOfARootProcess) {
  QM_REQUIRE_ROOT();
  qmtest::TempDir dir;
  qmtest::TempDir empty_bundle;
  qmtest::ResourceDirOverride resources(empty_bundle.path());
  const uid_t uid = qmtest::nobody_uid();
  const gid_t gid = qmtest::nobody_gid();
  struct stat st;

  ASSERT_TRUE(open_log_as(dir.file("given.log"), uid, gid));
  ASSERT_EQ(stat(dir.file("given.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Root as the real user too: the file stays root's.
  ASSERT_TRUE(open_log_as(dir.file("kept.log"), 0, 0));
  ASSERT_EQ(stat(dir.file("kept.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

}  // namespace
