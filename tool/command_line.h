// The tool's command line: a command word, then options (each with a required value), then the
// non-option arguments. Parsed with the two-pass option parser.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tool/option_parser.h"

// Slot of each option in CommandLine::options.
enum OptionIndex : unsigned {
  kOptionApp = 0,         // --app
  kOptionCloneDest = 1,   // --clonedest
  kOptionDisk = 2,        // --disk
  kOptionMountPoint = 3,  // --mountPoint
  kOptionVersion = 4,     // --version, -v
};

// The option table.
std::span<const option::Descriptor> tool_options();

// ok when the occurrence has a value; otherwise illegal, after printing (when `print_errors`)
// "Option '<name>' requires an argument." on standard error.
option::ArgStatus require_argument(const option::Option& occurrence, bool print_errors);

// What the commands read. Move-only: the occurrences point into each other.
struct CommandLine {
  std::string command;                 // the command word
  std::vector<option::Option> options;  // first occurrence per OptionIndex (empty when not given)
  std::vector<option::Option> buffer;   // every accepted occurrence, in command-line order
  std::vector<std::string> non_options;

  CommandLine() = default;
  CommandLine(CommandLine&&) = default;
  CommandLine& operator=(CommandLine&&) = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The first value given for `index`, or null when the option was not given.
  const char* value(OptionIndex index) const;
};

// Parses argv (argv[1] is the command word, options start at argv[2]) into `line`. False when
// the options are malformed; the option messages have then gone to standard error. Needs argc >= 2.
bool parse_command_line(int argc, const char* const* argv, CommandLine& line);
