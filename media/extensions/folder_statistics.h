// Folder statistics of the file manager: how many items a folder holds directly, and how many
// bytes a file or a folder tree takes, logically and on disk.
//
// A tree's size is the sum of its files' fork sizes (platform/sys/catalog_information.h) over
// every path in it: a file with two hard links in the tree counts twice, a symbolic link counts
// its own size and is not followed, hidden files count, and a package is a folder like any other.
// The walk stays on the volume of the folder it starts from (a volume mounted below it is an
// empty folder there). Entries that no file item can name (names that are not UTF-8) are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys/catalog_information.h"

namespace KV {

// The number of items directly in the folder at path, hidden ones included; nothing when it
// cannot be listed (a file, a missing path, a folder that may not be read).
std::optional<uint32_t> item_count_for_directory(const std::string& path);

// The logical size (data and resource fork lengths) of the file at path, or of every file in the
// tree of the folder at path (a final link is followed). 0 with errno set when path cannot be
// examined; a folder below it that cannot be read counts 0.
uint64_t logical_size_of_directory(const std::string& path);

// The size on disk of the same, each file by physical_size_of_forks with the block size of the
// volume that holds path (4096 when the volume does not tell).
uint64_t physical_size_of_directory(const std::string& path);

// The size on disk of one file: the sum of its forks' physical sizes when neither fork is larger
// than the space allocated to it; otherwise (a sparse or compressed file) the larger data size
// rounded up to whole blocks, plus the larger resource size, rounded up to whole blocks again.
uint64_t physical_size_of_forks(const platform::sys::fork_sizes& forks, uint64_t block_size);

}  // namespace KV
