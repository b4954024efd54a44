/*
 * Points the descriptor itself at a temporary file, which catches output from each layer above it,
 * and later restores it from a saved duplicate.
 */
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

void flush_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  // Text buffered earlier must reach the old destination, or it would land in the capture.
  flush_streams();
  saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  int file = open(dir_.file("captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_TRUE(saved_ >= 0 && file >= 0) << "cannot redirect descriptor " << fd_;
  if (file >= 0) {
    dup2(file, fd_);
    close(file);
  }
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
  // A second call, such as the destructor's after an explicit finish, gets an empty string.
  if (saved_ < 0) return {};
  flush_streams();
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  return read_file(dir_.file("captured"));
}

}  // namespace qmtest
