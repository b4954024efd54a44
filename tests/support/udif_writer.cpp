/*
 * Encodes a disk into a UDIF image: chunk data first, then the property list holding the block
 * tables, then the trailer. plan_jobs cuts the layouts into one Job per chunk, encode_batch
 * encodes a batch of them in parallel, and write_job appends the results in job order while it
 * fills in records and checksums. write_image then builds the later parts, calling a hook after
 * each stage so that a test can alter it. Sink lets file and string output share this path. Jobs
 * keep pointers into the layouts and options, which must outlive the encoding.
 */
#include "tests/support/udif_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/output_file.h"
#include "tests/support/udif_chunk_compressor.h"

namespace qmtest::udif {
namespace {

// A batch of chunks is encoded in parallel, then written in order; this bounds the memory held.
constexpr uint64_t kBatchBytes = 64ull << 20;
// Chunks up to this size are read once; larger ones are walked in pieces of this size.
constexpr size_t kPieceBytes = 16u << 20;

// Gives the CRC of two byte runs joined together from their separate CRCs and the second one's
// length. This is what lets chunks be checksummed on different threads and joined in order later.
// The CRC of no bytes is 0, so 0 is the starting value.
uint32_t crc_combine(uint32_t first, uint32_t second, uint64_t second_length) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  // zlib takes at most 4 GiB per call.
  for (size_t at = 0; at < bytes.size(); at += 0x40000000u) {
    size_t n = std::min<size_t>(0x40000000u, bytes.size() - at);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

// By doubling, so that a zero chunk of any size costs a few dozen combinations.
uint32_t crc_of_zeros(uint64_t length) {
  uint32_t crc = 0;
  uint32_t power = crc_of(std::string_view("\0", 1));  // of 1 zero byte, then 2, 4, ...
  // Each set bit of `length` adds a run of that many zeros. Length 5 is binary 101: the run of 1
  // is added, the run of 2 is skipped, and the run of 4 completes it. Length 0 leaves the CRC at
  // 0.
  for (uint64_t power_length = 1; length > 0; length >>= 1, power_length <<= 1) {
    if (length & 1) crc = crc_combine(crc, power, power_length);
    power = crc_combine(power, power, power_length);
  }
  return crc;
}

// Compares block by block, then the tail: 10000 bytes take two blocks of 4096 and a tail of 1808.
// Empty input counts as zero.
bool all_zero(std::string_view bytes) {
  static const char zeros[4096] = {};
  while (bytes.size() >= sizeof zeros) {
    if (std::memcmp(bytes.data(), zeros, sizeof zeros) != 0) return false;
    bytes.remove_prefix(sizeof zeros);
  }
  return std::memcmp(bytes.data(), zeros, bytes.size()) == 0;
}

uint64_t sectors_to_bytes(uint64_t sectors) {
  // Divides instead of multiplying, because the product could wrap around and pass for a small
  // length.
  if (sectors > UINT64_MAX / kSectorSize) throw std::invalid_argument("chunk sector count too large to encode");
  return sectors * kSectorSize;
}

// Types whose records store no bytes.
bool stores_nothing(uint32_t type) { return is_zero_fill(type) || type == kComment || type == kEnd; }

// Types whose decoded data a table's checksum covers: everything a reader decodes except the
// ignored free space.
bool in_table_checksum(uint32_t type) { return type != kIgnored && type != kComment && type != kEnd; }

// One chunk record to produce, and once encoded, what it stores.
struct Job {
  size_t table = 0;
  uint64_t relative_sector = 0;
  uint64_t disk_offset = 0;
  uint64_t sectors = 0;
  // When set, this type is used whatever the disk holds; when empty, encode_job chooses between
  // `zero_type`, `cycle_type` and raw.
  std::optional<uint32_t> type;  // explicit
  uint32_t cycle_type = kZlib;   // for an untyped chunk
  // Points to the table's own encoding if it has one, else to the image's.
  const Encoding* encoding = nullptr;
  std::optional<uint32_t> zero_type;  // of an untyped all-zero chunk
  // Null for a chunk cut automatically. Otherwise it points into the caller's ChunkPlan, and a
  // value there replaces the encoded bytes.
  const std::optional<std::string>* stored = nullptr;
  uint32_t comment = 0;

  uint32_t out_type = 0;
  std::string bytes;
  uint32_t stored_crc = 0;   // of `bytes`, for the data fork checksum
  uint32_t decoded_crc = 0;  // of what a reader decodes, for the table checksum
  uint64_t decoded_length = 0;

  // Bytes the encoding reads from the disk, for batching.
  uint64_t load() const { return type && stores_nothing(*type) ? 0 : sectors * kSectorSize; }
};

// The disk bytes of one chunk, walked in pieces; a chunk that fits one piece is read only once.
class ChunkData {
 public:
  ChunkData(const ByteSource& disk, std::vector<char>& buffer, uint64_t offset, uint64_t length)
      : disk_(disk), buffer_(buffer), offset_(offset), length_(length) {}

  // Calls `fn` with each piece in order and a flag that is true for the last. A chunk of 40 MiB
  // comes as 16, 16 and 8 MiB. An empty chunk still gives one empty piece marked last, so that a
  // compressor gets to end its stream.
  template <typename Fn>
  void for_each_piece(Fn&& fn) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length_, kPieceBytes));
    // The buffer grows but never shrinks here, so it can be longer than this chunk; the pieces
    // passed on are cut to the length actually read.
    if (buffer_.size() < piece) buffer_.resize(piece);
    if (length_ <= kPieceBytes) {
      if (!loaded_) disk_.read(offset_, buffer_.data(), piece);
      // A second walk takes the bytes from the buffer, so nothing else may write to it between
      // walks.
      loaded_ = true;
      fn(std::string_view(buffer_.data(), piece), true);
      return;
    }
    for (uint64_t at = 0; at < length_;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length_ - at));
      disk_.read(offset_ + at, buffer_.data(), n);
      at += n;
      fn(std::string_view(buffer_.data(), n), at == length_);
    }
  }

 private:
  const ByteSource& disk_;
  std::vector<char>& buffer_;
  uint64_t offset_;
  uint64_t length_;
  bool loaded_ = false;
};

