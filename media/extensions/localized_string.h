// Texts that users see pass through the string table of the framework's bundle. This system
// ships no translations, so every text is its own English key; the call sites still mark which
// texts would be translated and which stand as they are.
#pragma once

#include <string>
#include <string_view>

inline std::string KVMediaLocalizedString(std::string_view key) { return std::string(key); }
