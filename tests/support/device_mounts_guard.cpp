/*
 * Takes down what a test left mounted from its devices and reports it as a failure of that test.
 * add notes each device with its disk's sequence number; the destructor compares that with the
 * present one and skips a device whose number has changed. For the others unmount_everything_from
 * lists the mount points, unmounts them and waits up to a minute, in steps of a tenth of a second,
 * for the device to be let go.
 */
#include "tests/support/device_mounts_guard.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

std::vector<std::string> mount_points_of(const std::string& device) {
  // Raw output escapes blanks, control bytes and the like as \xHH; these tests' mount points are
  // compared decoded.
  CommandResult r = run({"findmnt", "-rn", "-o", "TARGET", "--source", device});
  std::vector<std::string> points;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::string decoded;
    for (size_t i = 0; i < line.size(); ++i) {
      // An escape needs four characters, so one cut short at the end of the line stays as it is.
      // "\x20" becomes a blank, and the index then skips the three characters after the backslash.
      const bool escaped = line.compare(i, 2, "\\x") == 0 && i + 3 < line.size() &&
                           std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                           std::isxdigit(static_cast<unsigned char>(line[i + 3]));
      decoded += escaped ? static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)) : line[i];
      if (escaped) i += 3;
    }
    if (!decoded.empty()) points.push_back(decoded);
  }
  return points;
}

std::vector<std::string> unmount_everything_from(const std::string& device) {
  std::vector<std::string> points = mount_points_of(device);
  // Later mounts go first, as they may lie inside earlier ones.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (run({"umount", *it}).status != 0) run({"umount", "-l", *it});
    // rmdir refuses a folder that still has content, so only empty ones go.
    rmdir(it->c_str());
  }
  // fuser -s succeeds while some process has the device open.
  for (int i = 0; i < 600 && run({"fuser", "-s", device}).status == 0; ++i) usleep(100 * 1000);
  return points;
}

std::string disk_sequence(const std::string& device) {
  std::error_code ec;
  const std::filesystem::path entry = "/sys/class/block/" + std::filesystem::path(device).filename().string();
  std::filesystem::path disk = std::filesystem::canonical(entry, ec);
  if (ec) return "";
  // A partition's folder lies in its disk's.
  if (std::filesystem::exists(disk / "partition", ec)) disk = disk.parent_path();
  // If the file cannot be read the result stays empty, which the guard takes as no number to
  // compare: it then unmounts by name alone.
  std::ifstream file(disk / "diskseq");
  std::string sequence;
  std::getline(file, sequence);
  return sequence;
}

DeviceMountsGuard::DeviceMountsGuard(const std::vector<std::string>& devices) {
  for (const std::string& device : devices) add(device);
}

void DeviceMountsGuard::add(const std::string& device) { devices_.push_back({device, disk_sequence(device)}); }

DeviceMountsGuard::~DeviceMountsGuard() {
  for (const Guarded& guarded : devices_) {
    if (!guarded.sequence.empty() && disk_sequence(guarded.device) != guarded.sequence) continue;  // gone
    if (!unmount_everything_from(guarded.device).empty())
      ADD_FAILURE() << guarded.device << " was still mounted at the end of the test";
  }
}

}  // namespace qmtest
