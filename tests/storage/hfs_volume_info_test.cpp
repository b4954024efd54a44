// What a volume says about itself, read from volumes of the project's formatter (HFS+ and HFSX,
// journaled and not) and from copies with one header or catalog field changed.
#include "storage/hfs_volume_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

struct Read {
  int result = -1;
  HFSVolumeInfo info{};
};

Read read_info(const std::string& path) {
  Read r;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  r.result = hfs_volumeInfo(fd, &r.info);
  close(fd);
  return r;
}

// Changes the volume's bytes in place.
void patch(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = read_file(path);
  change(bytes);
  write_file(path, bytes);
}

// The volume header lies at byte 1024. Its catalog fork starts 272 bytes in, and the start block
// of that fork's first extent 16 bytes further. That block times the block size at offset 40 is
// where the catalog's header node begins. The first factor is widened so that the product is
// computed in 64 bits.
uint64_t catalog_start(const std::string& bytes) {
  return uint64_t{be32(bytes, 1024 + 272 + 16)} * be32(bytes, 1024 + 40);
}

TEST(HfsVolumeInfo, ReportsTheVariantJournalBlessingAndGeometry) {
  struct Case {
    const char* what;
    bool case_sensitive, journaled;
    const char* blessed_folder;
    std::function<void(std::string&)> change;
    // hfsx and caseSensitive are separate answers, because an HFSX catalog may order names either
    // way. The byte 37 into the B-tree header record, which follows a 14-byte node descriptor,
    // decides: with 0xCF there, the volume is HFSX but not case-sensitive. If the catalog cannot
    // be read, the call still succeeds and the answer for HFSX stays case-sensitive.
    bool hfsx, caseSensitive, isJournaled, hardwareLocked, softwareLocked, blessed;
  } cases[] = {
      {"HFS+", false, false, "", {}, false, false, false, false, false, false},
      {"journaled HFS+ with a blessed folder", false, true, "System", {}, false, false, true, false, false, true},
      {"HFSX", true, false, "", {}, true, true, false, false, false, false},
      {"journaled HFSX", true, true, "", {}, true, true, true, false, false, false},
      {"HFSX ordered by folded case", true, false, "",
       [](std::string& b) { b[catalog_start(b) + 14 + 37] = static_cast<char>(0xCF); },
       true, false, false, false, false, false},
      {"HFSX whose catalog cannot be read", true, false, "",
       [](std::string& b) { put_be32(b, 1024 + 272 + 16, 0x7FFFFFFF); },  // catalog start far past the end
       true, true, false, false, false, false},
      {"software-locked", false, false, "",
       [](std::string& b) { put_be32(b, 1024 + 4, be32(b, 1024 + 4) | 0x8000); },
       false, false, false, false, true, false},
      {"hardware-locked", false, false, "",
       [](std::string& b) { put_be32(b, 1024 + 4, be32(b, 1024 + 4) | 0x80); },
       false, false, false, true, false, false},
      {"blessed through the later Finder word only", false, false, "",
       [](std::string& b) { put_be32(b, 1024 + 100, 16); },
       false, false, false, false, false, true},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = tmp.file("src");
    // The rows share one temporary folder and mkdir fails on a name that exists, so the previous
    // row's source folder has to go first.
    clear_folder(tmp.path());
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((source + "/System").c_str(), 0755), 0);
    write_file(source + "/System/kernel", "k");
    write_file(source + "/ReadMe", "r");
    hfsplus::FormatOptions o;
    o.target = tmp.file("volume.img");
    o.size = 16 << 20;
    o.block_size = 2048;
    o.case_sensitive = c.case_sensitive;
    o.journaled = c.journaled;
    o.source = source;
    o.blessed_folder = c.blessed_folder;
    // The two 32-bit halves differ, so a swapped or truncated identifier would show.
    o.identifier = 0x1122334455667788ull;
    hfsplus::FormatReport report;
    std::string error;
    ASSERT_TRUE(hfsplus::format_volume(o, report, error)) << error;
    // An empty std::function tests false, so rows without a change read the volume just as it was
    // formatted.
    if (c.change) patch(o.target, c.change);

    const Read r = read_info(o.target);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.hfsx, c.hfsx);
    EXPECT_EQ(r.info.caseSensitive, c.caseSensitive);
    EXPECT_EQ(r.info.journaled, c.isJournaled);
    EXPECT_EQ(r.info.hardwareLocked, c.hardwareLocked);
    EXPECT_EQ(r.info.softwareLocked, c.softwareLocked);
    EXPECT_EQ(r.info.blessed, c.blessed);
    EXPECT_FALSE(r.info.embedded);
    EXPECT_EQ(r.info.blockSize, 2048u);
    // No row patches the header's block counts, so they must still equal what the formatter
    // reported.
    EXPECT_EQ(r.info.totalBlocks, report.total_blocks);
    EXPECT_EQ(r.info.freeBlocks, report.free_blocks);
    EXPECT_EQ(r.info.identifier, 0x1122334455667788ull);
    // The root folder is not counted; a journal's two files at the root are.
    EXPECT_EQ(r.info.fileCount, c.journaled ? 4u : 2u);
    EXPECT_EQ(r.info.folderCount, 1u);
  }
}

TEST(HfsVolumeInfo, FindsTheVolumeInsideAWrapperAndRefusesWhatIsNoVolume) {
  TempDir tmp;
  write_file(tmp.file("wrapped.img"), wrapped_volume(true));
  Read wrapped = read_info(tmp.file("wrapped.img"));
  ASSERT_EQ(wrapped.result, 0);
  EXPECT_TRUE(wrapped.info.embedded);
  EXPECT_EQ(wrapped.info.blockSize, 4096u);

  write_file(tmp.file("hfs.img"), wrapped_volume(false));
  write_file(tmp.file("zeros.img"), std::string(1 << 16, '\0'));
  for (const char* name : {"hfs.img", "zeros.img"}) {
    Read r = read_info(tmp.file(name));
    EXPECT_EQ(r.result, EINVAL) << name;
    // A refused image must leave no geometry behind that a caller could take for a volume's.
    EXPECT_EQ(r.info.totalBlocks, 0u) << name;
  }
}

}  // namespace
}  // namespace qmtest
