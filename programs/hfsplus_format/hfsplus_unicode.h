// Names as an HFS+ catalog holds them: UTF-16 in the decomposed form the format requires, and
// the case-insensitive order of catalog keys (the format's "FastUnicodeCompare" rule with its
// lower-case table). The table is derived from the Unicode 2.1 character data the format was
// defined with; tests/support/hfs_unicode_test.cpp derives it again from ICU and compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hfsplus {

// The unit that a case-insensitive comparison sees for `unit`: its lower-case form, 0 for an
// ignorable formatting character, 0xFFFF for U+0000 (so that NUL sorts last, not ignored).
uint16_t fold_case(uint16_t unit);

// Orders two names the way an HFS+ (not HFSX) catalog does: <0, 0 or >0.
int compare_names(std::u16string_view a, std::u16string_view b);
// Orders two names by their raw code units (HFSX with binary comparison).
int compare_names_binary(std::u16string_view a, std::u16string_view b);

// Converts UTF-8 to the decomposed UTF-16 that HFS+ stores. `posix_name` swaps ':' for '/',
// as a POSIX path component is stored. False on malformed UTF-8.
bool to_hfs_name(std::string_view utf8, std::u16string& out, bool posix_name = false);
// The UTF-8 form of a stored name, for messages and listings (no recomposition; '/' becomes
// ':' when `posix_name`). Unpaired surrogates become U+FFFD.
std::string from_hfs_name(std::u16string_view name, bool posix_name = false);

}  // namespace hfsplus
