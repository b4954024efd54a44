#include "storage/partition_map_mbr.h"

#include <new>
#include <unordered_set>
#include <utility>

#include "foundation/little_endian.h"

namespace {

namespace le = KV::little_endian;

constexpr uint8_t kExtended = 5;
constexpr uint64_t kSectorRead = 512;

// Block size of sector numbers on the stream: its natural block size, 512 when it has none.
uint64_t sectorBytes(const KV::ByteStream& stream) { return stream.blockSize != 0 ? stream.blockSize : 512; }

// Reads the boot sector at byte offset `at` and returns its usable entries (none when the sector
// cannot be read or lacks the signature). An entry is usable with a known status, a non-zero
// start and length, and, on a stream of at least one block, an end within the stream.
std::vector<MBRPartition> bootSectorEntries(KV::ByteStream& stream, uint64_t at) {
  std::vector<MBRPartition> entries;
  uint8_t sector[kSectorRead];
  if (!KV::readFully(stream, at, sector, sizeof sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
    return entries;
  }
  const uint64_t block = sectorBytes(stream);
  const uint64_t length = stream._length();
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = sector + 446 + 16 * i;
    MBRPartition p;
    p.type = e[4];
    p.startSector = le::get32(e + 8);
    p.sectorCount = le::get32(e + 12);
    if ((e[0] != 0x00 && e[0] != 0x40 && e[0] != 0x80) || p.startSector == 0 || p.sectorCount == 0) continue;
    if (length >= block && uint64_t{p.startSector} + p.sectorCount > length / block) continue;
    entries.push_back(p);
  }
  return entries;
}

}  // namespace

MBRPartitionMap::MBRPartitionMap(std::shared_ptr<KV::ByteStream> stream_) : stream(std::move(stream_)) {
  try {
    read();
  } catch (const std::bad_alloc&) {
    valid = false;
  }
}

void MBRPartitionMap::read() {
  if (!stream) return;
  const std::vector<MBRPartition> entries = bootSectorEntries(*stream, 0);
  valid = !entries.empty();
  for (const MBRPartition& p : entries) {
    if (p.type != kExtended) {
      partitions.push_back(p);
    } else if (!readChain(p.startSector)) {
      valid = false;
      return;
    }
  }
}

bool MBRPartitionMap::readChain(uint64_t base) {
  // Depth first and in entry order, as a recursion would go, but on a heap stack: a chain may be
  // as long as the disk allows. Each frame is one EBR and the entries of it not yet taken.
  struct Frame {
    uint64_t sector;
    std::vector<MBRPartition> entries;
    size_t next = 0;
  };
  const uint64_t block = sectorBytes(*stream);
  std::unordered_set<uint64_t> visited;
  std::vector<Frame> stack;
  uint64_t s = base;
  for (;;) {
    if (!visited.insert(s).second) return false;
    uint64_t at = 0;
    if (__builtin_mul_overflow(s, block, &at)) return false;
    stack.push_back(Frame{s, bootSectorEntries(*stream, at)});
    bool descended = false;
    while (!stack.empty() && !descended) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      const MBRPartition p = frame.entries[frame.next++];
      if (p.type == kExtended) {
        s = base + p.startSector;
        if (frame.next == frame.entries.size()) stack.pop_back();  // nothing left to come back for
        descended = true;
        continue;
      }
      const uint64_t start = frame.sector + p.startSector;
      if (start > UINT32_MAX) return false;
      MBRPartition logical = p;
      logical.startSector = static_cast<uint32_t>(start);
      partitions.push_back(logical);
    }
    if (!descended) return true;
  }
}
