/*
 * Checks where a program finds its resource folder and how single values are read from the
 * Info.plist inside it. The first test uses the real folder beside the executable. The second
 * points the lookup at a temporary folder, rewrites Info.plist for each case, and then restores
 * the default for whatever runs later in the same process.
 */
#include "platform/bundle.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Bundle, FindsTheResourceFolderBesideTheExecutable) {
  // Test programs are built into the tool's folder, so they see the tool's resources.
  EXPECT_EQ(platform::bundle::bundle_path(), qmtest::bin_dir());
  EXPECT_EQ(platform::bundle::resource_dir(), qmtest::bin_dir() + "/quillmore.resources");
  EXPECT_EQ(platform::bundle::resource_path("Info", "plist"), qmtest::bin_dir() + "/quillmore.resources/Info.plist");
  // A resource that does not exist gives an empty string, not the path it would have had.
  EXPECT_EQ(platform::bundle::resource_path("absent", "plist"), "");
  EXPECT_EQ(platform::bundle::info_string("CFBundleName"), "quillmore");
  // The fallback to "" makes a missing version fail just as an empty one does.
  EXPECT_FALSE(platform::bundle::info_string("CFBundleShortVersionString").value_or("").empty());
  EXPECT_EQ(platform::bundle::info_string("NoSuchKey"), std::nullopt);
}

TEST(Bundle, InfoValuesAreStringsOfAWellFormedDictionary) {
  qmtest::TempDir dir;
  platform::bundle::set_resource_dir_for_testing(dir.path());
  struct InfoCase {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // The last case is well formed and differs from the first in the length of its value, 2 << 20 or
  // 2097152 characters, so its size is what gets it refused.
  const InfoCase cases[] = {
      {"string", head + "<dict><key>K</key><string>v</string></dict></plist>", "v"},
      {"integer", head + "<dict><key>K</key><integer>3</integer></dict></plist>", std::nullopt},
      {"array at the top", head + "<array><string>K</string></array></plist>", std::nullopt},
      {"not a property list", "K = v", std::nullopt},
      {"too large", head + "<dict><key>K</key><string>" + std::string(2 << 20, 'x') + "</string></dict></plist>",
       std::nullopt},
  };
  for (const InfoCase& c : cases) {
    // The same key is asked for after every rewrite, so a value remembered from the first case
    // would fail the later ones.
    qmtest::write_file(dir.file("Info.plist"), c.content);
    EXPECT_EQ(platform::bundle::info_string("K"), c.expected) << c.name;
  }
  platform::bundle::set_resource_dir_for_testing("");
  EXPECT_EQ(platform::bundle::resource_dir(), qmtest::bin_dir() + "/quillmore.resources");
}

}  // namespace
