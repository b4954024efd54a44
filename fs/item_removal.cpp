#include "fs/item_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fs/property_cache.h"
#include "fs/property_errors.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/folder_names.h"
#include "platform/unique_descriptor.h"

namespace KV::FS {
namespace detail {
namespace {

using platform::UniqueDescriptor;

// A folder that would not go is tried once more as a whole: entries may have appeared between
// its listing and rmdir, or it may have been replaced by a file. Callers cannot ask for the
// repeat themselves.
enum class removal_pass { first, repeat };

// Deeper trees are not walked: each level holds its folder open.
constexpr int deepest_folder = 256;

std::function<void(const std::string&)>& folder_checked_seam() {
  static std::function<void(const std::string&)> seam;
  return seam;
}

// An entry of the removal: the descriptor of its folder and its name there, which is all the
// removal acts on, and its path, for the predicate's item and the records.
struct entry {
  int folder;
  std::string name;
  std::string path;
  FS::Item given{};  // the caller's own item, at the top
};

std::shared_ptr<Error> system_error_with_path(const char* message, int err, const std::string& path) {
  auto error = std::make_shared<Error>(error_domain_system, localize(message), err);
  error->add_user_info(make_path_error(record_path(path)), error_key_suberr);
  return error;
}

std::shared_ptr<Error> folder_error(int err, const std::string& path) {
  return system_error_with_path("A folder could not be removed due to a system error. (It may not be empty.)", err,
                                path);
}

// The item of an entry, for the predicate and the caches; none for a name that is not UTF-8,
// which no item can name.
FS::Item item_of(const entry& e) {
  if (e.given) return e.given;
  try {
    return make_item(path_type::from_file_system(e.path), false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Drops the entry from the caches, by the object it is (not by its path).
void forget(const entry& e, const FS::Item& item) {
  if (item) item->clear_cache();
  struct stat status {};
  if (fstatat(e.folder, e.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    PropertyCache::instance().invalidate({static_cast<int32_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
}

// unlinkat, tried once more when a signal interrupted it (not while the run is being canceled);
// 0 or the errno.
int unlink_entry(const entry& e, int flags) {
  int rc = unlinkat(e.folder, e.name.c_str(), flags);
  if (rc != 0 && platform::cancellation::retry_after_interrupt(errno)) rc = unlinkat(e.folder, e.name.c_str(), flags);
  return rc == 0 ? 0 : errno;
}

bool remove_non_folder(const entry& e, const FS::Item& item, ErrorSlot slot) {
  try {
    forget(e, item);
  } catch (...) {
    // The item may be gone already; there is nothing to forget then.
  }
  int err = unlink_entry(e, 0);
  if (err == 0 || err == ENOENT) return true;
  report(slot, system_error_with_path("An item could not be removed due to a system error.", err, e.path));
  return false;
}

bool remove_entry(const entry& e, const ItemPredicate& predicate, ErrorSlot slot, removal_pass pass, int depth) {
  const FS::Item item = item_of(e);
  // A name that no item can carry cannot be shown to a predicate: it is kept as refused.
  if (predicate && (!item || !predicate(item))) {
    report(slot, copy_with_path(*predicate_denied_error(), record_path(e.path)));
    return false;
  }
  // The entry itself, not a link's target: a link to a folder is removed as a link.
  struct stat status {};
  if (fstatat(e.folder, e.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
  if (!S_ISDIR(status.st_mode)) return remove_non_folder(e, item, slot);

  std::shared_ptr<Error> local;
  ErrorSlot holder = slot != nullptr ? slot : &local;
  if (folder_checked_seam()) folder_checked_seam()(e.path);
  if (depth >= deepest_folder) {
    *holder = folder_error(ENAMETOOLONG, e.path);
    return false;
  }
  // Opened by its name alone, without a link and not into another mount: what was checked above
  // may have been swapped meanwhile, and a mount point below the tree is not emptied (EXDEV).
  UniqueDescriptor folder(platform::sys::resolve(e.folder, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                                 platform::sys::Confinement::tree));
  if (folder.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return true;
    // No longer a folder: removed as what it has become.
    if ((err == ELOOP || err == ENOTDIR) && pass == removal_pass::first)
      return remove_entry(e, predicate, holder, removal_pass::repeat, depth);
    *holder = folder_error(err, e.path);
    return false;
  }
  std::vector<std::string> names;
  if (!platform::sys::read_folder_names(folder.get(), names)) {
    *holder = folder_error(errno, e.path);
    return false;
  }
  bool refused = false;
  for (const std::string& name : names) {
    if (remove_entry({folder.get(), name, e.path + "/" + name}, predicate, holder, removal_pass::first, depth + 1))
      continue;
    if (*holder && (*holder)->code == -4) {
      refused = true;
      continue;
    }
    return false;
  }
  // A refused item stays, so its folders cannot become empty.
  if (refused) return false;

  try {
    forget(e, item);
  } catch (const std::exception& ex) {
    print_exception(ex, 110);
  } catch (...) {
    print_unknown_exception(110);
  }
  folder = UniqueDescriptor();
  int err = unlink_entry(e, AT_REMOVEDIR);
  if (err == 0 || err == ENOENT) return true;
  if ((err == ENOTEMPTY || err == ENOTDIR) && pass == removal_pass::first)
    return remove_entry(e, predicate, holder, removal_pass::repeat, depth);
  *holder = folder_error(err, e.path);
  return false;
}

}  // namespace

const std::shared_ptr<Error>& predicate_denied_error() {
  static const std::shared_ptr<Error> record =
      std::make_shared<Error>(error_domain_fs, localize("Item predicate denied operation."), -4);
  return record;
}

void set_folder_checked_seam(std::function<void(const std::string& path)> seam) {
  folder_checked_seam() = std::move(seam);
}

}  // namespace detail

bool remove(const Item& item, const ItemPredicate& predicate, ErrorSlot slot) {
  if (!item) throw std::invalid_argument("FS::remove item is invalid.");
  const std::string path = item->path().c_str();
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    detail::report(slot, detail::folder_error(EBUSY, path));  // the root of everything is never removed
    return false;
  }
  const size_t slash = path.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(start, end + 1 - start);
  // The folder that holds the item is the caller's; below it, nothing is resolved by its path.
  const std::string parent = start == 0 ? std::string(".") : start == 1 ? std::string("/") : path.substr(0, slash);
  platform::UniqueDescriptor folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    detail::report(slot, detail::system_error_with_path("An item could not be removed due to a system error.", errno, path));
    return false;
  }
  return detail::remove_entry({folder.get(), name, path, item}, predicate, slot, detail::removal_pass::first, 0);
}

bool remove_at(int folder, const std::string& name, const std::string& path, const ItemPredicate& predicate,
               ErrorSlot slot) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::invalid_argument("FS::remove_at name is not one name.");
  return detail::remove_entry({folder, name, path}, predicate, slot, detail::removal_pass::first, 0);
}

}  // namespace KV::FS
