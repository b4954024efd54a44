#include "media/extensions/byte_count_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/error.h"
#include "media/extensions/character_set.h"
#include "platform/number_formatter.h"

namespace KV {
namespace {

constexpr double two_to_the_64 = 18446744073709551616.0;

struct Scaled {
  double value;
  size_t steps;
};

// Divides while the value is above the base, then moves a value within one unit of the base up
// to the next step; never more than `max_steps` steps.
Scaled scale(uint64_t count, double base, size_t max_steps) {
  Scaled s{static_cast<double>(count), 0};
  while (base < s.value && s.steps < max_steps) {
    s.value /= base;
    ++s.steps;
  }
  if (base - s.value < 1 && s.steps < max_steps) {
    s.value = std::ceil(s.value) / base;
    ++s.steps;
  }
  return s;
}

constexpr size_t unlimited = static_cast<size_t>(-1);

}  // namespace

ByteUnitTables make_byte_unit_tables(const std::array<std::string, 7>& localized_decimal_units) {
  ByteUnitTables tables{
      {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"},
      {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"},
  };
  for (size_t i = 0; i < localized_decimal_units.size(); ++i) tables.decimal[i] = localized_decimal_units[i];
  tables.binary[0] = tables.decimal[0];
  if (tables.binary[0] == "octets") {
    tables.binary = {tables.binary[0], "Kio", "Mio", "Gio", "Tio", "Pio", "Eio", "Zio", "Yio", "Bio"};
  }
  return tables;
}

const ByteUnitTables& byte_unit_tables() {
  // Never destroyed: the framework's threads read it until the process ends.
  static const ByteUnitTables& tables = *new const ByteUnitTables([] {
    std::array<std::string, 7> names{"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    for (std::string& name : names) name = localize(name.c_str()).str();
    return make_byte_unit_tables(names);
  }());
  return tables;
}

std::string human_readable_byte_string(uint64_t count, double base, const ByteUnitTable& units,
                                       unsigned max_fraction_digits) {
  const Scaled s = scale(count, base, units.size() - 1);
  platform::NumberFormatter formatter;
  formatter.set_maximum_fraction_digits(max_fraction_digits);
  const std::string unit = count == 1 ? localize("byte").str() : units[s.steps];
  return formatter.string_from(s.value) + "\u00A0" + unit;
}

std::string human_readable_string_from_byte_count(uint64_t count, unsigned max_fraction_digits) {
  return human_readable_byte_string(count, 1000, byte_unit_tables().decimal, max_fraction_digits);
}

std::string binary_human_readable_string_from_byte_count(uint64_t count) {
  return human_readable_byte_string(count, 1024, byte_unit_tables().binary);
}

std::string si_binary_human_readable_string_from_byte_count(uint64_t count) {
  return human_readable_byte_string(count, 1024, byte_unit_tables().decimal);
}

double human_value(uint64_t count) { return scale(count, 1000, unlimited).value; }

double alternate_human_value(uint64_t count) { return scale(count, 1024, unlimited).value; }

double human_value_scale(uint64_t count) { return static_cast<double>(scale(count, 1000, unlimited).steps); }

double human_value_using_scale(uint64_t count, double power) {
  if (power >= 1) return static_cast<double>(count) / std::pow(1000.0, power);
  return human_value(count);
}

const std::string& human_readable_label(uint64_t count) {
  return byte_unit_tables().decimal[scale(count, 1000, unlimited).steps];
}

const std::string& alternate_human_readable_label(uint64_t count) {
  return byte_unit_tables().binary[scale(count, 1024, unlimited).steps];
}

namespace {

// Reads the text left to right; positions are byte offsets into UTF-8.
class Scanner {
 public:
  explicit Scanner(std::string text) : text_(std::move(text)) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_whitespace() {
    const CharacterSet space = CharacterSet::whitespace_and_newlines();
    while (!at_end()) {
      const Utf8Character c = next_character(text_, pos_);
      if (!space.contains(c.code_point)) return;
      pos_ += c.length;
    }
  }

  // A decimal number: an optional sign, digits with one decimal separator, and an exponent
  // ("E" with optional sign and at least one digit). False when there are no digits. `plain` is
  // the number as "[-]digits[.digits][E[sign]digits]".
  bool number(const std::string& decimal_separator, double& out, std::string& plain) {
    plain.clear();
    size_t p = pos_;
    if (p < text_.size() && text_[p] == '-') plain += text_[p];
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    size_t digits = 0;
    auto take_digits = [&] {
      while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
        plain += text_[p++];
        ++digits;
      }
    };
    take_digits();
    if (text_.compare(p, decimal_separator.size(), decimal_separator) == 0) {
      size_t before = digits;
      size_t q = p + decimal_separator.size();
      if (q < text_.size() && text_[q] >= '0' && text_[q] <= '9') {
        plain += '.';
        p = q;
        take_digits();
      } else if (before > 0) {
        p = q;  // "5." is five
      }
    }
    if (digits == 0) return false;
    if (p < text_.size() && text_[p] == 'E') {
      size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      if (q < text_.size() && text_[q] >= '0' && text_[q] <= '9') {
        plain += text_.substr(p, q - p);
        p = q;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') plain += text_[p++];
      }
    }
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), out);
    // A number too large for a double is no count either.
    if (error != std::errc() || end != plain.data() + plain.size()) return false;
    pos_ = p;
    return true;
  }

  // The run of characters from `letters` at the position.
  std::string run_of(const char* letters) {
    const size_t start = pos_;
    while (!at_end() && std::strchr(letters, text_[pos_]) != nullptr) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

bool get_byte_value_from_string(std::string_view text, uint64_t& value) {
  value = 0;
  // Only ASCII letters mean anything here, so the uppercase form is taken of those alone.
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Scanner scanner(std::move(upper));
  scanner.skip_whitespace();
  double number = 0;
  std::string plain;
  if (!scanner.number(platform::current_number_symbols().decimal_separator, number, plain)) return false;
  if (number < 0 || std::isinf(number) || std::isnan(number)) return false;
  scanner.skip_whitespace();

  if (scanner.at_end()) {
    // Whole numbers in digits alone are read exactly: through a double, counts above 2^53 would
    // come back as a neighbouring value, and 2^64 - 1 not at all.
    if (plain.find_first_not_of("0123456789") == std::string::npos) {
      uint64_t exact = 0;
      const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), exact);
      if (error != std::errc() || end != plain.data() + plain.size()) return false;
      value = exact;
      return true;
    }
    if (number != std::floor(number) || number >= two_to_the_64) return false;
    value = static_cast<uint64_t>(number);
    return true;
  }
  const std::string unit = scanner.run_of("KMGTPE");
  if (unit.empty()) return false;
  const std::string suffix = scanner.run_of("IBO");
  const double base = !suffix.empty() && suffix[0] == 'I' ? 1024 : 1000;
  scanner.skip_whitespace();
  if (!scanner.at_end() || unit.size() != 1) return false;
  const int power = static_cast<int>(std::strchr("KMGTPE", unit[0]) - "KMGTPE") + 1;
  const double product = number * std::pow(base, power);
  if (std::isinf(product) || product >= two_to_the_64) return false;
  value = static_cast<uint64_t>(product);
  return true;
}

}  // namespace KV
