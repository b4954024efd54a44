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

TEST(InjectAppIntoUtilities, AListThatCannotBeWrittenIsPutBack) {
  qmtest::TempDir dir;
  qmtest::make_recovery_volume(dir.path());
  // The move aside is a rename, which a limit on file sizes leaves alone; the write fails.
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::limit_file_size(64));
    utilitiestest::expect_previous_list_put_back(dir.path());
  }));
}

}  // namespace
