/*
 * Wraps an ATA command in a 16-byte SCSI command, sends it to a block device with SG_IO and
 * recovers the drive's registers from the sense data. Running and reading share one function,
 * where the data pointer chooses between a command without data and a one-block read. An answer
 * has to pass the transport's status, the SCSI status with its sense key, and then the ATA status
 * bits, and the first that objects makes the command fail. The command builder and the sense
 * parser work on plain bytes and touch no device.
 */
#include "platform/iokit/ata_pass_through.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/unique_descriptor.h"

namespace platform::iokit {
namespace {

constexpr uint8_t protocol_non_data = 3;
constexpr uint8_t protocol_pio_data_in = 4;
constexpr uint8_t ck_cond = 0x20;
// T_DIR (from the device), BYTE_BLOCK (length in blocks), T_LENGTH 2 (the count register).
constexpr uint8_t transfer_one_block_in = 0x08 | 0x04 | 0x02;

constexpr uint8_t scsi_check_condition = 0x02;
constexpr uint8_t driver_sense = 0x08;
constexpr uint8_t sense_key_no_sense = 0x00;
constexpr uint8_t sense_key_recovered = 0x01;
constexpr uint8_t ata_status_error = 0x01;
constexpr uint8_t ata_status_device_fault = 0x20;
constexpr unsigned command_timeout_ms = 20000;

class SgIoPassThrough : public AtaPassThrough {
 public:
  explicit SgIoPassThrough(UniqueDescriptor fd) : fd_(std::move(fd)) {}

  bool run(const AtaCommand& command, AtaRegisters* answer) override {
    return execute(command, nullptr, answer);
  }

  bool read(const AtaCommand& command, uint8_t (&data)[ata_block_size]) override {
    return execute(command, data, nullptr);
  }

 private:
  // A non-null `data` selects the read and must have room for a whole block; a non-null `answer`
  // makes missing registers a failure.
  bool execute(const AtaCommand& command, uint8_t* data, AtaRegisters* answer) {
    std::array<uint8_t, 16> cdb = ata_pass_through_16(command, data != nullptr);
    uint8_t sense[64] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = cdb.size();
    io.cmdp = cdb.data();
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = command_timeout_ms;
    io.dxfer_direction = data ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = data;
    io.dxfer_len = data ? ata_block_size : 0;
    if (ioctl(fd_.get(), SG_IO, &io) != 0) return false;
    if (io.host_status != 0) return false;
    // The low four bits hold the driver's status; the value 0x08 only says that sense data came
    // along, so it is let through to the checks below.
    if ((io.driver_status & 0x0f) != 0 && (io.driver_status & 0x0f) != driver_sense) return false;
    if (io.status != 0 && io.status != scsi_check_condition) return false;
    // `resid` counts the bytes that were not transferred, so a short read fails and a partly
    // filled block is never reported as good.
    if (data && io.resid != 0) return false;

    std::optional<PassThroughSense> parsed;
    // Sense data are parsed even when the SCSI status is good, and only over the bytes that were
    // written.
    if (io.sb_len_wr > 0) parsed = parse_pass_through_sense(sense, io.sb_len_wr);
    if (io.status == scsi_check_condition) {
      // With CK_COND the translation layer reports the registers as "recovered"; any other key
      // (illegal request, aborted command) is a refusal.
      if (!parsed || (parsed->sense_key != sense_key_no_sense && parsed->sense_key != sense_key_recovered))
        return false;
    }
    if (parsed && parsed->registers) {
      // The drive's own verdict counts even when the SCSI layer reported success: status 0x51 has
      // the error bit set and fails, 0x50 passes.
      if (parsed->registers->status & (ata_status_error | ata_status_device_fault)) return false;
      if (answer) *answer = *parsed->registers;
      return true;
    }
    // No registers came back. That is enough for a caller that asked for none, as with each read.
    return answer == nullptr;
  }

