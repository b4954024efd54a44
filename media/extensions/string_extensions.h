// String helpers of the media framework over UTF-8 std::string text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/extensions/character_set.h"

namespace KV {

// -1, 0 or 1 as `a` sorts before, with or after `b`: letters compared after Unicode case folding,
// runs of ASCII digits by their value ("disk2" before "disk10"); texts that differ only there
// (case, leading zeros) are ordered by their characters, so that only equal texts compare 0.
int case_insensitive_numeric_compare(std::string_view a, std::string_view b);

// The leading decimal number of the text as strtoull reads it in base 10 (white space and a sign
// first; a minus negates modulo 2^64; too large gives 2^64 - 1); 0 when there is none.
uint64_t unsigned_long_long_value(const std::string& text);

// The text without any character of `set`.
std::string string_by_removing_characters_in_set(std::string_view text, const CharacterSet& set);

// The text with every run of characters of `set` that follows some kept text replaced by one
// `replacement` (a run at the end too); a run at the very start is dropped.
// ("a  b " with spaces and "_" gives "a_b_"; " a" gives "a".)
std::string string_by_replacing_characters_in_set(std::string_view text, const CharacterSet& set,
                                                  std::string_view replacement);

// The text without leading and trailing white space and newlines.
std::string string_by_trimming_whitespace(std::string_view text);

// Removes leading and trailing white space (not newlines) in place.
void trim_whitespace(std::string& text);

// The bytes by which the system's file calls know the path `text` (its UTF-8 form; this system
// neither composes nor decomposes names), in a string that the caller owns for as long as it
// needs. Nothing when the text names no file: it holds a NUL, which would end the name early and
// so name another file, or it is no valid UTF-8.
std::optional<std::string> safe_file_system_representation(std::string_view text);

}  // namespace KV
