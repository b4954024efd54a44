// A value (a name, a label, a path, another program's output, a system's error text) made fit to
// stand inside one line that a program reads line by line: no byte of it can end the line, move
// the cursor or begin a line of its own, and a person can still tell which value was meant.
//
// Kept as they are: printable ASCII and valid multi-byte UTF-8. Escaped: a line feed as "\n", a
// carriage return as "\r", a tab as "\t", a backslash as "\\", and every other byte below 0x20,
// 0x7f and each byte of invalid UTF-8 (overlong forms, surrogates, code points past U+10FFFF, lone
// continuation bytes, cut-off sequences) as "\xHH" in lower-case hexadecimal. No two values give
// the same text.
#pragma once

#include <string>
#include <string_view>

namespace KV {

std::string escaped_text(std::string_view value);

// Whether escaped_text would change `value`.
bool needs_escaping(std::string_view value);

}  // namespace KV
