/*
 * Runs libblkid's partition-only prober on a device and returns its tags as a map.
 */
#include "platform/iokit/medium_probe.h"

#include "platform/block_probe.h"
#include "platform/device_names.h"

namespace platform::iokit {

ProbeValues BlkidProbe::probe(const std::string& kernel_name) const {
  // Checked before the name becomes part of a path.
  if (!is_device_name(kernel_name)) return {};
  BlockProbeResult result;
  std::error_code ec;
  if (!BlkidProber(BlkidProber::Scope::partitions_only).probe(device_path(kernel_name), result, ec)) return {};
  return ProbeValues(result.tags.begin(), result.tags.end());
}

}  // namespace platform::iokit
