#include "fs/item_removal.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "fs/item_iterator.h"
#include "fs/properties.h"
#include "fs/property_cache.h"
#include "fs/property_errors.h"

namespace KV::FS {
namespace detail {
namespace {

// A folder that would not go is tried once more as a whole: entries may have appeared between
// its listing and rmdir, or it may have been replaced by a file. Callers cannot ask for the
// repeat themselves.
enum class removal_pass { first, repeat };

std::shared_ptr<Error> system_error_with_path(const char* message, int err, const path_type& path) {
  auto error = std::make_shared<Error>(error_domain_system, localize(message), err);
  error->add_user_info(make_path_error(path), error_key_suberr);
  return error;
}

void forget(const FS::Item& item) {
  item->clear_cache();
  PropertyCache::instance().invalidate(item->identity());
}

// rmdir or unlink, tried once more when a signal interrupted it; 0 or the errno.
int remove_entry(int (*call)(const char*), const path_type& path) {
  int rc = call(path.c_str());
  if (rc != 0 && errno == EINTR) rc = call(path.c_str());
  return rc == 0 ? 0 : errno;
}

bool remove_non_folder(const FS::Item& item, ErrorSlot slot) {
  try {
    forget(item);
  } catch (...) {
    // The item may be gone already; there is nothing to forget then.
  }
  int err = remove_entry(unlink, item->path());
  if (err == 0 || err == ENOENT) return true;
  report(slot, system_error_with_path("An item could not be removed due to a system error.", err, item->path()));
  return false;
}

// The depth of the recursion is bounded by the length of the paths: a path longer than the
// system accepts cannot be examined, so it counts as no folder and its unlink fails.
bool remove_item(const FS::Item& item, const ItemPredicate& predicate, ErrorSlot slot, removal_pass pass) {
  if (predicate && !predicate(item)) {
    report(slot, copy_with_path(*predicate_denied_error(), item->path()));
    return false;
  }
  item->clear_cache(property_id::is_directory);
  // Read without following a final link: a link to a folder is removed as a link.
  bool folder = property_object<is_directory>().from_any(item->get_property(property_id::is_directory, nullptr));
  if (!folder) return remove_non_folder(item, slot);

  std::shared_ptr<Error> local;
  ErrorSlot holder = slot != nullptr ? slot : &local;
  bool refused = false;
  for (const FS::Item& child : list_children(item, ItemIteratorOptions::keep_apple_double)) {
    if (remove_item(child, predicate, holder, removal_pass::first)) continue;
    if (*holder && (*holder)->code == -4) {
      refused = true;
      continue;
    }
    return false;
  }
  // A refused item stays, so its folders cannot become empty.
  if (refused) return false;

  try {
    forget(item);
  } catch (const std::exception& e) {
    print_exception(e, 110);
  } catch (...) {
    print_unknown_exception(110);
  }
  int err = remove_entry(rmdir, item->path());
  if (err == 0 || err == ENOENT) return true;
  if ((err == ENOTEMPTY || err == ENOTDIR) && pass == removal_pass::first)
    return remove_item(item, predicate, holder, removal_pass::repeat);
  *holder = system_error_with_path("A folder could not be removed due to a system error. (It may not be empty.)", err,
                                   item->path());
  return false;
}

}  // namespace

const std::shared_ptr<Error>& predicate_denied_error() {
  static const std::shared_ptr<Error> record =
      std::make_shared<Error>(error_domain_fs, localize("Item predicate denied operation."), -4);
  return record;
}

}  // namespace detail

bool remove(const Item& item, const ItemPredicate& predicate, ErrorSlot slot) {
  if (!item) throw std::invalid_argument("FS::remove item is invalid.");
  return detail::remove_item(item, predicate, slot, detail::removal_pass::first);
}

}  // namespace KV::FS
