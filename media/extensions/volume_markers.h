// The maker's own volumes, known by marker files at their roots: a recovery volume made by this
// tool, an application distribution disk and a backup volume.
#pragma once

#include <string>

namespace KV {

inline constexpr const char* KVRecoveryDiskMarker = ".com.korvanelabs.recoverydisk";
inline constexpr const char* KVAppDistributionMarker = ".com.korvanelabs.appdist";
inline constexpr const char* KVBackupMarker = ".com.korvanelabs.backup";

// Whether something is at `marker` (a path relative to the root) below the volume mounted at
// `mount_path`; an object that is there counts, even a dangling link. False for an empty mount
// path (a medium that is not mounted).
bool volume_carries_marker(const std::string& mount_path, const char* marker);

// A recovery volume of the maker: the recovery marker and "System/Library/CoreServices" are both
// there below the volume mounted at `mount_path`.
bool is_korvane_recovery_volume_at_mounted_path(const std::string& mount_path);

}  // namespace KV
