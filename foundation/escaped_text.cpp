#include "foundation/escaped_text.h"

#include <utf8.h>

namespace KV {
namespace {

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// Text that is valid UTF-8: only its ASCII control bytes and backslashes change.
void append_valid(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string escaped_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p != end) {
    const char* const invalid = utf8::find_invalid(p, end);
    append_valid(out, std::string_view(p, static_cast<size_t>(invalid - p)));
    if (invalid == end) break;
    // One byte at a time: the next one may begin a valid sequence again.
    append_hex_escape(out, static_cast<unsigned char>(*invalid));
    p = invalid + 1;
  }
  return out;
}

// Every escape is longer than what it stands for.
bool needs_escaping(std::string_view value) { return escaped_text(value).size() != value.size(); }

}  // namespace KV
