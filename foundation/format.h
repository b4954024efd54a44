// printf-style formatting into strings.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/u8string.h"

// The formatted text; empty when it is empty or formatting fails.
std::string format_str(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_str(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The same as a u8string, validated and normalised as every u8string is: text that is not valid
// UTF-8 raises utf8::invalid_utf8.
korvane::u8string format_u8(const char* format, ...) __attribute__((format(printf, 1, 2)));
korvane::u8string vformat_u8(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
