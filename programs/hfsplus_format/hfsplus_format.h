// Formats an HFS+ volume (the published volume format: volume header and its alternate copy,
// allocation file, extents overflow, catalog and attributes B-trees, optional journal) onto a
// file or a block device, optionally filled from a host folder tree, or its case-sensitive
// variant HFSX, whose catalog orders names by their bare UTF-16 units. Only the metadata and the
// copied files are written, so a large sparse target stays sparse.
//
// Left out: case-insensitive HFSX, the HFS wrapper, hard links (each name gets its own copy),
// resource forks, extended attributes, device and FIFO nodes (skipped with a warning), and
// fragmented forks (every file gets one contiguous extent, so the extents overflow file stays
// empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hfsplus {

struct FormatOptions {
  std::string target;                 // a regular file (created when missing) or a block device
  uint64_t offset = 0;                // where the volume starts in the target, in bytes
  uint64_t size = 0;                  // volume bytes; 0: the rest of the target after `offset`
  std::string volume_name = "untitled";  // UTF-8, up to 255 UTF-16 units once decomposed
  uint32_t block_size = 4096;         // allocation block size: a power of two, 512 to 65536
  bool journaled = false;             // with an empty journal and its journal info block
  bool case_sensitive = false;        // HFSX ("HX", version 5) with binary name order
  uint64_t journal_size = 0;          // journal bytes; 0: chosen by volume size
  uint64_t bitmap_capacity = 0;       // volume bytes that the allocation file can describe
                                      // (spare room for growing); 0: just this volume
  unsigned allocation_extents = 1;    // pieces of the allocation file (1 to 8), for tests
  bool attributes_file = true;        // some readers refuse a volume without one
  uint32_t catalog_node_size = 0;     // 4096 or 8192; 0: chosen by volume size
  uint64_t catalog_size = 0;          // catalog file bytes (minimum); 0: chosen by volume size
  std::optional<uint64_t> identifier{}; // the 64-bit volume identifier; random when absent
  std::string source{};               // host folder copied into the root folder; "" for none
  std::string open_folder{};          // folder (relative to the root) that opens at mount
  std::string blessed_folder{};       // folder (relative to the root) holding the system
  std::optional<int64_t> time{};      // Unix time used for every date; now when absent
  uint32_t root_uid = 0, root_gid = 0, root_mode = 0755;  // root folder without a source
};

struct FormatReport {
  uint32_t block_size = 0;
  uint32_t total_blocks = 0;
  uint32_t free_blocks = 0;
  uint64_t identifier = 0;
  uint32_t files = 0;                 // file records (the journal's two files included)
  uint32_t folders = 0;               // folder records besides the root
  uint32_t catalog_depth = 0;
  std::vector<std::string> warnings;  // items of the source that were skipped, and why
};

// Formats the volume. False with a message in `error` when the target cannot be used, an
// option is out of range, the source cannot be read or does not fit; nothing is written
// before every check that does not need the device has passed.
bool format_volume(const FormatOptions& options, FormatReport& report, std::string& error);

}  // namespace hfsplus
