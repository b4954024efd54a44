// How the volume operations report a failure: an errno value that says what kind of failure it
// was (EBUSY for a volume in use, ENOTBLK for something that is not a device, ...) and a text for
// people that names the volume and the cause.
#pragma once

#include <string>

namespace platform::volumes {

struct volume_error {
  int code = 0;
  std::string message;
};

// Fills `error` and answers false, so that a failing step reads `return fail(error, ...)`.
inline bool fail(volume_error& error, int code, std::string message) {
  error.code = code;
  error.message = std::move(message);
  return false;
}

}  // namespace platform::volumes
