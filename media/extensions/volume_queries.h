// Questions about the volume that holds a path.
#pragma once

#include <optional>
#include <string>

namespace KV {

// The name the volume that holds path shows its users (platform/sys/volume_name.h); nothing when
// it is unknown.
std::optional<std::string> volume_name_at_path(const std::string& path);

// True when the volume that holds path can keep files larger than 0xFFFFFFFF bytes; false when
// its largest file is that size or smaller, or when it does not tell.
bool volume_supports_large_files(const std::string& path);

}  // namespace KV
