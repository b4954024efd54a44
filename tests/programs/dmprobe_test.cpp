// The probe's answer from libblkid's findings and the volume itself, on image files, and the
// probe program's refusals of what is no medium.
#include "programs/dmprobe/probe_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/big_endian.h"
#include "tests/support/canned_block_prober.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

using platform::Dictionary;
using platform::Value;

// The answer for an image file, probed as the program probes a device.
Dictionary answer_for(const std::string& image, const platform::BlockProber& prober) {
  platform::BlockProbeResult probe;
  std::error_code ec;
  // The helper returns a value, so it cannot use gtest's ASSERT macros, which need a void
  // function. A failed probe or open is recorded and the rest still runs, so more than one failure
  // can show up for a single cause.
  EXPECT_TRUE(prober.probe(image, probe, ec)) << ec.message();
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Dictionary answer = dmprobe::probe_answer(fd, probe);
  close(fd);
  return answer;
}

// The flags every answer carries, all false, with `extra` entries.
Dictionary with_flags(int fstype, Dictionary extra) {
  Dictionary d = {{"fstype", fstype}, {"journaled", false}, {"embedded", false},
                  {"hLocked", false}, {"sLocked", false},   {"blessed", false}};
  // Assignment through the index replaces a default as well as adding a key: the ext3 row passes
  // journaled as true and gets that instead of false.
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// The tags are canned and the image is 4096 zero bytes, so whatever the answer says about a volume
// comes from the tags alone. The rows also fix what is left out: the FAT row has a PART_ENTRY_UUID
// but expects no genuuid, and the RAID row has a UUID but expects neither uuid nor name.
TEST(ProbeAnswer, TranslatesWhatLibblkidFound) {
  TempDir tmp;
  const std::string empty = tmp.file("empty.img");  // no volume behind the canned answers
  write_file(empty, std::string(4096, '\0'));
  const char* entry = "0b5a4e54-8e7c-4f6e-9d1a-3c2b1a0f9e8d";
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> tags;
    // Labels are expected as clean UTF-8. In "CAF\xC9\x01 1" the byte C9 does not begin a valid
    // sequence and becomes U+FFFD (EF BF BD), while the control character 01 is dropped, which
    // leaves "CAF", the replacement character and " 1". A label with nothing left, like 07 08,
    // gives no name entry at all.
    Dictionary expect;
  } cases[] = {
      {"empty partition", {{"PART_ENTRY_UUID", entry}, {"PART_ENTRY_SCHEME", "gpt"}},
       with_flags(0x8000, {{"genuuid", entry}})},
      {"whole disk with a partition table", {{"PTTYPE", "gpt"}, {"PTUUID", "c0ffee00-0000-4000-8000-000000000001"}},
       with_flags(0x8000, {{"genuuid", "c0ffee00-0000-4000-8000-000000000001"}})},
      {"nothing at all", {}, with_flags(0x8000, {})},
      {"FAT with its serial number",
       {{"TYPE", "vfat"}, {"USAGE", "filesystem"}, {"LABEL", "CARD"}, {"UUID", "1A2B-3C4D"}, {"PART_ENTRY_UUID", entry}},
       with_flags(10, {{"name", "CARD"}, {"uuid", "1A2B-3C4D"}})},
      {"exFAT", {{"TYPE", "exfat"}, {"USAGE", "filesystem"}}, with_flags(13, {})},
      {"ext3 whose superblock cannot be read", {{"TYPE", "ext3"}, {"USAGE", "filesystem"}},
       with_flags(1, {{"journaled", true}})},
      {"ext4 whose superblock cannot be read", {{"TYPE", "ext4"}, {"USAGE", "filesystem"}}, with_flags(1, {})},
      {"ext2", {{"TYPE", "ext2"}, {"USAGE", "filesystem"}}, with_flags(0, {})},
      {"a Linux file system without counterpart", {{"TYPE", "xfs"}, {"USAGE", "filesystem"}, {"LABEL", "data"}},
       with_flags(0x7fff, {{"name", "data"}})},
      {"RAID member", {{"TYPE", "linux_raid_member"}, {"USAGE", "raid"}, {"UUID", entry}}, with_flags(0x8000, {})},
      {"HFS+ whose header cannot be read", {{"TYPE", "hfsplus"}, {"USAGE", "filesystem"}, {"LABEL", "Mac"}},
       with_flags(3, {{"name", "Mac"}})},
      {"HFS", {{"TYPE", "hfs"}, {"USAGE", "filesystem"}}, with_flags(2, {})},
      {"label in a code page, with a control character",
       {{"TYPE", "vfat"}, {"USAGE", "filesystem"}, {"LABEL", "CAF\xC9\x01 1"}}, with_flags(10, {{"name", "CAF\xEF\xBF\xBD 1"}})},
      {"label of control characters only", {{"TYPE", "vfat"}, {"USAGE", "filesystem"}, {"LABEL", "\x07\x08"}},
       with_flags(10, {})},
  };
  for (const auto& c : cases) {
    CannedBlockProber prober;
    prober.set(empty, c.tags);
    const Dictionary answer = answer_for(empty, prober);
    // The whole dictionaries are compared, so a key too many fails a row just as a missing or
    // wrong one does.
    EXPECT_EQ(answer, c.expect) << c.what << ": " << platform::describe(Value(answer));
  }
}

