// The command-line fronts make-udif and make-test-data, judged by 7zz and dmg2img.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udif_oracles.h"

namespace qmtest {
namespace {

using ::testing::HasSubstr;

// Every case starts from the same 3 MiB raw disk, generated with seed 7 into a temporary folder,
// and compares what other readers extract from an image with it.
class MakeUdif : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_PROGRAM("7zz");
    QM_REQUIRE_PROGRAM("dmg2img");
    raw_ = dir_.file("disk.raw");
    check_output({bin_dir() + "/make-test-data", "--seed", "7", "3M", raw_});
  }

  // Returns the result without checking the status, so a case can also expect a refusal.
  CommandResult make_udif(std::vector<std::string> args) {
    args.insert(args.begin(), bin_dir() + "/make-udif");
    return run(args);
  }

  TempDir dir_;
  std::string raw_;
};

TEST_F(MakeUdif, WritesAnImageThatBothReadersDecodeToTheRawDisk) {
  std::string image = dir_.file("out.dmg");
  CommandResult r = make_udif({"--types", "bzip2,zlib,raw", "--zero", "ignored", "--chunk-sectors", "256", raw_, image});
  ASSERT_EQ(r.status, 0) << r.err;
  // 3 MiB is 3145728 bytes, or 6144 sectors of 512; with no --table given, one table covers them
  // all.
  EXPECT_THAT(r.out, HasSubstr("6144 sectors, 1 tables"));
  EXPECT_THAT(r.out, HasSubstr("bzip2"));
  std::string disk = read_file(raw_);
  EXPECT_TRUE(seven_zip_check(image).ok);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(seven_zip_disk(image).bytes == disk);
  EXPECT_TRUE(dmg2img_disk(image, dir_.path()).bytes == disk);
}

// Size and seed must match those SetUp passes to make-test-data, or the bytes would differ.
TEST_F(MakeUdif, GeneratesTheSameDataAsMakeTestDataForTheSameSeed) {
  std::string image = dir_.file("generated.dmg");
  CommandResult r = make_udif({"-q", "--generate", "3M", "--seed", "7", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(seven_zip_disk(image).bytes == read_file(raw_));
}

// A table is given as start:count in sectors, so 0:100 and 200:300 leave sectors 100 to 199 in
// neither.
TEST_F(MakeUdif, ExplicitTablesWithRelativeOffsetsLeaveGapsOut) {
  std::string image = dir_.file("tables.dmg");
  CommandResult r =
      make_udif({"-q", "--relative-offsets", "--table", "0:100:first (Apple_HFS : 0)", "--table", "200:300", raw_, image});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string disk = read_file(raw_);
  OracleResult second = seven_zip_table(image, 1);
  EXPECT_TRUE(second.ok) << second.messages;
  // Table 1 starts at byte 102400 of the raw disk and holds 153600 bytes.
  EXPECT_TRUE(second.bytes == disk.substr(200 * 512, 300 * 512));
  EXPECT_TRUE(seven_zip_table(image, 0).bytes == disk.substr(0, 100 * 512));
}

// Status 2 stands for a command line that is refused, status 1 for input that cannot be opened or
// has no partition map.
TEST_F(MakeUdif, RefusesBadArgumentsAndReportsUnreadableInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--types", "zlib,nope", "a", "b"}, 2, "unknown chunk type"},
      {{"--zero", "sometimes", "a", "b"}, 2, "--zero takes"},
      {{"--table", "12", "a", "b"}, 2, "bad --table"},
      {{"only-one-operand"}, 2, "expected RAW and OUT"},
      {{"/nonexistent/disk.raw", "/nonexistent/out.dmg"}, 1, "cannot open /nonexistent/disk.raw"},
      {{"--tables", "partitions"}, 1, "no GPT, APM or MBR"},
  };
  for (Case& c : cases) {
    // This case lists only its option, so the raw disk and an output path are added before the
    // run.
    if (c.args.size() == 2 && c.args[0] == "--tables") c.args.insert(c.args.end(), {raw_, dir_.file("x.dmg")});
    CommandResult r = make_udif(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace qmtest
