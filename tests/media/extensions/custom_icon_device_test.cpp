// Volume icons on volumes that are full: the volume keeps its old icon and flag or gets the new
// ones, never the flag without an icon; and the icon file's owner and mode when run as root.
#include "media/extensions/custom_icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/media/extensions/custom_icon_cases.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/temp_dir.h"

namespace {

using icontest::IconState;

class FullVolume : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    if (GetParam() != "tmpfs") QM_REQUIRE_PROGRAM("mkfs.ext4");
    volume_ = std::make_unique<qmtest::ScratchVolume>(GetParam(), 8ull << 20);
    ASSERT_TRUE(volume_->ok());
  }
  std::unique_ptr<qmtest::ScratchVolume> volume_;
};

TEST_P(FullVolume, KeepsTheOldIconOrGetsTheNewOne) {
  const std::string root = volume_->root();
  qmtest::TempDir icons;  // on another volume, with room
  const std::string large = icons.file("large.icns");
  const std::string empty = icons.file("empty.icns");
  qmtest::write_file(large, std::string(256 << 10, 'L'));
  qmtest::write_file(empty, "");
  struct Case {
    const char* name;
    bool old_icon;
    std::optional<std::string> icon;
    bool must_fail;  // there is no room for the new icon; others may go either way
  };
  const Case cases[] = {
      // Removing the old icon before copying the new one would leave the flag without an icon here.
      {"an icon too large for the room left, over an old icon", true, large, true},
      {"an icon too large for the room left, on a volume without one", false, large, true},
      {"an empty icon over an old one", true, empty, false},
      {"an empty icon on a volume without one", false, empty, false},
      {"taking the icon away", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::clear_folder(root);
    ASSERT_EQ(removexattr(root.c_str(), icontest::kFinderInfo) == 0 || errno == ENODATA, true);
    if (c.old_icon) {
      qmtest::write_file(root + "/.VolumeIcon.icns", "old icon");
      icontest::set_flags(root, icontest::kCustomIcon);
    }
    const IconState before = icontest::icon_state(root);
    const IconState after_success{c.icon ? std::optional(qmtest::read_file(*c.icon)) : std::nullopt, c.icon.has_value()};
    qmtest::fill_volume(root);

    const bool done = KV::set_custom_icon_with_icns_resource(c.icon, root);
    if (c.must_fail) {
      EXPECT_FALSE(done);
    }
    EXPECT_EQ(icontest::icon_state(root), done ? after_success : before);
    EXPECT_EQ(icontest::stray_entries(root), std::vector<std::string>());

    // With room again, it goes through.
    qmtest::remove_filler(root);
    EXPECT_TRUE(KV::set_custom_icon_with_icns_resource(c.icon, root));
    EXPECT_EQ(icontest::icon_state(root), after_success);
    EXPECT_EQ(icontest::stray_entries(root), std::vector<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FullVolume, ::testing::Values("tmpfs", "ext4"));

TEST(CustomIconAsRoot, TheIconBelongsToTheVolume) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("setfacl");
  QM_REQUIRE_PROGRAM("getfacl");
  qmtest::TempDir dir;
  const std::string volume = dir.file("volume");
  ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
  ASSERT_EQ(chown(volume.c_str(), 4321, 8765), 0);
  const std::string source = dir.file("source.icns");
  qmtest::write_file(source, "icon");
  ASSERT_EQ(chown(source.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(source.c_str(), 0600), 0);
  qmtest::check_output({"setfacl", "-m", "u:999:rw", source});

  ASSERT_TRUE(KV::set_custom_icon_with_icns_resource(source, volume));
  const std::string icon = volume + "/.VolumeIcon.icns";
  struct stat status {};
  ASSERT_EQ(stat(icon.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(qmtest::check_output({"getfacl", "--omit-header", "--absolute-names", icon}),
            "user::rw-\ngroup::r--\nother::r--\n\n");
}

}  // namespace
