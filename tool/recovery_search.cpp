#include "tool/recovery_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/disk_manager_lock.h"
#include "foundation/escaped_text.h"
#include "foundation/file_io.h"
#include "foundation/log.h"
#include "foundation/path_string.h"
#include "fs/item.h"
#include "fs/item_iterator.h"
#include "media/tool_view/disks_manager.h"
#include "media/registry/media_controller.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"
#include "storage/raw_disk.h"
#include "tool/cancel_flag.h"
#include "tool/disk_helpers.h"
#include "tool/tool_error.h"

namespace {

const char* const kMediaPassTag = "find_apfs_recovery";
const char* const kImageName = "BaseSystem.dmg";
// The HFS+ volume signature at byte 1024 of its partition.
constexpr uint8_t kHFSPlusSignature[2] = {0x48, 0x2B};
constexpr uint64_t kSignatureOffset = 1024;

// The first pass: the volumes that are mounted already.
bool search_mounted(const std::vector<KV::Disk>& disks, std::string& image_path, platform::UniqueDescriptor* image_file) {
  for (const KV::Disk& disk : disks) {
    for (const KV::Disk& partition : disk.children) {
      if (partition.mounted && is_recovery_hd(partition.mountPoint, image_path, image_file)) return true;
    }
  }
  return false;
}

// A volume that the search mounted just before the run was canceled is the run's to unmount
// again, like one that holds the image: true after handing it over in `mounted`.
bool mounted_before_cancel(const std::string& mount_point, std::string& mounted) {
  if (!cancel_pending()) return false;
  mounted = mount_point;
  return true;
}

// The second pass: media that the media framework names as recovery volumes, mounted read-only.
bool search_recovery_media(std::string& image_path, KV::ErrorSlot error, std::string& mounted,
                           platform::UniqueDescriptor* image_file) {
  KV::log::write(3, "%s start", kMediaPassTag);
  const KVMediaList media = KVMediaController::mediaController()->mediaPassingTest(is_recovery_media);
  KV::log::write(3, "%s recovery media: %d", kMediaPassTag, static_cast<int>(media.size()));
  for (const std::shared_ptr<KVMedia>& medium : media) {
    if (cancel_pending()) return false;
    KV::log::write(3, "%s %s", kMediaPassTag, medium->bsdName());
    const std::optional<std::string> device = medium->rawDevicePath();
    if (!device) continue;
    std::string mount_point;
    if (!mount_disk(*device, mount_point, true, error)) {
      KV::log::write(1, "%s failed to mount", kMediaPassTag);
      continue;
    }
    KV::log::write(3, "%s mountdir %s", kMediaPassTag, mount_point);
    if (mounted_before_cancel(mount_point, mounted)) return false;
    if (is_recovery_hd(mount_point, image_path, image_file)) {
      KV::log::write(3, "%s found", kMediaPassTag);
      mounted = mount_point;
      return true;
    }
    KV::log::write(3, "%s not recoveryhd", kMediaPassTag);
  }
  KV::log::write(3, "%s not found", kMediaPassTag);
  return false;
}

// The third pass: small unmounted HFS+ partitions, mounted read-only; misses are unmounted again.
bool search_unmounted_hfs(LogContext* context, std::string& image_path, KV::ErrorSlot error, std::string& mounted,
                          platform::UniqueDescriptor* image_file) {
  for (const KV::Disk& disk : KV::get_disks()) {
    for (const KV::Disk& partition : disk.children) {
      if (cancel_pending()) return false;
      if (partition.mounted || partition.size > kRecoveryProbeLimit) continue;
      if (!has_hfsplus_signature(partition.devicePath)) continue;
      std::string mount_point;
      if (!mount_disk(partition.devicePath, mount_point, true, error)) continue;
      if (mounted_before_cancel(mount_point, mounted)) return false;
      if (is_recovery_hd(mount_point, image_path, image_file)) {
        mounted = mount_point;
        return true;
      }
      LogContext::print(context, 2, "Didn't find disk image on %s. Unmounting.", partition.devicePath.c_str());
      bool unmounted;
      {
        std::lock_guard hold(KV::disk_manager_lock);
        unmounted = KVDisksManagerOSX::shared()->unmount(&partition);
      }
      if (!unmounted) LogContext::print(context, 2, "Failed to unmount %s", partition.devicePath.c_str());
    }
  }
  return false;
}

}  // namespace

