// Collects what the process writes to its standard output (file descriptor 1, through stdio
// and std::cout alike) while it lives, for tests of code that prints there.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace qmtest {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // puts standard output back
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back and returns everything written since construction.
  std::string finish();

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace qmtest
