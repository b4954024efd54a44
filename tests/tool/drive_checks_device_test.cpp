// The clone step on drives that do not keep what is written, served by the tests' own FUSE
// server under a loop device, in the layout of a prepared drive (the destination from 32 MiB of
// 256 MiB): drives that hold less than they claim (writes past their real size wrap onto their
// start or are dropped) are refused by the probe before the copy writes a byte, and every byte
// of the drive is as it was; a drive that loses one write of the copy is refused by the
// read-back, which names the first byte it lost; a sound drive is copied and read back.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/fuse_test_drive.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/recovery_image.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"
#include "tool/clone_dmg.h"
#include "tool/volume_finishing.h"

namespace qmtest {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kClaims = 256 * kMiB;
constexpr uint64_t kDestination = 32 * kMiB;  // where the destination begins on the drive

using Past = FuseTestDriveOptions::Past;

// The recovery image of the tests, made once: a 32 MiB disk whose HFS+ partition the copy writes.
const std::string& recovery_image() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string image = dir.file("BaseSystem.dmg");
    make_recovery_image(image);
    return image;
  }();
  return path;
}

struct CloneRun {
  bool ok = false;
  std::shared_ptr<KV::Error> error;
  std::vector<double> reports;
  std::vector<std::string> lines;
};

CloneRun run_clone(const std::string& device) {
  CloneRun run;
  StepLogFile log;
  ProgressCallback progress = [&run](double percent) {
    run.reports.push_back(percent);
    return true;
  };
  run.ok = clone_dmg(log.context(), recovery_image(), device, &run.error, &progress);
  run.lines = log.lines();
  return run;
}

// The lines of the server's log that came after `before` of it.
std::vector<std::string> log_lines_since(const std::string& log, size_t before) {
  std::vector<std::string> lines;
  std::istringstream in(log.substr(before));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a line of the server's log tells of a write that landed before the destination.
bool landed_before_destination(const std::string& line) {
  unsigned long long offset = 0, length = 0, place = 0;
  return std::sscanf(line.c_str(), "landed %llu %llu at %llu", &offset, &length, &place) == 3 && place < kDestination;
}

void expect_same_bytes(const std::string& actual, const std::string& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin());
  EXPECT_TRUE(differ.first == actual.end()) << what << ": first difference at byte " << (differ.first - actual.begin());
}

struct Counterfeit {
  const char* what;
  Past past;
  uint64_t real;
  uint64_t kept;  // what the refusal names
};

class CounterfeitDrives : public testing::TestWithParam<Counterfeit> {};

TEST_P(CounterfeitDrives, AreRefusedByTheProbeBeforeTheCopyWritesAndKeepEveryByte) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  const Counterfeit& c = GetParam();
  FuseTestDrive drive({.claims = kClaims, .real = c.real, .past = c.past});
  ASSERT_TRUE(drive.ok()) << drive.error();
  lay_out_test_drive(drive);
  const std::string before = drive.kept();
  const size_t logged = drive.log().size();

  const CloneRun run = run_clone(drive.partition(3));
  EXPECT_FALSE(run.ok);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->code, 806);
  EXPECT_EQ(run.error->message.str(),
            "Invalid disk size: the drive keeps " + std::to_string(c.kept) + " of its " + std::to_string(kClaims) + " bytes.");
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[run.lines.size() - 2],
            "[E]       failed: drive keeps " + std::to_string(c.kept) + " of its " + std::to_string(kClaims) + " bytes");
  EXPECT_EQ(run.lines.back(), "[E]   failed: probe");
  EXPECT_EQ(run.reports, std::vector<double>{}) << "the copy began";
  // The probe put back what it changed, wherever its writes landed, and the copy wrote nothing.
  expect_same_bytes(drive.kept(), before, "the drive");
  const std::vector<std::string> lines = log_lines_since(drive.log(), logged);
  EXPECT_EQ(std::any_of(lines.begin(), lines.end(), landed_before_destination), c.past == Past::wraps)
      << "the probe's writes landing in the first two partitions";
}

INSTANTIATE_TEST_SUITE_P(Drives, CounterfeitDrives,
                         testing::Values(Counterfeit{"wraps_at_48MiB", Past::wraps, 48 * kMiB, 48 * kMiB},
                                         Counterfeit{"wraps_at_64MiB", Past::wraps, 64 * kMiB, 64 * kMiB},
                                         Counterfeit{"drops_past_48MiB", Past::drops, 48 * kMiB, 48 * kMiB},
                                         Counterfeit{"drops_past_200MiB", Past::drops, 200 * kMiB, 200 * kMiB},
                                         // None of the destination keeps what is written.
                                         Counterfeit{"wraps_at_24MiB", Past::wraps, 24 * kMiB, kDestination},
                                         Counterfeit{"drops_past_16MiB", Past::drops, 16 * kMiB, kDestination}),
                         [](const testing::TestParamInfo<Counterfeit>& info) { return std::string(info.param.what); });

