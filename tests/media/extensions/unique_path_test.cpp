// Free names beside existing items.
#include "media/extensions/unique_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(UniquePath, FirstFreeNumberedName) {
  struct Case {
    const char* name;
    // An entry ending in "/" is made as a folder and one ending in "@" as a dangling link; the
    // ending is cut off the name.
    std::vector<std::string> taken;  // what is there already
    std::string expected;
  };
  const Case cases[] = {
      {"nothing there", {}, "report.txt"},
      {"the name taken", {"report.txt"}, "report.txt 1"},
      {"the name and its first number taken", {"report.txt", "report.txt 1"}, "report.txt 2"},
      {"a gap is used", {"report.txt", "report.txt 2"}, "report.txt 1"},
      {"a folder takes the name too", {"report.txt/"}, "report.txt 1"},
      {"a dangling link takes the name too", {"report.txt@"}, "report.txt 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so names taken in one do not count in the next.
    qmtest::TempDir dir;
    for (const std::string& entry : c.taken) {
      if (entry.back() == '/') {
        ASSERT_EQ(mkdir(dir.file(entry.substr(0, entry.size() - 1)).c_str(), 0755), 0);
      } else if (entry.back() == '@') {
        // The target does not exist, so a check that follows links would take the name for free.
        ASSERT_EQ(symlink("nowhere", dir.file(entry.substr(0, entry.size() - 1)).c_str()), 0);
      } else {
        qmtest::write_file(dir.file(entry), "");
      }
    }
    // The number goes after the extension and counts up from 1 to the first free name, so a gap is
    // filled.
    EXPECT_EQ(KV::make_path_unique(dir.file("report.txt")), dir.file(c.expected));
  }
}

}  // namespace
