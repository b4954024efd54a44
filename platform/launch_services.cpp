/*
 * Answers both lookups alike, whatever the argument: an empty result, with ENOENT stored through
 * the error pointer unless it is null.
 */
#include "platform/launch_services.h"

#include <cerrno>

namespace platform::launch_services {

std::vector<std::string> application_paths_for_bundle_identifier(const std::string&, int* error) {
  if (error != nullptr) *error = ENOENT;
  return {};
}

std::string default_application_for_path(const std::string&, int* error) {
  if (error != nullptr) *error = ENOENT;
  return {};
}

}  // namespace platform::launch_services
