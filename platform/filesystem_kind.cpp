/*
 * Translates a Linux file-system type into a kind name, and a kind name into a numeric code, by
 * searching two constant tables from top to bottom. A mount entry is first reduced to its Linux
 * type, with FUSE naming resolved, and then takes the same path as a plain type string. The code
 * lookup knows kind names only, so "vfat" has to become "msdos" before it can become 10. The
 * tables cannot tell the HFS+ variants apart, so their codes come from flags that the caller
 * passes.
 */
#include "platform/filesystem_kind.h"

#include <array>
#include <optional>
#include <utility>

#include "platform/sys/mount_table.h"

namespace platform {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Linux type -> kind name. ext4 has no counterpart and takes the journaled ext3's place; ext2
// stays ext2 (blkid calls a volume ext2 only when it has no journal).
constexpr std::array kKindOfType{
    Pair{"hfsplus", "hfs"}, Pair{"hfs", "hfs"},          Pair{"vfat", "msdos"},
    Pair{"msdos", "msdos"}, Pair{"fat", "msdos"},        Pair{"exfat", "exfat"},
    Pair{"ntfs", "ntfs"},   Pair{"ntfs3", "ntfs"},       Pair{"iso9660", "cd9660"},
    Pair{"udf", "udf"},     Pair{"ext2", "ext2"},        Pair{"ext3", "ext3"},
    Pair{"ext4", "ext3"},   Pair{"ext4dev", "ext3"},     Pair{"ufs", "ufs"},
    Pair{"zfs", "zfs"},     Pair{"apfs", "apfs"},
};

// The size is written out and has to grow with the rows: a spare element would be an empty name
// with code 0, and an empty kind would then match as ext2.
constexpr std::array<std::pair<std::string_view, int32_t>, 14> kCodeOfKind{{
    {"ext2", fs_code_ext2},
    {"ext3", fs_code_ext3},
    {"hfs", fs_code_hfs},
    {"ufs", 6},
    {"cd9660", 7},
    {"cddafs", 8},
    {"udf", 9},
    {"msdos", 10},
    {"ntfs", 11},
    {"ufsd_NTFS", 11},
    {"zfs", 12},
    {"exfat", 13},
    {"apfs", 15},
    {unknown_kind, fs_code_unknown},
}};

// "fuse.hfsplus" and "fuseblk.hfsplus" name their subtype after the dot.
std::string_view without_fuse_prefix(std::string_view type) {
  // The size test is strict, so a bare "fuse." stays as it is and does not shrink to an empty
  // type.
  for (std::string_view prefix : {"fuse.", "fuseblk."})
    if (type.size() > prefix.size() && type.substr(0, prefix.size()) == prefix) return type.substr(prefix.size());
  return type;
}

}  // namespace

std::string filesystem_kind(std::string_view linux_type) {
  if (linux_type.empty()) return std::string();
  const std::string_view type = without_fuse_prefix(linux_type);
  for (const auto& [from, kind] : kKindOfType)
    if (type == from) return std::string(kind);
  return unknown_kind;
}

std::string mounted_filesystem_type(const sys::mount_entry& mount) {
  if (mount.fs_type == "fuse" || mount.fs_type == "fuseblk")
    return sys::mount_option(mount, "subtype").value_or(std::string());
  return std::string(without_fuse_prefix(mount.fs_type));
}

std::string filesystem_kind(const sys::mount_entry& mount) {
  const std::string type = mounted_filesystem_type(mount);
  // The string overload would answer an empty type with an empty name, so a FUSE mount without a
  // subtype gets its "Unknown" here.
  return type.empty() ? std::string(unknown_kind) : filesystem_kind(type);
}

uint32_t format_capabilities_of_type(std::string_view linux_type) {
  const std::string kind = filesystem_kind(linux_type);
  // The ext3 kind covers ext4 and ext4dev too; xfs and btrfs have no row in the kind table and are
  // compared by their raw type.
  if (kind == "ext2" || kind == "ext3" || linux_type == "xfs" || linux_type == "btrfs")
    return format_case_sensitive | format_case_preserving;
  if (kind == "msdos" || kind == "exfat") return format_case_preserving;
  return 0;
}

int32_t filesystem_code(std::string_view kind) {
  for (const auto& [name, code] : kCodeOfKind)
    if (kind == name) return code;
  return fs_code_unknown;
}

int32_t hfs_plus_code(bool case_sensitive, bool journal_active) {
  if (case_sensitive) return fs_code_hfs_plus_case_sensitive;
  return journal_active ? fs_code_hfs_plus_journaled : fs_code_hfs_plus;
}

}  // namespace platform
