// Reads the disk of a UDIF image the way the clone step does (image file stream, UDIF image,
// disk-image stream, 2 MiB reads) and writes it to OUT (default /dev/null). Prints one line:
// "<seconds> <bytes>". Usage: udif_read_bench IMAGE [OUT]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "foundation/file_io.h"
#include "storage/byte_stream_disk_image.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: udif_read_bench IMAGE [OUT]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const int out = open(argc == 3 ? argv[2] : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror("open");
    return 1;
  }
  uint64_t total = 0;
  try {
    auto file = std::make_shared<KV::ByteStreamFile>(korvane::u8string(argv[1]));
    if (!file->open(KV::ByteStream::kRead)) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    auto disk = std::make_shared<KV::ByteStreamDiskImage>(std::make_shared<KV::DiskImageUDIF>(file));
    disk->open(KV::ByteStream::kRead);
    std::vector<char> buffer(2 << 20);
    for (;;) {
      const int64_t n = disk->read(buffer.data(), buffer.size());
      if (n < 0) {
        std::fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(total));
        return 1;
      }
      if (n == 0) break;
      if (kv_pwrite(out, buffer.data(), static_cast<size_t>(n), total) != n) {
        std::perror("write");
        return 1;
      }
      total += static_cast<uint64_t>(n);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  close(out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(total));
  return 0;
}
