// Runs the clone step on IMAGE and DEVICE as the tool's main chain does (the HFS+ partition of
// the image onto the device, flushed to it), with a progress callback that counts its calls.
// Prints one line: "<seconds> <progress calls>". Usage: clone_bench IMAGE DEVICE
#include <chrono>
#include <cstdio>
#include <memory>

#include "tool/clone_dmg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: clone_bench IMAGE DEVICE\n");
    return 2;
  }
  unsigned calls = 0;
  ProgressCallback progress = [&](double) {
    ++calls;
    return true;
  };
  std::shared_ptr<KV::Error> error;
  const auto start = std::chrono::steady_clock::now();
  if (!clone_dmg(nullptr, argv[1], std::string(argv[2]), &error, &progress)) {
    std::fprintf(stderr, "clone failed: %lld %s\n", error ? static_cast<long long>(error->code) : 0LL,
                 error ? error->message.str().c_str() : "");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %u\n", seconds, calls);
  return 0;
}
