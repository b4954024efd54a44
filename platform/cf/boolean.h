// The two boolean values of the platform's value layer. They are process-wide constants: made
// once, never deleted, and not counted among the live objects, so that handing one out and
// releasing it leaves the count of live objects as it was.
#pragma once

#include "platform/cf/object.h"

namespace platform::cf {

class Boolean final : public Object {
 public:
  Kind kind() const override { return Kind::boolean; }
  bool value() const { return value_; }

 private:
  friend const Boolean* boolean_true();
  friend const Boolean* boolean_false();
  explicit Boolean(bool value) : Object(constant), value_(value) {}
  ~Boolean() override = default;

  bool value_;
};

// Borrowed constants; a caller that hands one on as an owned value retains it first.
const Boolean* boolean_true();
const Boolean* boolean_false();
inline const Boolean* boolean_value(bool value) { return value ? boolean_true() : boolean_false(); }

}  // namespace platform::cf
