// The disk commands where an HFS+ volume must really be mounted (through the file-system server,
// as this kernel has no HFS+ driver): the search's probe of small HFS+ partitions, the main chain
// from start to end in both inject modes, a clone refused onto a volume the server serves, and
// the main chain onto a drive whose writes fail, and the chain with the application volume
// mounted before it ran.
// Every mount costs about 25 s, so the finished volumes are checked together in one appliance.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_mount.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/recovery_image.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

const std::string kImageInVolume = std::string("/") + kRecoveryImageFolder + "/" + kRecoveryImageName;

TEST(DiskCommandsVm, FindDmgProbesASmallUnmountedHfsPartition) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("guestmount");
  TempDir dir;
  make_recovery_image(dir.file("BaseSystem.dmg"));
  SourceDisk disk(dir.file("source.img"), {.image = dir.file("BaseSystem.dmg"), .partitions = {small_hfs_partition()}});
  ToolCopy tool;
  tool.fake_diskutil("none", {{}});  // logs every call
  CommandResult r = tool.run({"find_dmg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(last_protocol_line(r.out).ends_with(kImageInVolume)) << r.out;
  EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"mount", "readOnly", disk.partition(1)}));
  EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{});
}

// PROGRESS values that never fall, then the end mark twice.
void expect_progress_protocol(const std::string& out) {
  const std::vector<double> values = progress_values(out);
  ASSERT_GE(values.size(), 3u) << out;
  EXPECT_EQ(values[values.size() - 1], -1.0);
  EXPECT_EQ(values[values.size() - 2], -1.0);
  for (size_t i = 0; i + 2 < values.size(); ++i) {
    EXPECT_GE(values[i], 0.0);
    EXPECT_LE(values[i], 100.0);
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]);
    }
  }
}

TEST(DiskCommandsVm, AutoCloneInjectFinishesARecoveryVolumeInBothInjectModes) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_GUESTFS();
  TempDir dir;
  make_recovery_image(dir.file("BaseSystem.dmg"));
  const std::string archive = dir.file("archive");
  SourceDisk source(dir.file("source.img"),
                    {.image = dir.file("BaseSystem.dmg"),
                     .partitions = {mounted_volume(archive), {.size = 96ull << 20, .holds_image = false}}});
  make_app_bundle(archive + "/Ondavia.app", ondavia_app_layout());
  PreparedDrive drive(dir.file("drive.img"));

  // Mode 0, everything found: the application on the prepared drive (mounted by the run, and
  // unmounted at its end with the step log on it), the destination its third entry.
  CommandResult first = run_quillmore({"auto_clone_inject"});
  ASSERT_EQ(first.status, 0) << first.out;
  expect_progress_protocol(first.out);
  EXPECT_EQ(partition_mounts(drive.device()), std::vector<std::string>{});

  // Mode 1, everything given: the application beside the image, the destination by name.
  const std::string second_destination = source.partition(2);
  CommandResult second = run_quillmore({"auto_clone_inject", "-v2", "--app", archive + "/Ondavia.app",
                                        second_destination.substr(std::string("/dev/").size())});
  ASSERT_EQ(second.status, 0) << second.out;
  expect_progress_protocol(second.out);
  EXPECT_EQ(partition_mounts(source.device()), std::vector<std::string>{archive});

  std::map<std::string, std::string> a = blkid_probe(drive.partition(3));
  std::map<std::string, std::string> b = blkid_probe(second_destination);
  EXPECT_EQ(a["LABEL"], "Ondavia");
  EXPECT_EQ(b["LABEL"], "Ondavia");
  // Both are copies of one image: each got an identifier of its own.
  EXPECT_FALSE(a["UUID"].empty());
  EXPECT_NE(a["UUID"], b["UUID"]);
  EXPECT_EQ(describe(check_hfsplus(drive.partition(3))), "");
  EXPECT_EQ(describe(check_hfsplus(second_destination)), "");

  const std::string log = read_file(archive + "/logs/prepare.log");
  EXPECT_NE(log.find("auto started"), std::string::npos);
  EXPECT_NE(log.find("    inject started"), std::string::npos);

  // A volume served by the FUSE server is no claim the kernel knows (the server's machine opens
  // the device plainly): the tool still never writes it, nor the whole disk it is part of.
  {
    DeviceMountsGuard guard({drive.partition(3)});
    const std::string diskutil = tool_resource_dir() + "/diskutil";
    CommandResult mounted = run({diskutil, "mount", "readOnly", drive.partition(3)});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    ASSERT_EQ(check_output_trimmed({"findmnt", "-rn", "-o", "FSTYPE", "--source", drive.partition(3)}), "fuse.hfsplus");
    const std::string before = sha256_of(drive.device());
    for (const std::string& destination : {drive.device(), drive.partition(3)}) {
      SCOPED_TRACE(destination);
      CommandResult r = run_quillmore({"clone", destination});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(last_protocol_line(r.out), "ERROR,805,Failed to open disk (Device or resource busy)") << r.out;
    }
    EXPECT_EQ(sha256_of(drive.device()), before);
    CommandResult unmounted = run({diskutil, "unmount", drive.partition(3)});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  }

  // One appliance reads both finished volumes as the HFS+ driver sees them, and the first run's
  // step log on the prepared drive.
  const std::string utilities = "/System/Installation/CDIS/macOS Utilities.app/Contents/Resources/Utilities.plist";
  const std::string script =
      "mount-ro /dev/sda3 /\n"
      "echo == a apps\nls /Applications\n"
      "echo == a script\ncat /etc/rc.install\n"
      "echo == a root\nls /\n"
      "echo == a labels\nls /System/Library/CoreServices\n"
      "echo == a finder\ngetxattr / osx.com.apple.FinderInfo | od -An -tx1 -v\n"
      "umount /\n"
      "mount-ro /dev/sdb2 /\n"
      "echo == b apps\nls /Applications\n"
      "echo == b list\ncat \"" + utilities + "\"\n"
      "umount /\n"
      "mount-ro /dev/sda2 /\n"
      "echo == log\ncat /logs/prepare.log\n"
      "echo == end\n";
  CommandResult r = run_guestfish({drive.device(), source.device()}, script);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  EXPECT_TRUE(has(guestfish_section(r.out, "== a apps"), "Ondavia.app"));
  EXPECT_FALSE(has(guestfish_section(r.out, "== a apps"), "Safari.app"));
  EXPECT_NE(joined(guestfish_section(r.out, "== a script")).find("/Applications/Ondavia.app/Contents/MacOS/Ondavia"),
            std::string::npos);
  EXPECT_TRUE(has(guestfish_section(r.out, "== a root"), ".VolumeIcon.icns"));
  EXPECT_TRUE(has(guestfish_section(r.out, "== a labels"), ".disk_label"));
  EXPECT_TRUE(has(guestfish_section(r.out, "== a labels"), ".disk_label_2x"));
  // The custom-icon flag: bit 2 of byte 8 of the root folder's Finder information.
  std::istringstream finder(joined(guestfish_section(r.out, "== a finder")));
  std::vector<unsigned> bytes;
  for (std::string hex; finder >> hex;) bytes.push_back(std::stoul(hex, nullptr, 16));
  ASSERT_GE(bytes.size(), 10u) << r.out;
  EXPECT_NE(bytes[8] & 0x04, 0u);

  EXPECT_TRUE(has(guestfish_section(r.out, "== b apps"), "Ondavia.app"));
  EXPECT_NE(joined(guestfish_section(r.out, "== b list")).find("Ondavia"), std::string::npos);

  const std::string first_log = joined(guestfish_section(r.out, "== log"));
  for (const char* line : {"**** ", "auto started", "  source: ", "    find_recovery started", "    find_dest started",
                           "    clone started", "    inject started", "completed"}) {
    EXPECT_NE(first_log.find(line), std::string::npos) << line << "\n" << first_log;
  }

  // The application volume, mounted before a run, is used where it is and stays there. The
  // finished volume's mount is refused, so that the run needs no server of its own.
  {
    DeviceMountsGuard guard({drive.partition(2)});
    const std::string diskutil = tool_resource_dir() + "/diskutil";
    CommandResult mounted = run({diskutil, "mount", drive.partition(2)});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    const std::vector<std::string> before = mount_points_of(drive.partition(2));
    ASSERT_EQ(before.size(), 1u);
    ToolCopy tool;
    tool.fake_diskutil("mount", {{.status = 1, .out = "refused by the test"}});
    CommandResult third = tool.run({"auto_clone_inject"});
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(last_protocol_line(third.out), "ERROR,3,Failed to mount with output: refused by the test") << third.out;
    EXPECT_EQ(mount_points_of(drive.partition(2)), before);
    EXPECT_NE(read_file(before[0] + "/logs/prepare.log").find("failed: mount"), std::string::npos);
    CommandResult unmounted = run({diskutil, "unmount", drive.partition(2)});
    EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  }
}

