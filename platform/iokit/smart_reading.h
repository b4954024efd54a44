// The SMART health of an ATA drive, read in this process through ATA pass-through.
//
// Status codes: -1 nothing could be asked (no ATA drive, the status query refused or answered
// with registers that are no status); 0 no threshold exceeded; with a threshold exceeded, the
// last self-test's failure when the SMART data name one (2 aborted, 3 interrupted, 20 fatal
// error, 22 electrical, 23 servo or motor, 24 read failure), else 21 (unknown failure): also
// when the data cannot be read or fail their checksum, and when the last self-test passed, never
// ran or is running, since the drive is failing all the same. A pass-through device reports no
// error codes of its own, so the status query never yields 2 or 20 directly.
#pragma once

#include <cstdint>

#include "platform/iokit/ata_pass_through.h"
#include "platform/iokit/registry_entry.h"

namespace platform::iokit {

struct SMARTReading {
  int32_t status = 0;
  uint8_t valid = 0;  // 1 when the drive answered the status query
};

// Reads the status of `drive` (null: status -1). A drive whose SMART feature set is off is
// switched on (operations, then attribute autosave) for the query and off again afterwards
// (autosave, then operations); one where it is on is left as it is.
SMARTReading read_ata_smart_status(AtaPassThrough* drive);
// Reads the status of the drive behind `service` (a storage device or whole disk entry), opened
// through `open`.
SMARTReading read_ata_smart_status(const Entry& service, const AtaPassThroughOpener& open = open_ata_pass_through);

}  // namespace platform::iokit
