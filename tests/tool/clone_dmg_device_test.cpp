// Cloning the HFS+ partition of recovery images onto loop devices. The images are disks
// partitioned by sgdisk or parted, written as UDIF by the project's writer; what lands on the
// destination is compared with what 7zz extracts from the same image, and the destination's
// backing file is filled with a pattern first, so that every byte the clone must leave alone is
// recognisable. The backing file is read while the device is attached: what the clone wrote is
// there only when it was flushed from the device's cache.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "platform/cancellation.h"
#include "platform/runtime/testing.h"
#include "tests/support/byte_source.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/oracle_tools.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piece_disk.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/step_log_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"
#include "tests/support/udif_damage.h"
#include "tests/support/udif_layouts.h"
#include "tests/support/udif_oracles.h"
#include "tests/support/udif_writer.h"
#include "tool/clone_dmg.h"

namespace {

namespace udif = qmtest::udif;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSector = 512;

// ---------------------------------------------------------------------------------------------
// Images

struct Fill {
  uint64_t sector = 0;
  std::string bytes;
};

struct RecoveryImage {
  std::string path;
  std::string partition;  // the bytes a clone writes: the HFS+ partition of the image's disk
  udif::WrittenImage written;
};

struct ImagePlan {
  uint64_t sectors = 0;             // of the disk
  std::string partitioner;          // shell command naming the disk file "$DISK"; empty: no map
  std::vector<Fill> fills;          // written over the partitioned disk
  std::function<void(std::string& disk)> patch;  // applied last
  uint64_t hfs_first = 0;           // where the partition a clone must write lies
  uint64_t hfs_sectors = 0;
  uint32_t type = udif::kZlib;      // chunks with data
  bool one_table = false;           // one table over the whole disk, whatever map it holds
  udif::Hooks hooks{};              // changes to the image as it is written
};

// The disk of `plan` as a UDIF image at `path`, one table per structure of its partition map
// (one over the whole disk when it has none, or when the plan asks), as the platform's imaging
// tool lays it out.
RecoveryImage make_image(const std::string& path, const ImagePlan& plan) {
  const std::string raw = path + ".raw";
  qmtest::make_sparse_file(raw, plan.sectors * kSector);
  if (!plan.partitioner.empty()) {
    qmtest::CommandResult r = qmtest::sh("DISK='" + raw + "'; " + plan.partitioner);
    EXPECT_EQ(r.status, 0) << plan.partitioner << "\n" << r.out << r.err;
  }
  std::string disk = qmtest::read_file(raw);
  for (const Fill& f : plan.fills) disk.replace(f.sector * kSector, f.bytes.size(), f.bytes);
  if (plan.patch) plan.patch(disk);
  std::filesystem::remove(raw);

  qmtest::MemorySource source(disk);
  udif::BuildOptions options;
  options.encoding.data_types = {plan.type};
  options.hooks = plan.hooks;
  std::optional<std::vector<udif::TableLayout>> layout;
  if (!plan.one_table) layout = udif::partition_layout(source);
  RecoveryImage image;
  image.path = path;
  image.written = udif::write_udif(source, layout ? *layout : udif::whole_disk_layout(plan.sectors), path, options);
  image.partition = qmtest::sectors_of(disk, plan.hfs_first, plan.hfs_sectors);
  return image;
}

// Changes every entry of the disk's Apple partition map (512-byte blocks) whose type is `type`.
void patch_apm_entries(std::string& disk, const std::string& type, const std::function<void(char* entry)>& change) {
  for (uint64_t at = kSector; at + kSector <= disk.size() && disk.compare(at, 2, "PM") == 0; at += kSector) {
    if (std::strncmp(disk.data() + at + 48, type.c_str(), 32) == 0) change(disk.data() + at);
  }
}

// Overwrites the stored bytes of the chunk that holds disk sector `sector` with garbage.
void corrupt_chunk_of(const RecoveryImage& image, uint64_t sector) {
  for (const udif::BlockTable& t : image.written.tables) {
    for (const udif::ChunkRecord& c : t.chunks) {
      const uint64_t first = t.first_sector + c.first_sector;
      if (sector < first || sector >= first + c.sector_count) continue;
      ASSERT_TRUE(udif::is_compressed(c.type)) << std::hex << c.type;
      std::string bytes = qmtest::read_file(image.path);
      bytes.replace(t.data_offset + c.offset, c.length, std::string(c.length, 'x'));
      qmtest::write_file(image.path, bytes);
      return;
    }
  }
  FAIL() << "no chunk holds sector " << sector;
}

// A checksum as the step log and the error messages print it.
std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// "sgdisk" with its arguments, on the disk file.
std::string sgdisk(const std::string& arguments) { return "sgdisk " + arguments + " \"$DISK\" >/dev/null"; }
// "parted" in sectors, on the disk file.
std::string parted(const std::string& commands) { return "parted -s \"$DISK\" unit s mklabel mac " + commands; }

// ---------------------------------------------------------------------------------------------
// Destinations

// A loop device over a file of `bytes` that holds a pattern: each sector says which it is.
class PatternDestination {
 public:
  PatternDestination(const std::string& path, uint64_t bytes, bool readOnly = false) : path_(path) {
    for (uint64_t s = 0; s < bytes / kSector; ++s) {
      std::string sector = "untouched sector " + std::to_string(s) + " ";
      while (sector.size() < kSector) sector += sector;
      pattern_ += sector.substr(0, kSector);
    }
    qmtest::write_file(path_, pattern_);
    loop_ = std::make_unique<qmtest::LoopDevice>(path_, 0, false, readOnly);
  }

