// Which applications are installed and which one opens a file: the original platform keeps a
// registry of application bundles for this. Linux desktops have no such registry that a program
// run as root can rely on, so every question is answered "no application found".
#pragma once

#include <string>
#include <vector>

namespace platform::launch_services {

// The application folders registered under `bundle_identifier`; none here, with *error (when
// given) set to ENOENT.
std::vector<std::string> application_paths_for_bundle_identifier(const std::string& bundle_identifier, int* error);

// The application that opens `path` by default; empty here, with *error (when given) ENOENT.
std::string default_application_for_path(const std::string& path, int* error);

}  // namespace platform::launch_services
