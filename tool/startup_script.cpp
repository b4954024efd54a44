/*
 * Builds the shell text that launches an application and finds the offset in a script where it can
 * be inserted. The two steps share no state, and neither changes the script.
 */
#include "tool/startup_script.h"

#include <string_view>

namespace {

constexpr std::string_view wait_for_installer = "while [ ! -f /var/run/installer";
constexpr int newlines_back = 4;

// Text that the shell reads literally between double quotes.
std::optional<std::string> double_quoted_text(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\n') return std::nullopt;
    if (c == '$' || c == '`' || c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace

std::optional<std::string> startup_command(const std::string& bundle_name, const std::string& executable_name,
                                           const std::string& language_arguments) {
  auto bundle = double_quoted_text(bundle_name);
  auto executable = double_quoted_text(executable_name);
  if (!bundle || !executable) return std::nullopt;
  return "\"/Applications/" + *bundle + "/Contents/MacOS/" + *executable + "\"" + language_arguments +
         "\n/sbin/reboot\n\n";
}

ScriptError find_startup_insertion(const std::string& script, size_t& position) {
  if (script.empty()) return ScriptError::empty;
  size_t match = script.find(wait_for_installer);
  if (match == std::string::npos) return ScriptError::no_wait_loop;
  size_t at = match;
  // With newlines at 1, 3, 5 and 7 and the match at 8, the loop visits 7, 5, 3 and 1, and 1 is the
  // answer.
  for (int found = 0; found < newlines_back; ++found) {
    // At offset 0 the subtraction below would wrap around, and rfind would start again from the
    // script's end.
    if (at == 0) return ScriptError::too_few_lines;
    at = script.rfind('\n', at - 1);
    if (at == std::string::npos) return ScriptError::too_few_lines;
  }
  position = at;
  return ScriptError::none;
}
