// Dates of the platform's value layer: seconds (a double) since 2001-01-01 00:00:00 UTC, the
// platform's reference date.
#pragma once

#include "platform/cf/object.h"

namespace platform::cf {

// Seconds from 1970-01-01 00:00:00 UTC to the reference date.
inline constexpr double absolute_time_interval_since_1970 = 978307200.0;

class Date final : public Object {
 public:
  // A new date; the caller owns one reference.
  static Date* create(double absolute_time);

  Kind kind() const override { return Kind::date; }
  double absolute_time() const { return absolute_time_; }

 private:
  explicit Date(double absolute_time) : absolute_time_(absolute_time) {}
  ~Date() override = default;

  double absolute_time_;
};

}  // namespace platform::cf
