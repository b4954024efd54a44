// Property values as the platform's registries, descriptions and property lists hand them out: a
// tree of null, booleans, integers, reals, strings, data, dates, arrays and dictionaries. The
// media framework keeps a medium's registry properties, its volume description and a probe's
// answer in this one type, so that one set of accessors reads them all. Values are immutable
// once built; copies share their containers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class Value;
using Array = std::vector<Value>;
// Keys in byte order, so that a dictionary prints and compares the same way every time.
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<uint8_t>;

// Seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double seconds_since_1970 = 0;
  bool operator==(const Date&) const = default;
};

class Value {
 public:
  enum class Type { null, boolean, integer, real, string, data, date, array, dictionary };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(static_cast<int64_t>(v)) {}  // stored as the same 64 bits
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::make_shared<const Data>(std::move(d))) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
  Value(Dictionary d) : v_(std::make_shared<const Dictionary>(std::move(d))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_integer() const { return type() == Type::integer; }
  bool is_real() const { return type() == Type::real; }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_string() const { return type() == Type::string; }
  bool is_data() const { return type() == Type::data; }
  bool is_date() const { return type() == Type::date; }
  bool is_array() const { return type() == Type::array; }
  bool is_dictionary() const { return type() == Type::dictionary; }

  // The held value when it is of that type; nothing (or null) otherwise. Numbers convert between
  // integer and real as the platform's number objects do (a real is cut towards zero); a boolean
  // also reads as the integer 0 or 1, and a number as a boolean (non-zero is true).
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_int() const;
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Data* as_data() const;
  std::optional<Date> as_date() const;
  const Array* as_array() const;
  const Dictionary* as_dictionary() const;

  // Shorthands with a fallback for a missing value or another type.
  bool bool_or(bool fallback) const { return as_bool().value_or(fallback); }
  int64_t int_or(int64_t fallback) const { return as_int().value_or(fallback); }
  std::string string_or(std::string fallback) const { return as_string() ? *as_string() : fallback; }

  // The value under key in a dictionary; the null value when this is no dictionary or the key is
  // absent. Chains read nested values: v["a"]["b"].
  const Value& operator[](std::string_view key) const;

  // Deep equality, as the platform's isEqual: (an integer and a real of the same value are equal).
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Data>, Date,
               std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>>
      v_;
};

// The value under key, or null when the dictionary lacks it.
const Value* find(const Dictionary& dictionary, std::string_view key);

// Property lists: XML or binary ("bplist00") bytes parsed into a value; nothing when the bytes
// are no property list, exceed max_size, or nest deeper than max_nesting (checked before the
// parser, which recurses per level, sees them).
inline constexpr size_t default_max_property_list_size = 8 << 20;
inline constexpr size_t default_max_property_list_nesting = 128;
std::optional<Value> parse_property_list(std::string_view bytes,
                                         size_t max_size = default_max_property_list_size,
                                         size_t max_nesting = default_max_property_list_nesting);

// The value as an XML property list (a null value, which property lists cannot hold, is left out
// of containers and gives an empty document alone).
std::string to_xml_property_list(const Value& value);

// A short one-line rendering for logs and test failures: {key = value; ...}, (a, b), <hex>.
std::string describe(const Value& value);

}  // namespace platform
