// The disk commands run as the desktop application runs them, on loop devices: the recovery-image
// search, the destination of a prepared drive, the partitioning, the clone, and every way the main
// chain fails before it needs an HFS+ volume mounted.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/attached_disk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fake_guestmount.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/prepared_drive.h"
#include "tests/support/recovery_image.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/support/udif_damage.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

const std::string kImageInVolume = std::string("/") + kRecoveryImageFolder + "/" + kRecoveryImageName;

class DiskCommands : public RecoveryImageSuite {};

TEST_F(DiskCommands, FindDmgSearchesMountedVolumesThenRecoveryMediaAndPassesOverLargePartitions) {
  TempDir dir;
  struct Case {
    const char* name;
    SourcePartition partition;
    bool refuse_mounts;          // the fake diskutil refuses every mount (nothing else gets probed)
    bool found;
    bool mounted_read_only;      // the search mounted the partition for its look
  } cases[] = {
      {"a mounted volume is found without mounting anything", mounted_volume(dir.file("archive")), false, true, false},
      {"a medium named Recovery HD is mounted read-only, found, and unmounted after the run", recovery_medium(),
       false, true, true},
      {"an HFS+ partition one sector over 1 GiB is never probed", large_hfs_partition(), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceDisk disk(dir.file("source.img"), {.image = image_file(), .partitions = {c.partition}});
    ToolCopy tool;
    // Installing a fake also logs every call.
    tool.fake_diskutil(c.refuse_mounts ? "mount" : "none", {{.status = 1, .out = "refused by the test"}});
    CommandResult r = tool.run({"find_dmg"});
    const std::vector<std::vector<std::string>> calls = tool.diskutil_calls();
    const std::string partition = disk.partition(1);
    EXPECT_EQ(diskutil_called(calls, {"mount", "readOnly", partition}), c.mounted_read_only);
    if (!c.found) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(last_protocol_line(r.out), "ERROR,6,Failed to find recovery disk image.");
      EXPECT_FALSE(diskutil_called(calls, {"mount", "readOnly", partition}));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string path = last_protocol_line(r.out);
    if (c.mounted_read_only) {
      EXPECT_TRUE(path.ends_with(kImageInVolume)) << path;
      // Printed, then unmounted: the path is gone and nothing of the disk stays mounted.
      EXPECT_FALSE(path_exists(path));
      EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(path, dir.file("archive") + kImageInVolume);
    }
  }
}

// A recovery medium without the image: the search mounts it read-only for its look, and unmounts
// it again at once; one that will not unmount is named on standard output before the error line.
TEST_F(DiskCommands, FindDmgUnmountsTheRecoveryMediumItLookedIntoInVain) {
  TempDir dir;
  struct Case {
    const char* name;
    bool refuse_unmount;
  } cases[] = {
      {"unmounted again", false},
      {"an unmount that fails is named", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourcePartition medium = recovery_medium();
    medium.holds_image = false;
    SourceDisk disk(dir.file("source.img"), {.partitions = {medium}});
    ToolCopy tool;
    tool.fake_diskutil(c.refuse_unmount ? "unmount" : "none", {{.status = 1, .out = "refused by the test"}});
    CommandResult r = tool.run({"find_dmg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), "ERROR,6,Failed to find recovery disk image.") << r.out;
    const std::vector<std::vector<std::string>> calls = tool.diskutil_calls();
    ASSERT_TRUE(diskutil_called(calls, {"mount", "readOnly", disk.partition(1)})) << r.out;
    const std::vector<std::string> mounted = partition_mounts(disk.device());
    if (!c.refuse_unmount) {
      EXPECT_EQ(mounted, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_TRUE(diskutil_called(calls, {"unmount", mounted[0]}));
    const std::vector<std::string> lines = protocol_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "Can't unmount " + mounted[0] + ": Unmount failed: refused by the test");
  }
}

// Small HFS+ partitions without the image, one named as a recovery medium and one whose name holds
// a line end: the search mounts each (through a server that stands for guestmount, in a namespace
// of the run's own) and unmounts each again before the run ends, so that the mount table is as it
// was and no server is left.
TEST_F(DiskCommands, FindDmgLeavesTheMountTableAsItWas) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  QM_REQUIRE(path_exists("/dev/fuse"), "/dev/fuse");
  TempDir dir;
  SourceDisk disk(dir.file("source.img"),
                  {.partitions = {{.format = SourceFormat::hfsplus, .gpt_name = "Plain", .label = "Plain", .holds_image = false},
                                  {.format = SourceFormat::hfsplus, .gpt_name = "Recovery HD", .label = "Recovery HD",
                                   .holds_image = false},
                                  {.format = SourceFormat::hfsplus, .gpt_name = "Forged", .label = "x\nERROR,0,forged",
                                   .holds_image = false}}});
  FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::serves_empty_volume);
  CommandResult r = run_quillmore_with_guestmount(fake, {"find_dmg"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,6,Failed to find recovery disk image.") << r.out;
  // Each volume was served once: the medium's look in the second pass stands for the third's.
  EXPECT_EQ(fake.runs(), 3u) << r.out;
  // ...and mounted: the search looked into each.
  for (const char* folder : {"/media/Plain", "/media/Recovery HD", "/media/x_ERROR,0,forged"}) {
    EXPECT_NE(r.out.find(std::string("mountpoint: ") + folder + "\n"), std::string::npos) << folder << "\n" << r.out;
  }
  EXPECT_EQ(fake.mounts_after_run(), fake.mounts_before_run());
  EXPECT_EQ(fake.left_running(), "");
  EXPECT_EQ(fake.left_in_media(), std::vector<std::string>{});
}

TEST_F(DiskCommands, FindDestChoosesTheThirdGptEntryOfAPreparedDrive) {
  TempDir dir;
  struct Case {
    const char* name;
    PreparedDriveLayout layout;
    int destination;  // partition number; 0: no destination
  } cases[] = {
      {"three partitions", {.partitions = 3, .with_app = false}, 3},
      // Partition 10 sorts before partition 2 by name; the table's entry decides.
      {"ten partitions", {.partitions = 10, .with_app = false}, 3},
      {"a backup table that differs from the primary one", {.with_app = false, .backup_differs = true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedDrive drive(dir.file("drive.img"), c.layout);
    CommandResult r = run_quillmore({"find_dest"});
    if (c.destination == 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(last_protocol_line(r.out), "ERROR,7,Failed to find clone destination.");
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(last_protocol_line(r.out), drive.partition(c.destination));
    }
  }
}

TEST_F(DiskCommands, PartitionDestLaysADriveOutForTheApplication) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir dir;
  AttachedDisk disk(dir.file("blank.img"), 4ull << 30);
  CommandResult r = run_quillmore({"partition_dest", "--disk", disk.device()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(protocol_lines(r.out), std::vector<std::string>{});

  const std::vector<OraclePartition> table = sgdisk_print(disk.device());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].type, "EF00");
  EXPECT_EQ(table[1].type, "AF00");
  EXPECT_EQ(table[2].type, "AF00");
  // "3GB" counts in powers of ten; the layout may round it down to its alignment.
  EXPECT_LE(table[1].size * 512, 3000000000ull);
  EXPECT_GT(table[1].size * 512, 3000000000ull - (1ull << 20));
  const char* names[] = {"Ondavia", "Ondavia Storage"};
  for (int n = 2; n <= 3; ++n) {
    SCOPED_TRACE(disk.partition(n));
    std::map<std::string, std::string> probe = blkid_probe(disk.partition(n));
    EXPECT_EQ(probe["TYPE"], "hfsplus");
    EXPECT_EQ(probe["LABEL"], names[n - 2]);
    EXPECT_EQ(describe(check_hfsplus(disk.partition(n))), "");
  }
}

TEST_F(DiskCommands, PartitionDestFailuresQuoteTheWholeCommand) {
  ToolCopy tool;
  CommandResult missing = tool.run({"partition_dest"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "ERROR,Missing disk arg.\n");

  tool.fake_diskutil("partitionDisk", {{.status = 1, .out = "the disk is busy"}});
  CommandResult r = tool.run({"partition_dest", "--disk", "/dev/nothing"});
  EXPECT_EQ(r.status, 1);
  const std::string command = tool.resource_dir() +
                              "/diskutil \"partitionDisk\" \"/dev/nothing\" \"2\" \"GPT\" \"hfs+\" \"Ondavia\" \"3GB\" "
                              "\"hfs+\" \"Ondavia Storage\" \"R\"";
  // One line: the message's own newlines are escaped, its trailing one left out.
  EXPECT_EQ(r.out, "ERROR,-1,Command '" + command + "' failed with status 1:\\nthe disk is busy\n");
}

TEST_F(DiskCommands, CloneCopiesTheFoundImageOntoTheGivenDevice) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir dir;
  SourceDisk disk(dir.file("source.img"),
                  {.image = image_file(),
                   .partitions = {mounted_volume(dir.file("archive")), {.holds_image = false}}});
  CommandResult refused = run_quillmore({"clone", disk.partition(2), "--app", "X"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(last_protocol_line(refused.out), "ERROR,Missing destination arg.");

  CommandResult r = run_quillmore({"clone", disk.partition(2)});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(protocol_lines(r.out), std::vector<std::string>{});
  std::map<std::string, std::string> probe = blkid_probe(disk.partition(2));
  EXPECT_EQ(probe["TYPE"], "hfsplus");
  EXPECT_EQ(probe["LABEL"], "Recovery System");
}

// The chain on a disk whose first volume holds the image and the application (so the step log is
// written there), with an unmounted destination, one too small and one that is mounted.
TEST_F(DiskCommands, EveryFailureOfTheChainEndsWithItsErrorLine) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir dir;
  const std::string archive = dir.file("archive");
  const std::string busy = dir.file("busy");
  const std::string cluttered = dir.file("cluttered");
  const std::string linked = dir.file("linked");
  const std::string outside = dir.file("outside");
  SourceDisk disk(dir.file("source.img"),
                  {.image = image_file(),
                   .partitions = {mounted_volume(archive),
                                  {.holds_image = false},
                                  {.size = 8ull << 20, .holds_image = false},
                                  {.label = "Busy", .holds_image = false, .mount_at = busy},
                                  {.label = "Cluttered", .holds_image = false, .mount_at = cluttered},
                                  {.size = 8ull << 20, .label = "Linked", .holds_image = false, .mount_at = linked}}});
  make_app_bundle(archive + "/Ondavia.app");
  make_app_bundle(cluttered + "/Ondavia.app");
  write_file(cluttered + "/logs", "a file where the log folder belongs\n");
  // A link in place of the log folder, to a folder outside the volume that holds a log.
  make_app_bundle(linked + "/Ondavia.app");
  make_folders(outside);
  write_file(outside + "/prepare.log", "not the drive's\n");
  ASSERT_EQ(symlink(outside.c_str(), (linked + "/logs").c_str()), 0);
  write_file(busy + "/keep", "still here\n");
  const std::string app = archive + "/Ondavia.app";
  const std::string bare_busy_name = disk.partition(4).substr(std::string("/dev/").size());

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, FakeAnswer>> fakes;
    std::string last_line;
    std::string printed;  // a line printed before it; empty for none
  } cases[] = {
      {"a version other than 1 or 2", {"auto_clone_inject", "--version", "3"}, {}, "ERROR,Invalid version 3", ""},
      // A given application that is not there is looked for on a prepared drive, and there is none.
      {"a missing application and no prepared drive", {"auto_clone_inject", "--app", dir.file("gone/Ondavia.app")},
       {}, "ERROR,4,Failed to find source app.", ""},
      {"an application outside every listed volume", {"auto_clone_inject", "--app", "/proc/version"}, {},
       "ERROR,4,Invalid mount point for /proc/version.", ""},
      // The log opens once the destination is probed: a destination that passes is given.
      {"a file where the log folder belongs",
       {"auto_clone_inject", "--app", cluttered + "/Ondavia.app", "--clonedest", disk.partition(2)}, {},
       "ERROR,1100,Failed to create log.", "Can't mkdir " + cluttered + "/logs: Permission denied"},
      {"a link where the log folder belongs",
       {"auto_clone_inject", "--app", linked + "/Ondavia.app", "--clonedest", disk.partition(2)}, {},
       "ERROR,1100,Failed to create log.", "Can't mkdir " + linked + "/logs: Too many levels of symbolic links"},
      // The bare name is resolved before the check, so the mounted volume is not written over.
      {"a mounted destination given by name that will not unmount",
       {"auto_clone_inject", "--app", app, bare_busy_name},
       {{"unmount", {.status = 1, .out = "Resource busy"}}},
       "ERROR,2,Unmount failed: Resource busy", ""},
      {"a destination smaller than the image's partition", {"auto_clone_inject", "--app", app, disk.partition(3)}, {},
       "ERROR,806,Invalid disk size.", ""},
      {"a finished volume that will not mount", {"auto_clone_inject", "--app", app, "--clonedest", disk.partition(2)},
       {{"mount", {.status = 1, .out = "no file-system server"}}},
       "ERROR,3,Failed to mount with output: no file-system server", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCopy tool;
    for (const auto& [verb, answer] : c.fakes) tool.fake_diskutil(verb, {answer});
    CommandResult r = tool.run(c.arguments);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = protocol_lines(r.out);
    if (!c.last_line.empty()) {
      EXPECT_EQ(last_protocol_line(r.out), c.last_line) << r.out;
    }
    if (!c.printed.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.printed), lines.end()) << r.out;
    }
  }

  EXPECT_EQ(read_file(busy + "/keep"), "still here\n");
  EXPECT_EQ(read_file(outside + "/prepare.log"), "not the drive's\n");
  EXPECT_FALSE(path_exists(outside + "/prepare0.log"));
  // The last run cloned and finished the volume before its mount failed.
  std::map<std::string, std::string> probe = blkid_probe(disk.partition(2));
  EXPECT_EQ(probe["TYPE"], "hfsplus");
  EXPECT_EQ(probe["LABEL"], "Ondavia");
  EXPECT_EQ(describe(check_hfsplus(disk.partition(2))), "");

  // Every run rotates the log: the older generations hold the earlier runs.
  std::string log;
  for (const char* name : {"prepare.log", "prepare0.log", "prepare1.log", "prepare2.log"}) {
    if (path_exists(archive + "/logs/" + name)) log += read_file(archive + "/logs/" + name);
  }
  for (const char* line : {"**** ", "auto started", "    find_recovery started", "    clone started",
                           "failed: unmount dest pre", "failed: mount"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The real diskutil on a machine whose file-system server dies while it starts (a fake over
// guestmount's fixed path, in a mount namespace of the run's own): each of the three attempts to
// mount the finished volume fails at once, the run ends with the mount's error, and no server,
// machine or mount is left.
TEST_F(DiskCommands, AFinishedVolumeWhoseServerDiesWhileStartingEndsTheRunWithTheMountError) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  TempDir dir;
  const std::string archive = dir.file("archive");
  SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
  FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::dies_while_starting);

  const auto start = std::chrono::steady_clock::now();
  CommandResult r = run_quillmore_with_guestmount(
      fake, {"auto_clone_inject", "--app", archive + "/Ondavia.app", "--clonedest", disk.partition(2)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string last = last_protocol_line(r.out);
  EXPECT_TRUE(last.starts_with("ERROR,3,Failed to mount with output: ")) << r.out;
  EXPECT_NE(last.find("appliance failed to start"), std::string::npos) << r.out;
  EXPECT_NE(fake.arguments().find(disk.partition(2)), std::string::npos) << fake.arguments();
  EXPECT_EQ(fake.runs(), 3u);
  EXPECT_EQ(fake.left_running(), "");
  EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{archive});
  EXPECT_EQ(fake.left_in_media(), std::vector<std::string>{}) << "no mount folder is left";
  EXPECT_NE(read_file(archive + "/logs/prepare.log").find("failed: mount"), std::string::npos);
}

// A recovery image damaged where only its checksums show it (a byte inside a raw chunk of the
// system's partition, the checksums as its maker wrote them): "clone" and the main chain refuse
// it when the copy reaches the partition's end, before any finishing step, and the destination,
// which held an HFS+ volume, holds none afterwards.
TEST_F(DiskCommands, ADamagedImageIsRefusedByCloneAndTheChainAndLeavesNoVolumeBehind) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir dir;
  const std::string image = dir.file("BaseSystem.dmg");
  const RecoveryImage made = make_recovery_image(image, {.data_types = {udif::kZlib, udif::kRaw}});
  const uint64_t first = made.partition_offset / 512;
  udif::flip_file_byte(image, udif::raw_chunk_byte(made.written, first, made.partition_size / 512).value());
  // The partition's own table, whose checksum the copy finds wrong.
  size_t table = 0;
  while (table < made.written.tables.size() && made.written.tables[table].first_sector != first) ++table;
  ASSERT_LT(table, made.written.tables.size());
  const uint32_t stored = made.written.tables[table].checksum;

  const std::string archive = dir.file("archive");
  SourceDisk disk(dir.file("source.img"),
                  {.image = image,
                   .partitions = {mounted_volume(archive), {.format = SourceFormat::hfsplus, .holds_image = false}}});
  make_app_bundle(archive + "/Ondavia.app");
  const std::string destination = disk.partition(2);
  const std::string volume = read_file(destination);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"clone", {"clone", destination}},
      {"the main chain", {"auto_clone_inject", "--app", archive + "/Ondavia.app", destination}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(destination, volume);
    ASSERT_EQ(blkid_probe(destination)["TYPE"], "hfsplus");
    CommandResult r = run_quillmore(c.arguments);
    EXPECT_EQ(r.status, 1);
    const std::string last = last_protocol_line(r.out);
    const std::string start = "ERROR,800,Invalid disk image: table " + std::to_string(table) + " checksum ";
    char end[32];
    std::snprintf(end, sizeof end, ", expected %08X.", stored);
    EXPECT_TRUE(last.starts_with(start) && last.ends_with(end)) << r.out;
    for (double value : progress_values(r.out)) EXPECT_NE(value, -1.0) << "the copy's end is never reported";
    EXPECT_EQ(blkid_probe(destination).count("TYPE"), 0u) << "blkid -p finds a volume";
  }
  const std::string log = read_file(archive + "/logs/prepare.log");
  for (const char* line : {"cleared the volume headers of the copy", "  failed: clone"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The finished volume's file-system server decides the end of the run (a fake over guestmount's
// fixed path, in a mount namespace of the run's own): one that ends well lets it succeed; one
// that fails at its end, after the unmount, fails it with the unmount's error line, never as a
// success. Either way nothing is left mounted or running.
TEST_F(DiskCommands, TheRunSucceedsOnlyWhenTheFinishedVolumesServerEndsWell) {
  QM_REQUIRE_FAKE_GUESTMOUNT();
  struct Case {
    const char* what;
    FakeGuestmount::Kind kind;
    int status;
    std::string last_line_start;
  } cases[] = {
      {"its server ends well", FakeGuestmount::Kind::comes_up, 0, "PROGRESS,-1.0"},
      {"its server fails at its end", FakeGuestmount::Kind::fails_at_end, 1, "ERROR,2,Failed to unmount /media/Ondavia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string archive = dir.file("archive");
    SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
    // What the served volume holds: a recovery system, as the cloned one.
    make_folders(dir.file("recovery"));
    make_recovery_volume(dir.file("recovery"));
    FakeGuestmount fake(dir.file("fake"), c.kind, dir.file("recovery"));
    CommandResult r = run_quillmore_with_guestmount(
        fake, {"auto_clone_inject", "--app", archive + "/Ondavia.app", "--clonedest", disk.partition(2)});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(last_protocol_line(r.out).starts_with(c.last_line_start)) << r.out;
    EXPECT_EQ(fake.runs(), 1u);
    EXPECT_EQ(fake.left_running(), "");
    EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{archive});
    EXPECT_EQ(fake.left_in_media(), std::vector<std::string>{}) << "no mount folder is left";
  }
}

TEST_F(DiskCommands, NoRecoveryImageAnywhereFailsWithCode6) {
  TempDir dir;
  const std::string volume = dir.file("volume");
  SourceDisk disk(dir.file("source.img"),
                  {.partitions = {{.holds_image = false, .mount_at = volume}, {.holds_image = false}}});
  make_app_bundle(volume + "/Ondavia.app");
  ToolCopy tool;
  // Volumes of other disks are not ours to mount, and their drives not ours to write: the
  // destination is given.
  tool.fake_diskutil("mount", {{.status = 1, .out = "refused by the test"}});
  CommandResult r = tool.run({"auto_clone_inject", "--app", volume + "/Ondavia.app", disk.partition(2)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,6,Failed to find recovery disk image.");
  EXPECT_NE(read_file(volume + "/logs/prepare.log").find("failed: recovery"), std::string::npos);
}

TEST_F(DiskCommands, AnInterruptDuringTheCopyCancelsAndLeavesNothingMounted) {
  TempDir dir;
  // Large enough that the copy is still running when the interrupt arrives.
  make_recovery_image(dir.file("BaseSystem.dmg"), {.disk_size = 256ull << 20});
  const std::string volume = dir.file("volume");
  SourceDisk disk(dir.file("source.img"),
                  {.image = dir.file("BaseSystem.dmg"),
                   .partitions = {recovery_medium(),
                                  {.holds_image = false, .mount_at = volume},
                                  {.size = 320ull << 20, .holds_image = false}}});
  make_app_bundle(volume + "/Ondavia.app");
  const std::string script =
      "\"$0\" auto_clone_inject --app \"$1\" \"$2\" > \"$3\" & pid=$!\n"
      "i=0; until grep -q 'clone started' \"$4\" 2>/dev/null || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
      "kill -INT $pid; wait $pid; echo $?";
  ToolCopy tool;
  CommandResult r = run({"sh", "-c", script, tool.executable(), volume + "/Ondavia.app", disk.partition(3),
                         dir.file("out.txt"), volume + "/logs/prepare.log"});
  EXPECT_EQ(r.out, "1\n");
  const std::string out = read_file(dir.file("out.txt"));
  EXPECT_EQ(last_protocol_line(out), "ERROR,1,User canceled.") << out;
  // Only the volume the test mounted itself is left.
  EXPECT_EQ(partition_mounts(disk.device()), std::vector<std::string>{volume});
}

// A mounted file system lives on the bytes of its device: the tool never writes such a device,
// whatever name it is given, also when that file system holds the very image being copied. The
// held volume is mounted read-only, so that nothing but the tool could change a byte of the disk.
TEST_F(DiskCommands, ADeviceInUseIsNeverWritten) {
  TempDir dir;
  const std::string apps = dir.file("apps");
  SourceDisk target(dir.file("target.img"),
                    {.image = image_file(),
                     .partitions = {{.gpt_name = "Archive", .label = "Archive", .mount_at = dir.file("held"),
                                     .mount_options = "ro"},
                                    {.holds_image = false}}});
  // The application and its step log lie on another disk.
  SourceDisk other(dir.file("apps.img"), {.partitions = {{.holds_image = false, .mount_at = apps}}});
  make_app_bundle(apps + "/Ondavia.app");
  const std::string link = dir.file("link-to-held");
  ASSERT_EQ(symlink(target.partition(1).c_str(), link.c_str()), 0);
  const std::string before = sha256_of(target.device());

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"clone onto the disk one of whose volumes holds the image", {"clone", target.device()}},
      {"clone onto the volume that holds the image", {"clone", target.partition(1)}},
      {"clone through a symbolic link to that volume", {"clone", link}},
      {"the chain onto a whole disk with a mounted volume",
       {"auto_clone_inject", "--app", apps + "/Ondavia.app", "--clonedest", target.device()}},
      // Not the path of the mounted volume, so the chain does not unmount it first: the write is refused.
      {"the chain through a symbolic link to a mounted volume", {"auto_clone_inject", "--app", apps + "/Ondavia.app", link}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run_quillmore(c.arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_protocol_line(r.out), "ERROR,805,Failed to open disk (Device or resource busy)") << r.out;
  }
  EXPECT_EQ(sha256_of(target.device()), before);
  EXPECT_EQ(partition_mounts(target.device()), std::vector<std::string>{dir.file("held")});
}

// The finished volume is mounted and the injection fails: the volume is unmounted on the way out.
// The kernel has no HFS+ driver, so the fake mount formats the destination as ext4 and mounts
// that, where the injection finds no "Applications" folder to copy the application into.
TEST_F(DiskCommands, AFailedInjectionLeavesTheFinishedVolumeUnmounted) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  TempDir dir;
  const std::string archive = dir.file("archive");
  const std::string finished = dir.file("finished");
  SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
  ToolCopy tool;
  tool.fake_diskutil("mount", {{.run = "mkfs.ext4 -q -F \"$2\" && mkdir -p '" + finished + "' && mount \"$2\" '" +
                                       finished + "'"}});
  CommandResult r = tool.run({"auto_clone_inject", "--app", archive + "/Ondavia.app", disk.partition(2)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,9,Can't copy app: An item could not be copied due to a system error. (2).")
      << r.out;
  EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"mount", disk.partition(2)}));
  EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"unmount", finished}));
  EXPECT_EQ(mount_points_of(disk.partition(2)), std::vector<std::string>{});
  EXPECT_NE(read_file(archive + "/logs/prepare.log").find("failed: inject"), std::string::npos);
}

// A pipe in the start-up script's place on the finished volume ends the whole chain with the
// step's own error, quickly, and the volume is unmounted on the way out.
TEST_F(DiskCommands, APipeOnTheFinishedVolumeEndsTheRunWithTheStepsErrorAndNothingMounted) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  TempDir dir;
  const std::string archive = dir.file("archive");
  const std::string finished = dir.file("finished");
  const std::string tree = dir.file("tree");
  make_folders(tree);
  make_recovery_volume(tree);
  std::filesystem::remove(tree + "/etc/rc.install");
  ASSERT_EQ(mkfifo((tree + "/etc/rc.install").c_str(), 0644), 0);
  SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
  ToolCopy tool;
  tool.fake_diskutil("mount", {{.run = "mkfs.ext4 -q -F \"$2\" && mkdir -p '" + finished + "' && mount \"$2\" '" +
                                       finished + "' && cp -a '" + tree + "/.' '" + finished + "/'"}});
  CommandResult r = tool.run({"auto_clone_inject", "--app", archive + "/Ondavia.app", disk.partition(2)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,9,Script error.") << r.out;
  EXPECT_TRUE(diskutil_called(tool.diskutil_calls(), {"unmount", finished}));
  EXPECT_EQ(mount_points_of(disk.partition(2)), std::vector<std::string>{});
  const std::string log = read_file(archive + "/logs/prepare.log");
  EXPECT_NE(log.find("etc/rc.install: Operation not supported"), std::string::npos) << log;
}

// What a reader of the tool's standard output through a pipe saw, and when.
struct PipeReading {
  std::string out;
  double copy_started = -1;    // seconds from the start until the step log showed the copy begin
  double first_progress = -1;  // seconds from the start until the first PROGRESS line came
  int status = -1;
};

// Runs the tool with its standard output on a pipe, reading as the calling application does, and
// watches the step log at `log` for the line "clone started".
PipeReading read_through_pipe(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::string& log) {
  PipeReading reading;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return reading;
  std::vector<std::string> words = {executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (bool open = pid > 0; open;) {
    if (reading.copy_started < 0 && path_exists(log) && read_file(log).find("clone started") != std::string::npos)
      reading.copy_started = seconds();
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char bytes[4096];
    const ssize_t n = read(pipe_fds[0], bytes, sizeof bytes);
    open = n > 0;
    if (open) reading.out.append(bytes, static_cast<size_t>(n));
    if (reading.first_progress < 0 && reading.out.find("PROGRESS,") != std::string::npos) reading.first_progress = seconds();
  }
  close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) reading.status = WEXITSTATUS(status);
  return reading;
}

// The calling application shows the copy's progress as it goes: each line reaches the pipe when
// it is printed. Here the run goes on for seconds after the copy (three refused mounts a second
// apart), so a line held back until the tool ends would come far too late.
TEST_F(DiskCommands, APipeReaderSeesTheFirstProgressLineWithinTwoSecondsOfTheCopysStart) {
  TempDir dir;
  const std::string archive = dir.file("archive");
  SourceDiskWithApp disk(dir.file("source.img"), image_file(), archive);
  ToolCopy tool;
  tool.fake_diskutil("mount", {{.status = 1, .out = "refused by the test"}});
  const PipeReading r = read_through_pipe(tool.executable(), {"auto_clone_inject", "--app", archive + "/Ondavia.app",
                                                              disk.partition(2)},
                                          archive + "/logs/prepare.log");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_protocol_line(r.out), "ERROR,3,Failed to mount with output: refused by the test") << r.out;
  ASSERT_GE(r.copy_started, 0.0) << r.out;
  ASSERT_GE(r.first_progress, 0.0) << r.out;
  EXPECT_LE(r.first_progress - r.copy_started, 2.0);
}

}  // namespace
}  // namespace qmtest
