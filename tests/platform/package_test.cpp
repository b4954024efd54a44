// The package rule: folders with a bundle extension.
#include "platform/sys/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

// The name and the type both count: the last extension decides, in upper or lower case, and needs
// a name before it, so ".app" and "Tool.app.old" are no packages. Neither is a file or a symbolic
// link with the right extension.
TEST(Package, FoldersWithABundleExtension) {
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    enum { folder, file, link_to_package } kind;
    bool package;
  };
  const Case cases[] = {
      {"Tool.app", Case::folder, true},
      {"Tool.APP", Case::folder, true},
      {"Kit.framework", Case::folder, true},
      {"Driver.kext", Case::folder, true},
      {"Thing.bundle", Case::folder, true},
      {"Filter.plugin", Case::folder, true},
      {"Notes.txt", Case::folder, false},
      {"plain", Case::folder, false},
      {".app", Case::folder, false},
      {"Tool.app.old", Case::folder, false},
      {"Fake.app", Case::file, false},
      {"Alias.app", Case::link_to_package, false},
  };
  // Made before the loop for the link case, whose relative target is looked up in the link's own
  // folder.
  ASSERT_EQ(mkdir(dir.file("Target.app").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.file(c.name);
    if (c.kind == Case::folder) {
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    } else if (c.kind == Case::file) {
      qmtest::write_file(p, "x");
    } else {
      ASSERT_EQ(symlink("Target.app", p.c_str()), 0);
    }
    std::error_code ec;
    EXPECT_EQ(sys::is_package(p.c_str(), ec), c.package);
    EXPECT_FALSE(ec);
    // A slash at the end makes the system follow the link, so "Alias.app/" means the folder
    // Target.app and is a package, while "Fake.app/" still is not.
    EXPECT_EQ(sys::is_package((p + "/").c_str(), ec), c.package || c.kind == Case::link_to_package);
  }
  std::error_code ec;
  // The answer is the same as for a plain folder; only ec tells that nothing was there.
  EXPECT_FALSE(sys::is_package(dir.file("Missing.app").c_str(), ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
