/*
 * Copies the prober's type and label into `out` only once the device has proved readable,
 * unambiguous and formatted, so a failed probe leaves `out` as it was.
 */
#include "platform/volumes/volume_probe.h"

#include <cerrno>
#include <cstring>

#include "platform/block_probe.h"

namespace platform::volumes {

bool probe_volume(const std::string& device, volume_identity& out, volume_error& error) {
  BlockProbeResult probe;
  std::error_code ec;
  if (!BlkidProber().probe(device, probe, ec))
    return fail(error, ec.value(), "cannot read " + device + ": " + ec.message());
  // Tested before has_filesystem() so that conflicting signatures get their own message.
  if (probe.ambivalent) return fail(error, ENODEV, device + " holds contradicting file-system signatures");
  if (!probe.has_filesystem()) return fail(error, ENODEV, "no file system that can be mounted on " + device);
  out.type = probe.tag("TYPE");
  out.label = probe.tag("LABEL");
  return true;
}

}  // namespace platform::volumes
