// Volume descriptions over canned libblkid answers, device numbers and mount tables: which facts
// each medium shows, and which mount the volume path comes from.
#include "platform/diskarb/volume_description.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "platform/diskarb/description_keys.h"
#include "tests/support/canned_block_prober.h"
#include "tests/support/temp_dir.h"

namespace {

namespace da = platform::diskarb;
using platform::Dictionary;
using platform::Value;

const char* kHfsUuid = "5c1d2d6e-63b6-3f7c-a4d3-2b0e9e6d5c11";

// Supplies the three outside facts a description is built from: probe answers by device path,
// device numbers by path, and a mount table written to a temporary file. Tests add to prober_ and
// devices_ before they call describe(), which hands all three over as sources, so no real device
// is touched.
class VolumeDescriptionTest : public ::testing::Test {
 protected:
  VolumeDescriptionTest() {
    // The numbers have to agree with the mount tables in the tests: makedev(8, 17) is the device
    // written there as "8:17".
    devices_["/dev/sdb1"] = makedev(8, 17);
    devices_["/dev/sdb2"] = makedev(8, 18);
    devices_["/dev/sdb3"] = makedev(8, 19);
    devices_["/dev/loop3p2"] = makedev(259, 5);
    // Both paths carry the same number, which is how a mount source that names the link can be
    // matched to loop3p2.
    devices_["/dev/disk/by-label/Recovery"] = makedev(259, 5);  // a link to loop3p2
    prober_.set("/dev/sdb1", {{"TYPE", "hfsplus"}, {"USAGE", "filesystem"}, {"LABEL", "Ondavia"}, {"UUID", kHfsUuid}});
    prober_.set("/dev/sdb2", {{"TYPE", "vfat"}, {"USAGE", "filesystem"}, {"LABEL", "CARD"}, {"UUID", "1A2B-3C4D"}});
    // The one answer here is about the partition's entry in the partition table, not about any
    // content, so it must not turn up as a volume UUID.
    prober_.set("/dev/sdb3", {{"PART_ENTRY_UUID", "0b5a4e54-8e7c-4f6e-9d1a-3c2b1a0f9e8d"}});
    prober_.set("/dev/loop3p2", {{"TYPE", "hfsplus"}, {"USAGE", "filesystem"}, {"LABEL", "Recovery HD"}});
  }

  // The description of `name` with `mountinfo` as the mount table.
  std::optional<Dictionary> describe(const std::string& name, const std::string& mountinfo = "",
                                     std::error_code* error = nullptr) {
    const std::string table = dir_.file("mountinfo");
    // Each table starts with a root mount on another device, 254:0, so even the "not mounted" case
    // reads a table with an entry that must not match.
    qmtest::write_file(table, "21 1 254:0 / / rw,relatime - ext4 /dev/vda1 rw\n" + mountinfo);
    da::DescriptionSources sources;
    sources.prober = &prober_;
    sources.mountinfo = table.c_str();
    // Stands in for asking the system for a path's device number. It keeps the contract of an
    // empty result with the reason in errno.
    sources.device_number = [this](const std::string& path) -> std::optional<uint64_t> {
      auto it = devices_.find(path);
      if (it == devices_.end()) {
        // This value comes back to the caller as the error code, as the "sdz9" case expects.
        errno = ENOENT;
        return std::nullopt;
      }
      return it->second;
    };
    std::error_code ec;
    auto d = da::copy_description(name, ec, sources);
    if (error) *error = ec;
    // Holds for every call in these tests: either there is a description and no error, or an error
    // and no description.
    EXPECT_EQ(d.has_value(), !ec) << ec.message();
    return d;
  }

  // The volume path of `name`'s description; "-" when it has none.
  std::string path_of(const std::string& name, const std::string& mountinfo) {
    // The absent path and the failed description give different strings, so a case that expects
    // "-" cannot pass because the description failed.
    auto d = describe(name, mountinfo);
    if (!d) return "(no description)";
    const Value* path = platform::find(*d, da::kDADiskDescriptionVolumePathKey);
    return path ? path->string_or("(not a string)") : "-";
  }

