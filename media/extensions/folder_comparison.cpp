/*
 * Compares two folder trees by listing each completely, sorting the relative paths and walking
 * both lists in step. subpaths delivers the list together with the canonical root, and each
 * relative path is joined to its root again for same_entry. That checks kind and size before
 * same_bytes reads any contents. The first difference or failure ends the comparison with false.
 */
#include "media/extensions/folder_comparison.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fs/item_iterator.h"
#include "media/extensions/item_at_path.h"
#include "platform/unique_descriptor.h"

namespace KV {
namespace {

constexpr size_t kBlockSize = 4096;

// Every path below the folder, relative to it; nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> subpaths(const std::string& folder, std::string& canonical_root) {
  FS::Item item = item_at_path(folder);
  if (!item) return std::nullopt;
  const FS::Item start = FS::canonical_item(item);
  canonical_root = start->path().string().str();
  // The root "/" already ends in a slash. With the root "/a/b" the prefix is "/a/b/", 5
  // characters, and "/a/b/c/d" is listed as "c/d".
  const std::string prefix = canonical_root.back() == '/' ? canonical_root : canonical_root + "/";
  bool unreadable = false;
  const auto note_unreadable = [&](const korvane::filesystem::v1::path& where, std::shared_ptr<Error>) {
    if (where == item->path()) unreadable = true;
    return true;
  };
  std::vector<std::string> paths;
  const FS::ItemIterator end;
  const unsigned everything = FS::ItemIteratorOptions::cross_mount_points | FS::ItemIteratorOptions::keep_apple_double;
  for (FS::ItemIterator it(start, everything, note_unreadable); it != end; ++it)
    paths.push_back((*it)->path().string().str().substr(prefix.size()));
  if (unreadable) return std::nullopt;
  return paths;
}

// Reads up to a whole block, stopping early only at the end; -1 on a read error.
ssize_t read_block(int fd, char* block) {
  size_t filled = 0;
  // One read may return less than asked before the end. Filling the block keeps both files at the
  // same offset, so their blocks can be compared directly: a file of 10,000 bytes comes as 4096,
  // 4096, 1808 and then 0.
  while (filled < kBlockSize) {
    const ssize_t n = read(fd, block + filled, kBlockSize - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

bool same_bytes(const std::string& first, const std::string& second) {
  // Without waiting: a pipe in the tree has no writer, and reads as empty.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  platform::UniqueDescriptor a(open(first.c_str(), flags));
  platform::UniqueDescriptor b(open(second.c_str(), flags));
  if (a.get() < 0 || b.get() < 0) return false;
  char block_a[kBlockSize];
  char block_b[kBlockSize];
  for (;;) {
    const ssize_t n = read_block(a.get(), block_a);
    const ssize_t m = read_block(b.get(), block_b);
    // The lengths can differ even after the size check in same_entry, for instance when a file is
    // changed meanwhile.
    if (n < 0 || m < 0 || n != m) return false;
    // Both counts are equal here, so 0 means that both files ended together.
    if (n == 0) return true;
    if (std::memcmp(block_a, block_b, static_cast<size_t>(n)) != 0) return false;
  }
}

bool is_folder(const struct stat& status) { return S_ISDIR(status.st_mode); }

bool same_entry(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  // stat follows links, so a dangling link fails here and makes the trees unequal.
  if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
  if (is_folder(a) != is_folder(b)) return false;
  // Only the kind is compared; what a walked folder holds has entries of its own in the path
  // lists.
  if (is_folder(a)) return true;
  return a.st_size == b.st_size && same_bytes(first, second);
}

}  // namespace

bool is_directory_equal_to_directory(const std::string& first, const std::string& second) {
  struct stat status {};
  if (stat(first.c_str(), &status) != 0 || !is_folder(status)) return false;
  if (stat(second.c_str(), &status) != 0 || !is_folder(status)) return false;

  std::string first_root;
  std::string second_root;
  std::optional<std::vector<std::string>> first_paths = subpaths(first, first_root);
  std::optional<std::vector<std::string>> second_paths = subpaths(second, second_root);
  // With equal counts one index serves both lists, and an extra entry on either side cannot go
  // unnoticed.
  if (!first_paths || !second_paths || first_paths->size() != second_paths->size()) return false;
  // A folder's listing order is not fixed, so equal trees may be listed differently; sorting
  // brings equal paths to the same index.
  std::sort(first_paths->begin(), first_paths->end());
  std::sort(second_paths->begin(), second_paths->end());
  for (size_t i = 0; i < first_paths->size(); ++i) {
    const std::string& relative = (*first_paths)[i];
    // Trees whose files have the same bytes under other names are not the same tree.
    if (relative != (*second_paths)[i]) return false;
    if (!same_entry(first_root + "/" + relative, second_root + "/" + relative)) return false;
  }
  return true;
}

}  // namespace KV
