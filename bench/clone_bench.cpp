// Runs the clone step on IMAGE and DEVICE as the tool's main chain does (the HFS+ partition of
// the image onto the device, flushed to it), with a progress callback that counts its calls.
// With --checks=off the drive is neither probed before the copy nor read back after it: what the
// checks cost is the difference. The device's writes and flushes are timed through wrapped
// pwrite and fsync, so that a run shows where its time went: before the copy's first write, in
// the copy's writes, and between them (the writer waiting for decoded data, or copying it).
// Prints one line: "<seconds> <progress calls> <first copy write at> <copy span> <in writes>
// <in flushes>" (seconds; the span runs from the copy's first write to its first flush).
// Usage: clone_bench [--checks=on|off] IMAGE DEVICE
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tool/clone_dmg.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The probe writes blocks of a few KiB; the copy writes whole pieces but for its last one.
int copy_fd = -1;
Clock::time_point first_write;
Clock::time_point first_flush;
bool flushed = false;
double in_writes = 0;
double in_flushes = 0;

}  // namespace

extern "C" ssize_t __real_pwrite(int fd, const void* data, size_t count, off_t offset);
extern "C" int __real_fsync(int fd);

extern "C" ssize_t __wrap_pwrite(int fd, const void* data, size_t count, off_t offset) {
  const Clock::time_point start = Clock::now();
  const ssize_t n = __real_pwrite(fd, data, count, offset);
  if (copy_fd == -1 && count == kClonePieceBytes) {
    copy_fd = fd;
    first_write = start;
  }
  if (fd == copy_fd) in_writes += seconds_between(start, Clock::now());
  return n;
}

extern "C" int __wrap_fsync(int fd) {
  const Clock::time_point start = Clock::now();
  const int result = __real_fsync(fd);
  if (fd == copy_fd) {
    if (!flushed) first_flush = start;
    flushed = true;
    in_flushes += seconds_between(start, Clock::now());
  }
  return result;
}

int main(int argc, char** argv) {
  bool checks = true;
  int first = 1;
  if (argc > 1 && std::strncmp(argv[1], "--checks=", 9) == 0) {
    const std::string value = argv[1] + 9;
    if (value != "on" && value != "off") argc = 0;  // refused below
    checks = value == "on";
    first = 2;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: clone_bench [--checks=on|off] IMAGE DEVICE\n");
    return 2;
  }
  unsigned calls = 0;
  ProgressCallback progress = [&](double) {
    ++calls;
    return true;
  };
  CloneDestination destination{std::string(argv[first + 1])};
  destination.probe = checks;
  destination.read_back = checks;
  std::shared_ptr<KV::Error> error;
  const Clock::time_point start = Clock::now();
  if (!clone_dmg(nullptr, argv[first], destination, &error, &progress)) {
    std::fprintf(stderr, "clone failed: %lld %s\n", error ? static_cast<long long>(error->code) : 0LL,
                 error ? error->message.str().c_str() : "");
    return 1;
  }
  const Clock::time_point end = Clock::now();
  std::printf("%.3f %u %.3f %.3f %.3f %.3f\n", seconds_between(start, end), calls, seconds_between(start, first_write),
              seconds_between(first_write, first_flush), in_writes, in_flushes);
  return 0;
}
