#include <string>

#include <gtest/gtest.h>

#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/inject_cases.h"

namespace {

TEST(InjectApp, EveryCaseInATemporaryFolder) {
  for (const injecttest::InjectCase& c : injecttest::inject_cases()) {
    qmtest::TempDir dir;
    qmtest::make_folders(dir.file("Recovery"));
    qmtest::make_folders(dir.file("Source"));
    injecttest::run_case(c, dir.file("Recovery"), dir.file("Source"));
  }
}

TEST(InjectApp, TheFrameworkResourceIsAVersionedFolder) {
  const std::string framework = platform::bundle::resource_path("AGL", "framework");
  ASSERT_FALSE(framework.empty());
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/Versions/Current"), "A");
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/AGL"), "Versions/Current/AGL");
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/Resources"), "Versions/Current/Resources");
  EXPECT_TRUE(std::filesystem::is_regular_file(framework + "/AGL"));
  EXPECT_EQ(qmtest::read_plist(framework + "/Resources/Info.plist").format, "xml");
}

}  // namespace
