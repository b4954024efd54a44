/*
 * Makes and reads property lists by running short Python scripts, with JSON text as the form of
 * the values on the C++ side. Writing turns JSON into file bytes through a cache held for the life
 * of the process; reading turns files back into a format word and JSON. canonical_json prints with
 * the same settings as the reader, so the two results can be compared as strings.
 */
#include "tests/support/plist_files.h"

#include <cstdio>
#include <map>
#include <utility>

#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string quoted = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as control characters and pass through
  // unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

void write_plist(const std::string& path, const std::string& json, PlistFormat format) {
  // Tests write the same few lists over and over; Python makes each one once.
  static std::map<std::pair<std::string, PlistFormat>, std::string> made;
  auto key = std::make_pair(json, format);
  auto found = made.find(key);
  if (found == made.end()) {
    // The first input line names the format and the rest is the JSON, which may itself contain
    // newlines. The result comes back as hex because a binary list is not text. Dictionary keys
    // keep the order of the JSON.
    std::string hex = trimmed(python(R"(
import json, plistlib, sys
fmt, value = sys.stdin.read().split("\n", 1)
print(plistlib.dumps(json.loads(value), fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML,
                     sort_keys=False).hex())
)",
                                     std::string(format == PlistFormat::binary ? "binary" : "xml") + "\n" + json));
    std::string bytes;
    // Two digits make one byte: "6270" gives "bp".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    found = made.emplace(key, bytes).first;
  }
  write_file(path, found->second);
}

std::vector<PlistContent> read_plists(const std::vector<std::string>& paths) {
  std::vector<PlistContent> contents;
  // One Python run serves the whole list and prints one line per path, in order. JSON escapes
  // control characters, so neither a newline nor the 0x1f separator can occur inside a value. A
  // value that JSON cannot hold, such as data or a date, is reported as "unreadable", and so is a
  // dangling symbolic link, which lexists counts as present.
  for (const std::string& line : python_lines(R"(
import json, os, plistlib, sys
for path in sys.stdin.read().splitlines():
    if not os.path.lexists(path):
        print("missing\x1f")
        continue
    try:
        with open(path, "rb") as f:
            data = f.read()
        value = plistlib.loads(data)
        fmt = "binary" if data.startswith(b"bplist00") else "xml"
        print(fmt + "\x1f" + json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
    except Exception:
        print("unreadable\x1f")
)",
                                              paths)) {
    size_t separator = line.find('\x1f');
    contents.push_back({line.substr(0, separator), separator == std::string::npos ? "" : line.substr(separator + 1)});
  }
  return contents;
}

PlistContent read_plist(const std::string& path) { return read_plists({path}).at(0); }

std::string canonical_json(const std::string& json) {
  // For example, {"b": 1, "a": 2} becomes {"a":2,"b":1}.
  return trimmed(python(R"(
import json, sys
print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)",
                        json));
}

}  // namespace qmtest
