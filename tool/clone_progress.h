// The progress that the clone step reports: from 0 to 100 over the copy's writes and, when the
// copy is read back, over the read-back too (the writes the first half, the read-back the
// second), at most once a second, never going back, and -1.0 once at the end.
#pragma once

#include <cstdint>

#include "tool/auto_options.h"

class CloneProgress {
 public:
  // For a copy of `total` bytes, read back when `readBack`; `callback` may be null.
  CloneProgress(ProgressCallback* callback, uint64_t total, bool readBack);

  // `done` bytes of the writes are on the device. False when the callback asks to stop.
  bool written(uint64_t done) { return report(done); }
  // `done` bytes of the read-back are compared. False when the callback asks to stop.
  bool readBack(uint64_t done) { return report(total_ + done); }
  // Whether the next written() or readBack() calls back.
  bool due() const;
  // The copy is whole: -1.0 (the answer does not matter any more).
  void end();

 private:
  // Reports `done` of all the bytes to handle when a second has passed since the last report.
  bool report(uint64_t done);

  ProgressCallback* callback_;
  const uint64_t total_;
  const uint64_t all_;  // bytes written, and read back
  double lastReport_ = 0.0;
};