// A drive that drops, once, the write that covers a byte of the copy's range (the destination
// held a pattern there before): the read-back names the first byte of that write that differs,
// and the copy's headers are cleared.
TEST(CloneReadBack, AWriteThatTheDriveDropsIsFoundAndNamed) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("blkid");
  const uint64_t lost = kDestination + 5 * kMiB + 12345;  // no probe block covers it
  FuseTestDrive drive({.claims = kClaims, .drop_writes = FuseTestDriveOptions::DroppedWrites{lost, 1}});
  ASSERT_TRUE(drive.ok()) << drive.error();
  lay_out_test_drive(drive);
  drive.put(kDestination, std::string(64 * kMiB, '\xA5'));
  const size_t logged = drive.log().size();

  const CloneRun run = run_clone(drive.partition(3));
  EXPECT_FALSE(run.ok);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->code, 808);
  const std::string start = "Failed to write to disk: the drive does not keep what is written (first difference at byte ";
  const std::string message = run.error->message.str();
  ASSERT_TRUE(message.starts_with(start) && message.ends_with(")")) << message;
  const uint64_t named = std::stoull(message.substr(start.size()));

  unsigned long long offset = 0, length = 0;
  for (const std::string& line : log_lines_since(drive.log(), logged)) {
    if (std::sscanf(line.c_str(), "dropped %llu %llu", &offset, &length) == 2) break;
  }
  ASSERT_GT(length, 0u) << "the server dropped no write";
  EXPECT_LE(offset, lost);
  EXPECT_GT(offset + length, lost);
  // The first byte of the dropped write that the copy meant to change.
  EXPECT_GE(kDestination + named, offset);
  EXPECT_LT(kDestination + named, offset + length);
  EXPECT_EQ(drive.kept()[kDestination + named], '\xA5');
  for (double report : run.reports) EXPECT_NE(report, -1.0) << "the copy's end is never reported";
  EXPECT_EQ(run.lines[run.lines.size() - 2], "[W]   cleared the volume headers of the copy");
  EXPECT_EQ(blkid_probe(drive.partition(3)).count("TYPE"), 0u) << "blkid -p finds a volume";
}

// A drive that keeps what is written: the copy is read back, its progress goes from the writes
// on into the read-back and never back, and the copy ends with the end mark.
TEST(CloneReadBack, ASoundDriveIsCopiedAndReadBack) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("blkid");
  FuseTestDrive drive({.claims = kClaims});
  ASSERT_TRUE(drive.ok()) << drive.error();
  lay_out_test_drive(drive);
  const CloneRun run = run_clone(drive.partition(3));
  ASSERT_TRUE(run.ok) << run.error->message.str();
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports.back(), -1.0);
  EXPECT_TRUE(std::is_sorted(run.reports.begin(), run.reports.end() - 1));
  EXPECT_EQ(blkid_probe(drive.partition(3))["TYPE"], "hfsplus");
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "[I]       the drive keeps what is written"), run.lines.end());
}

// A drive that drops the writes of the finishing that land where nothing else wrote (the grown
// volume's alternate header, near the destination's end): the finishing's read-back names
// its first byte, and the finished volume's headers are cleared. The copy is made on a sound
// drive and its bytes put under the dropping one past its server, so that the finishing makes
// the first write there.
TEST(FinishingReadBack, AnEditThatTheDriveDropsIsFoundAndNamed) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_PROGRAM("blockdev");
  // The destination runs to the sector before the backup table's 33 sectors at the drive's end.
  const uint64_t alternate = kClaims - 33 * 512 - kDestination - 1024;  // from the destination's start
  std::string copied;
  {
    FuseTestDrive sound({.claims = kClaims});
    ASSERT_TRUE(sound.ok()) << sound.error();
    lay_out_test_drive(sound);
    ASSERT_TRUE(run_clone(sound.partition(3)).ok);
    copied = sound.kept();
  }
  // Every write there: the editor may write the header more than once, and only the last counts.
  FuseTestDrive drive(
      {.claims = kClaims, .drop_writes = FuseTestDriveOptions::DroppedWrites{kDestination + alternate, 1000}});
  ASSERT_TRUE(drive.ok()) << drive.error();
  drive.put(0, copied);
  run({"blockdev", "--flushbufs", drive.device()});
  drive.rescan_partitions();
  const size_t logged = drive.log().size();

  StepLogFile log;
  std::shared_ptr<KV::Error> error;
  bool ok = true;
  {
    LogScope scope(log.context(), "auto");
    ok = finish_cloned_volume(log.context(), scope, drive.partition(3), "Ondavia", &error);
  }
  EXPECT_FALSE(ok) << "the drive's log:\n" << drive.log().substr(logged);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 808);
  EXPECT_EQ(error->message.str(),
            "Failed to write to disk: the drive does not keep what is written (first difference at byte " +
                std::to_string(alternate) + ")");
  const std::vector<std::string> lines = log_lines_since(drive.log(), logged);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("dropped "); }))
      << "the server dropped no write";
  const std::vector<std::string> steps = log.lines();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "[W]   cleared the volume headers of the finished volume"), steps.end());
  EXPECT_EQ(blkid_probe(drive.partition(3)).count("TYPE"), 0u) << "blkid -p finds a volume";
}

}  // namespace
}  // namespace qmtest
