// File items: the library's handle on one file-system object (file, folder, link, device, pipe
// or socket) addressed by its path. Properties are read and written through items, cached by
// their identity, and items are listed, removed and copied.
//
// Callers hold a KV::FS::Item, a shared pointer to the abstract item; an empty handle stands for
// no item. The concrete item of this system reads and writes every property with POSIX calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/any.hpp>

#include "foundation/error.h"
#include "foundation/filesystem.h"
#include "fs/item_id.h"
#include "fs/property_collections.h"
#include "fs/property_id.h"

namespace KV::FS {

namespace detail {
class Item;
using path_type = korvane::filesystem::v1::path;
}  // namespace detail

using Item = std::shared_ptr<detail::Item>;

namespace detail {

class Item {
 public:
  virtual ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Device and inode of the object the path names now; {0, 0} when it cannot be examined.
  virtual ItemID identity() const = 0;
  // 0 when both items are the same file-system object, -1 otherwise (no ordering). other is not null.
  virtual int compare(const Item* other) const = 0;
  // Whether the object exists (a dangling symbolic link exists: it is the object).
  virtual bool exists() const = 0;

  // One property read with its property object's POSIX getter; empty on failure, with the error
  // in the slot when given.
  virtual boost::any get_property(property_id id, ErrorSlot slot) const;
  // Every property of ids that could be read. A missing item gives an empty map and ENOENT; any
  // unread id makes the slot hold a "Property is not implemented." record, with the per-id errors
  // under "kv.fs.item.unset_pids" and the path under "kv.error.suberr" when there are any.
  virtual property_values get_properties(const property_set& ids, ErrorSlot slot) const;
  // Writes one property; false on failure. A property that cannot be written here (code -2)
  // counts as written, its error still reported.
  virtual bool set_property(const boost::any& value, property_id id, ErrorSlot slot);
  // Writes a set of values in set order; true unless a write failed with a code other than -2.
  // Throws std::invalid_argument "Property is readonly: <id>" before writing anything when the
  // set holds a read-only id.
  virtual bool set_properties(const property_values& values, ErrorSlot slot);
  // Forget values that the item itself caches; this item caches nothing.
  virtual void clear_cache();
  virtual void clear_cache(property_id id);
  // Derives the path when none was given; the abstract item throws std::runtime_error
  // "FS::Item empty path!".
  virtual path_type compute_path() const;

  // The item's path, filled through compute_path on first use when empty. Valid while the item lives.
  const path_type& path() const;
  // Whether the path was made canonical when the item was created.
  bool canonical() const { return canonical_; }

 protected:
  Item(path_type path, bool canonical);

 private:
  mutable std::atomic<uint8_t> lock_{0};  // guards the lazy fill of path_
  mutable path_type path_;
  const bool canonical_;
};

// Contributes the identity: lstat of the path.
class POSIX : public Item {
 public:
  ItemID identity() const override;

 protected:
  using Item::Item;
};

// A new item for path, owned by the caller. Throws std::invalid_argument "path is empty." for an
// empty path. With canonical set, the path is made absolute with links resolved against the
// current folder; when that fails the path is kept as given.
Item* create_item(path_type path, bool canonical);

}  // namespace detail

// A handle on a new item of path (see detail::create_item).
Item make_item(const detail::path_type& path, bool canonical);

// The same handle when its item is canonical already; otherwise a new canonical item of its path.
Item canonical_item(const Item& item);

}  // namespace KV::FS
