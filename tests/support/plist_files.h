// Property-list files made and read by Python's plistlib, an oracle that shares nothing with the
// code under test. Values travel as JSON text.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

enum class PlistFormat { xml, binary };

// Writes the JSON value `json` as a property list at `path`; fails the test on error.
void write_plist(const std::string& path, const std::string& json, PlistFormat format);

// What plistlib finds in a file: its format ("xml", "binary", or "unreadable" when plistlib
// cannot read it, "missing" when there is no file) and its value as JSON with sorted keys, the
// separators "," and ":" and text as it stands (no \u escapes).
struct PlistContent {
  std::string format;
  std::string json;
};
std::vector<PlistContent> read_plists(const std::vector<std::string>& paths);
PlistContent read_plist(const std::string& path);

// A JSON value in the form of PlistContent::json.
std::string canonical_json(const std::string& json);

// `text` as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace qmtest
