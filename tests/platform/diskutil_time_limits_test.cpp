// The time limit of each diskutil verb outlasts the longest wait inside it, so that a verb that
// gives up by itself (a guest server that did not come up, a FUSE server that did not end)
// reports its own error before its caller ends it; the mount's follows the start limit's setting.
#include "platform/volumes/diskutil_time_limits.h"

#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/guest_appliance.h"
#include "platform/volumes/guestmount_start_limit.h"

namespace {

namespace volumes = platform::volumes;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(DiskutilTimeLimits, EachVerbOutlastsItsLongestInnerWait) {
  struct Case {
    const char* verb;
    const char* start_limit;  // QUILLMORE_GUESTMOUNT_START_LIMIT; null: unset
    milliseconds inner_wait;
  };
  const milliseconds appliance_check = platform::guest_appliance::check_places{}.time_limit;
  const Case cases[] = {
      {"mount", nullptr, volumes::default_guestmount_start_limit + appliance_check},
      {"mount", "20", 20s + appliance_check},
      {"mount", "86400", 86400s + appliance_check},
      {"unmount", nullptr, volumes::server_end_limit},
      {"partitionDisk", nullptr, 2 * volumes::server_end_limit},
  };
  const char* variable = volumes::guestmount_start_limit_variable;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " with the start limit " + (c.start_limit ? c.start_limit : "unset"));
    if (c.start_limit) {
      ASSERT_EQ(setenv(variable, c.start_limit, 1), 0);
    } else {
      ASSERT_EQ(unsetenv(variable), 0);
    }
    EXPECT_GT(volumes::diskutil_time_limit(c.verb), c.inner_wait);
  }
  unsetenv(variable);
}

}  // namespace
