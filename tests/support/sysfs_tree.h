// Hand-made sysfs trees, each described by one text manifest (tests/fixtures/sysfs/*.tree) and
// built into a folder that stands for /sys:
//
//   # a comment
//   [devices/pci0000:00/0000:00:14.0]    the folder the lines below write into (created)
//   vendor = 0x8086                      a file holding the text and a line end
//   model = "Corvid  "                   the same, the quoted text kept as it is (padding)
//   queue/rotational = 1                 names may reach into subfolders
//   subsystem -> bus/pci                 a link; the target is relative to the tree's root and
//                                        is written as the relative link the kernel would make
//   id <<                                a file of several lines, up to a line ">>"
//   ...
//   >>
//   [probe sdb]                          what libblkid finds on /dev/sdb, one KEY = value a line
//   PTTYPE = gpt
#pragma once

#include <map>
#include <string>

namespace qmtest {

using CannedProbeValues = std::map<std::string, std::map<std::string, std::string>>;

// Builds the tree of the manifest file `manifest` under `root` (an existing folder) and returns
// its probe answers by kernel name. A malformed line fails the current test.
CannedProbeValues build_sysfs_tree(const std::string& manifest, const std::string& root);

// Puts block device `folder` (a path below `root` whose last component is its kernel name) with
// device number `number` ("8:17") into the tree at `root` as the kernel links it: its folder
// with its "dev", and the links to it from the block class and from dev/block.
void add_block_device(const std::string& root, const std::string& folder, const std::string& number);

// The manifest file of a fixture case: tests/fixtures/sysfs/<name>.tree.
std::string sysfs_fixture(const std::string& name);

}  // namespace qmtest
