/*
 * Parses what follows the command word in two passes over the same arguments: the first finds how
 * large the occurrence arrays must be, the second fills them. The option table gives every option
 * the same check, require_argument.
 */
#include "tool/command_line.h"

#include <cstdio>
#include <string>

namespace {

const option::Descriptor kToolOptions[] = {
    {kOptionApp, "", "app", require_argument},
    {kOptionCloneDest, "", "clonedest", require_argument},
    {kOptionDisk, "", "disk", require_argument},
    {kOptionMountPoint, "", "mountPoint", require_argument},
    {kOptionVersion, "v", "version", require_argument},
};

}  // namespace

std::span<const option::Descriptor> tool_options() { return kToolOptions; }

option::ArgStatus require_argument(const option::Option& occurrence, bool print_errors) {
  if (occurrence.arg != nullptr) return option::ArgStatus::ok;
  if (print_errors) {
    const std::string line =
        "Option '" + std::string(occurrence.name, static_cast<size_t>(occurrence.namelen)) + "' requires an argument.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return option::ArgStatus::illegal;
}

// The bound check covers a CommandLine that was never parsed, whose options are still empty.
const char* CommandLine::value(OptionIndex index) const {
  return index < options.size() && options[index] ? options[index].arg : nullptr;
}

bool parse_command_line(int argc, const char* const* argv, CommandLine& line) {
  // A reused line keeps nothing of an earlier parse.
  line = CommandLine();
  line.command = argv[1];
  const int numargs = argc - 2;
  const char* const* args = argv + 2;
  option::Stats stats(tool_options(), numargs, args);
  line.options.resize(stats.options_max);
  line.buffer.resize(stats.buffer_max);
  option::Parser parser(tool_options(), numargs, args, line.options, line.buffer);
  if (parser.error()) return false;
  // The first pass gave only an upper bound. Shrinking a vector does not move its elements, so
  // links between occurrences stay valid.
  line.buffer.resize(static_cast<size_t>(parser.optionsCount()));
  line.non_options.assign(parser.nonOptions(), parser.nonOptions() + parser.nonOptionsCount());
  return true;
}
