#include "fs/item.h"

#include <sys/stat.h>

#include <immintrin.h>

#include <stdexcept>
#include <system_error>

#include "fs/platform_item.h"

namespace KV::FS {

namespace detail {

Item::Item(path_type path, bool canonical) : path_(std::move(path)), canonical_(canonical) {}

Item::~Item() = default;

void Item::clear_cache() {}

void Item::clear_cache(property_id) {}

path_type Item::compute_path() const { throw std::runtime_error("FS::Item empty path!"); }

const path_type& Item::path() const {
  if (!path_.empty()) return path_;
  // Computed outside the lock: it may be slow or throw. Two threads may both compute; the first
  // to store wins.
  path_type computed = compute_path();
  while (lock_.exchange(1, std::memory_order_acquire) != 0) _mm_pause();
  if (path_.empty()) path_ = std::move(computed);
  lock_.exchange(0, std::memory_order_release);
  return path_;
}

ItemID POSIX::identity() const {
  struct stat status {};
  lstat(path().c_str(), &status);
  return {static_cast<int32_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

Item* create_item(path_type path, bool canonical) {
  if (path.empty()) throw std::invalid_argument("path is empty.");
  if (canonical) {
    std::error_code ec;
    path_type base = korvane::filesystem::v1::current_path(ec);
    path_type resolved = korvane::filesystem::v1::canonical(path, base, ec);
    if (!ec) path = std::move(resolved);
  }
  return new PlatformItem(std::move(path), canonical);
}

}  // namespace detail

Item make_item(const detail::path_type& path, bool canonical) {
  // shared_ptr's constructor deletes the object itself when its own allocation fails.
  return Item(detail::create_item(path, canonical));
}

Item canonical_item(const Item& item) {
  if (item->canonical()) return item;
  return make_item(item->path(), true);
}

}  // namespace KV::FS