  bool ok() const { return loop_->ok(); }
  const std::string& device() const { return loop_->device(); }
  // What the device's backing file holds now.
  std::string content() const { return qmtest::read_file(path_); }
  // The pattern with `written` over its start.
  std::string with(const std::string& written) const { return written + pattern_.substr(written.size()); }
  std::string sha256() const { return qmtest::sha256_of(device()); }

 private:
  std::string path_;
  std::string pattern_;
  std::unique_ptr<qmtest::LoopDevice> loop_;
};

// Compares large byte strings without printing them.
void expect_same_bytes(const std::string& actual, const std::string& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin());
  EXPECT_TRUE(differ.first == actual.end()) << what << ": first difference at byte " << (differ.first - actual.begin());
}

enum class Callback { record, cancel_at_first, none };

// What one run of the clone step left behind.
struct CloneRun {
  bool ok = false;
  std::shared_ptr<KV::Error> error;
  std::vector<double> reports;     // what the callback was given
  std::vector<std::string> lines;  // the step log
  int indent_after = 0;
};

// Runs the clone step with a step log of its own and a callback that records every report.
CloneRun run_clone(const std::string& image, const std::string& device, Callback callback = Callback::record) {
  CloneRun run;
  qmtest::StepLogFile log;
  ProgressCallback progress = [&](double percent) {
    run.reports.push_back(percent);
    return callback != Callback::cancel_at_first;
  };
  run.ok = clone_dmg(log.context(), image, device, &run.error, callback == Callback::none ? nullptr : &progress);
  run.lines = log.lines();
  run.indent_after = log.context()->indent;
  return run;
}

// The writes make the first half of what the progress counts, the read-back the second.
std::vector<double> reports_of_one_piece_copy(uint64_t partitionBytes) {
  return {static_cast<double>(std::min(partitionBytes, kClonePieceBytes)) / static_cast<double>(partitionBytes) * 50.0,
          -1.0};
}

// ---------------------------------------------------------------------------------------------
// The HFS+ volumes of real images, in a GPT and in an Apple partition map

struct RealVolumeCase {
  std::string map;      // "gpt" or "apm"
  std::string fixture;  // image in tests/fixtures/udif holding the bare volume
  uint32_t type;        // chunks of the recovery image
};

class CloneRealVolume : public testing::TestWithParam<RealVolumeCase> {};

TEST_P(CloneRealVolume, PartitionLandsByteForByteAndTheRestIsUntouched) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("dmg2img");
  QM_REQUIRE_PROGRAM("7zz");
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("parted");
  const RealVolumeCase& c = GetParam();
  qmtest::TempDir dir;
  ASSERT_TRUE(qmtest::extract_fixture_volume(c.fixture, dir.file("volume.hfs")));
  const std::string volume = qmtest::read_file(dir.file("volume.hfs"));
  ASSERT_EQ(volume.size() % kSector, 0u);
  const uint64_t first = 2048, sectors = volume.size() / kSector, last = first + sectors - 1;

  ImagePlan plan;
  plan.sectors = last + 1 + 4096;  // room for a second partition and the backup GPT
  // Partitions on both sides of the system: only the system is cloned.
  plan.partitioner = c.map == "gpt"
                         ? sgdisk("-a 1 -n 2:40:2047 -t 2:0700 -n 1:" + std::to_string(first) + ":" + std::to_string(last) +
                                  " -t 1:af00 -c 1:'Mac OS Base System' -n 3:0:+2048 -t 3:af01")
                         : parted("mkpart \"'Mac OS Base System'\" hfs+ " + std::to_string(first) + "s " +
                                  std::to_string(last) + "s mkpart Extra ext2 " + std::to_string(last + 1) + "s " +
                                  std::to_string(last + 2048) + "s");
  plan.fills = {{first, volume}, {last + 1, qmtest::disk_of("rrrr")}};
  plan.hfs_first = first;
  plan.hfs_sectors = sectors;
  plan.type = c.type;
  const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), plan);

  // The partition as 7zz extracts it from the image: the table that starts where it starts.
  size_t table = image.written.tables.size();
  for (size_t i = 0; i < image.written.tables.size(); ++i)
    if (image.written.tables[i].first_sector == first) table = i;
  ASSERT_LT(table, image.written.tables.size());
  const qmtest::OracleResult oracle = qmtest::seven_zip_table(image.path, table);
  ASSERT_TRUE(oracle.ok) << oracle.messages;
  ASSERT_EQ(oracle.bytes.size(), volume.size());

  PatternDestination destination(dir.file("destination.img"), volume.size() + 3 * kMiB);
  ASSERT_TRUE(destination.ok());
  const CloneRun run = run_clone(image.path, destination.device());
  ASSERT_TRUE(run.ok) << (run.error ? run.error->message.str() : "");
  EXPECT_EQ(run.error, nullptr);

  expect_same_bytes(destination.content(), destination.with(oracle.bytes), "destination");
  EXPECT_EQ(qmtest::blkid_probe(destination.device())["TYPE"], "hfsplus");
  EXPECT_EQ(run.reports, reports_of_one_piece_copy(volume.size()));
  const std::vector<std::string>& lines = run.lines;
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "[I] clone started");
  EXPECT_EQ(lines[1], "[I]   dmg: " + image.path);
  EXPECT_EQ(lines[2], "[I]   device: " + destination.device());
  EXPECT_EQ(lines[3], "[I]   master checksum " + hex8(image.written.trailer.master_checksum) + " matches");
  EXPECT_EQ(lines[4], "[I]     partitions started");
  const auto detected =
      std::find(lines.begin(), lines.end(), c.map == "gpt" ? "[I]   GPT detected" : "[I]   APM detected");
  ASSERT_NE(detected, lines.end());
  // The drive is probed once the partition is known, before the copy.
  EXPECT_NE(std::find(detected, lines.end(), "[I]       the drive keeps what is written"), lines.end());
  // The partition's own table is checked; the others are not read.
  EXPECT_EQ(lines[lines.size() - 3],
            "[I]   table " + std::to_string(table) + " checksum " + hex8(image.written.tables[table].checksum) + " matches");
  EXPECT_EQ(lines[lines.size() - 2], "[I]   read back " + std::to_string(volume.size()) + " bytes as written");
  EXPECT_EQ(lines.back(), "[I]   completed");
}

