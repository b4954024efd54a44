// Finishes a 10 MiB HFS+ volume on a sparse 64 GiB loop device (grow to the device, new
// identifier, rename, clear the open folder) and reports the time and the bytes written, both
// as handed to the device (a wrapped pwrite) and as the loop device wrote them
// (/sys/block/loopN/stat), next to what the edit must write: the grown part of the allocation
// bitmap, the header copies and the renamed catalog nodes. Needs root. Usage:
//   hfs_finish_bench [--journaled]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/big_endian.h"
#include "foundation/u8string.h"
#include "platform/disk_geometry.h"
#include "programs/hfsplus_format/hfsplus_format.h"
#include "storage/hfs_volume.h"

extern "C" ssize_t __real_pwrite(int fd, const void* data, size_t count, off_t offset);

namespace {

uint64_t g_written_bytes = 0;
uint64_t g_write_calls = 0;

std::string shell_line(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Sectors written by a block device so far (field 7 of its stat file).
uint64_t sectors_written(const std::string& name) {
  std::ifstream stat("/sys/block/" + name + "/stat");
  uint64_t field[7] = {};
  for (uint64_t& f : field) stat >> f;
  return field[6];
}

}  // namespace

extern "C" ssize_t __wrap_pwrite(int fd, const void* data, size_t count, off_t offset) {
  ssize_t n = __real_pwrite(fd, data, count, offset);
  if (n > 0) g_written_bytes += static_cast<uint64_t>(n);
  ++g_write_calls;
  return n;
}

int main(int argc, char** argv) {
  const bool journaled = argc > 1 && std::strcmp(argv[1], "--journaled") == 0;
  if (geteuid() != 0) {
    std::fprintf(stderr, "hfs_finish_bench needs root (loop devices)\n");
    return 2;
  }
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  char dir[] = "/tmp/hfs-finish-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string image = std::string(dir) + "/device.img";

  hfsplus::FormatOptions format;
  format.target = image;
  format.size = 10 * MiB;
  format.block_size = 4096;
  format.journaled = journaled;
  format.volume_name = "Recovery Volume";
  hfsplus::FormatReport report;
  std::string error;
  if (!hfsplus::format_volume(format, report, error)) {
    std::fprintf(stderr, "format: %s\n", error.c_str());
    return 1;
  }
  if (truncate(image.c_str(), static_cast<off_t>(64 * GiB)) != 0) return 1;
  const std::string device = shell_line("losetup -f --show " + image);
  if (device.empty()) return 1;
  const std::string name = device.substr(device.rfind('/') + 1);

  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  uint32_t blockSize = 0;
  uint64_t blockCount = 0;
  platform::disk_block_size(fd, &blockSize);
  platform::disk_block_count(fd, &blockCount);
  fsync(fd);
  const uint64_t sectorsBefore = sectors_written(name);
  g_written_bytes = g_write_calls = 0;

  const auto start = std::chrono::steady_clock::now();
  HFSVolume* volume = nullptr;
  HFSCatalog* catalog = nullptr;
  int r = hfs_open(fd, &volume, nullptr);
  uint32_t oldTotal = 0, nodeSize = 0;
  if (r == 0) {
    oldTotal = volume->totalBlocks;
    r = hfs_resize(volume, uint64_t{blockSize} * blockCount);
  }
  if (r == 0) r = hfs_newVolumeID(volume);
  if (r == 0) r = hfs_catalogOpen(volume, &catalog);
  if (r == 0) {
    nodeSize = catalog->nodeSize;
    if (!hfs_volumeNameOverwrite(catalog, korvane::u8string("Ondavia"))) r = -1;
  }
  if (r == 0) r = hfs_cleanOpenDir(volume);
  fsync(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t deviceBytes = (sectors_written(name) - sectorsBefore) * 512;

  const uint32_t B = volume ? volume->allocationBlockSize : 0;
  const uint32_t allocationBlocks = volume ? KV::big_endian::get32(volume->header + 112 + 12) : 0;
  const uint32_t newTotal = volume ? volume->totalBlocks : 0;
  hfs_catalogClose(catalog);
  hfs_close(volume);
  close(fd);
  shell_line("losetup -d " + device);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (r != 0) {
    std::fprintf(stderr, "finishing failed: %d\n", r);
    return 1;
  }

  // What the edit has to write: the allocation-file blocks from the one holding the old end's
  // bit to the new end (the whole file when it was gathered into the metadata zone, which starts
  // at block 0 of the file here too), two header regions per header write (resize, identifier,
  // open folder), and the leaf node holding the root folder and thread records, once per record.
  const uint64_t bitmapBytes = (allocationBlocks - oldTotal / 8 / B) * uint64_t{B};
  const uint64_t headerBytes = 3 * 2 * uint64_t{B};
  const uint64_t catalogBytes = 2 * uint64_t{nodeSize};
  const uint64_t expected = bitmapBytes + headerBytes + catalogBytes;
  std::printf("volume %s, %u -> %u blocks of %u bytes (10 MiB -> 64 GiB)\n",
              journaled ? "journaled" : "not journaled", oldTotal, newTotal, B);
  std::printf("time                      %.3f s\n", seconds);
  std::printf("pwrite calls              %llu\n", static_cast<unsigned long long>(g_write_calls));
  std::printf("bytes handed to device    %llu\n", static_cast<unsigned long long>(g_written_bytes));
  std::printf("  bitmap growth           %llu\n", static_cast<unsigned long long>(bitmapBytes));
  std::printf("  headers (3 x 2 x B)     %llu\n", static_cast<unsigned long long>(headerBytes));
  std::printf("  catalog leaf (2 x node) %llu\n", static_cast<unsigned long long>(catalogBytes));
  std::printf("  beyond these            %lld\n",
              static_cast<long long>(g_written_bytes) - static_cast<long long>(expected));
  std::printf("bytes the loop device wrote %llu\n", static_cast<unsigned long long>(deviceBytes));
  return g_written_bytes == expected ? 0 : 1;
}
