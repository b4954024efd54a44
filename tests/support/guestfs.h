// Runs guestfish (libguestfs, direct backend, with KVM only where guest-appliance finds that it
// runs the appliance) against image files: one appliance start per call, so batch every check of
// a test into one script. The appliance's kernel has the file-system drivers that the host kernel
// lacks (HFS+). Starting it takes about 20 s under the emulator.
#pragma once

#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/environment.h"

namespace qmtest {


// True when guestfish and a kernel for its appliance are installed.
bool have_guestfs();

// Starts the appliance with `images` as /dev/sda, /dev/sdb, ... (read-write, raw), runs `script` (guestfish commands, one per line; "run" is
// issued first) and returns guestfish's exit status and output. A command prefixed with "-"
// may fail without ending the script; `echo` lines help to split the output.
CommandResult run_guestfish(const std::vector<std::string>& images, const std::string& script);

// The lines of `out` between the line `begin_marker` and the next line starting with "=="
// (or the end), for outputs laid out with "echo == name" markers.
std::vector<std::string> guestfish_section(const std::string& out, const std::string& begin_marker);

}  // namespace qmtest

#define QM_REQUIRE_GUESTFS() QM_REQUIRE(::qmtest::have_guestfs(), "guestfish and a kernel in /boot for its appliance")
