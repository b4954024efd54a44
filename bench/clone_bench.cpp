// Runs the clone step on IMAGE and DEVICE as the tool's main chain does (the HFS+ partition of
// the image onto the device, flushed to it), with a progress callback that counts its calls.
// With --checks=off the drive is neither probed before the copy nor read back after it: what the
// checks cost is the difference. Prints one line: "<seconds> <progress calls>".
// Usage: clone_bench [--checks=on|off] IMAGE DEVICE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tool/clone_dmg.h"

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
  const auto start = std::chrono::steady_clock::now();
  if (!clone_dmg(nullptr, argv[first], destination, &error, &progress)) {
    std::fprintf(stderr, "clone failed: %lld %s\n", error ? static_cast<long long>(error->code) : 0LL,
                 error ? error->message.str().c_str() : "");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %u\n", seconds, calls);
  return 0;
}