INSTANTIATE_TEST_SUITE_P(Maps, CloneRealVolume,
                         testing::Values(RealVolumeCase{"gpt", "zlib-compressed.dmg", udif::kZlib},
                                         RealVolumeCase{"gpt", "raw.dmg", udif::kRaw},
                                         RealVolumeCase{"apm", "gpt.dmg", udif::kBzip2},
                                         RealVolumeCase{"apm", "zlib-compressed.dmg", udif::kZlib}),
                         [](const testing::TestParamInfo<RealVolumeCase>& info) {
                           return qmtest::test_name_of(info.param.map + "_" + info.param.fixture);
                         });

// ---------------------------------------------------------------------------------------------
// Edge cases

struct EdgeCase {
  std::string what;
  std::function<RecoveryImage(const qmtest::TempDir& dir)> image;
  uint64_t destination_bytes = 8 * kMiB;
  Callback callback = Callback::record;
  bool read_only = false;
  int64_t code = 0;  // 0: success
  std::string message = {};
  std::string last_line = "[I]   completed";
  uint64_t written = 0;         // bytes of the partition at the destination's start afterwards
  std::vector<double> reports = {};  // with Callback::record and cancel_at_first
};

constexpr uint64_t kAll = ~uint64_t{0};

// A GPT disk of 16 MiB whose partitions hold `kinds` (piece_disk kinds), each at 2048 sectors
// past the previous, typed by `codes`.
ImagePlan gpt_plan(const std::vector<std::pair<std::string, std::string>>& partitions, size_t hfs) {
  ImagePlan plan;
  plan.sectors = 16 * kMiB / kSector;
  std::string arguments;
  uint64_t at = 2048;
  for (size_t i = 0; i < partitions.size(); ++i) {
    const auto& [kinds, code] = partitions[i];
    const uint64_t sectors = kinds.size() * qmtest::kPieceSectors;
    const std::string n = std::to_string(i + 1);
    arguments += " -n " + n + ":" + std::to_string(at) + ":+" + std::to_string(sectors) + " -t " + n + ":" + code;
    std::string bytes = qmtest::disk_of(kinds);
    bytes[0] = static_cast<char>('A' + i);  // no two partitions alike
    plan.fills.push_back({at, bytes});
    if (i == hfs) {
      plan.hfs_first = at;
      plan.hfs_sectors = sectors;
    }
    at += sectors;
  }
  plan.partitioner = sgdisk("-a 1" + arguments);
  return plan;
}

// An Apple map on a 16 MiB disk with one "Apple_HFS" partition of `kinds` at sector 2048.
ImagePlan apm_plan(const std::string& kinds) {
  ImagePlan plan;
  plan.sectors = 16 * kMiB / kSector;
  const uint64_t sectors = kinds.size() * qmtest::kPieceSectors;
  plan.partitioner = parted("mkpart \"'Mac OS Base System'\" hfs+ 2048s " + std::to_string(2047 + sectors) + "s");
  plan.fills = {{2048, qmtest::disk_of(kinds)}};
  plan.hfs_first = 2048;
  plan.hfs_sectors = sectors;
  return plan;
}

const std::string k5MiB = std::string(80, 't');  // 5 MiB in 64 KiB pieces: three copy pieces

