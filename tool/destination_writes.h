// Writes to the destination device of a copy: whole ranges, and the clearing of a copied
// volume's headers when what was copied cannot be trusted.
#pragma once

#include <cstdint>

// pwrite of all `count` bytes at `offset`, going on after a short write; false with errno set
// (EINVAL for a descriptor of -1, ENOSPC when the device takes nothing more).
bool write_fully(int fd, const uint8_t* data, uint64_t count, uint64_t offset);

// Zeros over the headers by which an HFS+ volume of `volumeBytes` copied onto the start of `fd`
// is recognised and mounted: the primary volume header (bytes 1024 to 1535) and the alternate
// one that the volume's own length puts 1024 bytes before its end, each as far as it lies within
// the volume; then flushes the device. A copy that failed its checks then passes for no volume,
// whatever of it was written. Writes of `fd` go through the cache from here on. 0, or the errno
// of the write or flush that failed.
int clear_volume_headers(int fd, uint64_t volumeBytes);
