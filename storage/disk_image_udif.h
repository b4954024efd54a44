// KV::DiskImageUDIF: a read-only UDIF disk image (the format of the recovery system image).
// It checks the image's trailer ("koly", the last 512 bytes) and property list, keeps the block
// tables of "resource-fork" -> "blkx", and decodes any 512-byte sector of the disk on demand:
// zero-filled and free chunks read as zeros, raw, zlib and bzip2 chunks are decoded into a
// one-chunk cache, so sequential reads decode each chunk once. ADC, LZFSE and unknown chunk
// types make the whole image invalid. Segmented and encrypted images are not handled.
//
// Opening an image checks no checksum: its owner asks for the master checksum, and for the
// block tables' checksums along a run of sequential reads (UDIFTableChecks), which a read that
// completes a table with the wrong data then fails. The data fork's checksum covers stored bytes
// that reads need not all touch, and is not checked.
//
// A run of sequential reads of at least kSequentialReadBytes each has the chunks after it
// decoded ahead on the machine's other cores (UDIFDecodeAhead), as long as no two chunks claim
// the same sector; a read elsewhere stops that. The image is still used by one thread at a time.
//
// The image is outside input (any "BaseSystem.dmg" on any volume reaches it): every offset,
// length and count is checked against the file before it is used, and a chunk whose decoded
// size exceeds kUDIFMaxChunkBytes makes the image invalid.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/byte_stream.h"
#include "storage/disk_image.h"
#include "storage/udif_block_table.h"
#include "storage/udif_checksum.h"
#include "storage/udif_chunk_decoder.h"
#include "storage/udif_table_checks.h"

namespace KV {

class UDIFDecodeAhead;

class DiskImageUDIF final : public DiskImage {
 public:
  // Reads of at least this many bytes that each start where the one before ended are a
  // sequential reader, worth decoding ahead for.
  static constexpr uint64_t kSequentialReadBytes = 1 << 20;

  // Where a sector's bytes come from: chunk `chunk` of table `table`, `inChunk` sectors into it,
  // and `run` sectors from there on that the same chunk holds within its table.
  struct Location {
    size_t table = 0;
    size_t chunk = 0;
    uint64_t inChunk = 0;
    uint64_t run = 0;
  };

  // Reads and checks the image from `stream`, which is open for reading and stays in use for the
  // image's life. Throws std::invalid_argument "invalid disk image" for anything it cannot use.
  explicit DiskImageUDIF(std::shared_ptr<ByteStream> stream);

  uint32_t sectorSize() override { return 512; }
  uint64_t numSectors() override { return sectorCount_; }
  // XML offset + XML length + 512: the length of an image whose property list precedes its trailer.
  uint64_t imageSize() override { return imageSize_; }
  // Copies one sector into `buffer` (`length` must be 512). False, with a level-7 log line, for a
  // sector past the disk, a sector that no chunk holds (only the first table holding it is
  // searched), or a chunk that does not decode to exactly its sectors.
  bool readSector(uint64_t sector, void* buffer, uint64_t length) override;
  // The same for a run of sectors, copied a chunk at a time.
  int64_t readSectors(uint64_t first, uint64_t count, void* buffer) override;

  // The block tables, in property-list order.
  const std::vector<UDIFBlockTable>& tables() const { return tables_; }

  // The trailer's master checksum against the CRC-32 of the tables' checksums (each as 4
  // big-endian bytes, in property-list order).
  UDIFCheck checkMasterChecksum() const;
  // From now on, checks the tables that a run of readSectors calls reading sectors
  // [first, first + count) in order reads whole: the read that completes a table whose data does
  // not give its checksum fails (-1), and tableChecks() names it. Replaces the checks of an
  // earlier run; not while other threads read.
  void checkTablesAlong(uint64_t first, uint64_t count);
  // Starts decoding the chunks from sector `first` on now, ahead of a run of sequential reads that
  // will begin there, so that its first read finds them decoded (after checkTablesAlong, which
  // ends a run started before it), on `threads` threads (0: one per core). Nothing for an image
  // whose chunks overlap.
  void decodeAheadFrom(uint64_t first, unsigned threads = 0);
  // The checks of the run, or null before checkTablesAlong.
  const UDIFTableChecks* tableChecks() const { return checks_.get(); }

