// The FUSE connection of a file system by its device number: the name of its control folder, and
// its abort through a control folder of the test's own (a real one is aborted in the registry's
// device tests).
#include "platform/sys/fuse_connection.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace platform::sys {
namespace {

TEST(FuseConnection, TheFolderIsNamedAfterTheKernelsDeviceNumber) {
  struct Case {
    const char* what;
    uint64_t device;
    std::string name;
  } cases[] = {
      {"an anonymous device (every FUSE mount)", makedev(0, 52), "52"},
      {"a minor number past 255", makedev(0, 4100), "4100"},
      // The kernel keeps 20 bits of minor number below the major one.
      {"a block device (fuseblk)", makedev(8, 17), std::to_string((8u << 20) | 17u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fuse_connection_name(c.device), c.name);
  }
}

TEST(FuseConnection, AnAbortWritesToTheConnectionsAbortFile) {
  qmtest::TempDir connections;
  ASSERT_EQ(mkdir(connections.file("52").c_str(), 0755), 0);
  qmtest::write_file(connections.file("52/abort"), "");
  std::error_code ec;
  EXPECT_TRUE(abort_fuse_connection(makedev(0, 52), ec, connections.path())) << ec.message();
  EXPECT_EQ(qmtest::read_file(connections.file("52/abort")), "1");
}

}  // namespace
}  // namespace platform::sys
