/*
 * Makes dates on the heap that hold the given seconds unchanged.
 */
#include "platform/cf/date.h"

namespace platform::cf {

Date* Date::create(double absolute_time) { return new Date(absolute_time); }

}  // namespace platform::cf
