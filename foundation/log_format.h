// printf-style message formatting onto an output stream. Each directive is mapped onto the
// stream's formatting state and every argument is printed through its own stream insertion,
// so a directive that does not match its argument's type prints the argument as what it is
// instead of reading memory it should not ("%d" of a string prints the string).
//
// Where this differs from C: the precision of an integer conversion is honoured only without a
// width, as a zero-filled field of that many characters sign included ("%.3d" of -7 is "-07";
// "%5.3d" of 7 is "    7"); a truncated string ("%.2s") is never padded; "%u" of a negative int
// prints it signed; length modifiers are ignored. A null character string prints "(null)".
// Argument-count mismatches are not errors: a directive without an argument ends the message,
// and arguments left over after the text are written after it, run together.
//
// A stream marked with `escape_text_arguments` gets its text arguments (character strings,
// std::strings, "%c" characters) escaped (foundation/escaped_text.h), the format's own text as it
// is: the form for a line whose values must not break it.
#pragma once

#include <iosfwd>
#include <string>

namespace KV::log {

// Prints one argument for the directive [begin, end) (end is just past its conversion letter;
// begin == end for an argument written after the text). `truncation` is the precision of a
// "%.Ns" directive, -1 when there is none.
using format_callback = void (*)(std::ostream& os, const char* begin, const char* end, int truncation,
                                 const void* value);
// The argument as an int, for a '*' width or precision (0 for non-numbers).
using to_int_callback = int (*)(const void* value);

// One argument of a call: borrowed from the caller's stack, valid for the call only.
struct format_arg {
  const void* value = nullptr;
  format_callback format = nullptr;
  to_int_callback to_int = nullptr;
};

struct format_args {
  const format_arg* args = nullptr;
  int count = 0;
};

// The supported argument types (narrower integers and float promote to these). A bool prints
// as "true" or "false" under "%s", as 1 or 0 otherwise.
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, bool value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, int value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, unsigned value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, long value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, unsigned long value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, long long value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation,
                  unsigned long long value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, double value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, const char* value);
void format_value(std::ostream& os, const char* begin, const char* end, int truncation,
                  const std::string& value);

inline int format_to_int(bool value) { return value; }
inline int format_to_int(int value) { return value; }
inline int format_to_int(unsigned value) { return static_cast<int>(value); }
inline int format_to_int(long value) { return static_cast<int>(value); }
inline int format_to_int(unsigned long value) { return static_cast<int>(value); }
inline int format_to_int(long long value) { return static_cast<int>(value); }
inline int format_to_int(unsigned long long value) { return static_cast<int>(value); }
inline int format_to_int(double) { return 0; }
inline int format_to_int(const char*) { return 0; }
inline int format_to_int(const std::string&) { return 0; }

// The record of one argument; `value` must outlive the record.
template <typename T>
format_arg make_format_arg(const T& value) {
  return {&value,
          [](std::ostream& os, const char* begin, const char* end, int truncation, const void* v) {
            format_value(os, begin, end, truncation, *static_cast<const T*>(v));
          },
          [](const void* v) { return format_to_int(*static_cast<const T*>(v)); }};
}

// Writes `format` with `args` to `os`. The stream's width, precision, flags and fill are the
// same afterwards as before, also when an exception leaves the call.
void format_message(std::ostream& os, const char* format, const format_args& args);

// From now on, text arguments formatted onto `os` are escaped. A precision cuts the value before
// it is escaped; a width pads the escaped text.
void escape_text_arguments(std::ostream& os);

// `format` filled with `args`, text arguments escaped: one line's worth of text.
std::string format_escaped(const char* format, const format_args& args);

template <typename... Args>
std::string format_escaped(const char* format, const Args&... args) {
  const format_arg list[sizeof...(Args) + 1] = {make_format_arg(args)..., format_arg{}};
  return format_escaped(format, format_args{list, static_cast<int>(sizeof...(Args))});
}

}  // namespace KV::log
