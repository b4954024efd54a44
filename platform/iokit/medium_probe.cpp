#include "platform/iokit/medium_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>

#include <memory>

#include "platform/device_names.h"
#include "platform/unique_descriptor.h"

namespace platform::iokit {
namespace {

struct ProbeDeleter {
  void operator()(blkid_probe p) const { blkid_free_probe(p); }
};

// Longer values than any table entry holds (a GPT name is 36 UTF-16 units) are not believed.
constexpr size_t max_value_size = 1024;

}  // namespace

ProbeValues BlkidProbe::probe(const std::string& kernel_name) const {
  ProbeValues values;
  if (!is_device_name(kernel_name)) return values;
  // O_NONBLOCK: a drive without a medium answers at once instead of waiting for one.
  UniqueDescriptor fd(open(device_path(kernel_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return values;
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> pr(blkid_new_probe());
  if (!pr || blkid_probe_set_device(pr.get(), fd.get(), 0, 0) != 0) return values;
  blkid_probe_enable_superblocks(pr.get(), 0);
  blkid_probe_enable_partitions(pr.get(), 1);
  blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);
  // 1 (nothing found) still carries a partition's entry details; below 0 is an error or
  // conflicting tables, which leave nothing to believe.
  if (blkid_do_safeprobe(pr.get()) < 0) return values;
  int count = blkid_probe_numof_values(pr.get());
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* data = nullptr;
    size_t length = 0;
    if (blkid_probe_get_value(pr.get(), i, &name, &data, &length) != 0 || !name || !data) continue;
    if (length > max_value_size) continue;
    // The length counts the terminating NUL.
    std::string value(data, length);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    values[name] = std::move(value);
  }
  return values;
}

}  // namespace platform::iokit
