// A LogContext whose log file lies in a folder of its own, for tests that read what a step
// logged. The clock is fixed while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tool/step_log.h"

namespace qmtest {

class LoggedContext {
 public:
  LoggedContext() {
    kvlog_set_clock_for_testing(&fixed_clock);
    int fd = open(dir_.file("prepare.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    context_.log = new kvlog{-1, fd, 4, 7, dir_.file("prepare.log"), ""};
  }
  ~LoggedContext() {
    kvlog_close(context_.log);
    kvlog_set_clock_for_testing(nullptr);
  }
  LoggedContext(const LoggedContext&) = delete;
  LoggedContext& operator=(const LoggedContext&) = delete;

  LogContext* get() { return &context_; }
  LogContext& operator*() { return context_; }

  // The lines written so far, without the hour header and the time in front of each: "[I] text".
  std::vector<std::string> lines() const {
    std::istringstream in(read_file(dir_.file("prepare.log")));
    std::vector<std::string> result;
    std::string line;
    std::getline(in, line);  // the hour header
    while (std::getline(in, line)) result.push_back(line.substr(line.find(": ") + 2));
    return result;
  }

 private:
  static timeval fixed_clock() { return timeval{1700000000, 0}; }

  TempDir dir_;
  LogContext context_;
};

}  // namespace qmtest