// What one encoding thread reuses from chunk to chunk.
struct WorkerBuffers {
  std::vector<char> input;
  std::string compressed;
};

// Fills the job's output fields in up to two walks over the chunk: the first computes the checksum
// and looks for nonzero bytes, the second compresses or copies. Everything it changes belongs to
// the job or to the calling thread's buffers, so jobs can run side by side without a lock.
void encode_job(const ByteSource& disk, WorkerBuffers& buffers, Job& job) {
  uint64_t length = sectors_to_bytes(job.sectors);
  auto finish = [&](uint32_t type, std::string bytes) {
    job.out_type = type;
    // A zero-fill chunk reads as zeros even where the disk holds data, so its checksum must be
    // that of zeros and not that of the disk.
    if (is_zero_fill(type)) job.decoded_crc = crc_of_zeros(length);
    job.decoded_length = length;
    // Explicit stored bytes win over the encoded ones. The decoded checksum still describes the
    // disk, while `stored_crc` follows the bytes that really go into the file.
    job.bytes = job.stored && job.stored->has_value() ? **job.stored : std::move(bytes);
    job.stored_crc = crc_of(job.bytes);
  };
  if (job.type && stores_nothing(*job.type)) return finish(*job.type, {});

  ChunkData data(disk, buffers.input, job.disk_offset, length);
  bool zero = true;
  data.for_each_piece([&](std::string_view piece, bool) {
    job.decoded_crc = crc_combine(job.decoded_crc, crc_of(piece), piece.size());
    zero = zero && all_zero(piece);
  });
  // An explicit type is kept even for an all-zero chunk, which lets a layout ask for zeros stored
  // as raw or compressed data.
  if (!job.type && zero && job.zero_type) return finish(*job.zero_type, {});
  uint32_t type = job.type.value_or(job.cycle_type);
  // The cycle of data types may itself name a type that stores nothing, and explicit stored bytes
  // make compressing pointless.
  if (stores_nothing(type) || (job.stored && *job.stored)) return finish(type, {});

  const Encoding& encoding = *job.encoding;
  if (type == kZlib || type == kBzip2) {
    ChunkCompressor compressor(type, type == kZlib ? encoding.zlib_level : encoding.bzip2_level, buffers.compressed);
    data.for_each_piece([&](std::string_view piece, bool last) { compressor.feed(piece, last); });
    bool shrank = compressor.output().size() < length;
    // The raw fallback applies to untyped chunks: if a 512-byte chunk compresses to 520 bytes and
    // the encoding allows raw, the disk's bytes are stored instead. An explicit type keeps its
    // stream even when that is larger.
    if (job.type || shrank || !encoding.raw_when_larger) return finish(type, std::string(compressor.output()));
    type = kRaw;
  }
  // Raw, and types this writer cannot encode, store the disk's bytes as they are.
  std::string bytes;
  bytes.reserve(length);
  data.for_each_piece([&](std::string_view piece, bool) { bytes.append(piece); });
  finish(type, std::move(bytes));
}

