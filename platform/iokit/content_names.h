// The "Content" of a medium in the words the media code compares with: a whole disk names its
// partition scheme, a partition its type (a GPT type GUID in upper case, an Apple map's type
// text, an MBR type byte's name). Any name containing "partition" means "holds no file system":
// schemes and the MBR's extended container say so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/iokit/medium_probe.h"

namespace platform::iokit {

// "GUID_partition_scheme" (gpt), "FDisk_partition_scheme" (dos), "Apple_partition_scheme"
// (mac); another table type T gives "T_partition_scheme"; no table gives "".
std::string scheme_content(std::string_view pttype);

// A partition's content from its probe values; "" when they hold no entry.
std::string partition_content(const ProbeValues& values);

// The name of an MBR type byte: FAT, NTFS, Linux, EFI, Apple and extended types by name, any
// other byte as "0xNN".
std::string mbr_type_name(uint8_t type);

// "UUID" of a medium: a GPT partition's unique GUID or a GPT disk's GUID, in upper case; "" for
// anything else (MBR and Apple map entries have none).
std::string medium_uuid(const ProbeValues& values, bool whole);

}  // namespace platform::iokit
