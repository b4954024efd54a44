// Times as GNU stat prints them with %.9X, %.9Y, %.9Z or %.9W ("seconds.nanoseconds"), in the
// microseconds that the code under test keeps.
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

inline int64_t stat_time_microseconds(const std::string& seconds_dot_nanoseconds) {
  size_t dot = seconds_dot_nanoseconds.find('.');
  return std::stoll(seconds_dot_nanoseconds.substr(0, dot)) * 1000000 +
         std::stoll(seconds_dot_nanoseconds.substr(dot + 1)) / 1000;
}

}  // namespace qmtest
