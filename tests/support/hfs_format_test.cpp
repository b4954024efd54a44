// The formatter against the independent readers: blkid (label, identifier), fshfsinfo (name and
// hierarchy), 7zz (listing, contents, header counts) and our own checker.
#include "programs/hfsplus_format/hfsplus_format.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/big_endian.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

using hfsplus::FormatOptions;
using hfsplus::FormatReport;

// Works on the C string, so text after an embedded NUL would be dropped. The form function returns
// a malloc'd buffer that is freed here, or null for invalid UTF-8, in which case the input comes
// back unchanged and a comparison can still show it.
std::string normalized(const std::string& s, utf8proc_uint8_t* (*form)(const utf8proc_uint8_t*)) {
  utf8proc_uint8_t* out = form(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (!out) return s;
  std::string r(reinterpret_cast<char*>(out));
  free(out);
  return r;
}
// Volume names are stored decomposed while the fixtures use composed literals, so both sides of a
// path comparison go through this: "e" plus U+0301 becomes the single U+00E9.
std::string nfc(const std::string& s) { return normalized(s, utf8proc_NFC); }
// Used for paths handed to 7zz, which have to match the decomposed names in the volume.
std::string nfd(const std::string& s) { return normalized(s, utf8proc_NFD); }

// The expectation is non-fatal: after a refused format the test goes on with whatever the report
// then holds, and the error text is in the log.
FormatReport format_ok(const FormatOptions& o) {
  FormatReport report;
  std::string error;
  EXPECT_TRUE(hfsplus::format_volume(o, report, error)) << error;
  return report;
}

// Paths that 7zz lists below the volume's root folder (which it names after the volume).
std::set<std::string> seven_zip_paths(const std::string& image, std::string* listing = nullptr) {
  SevenZipListing l = sevenzip_list(image);
  EXPECT_EQ(l.status, 0) << l.output;
  if (listing) *listing = l.output;
  std::set<std::string> paths;
  // The kind of each entry is dropped; what remains is a set of composed paths that can be
  // compared with the host tree.
  for (const auto& [path, kind] : l.tree) paths.insert(nfc(path));
  return paths;
}

// Reads the hierarchy as one path per line. Lines that do not start with a slash are skipped, as
// is the bare "/" of the root, and the leading slash is cut: "/Folder 0/file-1.dat" becomes
// "Folder 0/file-1.dat", the form used in SampleTree.
std::set<std::string> fshfsinfo_paths(const std::string& image) {
  CommandResult r = run({"fshfsinfo", "-H", image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> paths;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 1 && line[0] == '/') paths.insert(nfc(line.substr(1)));
  return paths;
}

// The paths in only one of the two sets, for a readable failure.
std::string difference(const std::set<std::string>& got, const std::set<std::string>& want) {
  // Both directions are checked, so an empty result means the sets are equal. Tests compare it
  // with "" and a failure then prints just the paths that differ.
  std::string out;
  for (const auto& p : got)
    if (!want.count(p)) out += "unexpected: " + p + "\n";
  for (const auto& p : want)
    if (!got.count(p)) out += "missing: " + p + "\n";
  return out;
}

// One row of the parameter table below. The text in what serves twice, in the volume name and,
// with underscores for spaces, in the test's name, so it must be unique among the rows.
struct Layout {
  const char* what;
  uint32_t block_size;
  bool journaled;
  uint32_t catalog_node_size;
  bool attributes;
  unsigned allocation_extents;
  uint64_t size;
};

class FormatLayouts : public ::testing::TestWithParam<Layout> {};

// Formats one layout and then lets each reader judge the result on its own, so that a mistake
// shared by the formatter and our checker can still be caught by an outside tool.
TEST_P(FormatLayouts, MakesAVolumeThatEveryReaderAccepts) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_PROGRAM("fshfsinfo");
  const Layout& l = GetParam();
  TempDir tmp;
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = l.size;
  o.block_size = l.block_size;
  o.journaled = l.journaled;
  o.catalog_node_size = l.catalog_node_size;
  o.attributes_file = l.attributes;
  o.allocation_extents = l.allocation_extents;
  // With 4096-byte blocks a 64 MiB volume has 16384 blocks, whose bitmap of 2048 bytes fits in one
  // block and cannot be split. Room for 1 GiB means 262144 bits, or 32768 bytes, which is 8
  // blocks: one for each of the 8 extents asked for.
  if (l.allocation_extents > 1) o.bitmap_capacity = 1ull << 30;  // enough bitmap blocks to split
  o.volume_name = std::string("Vol ") + l.what;
  FormatReport report = format_ok(o);
  EXPECT_EQ(file_size(o.target), l.size);
  // The division rounds down. In the odd-size row the file is 40 MiB plus 1536 bytes, so it holds
  // 10240 whole blocks of 4096 and the remaining 1536 bytes belong to no block, though the file
  // keeps them.
  EXPECT_EQ(report.total_blocks, l.size / l.block_size);

  auto problems = check_hfsplus(o.target);
  EXPECT_TRUE(problems.empty()) << describe(problems);

  // Both header copies, byte for byte, at 1024 from either end.
  std::string primary = read_range(o.target, 1024, 512);
  ASSERT_EQ(primary.size(), 512u);
  // The second copy is placed from the end in bytes, not from the last whole block, which matters
  // in the odd-size row where the two differ.
  EXPECT_EQ(read_range(o.target, l.size - 1024, 512), primary);
  EXPECT_EQ(primary.substr(0, 2), "H+");
  // Offset 4 holds the volume attributes, whose bit 13 marks a journaled volume; offset 40 holds
  // the block size. Header fields are big-endian.
  EXPECT_EQ((be32(primary, 4) >> 13) & 1, l.journaled ? 1u : 0u);
  EXPECT_EQ(be32(primary, 40), l.block_size);

  EXPECT_EQ(blkid_probe(o.target)["TYPE"], "hfsplus");
  EXPECT_EQ(blkid_probe(o.target)["LABEL"], o.volume_name);
  std::string listing;
  std::set<std::string> paths = seven_zip_paths(o.target, &listing);
  EXPECT_EQ(listing.find("Headers Error"), std::string::npos) << listing;
  // The journal is an ordinary catalog file, so 7zz lists it; its presence has to follow the
  // option in both directions.
  EXPECT_EQ(paths.count(".journal"), l.journaled ? 1u : 0u);
  CommandResult info = run({"fshfsinfo", o.target});
  if (l.attributes) {
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Name\t\t\t\t: " + o.volume_name), std::string::npos) << info.out;
  } else {
    // This branch pins down the reader's behaviour: a fshfsinfo that accepted such a volume would
    // fail the test although the volume is the same.
    EXPECT_NE(info.status, 0) << "fshfsinfo is known to refuse volumes without an attributes file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatLayouts,
    ::testing::Values(Layout{"512", 512, false, 4096, true, 1, 16 << 20},
                      Layout{"1024 journaled", 1024, true, 8192, true, 1, 24 << 20},
                      Layout{"2048 no attributes", 2048, false, 8192, false, 1, 20 << 20},
                      Layout{"4096 journaled split bitmap", 4096, true, 4096, true, 8, 64 << 20},
                      Layout{"4096 odd size", 4096, false, 0, true, 3, (40 << 20) + 3 * 512}),
    [](const auto& info) {
      // Test names may hold letters, digits and underscores, so "4096 odd size" becomes
      // "4096_odd_size". A row whose text has other punctuation needs more replacing here.
      std::string n = info.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST(Format, FillsTheVolumeFromAHostTreeWithAMultiLevelCatalog) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("fshfsinfo");
  TempDir tmp;
  const std::string src = tmp.file("src");
  // This gives 2100 generated files and 8 fixed ones, 34 folders and 1 link. Each of these 2143
  // items needs a catalog record and a thread record, so about 4300 records force the tree to
  // grow.
  SampleTree tree = make_sample_tree(src, 30, 70);
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = 48 << 20;
  o.block_size = 2048;
  o.catalog_node_size = 4096;
  o.journaled = true;
  o.source = src;
  o.volume_name = "Récupération";
  FormatReport report = format_ok(o);
  // Depth counts the leaf level too, so 3 stands for leaves under two index levels.
  EXPECT_GE(report.catalog_depth, 3u) << "4000 records in 4 KiB nodes need two index levels";
  // Links count as files, and the 2 extra are .journal and .journal_info_block: 2108 + 1 + 2 =
  // 2111. The root folder is not in the folder count.
  EXPECT_EQ(report.files, tree.files.size() + tree.links.size() + 2);
  EXPECT_EQ(report.folders, tree.folders.size());

  auto problems = check_hfsplus(o.target);
  EXPECT_TRUE(problems.empty()) << describe(problems);

  std::set<std::string> want;
  for (const auto* list : {&tree.folders, &tree.files, &tree.links})
    for (const auto& p : *list) want.insert(nfc(p));
  // This comparison has to come before want is changed below, because fshfsinfo shows the name
  // with its ':' while 7zz does not. The two journal files are taken out since the host tree has
  // no such items.
  std::set<std::string> hierarchy = fshfsinfo_paths(o.target);
  hierarchy.erase(".journal");
  hierarchy.erase(".journal_info_block");
  EXPECT_EQ(difference(hierarchy, want), "");
  // HFS+ keeps a POSIX ':' as '/'; 7zz shows that '/' as '_'.
  want.erase("colon:in name");
  want.insert("colon_in name");
  std::string listing;
  std::set<std::string> listed = seven_zip_paths(o.target, &listing);
  EXPECT_EQ(listing.find("Headers Error"), std::string::npos);
  listed.erase(".journal");
  listed.erase(".journal_info_block");
  EXPECT_EQ(difference(listed, want), "");
  CommandResult info = run({"fshfsinfo", o.target});
  EXPECT_NE(nfc(info.out).find("Récupération"), std::string::npos) << info.out;

  // Contents and the link target, read back by 7zz.
  for (const std::string& rel : {tree.files.front(), tree.files.back(), std::string("Données système/日本語のファイル")}) {
    // With -so the content goes to standard output, and each fixture file contains its own
    // relative path, so the output must equal rel. 7zz wants the path to begin with the volume
    // name and to be decomposed as stored. The samples are the first and last file added and one
    // with a non-ASCII name.
    CommandResult r = run({"7zz", "x", "-so", o.target, nfd("Récupération/" + rel)});
    EXPECT_EQ(r.out, rel) << rel;
  }
  CommandResult link = run({"fshfsinfo", "-F", "/link to rc", o.target});
  EXPECT_NE(link.out.find("Symbolic link target\t: rc.install"), std::string::npos) << link.out << link.err;
}

TEST(Format, CaseSensitiveVolumeKeepsNamesThatDifferOnlyInCase) {
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("blkid");
  TempDir tmp;
  const std::string src = tmp.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // Three of the names differ in case alone, so the host's temporary folder must itself be
  // case-sensitive or they would land in one file.
  const std::set<std::string> names = {"Read Me", "READ ME", "read me", "Zeta", "alpha"};
  for (const auto& name : names) write_file(src + "/" + name, "content of " + name);
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = 16 << 20;
  o.journaled = true;
  o.case_sensitive = true;
  o.source = src;
  o.volume_name = "Case Sensitive";
  format_ok(o);

  const std::string header = read_range(o.target, 1024, 512);
  // A case-sensitive volume has the signature HX and version 5 in place of H+.
  EXPECT_EQ(header.substr(0, 2), "HX");
  EXPECT_EQ(be16(header, 2), 5u);
  // The catalog's fork data starts at offset 272 of the header, and its first extent's start block
  // lies 16 bytes further on, after the logical size, clump size and block count. Times the block
  // size, this is the byte offset of the catalog's header node.
  const uint64_t catalog = uint64_t{be32(header, 272 + 16)} * be32(header, 40);
  // The header record follows the node's 14-byte descriptor, and its key comparison type is at
  // byte 37, so byte 51 of the node is read. 0xBC selects binary comparison; without it a reader
  // would search the tree in the wrong order.
  EXPECT_EQ(static_cast<uint8_t>(read_range(o.target, catalog + 14 + 37, 1)[0]), 0xBC) << "binary compare";
  auto problems = check_hfsplus(o.target);
  EXPECT_TRUE(problems.empty()) << describe(problems);

  EXPECT_EQ(blkid_probe(o.target)["TYPE"], "hfsplus");
  EXPECT_EQ(blkid_probe(o.target)["LABEL"], o.volume_name);
  std::string listing;
  std::set<std::string> listed = seven_zip_paths(o.target, &listing);
  EXPECT_EQ(listing.find("Headers Error"), std::string::npos) << listing;
  listed.erase(".journal");
  listed.erase(".journal_info_block");
  EXPECT_EQ(difference(listed, names), "");
  // Each file has its own content, so a reader that mixed up two names differing in case would
  // return the wrong text here.
  for (const auto& name : names) {
    CommandResult r = run({"7zz", "x", "-so", o.target, o.volume_name + "/" + name});
    EXPECT_EQ(r.out, "content of " + name) << name;
  }

  // Names that decompose to the same characters are one name to either variant.
  const std::string twins = tmp.file("twins");
  ASSERT_EQ(mkdir(twins.c_str(), 0755), 0);
  // The bytes c3 a9 are U+00E9, and 65 cc 81 are "e" with a combining accent. The host keeps two
  // files, but both names decompose to the latter form and would give the same catalog key.
  write_file(twins + "/caf\xc3\xa9", "composed");
  write_file(twins + "/cafe\xcc\x81", "decomposed");
  // Everything else in the options stays as it was for the successful format, so the names in the
  // new source are the one thing that can cause the refusal.
  o.source = twins;
  FormatReport report;
  std::string error;
  EXPECT_FALSE(hfsplus::format_volume(o, report, error));
  EXPECT_NE(error.find("case-sensitive volume"), std::string::npos) << error;
}

TEST(Format, FoldersOpenedAndBlessedAreNamedInTheHeader) {
  QM_REQUIRE_PROGRAM("fshfsinfo");
  TempDir tmp;
  const std::string src = tmp.file("src");
  make_sample_tree(src, 2, 2);
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = 16 << 20;
  o.source = src;
  o.open_folder = "Applications/Utility Tool.app";
  // The trailing slash is deliberate: the formatter has to resolve this to the same folder that is
  // looked up as "/Folder 1" below.
  o.blessed_folder = "Folder 1/";
  format_ok(o);
  // Asks fshfsinfo for a folder's catalog identifier. The label searched for is 14 characters
  // long, so the number starts at that distance, and stoul stops at the first character after the
  // digits. A missing line gives 0.
  auto identifier = [&](const std::string& path) {
    CommandResult r = run({"fshfsinfo", "-F", path, o.target});
    size_t at = r.out.find("Identifier\t\t: ");
    return at == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(r.out.substr(at + 14)));
  };
  std::string header = read_range(o.target, 1024, 512);
  // The Finder info starts at offset 80 as eight 32-bit words. Word 0 (80) and word 5 (100) both
  // name the blessed folder, and word 2 (88) the folder to open.
  EXPECT_EQ(be32(header, 88), identifier("/Applications/Utility Tool.app"));
  EXPECT_EQ(be32(header, 80), identifier("/Folder 1"));
  EXPECT_EQ(be32(header, 100), identifier("/Folder 1"));
  // A failed lookup gives 0, which would equal an unset field, so the comparison for the open
  // folder needs this check to mean anything.
  EXPECT_NE(be32(header, 88), 0u);
}

TEST(Format, IdentifierIsTheOneBlkidDerivesItsUuidFrom) {
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_PROGRAM("python3");
  TempDir tmp;
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = 8 << 20;
  o.identifier = 0x0123456789ABCDEFull;
  FormatReport report = format_ok(o);
  EXPECT_EQ(report.identifier, *o.identifier);
  // The identifier fills the last 8 of the 32 Finder info bytes, at 80 + 24 = 104, with the most
  // significant byte first.
  EXPECT_EQ(read_range(o.target, 1024 + 104, 8), std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
  // The published rule: an MD5 name-based UUID of the 8 identifier bytes in a fixed namespace.
  CommandResult want = run({"python3", "-c",
                            "import hashlib,uuid;"
                            "ns=uuid.UUID('b3e20f39-f292-11d6-97a4-00306543ecac').bytes;"
                            "print(uuid.UUID(bytes=hashlib.md5(ns+bytes.fromhex('0123456789abcdef')).digest()[:16],"
                            "version=3))"});
  // Python's print ends its output with a newline that blkid_probe's value lacks, so one is added
  // before comparing.
  EXPECT_EQ(blkid_probe(o.target)["UUID"] + "\n", want.out);

  // Without a value the formatter picks an identifier itself, and the same options run twice must
  // give two different ones.
  o.identifier.reset();
  FormatReport a = format_ok(o), b = format_ok(o);
  EXPECT_NE(a.identifier, b.identifier) << "random identifiers";
  // The halves are checked apart, so an identifier with just 32 bits filled in would be noticed.
  EXPECT_NE(a.identifier >> 32, 0u);
  EXPECT_NE(a.identifier & 0xFFFFFFFFu, 0u);
}

TEST(Format, SpareBitmapRoomIsLeftClearPastTheLastBlock) {
  TempDir tmp;
  FormatOptions o;
  o.target = tmp.file("volume.img");
  o.size = 32 << 20;
  o.block_size = 512;
  // At 512 bytes a block, 1 GiB needs 2097152 bits, that is 262144 bytes or 512 blocks of bitmap.
  // The volume itself has 65536 blocks and would do with 8192 bytes, or 16 blocks.
  o.bitmap_capacity = 1ull << 30;
  FormatReport report = format_ok(o);
  std::string header = read_range(o.target, 1024, 512);
  // The allocation file's fork data starts at offset 112: the logical size in 8 bytes, a 4-byte
  // clump size, then the block count at 112 + 12.
  const uint64_t logical = be64(header, 112);
  EXPECT_GE(logical * 8, (1ull << 30) / 512) << "room for a 1 GiB volume's bitmap";
  // The bitmap must take up whole blocks exactly, so its block count follows from its length.
  EXPECT_EQ(be32(header, 112 + 12), logical / 512);
  auto problems = check_hfsplus(o.target);
  EXPECT_TRUE(problems.empty()) << describe(problems);
  EXPECT_EQ(report.total_blocks, (32u << 20) / 512);
}

TEST(Format, WritesOnlyItsRegionOfALargerImage) {
  TempDir tmp;
  const std::string image = tmp.file("disk.img");
  // A non-zero pattern is used so that zeros written outside the region show up as well.
  const std::string pattern(1 << 20, '\xA5');
  {
    // The enclosing braces close the stream, which flushes all 40 MiB to the file before the
    // formatter opens it.
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 40; ++i) out << pattern;
  }
  FormatOptions o;
  o.target = image;
  o.offset = 3 << 20;
  o.size = 32 << 20;
  o.journaled = true;
  format_ok(o);
  EXPECT_EQ(file_size(image), 40u << 20);
  // The volume covers 3 to 35 MiB, so the 3 MiB before it and the 5 MiB after it must still hold
  // the pattern, and the file must not have changed its length.
  EXPECT_EQ(read_range(image, 0, 3 << 20), std::string(3 << 20, '\xA5'));
  EXPECT_EQ(read_range(image, 35 << 20, 5 << 20), std::string(5 << 20, '\xA5'));
  // The checker gets the same offset and size, since the image has no volume at its start.
  auto problems = check_hfsplus(image, {3 << 20, 32 << 20});
  EXPECT_TRUE(problems.empty()) << describe(problems);
}

TEST(Format, LargeSparseTargetsStaySparseAndAreQuick) {
  TempDir tmp;
  for (uint64_t gib : {1ull, 64ull}) {
    FormatOptions o;
    o.target = tmp.file(std::to_string(gib) + "g.img");
    // No size is set in the options; the file made here carries it.
    make_sparse_file(o.target, gib << 30);
    o.journaled = gib > 1;
    const auto start = std::chrono::steady_clock::now();
    format_ok(o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct stat st;
    ASSERT_EQ(stat(o.target.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's own block size is. It
    // measures what is really allocated, while st_size would give the full 1 or 64 GiB.
    const uint64_t written = static_cast<uint64_t>(st.st_blocks) * 512;
    std::printf("[ measure ] %llu GiB volume formatted in %.3f s, %llu KiB allocated\n",
                static_cast<unsigned long long>(gib), seconds, static_cast<unsigned long long>(written >> 10));
    EXPECT_LT(seconds, 10.0);
    // The limit is the same for both sizes and includes the journal of the 64 GiB volume, so
    // writing out free space would exceed it at once.
    EXPECT_LT(written, 16ull << 20) << "only the metadata is written";
    auto problems = check_hfsplus(o.target);
    EXPECT_TRUE(problems.empty()) << describe(problems);
  }
}

TEST(Format, RefusesWhatItCannotMake) {
  TempDir tmp;
  const std::string collide = tmp.file("collide");
  ASSERT_EQ(mkdir(collide.c_str(), 0755), 0);
  write_file(collide + "/Read Me", "1");
  write_file(collide + "/READ ME", "2");
  const std::string big = tmp.file("big");
  ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
  // The file is sparse and takes hardly any host space, but its length of 64 MiB is far beyond the
  // 8 MiB volume of these cases.
  make_sparse_file(big + "/huge", 64 << 20);
  const std::string bad_name = tmp.file("badname");
  ASSERT_EQ(mkdir(bad_name.c_str(), 0755), 0);
  // The byte FF cannot occur in UTF-8. The host has to accept it in a file name for this case to
  // work.
  write_file(bad_name + "/bad\xFF", "1");

  // Each case changes options that are otherwise valid and names a part of the expected message,
  // so a refusal for some other reason does not pass. Values sit close to the limits where they
  // can: 3072 is a multiple of 512 but no power of two, and 256 units is one more than a name may
  // have.
  struct Case {
    const char* what;
    std::function<void(FormatOptions&)> change;
    const char* message_part;
  } cases[] = {
      {"block size not a power of two", [](auto& o) { o.block_size = 3072; }, "block size"},
      {"block size below 512", [](auto& o) { o.block_size = 256; }, "block size"},
      {"catalog node size 2048", [](auto& o) { o.catalog_node_size = 2048; }, "node size"},
      {"nine allocation extents", [](auto& o) { o.allocation_extents = 9; }, "extents"},
      {"empty volume name", [](auto& o) { o.volume_name = ""; }, "volume name"},
      {"volume name of 256 units", [](auto& o) { o.volume_name = long_name(256); }, "volume name"},
      {"volume name of bad UTF-8", [](auto& o) { o.volume_name = "a\xC3"; }, "volume name"},
      {"names equal but for case", [&](auto& o) { o.source = collide; }, "case-insensitive"},
      {"source name of bad UTF-8", [&](auto& o) { o.source = bad_name; }, "UTF-8"},
      {"source larger than the volume", [&](auto& o) { o.source = big; }, "too small"},
      {"missing source", [&](auto& o) { o.source = tmp.file("none"); }, "not a readable folder"},
      {"missing open folder", [](auto& o) { o.open_folder = "nowhere"; }, "no folder"},
      {"volume of 64 KiB", [](auto& o) { o.size = 64 << 10; }, "too small"},
      {"size not a multiple of 512", [](auto& o) { o.size = (8 << 20) + 100; }, "multiple of 512"},
      {"target that is a folder", [&](auto& o) { o.target = tmp.path(); }, "neither"},
  };
  for (const auto& c : cases) {
    // Options are built anew for each case, so one change does not carry over into the next.
    FormatOptions o;
    o.target = tmp.file("volume.img");
    o.size = 8 << 20;
    c.change(o);
    FormatReport report;
    std::string error;
    EXPECT_FALSE(hfsplus::format_volume(o, report, error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
  }
}

TEST(Format, CommandLineFormatsAndReportsErrors) {
  QM_REQUIRE_PROGRAM("blkid");
  TempDir tmp;
  const std::string mkfs = bin_dir() + "/mkfs-hfsplus";
  const std::string image = tmp.file("cli.img");
  // 24 MiB in blocks of 1024 bytes makes the 24576 blocks expected below. The identifier's leading
  // zeros must survive both parsing and printing, which is why the full 16 digits are searched
  // for.
  CommandResult r = run({mkfs, "-n", "From CLI", "-s", "24M", "-b", "1024", "-j", "--identifier",
                         "00000000feedface", "--catalog-node-size", "4096", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("24576 blocks of 1024 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("identifier 00000000feedface, journaled"), std::string::npos) << r.out;
  EXPECT_EQ(blkid_probe(image)["LABEL"], "From CLI");
  EXPECT_EQ(file_size(image), 24u << 20);
  auto problems = check_hfsplus(image);
  EXPECT_TRUE(problems.empty()) << describe(problems);

  // No name is given here, so the output also shows the default, "untitled".
  CommandResult hfsx = run({mkfs, "--case-sensitive", "-s", "8M", tmp.file("hfsx.img")});
  ASSERT_EQ(hfsx.status, 0) << hfsx.err;
  EXPECT_NE(hfsx.out.find("HFSX volume \"untitled\""), std::string::npos) << hfsx.out;
  EXPECT_EQ(read_range(tmp.file("hfsx.img"), 1024, 2), "HX");

  // Exit status 2 stands for a command line that cannot be understood: an unknown size suffix, an
  // identifier that is not hexadecimal, or no target. Below, "64K" parses well and is refused by
  // the formatter itself, which gives status 1 and its message on standard error.
  EXPECT_EQ(run({mkfs, "-s", "12Q", image}).status, 2);
  EXPECT_EQ(run({mkfs, "--identifier", "xyz", image}).status, 2);
  EXPECT_EQ(run({mkfs}).status, 2);
  CommandResult small = run({mkfs, "-s", "64K", tmp.file("small.img")});
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("too small"), std::string::npos) << small.err;
}


}  // namespace
}  // namespace qmtest
