// File locations of the media framework: paths built from components, and the applications the
// system knows (through platform/launch_services.h, which knows none on Linux).
#pragma once

#include <string>
#include <vector>

namespace KV {

// `path` with each component appended in order, one "/" between where neither brings one.
std::string url_by_appending_path_components(std::string path, const std::vector<std::string>& components);

// The application folders with the bundle identifier; *error (when given) tells why there are none.
std::vector<std::string> urls_for_bundle_identifier(const std::string& bundle_identifier, int* error = nullptr);

// The application that opens `path` by default; empty, with *error set, when there is none.
std::string url_for_default_application_opening(const std::string& path, int* error = nullptr);

}  // namespace KV
