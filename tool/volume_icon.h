// The recovery volume's icon: the application's own icon as ".VolumeIcon.icns" at the volume's
// root, with the custom-icon flag set in the root folder's file-manager information.
#pragma once

#include "foundation/error.h"
#include "tool/step_log.h"
#include "tool/volume_files.h"

// Copies the icon that the Info.plist of the application bundle open as `bundle` names
// ("CFBundleIconFileTidegate", else "CFBundleIconFile"; ".icns" added when the name lacks it) to
// ".VolumeIcon.icns" on `volume` (into it, under the icon's name, when that is a folder) and sets
// the custom-icon flag on the volume's root. The Info.plist and the icon are looked for inside the
// bundle and never outside it: a name that climbs out of it, a symbolic link on the way, or
// anything but a regular file counts as no such file. Runs in the scope "copy_icons"; false with
// error 9 in the slot when there is no usable icon or it cannot be written. A flag that cannot be
// set is only logged.
bool copy_icons(LogContext* context, const Volume& volume, int bundle, KV::ErrorSlot error);
