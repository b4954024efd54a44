// A small XML property-list tree for fixture builders: made in code, changed freely by tests
// (keys dropped, values of the wrong kind, raw XML such as broken base64), then written out in
// the layout that the platform's own writer uses (tab indents, base64 wrapped under <data>).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

class PlistNode {
 public:
  enum class Kind { dict, array, string, data, integer, raw };

  static PlistNode dict();
  static PlistNode array();
  static PlistNode string(std::string text);
  static PlistNode data(std::string bytes);
  static PlistNode integer(int64_t value);
  // Written out verbatim in place of a value: "<data>@@@</data>", "<true/>", a bare text...
  static PlistNode raw(std::string xml);

  Kind kind() const { return kind_; }
  // The text of a string, the bytes of a data value, the digits of an integer, the raw XML.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

  // Dictionaries keep their entries in insertion order, as written out.
  // The value under `key`, or nullptr (also when this is not a dictionary).
  PlistNode* find(const std::string& key);
  // Replaces the value under `key`, or appends the entry.
  PlistNode& set(const std::string& key, PlistNode value);
  // Removes the entry under `key`; false when there was none.
  bool erase(const std::string& key);
  std::vector<std::pair<std::string, PlistNode>>& entries() { return entries_; }
  const std::vector<std::pair<std::string, PlistNode>>& entries() const { return entries_; }

  // Arrays.
  PlistNode& push(PlistNode value);
  std::vector<PlistNode>& items() { return items_; }
  const std::vector<PlistNode>& items() const { return items_; }

 private:
  explicit PlistNode(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<std::pair<std::string, PlistNode>> entries_;
  std::vector<PlistNode> items_;
};

// The complete document: XML declaration, doctype, <plist version="1.0"> around `root`.
std::string write_plist_xml(const PlistNode& root);

// Standard base64 with padding, on one line.
std::string base64_encode(const std::string& bytes);

}  // namespace qmtest
