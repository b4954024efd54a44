// The facts of a mount that decide whether unmounts are forced: owner, locality, read-only and
// network, from mount-table lines.
#include "platform/sys/mount_facts.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;
using sys::MountFacts;

// Runs one line through the real mountinfo parser, so the cases depend on its splitting of fields
// too. The entry is returned as a copy and outlives the temporary file. If nothing was parsed, the
// expectations record the failure and an empty entry is returned, which keeps entries[0] from
// being read out of range.
sys::mount_entry entry(const std::string& line) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("mountinfo"), line + "\n");
  std::error_code ec;
  auto entries = sys::read_mount_table(ec, dir.file("mountinfo").c_str());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(entries.size(), 1u) << line;
  return entries.empty() ? sys::mount_entry{} : entries[0];
}

// Only these paths are block devices.
bool known_block_device(const std::string& path) { return path == "/dev/sdb2" || path == "/dev/nvme0n1p3"; }

TEST(MountFactsTest, DescribesEachKindOfMount) {
  struct Case {
    const char* what;
    const char* line;
    uint32_t owner;
    bool local, read_only, network;
  };
  const uint32_t unknown = MountFacts::unknown_owner;
  // The /dev/vda rows are local although known_block_device does not know that path: their major
  // number, 254, is not 0. The btrfs row has major 0 and is local through its source. For FUSE a
  // known source is not enough: /dev/sdb2 counts as local with user_id=0, but not with
  // user_id=1000 or without a readable user. A missing or malformed user must give unknown,
  // because 0 would pass the mount off as root's.
  const Case cases[] = {
      {"the root file system", "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw", 0, true, false, false},
      {"a read-only root", "21 1 254:0 / / ro,relatime - ext4 /dev/vda ro", 0, true, true, false},
      {"read-only in the superblock only", "21 1 254:0 / / rw - ext4 /dev/vda ro,errors=remount-ro", 0, true, true,
       false},
      {"a RAM file system", "25 21 0:23 / /run rw,nosuid - tmpfs tmpfs rw", 0, false, false, false},
      {"btrfs, whose files have an anonymous number", "21 1 0:33 /@ / rw - btrfs /dev/nvme0n1p3 rw", 0, true,
       false, false},
      {"an overlay", "21 1 0:44 / / rw - overlay overlay rw,lowerdir=/l", 0, false, false, false},
      {"NFS", "50 21 0:60 / /home rw - nfs4 server:/home rw", 0, false, false, true},
      {"sshfs", "51 21 0:61 / /mnt/far rw - fuse.sshfs ada@far:/ rw,user_id=1000,group_id=1000", 1000, false, false,
       true},
      {"HFS+ that root mounted through FUSE", "52 21 0:62 / /media/Recovery rw - fuse.hfsplus /dev/sdb2 rw,user_id=0",
       0, true, false, false},
      {"the same source in a user's FUSE mount", "53 21 0:63 / /home/ada/x rw - fuse /dev/sdb2 rw,user_id=1000", 1000,
       false, false, false},
      {"root's FUSE mount of no device", "54 21 0:64 / /mnt/y rw - fuse.memfs memfs rw,user_id=0", 0, false, false,
       false},
      {"a FUSE mount without its user", "55 21 0:65 / /mnt/z rw - fuse /dev/sdb2 rw", unknown, false, false, false},
      {"a malformed user", "56 21 0:66 / /mnt/w rw - fuse /dev/sdb2 rw,user_id=0x0", unknown, false, false, false},
  };
  for (const auto& c : cases) {
    const MountFacts facts = sys::mount_facts(entry(c.line), known_block_device);
    EXPECT_EQ(facts.owner, c.owner) << c.what;
    EXPECT_EQ(facts.local, c.local) << c.what;
    EXPECT_EQ(facts.read_only, c.read_only) << c.what;
    EXPECT_EQ(facts.network, c.network) << c.what;
  }
  // Index 8 is the HFS+ row. A row inserted above it moves the index and breaks this check.
  EXPECT_EQ(sys::mount_facts(entry(cases[8].line), known_block_device).mount_point, "/media/Recovery");
}

TEST(MountFactsTest, FindsTheMountOfAPath) {
  MountFacts facts;
  std::error_code ec;
  // Reads this process's own mount table. Whether or not the link /proc/self is followed, the path
  // stays inside /proc, so the expected mount is the same.
  ASSERT_TRUE(sys::mount_facts_of("/proc/self", facts, ec)) << ec.message();
  EXPECT_EQ(facts.mount_point, "/proc");
  EXPECT_EQ(facts.fs_type, "proc");
  EXPECT_FALSE(facts.local);

  // A path that does not exist is reported through ec as ENOENT, not answered with the mount of
  // its nearest existing parent.
  EXPECT_FALSE(sys::mount_facts_of("/no/such/path", facts, ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