  qmtest::TempDir dir_;
  qmtest::CannedBlockProber prober_;
  std::map<std::string, uint64_t> devices_;
};

TEST_F(VolumeDescriptionTest, DescribesWhatLibblkidFindsOnTheMedium) {
  auto hfs = describe("sdb1");
  ASSERT_TRUE(hfs);
  // The whole dictionary is compared, so an extra key fails the test as a missing one does.
  // libblkid's "hfsplus" becomes the kind "hfs", and there is no path because the table lists just
  // the root mount.
  EXPECT_EQ(*hfs, Dictionary({{"DAMediaBSDName", "sdb1"},
                              {"DAVolumeKind", "hfs"},
                              {"DAVolumeMountable", true},
                              {"DAVolumeName", "Ondavia"},
                              {"DAVolumeUUID", kHfsUuid}}))
      << platform::describe(Value(*hfs));

  // A FAT serial number is no UUID.
  auto fat = describe("sdb2");
  ASSERT_TRUE(fat);
  // The type "vfat" becomes the kind "msdos", and "1A2B-3C4D" leaves no UUID key at all.
  EXPECT_EQ(*fat, Dictionary({{"DAMediaBSDName", "sdb2"},
                              {"DAVolumeKind", "msdos"},
                              {"DAVolumeMountable", true},
                              {"DAVolumeName", "CARD"}}))
      << platform::describe(Value(*fat));

  // An empty partition: described, but with no volume.
  auto empty = describe("sdb3");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Dictionary({{"DAMediaBSDName", "sdb3"}, {"DAVolumeMountable", false}}))
      << platform::describe(Value(*empty));
}

TEST_F(VolumeDescriptionTest, SignaturesThatAreNoFileSystemAreNotMountable) {
  // A device added by a test needs both a number here and its answers in the prober.
  devices_["/dev/sdc"] = makedev(8, 32);
  devices_["/dev/sdd"] = makedev(8, 48);
  // This signature has a well-formed UUID, but its usage is "raid" and not "filesystem", so the
  // UUID must not be shown as a volume's.
  prober_.set("/dev/sdc", {{"TYPE", "linux_raid_member"}, {"USAGE", "raid"}, {"UUID", kHfsUuid}});
  prober_.set("/dev/sdd", {{"TYPE", "xfs"}, {"USAGE", "filesystem"}, {"LABEL", "data"}});
  auto raid = describe("sdc");
  ASSERT_TRUE(raid);
  EXPECT_EQ(raid->at("DAVolumeMountable"), Value(false));
  EXPECT_FALSE(raid->count("DAVolumeKind"));
  EXPECT_FALSE(raid->count("DAVolumeUUID"));
  // A file system this platform has no kind for is still one.
  auto xfs = describe("sdd");
  ASSERT_TRUE(xfs);
  EXPECT_EQ(xfs->at("DAVolumeMountable"), Value(true));
  EXPECT_EQ(xfs->at("DAVolumeKind"), Value("Unknown"));
  EXPECT_EQ(xfs->at("DAVolumeName"), Value("data"));
}

TEST_F(VolumeDescriptionTest, NoDescriptionWithoutABlockDeviceOrWhenItCannotBeRead) {
  // sdb2 keeps its device number, so the lookup succeeds and the error can only come from the
  // prober.
  prober_.set_error("/dev/sdb2", EIO);
  struct Case {
    const char* name;
    int error;
  } cases[] = {{"sdz9", ENOENT}, {"/dev/sdb1", EINVAL}, {"", EINVAL}, {"sdb2", EIO}};
  // "/dev/sdb1" is a known path, but a name must come without its folder, so it gets EINVAL and
  // not ENOENT; the empty name is refused the same way.
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(describe(c.name, "", &ec)) << c.name;
    EXPECT_EQ(ec.value(), c.error) << c.name;
  }
}

