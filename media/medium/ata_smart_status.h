// The SMART health of a drive read in this process, and the registry lookups that find the
// services the media framework asks: the service of a BSD name, every service of a BSD name, and
// the ancestor of a service that speaks for the drive's SMART state. The registry stand-in
// implements them; these are the names the framework calls them by.
#pragma once

#include "platform/iokit/service_lookup.h"
#include "platform/iokit/smart_reading.h"

namespace KV {

// A status code and whether the drive answered the status query.
using SMARTReading = platform::iokit::SMARTReading;

// The drive's SMART status: -1 when nothing could be asked (no ATA drive behind the service),
// else 0 for healthy, or the failure of the last self-test when a threshold is exceeded.
using platform::iokit::read_ata_smart_status;
// The service of a BSD name (null when none; a null name throws std::runtime_error).
using platform::iokit::io_service_for_bsd_name;
// Calls a block with every service of a BSD name; false when the registry cannot be read.
using platform::iokit::for_each_io_service_with_bsd_name;
// The nearest ancestor (not the service itself) that says it is SMART capable; null when none.
using platform::iokit::smart_capable_parent;

}  // namespace KV
