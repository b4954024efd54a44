// Packages: folders that the file manager shows and handles as one file.
#pragma once

#include <string_view>
#include <system_error>

namespace platform::sys {

// True when the extension (without the dot, any letter case) is one of the bundle extensions
// that make a folder a package: app, bundle, framework, plugin, kext, ...
bool is_package_extension(std::string_view extension);

// True when path (not following a final link) is a folder with a package extension. False with
// ec set when it cannot be examined.
bool is_package(const char* path, std::error_code& ec);

}  // namespace platform::sys