// Encodes jobs[begin, end) on `threads` threads; rethrows the first failure.
void encode_batch(const ByteSource& disk, std::vector<Job>& jobs, size_t begin, size_t end, unsigned threads) {
  // The next job to take. Each thread claims an index by incrementing it, so no two threads encode
  // the same job.
  std::atomic<size_t> next{begin};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    WorkerBuffers buffers;
    for (size_t i; (i = next++) < end;) {
      try {
        encode_job(disk, buffers, jobs[i]);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_lock);
        if (!failure) failure = std::current_exception();
        // Keeps the threads from taking further jobs; those already started run to their end.
        next = end;
      }
    }
  };
  unsigned count = static_cast<unsigned>(std::min<size_t>(threads, end - begin));
  std::vector<std::thread> pool;
  // The calling thread works too, so one thread fewer is started: 8 threads allowed and 3 jobs
  // give 2 new threads. All are joined before a failure is rethrown, since they use this
  // function's locals.
  for (unsigned t = 1; t < count; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Cuts every table into jobs, in table order.
std::vector<Job> plan_jobs(const std::vector<TableLayout>& layouts, const Encoding& image_encoding) {
  std::vector<Job> jobs;
  // Counts untyped chunks across all tables, so the type cycle carries on from one table to the
  // next. With zlib and bzip2 in the list, three such chunks in the first table make the second
  // start with bzip2.
  size_t untyped = 0;
  for (size_t t = 0; t < layouts.size(); ++t) {
    const TableLayout& layout = layouts[t];
    const Encoding& encoding = layout.encoding ? *layout.encoding : image_encoding;
    if (encoding.data_types.empty()) throw std::invalid_argument("an encoding needs at least one data type");
    auto add = [&](uint64_t relative, uint64_t sectors, const ChunkPlan* plan) {
      Job job;
      job.table = t;
      job.relative_sector = relative;
      job.disk_offset = sectors_to_bytes(layout.first_sector + relative);
      job.sectors = sectors;
      job.encoding = &encoding;
      // Free space becomes ignored instead of zero, but not when the encoding has zero detection
      // off; such chunks are then encoded like data.
      job.zero_type = layout.free_space && encoding.zero_type ? kIgnored : encoding.zero_type;
      if (plan) {
        job.type = plan->type;
        job.stored = &plan->stored;
        job.comment = plan->comment;
      }
      if (!job.type) job.cycle_type = encoding.data_types[untyped++ % encoding.data_types.size()];
      jobs.push_back(std::move(job));
    };
    if (layout.chunks.empty()) {
      if (encoding.chunk_sectors == 0) throw std::invalid_argument("chunk_sectors must not be 0");
      // The last chunk takes what is left: 5000 sectors in chunks of 2048 give 2048, 2048 and 904.
      for (uint64_t at = 0; at < layout.sector_count; at += encoding.chunk_sectors)
        add(at, std::min(encoding.chunk_sectors, layout.sector_count - at), nullptr);
    } else {
      uint64_t at = 0;
      for (const ChunkPlan& plan : layout.chunks) {
        add(at, plan.sectors, &plan);
        at += plan.sectors;
      }
      // Explicit chunks must add up to the table's sector count; entries with 0 sectors, such as
      // comments, don't affect the sum.
      if (at != layout.sector_count)
        throw std::invalid_argument("the chunks of table \"" + layout.name + "\" cover " + std::to_string(at) +
                                    " sectors, not " + std::to_string(layout.sector_count));
    }
  }
  return jobs;
}

// Where the encoded image goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void append(std::string_view bytes) = 0;
  virtual uint64_t size() const = 0;
};

