/*
 * Formatting runs as one left-to-right walk: literal text is copied out, a directive is parsed
 * into a plain struct, the struct is turned into stream flags, width, fill and precision, and the
 * next argument is then printed through its own callback. That callback leads back here to a
 * format_value overload, which looks at the directive only for the few conversions that flags
 * cannot express. The stream itself carries the state between these steps, including a private
 * mark that says whether text must be escaped. A temporary stream therefore has to be given that
 * state by hand, and the caller's formatting is restored when the walk ends.
 */
#include "foundation/log_format.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string_view>

#include "foundation/escaped_text.h"

namespace KV::log {
namespace {

// The stream word that marks a stream whose text arguments are escaped.
int escape_index() {
  // xalloc reserves a slot number valid for every stream in the process, so it is requested once
  // and kept. The slot reads 0 on a stream that was never marked, which makes unescaped output the
  // default.
  static const int index = std::ios_base::xalloc();
  return index;
}

bool escapes_text(std::ostream& os) { return os.iword(escape_index()) != 0; }

// Puts the stream's formatting back however the formatting is left.
class StreamStateGuard {
 public:
  explicit StreamStateGuard(std::ostream& os)
      : os_(os), width_(os.width()), precision_(os.precision()), flags_(os.flags()), fill_(os.fill()) {}
  ~StreamStateGuard() {
    os_.width(width_);
    os_.precision(precision_);
    os_.flags(flags_);
    os_.fill(fill_);
  }
  StreamStateGuard(const StreamStateGuard&) = delete;
  StreamStateGuard& operator=(const StreamStateGuard&) = delete;

