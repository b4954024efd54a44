// Any bytes as a UDIF image file: the reader refuses it with std::invalid_argument or reads it,
// and no sector read goes outside a buffer, whatever the tables say. Each image is read twice:
// with the checksum checks, as the clone step reads it (a forged image seldom passes them), and
// without, so that the decoders get every image the reader accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "storage/byte_stream_disk_image.h"
#include "storage/disk_image_udif.h"
#include "tests/support/memory_byte_stream.h"

namespace {

// Enough sectors to reach several chunks and tables of a small image, few enough to keep a run fast.
constexpr uint64_t kSectorsRead = 2048;
// Chunks up to the reader's own limit decode through the same code as small ones, but each
// costs a fuzzing run tens of milliseconds: images with larger chunks are only opened.
constexpr uint64_t kLargestChunkRead = 2048;
constexpr uint64_t kSkipAfterFailure = 255;
constexpr uint64_t kRunSectors = 64;

bool hasLargeChunks(const KV::DiskImageUDIF& image) {
  for (const KV::UDIFBlockTable& table : image.tables())
    for (const KV::UDIFChunk& chunk : table.chunks)
      if (chunk.hasData() && chunk.sectorCount > kLargestChunkRead) return true;
  return false;
}

std::shared_ptr<KV::DiskImageUDIF> open(const uint8_t* data, size_t size) {
  auto file = std::make_shared<qmtest::MemoryByteStream>(std::string(reinterpret_cast<const char*>(data), size));
  file->open(KV::ByteStream::kRead);
  try {
    return std::make_shared<KV::DiskImageUDIF>(file);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

// As the clone step reads: the master checksum, then runs of sectors in order, each table checked
// as the run passes its end, until a table fails. The run goes on whatever the master checksum
// says, so that the table checks meet forged tables too.
void readChecked(KV::DiskImageUDIF& image) {
  image.checkMasterChecksum();
  const uint64_t sectors = std::min(image.numSectors(), kSectorsRead);
  // From sector 1, so that the tables that the run holds only in part are met too.
  image.checkTablesAlong(1, sectors - 1);
  std::vector<char> run(kRunSectors * 512);
  for (uint64_t s = 1; s < sectors; s += kRunSectors) {
    if (image.readSectors(s, std::min(kRunSectors, sectors - s), run.data()) < 0) break;
  }
  image.tableChecks()->results();
}

void readUnchecked(KV::DiskImageUDIF& image) {
  char sector[512];
  const uint64_t sectors = image.numSectors();
  for (uint64_t s = 0; s < sectors && s < kSectorsRead; ++s) {
    // A chunk that fails is decoded again by every read of its sectors: step past it.
    if (!image.readSector(s, sector, sizeof sector)) s += kSkipAfterFailure;
  }
  image.readSector(sectors - 1, sector, sizeof sector);
  image.readSector(sectors, sector, sizeof sector);

  // Runs of sectors, as the clone step reads them: whole small chunks decode into the buffer.
  std::vector<char> run(kRunSectors * 512);
  image.readSectors(0, kRunSectors, run.data());
}

// Unaligned reads through the disk-image stream, at the start and at the end of the disk.
void readStream(const std::shared_ptr<KV::DiskImageUDIF>& image) {
  auto disk = std::make_shared<KV::ByteStreamDiskImage>(image);
  disk->open(KV::ByteStream::kRead);
  char buffer[3000];
  disk->read(buffer, sizeof buffer);
  if (disk->length > 1000 && disk->seek(disk->length - 1000)) disk->read(buffer, sizeof buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KV::log::log_level = 0;  // refusals are expected by the thousand
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<KV::DiskImageUDIF> image = open(data, size);
  if (!image || hasLargeChunks(*image)) return 0;
  readChecked(*image);
  // A fresh image: nothing cached, no checks.
  image = open(data, size);
  readUnchecked(*image);
  readStream(image);
  return 0;
}
