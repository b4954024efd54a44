// Numbers that hold graphics coordinates: on this 64-bit system a coordinate is a double.
#pragma once

#include "platform/value.h"

namespace KV {

// A number holding the coordinate.
inline platform::Value number_with_cgfloat(double value) { return platform::Value(value); }

// The number's value as a coordinate: its value as a double (an integer or a boolean converted);
// 0 for anything that is no number.
inline double cgfloat_value(const platform::Value& number) { return number.as_double().value_or(0.0); }

}  // namespace KV
