/*
 * Renames a volume by checking the names, probing the device for its file system, looking up
 * whether it is mounted, and then running the label program for that kind. Every check comes
 * before the program starts, so a refused rename leaves the volume untouched. The program's exit
 * status is turned into an errno value at the end.
 */
#include "platform/diskarb/volume_rename.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <utf8.h>

#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/device_names.h"
#include "platform/diskarb/volume_description.h"
#include "platform/iokit/registry.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/diskutil_time_limits.h"

namespace platform::diskarb {
namespace {

enum class VolumeKind { hfs_plus, ext, fat, other };

// Kinds are told apart by the probe's TYPE tag; whatever is not listed here ends as ENOTSUP in
// rename_volume.
VolumeKind kind_of(const BlockProbeResult& probe) {
  if (!probe.has_filesystem()) return VolumeKind::other;
  const std::string type = probe.tag("TYPE");
  if (type == "hfsplus") return VolumeKind::hfs_plus;
  if (type == "ext2" || type == "ext3" || type == "ext4") return VolumeKind::ext;
  if (type == "vfat") return VolumeKind::fat;
  return VolumeKind::other;
}

// Exit status of "diskutil renameVolume" for a name that the volume's records cannot hold.
constexpr int rename_status_name_does_not_fit = 2;

// Runs a label program; 0, or EIO with its output in `message`.
int run_label_program(const std::string& program, std::vector<std::string> arguments, std::string* message) {
  // Tested before the start, so that a missing program is reported as ENOTSUP and not as a failed
  // run.
  if (program.empty() || access(program.c_str(), X_OK) != 0) return ENOTSUP;
  // The argument list begins with the program's own name, as argv[0].
  arguments.insert(arguments.begin(), program);
  program_options options;
  // Each of them rewrites a few blocks of the volume, as diskutil's renameVolume does.
  options.time_limit = volumes::diskutil_rename_limit;
  program_result result = run_program(program, arguments, options);
  if (result.status == 0) return 0;
  // Only a failed run writes to `message`; after a success it keeps what it held.
  if (message) *message = std::move(result.output);
  return result.status == rename_status_name_does_not_fit ? EINVAL : EIO;
}

}  // namespace

int rename_volume(const std::string& name, const std::string& new_name, std::string* message,
                  const RenameTools& tools) {
  if (!iokit::is_kernel_name(name) || new_name.empty() || !utf8::is_valid(new_name.begin(), new_name.end())) return EINVAL;
  const std::string path = device_path(name);
  errno = 0;
  const std::optional<uint64_t> device = block_device_number(path);
  // A node that is no block device counts as no such device, and so does a failure that left errno
  // at 0.
  if (!device) return errno == ENOTBLK || errno == 0 ? ENOENT : errno;

  static const BlkidProber& blkid = *new const BlkidProber;  // never destroyed (threads use it at exit)
  const BlockProber& prober = tools.prober ? *tools.prober : blkid;
  BlockProbeResult probe;
  std::error_code ec;
  if (!prober.probe(path, probe, ec)) return ec.value();
  const VolumeKind kind = kind_of(probe);
  if (kind == VolumeKind::other) return ENOTSUP;

  std::error_code table_error;
  const std::vector<sys::mount_entry> mounts = sys::read_mount_table(table_error, tools.mountinfo);
  // An unreadable table must end the rename: with no entries, a mounted HFS+ or FAT volume would
  // pass for unmounted and be edited.
  if (table_error) return table_error.value();
  const bool mounted = volume_mount(*device, mounts, block_device_number) != nullptr;

  switch (kind) {
    // No length is checked here, because the limit depends on the volume's present name; the
    // program reports a name that does not fit by its exit status.
    case VolumeKind::hfs_plus:
      if (mounted) return EBUSY;
      return run_label_program(tools.hfs_rename, {"renameVolume", path, new_name}, message);
    case VolumeKind::ext:
      // Sizes count UTF-8 bytes, not characters: eight "é" take 16 bytes and pass, nine take 18
      // and are refused.
      if (new_name.size() > max_ext_label) return EINVAL;
      // e2label takes no options: a name that begins with "-" is still a name.
      return run_label_program(tools.e2label, {path, new_name}, message);
    case VolumeKind::fat:
      if (mounted) return EBUSY;
      if (new_name.size() > max_fat_label) return EINVAL;
      // The "--" ends the options, so a new name such as "-A" is taken as a name.
      return run_label_program(tools.fatlabel, {"--", path, new_name}, message);
    case VolumeKind::other:
      break;
  }
  return ENOTSUP;
}

}  // namespace platform::diskarb
