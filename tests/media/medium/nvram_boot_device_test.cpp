// The boot device that the firmware's NVRAM names, read from efivarfs folders written by hand
// (tests/fixtures/efivars), with the warnings it writes on the way.
#include "media/medium/nvram_boot_device.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Outcome = KV::NvramBootDevice::Outcome;

// Left without its ending: each case appends the state of the variable and the newline.
const std::string kFallback =
    "[2] Could not find local OS X NVRAM boot media -- a Startup disk may not be set or set to Network boot: ";
const std::string kLegacy = "[2] EFI legacy mode detected, NVRAM boot detection may fail.\n";

std::string efivars(const std::string& name) { return qmtest::fixture_dir() + "/efivars/" + name; }

struct Case {
  const char* name;
  std::string root;
  Outcome outcome;
  std::string guid;
  std::string log;  // everything written, exactly
};

// The log is compared whole, so an empty expectation means that nothing at all may be written. The
// capture has to be in place before the call. Outcomes other than a partition expect an empty
// GUID.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  qmtest::LogCapture log;
  const KV::NvramBootDevice device = KV::nvram_boot_device(c.root);
  EXPECT_EQ(device.outcome, c.outcome);
  EXPECT_EQ(device.partition_guid, c.guid);
  EXPECT_EQ(log.text(), c.log);
}

TEST(NvramBootDevice, VariableFilesFromEfivarfs) {
  // The last two rows differ in how the lookup fails. A folder that does not exist is reported as
  // "Missing", while a path of 5001 characters is over the system's limit and fails with another
  // error, reported as "Could not find".
  const Case cases[] = {
      {"a matching dictionary with a partition GUID", efivars("valid"), Outcome::partition,
       "5E0B7C2A-91D4-4F38-A6C1-0D2E3F405162", ""},
      {"an IOMatch that is no dictionary is passed over", efivars("second-match"), Outcome::partition,
       "0FC63DAF-8483-4772-8E79-3D69D8477DE4", ""},
      // The warnings name the variable's state only, never the firmware's values.
      {"a legacy firmware-volume path", efivars("legacy"), Outcome::fallback, "",
       kLegacy + kFallback + "efi-boot-device names no medium here\n"},
      {"a network start-up", efivars("network"), Outcome::fallback, "",
       kFallback + "efi-boot-device names no medium here\n"},
      {"a property list cut short", efivars("malformed"), Outcome::fallback, "",
       kFallback + "efi-boot-device is invalid\n"},
      {"no boot-device variable", efivars("missing"), Outcome::fallback, "",
       kFallback + "efi-boot-device is missing\n"},
      {"no efivarfs (this machine)", efivars("none"), Outcome::no_service, "", "[2] Missing AppleEFINVRAM IOService.\n"},
      {"efivarfs that cannot be looked up", "/" + std::string(5000, 'e'), Outcome::no_service, "",
       "[2] Could not find AppleEFINVRAM IOService.\n"},
  };
  for (const Case& c : cases) check(c);
}

TEST(NvramBootDevice, VariablesThatAreNoVariableValues) {
  qmtest::TempDir short_value;
  // A file in efivarfs starts with four bytes of attributes before the value. One byte is too
  // short even for those.
  qmtest::write_file(short_value.file("efi-boot-device-7c436110-ab2a-4bbb-a880-fe41995c9f82"), "\x07");
  qmtest::TempDir unreadable;
  // A folder in the variable's place can be found but not read as a file. This also fails for
  // root, whom permission bits would not stop.
  ASSERT_EQ(mkdir(unreadable.file("efi-boot-device-7c436110-ab2a-4bbb-a880-fe41995c9f82").c_str(), 0755), 0);
  const Case cases[] = {
      {"shorter than its attributes", short_value.path(), Outcome::fallback, "",
       kFallback + "efi-boot-device is invalid\n"},
      // A read that fails is no statement about the boot device: no answer, and nothing to warn of.
      {"unreadable", unreadable.path(), Outcome::unreadable, "", ""},
  };
  for (const Case& c : cases) check(c);
}

// Text that is not a property list holding an array is invalid; a proper array that yields no GUID
// names no medium. In the fourth row the first dictionary has an empty IOMatch, which matches and
// ends the search, so the good GUID in the second is not reached. An IOMatch of another type is
// skipped instead, as the "second-match" fixture shows.
TEST(NvramBootDevice, ValuesThatNameNoPartition) {
  struct ValueCase {
    const char* name;
    std::string value;
    KV::BootDeviceProblem problem;
  };
  const std::string head = "<plist version=\"1.0\">";
  const ValueCase cases[] = {
      {"a dictionary instead of an array",
       head + "<dict><key>IOMatch</key><dict/></dict></plist>", KV::BootDeviceProblem::invalid},
      {"no property list", "efi-boot-device", KV::BootDeviceProblem::invalid},
      {"an empty array", head + "<array/></plist>", KV::BootDeviceProblem::no_medium},
      {"the first matching dictionary decides, even without a GUID",
       head + "<array><dict><key>IOMatch</key><dict/></dict><dict><key>IOMatch</key><dict><key>IOPropertyMatch</key>"
              "<dict><key>UUID</key><string>0FC63DAF-8483-4772-8E79-3D69D8477DE4</string></dict></dict></dict>"
              "</array></plist>",
       KV::BootDeviceProblem::no_medium},
      {"a GUID that is no GUID",
       head + "<array><dict><key>IOMatch</key><dict><key>IOPropertyMatch</key><dict><key>UUID</key>"
              "<string>../../sda2</string></dict></dict></dict></array></plist>",
       KV::BootDeviceProblem::no_medium},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects this starting value, so the function has to set the problem itself for the
    // comparison to pass.
    KV::BootDeviceProblem problem = KV::BootDeviceProblem::missing;
    EXPECT_EQ(KV::boot_partition_guid(c.value, problem), std::nullopt);
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
