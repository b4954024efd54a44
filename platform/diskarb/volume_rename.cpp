#include "platform/diskarb/volume_rename.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/process.h"
#include "foundation/u8string.h"
#include "platform/device_names.h"
#include "platform/diskarb/volume_description.h"
#include "platform/iokit/registry.h"
#include "platform/unique_descriptor.h"
#include "storage/hfs_volume.h"

namespace platform::diskarb {
namespace {

enum class VolumeKind { hfs_plus, ext, fat, other };

VolumeKind kind_of(const BlockProbeResult& probe) {
  if (!probe.has_filesystem()) return VolumeKind::other;
  const std::string type = probe.tag("TYPE");
  if (type == "hfsplus") return VolumeKind::hfs_plus;
  if (type == "ext2" || type == "ext3" || type == "ext4") return VolumeKind::ext;
  if (type == "vfat") return VolumeKind::fat;
  return VolumeKind::other;
}

bool valid_utf8(const std::string& text) {
  try {
    korvane::u8string checked(korvane::u8string::exact_length, text.data(), text.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int rename_hfs_plus(const std::string& path, const std::string& new_name) {
  // Exclusive, so that the kernel cannot mount the volume while it is edited.
  UniqueDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_EXCL));
  if (fd.get() < 0) return errno;
  HFSVolume* volume = nullptr;
  if (int rc = hfs_open(fd.get(), &volume, nullptr); rc != 0) return rc;
  if (!volume) return ENOTSUP;  // a plain HFS volume
  HFSCatalog* catalog = nullptr;
  int rc = hfs_catalogOpen(volume, &catalog);
  if (rc == 0) {
    const korvane::u8string name(new_name);
    if (!hfs_volumeNameFits(catalog, name))
      rc = EINVAL;
    else if (!hfs_volumeNameOverwrite(catalog, name))
      rc = EIO;
    hfs_catalogClose(catalog);
  }
  hfs_close(volume);
  if (rc == 0 && fsync(fd.get()) != 0) rc = errno;
  return rc;
}

// Runs a label program; 0, or EIO with its output in `message`.
int run_label_program(const std::string& program, const std::vector<std::string>& arguments, std::string* message) {
  if (access(program.c_str(), X_OK) != 0) return ENOTSUP;
  std::string output;
  const int status = KV::Process::run(program, arguments, output);
  if (status == 0) return 0;
  if (message) *message = std::move(output);
  return EIO;
}

}  // namespace

int rename_volume(const std::string& name, const std::string& new_name, std::string* message,
                  const RenameTools& tools) {
  if (!iokit::is_kernel_name(name) || new_name.empty() || !valid_utf8(new_name)) return EINVAL;
  const std::string path = device_path(name);
  errno = 0;
  const std::optional<uint64_t> device = block_device_number(path);
  if (!device) return errno == ENOTBLK || errno == 0 ? ENOENT : errno;

  static const BlkidProber blkid;
  const BlockProber& prober = tools.prober ? *tools.prober : blkid;
  BlockProbeResult probe;
  std::error_code ec;
  if (!prober.probe(path, probe, ec)) return ec.value();
  const VolumeKind kind = kind_of(probe);
  if (kind == VolumeKind::other) return ENOTSUP;

  std::error_code table_error;
  const std::vector<sys::mount_entry> mounts = sys::read_mount_table(table_error, tools.mountinfo);
  if (table_error) return table_error.value();
  const bool mounted = volume_mount(*device, mounts, block_device_number) != nullptr;

  switch (kind) {
    case VolumeKind::hfs_plus:
      if (mounted) return EBUSY;
      return rename_hfs_plus(path, new_name);
    case VolumeKind::ext:
      if (new_name.size() > max_ext_label) return EINVAL;
      // e2label takes no options: a name that begins with "-" is still a name.
      return run_label_program(tools.e2label, {path, new_name}, message);
    case VolumeKind::fat:
      if (mounted) return EBUSY;
      if (new_name.size() > max_fat_label) return EINVAL;
      return run_label_program(tools.fatlabel, {"--", path, new_name}, message);
    case VolumeKind::other:
      break;
  }
  return ENOTSUP;
}

}  // namespace platform::diskarb
