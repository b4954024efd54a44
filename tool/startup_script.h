// The installer start-up script of the recovery system ("etc/rc.install"): a command that starts
// the application and then restarts the machine is put in front of the script's wait for the
// installer, so that the recovery system runs the application instead.
#pragma once

#include <optional>
#include <string>

// Why a script cannot be patched; the number is the one of the reason in the step log
// ("script error <n>").
enum class ScriptError {
  none = 0,
  empty = 1,           // no script, or an empty one
  no_wait_loop = 2,    // no "while [ ! -f /var/run/installer"
  too_few_lines = 3,   // fewer than four newlines in front of it
  unquotable_name = 4, // a name that holds a newline
};

// The lines that start the application: the path "/Applications/<bundle>/Contents/MacOS/<executable>"
// in double quotes, the language arguments, then "/sbin/reboot" and an empty line. The shell runs
// the script as root, so the characters that keep a meaning inside double quotes ($ ` " \) are
// escaped and the path is taken literally whatever the names hold; ordinary names come out
// unchanged. Nothing for a name that holds a newline, which cannot stay inside one line.
std::optional<std::string> startup_command(const std::string& bundle_name, const std::string& executable_name,
                                           const std::string& language_arguments);

// Where the start-up command goes: in front of the fourth newline before the first occurrence of
// "while [ ! -f /var/run/installer", so that the command directly follows the content of the
// fourth line before the matched one. The position is set only when the answer is none.
ScriptError find_startup_insertion(const std::string& script, size_t& position);
