// Numbers of the platform's value layer: a signed 64-bit integer or a double, read back in
// either form.
#pragma once

#include <cstdint>

#include "platform/cf/object.h"

namespace platform::cf {

class Number final : public Object {
 public:
  // New numbers; the caller owns one reference.
  static Number* create_int64(int64_t value);
  static Number* create_double(double value);

  Kind kind() const override { return Kind::number; }

  bool is_float() const { return is_float_; }
  // The value as a signed 64-bit integer (a double truncated toward zero and clamped to the
  // range); false when that lost information.
  bool get_int64(int64_t* out) const;
  // The value as a double; false when that lost information.
  bool get_double(double* out) const;

 private:
  Number(int64_t integer, double real, bool is_float) : integer_(integer), real_(real), is_float_(is_float) {}
  ~Number() override = default;

  int64_t integer_;
  double real_;
  bool is_float_;
};

}  // namespace platform::cf
