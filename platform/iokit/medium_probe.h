// What is on a medium, as libblkid's partition prober names it: for a whole disk its table
// ("PTTYPE" gpt, dos, mac, "PTUUID"), for a partition its entry in its disk's table
// ("PART_ENTRY_SCHEME", "PART_ENTRY_TYPE", "PART_ENTRY_UUID", "PART_ENTRY_NAME",
// "PART_ENTRY_NUMBER"). Registry entries are built from sysfs plus these answers; tests hand in
// canned answers instead of devices.
#pragma once

#include <map>
#include <string>

namespace platform::iokit {

using ProbeValues = std::map<std::string, std::string>;

class MediumProbe {
 public:
  virtual ~MediumProbe() = default;
  // The values found on the medium of that kernel name; empty when it cannot be read (no node,
  // no permission, no medium) or holds no partition table or entry.
  virtual ProbeValues probe(const std::string& kernel_name) const = 0;
};

// Reads /dev/<name> (read-only, close-on-exec) with libblkid's partition prober; the file
// systems on the medium are not probed. Silent on every failure.
class BlkidProbe : public MediumProbe {
 public:
  ProbeValues probe(const std::string& kernel_name) const override;
};

}  // namespace platform::iokit
