// SMART status reading over a scripted pass-through drive, the command blocks it sends and the
// sense data it reads the drive's registers from.
#include "platform/iokit/smart_reading.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/registry.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"

namespace {

namespace io = platform::iokit;
using Block = std::array<uint8_t, io::ata_block_size>;

// ATA command codes as the ATA command set defines them, written out here on their own.
std::string command_name(const io::AtaCommand& c) {
  if (c.command == 0xec) return "IDENTIFY";
  // SMART commands must carry 0x4f and 0xc2 in the LBA mid and high registers or a drive aborts
  // them. A command without that pair is logged as OTHER, so leaving it out fails the log
  // comparison.
  if (c.command != 0xb0 || c.lba_mid != 0x4f || c.lba_high != 0xc2) return "OTHER";
  switch (c.features) {
    case 0xd0: return "READ DATA";
    // Autosave on and off share the one feature code and differ only in the count register. Any
    // other count is logged with a question mark, which matches no expected log.
    case 0xd2: return c.count == 0xf1 ? "AUTOSAVE ON" : c.count == 0x00 ? "AUTOSAVE OFF" : "AUTOSAVE ?";
    case 0xd8: return "ENABLE";
    case 0xd9: return "DISABLE";
    case 0xda: return "RETURN STATUS";
  }
  return "SMART ?";
}

// IDENTIFY data is little-endian 16-bit words, so the low byte of word n lies at offset 2n: word
// 82 at 164, word 85 at 170.
Block identify_block(bool smart_enabled) {
  Block b{};
  b[164] = 0x01;  // word 82 bit 0: the feature set is there
  b[170] = smart_enabled ? 0x01 : 0x00;  // word 85 bit 0
  return b;
}

// SMART data whose self-test status byte holds `status`, with the checksum right or wrong.
Block smart_data(uint8_t status, bool checksum_right) {
  Block b{};
  b[0] = 0x10;
  b[363] = status;
  unsigned sum = 0;
  for (size_t i = 0; i < 511; ++i) sum += b[i];
  // The last byte makes all 512 add up to 0 modulo 256. For status 0x74 the sum is 0x10 + 0x74 =
  // 0x84, so the right checksum is 0x7c and the wrong one 0x7d.
  b[511] = static_cast<uint8_t>(-sum + (checksum_right ? 0 : 1));
  return b;
}

io::AtaRegisters status_registers(uint8_t mid, uint8_t high) {
  io::AtaRegisters r;
  r.lba_mid = mid;
  r.lba_high = high;
  r.status = 0x50;
  return r;
}
// RETURN STATUS answers in the registers: the pair comes back unchanged while the drive is within
// its thresholds, and as f4/2c once one is exceeded. These constants must stay above smart_cases,
// which copies them during static initialisation.
const io::AtaRegisters healthy = status_registers(0x4f, 0xc2);
const io::AtaRegisters exceeded = status_registers(0xf4, 0x2c);

// An empty optional makes the drive refuse that command. Each command is logged before it is
// answered, so refused ones appear in the log too.
class ScriptedDrive : public io::AtaPassThrough {
 public:
  std::optional<Block> identify;
  std::optional<io::AtaRegisters> status;
  std::optional<Block> data;
  std::vector<std::string> log;

