#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

void flush_stdout() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

StdoutCapture::StdoutCapture() {
  flush_stdout();
  saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_TRUE(saved_ >= 0 && fd >= 0) << "cannot redirect standard output";
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  if (saved_ < 0) return {};
  flush_stdout();
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  return read_file(dir_.file("stdout"));
}

}  // namespace qmtest
