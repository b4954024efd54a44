/*
 * Builds the environment list for a new program: entries of environ that extra does not name, then
 * extra itself, and the null-ended pointer array over such a list.
 */
#include "platform/environment_entries.h"

extern char** environ;

namespace platform {
namespace {

// For "A=b=c" this is "A"; an entry without '=' is its own name, since find then gives npos.
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || variable_name(x) == variable_name(entry);
    if (!replaced) merged.push_back(std::move(entry));
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

std::vector<char*> string_pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace platform
