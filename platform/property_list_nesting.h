// How deeply the containers (arrays, dictionaries, sets) of a serialised property list nest,
// measured on the bytes before the property-list library sees them: that library parses, writes
// and frees nested containers recursively, so a deep enough list from outside overflows the
// stack. Reads XML and binary ("bplist00") property lists.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// True when no chain of nested containers in `data` is longer than `max_depth` (the top-level
// container counts as 1). A binary list whose structure cannot be followed (tables out of range,
// a reference out of range, a container that contains itself) answers false; XML text that is
// not well formed is measured as far as its tags go and left to the parser to refuse.
bool property_list_nesting_within(std::string_view data, size_t max_depth);

}  // namespace platform
