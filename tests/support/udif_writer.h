// Writes UDIF disk images for tests, benchmarks and demos, from the published description of the
// format: the chunk data first (streamed from a ByteSource and compressed on every core), then
// the XML property list whose "resource-fork" -> "blkx" entries carry the "mish" block tables,
// then the 512-byte "koly" trailer, with the CRC-32 checksums that real images carry (data fork
// in the trailer, decoded data per table, and the master checksum over the tables' checksums).
//
// Hooks between the stages let a test break any field, so that the same builder makes the
// malformed images a reader must refuse. The writer never holds the whole disk in memory: at most
// a batch of chunks (about 64 MiB) and the tables.
//
//   // A bzip2 image of a partitioned disk file, one table per partition:
//   FileSource disk("disk.raw");
//   BuildOptions options;
//   options.encoding.data_types = {kBzip2};
//   write_udif(disk, partition_layout(disk).value(), "disk.dmg", options);
//
//   // In memory, with a first table that claims three more chunk records than it holds:
//   options.hooks.tables = [](std::vector<BlockTable>& t) { t[0].chunk_count = t[0].chunks.size() + 3; };
//   std::string image = make_udif(bytes, whole_disk_layout(bytes.size() / kSectorSize), options);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/byte_source.h"
#include "tests/support/plist_writer.h"
#include "tests/support/udif_format.h"

