// The Linux kernel's HFS+ driver (in the libguestfs appliance) against volumes of our formatter:
// it mounts non-journaled ones read-write, finds files by name in a multi-level catalog (so our
// key order is its key order), writes files that read back and leaves volumes the checker finds
// clean; it mounts journaled ones read-only unless forced. One appliance start for everything.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "programs/hfsplus_format/hfsplus_format.h"
#include "tests/support/guestfs.h"
#include "tests/support/hfs_checker.h"
#include "tests/support/hfs_fixtures.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, since a fatal assertion can't be used in a function that
// returns a value. After a failure the caller still gets a report, with whatever format_volume
// left in it.
hfsplus::FormatReport format(hfsplus::FormatOptions o) {
  hfsplus::FormatReport report;
  std::string error;
  EXPECT_TRUE(hfsplus::format_volume(o, report, error)) << error;
  return report;
}

// Ends each line with a newline, the last one too, so an empty section gives "" and differs from a
// section of one empty line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(HfsFormatKernel, MountsReadsAndWritesOurVolumes) {
  QM_REQUIRE_GUESTFS();
  TempDir tmp;
  const std::string src = tmp.file("src");
  // 30 folders of 70 files. The script asks for names at both ends of these ranges (Folder 0 and
  // 29, file-0 and file-69), so a smaller tree needs other lookups there.
  SampleTree tree = make_sample_tree(src, 30, 70);

  hfsplus::FormatOptions plain;
  plain.target = tmp.file("plain.img");
  plain.size = 64 << 20;
  plain.block_size = 512;
  plain.catalog_node_size = 4096;
  plain.source = src;
  plain.volume_name = "Plain Volume";
  // Three levels or more put an index level between the root and the leaves; a shallower catalog
  // would leave that step of the kernel's search untested.
  EXPECT_GE(format(plain).catalog_depth, 3u);

  hfsplus::FormatOptions journaled;
  journaled.target = tmp.file("journaled.img");
  journaled.size = 48 << 20;
  journaled.journaled = true;
  journaled.source = src;
  format(journaled);

  // 40 MiB in 2048-byte blocks is 20480 blocks, whose bitmap of 2560 bytes fits in two blocks, too
  // few for eight extents. A capacity of 4 GiB means 2097152 bits, or 128 blocks, which can be
  // split.
  hfsplus::FormatOptions split;
  split.target = tmp.file("split.img");
  split.size = 40 << 20;
  split.block_size = 2048;
  split.allocation_extents = 8;
  split.bitmap_capacity = 4ull << 30;
  format(split);

  // The echoed "==" lines are the marks by which guestfish_section finds each command group's
  // output, so they must match the names used below. Each volume is unmounted before the next
  // takes its place at /. The dash before touch lets the session go on after that command fails,
  // as it must on a read-only mount.
  const std::string script =
      "echo == plain lookups\n"
      "mount /dev/sda /\n"
      "cat \"/rc.install\"\n"
      "cat \"/RC.INSTALL\"\n"
      "cat \"/Données système/Ünïcödé façade.txt\"\n"
      "cat \"/Données système/日本語のファイル\"\n"
      "cat \"/Folder 0/file-0.dat\"\n"
      "cat \"/Folder 29/file-69.dat\"\n"
      "cat \"/folder 17/FILE-33.DAT\"\n"
      "cat \"/" + long_name(255) + "\"\n"
      "readlink \"/link to rc\"\n"
      "echo == plain count\n"
      "find / | wc -l\n"
      "echo == plain writes\n"
      "mkdir \"/Nouveau dossier\"\n"
      "write \"/Nouveau dossier/note.txt\" \"written by the kernel\"\n"
      "fill 0x41 300000 \"/Folder 3/big\"\n"
      "cat \"/Nouveau dossier/note.txt\"\n"
      "checksum md5 \"/Folder 3/big\"\n"
      "umount /\n"
      "echo == journaled read-only\n"
      "mount /dev/sdb /\n"
      "cat /rc.install\n"
      "-touch /refused\n"
      "umount /\n"
      "echo == journaled forced\n"
      "mount-options force /dev/sdb /\n"
      "write /forced.txt forced\n"
      "cat /forced.txt\n"
      "umount /\n"
      "echo == split bitmap\n"
      "mount /dev/sdc /\n"
      "fill 0x42 4000000 /big\n"
      "checksum md5 /big\n"
      "umount /\n"
      "echo == end\n";
  const auto start = std::chrono::steady_clock::now();
  // The order of the images gives the device names in the script: plain is /dev/sda, journaled
  // /dev/sdb and split /dev/sdc.
  CommandResult r = run_guestfish({plain.target, journaled.target, split.target}, script);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ measure ] guestfish session (one appliance start) took %.1f s\n", seconds);
  // The refused touch doesn't end the session, so a bad status means that something else failed
  // and later sections may be missing.
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The expected text of a sample file is its own path as created. A lookup in other case, such as
  // /folder 17/FILE-33.DAT, must therefore give "Folder 17/file-33.dat", which shows that the
  // right file was found. The last entry is the target of the link.
  std::vector<std::string> want_lookups = {"rc.install",
                                           "rc.install",
                                           "Données système/Ünïcödé façade.txt",
                                           "Données système/日本語のファイル",
                                           "Folder 0/file-0.dat",
                                           "Folder 29/file-69.dat",
                                           "Folder 17/file-33.dat",
                                           long_name(255),
                                           "rc.install"};
  EXPECT_EQ(guestfish_section(r.out, "== plain lookups"), want_lookups);

  // Every item of the tree (`find` leaves out the root), as the kernel walks the catalog.
  const size_t items = tree.folders.size() + tree.files.size() + tree.links.size();
  // The script counts before it writes, so the folder and files it adds later don't change the
  // number.
  EXPECT_EQ(joined(guestfish_section(r.out, "== plain count")), std::to_string(items) + "\n");
  std::vector<std::string> writes = guestfish_section(r.out, "== plain writes");
  ASSERT_EQ(writes.size(), 2u) << r.out;
  // The text is 21 characters long; whatever follows it on the line is not compared.
  EXPECT_EQ(writes[0].substr(0, 21), "written by the kernel");
  EXPECT_EQ(writes[1], "b170e9a76ca2078bc42253ff0cb679a5") << "md5 of 300000 'A'";

  std::vector<std::string> ro = guestfish_section(r.out, "== journaled read-only");
  EXPECT_EQ(joined(ro), "rc.install\n");
  // The error goes to the other stream, which is why the section above holds just the line from
  // cat.
  EXPECT_NE(r.err.find("touch: open: /refused: Read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(joined(guestfish_section(r.out, "== journaled forced")), "forced\n");
  std::vector<std::string> big = guestfish_section(r.out, "== split bitmap");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0], "23d6360f209d666e181d50ada9dc819e") << "md5 of 4000000 'B'";

  // What the kernel wrote passes our checker: bitmap, counts, threads, B-trees.
  for (const auto& image : {plain.target, journaled.target, split.target}) {
    // Runs after the session, on the same image files the kernel wrote to, including the journaled
    // one changed under the forced mount. A failed expectation doesn't stop the loop, so the other
    // images are still checked.
    auto problems = check_hfsplus(image);
    EXPECT_TRUE(problems.empty()) << image << ":\n" << describe(problems);
  }
}

}  // namespace
}  // namespace qmtest
