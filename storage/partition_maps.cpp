/*
 * Opens a partition as a byte window onto its disk.
 */
#include "storage/partition_maps.h"

#include <utility>

#include "storage/byte_stream_range.h"

namespace KV {

std::shared_ptr<ByteStream> openPartition(std::shared_ptr<ByteStream> disk, PartitionRange range) {
  // Read first, because the move below empties `disk`.
  const int mode = disk->mode;
  auto window = std::make_shared<ByteStreamRange>(std::move(disk), range.offset, range.length);
  window->open(mode);
  return window;
}

}  // namespace KV
