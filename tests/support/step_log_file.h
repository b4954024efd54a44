// A step-log context writing to a file of its own, for tests of the tool's steps: lines() gives
// what was written, each line without its time stamp. The clock of the log is fixed while it
// lives, so that no hour header comes between the lines. Header-only: it needs the tool library,
// which the test support library does not link.
#pragma once

#include <fcntl.h>
#include <sys/time.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/kvlog.h"
#include "tests/support/temp_dir.h"
#include "tool/step_log.h"

namespace qmtest {

class StepLogFile {
 public:
  StepLogFile() : path_(dir_.file("prepare.log")) {
    kvlog_set_clock_for_testing(&fixed_clock);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path_;
    if (fd >= 0) context_.log = new kvlog{-1, fd, 4, 7, path_, ""};
  }
  ~StepLogFile() {
    kvlog_close(context_.log);
    kvlog_set_clock_for_testing(nullptr);
  }
  StepLogFile(const StepLogFile&) = delete;
  StepLogFile& operator=(const StepLogFile&) = delete;

  // The context to hand to steps (indent -1, as the entry point makes it).
  LogContext* context() { return &context_; }

  // The lines written so far, "[I] text" each, without the hour header.
  std::vector<std::string> lines() const {
    std::istringstream in(read_file(path_));
    std::vector<std::string> result;
    std::string line;
    std::getline(in, line);  // the hour header
    while (std::getline(in, line)) result.push_back(line.substr(line.find(": ") + 2));
    return result;
  }

 private:
  static timeval fixed_clock() { return timeval{1700000000, 0}; }

  TempDir dir_;
  std::string path_;
  LogContext context_;
};

}  // namespace qmtest
