// Volume descriptions of partitions on a loop device, against blkid and the mounts that mount(8)
// makes: a mount point with a space in it, and a bind mount that outlives the mount it came from.
#include "platform/diskarb/volume_description.h"

#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/diskarb/description_keys.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace {

namespace da = platform::diskarb;
using platform::Value;

// Keeps three outcomes apart in one string: "-" when the description has no path, "(not a string)"
// for a path of another type, and "(no description)" when the lookup failed, which also fails the
// test.
std::string volume_path(const std::string& name) {
  std::error_code ec;
  auto d = da::copy_description(name, ec);
  EXPECT_TRUE(d) << name << ": " << ec.message();
  if (!d) return "(no description)";
  const Value* path = platform::find(*d, da::kDADiskDescriptionVolumePathKey);
  return path ? path->string_or("(not a string)") : "-";
}

TEST(VolumeDescriptionDevice, DescribesPartitionsAndFollowsTheirMounts) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sfdisk");
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  qmtest::TempDir tmp;
  const std::string image = tmp.file("disk.img");
  qmtest::make_sparse_file(image, 64 << 20);
  qmtest::CommandOptions layout;
  // Two partitions of 24 MiB fit in the 64 MiB image and leave room for the GPT at both ends.
  layout.input = "label: gpt\nsize=24M\nsize=24M\n";
  qmtest::CommandResult table = qmtest::run({"sfdisk", "-q", image}, layout);
  ASSERT_EQ(table.status, 0) << table.err;
  qmtest::LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());
  const std::string ext = loop.partition(1), empty = loop.partition(2);
  // Drops the five characters of "/dev/", so "/dev/loop0p1" becomes "loop0p1": descriptions are
  // asked for by bare name, while mkfs and blkid get the full path.
  const std::string extName = ext.substr(5), emptyName = empty.substr(5);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", "-L", "Linux Data", ext}).status, 0);

  std::error_code ec;
  auto d = da::copy_description(extName, ec);
  ASSERT_TRUE(d) << ec.message();
  // The label and UUID expected below come from blkid's own reading of the partition, since mkfs
  // picks a new UUID on each run.
  auto blkid = qmtest::blkid_probe(ext);
  EXPECT_EQ(d->at(da::kDADiskDescriptionMediaBSDNameKey), Value(extName));
  // The volume was made by mkfs.ext4, yet its kind is "ext3".
  EXPECT_EQ(d->at(da::kDADiskDescriptionVolumeKindKey), Value("ext3"));
  EXPECT_EQ(d->at(da::kDADiskDescriptionVolumeMountableKey), Value(true));
  EXPECT_EQ(d->at(da::kDADiskDescriptionVolumeNameKey), Value(blkid["LABEL"]));
  EXPECT_EQ(d->at(da::kDADiskDescriptionVolumeUUIDKey), Value(blkid["UUID"]));
  EXPECT_EQ(volume_path(extName), "-");

  // No file system was made on the second partition. It still has a description, but the kind is
  // absent and not an empty string.
  auto none = da::copy_description(emptyName, ec);
  ASSERT_TRUE(none) << ec.message();
  EXPECT_EQ(none->at(da::kDADiskDescriptionVolumeMountableKey), Value(false));
  EXPECT_FALSE(none->count(da::kDADiskDescriptionVolumeKindKey));

  const std::string point = tmp.file("mount point");
  const std::string bind = tmp.file("bound folder");
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
  {
    // Held by pointer so that this mount can be undone in the middle of the block, while the bind
    // mount made after it stays.
    auto whole = std::make_unique<qmtest::Mount>(ext, point, "ext4");
    ASSERT_TRUE(whole->ok());
    EXPECT_EQ(volume_path(extName), point);
    // The folder has to be made after the mount, so that it lies on the volume and the bind mount
    // shows a part of that volume.
    ASSERT_EQ(mkdir((point + "/sub").c_str(), 0755), 0);
    qmtest::Mount part(point + "/sub", bind, "", "bind");
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(volume_path(extName), point) << "the mount of the whole volume comes first";
    // The bind mount is a mount of its own, so the volume stays in use and its path moves to the
    // remaining mount point.
    whole.reset();
    EXPECT_EQ(volume_path(extName), bind) << "the bind mount still holds the volume";
    EXPECT_EQ(volume_path(emptyName), "-");
  }
  // Leaving the block has taken the bind mount away as well, so the path is gone again, as before
  // the first mount.
  EXPECT_EQ(volume_path(extName), "-");
}

}  // namespace
