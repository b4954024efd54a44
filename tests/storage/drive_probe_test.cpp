// The probe of a drive's real size on simulated drives that claim more than they hold: drives
// whose writes past the real size wrap onto the drive's lower part, drives that drop them, and
// sound drives, in the layout of a prepared drive and others. Each probe finds the size that
// reads back true to the unit, writes only inside the destination and only a few MiB, and leaves
// every byte of the drive as it found it, also when it is stopped or a write fails.
#include "storage/drive_probe.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSector = 512;
constexpr uint32_t kBlock = 4096;

enum class Kind { sound, wraps, drops };

// A drive of `claimed` bytes that keeps `real` of them: past it, a write wraps (lands at its
// offset modulo `real`) or is dropped (and reads give zeros). Every sector first holds bytes
// that name it. Only the sectors written are stored.
class SimulatedDrive : public KV::DriveProbeIO {
 public:
  SimulatedDrive(Kind kind, uint64_t claimed, uint64_t real, uint64_t writable_start, uint64_t writable_end)
      : kind_(kind), claimed_(claimed), real_(kind == Kind::sound ? claimed : real), start_(writable_start),
        end_(writable_end) {}

  int read(uint64_t offset, uint8_t* block, size_t bytes) override {
    if (int e = count_operation(); e != 0) return e;
    EXPECT_EQ(offset % bytes, 0u);
    EXPECT_LE(offset + bytes, claimed_);
    for (uint64_t s = 0; s < bytes; s += kSector) {
      const std::optional<uint64_t> place = place_of(offset + s);
      if (!place) {
        std::memset(block + s, 0, kSector);
      } else {
        const std::string sector = content(*place);
        std::memcpy(block + s, sector.data(), kSector);
      }
    }
    return 0;
  }

  int write(uint64_t offset, const uint8_t* block, size_t bytes) override {
    if (int e = count_operation(); e != 0) return e;
    if (++writes_ == fail_write_) return EIO;
    EXPECT_GE(offset, start_) << "a write outside the destination";
    EXPECT_LE(offset + bytes, end_) << "a write outside the destination";
    written_bytes_ += bytes;
    for (uint64_t s = 0; s < bytes; s += kSector) {
      const std::optional<uint64_t> place = place_of(offset + s);
      if (!place) continue;
      if (*place < start_) landed_below_ = true;
      stored_[*place] = std::string(reinterpret_cast<const char*>(block + s), kSector);
    }
    return 0;
  }

  int flush() override { return 0; }
  bool stopping() override { return stop_after_ != 0 && operations_ >= stop_after_ && !putting_back_; }
  void puttingBack() override { putting_back_ = true; }

  // Stops the probe once it has made `n` reads and writes; fails its `n`th write with EIO.
  void stop_after(uint64_t n) { stop_after_ = n; }
  void fail_write(uint64_t n) { fail_write_ = n; }
  // Fails every read and write with EIO from the `n`th on, the writes back too.
  void break_after(uint64_t n) { break_after_ = n; }

  // The first sector that no longer holds what it held before the probe; none when every one does.
  std::optional<uint64_t> first_changed() const {
    std::optional<uint64_t> changed;
    for (const auto& [place, bytes] : stored_) {
      if (bytes != original(place) && (!changed || place < *changed)) changed = place;
    }
    return changed;
  }
  uint64_t written_bytes() const { return written_bytes_; }
  bool landed_below() const { return landed_below_; }

 private:
  static std::string original(uint64_t place) {
    std::string text = "sector " + std::to_string(place / kSector) + " ";
    while (text.size() < kSector) text += text;
    return text.substr(0, kSector);
  }

  std::string content(uint64_t place) const {
    auto found = stored_.find(place);
    return found != stored_.end() ? found->second : original(place);
  }

  // The place on the medium that offset `at` reaches; none for a dropped one.
  std::optional<uint64_t> place_of(uint64_t at) const {
    if (at < real_) return at;
    if (kind_ == Kind::drops) return std::nullopt;
    return at % real_;
  }

  int count_operation() {
    ++operations_;
    return break_after_ != 0 && operations_ >= break_after_ ? EIO : 0;
  }

  Kind kind_;
  uint64_t claimed_, real_, start_, end_;
  std::unordered_map<uint64_t, std::string> stored_;
  uint64_t operations_ = 0, writes_ = 0, written_bytes_ = 0;
  uint64_t stop_after_ = 0, fail_write_ = 0, break_after_ = 0;
  bool putting_back_ = false;
  bool landed_below_ = false;
};