class FileSink : public Sink {
 public:
  explicit FileSink(const std::string& path) : file_(path) {}
  void append(std::string_view bytes) override { file_.append(bytes); }
  uint64_t size() const override { return file_.size(); }
  void close() { file_.close(); }

 private:
  OutputFile file_;
};

class StringSink : public Sink {
 public:
  void append(std::string_view bytes) override { bytes_.append(bytes); }
  uint64_t size() const override { return bytes_.size(); }
  // Moves the bytes out, so call it after the last append.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// A table being filled while its chunks are written.
struct OpenTable {
  BlockTable table;
  bool relative = false;
  bool end_entry = true;
  uint64_t base = 0;  // file offset that chunk offsets count from
  uint64_t end = 0;   // file offset after its last stored byte
  // Largest sector count among the compressed chunks; close_table derives `buffers_needed` from
  // it.
  uint64_t max_compressed_sectors = 0;
  bool has_compressed = false;
};

std::vector<OpenTable> start_tables(const std::vector<TableLayout>& layouts) {
  std::vector<OpenTable> tables;
  for (const TableLayout& layout : layouts) {
    OpenTable open;
    open.table.first_sector = layout.first_sector;
    open.table.sector_count = layout.sector_count;
    open.table.descriptor = layout.descriptor;
    open.table.name = layout.name;
    open.table.cf_name = layout.cf_name.value_or(layout.name);
    open.table.id = layout.id;
    open.table.attributes = layout.attributes;
    open.relative = layout.relative_offsets;
    open.end_entry = layout.end_entry;
    tables.push_back(std::move(open));
  }
  return tables;
}

// Called when the table's first chunk is about to be written (or after the last chunk of the
// image, for a table without chunks).
void open_table(OpenTable& t, uint64_t position) {
  // Either way, data offset plus chunk offset gives the file position. For a table starting at
  // 5000 with a chunk at 5300, relative offsets store 5000 and 300, the others 0 and 5300.
  t.base = t.relative ? position : 0;
  t.table.data_offset = t.base;
  t.end = position;
}

void write_job(Job& job, OpenTable& t, Sink& sink, uint32_t& data_fork_crc) {
  // Taken before the append below, since it is where this chunk's bytes will start.
  uint64_t position = sink.size();
  ChunkRecord record;
  record.type = job.out_type;
  record.comment = job.comment;
  record.first_sector = job.relative_sector;
  record.sector_count = job.sectors;
  record.offset = position - t.base;
  record.length = job.bytes.size();
  t.table.chunks.push_back(record);
  // Two checksums grow here: the table's covers decoded data and skips ignored space, while the
  // data fork's covers the stored bytes of every chunk. Both depend on order, so jobs must be
  // written in sequence.
  if (in_table_checksum(job.out_type))
    t.table.checksum = crc_combine(t.table.checksum, job.decoded_crc, job.decoded_length);
  if (is_compressed(job.out_type)) {
    t.has_compressed = true;
    t.max_compressed_sectors = std::max(t.max_compressed_sectors, job.sectors);
  }
  sink.append(job.bytes);
  data_fork_crc = crc_combine(data_fork_crc, job.stored_crc, job.bytes.size());
  t.end = sink.size();
  // Swapping with an empty string frees the memory at once; clear() may keep it, and the encoded
  // image would pile up in the job list.
  std::string().swap(job.bytes);
}

void close_table(OpenTable& t) {
  if (t.end_entry) {
    // The end record sits just past the table's last sector and last stored byte, and counts as a
    // chunk record.
    ChunkRecord end;
    end.type = kEnd;
    end.first_sector = t.table.sector_count;
    end.offset = t.end - t.base;
    t.table.chunks.push_back(end);
  }
  // A largest compressed chunk of 2048 sectors gives 2056. Tables without compressed chunks keep
  // the default.
  if (t.has_compressed)
    t.table.buffers_needed = static_cast<uint32_t>(std::min<uint64_t>(t.max_compressed_sectors + 8, UINT32_MAX));
}

std::string fixed_field(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, '\0');
  return out;
}