  bool run(const io::AtaCommand& c, io::AtaRegisters* answer) override {
    log.push_back(command_name(c));
    // The switching commands succeed whatever the script says; only RETURN STATUS can be refused
    // here.
    if (log.back() != "RETURN STATUS") return true;
    if (!status) return false;
    if (answer) *answer = *status;
    return true;
  }
  bool read(const io::AtaCommand& c, uint8_t (&out)[io::ata_block_size]) override {
    log.push_back(command_name(c));
    const std::optional<Block>& block = log.back() == "IDENTIFY" ? identify : data;
    // Both kinds of block are a single sector, so a read that asks for any other count is refused
    // like a missing block.
    if (!block || c.count != 1) return false;
    std::copy(block->begin(), block->end(), out);
    return true;
  }
};

// A status of -1 goes with valid 0, meaning that nothing was learnt. The log is compared whole, so
// it fixes the order of commands as well as which ones are sent.
struct SmartCase {
  const char* what;
  std::optional<Block> identify;
  std::optional<io::AtaRegisters> status;
  std::optional<Block> data;
  int32_t expected_status;
  uint8_t expected_valid;
  std::vector<std::string> expected_log;
};

// The switches are undone in reverse order. Autosave has to go off before DISABLE, since a drive
// with SMART disabled aborts the other SMART commands.
const std::vector<std::string> switched = {"IDENTIFY", "ENABLE", "AUTOSAVE ON", "RETURN STATUS", "AUTOSAVE OFF",
                                           "DISABLE"};

// The high four bits of the self-test byte are the result and the low four the share still to run,
// so 0x5f is result 5 and gives 22 whatever its low half. An exceeded threshold gives 21 when the
// self-test names no failure: completed, still running, wrong checksum or data refused. The data
// is read only after an exceeded threshold, which is why the healthy rows log no READ DATA.
const SmartCase smart_cases[] = {
    {"healthy", identify_block(true), healthy, std::nullopt, 0, 1, {"IDENTIFY", "RETURN STATUS"}},
    {"healthy with SMART off is switched on and back off", identify_block(false), healthy, std::nullopt, 0, 1, switched},
    {"status refused: nothing learnt, SMART still switched back off", identify_block(false), std::nullopt, std::nullopt,
     -1, 0, switched},
    {"registers that are no status", identify_block(true), status_registers(0, 0), std::nullopt, -1, 0,
     {"IDENTIFY", "RETURN STATUS"}},
    {"no IDENTIFY: nothing switched", std::nullopt, healthy, std::nullopt, 0, 1, {"IDENTIFY", "RETURN STATUS"}},
    {"threshold exceeded, last self-test a read failure", identify_block(true), exceeded, smart_data(0x74, true), 24, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    // A failing drive is never "verified", whatever its last self-test said.
    {"threshold exceeded, last self-test completed", identify_block(true), exceeded, smart_data(0x00, true), 21, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, self-test aborted", identify_block(true), exceeded, smart_data(0x10, true), 2, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, electrical failure", identify_block(true), exceeded, smart_data(0x5f, true), 22, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, self-test in progress", identify_block(true), exceeded, smart_data(0xf3, true), 21, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, fatal error", identify_block(true), exceeded, smart_data(0x30, true), 20, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, checksum wrong", identify_block(true), exceeded, smart_data(0x74, false), 21, 1,
     {"IDENTIFY", "RETURN STATUS", "READ DATA"}},
    {"threshold exceeded, data refused", identify_block(false), exceeded, std::nullopt, 21, 1,
     {"IDENTIFY", "ENABLE", "AUTOSAVE ON", "RETURN STATUS", "READ DATA", "AUTOSAVE OFF", "DISABLE"}},
};

class SmartReading : public testing::TestWithParam<SmartCase> {};

TEST_P(SmartReading, StatusValidityAndCommands) {
  const SmartCase& c = GetParam();
  ScriptedDrive drive;
  drive.identify = c.identify;
  drive.status = c.status;
  drive.data = c.data;
  io::SMARTReading reading = io::read_ata_smart_status(&drive);
  EXPECT_EQ(reading.status, c.expected_status);
  EXPECT_EQ(reading.valid, c.expected_valid);
  EXPECT_EQ(drive.log, c.expected_log);
}

INSTANTIATE_TEST_SUITE_P(Drives, SmartReading, testing::ValuesIn(smart_cases),
                         [](const testing::TestParamInfo<SmartCase>& info) {
                           // googletest wants unique parameter names made of letters, digits and
                           // underscores, while the descriptions are free text. A new row
                           // therefore needs a description that yields a name of its own.
                           return qmtest::test_name_of(info.param.what);
                         });

TEST(SmartReadingOfEntries, OpensTheDiskNodeOfTheService) {
  qmtest::TempDir dir;
  qmtest::build_sysfs_tree(qmtest::sysfs_fixture("sata_disk"), dir.path());
  struct NoProbe : io::MediumProbe {
    io::ProbeValues probe(const std::string&) const override { return {}; }
  };
  io::Registry registry(io::SysfsReader(dir.path()), std::make_shared<NoProbe>());
  io::Entry sda = registry.media_entry("sda");
  ASSERT_TRUE(sda);
  // Two steps up lead past the driver to the device, so the reader has to find the disk node from
  // an entry that is not the medium itself.
  io::Entry device = sda->parent()->parent();

  std::vector<std::string> opened;
  // The opener records each node it is asked for, so the test can tell a drive that was never
  // opened from one that gave no answer.
  auto healthy_drive = [&](const std::string& node) -> std::unique_ptr<io::AtaPassThrough> {
    opened.push_back(node);
    auto drive = std::make_unique<ScriptedDrive>();
    drive->identify = identify_block(true);
    drive->status = healthy;
    return drive;
  };
  io::SMARTReading reading = io::read_ata_smart_status(device, healthy_drive);
  EXPECT_EQ(reading.status, 0);
  EXPECT_EQ(reading.valid, 1);
  EXPECT_EQ(opened, std::vector<std::string>{"/dev/sda"});

  // A partition speaks for no drive; a node that cannot be opened answers nothing.
  reading = io::read_ata_smart_status(registry.media_entry("sda1"), healthy_drive);
  EXPECT_EQ(reading.status, -1);
  EXPECT_EQ(reading.valid, 0);
  // The count is still 1: the partition was turned down before the opener was called, although the
  // opener would have supplied a healthy drive.
  EXPECT_EQ(opened.size(), 1u);
  reading = io::read_ata_smart_status(device, [](const std::string&) { return nullptr; });
  EXPECT_EQ(reading.status, -1);
  EXPECT_EQ(reading.valid, 0);
  EXPECT_EQ(io::read_ata_smart_status(nullptr).status, -1);
}

TEST(AtaPassThrough, CommandBlocks) {
  // SAT ATA PASS-THROUGH (16): protocol in byte 1, CK_COND and transfer fields in byte 2, the
  // low register bytes at the odd offsets 4 to 12, device and command in 13 and 14.
  io::AtaCommand status;
  status.command = 0xb0;
  status.features = 0xda;
  status.lba_mid = 0x4f;
  status.lba_high = 0xc2;
  // Byte 1 holds the protocol shifted left by one: 3, non-data, becomes 0x06. Byte 2 is CK_COND
  // alone, 0x20, which asks for the registers back in the sense data; without it the answer of
  // RETURN STATUS would be lost.
  const std::array<uint8_t, 16> non_data = {0x85, 0x06, 0x20, 0, 0xda, 0, 0, 0, 0, 0, 0x4f, 0, 0xc2, 0, 0xb0, 0};
  EXPECT_EQ(io::ata_pass_through_16(status, false), non_data);

  io::AtaCommand read = status;
  read.features = 0xd0;
  read.count = 1;
  // Protocol 4, PIO data-in, becomes 0x08. Byte 2 is 0x08 for the direction from the drive, 0x04
  // for a length in blocks and 0x02 for a length taken from the count field, together 0x0e. That
  // count is the 1 at offset 6.
  const std::array<uint8_t, 16> data_in = {0x85, 0x08, 0x0e, 0, 0xd0, 0, 1, 0, 0, 0, 0x4f, 0, 0xc2, 0, 0xb0, 0};
  EXPECT_EQ(io::ata_pass_through_16(read, true), data_in);
}

TEST(AtaPassThrough, RegistersFromSenseData) {
  // Descriptor format: recovered error, ATA status return descriptor (type 9, 12 more bytes).
  const uint8_t descriptor[] = {0x72, 0x01, 0x00, 0x1d, 0, 0, 0, 14,   0x09, 0x0c, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0xf4, 0x00, 0x2c, 0xa0, 0x50};
  // The 8-byte header announces 14 more bytes, the whole descriptor with its own 2-byte head, 22
  // in all. Counted from the descriptor's start at 8, LBA mid is at 9, LBA high at 11 and status
  // at 13, so they are read from 17, 19 and 21.
  auto parsed = io::parse_pass_through_sense(descriptor, sizeof descriptor);
  ASSERT_TRUE(parsed && parsed->registers);
  EXPECT_EQ(parsed->sense_key, 1);
  EXPECT_EQ(parsed->registers->lba_mid, 0xf4);
  EXPECT_EQ(parsed->registers->lba_high, 0x2c);
  EXPECT_EQ(parsed->registers->status, 0x50);

  // Fixed format: error, status, device, count in the information field, LBA in the
  // command-specific field, ASC/ASCQ 00/1D.
  uint8_t fixed[18] = {0x70, 0, 0x01, 0x00, 0x50, 0xa0, 0x00, 10, 0, 0x00, 0x4f, 0xc2, 0x00, 0x1d};
  // Here the status is at offset 4 and LBA mid and high at 10 and 11. The 00/1D at 12 and 13 marks
  // the fields as ATA registers rather than ordinary sense information.
  parsed = io::parse_pass_through_sense(fixed, sizeof fixed);
  ASSERT_TRUE(parsed && parsed->registers);
  EXPECT_EQ(parsed->registers->lba_mid, 0x4f);
  EXPECT_EQ(parsed->registers->lba_high, 0xc2);
  EXPECT_EQ(parsed->registers->status, 0x50);

  // A refusal carries its key and no registers.
  const uint8_t refused[] = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
  parsed = io::parse_pass_through_sense(refused, sizeof refused);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sense_key, 5);
  EXPECT_FALSE(parsed->registers);

  // A descriptor that claims more bytes than were written is not read.
  uint8_t cut[sizeof descriptor];
  std::copy(std::begin(descriptor), std::end(descriptor), cut);
  cut[7] = 40;
  // Only 18 of the 22 bytes are passed, so the status byte at 21 lies beyond the end although the
  // header claims 40 more. The sense key is still usable, hence a result without registers.
  parsed = io::parse_pass_through_sense(cut, sizeof cut - 4);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->registers);

  // Seven bytes are less than the header, and twelve bytes of fixed format stop just before the
  // 00/1D at 12 and 13. Both give no result at all, unlike the refusal above.
  EXPECT_FALSE(io::parse_pass_through_sense(descriptor, 7));
  EXPECT_FALSE(io::parse_pass_through_sense(fixed, 12));
  // Response code 0x7f is neither the fixed nor the descriptor format, so the layout of the rest
  // is unknown.
  const uint8_t unknown[] = {0x7f, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(io::parse_pass_through_sense(unknown, sizeof unknown));
}

}  // namespace
