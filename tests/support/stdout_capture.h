// Collects what the process writes to its standard output (file descriptor 1, through stdio
// and std::cout alike) or, given STDERR_FILENO, to its standard error, while it lives, for tests
// of code that prints there.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace qmtest {

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();  // puts standard output back
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts the stream back and returns everything written to it since construction.
  std::string finish();

 private:
  TempDir dir_;
  int fd_;
  int saved_ = -1;
};

// The same for standard error (file descriptor 2, stdio's stderr and std::cerr).
class StderrCapture : public StdoutCapture {
 public:
  StderrCapture() : StdoutCapture(2) {}
};

}  // namespace qmtest