// A prepared drive of the tests' layout: an EFI partition of 1 MiB, the application's of 31 MiB,
// the destination from 32 MiB to the backup partition table.
KV::DriveProbeGeometry test_layout(uint64_t claimed = 256 * kMiB) {
  return {.driveBytes = claimed, .destinationStart = 32 * kMiB, .destinationBytes = claimed - 32 * kMiB - 33 * kSector};
}

// The layout that the desktop application gives a drive: 200 MiB, then 3 GB, then the rest.
KV::DriveProbeGeometry application_layout(uint64_t claimed) {
  const uint64_t start = 200 * kMiB + 3000000000ull + 20 * kSector;
  return {.driveBytes = claimed, .destinationStart = start, .destinationBytes = claimed - start - 33 * kSector};
}

// The same with a destination of only `bytes`.
KV::DriveProbeGeometry short_destination(uint64_t claimed, uint64_t bytes) {
  KV::DriveProbeGeometry g = application_layout(claimed);
  g.destinationBytes = bytes;
  return g;
}

KV::DriveProbeGeometry whole_disk(uint64_t claimed) {
  return {.driveBytes = claimed, .destinationStart = 0, .destinationBytes = claimed};
}

struct Case {
  const char* what;
  KV::DriveProbeGeometry geometry;
  Kind kind;
  uint64_t real;
  std::optional<uint64_t> kept;  // none: sound
  bool lands_below = false;      // blocks landed in the partitions before the destination
};

class DriveProbeCases : public testing::TestWithParam<Case> {};

