// The medium that the firmware will start from, as its NVRAM records it. The variable
// "efi-boot-device" holds a property list: an array of device-path dictionaries, the first of
// which with an "IOMatch" matching dictionary names the boot medium. On this system a matching
// dictionary names a medium by its partition GUID, the "UUID" property of the partition:
//
//   {"IOProviderClass" = "IOMedia"; "IOPropertyMatch" = {"UUID" = "<partition GUID>"}}
//
// Warnings go to the log at level 2. When the variable names no medium, the warning says only
// that the variable is missing or unusable: the firmware's properties are never written out, as
// standard output belongs to the desktop application that reads the tool's lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/nvram.h"

namespace KV {

// Why the boot-device variable gave no medium.
enum class BootDeviceProblem {
  missing,    // no such variable
  invalid,    // not a property list holding an array, or no variable value at all
  no_medium,  // no matching dictionary, or one that names no partition (a network start-up)
};

// Writes the warning that comes before falling back on the medium mounted at "/". The media code
// also writes it when the partition named matches no medium (no_medium).
void log_boot_media_fallback(BootDeviceProblem problem);

struct NvramBootDevice {
  enum class Outcome {
    no_service,  // no NVRAM service (warned): there is no answer
    unreadable,  // the variable cannot be read: there is no answer
    fallback,    // the variable names no medium (warned): the medium mounted at "/" stands in
    partition,   // partition_guid names the boot medium
  };
  Outcome outcome = Outcome::no_service;
  std::string partition_guid;  // upper case, as the registry writes "UUID"
};

// Reads "efi-boot-device" through the NVRAM service of the efivarfs folder `efivarfs_root` and
// finds the partition it names (see above).
NvramBootDevice nvram_boot_device(const std::string& efivarfs_root = platform::nvram::default_efivarfs_root);

// The partition GUID that a boot-device value names, in upper case; nothing, with the problem,
// when it names none. Writes the legacy-mode warning for each firmware-volume path passed over.
std::optional<std::string> boot_partition_guid(std::string_view value, BootDeviceProblem& problem);

}  // namespace KV
