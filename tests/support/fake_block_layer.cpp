/*
 * Builds and alters a tree in which a device is a folder of small text files, with a symbolic link
 * to it in class/block. Later changes find the folder through that link, so the link must exist
 * before a device's name is used. A partition's folder lies inside its disk's folder and moves
 * away with it when the disk is removed.
 */
#include "tests/support/fake_block_layer.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace qmtest {
namespace fs = std::filesystem;

// The link is resolved as text: root/class/block joined with ../../devices/virtual/block/loop0
// folds to root/devices/virtual/block/loop0. An empty result means that the link could not be
// read.
std::string FakeBlockLayer::folder_of(const std::string& name) const {
  std::error_code ec;
  fs::path target = fs::read_symlink(root() + "/class/block/" + name, ec);
  if (ec) return {};
  return (fs::path(root() + "/class/block") / target).lexically_normal().string();
}

void FakeBlockLayer::add_disk(const std::string& name, uint64_t sectors, std::optional<uint64_t> diskseq,
                              unsigned major, unsigned minor) {
  const std::string folder = root() + "/devices/virtual/block/" + name;
  fs::create_directories(folder);
  fs::create_directories(root() + "/class/block");
  fs::create_symlink("../../devices/virtual/block/" + name, root() + "/class/block/" + name);
  write_file(folder + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  write_file(folder + "/uevent", "DEVTYPE=disk\n");
  // set_disk finds the folder through the link, so this must come after create_symlink.
  set_disk(name, sectors, diskseq);
}

void FakeBlockLayer::set_disk(const std::string& name, uint64_t sectors, std::optional<uint64_t> diskseq) {
  const std::string folder = folder_of(name);
  ASSERT_FALSE(folder.empty()) << name;
  write_file(folder + "/size", std::to_string(sectors) + "\n");
  if (diskseq)
    write_file(folder + "/diskseq", std::to_string(*diskseq) + "\n");
  else
    fs::remove(folder + "/diskseq");
}

std::string FakeBlockLayer::add_partition(const std::string& disk, unsigned number, uint64_t sectors) {
  const std::string name = disk + "p" + std::to_string(number);
  // Inside the disk's own folder, wherever the tree put that.
  const std::string disk_folder = folder_of(disk);
  EXPECT_FALSE(disk_folder.empty()) << disk;
  const std::string folder = disk_folder + "/" + name;
  fs::create_directories(folder);
  // With root /r, the folder /r/devices/virtual/block/loop0/loop0p1 becomes
  // ../../devices/virtual/block/loop0/loop0p1. The root is cut off by length from a normalized
  // path, so it must be normalized itself.
  fs::create_symlink("../.." + folder.substr(root().size()), root() + "/class/block/" + name);
  write_file(folder + "/partition", std::to_string(number) + "\n");
  write_file(folder + "/size", std::to_string(sectors) + "\n");
  write_file(folder + "/uevent", "DEVTYPE=partition\n");
  return name;
}

void FakeBlockLayer::remove(const std::string& name) {
  const std::string folder = folder_of(name);
  ASSERT_FALSE(folder.empty()) << name;
  // A subfolder holding a partition file is a partition. Its link has to go now, while the disk's
  // folder is still here to be listed.
  for (const auto& entry : fs::directory_iterator(folder))
    if (fs::exists(entry.path() / "partition")) fs::remove(root() + "/class/block/" + entry.path().filename().string());
  fs::remove(root() + "/class/block/" + name);
  fs::create_directories(root() + "/gone");
  // The counter gives each removed folder a name of its own, so loop0 can be added and removed
  // repeatedly without a clash.
  fs::rename(folder, root() + "/gone/" + std::to_string(++gone_));
}

void FakeBlockLayer::hide(const std::string& name) { write_file(folder_of(name) + "/hidden", "1\n"); }

// The file and the folder change places in one step: a reader on another thread never finds the
// attribute missing, which would say that the device went.
void FakeBlockLayer::make_unreadable(const std::string& name, const std::string& attribute) {
  const std::string file = folder_of(name) + "/" + attribute;
  fs::create_directory(file + ".aside");
  ASSERT_EQ(renameat2(AT_FDCWD, (file + ".aside").c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0)
      << file << ": " << std::strerror(errno);
}

void FakeBlockLayer::make_readable(const std::string& name, const std::string& attribute) {
  const std::string file = folder_of(name) + "/" + attribute;
  ASSERT_EQ(renameat2(AT_FDCWD, (file + ".aside").c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0)
      << file << ": " << std::strerror(errno);
  // After the second exchange the .aside name belongs to the empty folder again, so this deletes
  // the folder and not the attribute.
  fs::remove(file + ".aside");
}

}  // namespace qmtest
