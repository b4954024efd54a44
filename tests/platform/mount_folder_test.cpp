// The folders that volumes are mounted on when no place is given.
#include "platform/volumes/mount_folder.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace volumes = platform::volumes;

// Each slash or control character turns into one underscore, so "../../etc" becomes ".._.._etc", a
// single component that cannot climb out of the media folder. Dots are a problem just when they
// are the whole name, which is why "." and ".." become "Untitled" and "..." stays.
TEST(MountFolder, LabelsBecomeOneHarmlessPathComponent) {
  struct Case {
    const char* name;
    std::string label;
    std::string folder;
  };
  // The literal for the control characters is split after \x7f because a hex escape takes in all
  // hex digits that follow, and "d" is one.
  const Case cases[] = {
      {"plain", "Ondavia", "Ondavia"},
      {"spaces and non-ASCII", "Données système", "Données système"},
      {"slashes", "../../etc", ".._.._etc"},
      {"control characters", std::string("a\nb\tc\x7f" "d"), "a_b_c_d"},
      {"empty", "", "Untitled"},
      {"dot", ".", "Untitled"},
      {"dot dot", "..", "Untitled"},
      {"three dots stay", "...", "..."},
      {"only a slash", "/", "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(volumes::folder_name_for_label(c.label), c.folder);
  }
}

TEST(MountFolder, LongLabelsAreCutBetweenCharacters) {
  // 200 two-byte characters: 400 bytes, cut below 255 on a character boundary.
  std::string label;
  for (int i = 0; i < 200; ++i) label += "é";
  std::string name = volumes::folder_name_for_label(label);
  // Four bytes stay free for a suffix such as " 999", so the name may have at most 251 bytes. As
  // the characters take two bytes here, the longest whole cut is 250.
  EXPECT_LE(name.size() + std::string(" 999").size(), 255u);
  // An odd size would mean that the last character was cut in half.
  EXPECT_EQ(name.size() % 2, 0u);
  EXPECT_EQ(name, label.substr(0, name.size()));
}

TEST(MountFolder, TakenNamesGetANumber) {
  qmtest::TempDir dir;
  const std::string media = dir.file("media");  // made on first use
  std::string first, second, third;
  volumes::volume_error error;
  // This call also makes the media folder, which the file written next needs.
  ASSERT_TRUE(volumes::create_mount_folder(media, "Data", first, error)) << error.message;
  // Something that is not a folder holds a name as well as a folder does.
  qmtest::write_file(media + "/Data 1", "a file");
  ASSERT_TRUE(volumes::create_mount_folder(media, "Data", second, error)) << error.message;
  // "Data", "Data 1" and "Data 2" are taken by now, so the search ends at "Data 3".
  ASSERT_TRUE(volumes::create_mount_folder(media, "Data", third, error)) << error.message;
  EXPECT_EQ(first, media + "/Data");
  EXPECT_EQ(second, media + "/Data 2");
  EXPECT_EQ(third, media + "/Data 3");
  struct stat st;
  ASSERT_EQ(stat(second.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(MountFolder, AParentThatCannotBeMadeFails) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("file"), "");
  std::string folder;
  volumes::volume_error error;
  EXPECT_FALSE(volumes::create_mount_folder(dir.file("file"), "Data", folder, error));
  EXPECT_EQ(error.code, ENOTDIR);
  // One missing level is made, as the test above shows for "media", but not two: here the parent
  // of "media" is missing as well.
  EXPECT_FALSE(volumes::create_mount_folder(dir.file("missing/media"), "Data", folder, error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_TRUE(folder.empty());
}

}  // namespace