std::vector<EdgeCase> edge_cases() {
  auto image = [](ImagePlan plan) {
    return [plan](const qmtest::TempDir& dir) { return make_image(dir.file("BaseSystem.dmg"), plan); };
  };
  ImagePlan twoHfs = apm_plan("tttt");
  twoHfs.partitioner += " mkpart Second hfs+ 8192s 10239s";
  ImagePlan otherCase = apm_plan("tttt");
  otherCase.patch = [](std::string& disk) {
    patch_apm_entries(disk, "Apple_HFS", [](char* entry) { std::memcpy(entry + 48, "Apple_hfs", 9); });
  };
  ImagePlan empty = apm_plan("tttt");
  empty.patch = [](std::string& disk) {
    patch_apm_entries(disk, "Apple_HFS", [](char* entry) { std::memset(entry + 12, 0, 4); });
  };
  empty.hfs_sectors = 0;
  ImagePlan oneBlock;
  oneBlock.sectors = 4096;
  oneBlock.partitioner = sgdisk("-a 1 -n 1:40:40 -t 1:af00");
  oneBlock.fills = {{39, std::string(512, 'b')}, {40, std::string(512, 'o')}, {41, std::string(512, 'a')}};
  oneBlock.hfs_first = 40;
  oneBlock.hfs_sectors = 1;
  ImagePlan bare;
  bare.sectors = 4 * kMiB / kSector;
  bare.fills = {{0, qmtest::disk_of(std::string(64, 't'))}};
  const ImagePlan text4MiB = apm_plan(std::string(64, 't'));  // compresses to far less than 3 MiB

  const double firstPieceOf5MiB = 2.0 / 5.0 * 50.0;  // the writes make the first half
  return {
      {.what = "an Apple map with two Apple_HFS entries is refused",
       .image = image(twoHfs),
       .code = 802,
       .message = "Unexpected multiple partitions found.",
       .last_line = "[E]   failed: too many hfs"},
      {.what = "a GPT with two HFS+ entries clones the last one",
       .image = image(gpt_plan({{"rrrr", "af00"}, {k5MiB, "af00"}, {"rrrr", "0700"}}, 1)),
       .written = kAll,
       .reports = reports_of_one_piece_copy(5 * kMiB)},
      {.what = "Apple_HFS in another letter case is not the system",
       .image = image(otherCase),
       .code = 803,
       .message = "Failed to find partition.",
       .last_line = "[E]   failed: no partition found"},
      {.what = "a GPT without an HFS+ entry has nothing to clone",
       .image = image(gpt_plan({{"rrrr", "0700"}}, 9)),
       .code = 803,
       .message = "Failed to find partition.",
       .last_line = "[E]   failed: no partition found"},
      {.what = "a one-block partition writes one block",
       .image = image(oneBlock),
       .written = kAll,
       .reports = {50.0, -1.0}},
      {.what = "a partition of length 0 writes nothing and still reports the end",
       .image = image(empty),
       .written = kAll,
       .reports = {-1.0}},
      {.what = "a bare volume without a partition map is refused",
       .image = image(bare),
       .code = 801,
       .message = "Invalid partition format.",
       .last_line = "[E]   failed: invalid apm or gpt"},
      {.what = "a destination smaller than the partition is left as it was",
       .image = image(text4MiB),
       .destination_bytes = 3 * kMiB,
       .code = 806,
       .message = "Invalid disk size.",
       .last_line = "[E]   failed: invalid disk size (3145728, 4194304)"},
      {.what = "a read-only destination is refused",
       .image = image(apm_plan("tttt")),
       .read_only = true,
       .code = 805,
       .message = "Failed to open disk (Read-only file system)",
       .last_line = "[E]   failed: can't open disk (Read-only file system)"},
      {.what = "a callback that answers false at once stops after one piece",
       .image = image(apm_plan(k5MiB)),
       .callback = Callback::cancel_at_first,
       .code = 1,
       .message = "User canceled.",
       .last_line = "[E]   failed: canceled",
       .written = kClonePieceBytes,
       .reports = {firstPieceOf5MiB}},
      {.what = "without a callback the copy runs to its end",
       .image = image(apm_plan(k5MiB)),
       .callback = Callback::none,
       .written = kAll},
      {.what = "a missing image file is refused",
       .image = [](const qmtest::TempDir& dir) { return RecoveryImage{dir.file("missing.dmg"), "", {}}; },
       .code = 800,
       .message = "Invalid disk image file.",
       .last_line = "[E]   failed: invalid dmg file"},
      {.what = "a file that is not a UDIF image is refused",
       .image =
           [](const qmtest::TempDir& dir) {
             qmtest::write_file(dir.file("text.dmg"), std::string(4096, 'x'));
             return RecoveryImage{dir.file("text.dmg"), "", {}};
           },
       .code = 800,
       .message = "Invalid disk image.",
       .last_line = "[E]   failed: invalid dmg"},
      {.what = "a chunk that does not decode stops the copy where it lies",
       .image =
           [plan = apm_plan(k5MiB)](const qmtest::TempDir& dir) {
             RecoveryImage made = make_image(dir.file("BaseSystem.dmg"), plan);
             corrupt_chunk_of(made, plan.hfs_first + 4 * kMiB / kSector);  // in the third piece
             return made;
           },
       .code = 807,
       .message = "Failed to read disk image (-1).",
       .last_line = "[E]   failed: dmg read error -1",
       .written = 2 * kClonePieceBytes,
       .reports = {firstPieceOf5MiB}},
  };
}

