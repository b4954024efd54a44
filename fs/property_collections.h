// Collections of properties for bulk reads and writes.
#pragma once

#include <unordered_map>
#include <unordered_set>

#include <boost/any.hpp>

#include "foundation/error.h"
#include "fs/property_id.h"

namespace KV::FS {

// The ids asked of a bulk read.
using property_set = std::unordered_set<property_id>;
// Values read, or values to write; each holds exactly its property's value type.
using property_values = std::unordered_map<property_id, boost::any>;
// The failure of each property of a bulk read or write.
using property_errors = std::unordered_map<property_id, Error>;

}  // namespace KV::FS
