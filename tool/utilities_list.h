// The button list of the recovery system's Utilities application ("Utilities.plist"): replaced
// by a single button that starts the injected application; the previous list is kept beside it
// as "Utilities Copy.plist".
#pragma once

#include <string>

#include "foundation/error.h"
#include "tool/step_log.h"

// Makes the Utilities application of the recovery volume mounted at `mount_point` show one
// button that starts the application bundle at `app_path`, a path inside that volume that
// begins with the text of `mount_point`. Keeps every other top-level key of the list. False on
// failure, with error 12 in the slot; when the new list cannot be written, the previous list is
// put back in its place.
bool inject_app_into_utilities(LogContext* context, const std::string& mount_point, const std::string& app_path,
                               KV::ErrorSlot error);