// A stable identifier derived from the content, so that the same input gives the same file.
std::array<uint8_t, 16> segment_id_for(uint32_t data_crc, uint32_t master_crc, uint64_t size) {
  std::array<uint8_t, 16> id{};
  // The checksums and the size seed the state; each of the two rounds advances it and mixes it
  // into 8 bytes of the ID.
  uint64_t state = (uint64_t(data_crc) << 32 | master_crc) ^ size;
  for (size_t i = 0; i < id.size(); i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(id.data() + i, &z, 8);
  }
  id[6] = (id[6] & 0x0F) | 0x40;  // a random (version 4) UUID
  id[8] = (id[8] & 0x3F) | 0x80;
  return id;
}

// The bytes of a table's "Data" value.
std::string encode_table(const BlockTable& table) {
  // Starts out all zeros, so reserved bytes and the unused rest of the checksum field need no
  // writes. Two chunk records make 204 + 2 * 40 = 284 bytes.
  std::string bytes(mish::kHeaderSize + mish::kChunkSize * table.chunks.size(), '\0');
  bytes.replace(mish::kSignature, 4, fixed_field(table.signature, 4));
  put_be32(bytes, mish::kVersion, table.version);
  put_be64(bytes, mish::kFirstSector, table.first_sector);
  put_be64(bytes, mish::kSectorCount, table.sector_count);
  put_be64(bytes, mish::kDataOffset, table.data_offset);
  put_be32(bytes, mish::kBuffersNeeded, table.buffers_needed);
  put_be32(bytes, mish::kDescriptor, table.descriptor);
  put_be32(bytes, mish::kChecksumType, table.checksum_type);
  put_be32(bytes, mish::kChecksumBits, table.checksum_bits);
  put_be32(bytes, mish::kChecksum, table.checksum);
  // An explicit count may disagree with the records that follow, which lets a test build an
  // inconsistent table.
  put_be32(bytes, mish::kChunkCount, table.chunk_count.value_or(static_cast<uint32_t>(table.chunks.size())));
  size_t at = mish::kHeaderSize;
  for (const ChunkRecord& c : table.chunks) {
    put_be32(bytes, at + mish::kChunkType, c.type);
    put_be32(bytes, at + mish::kChunkComment, c.comment);
    put_be64(bytes, at + mish::kChunkFirstSector, c.first_sector);
    put_be64(bytes, at + mish::kChunkSectorCount, c.sector_count);
    put_be64(bytes, at + mish::kChunkOffset, c.offset);
    put_be64(bytes, at + mish::kChunkLength, c.length);
    at += mish::kChunkSize;
  }
  return bytes;
}

