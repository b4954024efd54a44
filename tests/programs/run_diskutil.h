// Runs the built diskutil from where the tool finds it, with the arguments after its name.
#pragma once

#include <string>
#include <vector>

#include "platform/bundle.h"
#include "tests/support/command.h"

namespace qmtest {

inline CommandResult run_diskutil(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {platform::bundle::program_path("diskutil")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

}  // namespace qmtest
