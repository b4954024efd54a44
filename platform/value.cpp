/*
 * Turns property-list bytes into a tree of values and back, and reads, compares and describes such
 * trees. Parsing runs from the size and nesting checks through libplist's node tree to from_plist,
 * which copies what it reads, so the library's tree can be freed at once; writing goes the
 * opposite way through to_plist. Data, arrays and dictionaries sit behind shared pointers to
 * const, and their accessors answer pointers into them. A missing key answers a shared null value,
 * so lookups can be chained.
 */
#include "platform/value.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/property_list_nesting.h"

namespace platform {

namespace {

const Value& null_value() {
  // Never destroyed: values are read on threads that run until the process ends.
  static const Value& null = *new const Value;
  return null;
}

// Seconds between 1970 and 2001, the epoch of property-list dates.
constexpr double seconds_1970_to_2001 = 978307200.0;

// Copies the node and everything below it, calling itself once per level of nesting; the node
// stays the caller's to free. A node type without a case here becomes a null value, which keeps
// its place in an array.
Value from_plist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return Value(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return Value(v);
    }
    case PLIST_STRING: {
      // The library hands out its own allocation for a text, as it does for data and dictionary
      // keys, so each is freed here once copied.
      char* text = nullptr;
      plist_get_string_val(node, &text);
      Value v(std::string(text ? text : ""));
      std::free(text);
      return v;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      // Without bytes both ends of the range are null, whatever the length says, and the data is
      // empty.
      Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
      std::free(bytes);
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{seconds_1970_to_2001 + sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
      Array array;
      uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) array.push_back(from_plist(plist_array_get_item(node, i)));
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // The iteration has no count: a null item marks its end. The iterator is a plain allocation
      // that free releases.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (item == nullptr) {
          std::free(key);
          break;
        }
        if (key != nullptr) dictionary.insert_or_assign(std::string(key), from_plist(item));
        std::free(key);
      }
      std::free(it);
      return Value(std::move(dictionary));
    }
    default:
      return Value();
  }
}

// Null for a null value (property lists have no null; containers leave it out).
plist_t to_plist(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::boolean:
      return plist_new_bool(*value.as_bool());
    case Value::Type::integer: {
      int64_t v = *value.as_int();
      // Negative integers are stored with their 64 bits; the library writes them as signed.
      return plist_new_uint(static_cast<uint64_t>(v));
    }
    case Value::Type::real:
      return plist_new_real(*value.as_double());
    case Value::Type::string:
      return plist_new_string(value.as_string()->c_str());
    case Value::Type::data: {
      const Data& d = *value.as_data();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::date: {
      double s = value.as_date()->seconds_since_1970 - seconds_1970_to_2001;
      // Rounding down keeps the microseconds from going negative for dates before 2001: 1.25
      // seconds before the epoch gives -1.25, stored as -2 seconds and 750000 microseconds.
      double whole = std::floor(s);
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((s - whole) * 1e6));
    }
    case Value::Type::array: {
      plist_t array = plist_new_array();
      // Nulls are skipped, so later items move up: an array of 1, null, 2 is written as two items.
      for (const Value& item : *value.as_array())
        if (plist_t p = to_plist(item)) plist_array_append_item(array, p);
      return array;
    }
    case Value::Type::dictionary: {
      plist_t dictionary = plist_new_dict();
      for (const auto& [key, item] : *value.as_dictionary())
        if (plist_t p = to_plist(item)) plist_dict_set_item(dictionary, key.c_str(), p);
      return dictionary;
    }
  }
  return nullptr;
}