TEST(CloneEdgeCases, EachEndsAsExpectedAndWritesOnlyWhatItShould) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("parted");
  for (const EdgeCase& c : edge_cases()) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir dir;
    const RecoveryImage image = c.image(dir);
    PatternDestination destination(dir.file("destination.img"), c.destination_bytes, c.read_only);
    ASSERT_TRUE(destination.ok());
    const std::string hashBefore = destination.sha256();

    const CloneRun run = run_clone(image.path, destination.device(), c.callback);

    EXPECT_EQ(run.ok, c.code == 0);
    if (c.code == 0) {
      EXPECT_EQ(run.error, nullptr);
    } else {
      ASSERT_NE(run.error, nullptr);
      EXPECT_EQ(run.error->domain, "KV::OSXQuillmore");
      EXPECT_EQ(run.error->code, c.code);
      EXPECT_EQ(run.error->message.str(), c.message);
    }
    EXPECT_EQ(run.lines.back(), c.last_line);
    EXPECT_EQ(run.indent_after, -1);
    EXPECT_EQ(run.reports, c.reports);
    const uint64_t written = std::min<uint64_t>(c.written, image.partition.size());
    expect_same_bytes(destination.content(), destination.with(image.partition.substr(0, written)), "destination");
    if (written == 0) {
      EXPECT_EQ(destination.sha256(), hashBefore);
    }
    if (c.code == 806) {
      // The image file itself fits: a check against its length would have let the copy start.
      EXPECT_LT(std::filesystem::file_size(image.path), c.destination_bytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Progress and the flush

// The first report comes after the first piece; the next only once a second has passed, which
// the callback makes happen by taking that long itself. What a report counts is on the device
// by the next report, not merely in the device's cache. The writes make the first half and the
// read-back the second, which ends before the end mark.
TEST(CloneProgress, ReportsAtMostOncePerSecondWhatIsOnTheDevice) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  struct Case {
    const char* name;
    bool every_report_takes_a_second;  // else only the first
    std::vector<double> reports;
  } cases[] = {
      {"a second after the first report only", false, {12.5, 25.0, -1.0}},
      // The read-back reads four pieces at a time.
      {"a second after every report", true, {12.5, 25.0, 37.5, 50.0, 100.0, -1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), apm_plan(std::string(128, 't')));  // 8 MiB
    PatternDestination destination(dir.file("destination.img"), 10 * kMiB);
    ASSERT_TRUE(destination.ok());
    std::vector<double> reports;
    std::string onDeviceAtSecondReport;
    // On virtual time, which moves only where the callback moves it: however slow the machine,
    // the next piece comes 1.1 s after a report that takes that long, and the others in no time.
    platform::runtime::testing::ScopedRuntime runtime(platform::runtime::testing::ClockMode::fake);
    ProgressCallback progress = [&](double percent) {
      if (reports.empty() || c.every_report_takes_a_second)
        platform::runtime::testing::advance_fake_clock(platform::from_seconds(1.1));
      if (reports.size() == 1) onDeviceAtSecondReport = destination.content().substr(0, kClonePieceBytes);
      reports.push_back(percent);
      return true;
    };
    ASSERT_TRUE(clone_dmg(nullptr, image.path, destination.device(), nullptr, &progress));
    EXPECT_EQ(reports, c.reports);
    EXPECT_TRUE(onDeviceAtSecondReport == image.partition.substr(0, kClonePieceBytes));
    expect_same_bytes(destination.content(), destination.with(image.partition), "destination");
  }
}

// Writes to a block device land in its cache and succeed; a device that cannot take them fails
// only when the cache is flushed. Here the device's backing file lies on a file system with no
// room for it.
TEST(CloneFlush, AWriteThatFailsOnlyAtTheFlushIsAFailedWrite) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), apm_plan(std::string(64, 'r')));  // 4 MiB
  qmtest::ScratchVolume small("tmpfs", 1 * kMiB);
  ASSERT_TRUE(small.ok());
  qmtest::make_sparse_file(small.file("destination.img"), 8 * kMiB);
  qmtest::LoopDevice destination(small.file("destination.img"));
  ASSERT_TRUE(destination.ok());

  const CloneRun run = run_clone(image.path, destination.device());
  EXPECT_FALSE(run.ok);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->code, 808);
  EXPECT_EQ(run.error->message.str(), "Failed to write to disk: Input/output error");
  EXPECT_EQ(run.lines.back(), "[E]   failed: disk write error: Input/output error");
  EXPECT_EQ(run.reports, std::vector<double>{25.0});  // the end is never reported
}

// ---------------------------------------------------------------------------------------------
// The image's own checksums

// The index of the table that starts at `sector`; the test fails when there is none.
size_t table_at(const udif::WrittenImage& written, uint64_t sector) {
  for (size_t i = 0; i < written.tables.size(); ++i)
    if (written.tables[i].first_sector == sector) return i;
  ADD_FAILURE() << "no table starts at sector " << sector;
  return 0;
}

// Changes the table that starts at `sector` as the image is written.
std::function<void(std::vector<udif::BlockTable>&)> change_table_at(uint64_t sector,
                                                                    std::function<void(udif::BlockTable&)> change) {
  return [sector, change](std::vector<udif::BlockTable>& tables) {
    for (udif::BlockTable& t : tables)
      if (t.first_sector == sector) change(t);
  };
}

