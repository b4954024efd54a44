// Inside a mount namespace of the test's own (run_test_in_private_mount_namespace,
// enter_private_mount_namespace): a folder of the machine's, such as the tool's record folder
// under /run, covered with an empty tmpfs that only this namespace sees, so that what the test
// and the code under test write there never reaches the machine's own.
#pragma once

#include <string>

namespace qmtest {

// Covers `folder` (absolute) with an empty tmpfs. A folder that does not exist is made inside a
// tmpfs over its nearest parent that does (whose other entries this namespace then no longer
// sees), so that the machine's tree stays as it was. False with the reason in `error`.
bool cover_folder_privately(const std::string& folder, std::string& error);

}  // namespace qmtest
