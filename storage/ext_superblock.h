// The one fact about an ext2/3/4 file system that blkid does not report and the media code needs
// (the probe's answer, a mounted volume's capabilities): whether it keeps a journal (the
// superblock's compatible feature "has_journal").
#pragma once

#include <optional>

// Reads the superblock of the ext file system on `fd`: whether it has a journal; nothing when
// the superblock cannot be read or its magic number is missing.
std::optional<bool> ext_has_journal(int fd);
