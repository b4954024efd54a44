// Value equality across the platform's value layer.
#pragma once

#include "platform/cf/object.h"

namespace platform::cf {

// True when both are the same object, or of one kind with equal contents (strings by code units,
// numbers by value, dates by time, URLs by path and folder flag, errors by domain and code,
// security values by owner, group and mode, volume identifiers by bytes). Null equals nothing.
bool equal(const Object* a, const Object* b);

}  // namespace platform::cf
