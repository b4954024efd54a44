// Recursive removal: one item and, for a folder, everything below it, depth first, with a
// predicate asked before each item. A refused item keeps its folders above it; every other
// failure stops the removal at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "fs/item.h"

namespace KV::FS {

// True allows the removal of the item; an empty predicate allows everything.
using ItemPredicate = std::function<bool(const Item& item)>;

// Removes item and, for a folder, its contents first (symbolic links as links, never their
// targets). True when the item is gone afterwards, also when it was missing. On failure the slot
// holds the error that ended the removal: "Item predicate denied operation." (-4) for the last
// refused item, or a "KV::SYSTEM" record with the errno of the failed rmdir or unlink; each
// carries the item's path as its sub-error. An empty item throws std::invalid_argument.
// The removal works through folder descriptors all the way down: only the folder that holds the
// item is reached by its path; every entry below is examined, opened and removed by its name in
// its open folder, so a folder swapped for a link meanwhile is never emptied at the link's target.
// A mount point inside the tree is not entered: the removal fails there (EXDEV). Entries are
// listed from the folder itself, so names that are not UTF-8 are removed too; the predicate
// cannot be asked about them, and with a predicate they are kept as refused. Trees deeper than 256
// folders fail with ENAMETOOLONG.
bool remove(const Item& item, const ItemPredicate& predicate = {}, ErrorSlot slot = nullptr);

// remove for the entry `name` (one name) of the open folder `folder`, for an item that must be
// reached from that folder alone; `path` names it in the predicate's items and the records.
bool remove_at(int folder, const std::string& name, const std::string& path, const ItemPredicate& predicate = {},
               ErrorSlot slot = nullptr);

namespace detail {

// The shared refusal record ("KV::FS", "Item predicate denied operation.", -4); removals report
// copies of it that carry the refused item's path.
const std::shared_ptr<Error>& predicate_denied_error();

// For tests: called with a folder's path after it was found to be a folder and before it is opened
// and listed; an empty function removes the seam.
void set_folder_checked_seam(std::function<void(const std::string& path)> seam);

}  // namespace detail

}  // namespace KV::FS
