#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "media/extensions/appcast_date.h"
#include "media/extensions/calendar_extensions.h"
#include "tests/support/python.h"

namespace KV {
namespace {

// The process's time zone while it lives, then the one before.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Calendar, DayBoundariesInTheLocalZone) {
  struct Case {
    const char* zone;
    double moment;
    double start;          // of its local day
    double next_midnight;  // start of the next local day
  } cases[] = {
      // 2024-06-11 10:30 UTC
      {"UTC", 1718101800, 1718064000, 1718150400},
      // 2024-03-31 12:00 UTC in Paris: the day begins at +01:00 and the next at +02:00
      {"Europe/Paris", 1711886400, 1711839600, 1711922400},
      // 2018-11-04 in Sao Paulo: clocks went from 00:00 to 01:00, so the day begins at 01:00 -02:00
      {"America/Sao_Paulo", 1541340000, 1541300400, 1541383200},
      // a moment exactly at midnight belongs to the day it starts
      {"UTC", 1718064000, 1718064000, 1718150400},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(start_of_day(platform::Date{c.moment}).seconds_since_1970, c.start) << c.zone << " " << c.moment;
    EXPECT_EQ(midnight_after(platform::Date{c.moment}).seconds_since_1970, c.next_midnight) << c.zone << " " << c.moment;
  }
  TimeZone utc("UTC");
  const double now = static_cast<double>(std::time(nullptr));
  const double tomorrow = midnight().seconds_since_1970;
  EXPECT_GT(tomorrow, now);
  EXPECT_LE(tomorrow - now, 86400);
  EXPECT_EQ(static_cast<long long>(tomorrow) % 86400, 0);
}

// Python's RFC 822 date parser is the oracle for the dates that parse.
TEST(AppcastDate, ReadsRfc822Dates) {
  const std::string valid[] = {
      "Wed, 09 Oct 2013 14:30:00 +0200",
      "wed, 9 oct 2013 14:30:00 GMT",
      "Tue, 29 Feb 2000 00:00:00 +0000",
      "Sun, 31 Dec 1969 23:59:59 -0530",
      "Mon, 01 Jan 2024 08:00:00 UTC",
  };
  std::vector<std::string> records(std::begin(valid), std::end(valid));
  const std::vector<std::string> expected = qmtest::python_lines(
      "import email.utils, sys\n"
      "for line in sys.stdin: print(int(email.utils.parsedate_to_datetime(line.strip()).timestamp()))\n",
      records);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::optional<platform::Date> date = date_from_appcast_string(records[i]);
    ASSERT_TRUE(date) << records[i];
    EXPECT_EQ(std::to_string(static_cast<long long>(date->seconds_since_1970)), expected[i]) << records[i];
  }
  EXPECT_EQ(date_from_appcast_string("Wed, 09 Oct 2013 14:30:00 +02:00")->seconds_since_1970,
            date_from_appcast_string(valid[0])->seconds_since_1970);

  for (const char* refused : {"Thu, 29 Feb 2001 00:00:00 +0000", "09 Oct 2013 14:30:00 +0000",
                              "Wed, 09 Oct 2013 14:30 +0000", "Wed, 09 Oct 2013 14:30:00", "Wed, 09 Foo 2013 14:30:00 GMT",
                              "Wed, 32 Oct 2013 14:30:00 GMT", "Wed, 09 Oct 2013 24:00:00 GMT", "", "garbage"}) {
    EXPECT_FALSE(date_from_appcast_string(refused)) << refused;
  }
}

}  // namespace
}  // namespace KV