// Here the volumes are real, so details that the tags do not give have to be read from the image.
// Every row writes to the same image path, and each make must replace the volume of the row before
// it.
TEST(ProbeAnswer, ReadsHfsVolumesAndExtJournalsThemselves) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir tmp;
  const std::string image = tmp.file("volume.img");
  auto hfs = [&](bool case_sensitive, bool journaled) {
    // The two flags are captured by copy because they are parameters of the outer lambda, which
    // has returned long before make is called. The image path outlives the table and can stay a
    // reference.
    return [&, case_sensitive, journaled] {
      hfsplus::FormatOptions o;
      o.target = image;
      o.size = 12 << 20;
      o.block_size = 1024;
      o.case_sensitive = case_sensitive;
      o.journaled = journaled;
      o.volume_name = "Probe Me";
      hfsplus::FormatReport report;
      std::string error;
      EXPECT_TRUE(hfsplus::format_volume(o, report, error)) << error;
    };
  };
  auto ext = [&](const char* features) {
    return [&, features] {
      make_sparse_file(image, 12 << 20);
      // Without a size argument mkfs.ext4 fills the file it is given, so the sparse file must
      // exist at its full 12 MiB first. -F makes it accept a regular file, and a caret before a
      // feature name switches that feature off.
      CommandResult r = run({"mkfs.ext4", "-q", "-F", "-L", "ext label", "-O", features, image});
      EXPECT_EQ(r.status, 0) << r.err;
    };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    // Plain and journaled HFS+ have types of their own, 3 and 4, but HFSX is 5 either way, so only
    // the journaled flag tells its two rows apart.
    int fstype;
    bool journaled;
  } cases[] = {
      {"HFS+", hfs(false, false), 3, false},
      {"journaled HFS+", hfs(false, true), 4, true},
      {"HFSX", hfs(true, false), 5, false},
      {"journaled HFSX", hfs(true, true), 5, true},
      {"ext4", ext("has_journal"), 1, true},
      {"ext4 without journal", ext("^has_journal"), 1, false},
  };
  const platform::BlkidProber blkid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked for only at the ext rows, which stand last, so the HFS rows run before mkfs.ext4 is
    // needed.
    if (std::string(c.what).rfind("ext", 0) == 0) QM_REQUIRE_PROGRAM("mkfs.ext4");
    c.make();
    const Dictionary answer = answer_for(image, blkid);
    auto oracle = blkid_probe(image);
    EXPECT_EQ(answer.at("fstype"), Value(c.fstype));
    EXPECT_EQ(answer.at("journaled"), Value(c.journaled));
    EXPECT_EQ(answer.at("uuid"), Value(oracle["UUID"]));
    EXPECT_EQ(answer.at("name"), Value(oracle["LABEL"]));
    // A volume is identified by its own uuid; genuuid is expected only where no file system was
    // found.
    EXPECT_FALSE(answer.count("genuuid"));
    // Types 3 to 5 are the HFS+ family, whose volume header lies 1024 bytes into the volume. Its
    // big-endian block size, total blocks and free blocks are at offsets 40, 44 and 48.
    if (c.fstype >= 3) {
      const std::string header = read_range(image, 1024, 512);
      EXPECT_EQ(answer.at("fsBlockSize"), Value(be32(header, 40)));
      EXPECT_EQ(answer.at("fsBlockCount"), Value(be32(header, 44)));
      EXPECT_EQ(answer.at("fsFreeBlockCount"), Value(be32(header, 48)));
    } else {
      EXPECT_FALSE(answer.count("fsBlockSize"));
    }
  }
}

// Status 2 is for arguments refused as such: a wrong count, a path, an empty name or "..". Status
// 3 is for a plain device name behind which there is no medium, such as null or a name that does
// not exist.
TEST(DmprobeProgram, IsAResourceOfTheToolAndRefusesWhatIsNoMedium) {
  const std::string dmprobe = platform::bundle::resource_path("dmprobe", "");
  ASSERT_FALSE(dmprobe.empty()) << "dmprobe is not in " << platform::bundle::resource_dir();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {"no argument", {}, 2},
      {"two arguments", {"sda", "sdb"}, 2},
      {"a device path", {"/dev/loop0"}, 2},
      {"an empty name", {""}, 2},
      {"the parent folder", {".."}, 2},
      {"a character device", {"null"}, 3},
      {"a missing device", {"no-such-disk"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {dmprobe};
    // An empty list adds nothing, while the list holding "" passes one empty argument, so the two
    // rows test different refusals.
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    // Standard output stays empty on a refusal, so nothing there can be taken for an answer; the
    // reason goes to standard error.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_NE(r.err, "") << c.what;
  }
}

}  // namespace
}  // namespace qmtest