namespace qmtest::udif {

// How the chunks that the caller leaves untyped are stored.
struct Encoding {
  // Chunks with data take these types in turn, one per untyped chunk counted over the image.
  // Any type may appear; types that the writer cannot encode (ADC, LZFSE, ...) store the raw bytes.
  std::vector<uint32_t> data_types = {kZlib};
  // All-zero chunks become this type (kZero or kIgnored); nullopt stores them like data.
  std::optional<uint32_t> zero_type = kZero;
  // A compressed chunk that does not shrink is stored raw instead.
  bool raw_when_larger = true;
  int zlib_level = 1;   // 1 (fast, for images of gigabytes) to 9
  int bzip2_level = 9;  // bzip2 block size in 100 kB units, 1 to 9
  uint64_t chunk_sectors = kDefaultChunkSectors;  // length of automatically cut chunks
};

// One chunk record that the caller asks for.
struct ChunkPlan {
  std::optional<uint32_t> type;  // nullopt: chosen by the Encoding
  uint64_t sectors = 0;          // 0 for comment entries
  // Bytes stored in place of the chunk's encoded data: a cut stream, a short raw chunk, garbage.
  std::optional<std::string> stored;
  uint32_t comment = 0;  // the record's second field
};

// A chunk of `sectors` of this type.
ChunkPlan typed_chunk(uint32_t type, uint64_t sectors);
// A chunk of `sectors` whose type the Encoding chooses.
ChunkPlan automatic_chunk(uint64_t sectors);
// A chunk of this type that stores `bytes` instead of the disk's encoded data.
ChunkPlan stored_chunk(uint32_t type, uint64_t sectors, std::string bytes);
// A comment entry (no sectors) whose second field holds up to 4 characters, e.g. "+beg".
ChunkPlan comment_entry(std::string_view text);

// One block table: the disk sectors it covers and the property-list entry that carries it.
struct TableLayout {
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;
  std::string name;                    // "Name", and "CFName" unless cf_name is set
  std::optional<std::string> cf_name;  // "CFName"
  int id = 0;                          // "ID"
  std::string attributes = "0x0050";   // "Attributes"
  uint32_t descriptor = 0;             // the table header's partition number
  // Explicit chunk records, whose sectors add up to sector_count; empty: cut automatically.
  std::vector<ChunkPlan> chunks;
  std::optional<Encoding> encoding;  // replaces BuildOptions::encoding for this table
  // Free space: all-zero chunks are stored as ignored (type 2) rather than zero, as real images
  // store the unallocated stretches of a partition map.
  bool free_space = false;
  // The table's data offset is where its data starts in the file and its chunk offsets count
  // from there; otherwise (as in real images) the data offset is 0 and offsets are absolute.
  bool relative_offsets = false;
  bool end_entry = true;  // close the table with an end (0xFFFFFFFF) record
};

// A chunk record as it will be encoded.
struct ChunkRecord {
  uint32_t type = 0;
  uint32_t comment = 0;
  uint64_t first_sector = 0;  // relative to the table's first sector
  uint64_t sector_count = 0;
  uint64_t offset = 0;  // of the stored bytes, relative to the table's data offset
  uint64_t length = 0;  // stored bytes
};

// A block table as it will be encoded, with the property-list entry that carries it.
struct BlockTable {
  std::string signature = "mish";
  uint32_t version = 1;
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;
  uint64_t data_offset = 0;
  uint32_t buffers_needed = 0;  // sectors a reader needs to decode the largest compressed chunk
  uint32_t descriptor = 0;
  uint32_t checksum_type = kChecksumCrc32;
  uint32_t checksum_bits = 32;
  uint32_t checksum = 0;  // CRC-32 of the decoded data of every chunk except ignored ones
  std::vector<ChunkRecord> chunks;
  std::optional<uint32_t> chunk_count;  // the count field when it must disagree with `chunks`
  std::string name;
  std::string cf_name;
  int id = 0;
  std::string attributes;
};

// The "koly" trailer as it will be encoded.
struct Trailer {
  std::string signature = "koly";  // 4 bytes are written: cut or padded with zeros
  uint32_t version = 4;
  uint32_t header_size = 512;
  uint32_t flags = 1;  // flattened
  uint64_t running_data_fork_offset = 0;
  uint64_t data_fork_offset = 0;
  uint64_t data_fork_length = 0;
  uint64_t resource_fork_offset = 0;
  uint64_t resource_fork_length = 0;
  uint32_t segment_number = 1;
  uint32_t segment_count = 1;
  std::array<uint8_t, 16> segment_id{};
  uint32_t data_checksum_type = kChecksumCrc32;
  uint32_t data_checksum_bits = 32;
  uint32_t data_checksum = 0;
  uint64_t xml_offset = 0;
  uint64_t xml_length = 0;
  uint32_t master_checksum_type = kChecksumCrc32;
  uint32_t master_checksum_bits = 32;
  uint32_t master_checksum = 0;  // CRC-32 over the tables' checksums, 4 big-endian bytes each
  uint32_t image_variant = 1;
  uint64_t sector_count = 0;
};

// Points where a test changes what is written. Each runs once, in this order.
struct Hooks {
  // Change fields, chunk records, their order or number. The master checksum is taken after it.
  std::function<void(std::vector<BlockTable>&)> tables;
  // Change the encoded bytes of table `index` (its "Data" value): signature, length, ...
  std::function<void(size_t index, std::string& bytes)> table_bytes;
  // Change the property list: drop keys, give values the wrong kind, put in raw XML.
  std::function<void(PlistNode& root)> plist;
  // Change the XML text as it will be written.
  std::function<void(std::string& xml)> xml;
  // Change the trailer fields; `file_size` is the length of the finished file.
  std::function<void(Trailer& trailer, uint64_t file_size)> trailer;
  // Change the encoded trailer; a different length changes the file's length.
  std::function<void(std::string& bytes)> trailer_bytes;
};

struct BuildOptions {
  Encoding encoding;
  // The trailer's sector count; nullopt: the disk's length in sectors, rounded up.
  std::optional<uint64_t> sector_count;
  uint32_t image_variant = 1;
  unsigned threads = 0;  // compressing threads; 0: one per core
  Hooks hooks;
};

// What was written, after the hooks.
struct WrittenImage {
  uint64_t file_size = 0;
  std::vector<BlockTable> tables;
  Trailer trailer;
};

// Writes the UDIF image of `disk` with the given block tables to `path` (created or truncated).
// An image whose chunks store nothing (an all-zero disk) has its XML at offset 0, as the format
// allows; some readers (dmg2img among them) refuse that.
// Throws std::invalid_argument for a layout that contradicts itself (explicit chunks that do not
// add up to their table), std::runtime_error when reading or writing fails.
WrittenImage write_udif(const ByteSource& disk, const std::vector<TableLayout>& tables,
                        const std::string& path, const BuildOptions& options = {});
// The same image as bytes, for small disks in unit tests.
std::string make_udif(std::string_view disk, const std::vector<TableLayout>& tables,
                      const BuildOptions& options = {}, WrittenImage* written = nullptr);

}  // namespace qmtest::udif
