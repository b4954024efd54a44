// The recovery volume's icon: the application's own icon as ".VolumeIcon.icns" at the volume's
// root, with the custom-icon flag set in the root folder's file-manager information.
#pragma once

#include "foundation/error.h"
#include "foundation/u8string.h"
#include "tool/step_log.h"

// Copies the icon that the Info.plist of the application bundle at `app_path` names
// ("CFBundleIconFileTidegate", else "CFBundleIconFile"; ".icns" added when the name lacks it) to
// ".VolumeIcon.icns" in `mount_point` and sets the custom-icon flag there. The icon is looked
// for in the bundle's "Contents/Resources" and never outside the bundle: a name that climbs out
// of it or a symbolic link on the way counts as no icon file. Runs in the scope
// "copy_icons"; false with error 9 in the slot when there is no usable icon or it cannot be
// written. A flag that cannot be set is only logged.
bool copy_icons(LogContext* context, const korvane::u8string& mount_point, const korvane::u8string& app_path,
                KV::ErrorSlot error);
