// Operations on items: properties read and written through the property cache, iteration and
// listing (item_iterator.h), recursive removal (item_removal.h) and recursive copy (item_copy.h).
#pragma once

#include <boost/any.hpp>

#include "foundation/error.h"
#include "fs/item.h"
#include "fs/item_copy.h"
#include "fs/item_iterator.h"
#include "fs/item_removal.h"
#include "fs/property_collections.h"
#include "fs/property_id.h"

namespace KV::FS {

// One property of an item; with use_cache, from the property cache (which reads every cacheable
// property of the item on a miss), else straight from the item. Empty on failure, with the error
// in the slot when given; errors of other properties read on a miss reach the slot too.
boost::any get_item_property(const Item& item, property_id id, ErrorSlot slot, bool use_cache);

// Writes a set of values through the item and drops its cache entry when anything was written.
// True when every write succeeded or could not be done here (code -2). Throws
// std::invalid_argument for a read-only id (nothing written), and std::runtime_error when the
// item has gone by the time its entry is dropped.
bool set_item_properties(const Item& item, const property_values& values, ErrorSlot slot);

}  // namespace KV::FS
