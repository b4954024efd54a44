// Runs a program (an oracle such as 7zz or sgdisk, or a built program of ours) and collects
// its standard output and standard error apart, with its exit status.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qmtest {

struct CommandResult {
  int status = -1;       // exit status; 128 + signal number when killed; -1 when it did not start
  std::string out;       // standard output
  std::string err;       // standard error
};

struct CommandOptions {
  std::string input;                  // written to the child's standard input, then closed
  std::optional<unsigned> uid;        // run as this user (with `gid`), dropping root
  std::optional<unsigned> gid;
  std::vector<std::string> env;       // extra NAME=value entries
};

// argv[0] is looked up on PATH.
CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options = {});
// `/bin/sh -c script`.
CommandResult sh(const std::string& script, const CommandOptions& options = {});

// Runs the built tool (bin_dir()/quillmore) with `arguments` after the program name.
CommandResult run_quillmore(const std::vector<std::string>& arguments, const CommandOptions& options = {});

// Runs a command that must succeed; fails the current test (and returns its output) when not.
std::string check_output(const std::vector<std::string>& argv);
// The same, without the trailing newlines (for one-line answers such as a path).
std::string check_output_trimmed(const std::vector<std::string>& argv);

// The lines of a program's output, for comparisons that do not depend on order.
std::multiset<std::string> line_set(const std::string& text);

// The uid and gid of an unprivileged account ("nobody") for tests that must not run as root.
unsigned nobody_uid();
unsigned nobody_gid();

}  // namespace qmtest
