// Custom icons: the flag of an item, and a volume's icon set, replaced and taken away.
#include "media/extensions/custom_icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/media/extensions/custom_icon_cases.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

using icontest::IconState;

TEST(CustomIcon, FlagOfAnItem) {
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    std::optional<uint16_t> flags;  // nothing: no file-manager information
    bool custom_icon;
  };
  // The flag is the bit 0x0400. 0x4500 holds it beside 0x4000 and 0x0100, so the answer must be
  // true although the word is not equal to 0x0400. 0x0A00 is 0x0800 plus 0x0200, the bits on
  // either side, and catches a mask shifted by one place.
  const Case cases[] = {
      {"the custom-icon flag", 0x0400, true},
      {"with other flags", 0x4500, true},
      {"other flags only", 0x4000, false},
      {"the flag's neighbour bits", 0x0A00, false},
      {"no information", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(c.name);
    qmtest::write_file(file, "");
    // Without a value no attribute is written at all, which differs from an attribute whose flags
    // word is zero.
    if (c.flags) icontest::set_flags(file, *c.flags);
    EXPECT_EQ(KV::item_has_custom_icon(file), c.custom_icon);
  }
  EXPECT_FALSE(KV::item_has_custom_icon(""));
  EXPECT_FALSE(KV::item_has_custom_icon(dir.file("missing")));
}

TEST(CustomIcon, VolumeIcons) {
  const std::string new_icon(5000, 'N');
  const std::string old_icon = "old icon";
  // Leaves a volume in the state of an earlier success, with both the file and the flag, so a case
  // fails if just one of them is replaced or removed.
  auto with_old_icon = [&](const std::string& volume) {
    qmtest::write_file(volume + "/.VolumeIcon.icns", old_icon);
    icontest::set_flags(volume, icontest::kCustomIcon);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& volume)> prepare;
    bool give_icon;  // else the icon is taken away
    bool result;
    IconState after;
  };
  const Case cases[] = {
      {"an icon for a volume without one", [](const std::string&) {}, true, true, {new_icon, true}},
      {"a new icon in place of the old one", with_old_icon, true, true, {new_icon, true}},
      {"a folder in the icon's place",
       [](const std::string& volume) {
         // The assertion returns from this lambda only, and the loop goes on with the case. The
         // folder gets a file inside because neither unlink nor rmdir removes a folder with
         // contents, and rename cannot put a file over a folder.
         ASSERT_EQ(mkdir((volume + "/.VolumeIcon.icns").c_str(), 0755), 0);
         qmtest::write_file(volume + "/.VolumeIcon.icns/inside", "x");
       },
       true, true, {new_icon, true}},
      {"taking the icon away", with_old_icon, false, true, {std::nullopt, false}},
      {"taking away an icon that is not there", [](const std::string&) {}, false, true, {std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string volume = dir.file("volume");
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    // The source lies beside the volume and not in it, otherwise stray_entries would report it.
    qmtest::write_file(dir.file("new.icns"), new_icon);
    c.prepare(volume);
    const std::optional<std::string> icon = c.give_icon ? std::optional(dir.file("new.icns")) : std::nullopt;
    EXPECT_EQ(KV::set_custom_icon_with_icns_resource(icon, volume), c.result);
    // icon_state reads regular files only, so a folder still in the icon's place would show up
    // here as no icon.
    EXPECT_EQ(icontest::icon_state(volume), c.after);
    EXPECT_EQ(icontest::stray_entries(volume), std::vector<std::string>());
  }
}

TEST(CustomIcon, OtherFileManagerInformationIsKept) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("new.icns"), "icon");
  // The test folder itself plays the volume here. Setting the icon must give 0x4000 | 0x0400 =
  // 0x4400, and taking it away must clear that one bit and give 0x4000 again.
  icontest::set_flags(dir.path(), 0x4000);
  ASSERT_TRUE(KV::set_custom_icon_with_icns_resource(dir.file("new.icns"), dir.path()));
  EXPECT_EQ(icontest::flags_of(dir.path()), 0x4400);
  uint8_t info[32] = {};
  // A result of 32 shows that the attribute kept its full length, and the 'T' from set_flags that
  // bytes outside the flags word were carried over.
  ASSERT_EQ(lgetxattr(dir.path().c_str(), icontest::kFinderInfo, info, sizeof info), 32);
  EXPECT_EQ(info[0], 'T');
  ASSERT_TRUE(KV::set_custom_icon_with_icns_resource(std::nullopt, dir.path()));
  EXPECT_EQ(icontest::flags_of(dir.path()), 0x4000);
}

TEST(CustomIcon, FailuresLeaveTheOldIcon) {
  struct Case {
    const char* name;
    std::string icon;
    std::string volume;  // relative to the test folder; "" for none
  };
  const Case cases[] = {
      {"a missing icon file", "missing.icns", "volume"},
      {"no volume", "new.icns", ""},
      {"a missing volume", "new.icns", "missing-volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string volume = dir.file("volume");
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    qmtest::write_file(volume + "/.VolumeIcon.icns", "old icon");
    icontest::set_flags(volume, icontest::kCustomIcon);
    qmtest::write_file(dir.file("new.icns"), "new icon");
    const std::string target = c.volume.empty() ? std::string() : dir.file(c.volume);
    EXPECT_FALSE(KV::set_custom_icon_with_icns_resource(dir.file(c.icon), target));
    // This looks at the prepared volume, not at the target. With the missing icon file the two are
    // the same folder; in the other cases it shows that a failed call left a volume it was not
    // given alone.
    EXPECT_EQ(icontest::icon_state(volume), (IconState{"old icon", true}));
    EXPECT_EQ(icontest::stray_entries(volume), std::vector<std::string>());
  }
}

}  // namespace