 private:
  std::ostream& os_;
  std::streamsize width_;
  std::streamsize precision_;
  std::ios_base::fmtflags flags_;
  char fill_;
};

// The flags a directive may set, cleared before each one so that nothing leaks from the directive
// before it. Flags outside this set, such as unitbuf, stay as the caller left them.
constexpr std::ios_base::fmtflags kDirectiveFlags =
    std::ios_base::adjustfield | std::ios_base::basefield | std::ios_base::floatfield | std::ios_base::showbase |
    std::ios_base::boolalpha | std::ios_base::showpoint | std::ios_base::showpos | std::ios_base::uppercase;

// Gives NUL for an argument written after the text, where begin == end, so such an argument never
// takes a "%c" or "%p" path.
char conversion_of(const char* begin, const char* end) { return end > begin ? end[-1] : '\0'; }

// Writes the text from `p` up to the next directive ("%%" gives one '%'); returns a pointer to
// that directive's '%', or to the terminating NUL.
const char* write_text(std::ostream& os, const char* p) {
  const char* run = p;
  while (*p != '\0') {
    if (*p == '%') {
      if (p[1] != '%') break;
      // The chunk includes the first '%' and the second is skipped: "a%%b" is written as "a%" and
      // then "b".
      os.write(run, p + 1 - run);
      p += 2;
      run = p;
    } else {
      ++p;
    }
  }
  os.write(run, p - run);
  return p;
}

// A directive as written, before any argument is taken for it.
struct Directive {
  bool left = false;         // '-'
  bool zero_pad = false;     // '0' not overridden by '-'
  bool show_pos = false;     // '+'
  bool space = false;        // ' ' not overridden by '+'
  bool alternate = false;    // '#'
  bool width_given = false;
  bool width_from_arg = false;
  int width = 0;
  bool precision_given = false;
  bool precision_from_arg = false;
  int precision = 6;
  char conversion = '\0';
  const char* end = nullptr;  // just past the conversion letter
};

// Digits past INT_MAX are consumed but no longer accumulated, so `p` still ends just after the
// number. No digits at all gives 0, which is how "%.f" gets precision 0.
int read_digits(const char*& p) {
  long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < INT_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Reads the directive that starts at `percent`. False when the format ends before its
// conversion letter: such a directive is not one.
bool parse_directive(const char* percent, Directive& d) {
  const char* p = percent + 1;
  // Flags may come in any order and may repeat. '-' beats '0' and '+' beats ' ' whichever is read
  // first, which is why both branches of each pair test or clear the other.
  for (;; ++p) {
    if (*p == '#') {
      d.alternate = true;
    } else if (*p == '0') {
      if (!d.left) d.zero_pad = true;
    } else if (*p == '-') {
      d.left = true;
      d.zero_pad = false;
    } else if (*p == ' ') {
      if (!d.show_pos) d.space = true;
    } else if (*p == '+') {
      d.show_pos = true;
      d.space = false;
    } else {
      break;
    }
  }
  if (*p == '*') {
    d.width_given = d.width_from_arg = true;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    d.width_given = true;
    d.width = read_digits(p);
  }
  if (*p == '.') {
    ++p;
    d.precision_given = true;
    if (*p == '*') {
      d.precision_from_arg = true;
      ++p;
    } else if (*p == '-') {
      // A written negative precision is read past and counts as 0, so "%.-3s" prints nothing of
      // its string.
      ++p;
      read_digits(p);
      d.precision = 0;
    } else {
      d.precision = read_digits(p);
    }
  }
  while (*p != '\0' && std::strchr("lhLjzt", *p)) ++p;
  if (*p == '\0') return false;
  // Whatever character stands here becomes the conversion, known or not; an unknown one still
  // takes an argument, printed with the flags set so far.
  d.conversion = *p;
  d.end = p + 1;
  return true;
}

// The fill is reset as well because '0' may already have set it: "%0*d" with -5 and 42 must give
// "42   ", not trailing zeros.
void set_left(std::ostream& os) {
  os.fill(' ');
  os.setf(std::ios_base::left, std::ios_base::adjustfield);
}

// The NUL test is needed because strchr also finds the terminator of its search string.
bool is_integer_conversion(char c) { return c != '\0' && std::strchr("diuoxXp", c); }

// Writes an argument for a directive with the ' ' flag: a positive number gets a space where
// showpos would put its '+'. Only the sign is replaced, not a '+' of an exponent or of a string.
void format_with_space(std::ostream& os, const format_arg& arg, const char* begin, const char* end,
                       int truncation) {
  auto formatted = [&](bool show_pos) {
    std::ostringstream s;
    s.imbue(os.getloc());
    s.flags(show_pos ? os.flags() | std::ios_base::showpos : os.flags());
    s.width(os.width());
    s.precision(os.precision());
    s.fill(os.fill());
    // The escape mark is not part of the flags, so it has to be passed on separately.
    if (escapes_text(os)) escape_text_arguments(s);
    arg.format(s, begin, end, truncation, arg.value);
    return std::move(s).str();
  };
  std::string text = formatted(true);
  const std::string plain = formatted(false);
  // Both texts have the same padding rules, so the first difference is the sign. "% 5d" of 42
  // compares "  +42" with "   42", differs at index 2, and the '+' there becomes a space. Negative
  // numbers and strings come out identical, and nothing is replaced.
  auto diff = std::mismatch(text.begin(), text.end(), plain.begin(), plain.end()).first;
  if (diff != text.end() && *diff == '+') *diff = ' ';
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The padding is already in the text, and write() does not reset the width as an insertion
  // would; left set, it would pad a later argument.
  os.width(0);
}

}  // namespace

void format_message(std::ostream& os, const char* format, const format_args& args) {
  StreamStateGuard guard(os);
  if (format == nullptr) format = "";
  const char* p = format;
  int next = 0;
  // Takes a '*' value from the same cursor as the printed arguments, so the order is width,
  // precision, value: "%*.*f" with 8, 2 and 3.14159 gives "    3.14". Gives 0 once the arguments
  // run out.
  auto take_int = [&]() {
    if (next >= args.count) return 0;
    const format_arg& arg = args.args[next++];
    return arg.to_int(arg.value);
  };

  while (next < args.count) {
    p = write_text(os, p);
    Directive d;
    // An unfinished directive is dropped, not printed: "50%" with the argument 7 gives "507".
    if (*p == '\0' || !parse_directive(p, d)) {
      // No directive left: the arguments follow the text with the formatting last set.
      p += std::strlen(p);
      const format_arg& arg = args.args[next++];
      arg.format(os, p, p, -1, arg.value);
      continue;
    }
    const char* begin = p;
    p = d.end;

    os.width(0);
    os.precision(6);
    os.fill(' ');
    os.unsetf(kDirectiveFlags);
    if (d.alternate) os.setf(std::ios_base::showpoint | std::ios_base::showbase);
    if (d.zero_pad) {
      os.fill('0');
      // Internal adjustment puts the zeros between sign and digits: "%05d" of -42 gives "-0042".
      os.setf(std::ios_base::internal, std::ios_base::adjustfield);
    }
    if (d.left) set_left(os);
    if (d.show_pos) os.setf(std::ios_base::showpos);

    int width = d.width_from_arg ? take_int() : d.width;
    // A negative '*' width means left alignment in a field of its absolute value. INT_MIN has no
    // positive counterpart, so negating it would overflow.
    if (width < 0) {
      set_left(os);
      width = width == INT_MIN ? INT_MAX : -width;
    }
    os.width(width);
    int precision = d.precision_from_arg ? take_int() : d.precision;
    os.precision(precision);

    int truncation = -1;
    // The single-argument setf calls rely on the clearing above: with the float field empty, 'e'
    // and 'f' need no mask, and 'g' gets its style by leaving the field empty.
    switch (d.conversion) {
      case 'd': case 'i': case 'u': os.setf(std::ios_base::dec, std::ios_base::basefield); break;
      case 'o': os.setf(std::ios_base::oct, std::ios_base::basefield); break;
      case 'x': case 'p': os.setf(std::ios_base::hex, std::ios_base::basefield); break;
      case 'X': os.setf(std::ios_base::hex | std::ios_base::uppercase, std::ios_base::basefield | std::ios_base::uppercase); break;
      case 'e': os.setf(std::ios_base::scientific | std::ios_base::dec); break;
      case 'E': os.setf(std::ios_base::scientific | std::ios_base::dec | std::ios_base::uppercase); break;
      case 'f': os.setf(std::ios_base::fixed); break;
      case 'F': os.setf(std::ios_base::fixed | std::ios_base::uppercase); break;
      case 'g': os.setf(std::ios_base::dec); break;
      case 'G': os.setf(std::ios_base::dec | std::ios_base::uppercase); break;
      case 's':
        os.setf(std::ios_base::boolalpha);
        // A negative precision from '*' stays negative here and so means no cut: "%.*s" with -1
        // prints the whole string.
        if (d.precision_given) truncation = precision;
        break;
      default: break;
    }
    if (is_integer_conversion(d.conversion) && d.precision_given && !d.width_given) {
      // The width stands in for the precision, with one more place for a '+': "%+.3d" of 7 gets
      // width 4 and prints "+007".
      os.width(precision + (d.show_pos ? 1 : 0));
      os.fill('0');
      os.setf(std::ios_base::internal, std::ios_base::adjustfield);
    }

    if (next >= args.count) return;  // every argument went to a '*'
    const format_arg& arg = args.args[next++];
    if (d.space) {
      format_with_space(os, arg, begin, p, truncation);
    } else {
      arg.format(os, begin, p, truncation, arg.value);
    }
  }
  // Writes the rest only up to the next directive, which has no argument left: "a %d b %d c" with
  // just 1 gives "a 1 b ".
  write_text(os, p);
}

// The mark stays on the stream; format_message restores the other formatting but leaves this
// alone.
void escape_text_arguments(std::ostream& os) { os.iword(escape_index()) = 1; }

std::string format_escaped(const char* format, const format_args& args) {
  std::ostringstream line;
  escape_text_arguments(line);
  format_message(line, format, args);
  return std::move(line).str();
}

// --- argument types ---

namespace {

// The value printed with default formatting, cut to `count` characters.
template <typename T>
void format_truncated(std::ostream& os, const T& value, int count) {
  // A fresh stream keeps the caller's width, base and flags out of the text. `count` must not be
  // negative, since it is converted to size_t: 12345 cut to 2 gives "12".
  std::ostringstream s;
  s << value;
  const std::string text = std::move(s).str();
  os.write(text.data(), static_cast<std::streamsize>(std::min<size_t>(text.size(), static_cast<size_t>(count))));
}

void format_text(std::ostream& os, std::string_view text, int truncation) {
  if (truncation >= 0) text = text.substr(0, static_cast<size_t>(truncation));
  // Declared outside the branch because `text` may end up viewing it until the output below.
  std::string escaped;
  if (escapes_text(os)) {
    escaped = escaped_text(text);
    text = escaped;
  }
  // A truncated value is never padded.
  if (truncation < 0) {
    os << text;
  } else {
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

template <typename T>
void format_number(std::ostream& os, const char* begin, const char* end, int truncation, T value) {
  // Under "%c" a number is a character code, reduced to its low 8 bits: 65 and 321 both print 'A'.
  // It goes through format_text so that a control character is escaped on a marked stream.
  if (conversion_of(begin, end) == 'c') {
    const char c = static_cast<char>(static_cast<unsigned char>(value));
    format_text(os, std::string_view(&c, 1), -1);
  } else if (truncation >= 0) {
    format_truncated(os, value, truncation);
  } else {
    os << value;
  }
}

}  // namespace

// This and the integer overloads below differ only in type, which the template keeps so that the
// insertion matching the argument's own width and signedness is chosen.
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, bool value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, int value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, unsigned value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, long value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, unsigned long value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, long long value) {
  format_number(os, begin, end, truncation, value);
}
void format_value(std::ostream& os, const char* begin, const char* end, int truncation,
                  unsigned long long value) {
  format_number(os, begin, end, truncation, value);
}
// Kept apart from format_number, so "%c" of a double prints the number and never converts it to a
// character code.
void format_value(std::ostream& os, const char* begin, const char* end, int truncation, double value) {
  if (truncation >= 0) {
    format_truncated(os, value, truncation);
  } else {
    os << value;
  }
}

void format_value(std::ostream& os, const char* begin, const char* end, int truncation, const char* value) {
  // Tested before the null check, so a null pointer prints as an address here and the characters
  // are never read. The cast is needed because inserting a char pointer would print its text.
  if (conversion_of(begin, end) == 'p') {
    os << static_cast<const void*>(value);
    return;
  }
  // The substitute obeys the precision like any string: "%.3s" of null gives "(nu".
  if (value == nullptr) value = "(null)";
  // A truncated string may lack its terminator: never look past the count.
  const std::string_view text = truncation < 0 ? std::string_view(value)
                                                : std::string_view(value, strnlen(value, static_cast<size_t>(truncation)));
  format_text(os, text, truncation);
}

// The directive's letter is not consulted, so even "%p" prints the text. The length comes from the
// string, so embedded NULs do not end it.
void format_value(std::ostream& os, const char* begin, const char* end, int truncation,
                  const std::string& value) {
  format_text(os, value, truncation);
}

}  // namespace KV::log
