/*
 * Runs guestfish through guest-appliance and cuts its output into sections. A script that echoes
 * marker lines can do several checks in one start, and guestfish_section then picks out the lines
 * of each.
 */
#include "tests/support/guestfs.h"

#include <glob.h>

#include <sstream>

#include "tests/support/environment.h"

namespace qmtest {

bool have_guestfs() {
  if (!have_program("guestfish")) return false;
  glob_t g;
  // The match count is read before globfree releases the list.
  bool kernel = glob("/boot/vmlinuz-*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return kernel;
}

CommandResult run_guestfish(const std::vector<std::string>& images, const std::string& script) {
  // The appliance runs as the volume operations run it: under the emulator where KVM cannot.
  std::vector<std::string> argv = {bin_dir() + "/guest-appliance", "exec", "guestfish", "--no-progress-bars", "--rw",
                                   "--format=raw"};
  for (const auto& image : images) {
    argv.push_back("-a");
    argv.push_back(image);
  }
  CommandOptions options;
  options.input = "run\n" + script + "\n";
  return run(argv, options);
}

std::vector<std::string> guestfish_section(const std::string& out, const std::string& begin_marker) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // The begin marker is tested before the "==" stop, so a marker that itself starts with "=="
    // opens its section, and a repeat of it continues the section.
    if (line == begin_marker) {
      inside = true;
      continue;
    }
    if (inside && line.rfind("==", 0) == 0) break;
    if (inside) lines.push_back(line);
  }
  return lines;
}

}  // namespace qmtest
