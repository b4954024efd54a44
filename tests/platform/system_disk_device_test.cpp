// The disk that holds this machine's system, against findmnt, swapon and lsblk: the media beneath
// its mounts and its active swap areas. A swap area of the test's own makes the machine's swap
// rule show on every machine, those without swap too.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/iokit/system_disk.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/swap_area.h"

namespace {

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> all;
  for (std::string w; in >> w;) all.insert(w);
  return all;
}

TEST(SystemDiskDevice, IsWhatLsblkShowsBeneathTheSystemsMountsAndSwapAreas) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"findmnt", "lsblk", "swapon", "swapoff", "mkswap"}) QM_REQUIRE_PROGRAM(program);
  qmtest::SwapArea swap;
  ASSERT_TRUE(swap.ok());
  // The devices of the system's mounts and swap areas and, inverted, every device they depend on.
  std::vector<std::string> sources;
  for (const char* place : platform::iokit::system_mount_points) {
    const qmtest::CommandResult found = qmtest::run({"findmnt", "-n", "-e", "-o", "SOURCE", "--mountpoint", place});
    for (const std::string& source : words(found.out)) sources.push_back(source);
  }
  for (const std::string& area : words(qmtest::check_output({"swapon", "--show=NAME", "--noheadings"})))
    sources.push_back(area);
  std::set<std::string> expected;
  for (const std::string& source : sources) {
    // On no block device (a container's overlay, tmpfs, a network file system): no disk is the
    // system's for it. The unit tests of system_disk_names give such cases on every machine.
    if (source.rfind("/dev/", 0) != 0) continue;
    for (const std::string& name : words(qmtest::check_output({"lsblk", "-s", "-r", "-n", "-o", "KNAME", source})))
      expected.insert(name);
  }
  ASSERT_EQ(expected.count(swap.name()), 1u) << "swapon and lsblk show the test's swap area";

  const std::vector<std::string> names = platform::iokit::system_disk_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  const std::string root = qmtest::check_output_trimmed({"findmnt", "-n", "-e", "-o", "SOURCE", "/"});
  if (root.rfind("/dev/", 0) == 0) {
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("/dev/" + names.front(), qmtest::check_output_trimmed({"realpath", root}));
  }
}

}  // namespace