// A real volume of 9 MiB (five copy pieces) in a GPT, in raw chunks, whose stored bytes no
// decoder checks.
ImagePlan raw_volume_plan(const std::string& volume) {
  ImagePlan plan;
  plan.hfs_first = 2048;
  plan.hfs_sectors = volume.size() / kSector;
  plan.sectors = plan.hfs_first + plan.hfs_sectors + 2048;
  plan.partitioner = sgdisk("-a 1 -n 1:2048:+" + std::to_string(plan.hfs_sectors) + " -t 1:af00");
  plan.fills = {{plan.hfs_first, volume}};
  plan.type = udif::kRaw;
  return plan;
}

// The destination held the volume of a good copy. A copy whose table does not check out stops at
// the table's end, by when it has written all the pieces before (with the damaged byte, in the
// first piece): its volume headers are cleared, so that nothing of it passes for a volume. A
// master checksum that does not check out refuses the image before the destination is touched.
TEST(CloneChecksums, ADamagedImageIsRefusedAndWhatItsCopyWroteHoldsNoVolume) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  QM_REQUIRE_PROGRAM("blkid");
  QM_REQUIRE_PROGRAM("dmg2img");
  qmtest::TempDir dir;
  ASSERT_TRUE(qmtest::extract_fixture_volume("gpt.dmg", dir.file("volume.hfs")));
  const std::string volume = qmtest::read_file(dir.file("volume.hfs"));
  const ImagePlan plan = raw_volume_plan(volume);
  const RecoveryImage good = make_image(dir.file("good.dmg"), plan);
  // What the step log and the message say of the damage, "?" standing for any character.
  auto table_reason = [&plan](const RecoveryImage& image, const std::string& actual) {
    const size_t t = table_at(image.written, plan.hfs_first);
    const uint32_t stored = image.written.tables[t].checksum;
    return "table " + std::to_string(t) + " checksum " + (actual.empty() ? hex8(stored ^ 0x00800000) : actual) +
           ", expected " + hex8(stored);
  };

  struct Case {
    const char* what;
    std::function<RecoveryImage()> image;
    std::function<std::string(const RecoveryImage&)> reason;
    bool copied;  // the copy began: the headers are cleared
  } cases[] = {
      {"a table checksum that its data does not give",
       [&] {
         ImagePlan wrong = plan;
         wrong.hooks.tables = change_table_at(plan.hfs_first, [](udif::BlockTable& b) { b.checksum ^= 0x00800000; });
         return make_image(dir.file("wrong-table.dmg"), wrong);
       },
       [&](const RecoveryImage& image) { return table_reason(image, ""); }, true},
      {"a byte changed inside a raw chunk, the checksums as the maker wrote them",
       [&] {
         RecoveryImage damaged = make_image(dir.file("damaged.dmg"), plan);
         udif::flip_file_byte(damaged.path, udif::raw_chunk_byte(damaged.written, plan.hfs_first, plan.hfs_sectors).value());
         return damaged;
       },
       [&](const RecoveryImage& image) { return table_reason(image, "????????"); }, true},
      {"a master checksum that the tables' checksums do not give",
       [&] {
         ImagePlan wrong = plan;
         wrong.hooks.trailer = [](udif::Trailer& trailer, uint64_t) { trailer.master_checksum ^= 1; };
         return make_image(dir.file("wrong-master.dmg"), wrong);
       },
       [](const RecoveryImage& image) {
         const uint32_t stored = image.written.trailer.master_checksum;
         return "master checksum " + hex8(stored ^ 1) + ", expected " + hex8(stored);
       },
       false},
  };
  auto matches = [](const std::string& text, const std::string& pattern) {
    return text.size() == pattern.size() &&
           std::equal(text.begin(), text.end(), pattern.begin(), [](char t, char p) { return p == '?' || t == p; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RecoveryImage image = c.image();
    PatternDestination destination(dir.file("destination.img"), volume.size() + 3 * kMiB);
    ASSERT_TRUE(destination.ok());
    ASSERT_TRUE(run_clone(good.path, destination.device()).ok);
    ASSERT_EQ(qmtest::blkid_probe(destination.device())["TYPE"], "hfsplus");
    const std::string before = destination.content();

    const CloneRun run = run_clone(image.path, destination.device());
    EXPECT_FALSE(run.ok);
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(run.error->code, 800);
    const std::string reason = c.reason(image);
    EXPECT_TRUE(matches(run.error->message.str(), "Invalid disk image: " + reason + ".")) << run.error->message.str();
    EXPECT_TRUE(matches(run.lines.back(), "[E]   failed: " + reason)) << run.lines.back();
    EXPECT_EQ(std::count(run.reports.begin(), run.reports.end(), -1.0), 0) << "the end of the copy is never reported";
    const std::string after = destination.content();
    if (!c.copied) {
      EXPECT_TRUE(after == before);
      EXPECT_EQ(qmtest::blkid_probe(destination.device())["TYPE"], "hfsplus");
      continue;
    }
    EXPECT_EQ(qmtest::blkid_probe(destination.device()).count("TYPE"), 0u) << "blkid -p finds a volume";
    EXPECT_EQ(after.substr(1024, 512), std::string(512, '\0'));
    EXPECT_EQ(after.substr(volume.size() - 1024, 512), std::string(512, '\0'));
    EXPECT_TRUE(after.substr(volume.size()) == before.substr(volume.size())) << "written past the partition";
    EXPECT_EQ(run.lines[run.lines.size() - 2], "[W]   cleared the volume headers of the copy");
  }
}

// Images without checksums, or with kinds this tool does not compute, and a partition that holds
// only part of a table are copied as before; the step log says what was checked and what was not.
TEST(CloneChecksums, TheStepLogSaysWhatWasCheckedAndWhatWasNot) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const ImagePlan plan = apm_plan("trtt");
  auto no_master = [](udif::Trailer& trailer, uint64_t) { trailer.master_checksum_type = 0; };
  struct Case {
    const char* what;
    std::function<void(ImagePlan&)> change;
    // The lines expected, with "M" for the master checksum, "T" for the partition's table and "X"
    // for its checksum.
    std::vector<std::string> lines;
  } cases[] = {
      {"every checksum matches", [](ImagePlan&) {},
       {"[I]   master checksum M matches", "[I]   table T checksum X matches"}},
      {"no checksum at all",
       [&](ImagePlan& p) {
         p.hooks.trailer = no_master;
         p.hooks.tables = [](std::vector<udif::BlockTable>& tables) {
           for (udif::BlockTable& t : tables) t.checksum_type = 0;
         };
       },
       {"[W]   image carries no checksum", "[W]   table T carries no checksum"}},
      {"tables with checksums and no master checksum", [&](ImagePlan& p) { p.hooks.trailer = no_master; },
       {"[W]   image carries no master checksum", "[I]   table T checksum X matches"}},
      {"kinds of checksum that the tool does not compute",
       [](ImagePlan& p) {
         p.hooks.trailer = [](udif::Trailer& trailer, uint64_t) { trailer.master_checksum_type = 7; };
         p.hooks.tables = change_table_at(p.hfs_first, [](udif::BlockTable& t) { t.checksum_bits = 64; });
       },
       {"[W]   master checksum of unknown kind 7 (32 bits) not checked",
        "[W]   table T checksum of unknown kind 2 (64 bits) not checked"}},
      {"one table over the whole disk", [](ImagePlan& p) { p.one_table = true; },
       {"[I]   master checksum M matches", "[I]   table 0 not checked: the partition holds only part of it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePlan changed = plan;
    c.change(changed);
    const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), changed);
    const size_t t = changed.one_table ? 0 : table_at(image.written, plan.hfs_first);
    PatternDestination destination(dir.file("destination.img"), 8 * kMiB);
    ASSERT_TRUE(destination.ok());
    const CloneRun run = run_clone(image.path, destination.device());
    ASSERT_TRUE(run.ok) << (run.error ? run.error->message.str() : "");
    expect_same_bytes(destination.content(), destination.with(image.partition), "destination");
    EXPECT_EQ(run.lines.back(), "[I]   completed");
    for (std::string line : c.lines) {
      const auto fill = [&line](const std::string& mark, const std::string& value) {
        if (const size_t at = line.find(" " + mark + " "); at != std::string::npos) line.replace(at + 1, 1, value);
      };
      fill("M", hex8(image.written.trailer.master_checksum));
      fill("T", std::to_string(t));
      fill("X", hex8(image.written.tables[t].checksum));
      EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), line), run.lines.end()) << line;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stopping, failing and memory while the chunks are decoded ahead of the copy

