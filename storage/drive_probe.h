// The probe of a drive's real size: how much of it keeps what is written. Drives are sold with a
// false capacity: past their real size N, a write lands at its offset modulo N (it wraps onto
// the drive's lower part) or is dropped (reads give zeros or garbage there). A copy onto such a
// drive reads back true as long as it fits the real part, and everything past it is lost later.
//
// The probe writes blocks that name their own offset and the run over the destination range of
// the drive, flushes them, reads them back, and reads the drive's lower part where a wrapped block
// would land. Offsets are probed at whole units (1 MiB; more on a drive of more than 64 GiB, so
// that at most 65536 units divide it): a real size of whole units is found to the unit, and a
// wrap is seen when the real size is a whole number of units. With m units to a step (m near
// the square root of the unit count), the blocks are: one at each of the first m units of the
// destination, one at every step's multiple within it, one at its last unit; the reads: every
// written block, the drive's first m units, and below the destination every multiple of the
// units written at its start (m of them, fewer on a short destination). The
// first block written past a real size N then lands less than a step above a multiple of N:
// on one of the first m units, where a read finds it. Two offsets that show one block reach one
// place, so N divides their distance; a block that does not read back at its own offset was not
// kept. When the evidence leaves a real size below the destination possible, the place where
// each such size would put the destination's first block is read. A second round probes every
// unit between the last block below the bound so found and the bound. That is at most about
// 3 x 256 blocks of 4 KiB written whatever the drive's size.
//
// The former bytes of every block are read before it is written and put back in the reverse
// order of the writes, on every way out (a failure, a stop): a write back through the same
// offset also undoes a wrapped write, and the place two blocks landed on is put back to what the
// first of them found there. Writes go only to offsets inside the destination; reads may go
// anywhere on the drive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KV {

// The I/O of a probe on one drive, by byte offsets from the drive's start. Each call moves one
// whole block of the probe's block size at a multiple of it, from and to a buffer aligned to
// 4096 bytes, past every cache of the system. 0, or an errno.
class DriveProbeIO {
 public:
  virtual ~DriveProbeIO() = default;
  virtual int read(uint64_t offset, uint8_t* block, size_t bytes) = 0;
  virtual int write(uint64_t offset, const uint8_t* block, size_t bytes) = 0;
  // Makes every write so far reach the medium.
  virtual int flush() = 0;
  // Whether the probe should stop now (before its next block).
  virtual bool stopping() = 0;
  // The probe puts its blocks back now, and nothing may stop that.
  virtual void puttingBack() {}
};

struct DriveProbeGeometry {
  uint64_t driveBytes = 0;        // the size that the drive claims
  uint64_t destinationStart = 0;  // the range that may be written, within the drive
  uint64_t destinationBytes = 0;
  uint32_t blockBytes = 4096;     // of every read and write: a multiple of the drive's logical block
};

struct DriveProbeResult {
  enum class Outcome {
    sound,     // every block read back true: the drive keeps what is written, to a unit
    short_,    // the drive keeps less than it claims: `keptBytes`
    stopped,   // stopping() asked it to stop
    failed,    // a read or write failed: `error`
  };
  Outcome outcome = Outcome::sound;
  // For short_: the offset up to which the blocks read back true, from the drive's start; the
  // destination's start when none of the destination keeps what is written.
  uint64_t keptBytes = 0;
  int error = 0;         // failed: the errno of the read or write that failed
  int putBackError = 0;  // the errno of a write back that failed (the drive may hold probe blocks)
  uint64_t unitBytes = 0;
  uint64_t blocksWritten = 0;  // probe blocks, not counting the writes back
  uint64_t blocksRead = 0;
};

// Probes the drive that `io` reaches, of the shape `geometry`; `run` tells this run's blocks from
// those of any other (a random number). A destination without a whole unit is not probed (sound).
DriveProbeResult probe_drive(DriveProbeIO& io, const DriveProbeGeometry& geometry, uint64_t run);

}  // namespace KV
