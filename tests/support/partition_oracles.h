// The partition tables of a disk image or device as independent tools list them: sfdisk -d
// (util-linux, MBR and GPT with type GUIDs, unique GUIDs and names), partx -s (util-linux through
// libblkid, also Apple partition maps) and sgdisk -p (gdisk). Each fails the current test when the
// tool fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

struct OraclePartition {
  int number = 0;
  uint64_t start = 0;  // in the table's sectors
  uint64_t size = 0;   // sectors
  std::string type;    // as the tool prints it: "83", "0x83", a GUID, "Apple_HFS"
  std::string uuid;    // GPT unique GUID (sfdisk), upper case
  std::string name;    // decoded UTF-8
  bool bootable = false;
};

struct SfdiskDump {
  std::string label;            // "dos", "gpt"
  uint64_t sector_size = 0;
  std::vector<OraclePartition> partitions;  // in the order printed
};

// `sfdisk -d device`.
SfdiskDump sfdisk_dump(const std::string& device);
// `text` with util-linux's escapes of bytes (\xNN, as sfdisk and findmnt -r print them) undone.
std::string unescape_hex_bytes(const std::string& text);
// `partx -s -o NR,START,SECTORS,TYPE,NAME device`, in the order printed.
std::vector<OraclePartition> partx_show(const std::string& device);
// The partitions of `sgdisk -p device` (number, start, size, the 4-digit code as type; names
// are cut by the tool and left out) and its logical sector size.
std::vector<OraclePartition> sgdisk_print(const std::string& device, uint64_t* sector_size = nullptr);

// The text form of a GUID stored in the mixed-endian layout of GPT, upper case.
std::string guid_text(const std::array<uint8_t, 16>& stored);

}  // namespace qmtest
