#include "storage/udif_decode_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/log.h"
#include "storage/udif_chunk_decoder.h"

namespace KV {
namespace {

constexpr uint64_t kSectorBytes = 512;

// Pieces planned ahead of the reader at most: zero-filled chunks cost no memory, and a long run
// of small ones must not make the plan itself grow without end.
constexpr size_t kMostPiecesPlanned = 4096;

// More threads than this would mostly wait: the budget holds about this many chunks of the usual
// 1 MiB in flight.
constexpr unsigned kMostThreads = 16;

unsigned threadsFor(unsigned asked) {
  if (asked != 0) return asked;
  // One per core: the reader mostly waits for them, and copies while they decode.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
}

}  // namespace

UDIFDecodeAhead::UDIFDecodeAhead(DiskImageUDIF& image, uint64_t first, uint64_t count, Options options)
    : image_(image), end_(first + count), budget_(options.budget), position_(first), planned_(first) {
  const unsigned threads = threadsFor(options.threads);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

UDIFDecodeAhead::~UDIFDecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool UDIFDecodeAhead::planNext() {
  if (failed_ || planned_ >= end_ || pieces_.size() >= kMostPiecesPlanned) return false;
  Piece piece;
  piece.first = planned_;
  DiskImageUDIF::Location where;
  const DiskImageUDIF::Location* previous = nullptr;
  DiskImageUDIF::Location last;
  if (!pieces_.empty() && pieces_.back().found) {
    last = {pieces_.back().table, pieces_.back().chunk, 0, 0};
    previous = &last;
  }
  if (!image_.locate(planned_, previous, where)) {
    // Nothing is read past a sector that cannot be read.
    KV::log::write(7, "%s: Can't find sector %llu", "readUDIFSector_", static_cast<unsigned long long>(planned_));
    piece.count = 1;
    piece.state = State::failed;
    failed_ = true;
    failedAt_ = std::min(failedAt_, piece.first);
  } else {
    const UDIFChunk& chunk = image_.tables()[where.table].chunks[where.chunk];
    piece.count = std::min(where.run, end_ - planned_);
    piece.found = true;
    piece.table = where.table;
    piece.chunk = where.chunk;
    piece.skip = where.inChunk;
    if (chunk.type == kUDIFZeroFill || chunk.type == kUDIFFree) {
      piece.zeros = true;
      piece.state = State::ready;
    } else if (!chunk.hasData()) {
      KV::log::write(7, "%s: Unknown type 0x%08X", "readUDIFSector_", chunk.type);
      piece.state = State::failed;
      failed_ = true;
      failedAt_ = std::min(failedAt_, piece.first);
    } else {
      piece.decoded = chunk.sectorCount * kSectorBytes;
      piece.stored = udifStoredBytesHeld(chunk);
    }
  }
  planned_ += piece.count;
  pieces_.push_back(std::move(piece));
  return true;
}

UDIFDecodeAhead::Piece* UDIFDecodeAhead::takeNext() {
  for (;;) {
    if (undecided_ == pieces_.size() && !planNext()) return nullptr;
    Piece& piece = pieces_[undecided_];
    if (piece.state != State::planned) {
      // Settled when planned: zeros, or a sector that cannot be read.
      ++undecided_;
      changed_.notify_all();
      continue;
    }
    // The reader stops at the first failed piece: what lies after it is never read.
    if (piece.first > failedAt_) return nullptr;
    const uint64_t cost = piece.decoded + piece.stored;
    // A piece that does not fit beside the others waits for them; one larger than the whole
    // budget goes alone.
    if (inFlight_ != 0 && inFlight_ + cost > budget_) return nullptr;
    inFlight_ += cost;
    piece.state = State::decoding;
    ++undecided_;
    return &piece;
  }
}

MappedBytes UDIFDecodeAhead::spareBuffer(uint64_t size, std::vector<MappedBytes>& unused) {
  for (MappedBytes& spare : spare_) {
    if (spare.size() != size) continue;
    spareBytes_ -= size;
    MappedBytes found = std::move(spare);
    spare = std::move(spare_.back());
    spare_.pop_back();
    return found;
  }
  while (!spare_.empty() && inFlight_ + spareBytes_ > budget_) {
    spareBytes_ -= spare_.back().size();
    unused.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  return {};
}

void UDIFDecodeAhead::work() {
  UDIFStoredBytes stored;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    Piece* piece = takeNext();
    if (piece == nullptr) {
      changed_.wait(lock);
      continue;
    }
    // The deque only grows at its back and loses its front to the reader, which never drops a
    // piece that is being decoded: `piece` stays valid while the lock is released.
    const DiskImageUDIF::Location where{piece->table, piece->chunk, piece->skip, piece->count};
    const uint64_t first = piece->first;
    const uint64_t decoded = piece->decoded;
    std::vector<MappedBytes> unused;
    MappedBytes bytes = spareBuffer(decoded, unused);
    lock.unlock();
    unused.clear();
    bool ok = false;
    try {
      if (bytes.size() == 0) bytes = MappedBytes(decoded);
      ok = image_.decodeShared(where, first, bytes.data(), stored);
    } catch (const std::bad_alloc&) {
      KV::log::write(7, "%s: Didn't get data for sector %llu", "readUDIFSector_", static_cast<unsigned long long>(first));
    }
    lock.lock();
    inFlight_ -= piece->stored;
    if (ok) {
      piece->bytes = std::move(bytes);
      piece->state = State::ready;
    } else {
      inFlight_ -= piece->decoded;
      piece->state = State::failed;
      failed_ = true;
      failedAt_ = std::min(failedAt_, piece->first);
    }
    changed_.notify_all();
  }
}

void UDIFDecodeAhead::dropFront() {
  Piece& front = pieces_.front();
  if (front.bytes.size() != 0) {
    inFlight_ -= front.decoded;
    if (inFlight_ + spareBytes_ + front.bytes.size() <= budget_) {
      spareBytes_ += front.bytes.size();
      spare_.push_back(std::move(front.bytes));
    }
  }
  pieces_.pop_front();
  // A piece settled when it was planned may reach the reader before any thread went past it.
  if (undecided_ > 0) --undecided_;
  consumed_ = 0;
  changed_.notify_all();
}

int64_t UDIFDecodeAhead::read(void* buffer, uint64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  std::unique_lock lock(mutex_);
  while (done < count && position_ < end_) {
    if (pieces_.empty() && !planNext()) return -1;  // only after a failure
    Piece& piece = pieces_.front();
    changed_.wait(lock, [&] { return piece.state == State::ready || piece.state == State::failed; });
    if (piece.state == State::failed) return -1;
    const uint64_t take = std::min(count - done, piece.count - consumed_);
    if (piece.zeros) {
      std::memset(out, 0, take * kSectorBytes);
    } else {
      // Copied without the lock: the front piece is the reader's alone once it is ready.
      const uint8_t* from = piece.bytes.data() + (piece.skip + consumed_) * kSectorBytes;
      lock.unlock();
      std::memcpy(out, from, take * kSectorBytes);
      lock.lock();
    }
    out += take * kSectorBytes;
    done += take;
    position_ += take;
    consumed_ += take;
    if (consumed_ == piece.count) dropFront();
  }
  return static_cast<int64_t>(done);
}

}  // namespace KV
