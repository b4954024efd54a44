// The maker's volumes, known by the marker files at their roots.
#include "media/extensions/volume_markers.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(VolumeMarkers, MarkersAtTheVolumeRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> made;  // files, folders ending in "/", dangling links ending in "@"
    // True needs both the marker and an entry at System/Library/CoreServices. A file there is
    // enough, but the parent folder alone is not.
    bool recovery;
    bool app_distribution;
    bool backup;
  };
  const Case cases[] = {
      {"a plain volume", {"System/Library/CoreServices/"}, false, false, false},
      {"the recovery marker with the system folder", {".com.korvanelabs.recoverydisk", "System/Library/CoreServices/"},
       true, false, false},
      {"the recovery marker without the system folder", {".com.korvanelabs.recoverydisk", "System/Library/"}, false,
       false, false},
      {"the system folder as a file", {".com.korvanelabs.recoverydisk", "System/Library/CoreServices"}, true, false,
       false},
      {"a distribution disk", {".com.korvanelabs.appdist"}, false, true, false},
      {"a backup and recovery volume",
       {".com.korvanelabs.backup", ".com.korvanelabs.recoverydisk", "System/Library/CoreServices/"}, true, false, true},
      {"a marker that is a dangling link", {".com.korvanelabs.backup@"}, false, false, true},
      {"a marker one folder down", {"inner/.com.korvanelabs.backup"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir volume;
    for (const std::string& entry : c.made) {
      // The path still carries the ending of the entry: mkdir accepts the "/", but the "@" has to
      // be cut off before the link is made.
      const std::string path = volume.file(entry);
      if (entry.back() == '/') {
        qmtest::check_output({"mkdir", "-p", path});
      } else if (entry.back() == '@') {
        // A marker counts by its name alone, so a link that leads nowhere is enough. No parent
        // folder is made here, so such links have to sit at the root.
        ASSERT_EQ(symlink("nowhere", path.substr(0, path.size() - 1).c_str()), 0);
      } else {
        // Makes the folders above the file first: for "inner/.com.korvanelabs.backup" that is
        // "inner".
        qmtest::check_output({"mkdir", "-p", path.substr(0, path.rfind('/'))});
        qmtest::write_file(path, "");
      }
    }
    EXPECT_EQ(KV::is_korvane_recovery_volume_at_mounted_path(volume.path()), c.recovery);
    EXPECT_EQ(KV::volume_carries_marker(volume.path(), KV::KVAppDistributionMarker), c.app_distribution);
    // The three answers are independent: one volume can be both recovery and backup.
    EXPECT_EQ(KV::volume_carries_marker(volume.path(), KV::KVBackupMarker), c.backup);
  }
}

// An empty path stands for a medium that is not mounted. Joined to a marker name with a slash it
// would point at the root of the running system, so it has to answer false.
TEST(VolumeMarkers, AnUnmountedMediumCarriesNone) {
  EXPECT_FALSE(KV::volume_carries_marker("", KV::KVBackupMarker));
  EXPECT_FALSE(KV::is_korvane_recovery_volume_at_mounted_path(""));
}

}  // namespace
