/*
 * Checks how version text is packed into integers and how a bundle's names, versions and paths are
 * worked out from its info dictionary. Most of the bundle checks use one hand-made BundleInfo that
 * gains keys as the test goes on, so each expectation depends on the entries set before it. The
 * last test goes through real files instead: it points the resource folder at a temporary
 * directory and reads an Info.plist from there.
 */
#include "media/extensions/bundle_extensions.h"

#include <gtest/gtest.h>

#include "tests/support/resource_dir_override.h"
#include "tests/support/temp_dir.h"

namespace KV {
namespace {

// Each component takes one byte from the top, and the lowest byte is FF when nothing fills it:
// "10.15" gives 0A, 0F, 00 for the absent third component, then FF. A fourth component replaces FF
// in the marketing form only. 300 is 0x12C, so the marketing field keeps 2C, while 1048577 is 2^20
// + 1 and leaves 1 even in the wider field. Text that is empty or just "0" packs to plain 0,
// without the FF.
TEST(VersionPacking, MarketingAndBundleVersions) {
  struct Case {
    std::string text;
    uint32_t marketing;
    uint64_t version;
  } cases[] = {
      {"1.2.3", 0x010203FF, 0x010203FF},
      {"1.2.3.4", 0x01020304, 0x010203FF},
      {"1.2.3.4.5", 0x01020304, 0x010203FF},
      {"1.2b3", 0x010203FF, 0x010203FF},
      {"10.15", 0x0A0F00FF, 0x0A0F00FF},
      {"b1.2", 0x010200FF, 0x010200FF},  // a run of letters at the start is dropped
      {"2.0 (45)", 0x022D00FF, 0x022D00FF},
      {"300.1", 0x2C0100FF, 0x12C0100FF},  // a marketing field keeps its low byte, the first version field 20 bits
      {"1048577", 0x010000FF, 0x010000FF},
      {"1..2", 0x010002FF, 0x010002FF},
      {"0", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packed_marketing_version(c.text), c.marketing) << c.text;
    EXPECT_EQ(packed_version(c.text), c.version) << c.text;
  }
  // A letter separates components as a dot does, and one at the end leaves an empty last component
  // that counts as 0.
  EXPECT_EQ(version_components("1.2b3"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(version_components("1.0a"), (std::vector<uint64_t>{1, 0, 0}));
}

// Names are added from the weakest source to the strongest while the earlier keys stay in place,
// so each step proves precedence and not mere presence. With no key at all, the name is the last
// part of the path without its extension.
TEST(BundleInfo, NamesVersionsAndPaths) {
  BundleInfo bundle{"/Applications/Ondavia.app", {}};
  EXPECT_EQ(human_readable_name(bundle), "Ondavia");
  bundle.info["CFBundleName"] = "OndaviaBundle";
  EXPECT_EQ(human_readable_name(bundle), "OndaviaBundle");
  bundle.info["CFBundleDisplayName"] = "Ondavia Recovery";
  EXPECT_EQ(human_readable_name(bundle), "Ondavia Recovery");
  bundle.info["SUBundleName"] = "Ondavia Updater";
  EXPECT_EQ(human_readable_name(bundle), "Ondavia Updater");

  // Without a version key the number is 0 but the string is absent, so callers can tell the two
  // apart only through the string.
  EXPECT_EQ(version(bundle), 0u);
  EXPECT_EQ(version_string(bundle), std::nullopt);
  bundle.info["CFBundleVersion"] = "4.1.7";
  bundle.info["CFBundleShortVersionString"] = "4.1";
  bundle.info["LSMinimumSystemVersion"] = "10.13.6";
  bundle.info["KVBuildIdentifier"] = platform::Value(12);  // not a string: absent
  EXPECT_EQ(version(bundle), 0x040107FFu);
  EXPECT_EQ(marketing_version(bundle), 0x040100FFu);
  // Unlike the other two, the minimum system version ends in 00: 10.13.6 becomes 0A, 0D, 06, 00.
  EXPECT_EQ(minimum_system_version(bundle), 0x0A0D0600u);
  EXPECT_EQ(build_identifier(bundle), std::nullopt);

  EXPECT_EQ(helpers_path(bundle), "/Applications/Ondavia.app/Contents/Helpers");
  EXPECT_EQ(path_for_helper(bundle, "dmprobe"), "/Applications/Ondavia.app/Contents/Helpers/dmprobe");
  EXPECT_EQ(url_for_login_item(bundle, "Agent.app"), "/Applications/Ondavia.app/Contents/Library/LoginItems/Agent.app");
}

TEST(BundleInfo, MainBundleReadsTheResourceFolder) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("Info.plist"),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleVersion</key><string>2.5</string>"
                     "<key>KVBuildTimestamp</key><string>2024-06-11</string></dict></plist>\n");
  qmtest::ResourceDirOverride resources(dir.path());
  const BundleInfo bundle = main_bundle_info();
  EXPECT_EQ(bundle.path, dir.path());
  EXPECT_EQ(version_string(bundle), "2.5");
  EXPECT_EQ(build_timestamp(bundle), "2024-06-11");

  // The override is still in force, so this also shows that the second call reads the file afresh.
  // A file that can't be parsed gives an empty dictionary, not an exception.
  qmtest::write_file(dir.file("Info.plist"), "not a property list");
  EXPECT_TRUE(main_bundle_info().info.empty());
}

}  // namespace
}  // namespace KV