// The main chain onto a drive that fails every write once the finished volume is mounted (a file
// of the tests' FUSE server under a loop device, switched when the run asks to unmount the
// volume: after the injection, before the server's last writes). The server itself ends with
// status 0 and says nothing; its keeper's sync of the device sees the failure, and the run ends
// with the unmount's error line and status 1, never as a success, with nothing left mounted or
// holding the drive.
TEST(DiskCommandsVm, AutoCloneInjectFailsWhenTheFinishedVolumesWritesDoNotReachTheDrive) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("guestmount");
  QM_REQUIRE_PROGRAM("fuser");
  QM_REQUIRE_GUESTFS();
  QM_REQUIRE(path_exists("/dev/fuse"), "/dev/fuse");
  TempDir dir;
  make_recovery_image(dir.file("BaseSystem.dmg"));
  const std::string archive = dir.file("archive");
  SourceDisk source(dir.file("source.img"), {.image = dir.file("BaseSystem.dmg"), .partitions = {mounted_volume(archive)}});
  make_app_bundle(archive + "/Ondavia.app", ondavia_app_layout());
  make_gpt_image(dir.file("drive.img"), 128ull << 20, {96});
  FuseTestMount served(dir.file("served"), FuseTestMount::ServedFile{.backing = dir.file("drive.img")});
  ASSERT_TRUE(served.ok()) << served.error();
  AttachedDisk drive(served.file());

  ToolCopy tool;
  // The volume is unmounted by its folder; the destination, before the copy, by its device.
  tool.fake_diskutil("unmount", {{.run = "case $2 in /dev/*) ;; *) kill -USR1 " + std::to_string(served.server()) +
                                         " ;; esac\n",
                                  .real = true}});
  CommandResult r = tool.run({"auto_clone_inject", "--app", archive + "/Ondavia.app", drive.partition(1)});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(last_protocol_line(r.out).starts_with("ERROR,2,Failed to unmount /media/Ondavia")) << r.out;
  EXPECT_NE(tool.real_answers().find("did not all reach it: Input/output error"), std::string::npos)
      << tool.real_answers();
  EXPECT_EQ(partition_mounts(drive.device()), std::vector<std::string>{});
  EXPECT_NE(run({"fuser", "-s", drive.partition(1)}).status, 0) << "something still holds the drive";
}

}  // namespace
}  // namespace qmtest
