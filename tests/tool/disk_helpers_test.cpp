/*
 * Checks small helpers that trim text, order and log disks, derive a volume name and turn parsed
 * options into AutoOptions. Inputs are disk records and argument lists built by hand, so results
 * do not depend on the machine's disks. Log output is read back through a StepLogFile, and option
 * cases pass through parse_command_line first, as auto_options_from works on its result.
 */
#include "tool/disk_helpers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/step_log_file.h"
#include "tool/auto_clone_inject.h"
#include "tool/command_line.h"
#include "tool/disk_commands.h"

namespace {

// Trimming happens in place and only at the ends. Vertical tab and form feed stay, which rules out
// isspace() as a replacement.
TEST(DiskHelpers, TrimWhitespaceRemovesOnlyTabNewlineReturnAndSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\nmounted\r\n", "mounted"}, {"a b", "a b"}, {" \t\r\n", ""}, {"", ""}, {"\vx\f", "\vx\f"},
  };
  for (Case& c : cases) {
    trim_whitespace(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// Text order puts p10 before p2, because '1' sorts below '2' at the first differing character.
TEST(DiskHelpers, DisksSortByDevicePathAsPlainText) {
  std::vector<KV::Disk> disks(3);
  disks[0].devicePath = "/dev/loop3p2";
  disks[1].devicePath = "/dev/loop3p10";
  disks[2].devicePath = "/dev/loop3p1";
  std::sort(disks.begin(), disks.end(), disk_order);
  EXPECT_EQ(disks[0].devicePath, "/dev/loop3p1");
  EXPECT_EQ(disks[1].devicePath, "/dev/loop3p10");
  EXPECT_EQ(disks[2].devicePath, "/dev/loop3p2");
}

// An empty name falls back to the vendor. Passing true leaves out the read_only, removable and bus
// lines, even though the second disk has a bus set; mount_point appears only for the mounted one.
TEST(DiskHelpers, LogDiskNamesTheDiskAndDescribesWholeDisksMore) {
  KV::Disk vendor_only;
  vendor_only.vendor = "ACME";
  vendor_only.size = 4096;
  vendor_only.sectorSize = 512;
  vendor_only.bus = 13;  // a code without a name
  KV::Disk named;
  named.name = "Ondavia";
  named.mounted = true;
  named.mountPoint = "/media/Ondavia";
  named.bus = 1;

  qmtest::StepLogFile log;
  log_disk(log.context(), vendor_only, false);
  log_disk(log.context(), named, true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[I] name: ACME", "[I] size: 4096", "[I] sector: 512", "[I] read_only: 1",
                             "[I] removable: 0", "[I] bus: Unknown", "[I] mounted: 0",
                             "[I] name: Ondavia", "[I] size: 0", "[I] sector: 0", "[I] mounted: 1",
                             "[I] mount_point: /media/Ondavia"}));
  // Probes the edges of the named codes: -1 and 0 have no name, 12 has one, and 13 was logged
  // above as Unknown.
  EXPECT_STREQ(bus_name(0), "Unknown");
  EXPECT_STREQ(bus_name(12), "PCI");
  EXPECT_STREQ(bus_name(-1), "Unknown");
}

// The folder and ".app" go, and so does a trailing " 4", but " 5" stays: numbers are not stripped
// in general.
TEST(DiskHelpers, VolumeNameIsTheApplicationsFileName) {
  EXPECT_EQ(volume_name_for_app("/media/x/Ondavia 4.app"), "Ondavia");
  EXPECT_EQ(volume_name_for_app("/media/x/Ondavia 5.app"), "Ondavia 5");
  EXPECT_EQ(volume_name_for_app("/media/x/Ondavia.app"), "Ondavia");
}

// Version 1 or none gives inject_mode 0 and version 2 gives 1; 3 and an empty value are refused. A
// destination given as a plain word wins over --clonedest.
TEST(DiskHelpers, AutoOptionsFromTheCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    bool accepted;
    int inject_mode;
    std::string app, destination;
  } cases[] = {
      {{"q", "auto_clone_inject"}, true, 0, "", ""},
      {{"q", "auto_clone_inject", "-v2", "--app", "A.app"}, true, 1, "A.app", ""},
      {{"q", "auto_clone_inject", "--version", "1"}, true, 0, "", ""},
      {{"q", "auto_clone_inject", "--version", "3"}, false, 0, "", ""},
      {{"q", "auto_clone_inject", "--version", ""}, false, 0, "", ""},
      {{"q", "auto_clone_inject", "--clonedest", "/dev/sdc3", "/dev/sdd3"}, true, 0, "", "/dev/sdd3"},
      {{"q", "auto_clone_inject", "--clonedest", "/dev/sdc3"}, true, 0, "", "/dev/sdc3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    CommandLine line;
    // Parsing succeeds even for the refused versions; their range is checked only in
    // auto_options_from.
    ASSERT_TRUE(parse_command_line(static_cast<int>(c.argv.size()), c.argv.data(), line));
    AutoOptions options;
    // Keeps anything printed during the call out of the test's own output; the text is dropped
    // unchecked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(auto_options_from(line, options), c.accepted);
    testing::internal::GetCapturedStdout();
    if (!c.accepted) continue;
    EXPECT_EQ(options.inject_mode, c.inject_mode);
    EXPECT_EQ(options.app_path, c.app);
    EXPECT_EQ(options.destination, c.destination);
  }
}

}  // namespace
