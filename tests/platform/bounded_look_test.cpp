// The bounded look at a path answers what stat and realpath answer (a link followed to its
// target, a missing path with its errno), and a canceled run looks no more. Each runs in a child:
// the look makes the process's cancel state, which the cancellation's own tests make afresh in
// children of theirs.
#include "platform/sys/bounded_look.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(BoundedLook, AnswersAsStatAndRealpathDo) {
  qmtest::TempDir dir;
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(folder.c_str(), dir.file("link").c_str()), 0);
  char canonical_folder[PATH_MAX];
  ASSERT_NE(realpath(folder.c_str(), canonical_folder), nullptr);
  struct Case {
    const char* name;
    std::string path;
    int stat_error;
    std::string canonical;
  } cases[] = {
      {"a folder", folder, 0, canonical_folder},
      {"a link to it", dir.file("link"), 0, canonical_folder},
      {"nothing", dir.file("missing"), ENOENT, ""},
  };
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qmtest::run_in_child([&] {
      platform::sys::path_look look;
      ASSERT_EQ(platform::sys::look_at_path(c.path, look), 0);
      EXPECT_EQ(look.stat_error, c.stat_error);
      EXPECT_EQ(look.canonical, c.canonical);
      if (c.stat_error == 0) {
        EXPECT_EQ(look.status.st_ino, st.st_ino);
        EXPECT_TRUE(S_ISDIR(look.status.st_mode));
      }
    }));
  }
}

TEST(BoundedLook, ACanceledRunLooksNoMore) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    platform::cancellation::request();
    platform::sys::path_look look;
    EXPECT_EQ(platform::sys::look_at_path("/", look), ECANCELED);
    EXPECT_EQ(look.canonical, "");
  }));
}

}  // namespace
