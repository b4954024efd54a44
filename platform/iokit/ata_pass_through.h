// ATA commands sent to a drive through the SCSI layer (SCSI/ATA Translation, ATA PASS-THROUGH
// (16)): the only way Linux offers to ask an ATA drive for its SMART state. The drive is an
// abstract device, so that tests can script its answers; the real one is a block device node
// driven through SG_IO.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::iokit {

// The 28-bit register set of one command.
struct AtaCommand {
  uint8_t command = 0;
  uint8_t features = 0;
  uint8_t count = 0;
  uint8_t lba_low = 0;
  uint8_t lba_mid = 0;
  uint8_t lba_high = 0;
  uint8_t device = 0;
};

// The registers a drive answers with.
struct AtaRegisters {
  uint8_t error = 0;
  uint8_t count = 0;
  uint8_t lba_low = 0;
  uint8_t lba_mid = 0;
  uint8_t lba_high = 0;
  uint8_t device = 0;
  uint8_t status = 0;
};

inline constexpr size_t ata_block_size = 512;

class AtaPassThrough {
 public:
  virtual ~AtaPassThrough() = default;
  // Runs a command without data. With `answer`, the drive's registers are returned there and
  // their absence is a failure. False when the drive or the layers before it refuse the command.
  virtual bool run(const AtaCommand& command, AtaRegisters* answer) = 0;
  // Runs a command that reads one 512-byte block into `data`. False when it is refused.
  virtual bool read(const AtaCommand& command, uint8_t (&data)[ata_block_size]) = 0;
};

// Opens a device node for pass-through; null when it is no block device or cannot be opened.
using AtaPassThroughOpener = std::function<std::unique_ptr<AtaPassThrough>(const std::string& device_node)>;

// The SG_IO device: the block device node opened read-only (close-on-exec, without waiting for a
// medium). Needs the right to send raw commands (root).
std::unique_ptr<AtaPassThrough> open_ata_pass_through(const std::string& device_node);

// The ATA PASS-THROUGH (16) command block: PIO data-in of one block when `reads_block`, else
// non-data with the registers asked back (CK_COND).
std::array<uint8_t, 16> ata_pass_through_16(const AtaCommand& command, bool reads_block);

// What sense data say about a passed-through command.
struct PassThroughSense {
  uint8_t sense_key = 0;
  std::optional<AtaRegisters> registers;  // from the ATA status return, when there is one
};
// Reads descriptor-format (0x72, 0x73) and fixed-format (0x70, 0x71) sense data of `length`
// bytes; nothing when they are neither or too short to hold what they claim.
std::optional<PassThroughSense> parse_pass_through_sense(const uint8_t* sense, size_t length);

}  // namespace platform::iokit
