// KV::PropertyList: one value of an XML property list, parsed from its bytes into a tree of
// typed values: dictionary, array, data, date text, string, bool, integer, real, or the empty
// value. Parsing never throws; a document with any fault at all gives the empty value. Binary
// property lists are not read. Copies share the containers and buffers of the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/any.hpp>

#include "foundation/buffer.h"
#include "foundation/u8string.h"

namespace KV {

class PropertyList {
 public:
  using Dictionary = std::unordered_map<korvane::u8string, PropertyList>;
  using Array = std::vector<PropertyList>;

  // The empty value.
  PropertyList() = default;
  // Parses `length` bytes of XML; the root value, or the empty value for null bytes, a length
  // of 0, XML that does not parse, and any element that does not convert.
  PropertyList(const void* bytes, size_t length);

  bool empty() const { return value_.empty(); }
  // True when the value holds that kind; false for the empty value.
  bool is_dictionary() const;
  bool is_array() const;
  bool is_data() const;
  bool is_string() const;

  // The held container, buffer or string; any other kind (the empty value included) raises
  // boost::bad_any_cast.
  std::shared_ptr<Dictionary> dictionary() const;
  std::shared_ptr<Array> array() const;
  std::shared_ptr<Buffer> data() const;
  std::shared_ptr<korvane::u8string> string() const;

  // The value under `key` in a dictionary; the empty value when this is not a dictionary, the
  // key is absent or the key is not valid UTF-8.
  PropertyList operator[](const std::string& key) const;

  // The holder itself: a shared pointer to Dictionary, Array, Buffer, std::string (a date's
  // text as written) or korvane::u8string; a bool, int64_t or double; or nothing.
  const boost::any& value() const { return value_; }

 private:
  explicit PropertyList(boost::any value) : value_(std::move(value)) {}
  friend class PropertyListParser;

  boost::any value_;
};

}  // namespace KV
