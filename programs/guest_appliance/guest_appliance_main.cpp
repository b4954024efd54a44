// guest-appliance: tells how libguestfs runs its appliance on this machine (with KVM, or under the
// emulator where KVM cannot run it), by the decision that the tool's own HFS+ mounts follow, and
// runs programs that start the appliance (guestfish, guestmount) accordingly.
//
//   guest-appliance                          "KVM" or "emulator", then why, on one line
//   guest-appliance --environment            the environment entries for libguestfs, one a line
//   guest-appliance exec PROGRAM [ARG...]    runs PROGRAM (searched on PATH) with those entries
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/guest_appliance.h"

namespace appliance = platform::guest_appliance;

namespace {

int usage() {
  std::fputs("usage: guest-appliance [--environment | exec PROGRAM [ARGUMENT...]]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool describe = args.empty();
  const bool list = args.size() == 1 && args[0] == "--environment";
  const bool run = args.size() >= 2 && args[0] == "exec";
  if (!describe && !list && !run) return usage();

  const appliance::decision decided = appliance::decide();
  const std::vector<std::string> entries = appliance::environment(decided.how);
  if (describe) {
    std::printf("%s (%s%s)\n", appliance::name(decided.how), decided.reason.c_str(),
                decided.remembered ? "; checked earlier in this boot" : "");
  } else if (list) {
    for (const std::string& entry : entries) std::printf("%s\n", entry.c_str());
  } else {
    for (const std::string& entry : entries) {
      const size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "guest-appliance: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return errno == ENOENT ? 127 : 126;
  }
  return 0;
}
