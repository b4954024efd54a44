// The partition map of a disk, written into the step log.
#pragma once

#include <memory>

#include "storage/byte_stream.h"
#include "tool/step_log.h"

// Writes the first valid map of the disk behind `stream` (an open stream, positioned anywhere)
// inside the step "partitions": a GPT (so not its protective MBR), else an MBR with its logical
// partitions, else an Apple partition map; one line per entry, its start, size and type one
// level deeper; "partition map invalid" when there is none. Never fails.
void log_partitions(LogContext* context, std::shared_ptr<KV::ByteStream> stream);