// The 512 bytes of a trailer.
std::string encode_trailer(const Trailer& t) {
  std::string bytes(koly::kSize, '\0');
  bytes.replace(koly::kSignature, 4, fixed_field(t.signature, 4));
  put_be32(bytes, koly::kVersion, t.version);
  put_be32(bytes, koly::kHeaderSize, t.header_size);
  put_be32(bytes, koly::kFlags, t.flags);
  put_be64(bytes, koly::kRunningDataForkOffset, t.running_data_fork_offset);
  put_be64(bytes, koly::kDataForkOffset, t.data_fork_offset);
  put_be64(bytes, koly::kDataForkLength, t.data_fork_length);
  put_be64(bytes, koly::kResourceForkOffset, t.resource_fork_offset);
  put_be64(bytes, koly::kResourceForkLength, t.resource_fork_length);
  put_be32(bytes, koly::kSegmentNumber, t.segment_number);
  put_be32(bytes, koly::kSegmentCount, t.segment_count);
  bytes.replace(koly::kSegmentId, t.segment_id.size(),
                std::string(reinterpret_cast<const char*>(t.segment_id.data()), t.segment_id.size()));
  put_be32(bytes, koly::kDataChecksumType, t.data_checksum_type);
  put_be32(bytes, koly::kDataChecksumBits, t.data_checksum_bits);
  put_be32(bytes, koly::kDataChecksum, t.data_checksum);
  put_be64(bytes, koly::kXmlOffset, t.xml_offset);
  put_be64(bytes, koly::kXmlLength, t.xml_length);
  put_be32(bytes, koly::kMasterChecksumType, t.master_checksum_type);
  put_be32(bytes, koly::kMasterChecksumBits, t.master_checksum_bits);
  put_be32(bytes, koly::kMasterChecksum, t.master_checksum);
  put_be32(bytes, koly::kImageVariant, t.image_variant);
  put_be64(bytes, koly::kSectorCount, t.sector_count);
  return bytes;
}

// Takes `encoded[i]` as the data of `tables[i]`, so both lists must have the same order and
// length. The array keeps that order.
PlistNode plist_for(const std::vector<BlockTable>& tables, const std::vector<std::string>& encoded) {
  PlistNode blkx = PlistNode::array();
  for (size_t i = 0; i < tables.size(); ++i) {
    PlistNode entry = PlistNode::dict();
    entry.set("Attributes", PlistNode::string(tables[i].attributes));
    entry.set("CFName", PlistNode::string(tables[i].cf_name));
    entry.set("Data", PlistNode::data(encoded[i]));
    entry.set("ID", PlistNode::string(std::to_string(tables[i].id)));
    entry.set("Name", PlistNode::string(tables[i].name));
    blkx.push(std::move(entry));
  }
  PlistNode fork = PlistNode::dict();
  fork.set("blkx", std::move(blkx));
  PlistNode root = PlistNode::dict();
  root.set("resource-fork", std::move(fork));
  return root;
}

// Encodes and writes every chunk; returns the finished tables and the data fork's checksum.
std::vector<BlockTable> write_chunk_data(const ByteSource& disk, const std::vector<TableLayout>& layouts, Sink& sink,
                                         const BuildOptions& options, uint32_t& data_fork_crc) {
  std::vector<Job> jobs = plan_jobs(layouts, options.encoding);
  std::vector<OpenTable> open = start_tables(layouts);
  // hardware_concurrency() may return 0 when the number isn't known, hence the minimum of 1.
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  size_t next_table = 0;  // tables before it are opened
  for (size_t begin = 0; begin < jobs.size();) {
    size_t end = begin;
    // Takes at least one job even if it exceeds the limit, or a chunk above 64 MiB would keep the
    // outer loop from advancing. Full data chunks of 2048 sectors are 1 MiB each, so 64 fit in a
    // batch.
    for (uint64_t load = 0; end < jobs.size() && (end == begin || load + jobs[end].load() <= kBatchBytes); ++end)
      load += jobs[end].load();
    encode_batch(disk, jobs, begin, end, threads);
    for (size_t i = begin; i < end; ++i) {
      // Also opens chunkless tables that come before this job's table, at the position where the
      // next data will go. This relies on the jobs being in table order.
      for (; next_table <= jobs[i].table; ++next_table) open_table(open[next_table], sink.size());
      write_job(jobs[i], open[jobs[i].table], sink, data_fork_crc);
    }
    begin = end;
  }
  for (; next_table < open.size(); ++next_table) open_table(open[next_table], sink.size());

  std::vector<BlockTable> tables;
  for (OpenTable& t : open) {
    close_table(t);
    tables.push_back(std::move(t.table));
  }
  return tables;
}

