// File-system kinds: the one place where a Linux file-system type (a blkid TYPE, or the type of
// a mount-table entry) becomes the kind name that the media code compares ("hfs", "msdos",
// "cd9660", ...), and a kind name becomes its numeric file-system code. Every caller (volume
// descriptions, the probe program, the media objects) goes through here, so that one Linux type
// never ends up with two codes.
//
// The kind names are those a mounted volume reports on the original platform: both HFS and HFS+
// mount as "hfs" (the variant is read from the volume itself), FAT as "msdos", ISO 9660 as
// "cd9660". Linux types without a counterpart are "Unknown", which the code table lists, so that
// they get the unknown code without being reported as strange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace sys {
struct mount_entry;
}

// File-system codes of a medium.
inline constexpr int32_t fs_code_ext2 = 0;
inline constexpr int32_t fs_code_ext3 = 1;
inline constexpr int32_t fs_code_hfs = 2;
inline constexpr int32_t fs_code_hfs_plus = 3;
inline constexpr int32_t fs_code_hfs_plus_journaled = 4;
inline constexpr int32_t fs_code_hfs_plus_case_sensitive = 5;
inline constexpr int32_t fs_code_unknown = 0x7fff;
// Only in a probe's answer: no mountable file system was found.
inline constexpr int32_t fs_code_none = 0x8000;

inline constexpr const char* unknown_kind = "Unknown";

// The kind name of a Linux file-system type ("hfsplus" -> "hfs", "vfat" -> "msdos", "ext4" ->
// "ext3", "iso9660" -> "cd9660"; "fuse.hfsplus" as "hfsplus"); "Unknown" for any other type, and
// an empty name for an empty type.
std::string filesystem_kind(std::string_view linux_type);

// The kind name of a mounted file system: its type, or for a FUSE mount its subtype (the
// "fuse.<subtype>" type, or "fuse" with a "subtype=" option).
std::string filesystem_kind(const sys::mount_entry& mount);

// The Linux type of a mounted file system: its type, or for a FUSE mount its subtype ("exfat" for
// "fuse.exfat", or for "fuseblk" with the option "subtype=exfat"); empty for a FUSE mount that
// names none.
std::string mounted_filesystem_type(const sys::mount_entry& mount);

// Volume format capability bits, as the original platform's volume capabilities word has them.
inline constexpr uint32_t format_journal = 0x8;
inline constexpr uint32_t format_journal_active = 0x10;
inline constexpr uint32_t format_case_sensitive = 0x100;
inline constexpr uint32_t format_case_preserving = 0x200;

// The capability bits that a Linux type tells by itself: case-sensitive and case-preserving for
// ext2/3/4, xfs and btrfs; case-preserving alone for FAT and exFAT; none for any other type.
// Whether a journal is kept is the volume's own matter, not its type's.
uint32_t format_capabilities_of_type(std::string_view linux_type);

// The code of a kind name, compared exactly ("hfs" -> 2, "msdos" -> 10, "exfat" -> 13, ...);
// 0x7fff for "Unknown" and for any name the table lacks.
int32_t filesystem_code(std::string_view kind);

// The code of an HFS+ volume from its own attributes: case-sensitive before journaled.
int32_t hfs_plus_code(bool case_sensitive, bool journal_active);

}  // namespace platform
