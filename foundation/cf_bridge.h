// Platform strings and errors turned into the library's own types. Each call borrows its
// argument; nothing here keeps a reference.
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/u8string.h"
#include "platform/cf/string.h"

namespace KV {

// A malloc'ed NUL-terminated copy of the text in `encoding`, which the caller frees; null for a
// null string or one that cannot be converted.
char* cfstring_copy_cstring(const platform::cf::String* string, platform::cf::Encoding encoding);

// The UTF-8 text of a string (not null); empty when it cannot be converted.
std::string cfstring_to_string(const platform::cf::String* string);
korvane::u8string cfstring_to_u8string(const platform::cf::String* string);

// The UTF-8 text; empty for a null string. A string that cannot be converted raises
// std::runtime_error "CFStringGetCString failed".
korvane::u8string cfstring_to_u8string_strict(const platform::cf::String* string);

}  // namespace KV