namespace {

// Every piece reports while it lives: one tick of the clock lasts a second, and a piece takes
// many ticks.
class EveryPieceReports {
 public:
  EveryPieceReports() : saved_(KVClockSecondsPerTick) { KVClockSecondsPerTick = 1.0; }
  ~EveryPieceReports() { KVClockSecondsPerTick = saved_; }
  EveryPieceReports(const EveryPieceReports&) = delete;
  EveryPieceReports& operator=(const EveryPieceReports&) = delete;

 private:
  double saved_;
};

size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The reports of a copy of `total` bytes whose first `pieces` pieces each reported (the writes
// make the first half of the progress).
std::vector<double> piece_reports(uint64_t total, size_t pieces) {
  std::vector<double> reports;
  for (size_t i = 1; i <= pieces; ++i)
    reports.push_back(static_cast<double>(std::min(total, i * kClonePieceBytes)) / static_cast<double>(total) * 50.0);
  return reports;
}

}  // namespace

// Cancelled at the first, a middle and the last report of a piece: what was reported is on the
// device, nothing after it, and the decoding threads are gone when the step returns.
TEST(CloneCancel, NothingIsWrittenAfterTheCallbackAnswersFalse) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), apm_plan(std::string(160, 't')));  // 10 MiB
  const uint64_t total = image.partition.size();
  for (size_t stopAt : {1u, 3u, 5u}) {
    SCOPED_TRACE("cancelled at report " + std::to_string(stopAt));
    PatternDestination destination(dir.file("destination" + std::to_string(stopAt) + ".img"), 12 * kMiB);
    ASSERT_TRUE(destination.ok());
    const size_t threadsBefore = thread_count();
    std::vector<double> reports;
    ProgressCallback progress = [&](double percent) {
      reports.push_back(percent);
      return reports.size() < stopAt;
    };
    std::shared_ptr<KV::Error> error;
    {
      EveryPieceReports clock;
      EXPECT_FALSE(clone_dmg(nullptr, image.path, destination.device(), &error, &progress));
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(reports, piece_reports(total, stopAt));
    expect_same_bytes(destination.content(), destination.with(image.partition.substr(0, stopAt * kClonePieceBytes)),
                      "destination");
    EXPECT_EQ(thread_count(), threadsBefore);
  }
}

