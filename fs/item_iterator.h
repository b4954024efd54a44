// Walking the entries of a folder item: the directory iteration of the foundation library with
// every entry turned into an item and every failure handed to an optional error handler, which
// decides whether the walk goes on. list_children collects one folder level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/directory_iterator.h"
#include "foundation/error.h"
#include "foundation/u8string.h"
#include "fs/item.h"

namespace KV::FS {

// Option bits of an item iteration.
struct ItemIteratorOptions {
  static constexpr unsigned no_recursion = 0x1;          // only the folder's own entries
  static constexpr unsigned skip_hidden = 0x2;           // hidden entries are not reported
  static constexpr unsigned cross_mount_points = 0x4;    // mount points are descended into
  static constexpr unsigned post_order = 0x8;            // folders again after their contents
  static constexpr unsigned skip_packages = 0x10000;     // packages reported, not descended into
  static constexpr unsigned keep_apple_double = 0x20000;  // "._" companions always reported
};

namespace detail {

// The empty item: the current item of an iterator that has ended.
const FS::Item& end_item();

// The directory options that the item iteration bits select; other bits are ignored.
int directory_options_of(unsigned options);

}  // namespace detail

// An input iterator over the entries below a folder item. Copies share the walk: advancing one
// advances them all.
class ItemIterator {
 public:
  // Receives the path concerned (empty when no entry is known) and a "KV::SYSTEM" error that
  // carries the path as its sub-error; true passes over the failure, false ends the walk.
  using ErrorHandler = std::function<bool(const korvane::filesystem::v1::path&, std::shared_ptr<Error>)>;

  using iterator_category = std::input_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = const Item*;
  using reference = const Item&;

  // The end iterator.
  ItemIterator();
  // Opens a walk of the canonical form of item's path and stands on its first entry (or at the
  // end). A folder that cannot be opened is reported with the item's path as given. An empty
  // item throws std::invalid_argument.
  ItemIterator(const Item& item, unsigned options, ErrorHandler handler = {});

  // To the next entry; failures on the way go to the handler.
  ItemIterator& operator++();
  // The current item; empty at the end.
  const Item& operator*() const { return current_; }
  const Item* operator->() const { return &current_; }

  // Equal when both are at the end, or both stand on an entry of the same walk.
  friend bool operator==(const ItemIterator& a, const ItemIterator& b);

  // Hands a failure to the handler; true when the walk must stop (the handler said so), after
  // which the iterator has no walk left. Without a handler the failure is dropped.
  bool report_error(int64_t code, const korvane::u8string& message, const korvane::filesystem::v1::path& path);

 private:
  std::shared_ptr<korvane::filesystem::v1::ifilesystem::iterator_state> state_;
  ErrorHandler handler_;
  Item current_;
};

// The items of folder's own entries, in the order the walk yields them (bit no_recursion is always
// added). Entries that fail are left out silently; a folder that cannot be opened, a file and a
// missing path give an empty vector.
std::vector<Item> list_children(const Item& folder, unsigned options);

}  // namespace KV::FS
