#include "tool/recovery_search.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

// A volume root laid out in a folder: the search looks one folder below the root only.
TEST(RecoverySearch, AVolumeHoldsTheImageOneFolderBelowItsRoot) {
  const std::string image = qmtest::fixture_dir() + "/udif/gpt.dmg";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path in the volume, content ("" copies the image)
    std::string found;                                       // empty: not a hit
  } cases[] = {
      {"in its folder", {{"com.apple.recovery.boot/BaseSystem.dmg", ""}}, "com.apple.recovery.boot/BaseSystem.dmg"},
      {"at the root itself", {{"BaseSystem.dmg", ""}}, ""},
      // A damaged image is passed over and the next entry tried.
      {"a damaged one beside a sound one",
       {{"a/BaseSystem.dmg", "no trailer here"}, {"b/BaseSystem.dmg", ""}}, "b/BaseSystem.dmg"},
      {"only a damaged one", {{"a/BaseSystem.dmg", "no trailer here"}}, ""},
      {"an empty volume", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir volume;
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(volume.file(path)).parent_path());
      if (content.empty()) {
        std::filesystem::copy_file(image, volume.file(path));
      } else {
        qmtest::write_file(volume.file(path), content);
      }
    }
    std::string found;
    EXPECT_EQ(is_recovery_hd(volume.path(), found), !c.found.empty());
    if (!c.found.empty()) {
      EXPECT_EQ(found, volume.file(c.found));
    }
  }
}

}  // namespace