bool has_hfsplus_signature(const std::string& raw_path) {
  KV::RawDisk disk(raw_path);
  if (!disk.open(O_RDONLY)) return false;
  const uint64_t want = disk.maxTransfer != 0 ? disk.maxTransfer : KV::RawDisk::kDefaultMaxTransfer;
  std::vector<uint8_t> buffer(want);
  ssize_t got;
  do {
    got = ::pread(disk.fd, buffer.data(), buffer.size(), static_cast<off_t>(kSignatureOffset));
  } while (got < 0 && platform::cancellation::retry_after_interrupt(errno));
  return got >= 512 && buffer[0] == kHFSPlusSignature[0] && buffer[1] == kHFSPlusSignature[1];
}

bool find_recovery(LogContext* context, std::string& image_path, KV::ErrorSlot error, std::string* mounted_volume,
                   platform::UniqueDescriptor* image_file) {
  LogScope scope(context, "find_recovery");
  std::string mounted;
  const bool found = search_mounted(KV::get_disks(), image_path, image_file) ||
                     search_recovery_media(image_path, error, mounted, image_file) ||
                     search_unmounted_hfs(context, image_path, error, mounted, image_file);
  // Set only when found, or when canceled right after a mount.
  if (mounted_volume != nullptr) *mounted_volume = mounted;
  if (!found) {
    set_error(error, ToolError::recovery_image_not_found, "Failed to find recovery disk image.");
    LogContext::print(context, 1, "%s", "failed");
    return false;
  }
  return true;
}

bool is_recovery_hd(const std::string& mount_point, std::string& image_path, platform::UniqueDescriptor* image_file) {
  KV::log::write(3, "isrecoveryhd");
  KV::log::write(3, "mountpoint: %s", mount_point);
  const platform::UniqueDescriptor root(platform::sys::open_root(mount_point));
  if (root.get() < 0) return false;
  for (const KV::FS::Item& child : KV::FS::list_children(KV::FS::make_item(korvane::u8string(mount_point), false), 0)) {
    if (cancel_pending()) return false;
    const std::string entry = child->path().string().str();
    KV::log::write(3, "  item: %s", entry);
    const std::string candidate = korvane::path_string::join(korvane::u8string(entry), korvane::u8string(kImageName)).str();
    // Reached from the volume's root: a link on the volume leads nowhere else, and only a regular
    // file is opened (a pipe in the image's place would keep the search waiting for ever).
    const std::string relative = child->path().filename().string().str() + "/" + kImageName;
    platform::UniqueDescriptor fd(platform::sys::open_checked(root.get(), relative, O_RDONLY, platform::sys::Wanted::file));
    if (fd.get() < 0) {
      KV::log::write(3, errno == ENOENT || errno == ENOTDIR ? "    file doesn't exist" : "    can't open file");
      continue;
    }
    std::shared_ptr<KV::ByteStreamFile> file;
    try {
      file = std::make_shared<KV::ByteStreamFile>(korvane::u8string(candidate), fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    } catch (const std::exception&) {
      // A path that is not UTF-8 cannot name a file stream.
    }
    if (!file || !file->open(KV::ByteStream::kRead)) {
      KV::log::write(3, "    can't open file");
      continue;
    }
    try {
      KV::DiskImageUDIF image(file);
    } catch (...) {
      KV::log::write(3, "    can't open dmg");
      continue;
    }
    // find_dmg prints the path for its caller to open: one that would come out escaped names no
    // file there.
    if (KV::needs_escaping(candidate)) {
      KV::log::write(3, "    path can't be printed as it is: %s", candidate);
      continue;
    }
    image_path = candidate;
    if (image_file != nullptr) *image_file = std::move(fd);
    return true;
  }
  return false;
}

bool is_recovery_media(const std::shared_ptr<KVMedia>& media) {
  const std::string bsd_name = media->bsdName();
  const std::string volume_name = media->volumeName().value_or("");
  KV::log::write(3, "%s test bsdName=%s, volumeName=%s", kMediaPassTag, bsd_name, volume_name);
  return volume_name == "Recovery" || volume_name == "Recovery HD";
}
