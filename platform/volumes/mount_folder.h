// The folder that a volume is mounted on when its user names none: a new folder in the media
// folder, named after the volume's label. The label comes from the medium, so it is made into one
// harmless path component first; the folder is made by us, and a name already in use gets a
// number ("Data", "Data 1", "Data 2", ...) instead of a place shared with something else.
#pragma once

#include <string>

#include "platform/volumes/volume_error.h"

namespace platform::volumes {

// A single path component for `label`: "/" and control characters become "_", the text is cut
// to a length that leaves room for a number, and an empty name, "." or ".." becomes "Untitled".
std::string folder_name_for_label(const std::string& label);

// Creates a new, empty folder (mode 0755) in `parent` (made first when missing) named after
// `label`; `folder` receives its path. False with the errno of the failure.
bool create_mount_folder(const std::string& parent, const std::string& label, std::string& folder,
                         volume_error& error);

}  // namespace platform::volumes
