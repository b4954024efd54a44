#include "tool/recovery_search.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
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
    // Path in the volume and content: "" copies the image, "|" makes a pipe, "->X" a link to X
    // ("OUTSIDE" in X stands for a folder beside the volume that holds a sound image).
    std::vector<std::pair<std::string, std::string>> files;
    std::string found;                                       // empty: not a hit
    std::string real = "";  // the file found, where the volume's links lead; empty: `found`
  } cases[] = {
      {"in its folder", {{"com.apple.recovery.boot/BaseSystem.dmg", ""}}, "com.apple.recovery.boot/BaseSystem.dmg"},
      {"at the root itself", {{"BaseSystem.dmg", ""}}, ""},
      // A damaged image is passed over and the next entry tried.
      {"a damaged one beside a sound one",
       {{"a/BaseSystem.dmg", "no trailer here"}, {"b/BaseSystem.dmg", ""}}, "b/BaseSystem.dmg"},
      {"only a damaged one", {{"a/BaseSystem.dmg", "no trailer here"}}, ""},
      {"an empty volume", {}, ""},
      // Opening a pipe would wait for a writer for ever: it is a file that cannot be opened.
      {"a pipe beside a sound one", {{"a/BaseSystem.dmg", "|"}, {"b/BaseSystem.dmg", ""}}, "b/BaseSystem.dmg"},
      {"only a pipe", {{"a/BaseSystem.dmg", "|"}}, ""},
      // Links are followed as the volume's own system follows them: inside the volume only.
      {"a folder linked inside the volume", {{"private/b/BaseSystem.dmg", ""}, {"a", "->/private/b"}}, "a/BaseSystem.dmg",
       "private/b/BaseSystem.dmg"},
      {"a folder linked out of the volume", {{"a", "->OUTSIDE"}}, ""},
      {"an image linked out of the volume", {{"a/BaseSystem.dmg", "->OUTSIDE/BaseSystem.dmg"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string root = dir.file("volume");
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(dir.file("outside"));
    std::filesystem::copy_file(image, dir.file("outside/BaseSystem.dmg"));
    for (const auto& [path, content] : c.files) {
      const std::string file = root + "/" + path;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      if (content.empty()) {
        std::filesystem::copy_file(image, file);
      } else if (content == "|") {
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
      } else if (content.rfind("->", 0) == 0) {
        std::string target = content.substr(2);
        if (target.rfind("OUTSIDE", 0) == 0) target = dir.file("outside") + target.substr(7);
        std::filesystem::create_symlink(target, file);
      } else {
        qmtest::write_file(file, content);
      }
    }
    // The look into a volume of the run's own, and the bounded one into another program's,
    // answer alike.
    for (const bool bounded : {false, true}) {
      SCOPED_TRACE(bounded ? "within the bound" : "the run's own volume");
      std::string found;
      platform::UniqueDescriptor image_file;
      const auto start = std::chrono::steady_clock::now();
      const std::optional<bool> hit =
          bounded ? is_recovery_hd_within_bound(root, found, &image_file) : is_recovery_hd(root, found, &image_file);
      EXPECT_EQ(hit, std::optional<bool>(!c.found.empty()));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      if (!c.found.empty()) {
        EXPECT_EQ(found, root + "/" + c.found);
        // The file handed over is the one found.
        struct stat by_path {}, handed {};
        ASSERT_EQ(stat((root + "/" + (c.real.empty() ? c.found : c.real)).c_str(), &by_path), 0);
        ASSERT_EQ(fstat(image_file.get(), &handed), 0);
        EXPECT_EQ(handed.st_ino, by_path.st_ino);
        EXPECT_EQ(handed.st_dev, by_path.st_dev);
      } else {
        EXPECT_LT(image_file.get(), 0);
      }
    }
  }
}

}  // namespace
