// The start limit of a guest mount's server as a setting: unset is the default, a whole number
// of seconds from 1 to a day is taken, anything else is refused (and the default applies).
#include "platform/volumes/guestmount_start_limit.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace volumes = platform::volumes;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(GuestmountStartLimit, TakesWholeSecondsWithinADayAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<milliseconds> limit;
  };
  const Case cases[] = {
      {nullptr, volumes::default_guestmount_start_limit},
      {"1", 1s},
      {"20", 20s},
      {"600", 600s},
      {"86400", 86400s},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"86401", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"20s", std::nullopt},
      {" 20", std::nullopt},
      {"20 ", std::nullopt},
      {"2.5", std::nullopt},
      {"+20", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text ? std::string("\"") + c.text + "\"" : "unset";
    EXPECT_EQ(volumes::parse_guestmount_start_limit(c.text), c.limit) << shown;
  }
}

TEST(GuestmountStartLimit, TheProcessTakesTheVariableOrTheDefault) {
  const char* name = volumes::guestmount_start_limit_variable;
  ASSERT_EQ(setenv(name, "42", 1), 0);
  EXPECT_EQ(volumes::guestmount_start_limit(), 42s);
  ASSERT_EQ(setenv(name, "forever", 1), 0);
  EXPECT_EQ(volumes::guestmount_start_limit(), volumes::default_guestmount_start_limit);
  ASSERT_EQ(unsetenv(name), 0);
  EXPECT_EQ(volumes::guestmount_start_limit(), volumes::default_guestmount_start_limit);
}

}  // namespace
