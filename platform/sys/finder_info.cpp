/*
 * Reads and changes the invisible bit directly in the 32-byte attribute. Both public functions
 * pick the attribute's name from the volume type, read the value and decode its flags word; the
 * setter then encodes the word back and stores the whole array, so the other bytes of an existing
 * value are kept.
 */
#include "platform/sys/finder_info.h"

#include <sys/statfs.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::sys {
namespace {

constexpr long hfsplus_magic = 0x482b;
constexpr size_t finder_info_size = 32;
// The flags of the file or folder information: a big-endian 16-bit word at byte 8.
constexpr size_t finder_flags_offset = 8;
constexpr uint16_t invisible_bit = 0x4000;

// When statfs fails, the "user." name is used.
std::string attribute_name(const char* path) {
  struct statfs volume {};
  bool hfsplus = statfs(path, &volume) == 0 && volume.f_type == hfsplus_magic;
  return std::string(hfsplus ? "osx." : "user.") + "com.apple.FinderInfo";
}

using finder_info = std::array<unsigned char, finder_info_size>;

// False when the attribute is missing or not 32 bytes.
bool read_finder_info(const char* path, const std::string& name, finder_info& info) {
  // A longer value makes the call fail with ERANGE and a shorter one returns a smaller count, so
  // both miss the comparison.
  ssize_t got = lgetxattr(path, name.c_str(), info.data(), info.size());
  return got == static_cast<ssize_t>(info.size());
}

uint16_t finder_flags(const finder_info& info) {
  return static_cast<uint16_t>(info[finder_flags_offset] << 8 | info[finder_flags_offset + 1]);
}

}  // namespace

bool finder_info_hidden(const char* path) {
  finder_info info{};
  return read_finder_info(path, attribute_name(path), info) && (finder_flags(info) & invisible_bit) != 0;
}

int set_finder_info_hidden(const char* path, bool hidden) {
  std::string name = attribute_name(path);
  finder_info info{};
  bool exists = read_finder_info(path, name, info);
  // Clearing the bit where no full value was read succeeds without creating an attribute.
  if (!exists && !hidden) return 0;
  uint16_t flags = finder_flags(info);
  flags = hidden ? static_cast<uint16_t>(flags | invisible_bit) : static_cast<uint16_t>(flags & ~invisible_bit);
  info[finder_flags_offset] = static_cast<unsigned char>(flags >> 8);
  info[finder_flags_offset + 1] = static_cast<unsigned char>(flags & 0xFF);
  // Flags of 0 let the call create the attribute or replace it.
  return lsetxattr(path, name.c_str(), info.data(), info.size(), 0);
}

}  // namespace platform::sys
