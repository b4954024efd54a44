// Where the step log of the main chain lives: the folder "logs" on the drive's application
// volume, made and reached from the volume's root with no link followed, and the log opened in
// that folder's descriptor. The drive is anyone's to write, and the log's rotation renames and
// removes files with root's rights: a link in the folder's place, there from the start or put
// there while the run goes on, must lead none of that elsewhere, not even to files of the
// volume's own choosing.
#pragma once

#include <string>

#include "foundation/error.h"
#include "platform/unique_descriptor.h"
#include "tool/auto_options.h"
#include "tool/step_log.h"

// Makes the folder `relative` below the folder `root` (a descriptor), with the folders on the
// way that are missing (mode 0777), and opens it into `folder` (O_PATH). Each name is looked up
// in the folder reached before it, so no later change of a path can move the result. 0, or the
// errno of the failure: ELOOP when a name on the way is a symbolic link (none is followed),
// EACCES when it is something else than a folder, EINVAL for a path without components.
int make_log_folder(int root, const std::string& relative, platform::UniqueDescriptor& folder);

// Opens the step log "prepare.log" in "logs" on `source_volume`, or in the options' log
// directory when one is given (made as that folder is, from "/" or, when relative, from the
// working folder), and installs it in `context` (closing an older one). False with error 1100 or
// 1101 after printing why.
bool open_step_log(LogContext* context, const AutoOptions& options, const std::string& source_volume,
                   KV::ErrorSlot error);
