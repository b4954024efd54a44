// Byte counts as short texts for people ("999 bytes", "1.5 GB", "16 EiB") and such texts read
// back into counts. Base 10 steps by 1000 (KB, MB, ...), base 2 by 1024 (KiB, MiB, ...); the
// number is written with the user's separators and at most two fraction digits unless asked
// otherwise, and joined to its unit by a no-break space (U+00A0), so that the two never end up on
// different lines. A value within one unit of the next step moves up to it: 999,999 bytes is
// "1 MB", not "1,000 KB".
//
// Stateless: every call takes its own formatter, so any thread may call any function.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace KV {

// Unit names indexed by the power of the base: bytes, then one name per power up to the ninth.
using ByteUnitTable = std::array<std::string, 10>;

struct ByteUnitTables {
  ByteUnitTable decimal;  // "bytes", "KB", "MB", ... "BB"
  ByteUnitTable binary;   // "bytes", "KiB", "MiB", ... "BiB"
};

// The tables from the localised names of bytes and of the decimal units up to EB (entries 0 to 6);
// the larger decimal units keep their names, the binary table takes the localised "bytes", and
// where bytes are "octets" the binary units become "Kio", "Mio", ... "Bio".
ByteUnitTables make_byte_unit_tables(const std::array<std::string, 7>& localized_decimal_units);

// The process's tables: the unit names through the tool's localisation, made on first use.
const ByteUnitTables& byte_unit_tables();

// The text of `count` in steps of `base` with the names of `units`. The singular "byte"
// (localised) for a count of 1. A base so small that the steps would run past the table stays
// at its last unit.
std::string human_readable_byte_string(uint64_t count, double base, const ByteUnitTable& units,
                                       unsigned max_fraction_digits = 2);

// Base 1000 with the decimal names: the size texts of media and files.
std::string human_readable_string_from_byte_count(uint64_t count, unsigned max_fraction_digits = 2);
// Base 1024 with the binary names.
std::string binary_human_readable_string_from_byte_count(uint64_t count);
// Base 1024 with the decimal names.
std::string si_binary_human_readable_string_from_byte_count(uint64_t count);

// The count scaled by steps of 1000 (or 1024), moved up to the next step when within one unit of
// it: 1500 is 1.5, 999,999 is 1. human_value_scale is the number of steps, as a double.
double human_value(uint64_t count);
double alternate_human_value(uint64_t count);
double human_value_scale(uint64_t count);
// The count divided by 1000 to `power` when the power is 1 or more, else human_value.
double human_value_using_scale(uint64_t count, double power);
// The unit name of human_value's step (decimal), of alternate_human_value's step (binary).
const std::string& human_readable_label(uint64_t count);
const std::string& alternate_human_readable_label(uint64_t count);

// Reads a size typed by a person: a decimal number in the user's notation (an exponent allowed),
// optionally one unit letter K, M, G, T, P or E and a suffix (a suffix beginning with I means
// steps of 1024: "KiB", "GIB"; else 1000: "KB", "ko", "M"), case-insensitive, white space around
// and between. Without a unit the number must be whole. True with the count (truncated to whole
// bytes) when the text is one and the count is below 2^64; false with `value` 0 otherwise.
// "1.5 GB", "2 KiB", "42" and "1E3" are read; "1.5", "1 KB extra", "-3 MB", "2 KMB" are not.
bool get_byte_value_from_string(std::string_view text, uint64_t& value);

}  // namespace KV
