/*
 * Checks the product version against hand-written os-release files and the build version against
 * what uname prints.
 */
#include "platform/system_version.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(SystemVersion, ProductVersionComesFromOsRelease) {
  qmtest::TempDir dir;
  struct OsReleaseCase {
    const char* content;
    const char* expected;
  };
  // An empty VERSION_ID counts as absent: the third case falls back to VERSION, whose escaped
  // quotes are undone.
  const OsReleaseCase cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12"},
      {"VERSION='rolling'\n", "rolling"},
      {"# comment\nVERSION_ID=\"\"\nVERSION=\"1 \\\"x\\\"\"\n", "1 \"x\""},
      {"NAME=Plain\n", "unknown"},
  };
  for (const OsReleaseCase& c : cases) {
    qmtest::write_file(dir.file("os-release"), c.content);
    EXPECT_EQ(platform::product_version(dir.file("os-release")), c.expected) << c.content;
  }
  EXPECT_EQ(platform::product_version(dir.file("missing")), "unknown");
  // The machine's own answer varies, so only its presence can be checked.
  EXPECT_FALSE(platform::product_version().empty());
}

TEST(SystemVersion, BuildVersionIsTheKernelRelease) {
  EXPECT_EQ(platform::build_version(), qmtest::check_output_trimmed({"uname", "-r"}));
}

}  // namespace
