// A registry over the USB stick's fixture tree whose media a scripted source hands over, with a
// mount table file of the test's own whose volumes are the test's own folders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/media/media_fakes.h"
#include "tests/support/temp_dir.h"

class MountTableRegistryTest : public ScriptedRegistryTest {
 protected:
  // The tree's sdb1 and sdb2 behind the mount table's 8:17 and 8:18, mountable on the folders "a"
  // and "b"; `adjust` changes the rest.
  void scriptWithTable(std::vector<ScriptedEventSource::Step> steps,
                       const std::function<void(KVMediaControllerEnvironment&)>& adjust = {}) {
    for (const char* folder : {"a", "b"}) mkdir(dir_.file(folder).c_str(), 0755);
    script("usb_stick", std::move(steps), [&](KVMediaControllerEnvironment& env) {
      env.mountinfo = dir_.file("mountinfo");
      env.sysfsRoot = tree_->dir.path();
      std::filesystem::create_directories(tree_->dir.path() + "/dev/block");
      for (const auto& [link, name] : {std::pair{"8:17", "sdb1"}, std::pair{"8:18", "sdb2"}})
        EXPECT_EQ(symlink((std::string("../../class/block/") + name).c_str(), (tree_->dir.path() + "/dev/block/" + link).c_str()), 0);
      if (adjust) adjust(env);
    });
  }
  // Replaces the mount table at once, as the kernel's changes: a reader never sees half of it.
  void setMountTable(const std::string& lines) {
    const std::string table = dir_.file("mountinfo");
    qmtest::write_file(table + ".new", lines);
    ASSERT_EQ(std::rename((table + ".new").c_str(), table.c_str()), 0);
  }
  // The mountinfo line of an ext4 volume of device `device` ("8:17") named `name` on `folder`.
  std::string ext4Line(int id, const std::string& device, const std::string& name, const std::string& folder) {
    return std::to_string(id) + " 25 " + device + " / " + dir_.file(folder) + " rw,relatime shared:1 - ext4 /dev/" + name + " rw\n";
  }

  qmtest::TempDir dir_;
};
