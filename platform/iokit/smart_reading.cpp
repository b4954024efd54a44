#include "platform/iokit/smart_reading.h"

#include <numeric>

#include "platform/iokit/ata_identify.h"

namespace platform::iokit {
namespace {

constexpr uint8_t ata_identify_device = 0xec;
constexpr uint8_t ata_smart = 0xb0;
constexpr uint8_t smart_read_data = 0xd0;
constexpr uint8_t smart_attribute_autosave = 0xd2;
constexpr uint8_t smart_enable_operations = 0xd8;
constexpr uint8_t smart_disable_operations = 0xd9;
constexpr uint8_t smart_return_status = 0xda;
constexpr uint8_t autosave_on = 0xf1;
constexpr uint8_t autosave_off = 0x00;

// Every SMART command carries this signature in the LBA registers; RETURN STATUS answers with it
// for a healthy drive and with its complement for one past a threshold.
constexpr uint8_t signature_mid = 0x4f, signature_high = 0xc2;
constexpr uint8_t exceeded_mid = 0xf4, exceeded_high = 0x2c;

// Byte 363 of the SMART data: the self-test execution status in its high four bits.
constexpr size_t self_test_status_offset = 363;

AtaCommand smart_command(uint8_t feature, uint8_t count = 0) {
  AtaCommand c;
  c.command = ata_smart;
  c.features = feature;
  c.count = count;
  c.lba_mid = signature_mid;
  c.lba_high = signature_high;
  return c;
}

int32_t self_test_code(uint8_t execution_status) {
  static constexpr int32_t codes[8] = {0, 2, 3, 20, 21, 22, 23, 24};
  const uint8_t result = execution_status >> 4;
  return result < 8 ? codes[result] : 0;
}

// The data structure ends in a checksum byte that makes all 512 bytes add up to 0 (mod 256).
bool checksum_holds(const uint8_t (&data)[ata_block_size]) {
  return static_cast<uint8_t>(std::accumulate(data, data + ata_block_size, 0u)) == 0;
}

}  // namespace

SMARTReading read_ata_smart_status(AtaPassThrough* drive) {
  SMARTReading reading;
  if (!drive) {
    reading.status = -1;
    return reading;
  }
  bool switched_on = false;
  uint8_t identify[ata_block_size];
  AtaCommand identify_command;
  identify_command.command = ata_identify_device;
  identify_command.count = 1;
  if (drive->read(identify_command, identify) &&
      !identify_smart_enabled(identify_words_from_bytes(identify))) {
    drive->run(smart_command(smart_enable_operations), nullptr);
    drive->run(smart_command(smart_attribute_autosave, autosave_on), nullptr);
    switched_on = true;
  }

  AtaRegisters answer;
  const bool answered = drive->run(smart_command(smart_return_status), &answer);
  const bool healthy = answered && answer.lba_mid == signature_mid && answer.lba_high == signature_high;
  const bool exceeded = answered && answer.lba_mid == exceeded_mid && answer.lba_high == exceeded_high;
  if (healthy) {
    reading.valid = 1;
  } else if (exceeded) {
    reading.valid = 1;
    reading.status = 21;
    uint8_t data[ata_block_size];
    AtaCommand read_data = smart_command(smart_read_data, 1);
    // A drive past a threshold is failing whatever its last self-test said: a self-test that
    // passed, never ran or is still running must not turn that into "verified".
    if (drive->read(read_data, data) && checksum_holds(data)) {
      const int32_t code = self_test_code(data[self_test_status_offset]);
      if (code != 0) reading.status = code;
    }
  } else {
    // Refused, or registers that carry no status: nothing was learnt.
    reading.status = -1;
  }

  if (switched_on) {
    drive->run(smart_command(smart_attribute_autosave, autosave_off), nullptr);
    drive->run(smart_command(smart_disable_operations), nullptr);
  }
  return reading;
}

SMARTReading read_ata_smart_status(const Entry& service, const AtaPassThroughOpener& open) {
  if (!service || service->device_node().empty()) return read_ata_smart_status(nullptr);
  std::unique_ptr<AtaPassThrough> drive = open(service->device_node());
  return read_ata_smart_status(drive.get());
}

}  // namespace platform::iokit
