// The total size of an item: its data plus the values of its extended attributes.
#pragma once

#include <boost/any.hpp>

#include "foundation/error.h"
#include "foundation/filesystem.h"

namespace KV::FS::detail {

// An unsigned 64-bit byte count; empty with the access error when the item cannot be examined.
// Attributes that vanish or change while they are counted are left out.
boost::any total_size_of(const korvane::filesystem::v1::path& path, ErrorSlot slot);

}  // namespace KV::FS::detail
