/*
 * Tells tests about their surroundings: the folders are fixed when the program is compiled, while
 * root rights, programs on PATH and CI are looked up afresh at each call, so a changed variable
 * counts at once.
 */
#include "tests/support/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace qmtest {

std::string fixture_dir() { return QUILLMORE_FIXTURE_DIR; }
std::string bin_dir() { return QUILLMORE_BIN_DIR; }
std::string source_dir() { return QUILLMORE_SOURCE_DIR; }
std::string tool_resource_dir() { return bin_dir() + "/quillmore.resources"; }

bool running_as_root() { return geteuid() == 0; }

std::string program_need(const std::string& name) { return "the program " + name; }

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries are passed over, not taken as the current folder as a shell would.
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  const std::string value = ci;
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace qmtest