// In a mount table line the third field is the device number, the fourth the folder of the volume
// that is shown, and the fifth the mount point. "40 21 8:17 /sub /mnt/bind" thus shows the folder
// /sub of sdb1 at /mnt/bind.
TEST_F(VolumeDescriptionTest, TheVolumePathComesFromTheMountWithTheDevicesNumber) {
  struct Case {
    const char* what;
    const char* name;
    std::string mountinfo;
    const char* path;
  } cases[] = {
      {"not mounted", "sdb1", "", "-"},
      {"block-device mount", "sdb1", "40 21 8:17 / /media/Ondavia rw - hfsplus /dev/sdb1 rw\n", "/media/Ondavia"},
      {"mount point with a space", "sdb1", "40 21 8:17 / /media/My\\040Disk rw - hfsplus /dev/sdb1 rw\n",
       "/media/My Disk"},
      {"source text naming another device", "sdb1", "40 21 8:17 / /mnt/a rw - hfsplus /dev/sdb2 rw\n", "/mnt/a"},
      {"source text naming this device on another device number", "sdb1",
       "40 21 8:18 / /mnt/a rw - hfsplus /dev/sdb1 rw\n", "-"},
      {"bind mount of a folder listed first", "sdb1",
       "40 21 8:17 /sub /mnt/bind rw - hfsplus /dev/sdb1 rw\n"
       "41 21 8:17 / /mnt/whole rw - hfsplus /dev/sdb1 rw\n",
       "/mnt/whole"},
      {"only a bind mount of a folder left", "sdb1", "40 21 8:17 /sub /mnt/bind rw - hfsplus /dev/sdb1 rw\n",
       "/mnt/bind"},
      {"two mounts of the whole volume", "sdb1",
       "40 21 8:17 / /mnt/first rw - hfsplus /dev/sdb1 rw\n41 21 8:17 / /mnt/second rw - hfsplus /dev/sdb1 rw\n",
       "/mnt/first"},
  };
  // The number decides and the source text does not. Among matching lines, one showing "/" wins
  // over one showing a folder even when listed later; between equals the first wins, and a
  // folder's mount serves when nothing else is left. The table writes a space as the octal escape
  // \040, which has to be decoded.
  for (const auto& c : cases) EXPECT_EQ(path_of(c.name, c.mountinfo), c.path) << c.what;
}

// A FUSE mount has a number of its own, here 0:52, which never equals the device's 259:5. What
// links it is the source text, and that text is chosen by whoever mounts, so it counts only with
// user_id=0.
TEST_F(VolumeDescriptionTest, AFuseMountIsLinkedByItsSourceOnlyWhenRootMadeIt) {
  struct Case {
    const char* what;
    std::string mountinfo;
    const char* path;
  } cases[] = {
      {"root's guestmount", "50 21 0:52 / /media/Recovery\\040HD rw - fuse.hfsplus /dev/loop3p2 rw,user_id=0,group_id=0\n",
       "/media/Recovery HD"},
      {"root's mount naming a link to the device",
       "50 21 0:52 / /mnt/r rw - fuse.hfsplus /dev/disk/by-label/Recovery rw,user_id=0,group_id=0\n", "/mnt/r"},
      {"subtype given as an option", "50 21 0:52 / /mnt/r rw - fuse /dev/loop3p2 rw,subtype=hfsplus,user_id=0\n",
       "/mnt/r"},
      {"a user's mount", "50 21 0:52 / /home/u/r rw - fuse.hfsplus /dev/loop3p2 rw,user_id=1000,group_id=1000\n",
       "-"},
      {"user id that only begins with 0", "50 21 0:52 / /mnt/r rw - fuse.hfsplus /dev/loop3p2 rw,user_id=01000\n",
       "-"},
      {"no user id", "50 21 0:52 / /mnt/r rw - fuse.hfsplus /dev/loop3p2 rw\n", "-"},
      {"relative source", "50 21 0:52 / /mnt/r rw - fuse.hfsplus loop3p2 rw,user_id=0\n", "-"},
      {"root's mount of another device", "50 21 0:52 / /mnt/r rw - fuse.hfsplus /dev/sdb1 rw,user_id=0\n", "-"},
      {"a kernel mount claiming the device in its source", "50 21 0:52 / /mnt/r rw - tmpfs /dev/loop3p2 rw,user_id=0\n",
       "-"},
  };
  // The source has to be an absolute path whose number is that of loop3p2: the by-label link gives
  // 259:5 and matches, /dev/sdb1 gives 8:17 and does not. The user id is compared whole, so
  // "01000" is not 0, and a tmpfs line fails by its type whatever its options say.
  for (const auto& c : cases) EXPECT_EQ(path_of("loop3p2", c.mountinfo), c.path) << c.what;
}

// Uses the default sources, so the names are looked up in the real /dev. The first two exist but
// are no block devices, which gives ENOTBLK, unlike a name that is not there.
TEST(VolumeDescription, NamesThatAreNoBlockDeviceOfThisMachineGetNoDescription) {
  std::error_code ec;
  EXPECT_FALSE(da::copy_description("null", ec));  // /dev/null: a character device
  EXPECT_EQ(ec.value(), ENOTBLK);
  EXPECT_FALSE(da::copy_description("..", ec));    // "/dev/.." is the root folder
  EXPECT_EQ(ec.value(), ENOTBLK);
  EXPECT_FALSE(da::copy_description("no-such-device", ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
