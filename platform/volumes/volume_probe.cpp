#include "platform/volumes/volume_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/unique_descriptor.h"

namespace platform::volumes {
namespace {

struct ProbeDeleter {
  void operator()(blkid_struct_probe* p) const { blkid_free_probe(p); }
};

// A label longer than any file system stores is not one.
constexpr size_t max_label_size = 1024;

std::string tag(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr) return std::string();
  // blkid counts the terminating zero in the length.
  std::string text(value, strnlen(value, std::min(length, max_label_size)));
  return text;
}

}  // namespace

bool probe_volume(const std::string& device, volume_identity& out, volume_error& error) {
  UniqueDescriptor fd(open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(error, errno, "cannot open " + device + ": " + std::strerror(errno));
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd.get(), 0, 0) != 0)
    return fail(error, EIO, "cannot probe " + device);
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
  int rc = blkid_do_safeprobe(probe.get());
  if (rc == -2) return fail(error, ENODEV, device + " holds contradicting file-system signatures");
  if (rc < 0) return fail(error, EIO, "cannot read " + device);
  out.type = rc == 0 ? tag(probe.get(), "TYPE") : std::string();
  if (out.type.empty() || tag(probe.get(), "USAGE") != "filesystem")
    return fail(error, ENODEV, "no file system that can be mounted on " + device);
  out.label = tag(probe.get(), "LABEL");
  return true;
}

}  // namespace platform::volumes
