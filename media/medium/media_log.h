// The media framework's diagnostic records: facility 101, event 0, a level from 0 to 7 and a
// printf-style format whose "%@" arguments are objects that describe themselves (a medium). They
// go to the process's buffered record logger; the tool installs none, so they cost nothing there.
//
// And its console messages, KVLogError and KVLogWarning: formatted as the platform formats its
// strings ("%@" takes an object that describes itself, as in the records), then written with
// KV::log::write as one "%s" argument. The formatting happens before the level test, as the
// platform's own string is made before it is handed to the logger.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "foundation/buffered_logger.h"
#include "foundation/log.h"
#include "foundation/log_record.h"

inline constexpr int16_t KVMediaLogFacility = 101;

template <typename... Args>
void KVMediaLog(uint8_t level, const char* format, const Args&... args) {
  KV::log::log_record(KVMediaLogFacility, 0, level, format, args...);
}

namespace KVMediaLogDetail {

// An argument as the console formatter takes it: an object by its description, anything else as
// it is.
template <typename T>
decltype(auto) consoleArgument(const T& value) {
  if constexpr (KV::log::described_object<T> || KV::log::is_described_pointer<T>::value) {
    return KV::log::object_text(value);
  } else {
    return (value);
  }
}

template <typename... Args>
std::string formatted(const char* format, const Args&... args) {
  const KV::log::format_arg list[sizeof...(Args) + 1] = {KV::log::make_format_arg(args)..., KV::log::format_arg{}};
  std::ostringstream text;
  KV::log::format_message(text, format, KV::log::format_args{list, static_cast<int>(sizeof...(Args))});
  return std::move(text).str();
}

template <typename... Args>
void write(int level, const char* format, const Args&... args) {
  if (format == nullptr) return;  // the platform makes no string of a missing format
  // The descriptions live until the message has been formatted.
  const std::string text = [&](const auto&... held) { return formatted(format, held...); }(consoleArgument(args)...);
  KV::log::write(level, "%s", text);
}

}  // namespace KVMediaLogDetail

// An error for the console (level 1), for what must be seen even where no record logger is
// installed (the tool installs none).
template <typename... Args>
void KVLogError(const char* format, const Args&... args) {
  KVMediaLogDetail::write(1, format, args...);
}

// A warning for the console (level 2).
template <typename... Args>
void KVLogWarning(const char* format, const Args&... args) {
  KVMediaLogDetail::write(2, format, args...);
}