TEST_P(DriveProbeCases, FindsTheSizeThatReadsBackTrueAndLeavesTheDriveAsItWas) {
  const Case& c = GetParam();
  const KV::DriveProbeGeometry& g = c.geometry;
  SimulatedDrive drive(c.kind, g.driveBytes, c.real, g.destinationStart, g.destinationStart + g.destinationBytes);
  const KV::DriveProbeResult r = KV::probe_drive(drive, g, 0x1234567890abcdefull);
  if (c.kept) {
    ASSERT_EQ(r.outcome, KV::DriveProbeResult::Outcome::short_);
    EXPECT_EQ(r.keptBytes, *c.kept);
  } else {
    EXPECT_EQ(r.outcome, KV::DriveProbeResult::Outcome::sound);
  }
  EXPECT_EQ(r.putBackError, 0);
  EXPECT_EQ(drive.first_changed(), std::nullopt);
  EXPECT_EQ(drive.landed_below(), c.lands_below);
  // The probe's blocks and their writes back.
  EXPECT_LE(drive.written_bytes(), 2 * 4 * kMiB);
  EXPECT_EQ(drive.written_bytes(), 2 * r.blocksWritten * kBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, DriveProbeCases,
    testing::Values(
        Case{"a sound drive", test_layout(), Kind::sound, 0, std::nullopt},
        Case{"wraps at 48 MiB", test_layout(), Kind::wraps, 48 * kMiB, 48 * kMiB, true},
        Case{"wraps at 64 MiB", test_layout(), Kind::wraps, 64 * kMiB, 64 * kMiB, true},
        Case{"wraps at 100 MiB", test_layout(), Kind::wraps, 100 * kMiB, 100 * kMiB, true},
        Case{"wraps at 250 MiB", test_layout(), Kind::wraps, 250 * kMiB, 250 * kMiB, true},
        Case{"wraps where the destination begins", test_layout(), Kind::wraps, 32 * kMiB, 32 * kMiB, true},
        Case{"wraps at 24 MiB, before the destination", test_layout(), Kind::wraps, 24 * kMiB, 32 * kMiB, true},
        Case{"wraps at 16 MiB, before the destination", test_layout(), Kind::wraps, 16 * kMiB, 32 * kMiB, true},
        Case{"drops past 48 MiB", test_layout(), Kind::drops, 48 * kMiB, 48 * kMiB},
        Case{"drops past 200 MiB", test_layout(), Kind::drops, 200 * kMiB, 200 * kMiB},
        Case{"drops past 255 MiB", test_layout(), Kind::drops, 255 * kMiB, 255 * kMiB},
        Case{"drops past 20 MiB, before the destination", test_layout(), Kind::drops, 20 * kMiB, 32 * kMiB},
        Case{"a sound whole disk", whole_disk(256 * kMiB), Kind::sound, 0, std::nullopt},
        Case{"a whole disk that wraps at 48 MiB", whole_disk(256 * kMiB), Kind::wraps, 48 * kMiB, 48 * kMiB},
        Case{"a whole disk that drops past 100 MiB", whole_disk(256 * kMiB), Kind::drops, 100 * kMiB, 100 * kMiB},
        Case{"a sound drive of 64 GiB", application_layout(64 * kGiB), Kind::sound, 0, std::nullopt},
        Case{"64 GiB that wrap at 8 GiB", application_layout(64 * kGiB), Kind::wraps, 8 * kGiB, 8 * kGiB, true},
        Case{"64 GiB that drop past 7.5 GiB", application_layout(64 * kGiB), Kind::drops, 7680 * kMiB, 7680 * kMiB},
        // Every place of the destination lies on the application's partition.
        Case{"64 GiB that wrap at 2 GiB", application_layout(64 * kGiB), Kind::wraps, 2 * kGiB,
             application_layout(0).destinationStart, true},
        Case{"64 GiB that wrap at 1.5 GiB", application_layout(64 * kGiB), Kind::wraps, 1536 * kMiB,
             application_layout(0).destinationStart, true},
        // No two blocks of the destination reach one place; the blocks found on the drive's
        // first units are twice the real size above it.
        Case{"512 MiB of destination on 64 GiB that wrap at 1.5 GiB", short_destination(64 * kGiB, 512 * kMiB),
             Kind::wraps, 1536 * kMiB, application_layout(0).destinationStart, true},
        // Units of 32 MiB.
        Case{"a sound drive of 2 TiB", application_layout(2048 * kGiB), Kind::sound, 0, std::nullopt},
        Case{"2 TiB that wrap at 32 GiB", application_layout(2048 * kGiB), Kind::wraps, 32 * kGiB, 32 * kGiB, true},
        Case{"2 TiB that drop past 1000 GiB", application_layout(2048 * kGiB), Kind::drops, 1000 * kGiB, 1000 * kGiB}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Stopped, or failed by a write, at every point of its work: the probe says so, and every block
// that it wrote is back as it was.
TEST(DriveProbe, AProbeStoppedOrFailedAnywherePutsEveryBlockBack) {
  const KV::DriveProbeGeometry g = test_layout();
  SimulatedDrive whole(Kind::wraps, g.driveBytes, 48 * kMiB, g.destinationStart, g.destinationStart + g.destinationBytes);
  const KV::DriveProbeResult full = KV::probe_drive(whole, g, 7);
  ASSERT_EQ(full.outcome, KV::DriveProbeResult::Outcome::short_);
  const uint64_t operations = full.blocksRead + full.blocksWritten;
  for (uint64_t n = 1; n < operations; n += 7) {
    SCOPED_TRACE("after " + std::to_string(n) + " operations");
    SimulatedDrive stopped(Kind::wraps, g.driveBytes, 48 * kMiB, g.destinationStart,
                           g.destinationStart + g.destinationBytes);
    stopped.stop_after(n);
    EXPECT_EQ(KV::probe_drive(stopped, g, 7).outcome, KV::DriveProbeResult::Outcome::stopped);
    EXPECT_EQ(stopped.first_changed(), std::nullopt);
  }
  for (uint64_t n = 1; n <= full.blocksWritten; n += 5) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    SimulatedDrive failing(Kind::wraps, g.driveBytes, 48 * kMiB, g.destinationStart,
                           g.destinationStart + g.destinationBytes);
    failing.fail_write(n);
    const KV::DriveProbeResult r = KV::probe_drive(failing, g, 7);
    EXPECT_EQ(r.outcome, KV::DriveProbeResult::Outcome::failed);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(r.putBackError, 0);
    EXPECT_EQ(failing.first_changed(), std::nullopt);
  }
}

// A drive that fails every operation once the probe has written: the writes back fail too, and
// the probe says that the drive may still hold its blocks.
TEST(DriveProbe, AWriteBackThatFailsIsReported) {
  const KV::DriveProbeGeometry g = test_layout();
  SimulatedDrive drive(Kind::sound, g.driveBytes, 0, g.destinationStart, g.destinationStart + g.destinationBytes);
  drive.break_after(10);
  const KV::DriveProbeResult r = KV::probe_drive(drive, g, 7);
  EXPECT_EQ(r.outcome, KV::DriveProbeResult::Outcome::failed);
  EXPECT_EQ(r.putBackError, EIO);
  EXPECT_NE(drive.first_changed(), std::nullopt);
}

// A destination that holds no whole unit is not probed.
TEST(DriveProbe, ADestinationWithoutAWholeUnitIsNotProbed) {
  SimulatedDrive drive(Kind::drops, 256 * kMiB, 0, 32 * kMiB + kSector, 33 * kMiB + 2 * kBlock);
  const KV::DriveProbeResult r =
      KV::probe_drive(drive, {.driveBytes = 256 * kMiB, .destinationStart = 32 * kMiB + kSector,
                              .destinationBytes = kMiB}, 7);
  EXPECT_EQ(r.outcome, KV::DriveProbeResult::Outcome::sound);
  EXPECT_EQ(r.blocksWritten, 0u);
}

}  // namespace
