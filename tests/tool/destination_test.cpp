// What is refused as a destination before any look at the machine's disks: anything that is no
// block device.
#include "tool/destination.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// Paths that exist but are no block device, among them the character device /dev/null, report
// "Invalid argument"; a missing or empty path reports "No such file or directory". The code is 805
// either way, so only the message tells them apart.
TEST(Destination, AnythingButABlockDeviceIsRefusedWithCode805) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("disk.img"), std::string(1 << 20, 'x'));
  struct Case {
    std::string given;
    std::string message;
  } cases[] = {
      {dir.file("disk.img"), "Failed to open disk (Invalid argument)"},
      {dir.path(), "Failed to open disk (Invalid argument)"},
      {"/dev/null", "Failed to open disk (Invalid argument)"},
      {dir.file("missing"), "Failed to open disk (No such file or directory)"},
      {"", "Failed to open disk (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::shared_ptr<KV::Error> error;
    // A marker value, to show that a refusal leaves the caller's string untouched.
    std::string device = "unchanged";
    EXPECT_FALSE(resolve_destination(c.given, device, &error));
    EXPECT_EQ(device, "unchanged");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 805);
    EXPECT_EQ(error->message.str(), c.message);
  }
}

}  // namespace
