// The Linux kernel's HFS+ driver (in a libguestfs appliance) mounts what the finishing chain
// wrote: non-journaled volumes read-write, where a file written reads back after a remount,
// journaled ones read-only. All volumes share one appliance start.
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/u8string.h"
#include "tests/storage/hfs_finish.h"
#include "tests/storage/hfs_origins.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/command.h"
#include "tests/support/guestfs.h"
#include "tests/support/environment.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr const char* kProbeText = "written in the vm";

// A top-level name as both readers can agree on it: composed (the kernel lists names
// decomposed, 7zz composed) and with ':' and '/' (swapped on disk, shown differently) as '_'.
std::string comparable_name(const std::string& name) {
  std::string text = korvane::u8string(name).str();
  for (char& c : text)
    if (c == ':' || c == '/') c = '_';
  return text;
}

struct Finished {
  std::string what;
  std::string image;
  bool journaled = false;
  bool locked = false;  // the maker's soft lock, which the editor keeps
  std::map<std::string, std::string> tree;
};

// guestfish commands for drive `index`: a read-write mount (forced past a soft lock), a write,
// then a read-only remount that reads the file and lists the root; sections "== i file" and
// "== i root".
std::string drive_script(size_t index, const Finished& f) {
  const std::string device = std::string("/dev/sd") + static_cast<char>('a' + index);
  const std::string marker = "== " + std::to_string(index);
  std::ostringstream s;
  s << "-mount-options \"" << (f.locked ? "force" : "") << "\" " << device << " /\n"
    << "-write /quillmore-probe.txt \"" << kProbeText << "\"\n"
    << "-umount /\n"
    << "-mount-ro " << device << " /\n"
    << "echo " << marker << " file\n"
    << "-is-file /quillmore-probe.txt\n"
    << "-cat /quillmore-probe.txt\n"
    << "echo " << marker << " root\n"
    << "-ls /\n"
    << "echo ==\n"
    << "-umount /\n";
  return s.str();
}

TEST(HfsFinishVm, TheKernelMountsEveryFinishedVolume) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("dmg2img");
  QM_REQUIRE_PROGRAM("xorriso");
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_GUESTFS();
  TempDir dir;
  std::vector<Finished> finished;
  for (const VolumeOrigin& origin : finishing_origins()) {
    SCOPED_TRACE(origin.what);
    const std::string work = dir.file(std::to_string(finished.size()));
    std::filesystem::create_directories(work);
    const std::string volume = work + "/volume.img";
    ASSERT_TRUE(origin.make(work, volume));
    Finished f;
    f.what = origin.what;
    f.image = work + "/device.img";
    copy_to_device_image(volume, f.image, origin.deviceSize);
    {
      LoopDevice loop(f.image, origin.sectorSize);
      ASSERT_TRUE(loop.ok());
      ASSERT_TRUE(finish_volume(loop.device(), origin.newName).all_succeeded());
    }
    const std::string header = read_range(f.image, 1024, 512);
    f.journaled = be32(header, 4) & 0x2000;
    f.locked = be32(header, 4) & 0x8000;
    f.tree = sevenzip_list(f.image).tree;
    finished.push_back(f);
  }

  std::vector<std::string> images;
  std::string script;
  for (size_t i = 0; i < finished.size(); ++i) {
    images.push_back(finished[i].image);
    script += drive_script(i, finished[i]);
  }
  CommandResult r = run_guestfish(images, script);
  ASSERT_EQ(r.status, 0) << r.err;

  for (size_t i = 0; i < finished.size(); ++i) {
    const Finished& f = finished[i];
    SCOPED_TRACE(f.what);
    const std::vector<std::string> file = guestfish_section(r.out, "== " + std::to_string(i) + " file");
    if (f.journaled) {
      // Mounted read-only although asked for read-write: the write did not happen.
      EXPECT_EQ(file, std::vector<std::string>{"false"}) << r.err;
    } else {
      EXPECT_EQ(file, (std::vector<std::string>{"true", kProbeText})) << r.err;
    }
    // The kernel sees the same top level as 7zz did.
    std::vector<std::string> root;
    for (const std::string& name : guestfish_section(r.out, "== " + std::to_string(i) + " root"))
      root.push_back(comparable_name(name));
    for (const auto& [item, kind] : f.tree) {
      const std::string path = comparable_name(item);
      if (item.find('/') != std::string::npos || path.find_first_of("\r\n") != std::string::npos ||
          path.find("HFS+ Private") != std::string::npos)
        continue;
      EXPECT_NE(std::find(root.begin(), root.end(), path), root.end()) << path;
    }
  }
}

}  // namespace
}  // namespace qmtest
