// The commands that inject the application into a mounted recovery volume.
#pragma once

#include "tool/commands.h"

// "inject": exactly one non-option, the mount point of the recovery volume, and the option "app",
// the application bundle to inject; patches the start-up script (inject mode 0). Prints nothing
// on success; a missing input prints its "ERROR" line.
bool run_inject(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);

// "inject_app_into_utilities": the option "mountPoint"; replaces the Utilities button list with a
// button for the application at "<mount point>/Applications/Ondavia.app". Prints nothing on
// success; a missing input prints its "ERROR" line.
bool run_inject_app_into_utilities(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error);