// A cancel of the run stops the copy before its next piece, whatever the callback answers, and
// also without a callback ("clone" has none); one that came before the copy frees nothing of the
// destination (its volumes stay mounted).
TEST(CloneCancel, ACancelOfTheRunStopsTheCopyBeforeItsNextPiece) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), apm_plan(std::string(160, 't')));  // 10 MiB
  struct Case {
    const char* name;
    bool callback;
    size_t canceled_at_report;  // 0: before the copy
    size_t pieces_written;
  } cases[] = {
      {"no callback, canceled before the copy", false, 0, 0},
      {"canceled at the second report, the callback answering true", true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternDestination destination(dir.file("destination.img"), 12 * kMiB);
    ASSERT_TRUE(destination.ok());
    size_t reports = 0;
    ProgressCallback progress = [&](double) {
      if (++reports == c.canceled_at_report) platform::cancellation::request();
      return true;
    };
    if (c.canceled_at_report == 0) platform::cancellation::request();
    bool freed = false;
    CloneDestination target(destination.device());
    target.free = [&freed] { return freed = true; };
    std::shared_ptr<KV::Error> error;
    bool copied = true;
    {
      EveryPieceReports clock;
      copied = clone_dmg(nullptr, image.path, target, &error, c.callback ? &progress : nullptr);
    }
    platform::cancellation::testing::reset();
    EXPECT_FALSE(copied);
    EXPECT_EQ(freed, c.canceled_at_report != 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->message.str(), "User canceled.");
    expect_same_bytes(destination.content(),
                      destination.with(image.partition.substr(0, c.pieces_written * kClonePieceBytes)), "destination");
  }
}

// The chunk at 9 MiB does not decode while the threads decode ahead of the copy: the four pieces
// before it are written, the piece that holds it and everything after it are not.
TEST(CloneDecodeAhead, AChunkThatFailsMidwayStopsTheCopyBeforeItsPiece) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("parted");
  qmtest::TempDir dir;
  const ImagePlan plan = apm_plan(std::string(192, 't'));  // 12 MiB
  const RecoveryImage image = make_image(dir.file("BaseSystem.dmg"), plan);
  corrupt_chunk_of(image, plan.hfs_first + 9 * kMiB / kSector);
  PatternDestination destination(dir.file("destination.img"), 14 * kMiB);
  ASSERT_TRUE(destination.ok());
  const size_t threadsBefore = thread_count();
  CloneRun run;
  {
    EveryPieceReports clock;
    run = run_clone(image.path, destination.device());
  }
  EXPECT_FALSE(run.ok);
  ASSERT_NE(run.error, nullptr);
  EXPECT_EQ(run.error->code, 807);
  EXPECT_EQ(run.error->message.str(), "Failed to read disk image (-1).");
  EXPECT_EQ(run.lines.back(), "[E]   failed: dmg read error -1");
  EXPECT_EQ(run.reports, piece_reports(image.partition.size(), 4));
  expect_same_bytes(destination.content(), destination.with(image.partition.substr(0, 4 * kClonePieceBytes)),
                    "destination");
  EXPECT_EQ(thread_count(), threadsBefore);
}

// Chunks of 64 MiB, twice the decoding budget: one is held at a time, never one per thread, and
// not beside the image's own cache of the chunk it read first.
TEST(ClonePeakMemory, ChunksLargerThanTheBudgetAreHeldOneAtATime) {
  QM_REQUIRE_ROOT();
  QM_REQUIRE_PROGRAM("sgdisk");
  qmtest::TempDir dir;
  constexpr uint64_t kChunk = 64 * kMiB, kPartition = 3 * kChunk;
  const std::string raw = dir.file("disk.raw");
  qmtest::make_sparse_file(raw, kPartition + 2 * kMiB);
  qmtest::CommandResult r = qmtest::sh("DISK='" + raw + "'; " + sgdisk("-n 1:2048:+" + std::to_string(kPartition / kSector) +
                                                                  " -t 1:af00"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  qmtest::FileSource source(raw);
  udif::BuildOptions options;
  options.encoding.chunk_sectors = kChunk / kSector;
  options.encoding.zero_type.reset();  // zeros stored as zlib data: decoded, they fill the chunk
  const std::string path = dir.file("BaseSystem.dmg");
  udif::write_udif(source, udif::partition_layout(source).value(), path, options);

  qmtest::make_sparse_file(dir.file("destination.img"), kPartition);
  qmtest::LoopDevice destination(dir.file("destination.img"));
  ASSERT_TRUE(destination.ok());
  bool ok = false;
  const uint64_t growth = qmtest::peak_memory_growth(
      [&] { ok = clone_dmg(nullptr, path, destination.device(), nullptr, nullptr); });
  EXPECT_TRUE(ok);
  EXPECT_LE(growth, kChunk + 16 * kMiB);  // the copy buffer, a chunk's stored bytes, the threads
}
