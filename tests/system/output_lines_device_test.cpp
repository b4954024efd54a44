// What a drive names never becomes a line of the tool's: the calling application takes every line
// of the tool's standard output that begins with "ERROR," or "PROGRESS," as the tool's, and a
// stick that anyone can hand the machine carries folder names, labels and mount points of its
// maker's choosing. Whatever the names hold (a newline and a forged line, a carriage return, a
// terminal's escape sequence, bytes that are not UTF-8), each event of a run is one line of a form
// the application knows, and the run's one ERROR line is its last.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_copy.h"
#include "tests/system/disk_commands_cases.h"

namespace qmtest {
namespace {

// A name that would make lines of its own if printed as it is, and the same escaped.
struct ForgedName {
  std::string name;
  std::string escaped;
};

const ForgedName kForgedNames[] = {
    {"a\nERROR,0,forged by a folder", "a\\nERROR,0,forged by a folder"},
    {"b\nPROGRESS,-1.0", "b\\nPROGRESS,-1.0"},
    {"c\r\nERROR,0,after a carriage return", "c\\r\\nERROR,0,after a carriage return"},
    {"d\x1b[2K\x1b[1Ahidden by the terminal", "d\\x1b[2K\\x1b[1Ahidden by the terminal"},
    {"e\xff\xfe\xc0\xaf not UTF-8", "e\\xff\\xfe\\xc0\\xaf not UTF-8"},
    {"f\\nlooks escaped already", "f\\\\nlooks escaped already"},
    {"g\nERROR,0,holds an image", "g\\nERROR,0,holds an image"},
    {"lost+found", "lost+found"},
};

// The lines of a run's output, split at its newlines only.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(out.substr(at) + " <no newline>");
      break;
    }
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// Whether the line has a form that the tool's standard output may carry: a console line, a
// PROGRESS line, an ERROR line, the plain notices of the unmount, the log folder and the log, or
// the path that the run prints (`path`; empty when it prints none). No control byte may be in it.
bool known_form(const std::string& line, const std::string& path) {
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (line.size() > 4 && line[0] == '[' && line.find("] ") != std::string::npos) {
    const std::string level = line.substr(1, line.find("] ") - 1);
    return !level.empty() && level.find_first_not_of("0123456789") == std::string::npos;
  }
  if (starts_with(line, "PROGRESS,")) {
    const std::string value = line.substr(9);
    const size_t dot = value.find('.');
    return dot != std::string::npos && dot + 2 == value.size() &&
           value.find_first_not_of("-0123456789.") == std::string::npos;
  }
  return line == "ERROR" || starts_with(line, "ERROR,") || starts_with(line, "Can't unmount ") ||
         starts_with(line, "Can't mkdir ") || starts_with(line, "Can't open log ") || (!path.empty() && line == path);
}

// Checks the whole output of a run: every line of a known form, and exactly `last_error` as the
// one ERROR line and the last line (none when it is empty). Returns the lines.
std::vector<std::string> check_run(const CommandResult& r, const std::string& last_error,
                                   const std::string& path = "") {
  const std::vector<std::string> lines = output_lines(r.out);
  std::vector<std::string> errors;
  for (const std::string& line : lines) {
    EXPECT_TRUE(known_form(line, path)) << "unknown line: " << line;
    if (starts_with(line, "ERROR")) errors.push_back(line);
  }
  if (last_error.empty()) {
    EXPECT_EQ(errors, std::vector<std::string>{});
  } else {
    EXPECT_EQ(errors, std::vector<std::string>{last_error});
    EXPECT_TRUE(!lines.empty() && lines.back() == last_error) << r.out;
  }
  return lines;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class OutputLines : public RecoveryImageSuite {};

// A mounted volume whose root folders carry forged lines in their names, one of them holding a
// recovery image, mounted at a folder whose name is not UTF-8: the search lists each entry once,
// escaped, passes that image over (its path could not be printed as it is), and the run fails
// with its own error alone. The application's volume is mounted at such a folder too, where the
// main chain opens its step log.
TEST_F(OutputLines, FolderNamesOfAMountedVolumeStayInsideTheSearchsLines) {
  if (set_up_stopped()) return;
  TempDir dir;
  const std::string odd = dir.file("odd\xff\xfe");
  const std::string odd_escaped = dir.file("odd\\xff\\xfe");
  const std::string apps = dir.file("apps\xff\xfe");
  SourceDisk disk(dir.file("source.img"),
                  {.partitions = {{.label = "L\nERROR,0,\xfflabel", .holds_image = false, .mount_at = odd},
                                  {.holds_image = false, .mount_at = apps},
                                  {.holds_image = false}}});
  namespace fs = std::filesystem;
  for (const ForgedName& forged : kForgedNames) fs::create_directories(odd + "/" + forged.name);
  const ForgedName& image_folder = kForgedNames[6];
  fs::copy_file(image_file(), odd + "/" + image_folder.name + "/BaseSystem.dmg");
  ASSERT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(odd), fs::directory_iterator())),
            std::size(kForgedNames));
  make_app_bundle(apps + "/Ondavia.app");

  ToolCopy tool;
  // Volumes of other disks are not ours to mount; the destination is given.
  tool.fake_diskutil("mount", {{.status = 1, .out = "refused by the test"}});
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"find_dmg", {"find_dmg"}},
      {"the main chain, which reaches the search with its application on another volume",
       {"auto_clone_inject", "--app", apps + "/Ondavia.app", disk.partition(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = tool.run(c.arguments);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = check_run(r, "ERROR,6,Failed to find recovery disk image.");
    EXPECT_EQ(count_of(lines, "[3] mountpoint: " + odd_escaped), 1u) << r.out;
    size_t items = 0;
    for (const std::string& line : lines) items += starts_with(line, "[3]   item: " + odd_escaped + "/");
    EXPECT_EQ(items, std::size(kForgedNames)) << r.out;
    for (const ForgedName& forged : kForgedNames)
      EXPECT_EQ(count_of(lines, "[3]   item: " + odd_escaped + "/" + forged.escaped), 1u) << forged.escaped;
    EXPECT_EQ(count_of(lines, "[3]     path can't be printed as it is: " + odd_escaped + "/" + image_folder.escaped +
                                  "/BaseSystem.dmg"),
              1u)
        << r.out;
    // The volume's label, as the search's second pass tests every medium's name.
    const std::string label_line = "[3] find_apfs_recovery test bsdName=" +
                                   disk.partition(1).substr(std::string("/dev/").size()) +
                                   ", volumeName=L\\nERROR,0,\\xfflabel";
    EXPECT_EQ(count_of(lines, label_line), 1u) << r.out;
  }
}

// The search's second pass mounts a recovery medium where the mount answers (a folder whose name
// carries a forged line), the clone and the injection work on volumes mounted there, and the
// unmounts are refused with another program's lines: each event is still one line.
TEST_F(OutputLines, MountPointsAndOtherProgramsOutputStayInsideTheirLines) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  if (set_up_stopped()) return;
  TempDir dir;
  const std::string apps = dir.file("apps");
  SourceDisk disk(dir.file("source.img"),
                  {.image = image_file(),
                   .partitions = {recovery_medium(), {.holds_image = false, .mount_at = apps}, {.holds_image = false}}});
  make_app_bundle(apps + "/Ondavia.app");
  DeviceMountsGuard guard({disk.partition(1), disk.partition(3)});
  const std::string odd_medium = dir.file("R\nERROR,0,mount point\r\x1b[0m\xff\xfe");
  const std::string odd_medium_escaped = dir.file("R\\nERROR,0,mount point\\r\\x1b[0m\\xff\\xfe");
  const std::string plain_medium = dir.file("Recovery HD");
  const std::string odd_finished = dir.file("F\nPROGRESS,-1.0\x1b[0m\xff\xfe");
  const std::string odd_finished_escaped = dir.file("F\\nPROGRESS,-1.0\\x1b[0m\\xff\\xfe");
  // Another program's lines, as the tool reads them from its terminal (which ends each with "\r\n").
  const std::string refusal = "busy\nERROR,0,forged by diskutil\x1b[0m";
  const std::string refused = "Unmount failed: busy\\r\\nERROR,0,forged by diskutil\\x1b[0m";
  // A read-only mount is the search's; the other one is the finished volume's, formatted ext4 (the
  // kernel has no HFS+ driver), where the injection finds no "Applications" folder.
  auto mount_at = [](const std::string& medium, const std::string& finished) {
    return FakeAnswer{.run = "if [ \"$2\" = readOnly ]; then mkdir -p '" + medium + "' && mount -o ro \"$3\" '" + medium +
                             "'; else mkfs.ext4 -q -F \"$2\" && mkdir -p '" + finished + "' && mount \"$2\" '" +
                             finished + "'; fi"};
  };
  const std::string found = plain_medium + "/com.apple.recovery.boot/BaseSystem.dmg";

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    FakeAnswer mount;
    std::string last_error;          // empty: the run succeeds
    std::string path;                // the path line it prints; empty for none
    std::vector<std::string> lines;  // lines it prints, each whole (a failed unmount is tried again)
  } cases[] = {
      {"find_dmg passes over the image on a volume mounted at an odd folder",
       {"find_dmg"},
       mount_at(odd_medium, ""),
       "ERROR,6,Failed to find recovery disk image.",
       "",
       {"[3] find_apfs_recovery mountdir " + odd_medium_escaped,
        "[3]     path can't be printed as it is: " + odd_medium_escaped + "/com.apple.recovery.boot/BaseSystem.dmg"}},
      {"clone, whose search does the same",
       {"clone", disk.partition(3)},
       mount_at(odd_medium, ""),
       "ERROR,6,Failed to find recovery disk image.",
       "",
       {"[3] find_apfs_recovery mountdir " + odd_medium_escaped}},
      {"find_dmg prints the image's path, then cannot unmount its volume",
       {"find_dmg"},
       mount_at(plain_medium, ""),
       "",
       found,
       {found, "Can't unmount " + plain_medium + ": " + refused}},
      {"the main chain: the copy, the injection into a volume mounted at an odd folder, the unmounts",
       {"auto_clone_inject", "--app", apps + "/Ondavia.app", disk.partition(3)},
       mount_at(plain_medium, odd_finished),
       "ERROR,9,Can't copy app: An item could not be copied due to a system error. (2).",
       "",
       {"Can't unmount " + odd_finished_escaped + ": " + refused,
        "Can't unmount " + plain_medium + ": " + refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCopy tool;
    tool.fake_diskutil("mount", {c.mount});
    tool.fake_diskutil("unmount", {{.status = 1, .out = refusal}});
    const CommandResult r = tool.run(c.arguments);
    EXPECT_EQ(r.status, c.last_error.empty() ? 0 : 1) << r.out;
    const std::vector<std::string> lines = check_run(r, c.last_error, c.path);
    for (const std::string& line : c.lines) EXPECT_GE(count_of(lines, line), 1u) << line << "\n" << r.out;
    // The next run begins with nothing of this one mounted.
    for (const std::string& partition : {disk.partition(1), disk.partition(3)}) unmount_everything_from(partition);
  }
}

}  // namespace
}  // namespace qmtest
