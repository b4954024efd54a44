// Keys of a disk's description: what is known about a medium and the volume on it, as the media
// code reads it.
#pragma once

namespace platform::diskarb {

// The kernel name of the medium (string).
inline constexpr const char* kDADiskDescriptionMediaBSDNameKey = "DAMediaBSDName";
// The kind of file system found on the medium ("hfs", "msdos", "exfat", "ext3", ...; string).
inline constexpr const char* kDADiskDescriptionVolumeKindKey = "DAVolumeKind";
// Whether a mountable file system was found (boolean; always present).
inline constexpr const char* kDADiskDescriptionVolumeMountableKey = "DAVolumeMountable";
// The volume's name (string; absent when it has none).
inline constexpr const char* kDADiskDescriptionVolumeNameKey = "DAVolumeName";
// Where the volume is mounted (string, an absolute path; absent when not mounted).
inline constexpr const char* kDADiskDescriptionVolumePathKey = "DAVolumePath";
// The volume's UUID in its canonical 36-character text (string; absent when it has none).
inline constexpr const char* kDADiskDescriptionVolumeUUIDKey = "DAVolumeUUID";

}  // namespace platform::diskarb
