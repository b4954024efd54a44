#include "tool/utilities_list.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/forked_child.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/utilities_cases.h"

namespace {

TEST(InjectAppIntoUtilities, EveryCaseInATemporaryFolder) {
  for (const utilitiestest::UtilitiesCase& c : utilitiestest::utilities_cases()) {
    qmtest::TempDir dir;
    qmtest::make_folders(dir.file("Recovery"));
    utilitiestest::run_utilities_case(c, dir.file("Recovery"));
  }
}

TEST(InjectAppIntoUtilities, ASecondRunFailsAndLeavesTheFirstRunsList) {
  qmtest::TempDir dir;
  const std::string root = dir.file("Recovery");
  qmtest::make_folders(root);
  qmtest::make_recovery_volume(root);
  const std::string list = qmtest::utilities_list_path(root, "macOS Utilities");
  const std::string saved = std::filesystem::path(list).replace_filename("Utilities Copy.plist");
  const std::string original = qmtest::read_file(list);

  ASSERT_TRUE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", nullptr));
  const std::string first = qmtest::read_file(list);
  std::shared_ptr<KV::Error> error;
  EXPECT_FALSE(inject_app_into_utilities(nullptr, root, root + "/Applications/Other.app", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 12);
  EXPECT_EQ(error->message.str(), "Failed to inject app.");
  EXPECT_EQ(qmtest::read_file(list), first);
  EXPECT_EQ(qmtest::read_file(saved), original);
}

TEST(InjectAppIntoUtilities, AListThatCannotBeWrittenIsPutBack) {
  qmtest::TempDir dir;
  const std::string root = dir.file("Recovery");
  qmtest::make_folders(root);
  qmtest::make_recovery_volume(root);
  const std::string list = qmtest::utilities_list_path(root, "macOS Utilities");
  const std::string saved = std::filesystem::path(list).replace_filename("Utilities Copy.plist");
  const std::string original = qmtest::read_file(list);

  // The move aside is a rename, which a limit on file sizes leaves alone; the write fails.
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::limit_file_size(64));
    std::shared_ptr<KV::Error> error;
    EXPECT_FALSE(inject_app_into_utilities(nullptr, root, root + "/Applications/Ondavia.app", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 12);
    EXPECT_EQ(error->message.str(), "Failed to inject app.");
  }));
  EXPECT_EQ(qmtest::read_file(list), original) << "the previous list is back in its place";
  EXPECT_FALSE(qmtest::path_exists(saved));
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(list).parent_path()))
    EXPECT_EQ(entry.path().filename(), "Utilities.plist") << "no temporary file is left";
}

}  // namespace