  // True when no two tables and no two chunks of a table claim the same sector: then a sector
  // reads the same whatever was read before it.
  bool chunksAreDisjoint() const { return disjoint_; }
  // Where `sector` comes from, as a read of it would find it; `previous` (may be null) is the
  // place of the sector before it, which makes a walk through the chunks in order cheap. False
  // when no chunk holds it.
  bool locate(uint64_t sector, const Location* previous, Location& where) const;
  // Decodes the whole chunk of `where` into `out` (room for its sectors), its stored bytes going
  // through `stored`; false (logged for `sector`) when it does not decode. Unlike the reads
  // above, several threads may call it at once (each with its own `stored`), also while the image
  // is read: the image file is read by one of them at a time. The chunk's CRC goes to the table
  // checks that want it.
  bool decodeShared(const Location& where, uint64_t sector, uint8_t* out, UDIFStoredBytes& stored);

  ~DiskImageUDIF();

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void readTrailerAndTables();
  // True when chunk c of table t (kNone for none) holds the sector.
  bool remembered(size_t t, size_t c, uint64_t sector) const;
  // The chunk that holds the sector: the cached chunk, the last zero-filled chunk read, or the
  // first chunk of the first table that holds the sector. False when there is none.
  bool findChunk(uint64_t sector, size_t& t, size_t& c) const;
  // readSectors without the decode-ahead run: one copyRun after the other.
  int64_t readRuns(uint64_t first, uint64_t count, uint8_t* out);
  // Copies up to `most` sectors from `sector` on, as far as the chunk that holds it goes: the
  // sectors copied, or -1 (logged) when the sector cannot be read.
  int64_t copyRun(uint64_t sector, uint64_t most, uint8_t* out);
  // The first chunk of the first table that holds the sector; false when there is none.
  bool search(uint64_t sector, size_t& t, size_t& c) const;
  // The sectors from `sector` that chunk c of table t holds, as a Location.
  Location place(size_t t, size_t c, uint64_t sector) const;
  // Checks whether any sector is claimed twice, for chunksAreDisjoint.
  bool findDisjoint() const;
  // Serves a read from the decode-ahead run when it continues one, starting one when it is
  // worth it; false when the read is not for it (nothing was read).
  bool readAhead(uint64_t first, uint64_t count, void* buffer, int64_t& result);
  // Starts the decode-ahead run at `first` on `threads` threads (0: one per core), in place of the
  // cached chunk.
  void startAhead(uint64_t first, unsigned threads);
  // Decodes chunk c of table t into the cache; false (logged) when it fails.
  bool fillCache(size_t table, size_t chunk, uint64_t sector);
  // Gives the table checks the CRC of chunk c of table t, decoded into `data`, when they want it.
  void noteChunk(size_t t, size_t c, const uint8_t* data, uint64_t bytes);

  std::shared_ptr<ByteStream> stream_;
  std::mutex streamMutex_;  // decodeShared's threads take turns at the file
  uint64_t sectorCount_ = 0;
  uint64_t imageSize_ = 0;
  UDIFChecksum masterChecksum_;
  std::vector<UDIFBlockTable> tables_;
  std::vector<uint8_t> cache_;  // decoded bytes of one chunk; grows, never shrinks
  UDIFStoredBytes stored_;      // compressed bytes of the chunk being decoded by a read
  uint64_t cacheBytes_ = 0;
  size_t lastTable_ = kNone;    // the table and chunk whose data the cache holds
  size_t lastChunk_ = kNone;
  // The zero-filled or free chunk read last, so that runs of empty sectors skip the search.
  size_t lastZeroTable_ = kNone;
  size_t lastZeroChunk_ = kNone;
  bool disjoint_ = false;
  // Where the last readSectors ended.
  uint64_t nextSequential_ = 0;
  // The table checks of the run; set while no decoding thread runs (they only read it), and
  // declared before the decode-ahead run so that its threads end before the checks go.
  std::unique_ptr<UDIFTableChecks> checks_;
  // The decode-ahead run that serves sequential reads.
  std::unique_ptr<UDIFDecodeAhead> ahead_;
};

}  // namespace KV
