/*
 * Builds paths from components and passes application lookups on to the platform's launch
 * services, handing the caller's error pointer through unchanged.
 */
#include "media/extensions/url_extensions.h"

#include "foundation/path_string.h"
#include "platform/launch_services.h"

namespace KV {

std::string url_by_appending_path_components(std::string path, const std::vector<std::string>& components) {
  // path is the caller's copy and grows in place: "/a" with "b" and "c" becomes "/a/b/c".
  for (const std::string& component : components) korvane::path_string::append(path, component, korvane::path_style::posix);
  return path;
}

std::vector<std::string> urls_for_bundle_identifier(const std::string& bundle_identifier, int* error) {
  return platform::launch_services::application_paths_for_bundle_identifier(bundle_identifier, error);
}

std::string url_for_default_application_opening(const std::string& path, int* error) {
  return platform::launch_services::default_application_for_path(path, error);
}

}  // namespace KV
