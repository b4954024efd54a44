/*
 * Keeps a number in the form it was created in and converts on reading, telling the caller whether
 * the conversion was exact.
 */
#include "platform/cf/number.h"

#include <cmath>
#include <limits>

namespace platform::cf {

Number* Number::create_int64(int64_t value) { return new Number(value, 0.0, false); }

Number* Number::create_double(double value) { return new Number(0, value, true); }

bool Number::get_int64(int64_t* out) const {
  if (!is_float_) {
    *out = integer_;
    return true;
  }
  // 2^63 is exact as a double; anything at or above it does not fit.
  constexpr double limit = 9223372036854775808.0;
  // NaN fails every comparison below, so it must be caught before the cast, which is undefined for
  // it.
  if (std::isnan(real_)) {
    *out = 0;
    return false;
  }
  if (real_ >= limit) {
    *out = std::numeric_limits<int64_t>::max();
    return false;
  }
  // Strict, because -2^63 itself fits in the result.
  if (real_ < -limit) {
    *out = std::numeric_limits<int64_t>::min();
    return false;
  }
  *out = static_cast<int64_t>(real_);
  // Converting back exposes a dropped fraction: 2.5 yields 2 and false.
  return static_cast<double>(*out) == real_;
}

bool Number::get_double(double* out) const {
  if (is_float_) {
    *out = real_;
    return true;
  }
  *out = static_cast<double>(integer_);
  return static_cast<int64_t>(*out) == integer_ && *out < 9223372036854775808.0;
}

}  // namespace platform::cf
