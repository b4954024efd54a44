/*
 * Finds partitions by walking the disk's folder in sysfs and keeping the entries whose partition
 * number, start and size can all be read; the result is sorted because readdir promises no order.
 * Both public functions refuse names with a slash before building a path from them.
 */
#include "platform/block_partitions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/bounded_file.h"

namespace platform {
namespace {

// sysfs values are one short line of digits.
constexpr size_t max_value_size = 64;
// Far more than any partition table holds; a listing past it is not believed.
constexpr size_t max_partitions = 4096;

bool read_number(const std::string& path, uint64_t& out) {
  std::string text;
  if (!read_bounded_file(path, max_value_size, text)) return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old value must
  // go first. The checks below accept "2048" with or without a newline and refuse "12ab" and an
  // empty text.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n')) return false;
  out = v;
  return true;
}

struct DirectoryCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string block_folder(const std::string& sysfs, const std::string& name) { return sysfs + "/class/block/" + name; }

}  // namespace

std::vector<kernel_partition> kernel_partitions(const std::string& disk_name, const std::string& sysfs) {
  std::vector<kernel_partition> partitions;
  if (disk_name.empty() || disk_name.find('/') != std::string::npos) return partitions;
  const std::string disk = block_folder(sysfs, disk_name);
  std::unique_ptr<DIR, DirectoryCloser> dir(opendir(disk.c_str()));
  if (!dir) return partitions;
  while (dirent* entry = readdir(dir.get())) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    const std::string folder = disk + "/" + child;
    kernel_partition p;
    uint64_t number = 0;
    // Entries without a partition file drop out here. The range check comes before the cast to
    // unsigned, so the cast cannot change the number.
    if (!read_number(folder + "/partition", number) || number == 0 || number > max_partitions) continue;
    if (!read_number(folder + "/start", p.start) || !read_number(folder + "/size", p.size)) continue;
    p.number = static_cast<unsigned>(number);
    p.name = child;
    partitions.push_back(std::move(p));
    if (partitions.size() > max_partitions) return {};
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const kernel_partition& a, const kernel_partition& b) { return a.number < b.number; });
  return partitions;
}

bool is_partition(const std::string& name, const std::string& sysfs) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  struct stat st;
  // The file's existence is enough; its content is not read.
  return stat((block_folder(sysfs, name) + "/partition").c_str(), &st) == 0;
}

}  // namespace platform
