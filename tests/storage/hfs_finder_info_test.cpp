// File-manager information written into catalog records in place, checked by an independent
// reader (fshfsinfo shows the "date added" kept in the extended part of that information) and by
// the HFS+ checker.
#include "storage/hfs_finder_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_fixtures.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// The information with the custom-icon flag and `added` (Unix time) as the date the item was
// added, which readers take from bytes 20 to 23.
HFSFinderInfo info_added_at(uint32_t added) {
  HFSFinderInfo info{};
  info[8] = 0x04;
  info[20] = static_cast<uint8_t>(added >> 24);
  info[21] = static_cast<uint8_t>(added >> 16);
  info[22] = static_cast<uint8_t>(added >> 8);
  info[23] = static_cast<uint8_t>(added);
  return info;
}

// One field of fshfsinfo's description of an entry ("-E ID" or "-F PATH").
std::string fshfsinfo_field(const std::string& image, const std::vector<std::string>& which, const std::string& field) {
  std::vector<std::string> argv = {"fshfsinfo"};
  argv.insert(argv.end(), which.begin(), which.end());
  argv.push_back(image);
  std::string out = check_output(argv);
  size_t at = out.find("\t" + field);
  if (at == std::string::npos) return std::string();
  at = out.find(": ", at);
  return out.substr(at + 2, out.find('\n', at) - at - 2);
}

TEST(HfsFinderInfo, WritesTheRecordsOfTheGivenItemsOnly) {
  QM_REQUIRE_PROGRAM("fshfsinfo");
  TempDir dir;
  make_sample_tree(dir.file("src"), 20, 40);  // a catalog of several leaves
  hfsplus::FormatOptions format;
  format.target = dir.file("volume.img");
  format.size = 32 << 20;
  format.source = dir.file("src");
  hfsplus::FormatReport report;
  std::string error;
  ASSERT_TRUE(hfsplus::format_volume(format, report, error)) << error;
  ASSERT_GE(report.catalog_depth, 2u);

  const std::string early = "/Folder 0/file-0.dat", late = "/Folder 19/file-39.dat", untouched = "/Folder 7";
  auto id_of = [&](const std::string& path) {
    return static_cast<uint32_t>(std::stoul(fshfsinfo_field(format.target, {"-F", path}, "Identifier")));
  };
  const uint32_t early_id = id_of(early), late_id = id_of(late);
  const std::string untouched_added = fshfsinfo_field(format.target, {"-F", untouched}, "Added time");
  ASSERT_FALSE(untouched_added.empty());
  {
    OpenCatalog catalog(format.target);
    ASSERT_EQ(catalog.result(), 0);
    EXPECT_EQ(hfs_setFinderInfo(catalog.get(), {{2, info_added_at(1234567890)},
                                                {early_id, info_added_at(1300000000)},
                                                {late_id, info_added_at(1400000000)}}),
              0);
    // An ID without a record is reported; the others are written all the same.
    EXPECT_EQ(hfs_setFinderInfo(catalog.get(), {{early_id, info_added_at(1300000001)}, {0x7FFFFFF0, {}}}), ENOENT);
  }
  EXPECT_EQ(fshfsinfo_field(format.target, {"-E", "2"}, "Added time"), "Feb 13, 2009 23:31:30 UTC");
  EXPECT_EQ(fshfsinfo_field(format.target, {"-F", early}, "Added time"), "Mar 13, 2011 07:06:41 UTC");
  EXPECT_EQ(fshfsinfo_field(format.target, {"-F", late}, "Added time"), "May 13, 2014 16:53:20 UTC");
  EXPECT_EQ(fshfsinfo_field(format.target, {"-F", untouched}, "Added time"), untouched_added);
  std::vector<HfsProblem> problems = check_hfsplus(format.target);
  EXPECT_TRUE(problems.empty()) << describe(problems);
}

}  // namespace
}  // namespace qmtest