WrittenImage write_image(const ByteSource& disk, const std::vector<TableLayout>& layouts, Sink& sink,
                         const BuildOptions& options) {
  WrittenImage written;
  uint32_t data_fork_crc = 0;
  written.tables = write_chunk_data(disk, layouts, sink, options, data_fork_crc);
  const Hooks& hooks = options.hooks;
  // Runs before the tables are encoded, so a changed checksum also enters the master checksum.
  // Changes made later by `table_bytes` reach the property list but not that checksum.
  if (hooks.tables) hooks.tables(written.tables);

  std::string checksums;
  std::vector<std::string> encoded;
  for (size_t i = 0; i < written.tables.size(); ++i) {
    // The master checksum is the CRC of the tables' checksums, 4 big-endian bytes each in table
    // order; two tables give 8 bytes.
    checksums.append(4, '\0');
    put_be32(checksums, checksums.size() - 4, written.tables[i].checksum);
    encoded.push_back(encode_table(written.tables[i]));
    if (hooks.table_bytes) hooks.table_bytes(i, encoded.back());
  }
  PlistNode root = plist_for(written.tables, encoded);
  if (hooks.plist) hooks.plist(root);
  std::string xml = write_plist_xml(root);
  if (hooks.xml) hooks.xml(xml);

  Trailer& trailer = written.trailer;
  // The sink holds just the chunk data at this point, so its size is both the data fork's length
  // and the place where the XML will start. The XML must not be appended before these are read.
  trailer.data_fork_length = sink.size();
  trailer.data_checksum = data_fork_crc;
  trailer.xml_offset = sink.size();
  trailer.xml_length = xml.size();
  trailer.master_checksum = crc_of(checksums);
  trailer.image_variant = options.image_variant;
  trailer.sector_count = options.sector_count.value_or((disk.size() + kSectorSize - 1) / kSectorSize);
  trailer.segment_id = segment_id_for(trailer.data_checksum, trailer.master_checksum, disk.size());
  // Passes the final file size along: 10000 bytes of data and 3000 of XML give 13512.
  if (hooks.trailer) hooks.trailer(trailer, sink.size() + xml.size() + koly::kSize);
  std::string koly_bytes = encode_trailer(trailer);
  if (hooks.trailer_bytes) hooks.trailer_bytes(koly_bytes);

  sink.append(xml);
  sink.append(koly_bytes);
  written.file_size = sink.size();
  return written;
}

}  // namespace

ChunkPlan typed_chunk(uint32_t type, uint64_t sectors) {
  ChunkPlan plan;
  plan.type = type;
  plan.sectors = sectors;
  return plan;
}

// Leaves the type empty, so the encoding's zero detection, type cycle and raw fallback decide.
ChunkPlan automatic_chunk(uint64_t sectors) {
  ChunkPlan plan;
  plan.sectors = sectors;
  return plan;
}

ChunkPlan stored_chunk(uint32_t type, uint64_t sectors, std::string bytes) {
  ChunkPlan plan = typed_chunk(type, sectors);
  plan.stored = std::move(bytes);
  return plan;
}

ChunkPlan comment_entry(std::string_view text) {
  ChunkPlan plan = typed_chunk(kComment, 0);
  // Text is cut or padded with zero bytes to the 4 that the record's field holds: "ab" becomes
  // 0x61620000.
  std::string field = fixed_field(std::string(text), 4);
  plan.comment = be32(field, 0);
  return plan;
}

WrittenImage write_udif(const ByteSource& disk, const std::vector<TableLayout>& tables, const std::string& path,
                        const BuildOptions& options) {
  FileSink sink(path);
  WrittenImage written = write_image(disk, tables, sink, options);
  sink.close();
  return written;
}

std::string make_udif(std::string_view disk, const std::vector<TableLayout>& tables, const BuildOptions& options,
                      WrittenImage* written) {
  MemorySource source(disk);
  StringSink sink;
  // Built into a local first, because `written` may be null.
  WrittenImage result = write_image(source, tables, sink, options);
  if (written) *written = std::move(result);
  return sink.take();
}

}  // namespace qmtest::udif
