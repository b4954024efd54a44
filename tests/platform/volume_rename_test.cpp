// Renames refused before any device is touched.
#include "platform/diskarb/volume_rename.h"

#include <gtest/gtest.h>

namespace {

// Runs rename_volume over a table of bad arguments and compares errno values: a malformed name or
// medium gives EINVAL, while a well-formed medium that names no device gets as far as ENOENT.
TEST(VolumeRenameTest, RefusesBadNamesAndMissingDevices) {
  namespace da = platform::diskarb;
  const struct {
    const char* what;
    std::string medium, name;
    int status;
  } cases[] = {
      {"an empty name", "sdb1", "", EINVAL},
      {"a name that is not UTF-8", "sdb1", "Caf\xe9", EINVAL},
      {"a path for a medium", "../sdb1", "Data", EINVAL},
      {"no medium", "", "Data", EINVAL},
      {"a medium that does not exist", "no-such-disk9", "Data", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(da::rename_volume(c.medium, c.name), c.status) << c.what;
}

}  // namespace