  UniqueDescriptor fd_;
};

// Where each register stands in sense data: the ATA status return descriptor (counted from
// the descriptor's first byte), or the information and command-specific fields of fixed-format
// sense.
struct RegisterOffsets {
  size_t error, count, lba_low, lba_mid, lba_high, device, status;
};
// The descriptor's bytes 4, 6, 8 and 10 are the upper halves of the 48-bit registers, which the
// 28-bit set here leaves out.
constexpr RegisterOffsets descriptor_offsets{3, 5, 7, 9, 11, 12, 13};
constexpr RegisterOffsets fixed_offsets{3, 6, 9, 10, 11, 5, 4};

AtaRegisters registers_at(const uint8_t* base, const RegisterOffsets& at) {
  AtaRegisters r;
  r.error = base[at.error];
  r.count = base[at.count];
  r.lba_low = base[at.lba_low];
  r.lba_mid = base[at.lba_mid];
  r.lba_high = base[at.lba_high];
  r.device = base[at.device];
  r.status = base[at.status];
  return r;
}

}  // namespace

std::array<uint8_t, 16> ata_pass_through_16(const AtaCommand& command, bool reads_block) {
  std::array<uint8_t, 16> cdb{};
  cdb[0] = 0x85;
  // The protocol number starts at bit 1: PIO data-in, 4, becomes 0x08, and non-data, 3, becomes
  // 0x06.
  cdb[1] = static_cast<uint8_t>((reads_block ? protocol_pio_data_in : protocol_non_data) << 1);
  cdb[2] = reads_block ? transfer_one_block_in : ck_cond;
  // The bytes skipped from here on (3, 5, 7, 9, 11) stay zero; they would carry the upper register
  // halves of a 48-bit command.
  cdb[4] = command.features;
  cdb[6] = command.count;
  cdb[8] = command.lba_low;
  cdb[10] = command.lba_mid;
  cdb[12] = command.lba_high;
  cdb[13] = command.device;
  cdb[14] = command.command;
  return cdb;
}

std::optional<PassThroughSense> parse_pass_through_sense(const uint8_t* sense, size_t length) {
  if (length < 8) return std::nullopt;
  // The top bit is a flag of its own and not part of the format, so 0xf0 is read as 0x70.
  const uint8_t response = sense[0] & 0x7f;
  PassThroughSense result;
  if (response == 0x72 || response == 0x73) {
    result.sense_key = sense[1] & 0x0f;
    // Takes the smaller of what arrived and what the header claims. With 20 bytes and a claim of
    // 14 more after the header, the end is 20, and a 14-byte descriptor at 8 is dropped because it
    // would reach 22.
    const size_t end = std::min(length, size_t{8} + sense[7]);
    // Descriptors: a type, the length of the rest, the rest.
    for (size_t at = 8; at + 2 <= end;) {
      // The size includes the two header bytes, so it is at least 2 and the loop advances even
      // over a descriptor of length 0.
      const size_t size = size_t{2} + sense[at + 1];
      if (at + size > end) break;
      if (sense[at] == 0x09 && size >= 14) result.registers = registers_at(sense + at, descriptor_offsets);
      at += size;
    }
    return result;
  }
  if (response == 0x70 || response == 0x71) {
    // The fixed format is read up to byte 13, so this length covers every access below.
    if (length < 18) return std::nullopt;
    result.sense_key = sense[2] & 0x0f;
    // ASC/ASCQ "ATA pass through information available".
    if (sense[12] == 0x00 && sense[13] == 0x1d) result.registers = registers_at(sense, fixed_offsets);
    return result;
  }
  return std::nullopt;
}

std::unique_ptr<AtaPassThrough> open_ata_pass_through(const std::string& device_node) {
  if (device_node.empty()) return nullptr;
  UniqueDescriptor fd(open(device_node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  // The type is checked on the open descriptor, not by path, so it describes the very node that
  // will receive the commands.
  if (fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return nullptr;
  return std::make_unique<SgIoPassThrough>(std::move(fd));
}

}  // namespace platform::iokit
