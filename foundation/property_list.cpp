/*
 * Parses an XML property list with tinyxml2 and turns its elements into a tree of boost::any
 * holders, each wrapped in a PropertyList. The constructor finds the root; convertValue picks the
 * conversion by tag name, and the dictionary and array conversions call convert for their
 * children, which leads back to it. Faults travel as exceptions up to the constructor, whose
 * handler empties the whole value, so no partly filled tree gets out. The accessors go by the
 * exact type that the conversion stored.
 */
#include "foundation/property_list.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <tinyxml2.h>

#include "foundation/base64.h"

namespace KV {

// Converts elements to values. Every fault throws; the constructor turns any exception into the
// empty value. Recursion follows the XML's nesting, which tinyxml2 caps
// (TINYXML2_MAX_ELEMENT_DEPTH) before conversion starts.
class PropertyListParser {
 public:
  static PropertyList convert(const tinyxml2::XMLElement& element);

 private:
  // The value of the element's first child node when that is a text node; null otherwise.
  static const char* text(const tinyxml2::XMLElement& element);
  static boost::any convertValue(const tinyxml2::XMLElement& element);
  static boost::any convertDictionary(const tinyxml2::XMLElement& element);
  static boost::any convertArray(const tinyxml2::XMLElement& element);
  static boost::any convertData(const tinyxml2::XMLElement& element);
};

namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

bool named(const tinyxml2::XMLElement& element, const char* name) {
  return std::strcmp(element.Name(), name) == 0;
}

}  // namespace

const char* PropertyListParser::text(const tinyxml2::XMLElement& element) {
  const tinyxml2::XMLNode* first = element.FirstChild();
  // The characters belong to the tinyxml2 document and go with it, so the callers copy or decode
  // them at once.
  return first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
}

PropertyList PropertyListParser::convert(const tinyxml2::XMLElement& element) {
  return PropertyList(convertValue(element));
}

boost::any PropertyListParser::convertValue(const tinyxml2::XMLElement& element) {
  if (named(element, "dict")) return convertDictionary(element);
  if (named(element, "array")) return convertArray(element);
  if (named(element, "data")) return convertData(element);
  if (named(element, "date")) {
    const char* t = text(element);
    // A date is held as std::string, not as korvane::u8string, so is_string is false for it and
    // the two kinds stay apart.
    return std::make_shared<std::string>(t ? t : "");
  }
  if (named(element, "string")) {
    const char* t = text(element);
    // The u8string constructor throws on bytes that are not UTF-8, which empties the whole
    // document's value, not just this string.
    return std::make_shared<korvane::u8string>(t ? korvane::u8string(t) : korvane::u8string());
  }
  if (named(element, "true") || named(element, "false")) {
    if (element.FirstChild() != nullptr) fail("PropertyList: bool element must be empty");
    return named(element, "true");
  }
  if (named(element, "integer")) {
    const char* t = text(element);
    if (t == nullptr) fail("PropertyList: empty integer element not allowed");
    // The cast fixes the held type to int64_t, which a reader of value() must name exactly in
    // any_cast. stoll throws when the text has no leading number or the number is out of range.
    return static_cast<int64_t>(std::stoll(t));
  }
  if (named(element, "real")) {
    const char* t = text(element);
    if (t == nullptr) fail("PropertyList: empty real element not allowed");
    return std::stod(t);
  }
  fail(std::string("PropertyList: Unknown node: ") + element.Name());
}

boost::any PropertyListParser::convertDictionary(const tinyxml2::XMLElement& element) {
  auto dictionary = std::make_shared<PropertyList::Dictionary>();
  for (const tinyxml2::XMLElement* key = element.FirstChildElement(); key != nullptr;) {
    if (!named(*key, "key")) fail(std::string("Invalid dictionary object element: ") + key->Name());
    const char* t = text(*key);
    korvane::u8string name = t ? korvane::u8string(t) : korvane::u8string();
    // Keys and values alternate as sibling elements. With two key elements in a row the second is
    // taken as the first one's value, and convertValue refuses it as an unknown node.
    const tinyxml2::XMLElement* value = key->NextSiblingElement();
    if (value == nullptr) fail("No object element for key: " + name.str());
    (*dictionary)[name] = convert(*value);  // a later duplicate replaces the earlier value
    key = value->NextSiblingElement();
  }
  return dictionary;
}

boost::any PropertyListParser::convertArray(const tinyxml2::XMLElement& element) {
  auto array = std::make_shared<PropertyList::Array>();
  for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    array->push_back(convert(*child));
  }
  return array;
}

boost::any PropertyListParser::convertData(const tinyxml2::XMLElement& element) {
  auto buffer = std::make_shared<Buffer>();
  if (const char* t = text(element)) {
    if (!base64_decode(t, std::strlen(t), buffer->storage)) fail("PropertyList: Invalid base 64 data");
  }
  buffer->storage.shrink_to_fit();
  buffer->size = buffer->storage.size();
  return buffer;
}

PropertyList::PropertyList(const void* bytes, size_t length) {
  try {
    if (bytes == nullptr || length == 0) fail("PropertyList invalid data");
    // PRESERVE_WHITESPACE keeps blanks and line breaks within text as written; the first argument
    // has entities decoded to their characters.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(static_cast<const char*>(bytes), length) != tinyxml2::XML_SUCCESS) {
      fail("PropertyList: Invalid XML");
    }
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) fail("PropertyList: No root element");
    // Only the first element inside plist is converted. A root of another name, such as a bare
    // dict, is itself the value. A plist without elements leaves value_ empty.
    if (named(*root, "plist")) {
      root = root->FirstChildElement();
      if (root == nullptr) return;
    }
    *this = PropertyListParser::convert(*root);
  } catch (...) {
    value_ = boost::any();
  }
}

// An empty any reports typeid(void), so it fails each of these tests.
bool PropertyList::is_dictionary() const { return value_.type() == typeid(std::shared_ptr<Dictionary>); }

bool PropertyList::is_array() const { return value_.type() == typeid(std::shared_ptr<Array>); }

bool PropertyList::is_data() const { return value_.type() == typeid(std::shared_ptr<Buffer>); }

bool PropertyList::is_string() const { return value_.type() == typeid(std::shared_ptr<korvane::u8string>); }

std::shared_ptr<PropertyList::Dictionary> PropertyList::dictionary() const {
  return boost::any_cast<std::shared_ptr<Dictionary>>(value_);
}

std::shared_ptr<PropertyList::Array> PropertyList::array() const {
  return boost::any_cast<std::shared_ptr<Array>>(value_);
}

std::shared_ptr<Buffer> PropertyList::data() const { return boost::any_cast<std::shared_ptr<Buffer>>(value_); }

std::shared_ptr<korvane::u8string> PropertyList::string() const {
  return boost::any_cast<std::shared_ptr<korvane::u8string>>(value_);
}

PropertyList PropertyList::operator[](const std::string& key) const {
  // Answering with the empty value lets lookups be chained: once a step finds nothing, the
  // following ones are empty as well.
  if (!is_dictionary()) return PropertyList();
  try {
    const auto& entries = *dictionary();
    // The key is normalised like the stored names, so a name given as e and U+0301 finds an entry
    // stored as U+00E9.
    auto found = entries.find(korvane::u8string(key));
    return found != entries.end() ? found->second : PropertyList();
  } catch (...) {
    return PropertyList();
  }
}

}  // namespace KV
