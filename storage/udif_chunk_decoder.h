// Decoding of one UDIF chunk's stored bytes (raw, zlib or bzip2) into the sectors it holds.
// Raw bytes are read straight into the output; compressed bytes are read in pieces straight into
// the decompressor. The stored chunk is never held whole.
#pragma once

#include <cstdint>

#include "storage/byte_stream.h"
#include "storage/udif_block_table.h"

namespace KV {

// Decodes `chunk` of a table whose data starts at `dataOffset` in `image` into out[0, outSize),
// outSize being the chunk's sectors x 512 (at most kUDIFMaxChunkBytes). True only when the
// stored bytes decode to exactly outSize bytes: a short raw chunk or a compressed stream that
// ends early or says more is a failure, logged at level 7.
bool decodeUDIFChunk(ByteStream& image, uint64_t dataOffset, const UDIFChunk& chunk, uint8_t* out, uint64_t outSize);

}  // namespace KV
