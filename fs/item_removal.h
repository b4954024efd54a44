// Recursive removal: one item and, for a folder, everything below it, depth first, with a
// predicate asked before each item. A refused item keeps its folders above it; every other
// failure stops the removal at once.
#pragma once

#include <functional>
#include <memory>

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
bool remove(const Item& item, const ItemPredicate& predicate = {}, ErrorSlot slot = nullptr);

namespace detail {

// The shared refusal record ("KV::FS", "Item predicate denied operation.", -4); removals report
// copies of it that carry the refused item's path.
const std::shared_ptr<Error>& predicate_denied_error();

}  // namespace detail

}  // namespace KV::FS
