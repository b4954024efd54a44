/*
 * Counts the direct items of a folder and adds up file sizes over a tree. Both directory size
 * functions run size_of_tree, which checks the start, then either measures a single file or walks
 * the folder; the kind only selects how one file's forks become a number. A start that cannot be
 * examined gives 0 with errno set, while an entry that fails during the walk just adds nothing.
 */
#include "media/extensions/folder_statistics.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "fs/item_iterator.h"
#include "media/extensions/item_at_path.h"
#include "platform/sys/file_stat.h"
#include "platform/sys/volume_statistics.h"

namespace KV {
namespace {

constexpr uint64_t kDefaultBlockSize = 4096;

// block_size must not be 0; both sources of it replace 0 by the default. For example, 5000 with
// blocks of 4096 leaves a rest of 904 and becomes 8192.
uint64_t round_up(uint64_t size, uint64_t block_size) {
  const uint64_t rest = size % block_size;
  return rest == 0 ? size : size + (block_size - rest);
}

uint64_t block_size_of_volume(const char* path) {
  platform::sys::volume_statistics volume;
  if (!platform::sys::volume_statistics_of(path, volume) || volume.fragment_size == 0) return kDefaultBlockSize;
  return volume.fragment_size;
}

enum class size_kind { logical, physical };

uint64_t size_of_tree(const std::string& path, size_kind kind) {
  FS::Item item = item_at_path(path);
  if (!item) {
    errno = path.empty() ? ENOENT : EILSEQ;
    return 0;
  }
  // The start is taken through a final link, as the path names it; the walk then follows none.
  platform::sys::file_stat status;
  std::error_code ec;
  // Only the error matters here; status is not used afterwards.
  platform::sys::stat_file(path.c_str(), platform::sys::links::follow, status, ec);
  if (ec) {
    errno = ec.value();
    return 0;
  }
  const FS::Item start = FS::canonical_item(item);
  const uint64_t block_size = block_size_of_volume(start->path().c_str());
  auto size_of = [&](const platform::sys::fork_sizes& forks) {
    return kind == size_kind::logical ? forks.data_logical + forks.resource_logical
                                      : physical_size_of_forks(forks, block_size);
  };

  platform::sys::catalog_information info;
  if (!platform::sys::read_catalog_information(start->path().c_str(), info, ec)) {
    errno = ec.value();
    return 0;
  }
  // A single file is its own total, without a walk.
  if (!info.folder) return size_of(info.forks);

  uint64_t total = 0;
  const FS::ItemIterator end;
  const auto pass_over = [](const korvane::filesystem::v1::path&, std::shared_ptr<Error>) { return true; };
  for (FS::ItemIterator it(start, FS::ItemIteratorOptions::keep_apple_double, pass_over); it != end; ++it) {
    if (platform::sys::read_catalog_information((*it)->path().c_str(), info, ec) && !info.folder)
      total += size_of(info.forks);
  }
  // An empty tree also gives 0 and errno is not cleared, so 0 alone does not prove a failure.
  return total;
}

}  // namespace

std::optional<uint32_t> item_count_for_directory(const std::string& path) {
  FS::Item folder = item_at_path(path);
  if (!folder) return std::nullopt;
  // The walk reports a folder that cannot be opened under the path it was given; a failing
  // entry comes with its own path or none.
  bool unreadable = false;
  const auto note_unreadable = [&](const korvane::filesystem::v1::path& where, std::shared_ptr<Error>) {
    if (where == folder->path()) unreadable = true;
    return true;
  };
  uint64_t count = 0;
  const FS::ItemIterator end;
  for (FS::ItemIterator it(folder, FS::ItemIteratorOptions::no_recursion | FS::ItemIteratorOptions::keep_apple_double,
                           note_unreadable);
       it != end; ++it)
    ++count;
  // Without this check an unreadable folder would look like an empty one.
  if (unreadable) return std::nullopt;
  // A larger count stops at 4,294,967,295 instead of wrapping round to a small number.
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

uint64_t logical_size_of_directory(const std::string& path) { return size_of_tree(path, size_kind::logical); }

uint64_t physical_size_of_directory(const std::string& path) { return size_of_tree(path, size_kind::physical); }

uint64_t physical_size_of_forks(const platform::sys::fork_sizes& forks, uint64_t block_size) {
  if (forks.data_physical >= forks.data_logical && forks.resource_physical >= forks.resource_logical)
    return forks.data_physical + forks.resource_physical;
  if (block_size == 0) block_size = kDefaultBlockSize;
  // Reached when either fork is larger than its allocation. With blocks of 4096, a data fork of
  // 10,000 bytes with 4096 allocated rounds up to 12,288; a resource fork of 100 bytes makes
  // 12,388, which rounds up to 16,384.
  const uint64_t data = round_up(std::max(forks.data_logical, forks.data_physical), block_size);
  return round_up(data + std::max(forks.resource_logical, forks.resource_physical), block_size);
}

}  // namespace KV
