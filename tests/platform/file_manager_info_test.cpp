// The file-manager information attribute and the hidden flag made from it.
#include "platform/sys/file_manager_info.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/sys/file_flags.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sys = platform::sys;

constexpr const char* kName = "user.com.apple.FinderInfo";

// 32 bytes with the given flags word at byte 8, as setfattr's hex value.
std::string hex_value(const char* flags) {
  // Sixteen digits make the 8 bytes before the flags, four the flags word, and 44 the remaining 22
  // bytes: 8 + 2 + 22 = 32. The flags must therefore be given as exactly four digits.
  return std::string("0x0000000000000000") + flags + std::string(44, '0');
}

// The name is asked for by path because it depends on the file system holding the object; the
// other tests here use kName directly and rely on this result.
TEST(FileManagerInfo, AttributeNameFollowsTheFileSystem) {
  qmtest::TempDir dir;  // not hfsplus on this machine
  EXPECT_EQ(sys::file_manager_info_attribute(dir.path().c_str()), kName);
}

// An outside program writes the attribute, so a mistake in byte order shared by the project's own
// reader and writer cannot go unnoticed.
TEST(FileManagerInfo, ReadsWhatSetfattrWrote) {
  QM_REQUIRE_PROGRAM("setfattr");
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    // The digits are in stored order, high byte first: "6100" is byte 0x61 followed by 0x00.
    const char* flags;  // hex, or null for no attribute
    bool hidden;
  };
  const Case cases[] = {
      {"invisible", "4000", true},
      {"invisible with others", "6100", true},
      {"other flags only", "2100", false},
      {"no attribute", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file(c.name);
    qmtest::write_file(file, "x");
    if (c.flags) qmtest::check_output({"setfattr", "-n", kName, "-v", hex_value(c.flags), file});
    sys::file_manager_info info;
    std::error_code ec;
    // A missing attribute returns false with ec clear, so callers must look at ec to tell absence
    // from failure.
    EXPECT_EQ(sys::read_file_manager_info(file.c_str(), info, ec), c.flags != nullptr);
    EXPECT_FALSE(ec);
    if (c.flags) {
      EXPECT_EQ(sys::file_manager_flags(info), std::stoul(c.flags, nullptr, 16));
    }
    uint32_t flags = sys::file_flags(file.c_str(), ec);
    EXPECT_FALSE(ec);
    // Only bit 0x4000 hides a file: 0x6100 contains it, 0x2100 does not.
    EXPECT_EQ((flags & sys::file_flag_hidden) != 0, c.hidden);
  }
}

// The reader always yields 32 bytes, while the optional last argument reports the length actually
// stored, so a caller can still notice an odd value.
TEST(FileManagerInfo, OddLengthsAreCutOrPadded) {
  QM_REQUIRE_PROGRAM("setfattr");
  qmtest::TempDir dir;
  std::string file = dir.file("f");
  qmtest::write_file(file, "x");
  sys::file_manager_info info;
  std::error_code ec;
  // Ten bytes: the flags word is there, the rest reads as zeros.
  qmtest::check_output({"setfattr", "-n", kName, "-v", "0x00000000000000004000", file});
  size_t stored = 0;
  ASSERT_TRUE(sys::read_file_manager_info(file.c_str(), info, ec, &stored));
  EXPECT_EQ(sys::file_manager_flags(info), 0x4000);
  // The last byte lies far beyond the ten stored ones, so it shows that the tail was filled.
  EXPECT_EQ(info[31], 0);
  EXPECT_EQ(stored, 10u);
  // Forty bytes: the first 32 count.
  qmtest::check_output({"setfattr", "-n", kName, "-v", hex_value("4000") + "1111111111111111", file});
  ASSERT_TRUE(sys::read_file_manager_info(file.c_str(), info, ec, &stored));
  EXPECT_EQ(sys::file_manager_flags(info), 0x4000);
  // The 16 extra digits add 8 bytes to the 32, and the reported length is not capped at what was
  // returned.
  EXPECT_EQ(stored, 40u);
}

// The reverse check: the project writes and an outside program reads, this time on a folder
// instead of a file.
TEST(FileManagerInfo, WrittenValueReadsBackThroughGetfattr) {
  QM_REQUIRE_PROGRAM("getfattr");
  qmtest::TempDir dir;
  std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Zeroed explicitly, since the comparison with hex_value expects zeros everywhere outside the
  // flags word.
  sys::file_manager_info info{};
  // 0x4000 | 0x0001 gives 0x4001, the "4001" looked for in the output.
  sys::set_file_manager_flags(info, sys::file_manager_flag_invisible | 0x0001);
  std::error_code ec;
  ASSERT_TRUE(sys::write_file_manager_info(folder.c_str(), info, ec)) << ec.message();
  std::string out = qmtest::check_output({"getfattr", "--absolute-names", "-e", "hex", "-n", kName, folder});
  // The trailing newline makes the match cover the whole value, so one longer than 32 bytes would
  // fail.
  EXPECT_NE(out.find(std::string(kName) + "=" + hex_value("4001") + "\n"), std::string::npos) << out;
  EXPECT_TRUE(sys::file_flags(folder.c_str(), ec) & sys::file_flag_hidden);
}

TEST(FileManagerInfo, LinksAndMissingObjects) {
  qmtest::TempDir dir;
  std::string link = dir.file("link");
  // The target does not exist, so a function that followed the link would report ENOENT; a clear
  // ec shows that the link itself was examined.
  ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
  sys::file_manager_info info;
  std::error_code ec;
  // A link carries no such attribute: no value, no error.
  EXPECT_FALSE(sys::read_file_manager_info(link.c_str(), info, ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(sys::file_flags(link.c_str(), ec), 0u);
  EXPECT_FALSE(ec);

  std::string missing = dir.file("missing");
  EXPECT_FALSE(sys::read_file_manager_info(missing.c_str(), info, ec));
  EXPECT_EQ(ec.value(), ENOENT);
  // The flags are 0 for the link as well, so only ec tells a missing object from one without
  // flags.
  EXPECT_EQ(sys::file_flags(missing.c_str(), ec), 0u);
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
