// The 32 bytes of file-manager information that the recovery system's file manager keeps per
// file and folder (type and creator codes, flags such as "invisible"), stored in the extended
// attribute "com.apple.FinderInfo". Linux exposes that attribute under a namespace that depends
// on the file system: "osx." on HFS+ (through the kernel or FUSE), "user." everywhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/sys/extended_attributes.h"

namespace platform::sys {

using file_manager_info = std::array<uint8_t, 32>;

// Bits of the big-endian 16-bit flags word at byte 8 (the same place for files and folders).
inline constexpr uint16_t file_manager_flag_has_custom_icon = 0x0400;
inline constexpr uint16_t file_manager_flag_has_bundle = 0x2000;
inline constexpr uint16_t file_manager_flag_invisible = 0x4000;

// The attribute's full name on the file system that holds path (the link itself, not its target).
std::string file_manager_info_attribute(const char* path);

// Reads the information of path without following a final link. False with ec clear when the
// object has none (or its file system keeps no such attribute); false with ec set when reading
// failed. A value shorter than 32 bytes is zero-filled, a longer one cut to 32; `stored_size`,
// when given, receives the length of the value as stored.
bool read_file_manager_info(const char* path, file_manager_info& out, std::error_code& ec,
                            size_t* stored_size = nullptr);

// Stores the information on path without following a final link; false with ec set on failure.
bool write_file_manager_info(const char* path, const file_manager_info& info, std::error_code& ec);

// An object whose information is read and then written back: its file system is looked at once
// for both, as each look costs a call into that file system (on a served volume, a round trip to
// its server) and a read of the mount table.
struct file_manager_info_holder {
  explicit file_manager_info_holder(const char* path);
  const char* path;
  attribute_file_system file_system;
};
bool read_file_manager_info(const file_manager_info_holder& holder, file_manager_info& out, std::error_code& ec,
                            size_t* stored_size = nullptr);
bool write_file_manager_info(const file_manager_info_holder& holder, const file_manager_info& info,
                             std::error_code& ec);

uint16_t file_manager_flags(const file_manager_info& info);
void set_file_manager_flags(file_manager_info& info, uint16_t flags);

}  // namespace platform::sys
