/*
 * Translates libblkid's tags into the content names and UUIDs that media entries carry. Whole
 * disks are named from their table type alone, partitions from their entry's scheme first, since
 * the scheme decides how the type text is read. Absent tags become empty strings, and those lead
 * to empty results.
 */
#include "platform/iokit/content_names.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

namespace platform::iokit {
namespace {

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string value_of(const ProbeValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// libblkid writes an MBR type as "0x83", "0xc".
bool parse_type_byte(std::string_view text, uint8_t& type) {
  if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  unsigned value = 0;
  // from_chars takes no "0x" in base 16, so it starts past the prefix; the end check refuses
  // "0x8g".
  auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xff) return false;
  type = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

std::string scheme_content(std::string_view pttype) {
  // Without this, a disk with no table would be named "_partition_scheme".
  if (pttype.empty()) return {};
  if (pttype == "gpt") return "GUID_partition_scheme";
  if (pttype == "dos") return "FDisk_partition_scheme";
  if (pttype == "mac") return "Apple_partition_scheme";
  return std::string(pttype) + "_partition_scheme";
}

std::string mbr_type_name(uint8_t type) {
  static constexpr std::pair<uint8_t, const char*> names[] = {
      {0x01, "DOS_FAT_12"},    {0x04, "DOS_FAT_16"},    {0x05, "DOS_Extended_partition"},
      {0x06, "DOS_FAT_16"},    {0x07, "Windows_NTFS"},  {0x0b, "DOS_FAT_32"},
      {0x0c, "DOS_FAT_32"},    {0x0e, "DOS_FAT_16"},    {0x0f, "DOS_Extended_partition"},
      {0x82, "Linux_Swap"},    {0x83, "Linux"},         {0x85, "DOS_Extended_partition"},
      {0x8e, "Linux_LVM"},     {0xa8, "Apple_UFS"},     {0xab, "Apple_Boot"},
      {0xac, "Apple_RAID"},    {0xaf, "Apple_HFS"},     {0xef, "EFI"},
      {0xfd, "Linux_RAID"},
  };
  for (const auto& [byte, name] : names)
    if (byte == type) return name;
  char text[8];
  // The prefix stays lower case, the digits do not: 0xa5 becomes "0xA5".
  std::snprintf(text, sizeof text, "0x%02X", type);
  return text;
}

std::string partition_content(const ProbeValues& values) {
  const std::string scheme = value_of(values, "PART_ENTRY_SCHEME");
  const std::string type = value_of(values, "PART_ENTRY_TYPE");
  if (type.empty()) return {};
  if (scheme == "gpt") return upper(type);
  if (scheme == "dos") {
    uint8_t byte = 0;
    // "0xc" parses to 12 and gives "DOS_FAT_32"; text that is no type byte, such as "0x183", is
    // kept as it stands.
    return parse_type_byte(type, byte) ? mbr_type_name(byte) : type;
  }
  return type;  // an Apple map's type text, or another table's own words
}

// libblkid also reports identifiers for MBR tables, so the scheme decides, not whether the tag is
// there.
std::string medium_uuid(const ProbeValues& values, bool whole) {
  if (whole) return value_of(values, "PTTYPE") == "gpt" ? upper(value_of(values, "PTUUID")) : "";
  return value_of(values, "PART_ENTRY_SCHEME") == "gpt" ? upper(value_of(values, "PART_ENTRY_UUID")) : "";
}

}  // namespace platform::iokit