// Appends a text for people, not for parsing: quotes inside strings are not escaped and reals keep
// six significant digits. A dictionary whose key a holds an array of 1 and true reads {a = (1,
// true); }.
void describe_into(const Value& value, std::string& out) {
  char buffer[64];
  switch (value.type()) {
    case Value::Type::null:
      out += "null";
      break;
    case Value::Type::boolean:
      out += *value.as_bool() ? "true" : "false";
      break;
    case Value::Type::integer:
      out += std::to_string(*value.as_int());
      break;
    case Value::Type::real:
      std::snprintf(buffer, sizeof buffer, "%g", *value.as_double());
      out += buffer;
      break;
    case Value::Type::string:
      out += '"' + *value.as_string() + '"';
      break;
    case Value::Type::data:
      out += '<';
      for (uint8_t b : *value.as_data()) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
      }
      out += '>';
      break;
    case Value::Type::date:
      // A huge date can need more digits than the buffer holds; snprintf then cuts the text and
      // still ends it with a NUL.
      std::snprintf(buffer, sizeof buffer, "@%.6f", value.as_date()->seconds_since_1970);
      out += buffer;
      break;
    case Value::Type::array: {
      out += '(';
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        describe_into(item, out);
      }
      out += ')';
      break;
    }
    case Value::Type::dictionary:
      out += '{';
      for (const auto& [key, item] : *value.as_dictionary()) {
        out += key + " = ";
        describe_into(item, out);
        out += "; ";
      }
      out += '}';
      break;
  }
}

}  // namespace

// Numbers convert as in C: zero is false and anything else true, NaN included. Strings and the
// other types answer nothing, even for a text such as "true".
std::optional<bool> Value::as_bool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  if (auto i = std::get_if<int64_t>(&v_)) return *i != 0;
  if (auto d = std::get_if<double>(&v_)) return *d != 0;
  return std::nullopt;
}

std::optional<int64_t> Value::as_int() const {
  if (auto i = std::get_if<int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // A cast of a double outside the 64-bit range is undefined, so such values answer nothing. The
    // upper bound is 2^63, itself one too many; the lower is -2^63, which still fits. Fractions
    // are dropped towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(*d) || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// The pointer leads into the shared block, not to a copy, so it must not outlive the last value
// that holds the block. The same goes for as_array and as_dictionary.
const Data* Value::as_data() const {
  auto p = std::get_if<std::shared_ptr<const Data>>(&v_);
  return p ? p->get() : nullptr;
}

std::optional<Date> Value::as_date() const {
  if (auto d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

const Array* Value::as_array() const {
  auto p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Dictionary* Value::as_dictionary() const {
  auto p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
  return p ? p->get() : nullptr;
}

// A key that is absent and a value that is no dictionary both give the shared null, so a chain
// such as v["a"]["b"] needs no check in between. A reference to a found entry lasts only as long
// as its dictionary.
const Value& Value::operator[](std::string_view key) const {
  const Dictionary* d = as_dictionary();
  if (d == nullptr) return null_value();
  const Value* v = find(*d, key);
  return v ? *v : null_value();
}

bool Value::operator==(const Value& other) const {
  if (is_number() && other.is_number()) {
    // Two integers are compared as integers because a double cannot tell all of them apart:
    // 9007199254740993 would equal 9007199254740992. A mixed pair is compared as doubles, so 1
    // equals 1.0.
    if (is_integer() && other.is_integer()) return *as_int() == *other.as_int();
    return *as_double() == *other.as_double();
  }
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return *as_bool() == *other.as_bool();
    case Type::string:
      return *as_string() == *other.as_string();
    case Type::data:
      return *as_data() == *other.as_data();
    case Type::date:
      return *as_date() == *other.as_date();
    case Type::array:
      return *as_array() == *other.as_array();
    case Type::dictionary:
      return *as_dictionary() == *other.as_dictionary();
    default:
      return false;
  }
}

// Nothing is inserted for a missing key; the pointer leads to the entry inside the dictionary.
const Value* find(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

std::optional<Value> parse_property_list(std::string_view bytes, size_t max_size, size_t max_nesting) {
  // The last limit is the library's: it takes the length as 32 bits, and the cast below would cut
  // a larger one. Exactly max_size bytes are still accepted.
  if (bytes.empty() || bytes.size() > max_size || bytes.size() > UINT32_MAX) return std::nullopt;
  // This has to come before the parse: from_plist uses stack for each level, so the depth must be
  // bounded before any tree is built.
  if (!property_list_nesting_within(bytes, max_nesting)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  Value value = from_plist(root);
  plist_free(root);
  return value;
}

std::string to_xml_property_list(const Value& value) {
  plist_t root = to_plist(value);
  // A null value has no node, so it gives an empty text instead of an empty property list.
  if (root == nullptr) return {};
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text(xml ? xml : "", xml ? length : 0);
  std::free(xml);
  plist_free(root);
  return text;
}

std::string describe(const Value& value) {
  std::string out;
  describe_into(value, out);
  return out;
}

}  // namespace platform
