// Injection of the application into a mounted copy of the recovery system: room is made on the
// volume, the application bundle is copied into its "Applications" folder with the graphics
// framework it needs, the recovery system is made to start it (through the installer start-up
// script or the Utilities button list), and the volume gets the application's labels and icon.
#pragma once

#include <string>

#include "foundation/error.h"
#include "tool/step_log.h"

// Injects the application bundle at `app_path` into the recovery volume mounted at
// `mount_point`. Inject mode 0 removes "Safari.app" and patches "etc/rc.install"; mode 1 replaces
// the Utilities button list with a button for the copied application; other modes do neither.
// Runs in the scope "inject"; true when every step succeeded, else false with error 9 in the
// slot (mode 1 leaves the Utilities list's own error, 12). Steps already done stay done.
// Every file on the volume is reached from its root (tool/volume_files.h); a step that cannot read
// or write one logs the path inside the volume and the system's text. `app_path` is the caller's
// and trusted, unless `app_volume` names the mount point of the drive's volume on which the
// bundle was found: it is then reached from that volume's root as well.
bool inject_app(LogContext* context, const std::string& mount_point, const std::string& app_path, int inject_mode,
                KV::ErrorSlot error, const std::string& app_volume = std::string());
