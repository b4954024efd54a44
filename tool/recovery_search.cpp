#include "tool/recovery_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/escaped_text.h"
#include "foundation/file_io.h"
#include "foundation/log.h"
#include "foundation/path_string.h"
#include "media/tool_view/disks_manager.h"
#include "media/registry/media_controller.h"
#include "platform/cancellation.h"
#include "platform/sys/confined_path.h"
#include "platform/sys/bounded_look.h"
#include "storage/byte_stream_file.h"
#include "storage/disk_image_udif.h"
#include "storage/raw_disk.h"
#include "tool/cancel_flag.h"
#include "tool/destination.h"
#include "tool/disk_helpers.h"
#include "tool/tool_error.h"
#include "tool/volume_files.h"

namespace {

const char* const kMediaPassTag = "find_apfs_recovery";
const char* const kImageName = "BaseSystem.dmg";
// The HFS+ volume signature at byte 1024 of its partition.
constexpr uint8_t kHFSPlusSignature[2] = {0x48, 0x2B};
constexpr uint64_t kSignatureOffset = 1024;
// A look into a volume of another program's waits this long for its answer at most.
constexpr std::chrono::seconds kOthersVolumeLookLimit{3};

// Whether the volume at `mount_point` holds the image. A volume of another program is looked into
// within a bound, as its server may hang for ever; one that does not answer is passed over and
// named in the step log, or without one on the console.
bool holds_image(LogContext* context, const std::string& mount_point, bool own, std::string& image_path,
                 platform::UniqueDescriptor* image_file) {
  if (own) return is_recovery_hd(mount_point, image_path, image_file);
  const std::optional<bool> found = is_recovery_hd_within_bound(mount_point, image_path, image_file);
  if (found) return *found;
  if (context != nullptr && context->takes_lines()) {
    LogContext::print(context, 2, "%s does not answer: passed over", mount_point.c_str());
  } else {
    KV::log::write(2, "%s: %s does not answer: passed over", "find_recovery", mount_point);
  }
  return false;
}

// Unmounts a volume that the search mounted and found no image on; false (after "Can't unmount
// ..." on standard output) when it stays mounted. Either way the search holds it no longer.
bool let_go(OwnMount& look) {
  unmount_if_needed(look.mount_point);
  return std::exchange(look.mount_point, std::string()).empty();
}

// The first pass: the volumes that are mounted already.
bool search_mounted(LogContext* context, const std::vector<KV::Disk>& disks, std::string& image_path,
                    platform::UniqueDescriptor* image_file) {
  for (const KV::Disk& disk : disks) {
    for (const KV::Disk& partition : disk.children) {
      if (cancel_pending()) return false;
      if (partition.mounted && holds_image(context, partition.mountPoint, false, image_path, image_file)) return true;
    }
  }
  return false;
}

// The second pass: media that the media framework names as recovery volumes; one that is not
// mounted is mounted read-only, and unmounted again when it does not hold the image. `looked_into`
// gets the device of each.
bool search_recovery_media(LogContext* context, std::string& image_path, KV::ErrorSlot error, std::string& mounted,
                           platform::UniqueDescriptor* image_file, std::set<std::string>& looked_into) {
  KV::log::write(3, "%s start", kMediaPassTag);
  const KVMediaList media = KVMediaController::mediaController()->mediaPassingTest(is_recovery_media);
  KV::log::write(3, "%s recovery media: %d", kMediaPassTag, static_cast<int>(media.size()));
  for (const std::shared_ptr<KVMedia>& medium : media) {
    if (cancel_pending()) return false;
    KV::log::write(3, "%s %s", kMediaPassTag, medium->bsdName());
    const std::optional<std::string> device = medium->rawDevicePath();
    if (!device) continue;
    looked_into.insert(*device);
    // A volume that is mounted is looked into where it is, and stays as it is.
    const std::vector<std::string> points = device_mount_points(*device);
    std::string mount_point = points.empty() ? std::string() : points.back();
    bool already = !points.empty();
    if (!already && !mount_disk(*device, mount_point, true, error, &already)) {
      KV::log::write(1, "%s failed to mount", kMediaPassTag);
      continue;
    }
    KV::log::write(3, "%s mountdir %s", kMediaPassTag, mount_point);
    OwnMount look(already ? std::string() : mount_point);
    if (cancel_pending()) return false;
    if (holds_image(context, mount_point, !already, image_path, image_file)) {
      KV::log::write(3, "%s found", kMediaPassTag);
      mounted = std::exchange(look.mount_point, std::string());
      return true;
    }
    KV::log::write(3, "%s not recoveryhd", kMediaPassTag);
    let_go(look);
  }
  KV::log::write(3, "%s not found", kMediaPassTag);
  return false;
}

// The third pass: small unmounted HFS+ partitions that the second pass has not looked into,
// mounted read-only; misses are unmounted again.
bool search_unmounted_hfs(LogContext* context, std::string& image_path, KV::ErrorSlot error, std::string& mounted,
                          platform::UniqueDescriptor* image_file, const std::set<std::string>& looked_into) {
  for (const KV::Disk& disk : KV::get_disks()) {
    for (const KV::Disk& partition : disk.children) {
      if (cancel_pending()) return false;
      if (partition.mounted || partition.size > kRecoveryProbeLimit) continue;
      if (looked_into.count(partition.devicePath) != 0) continue;
      if (!has_hfsplus_signature(partition.devicePath)) continue;
      std::string mount_point;
      bool already = false;
      if (!mount_disk(partition.devicePath, mount_point, true, error, &already)) continue;
      OwnMount look(already ? std::string() : mount_point);
      if (cancel_pending()) return false;
      if (holds_image(context, mount_point, !already, image_path, image_file)) {
        mounted = std::exchange(look.mount_point, std::string());
        return true;
      }
      // Mounted meanwhile by another program, whose volume it stays.
      if (already) continue;
      LogContext::print(context, 2, "Didn't find disk image on %s. Unmounting.", partition.devicePath.c_str());
      if (!let_go(look)) LogContext::print(context, 2, "Failed to unmount %s", partition.devicePath.c_str());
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
  // Pass 2 unmounts its misses: pass 3 would only find them again.
  std::set<std::string> looked_into;
  const bool found = search_mounted(context, KV::get_disks(), image_path, image_file) ||
                     search_recovery_media(context, image_path, error, mounted, image_file, looked_into) ||
                     search_unmounted_hfs(context, image_path, error, mounted, image_file, looked_into);
  if (mounted_volume != nullptr) *mounted_volume = mounted;
  if (!found) {
    set_error(error, ToolError::recovery_image_not_found, "Failed to find recovery disk image.");
    LogContext::print(context, 1, "%s", "failed");
    return false;
  }
  return true;
}

namespace {

// What a look into a volume's root found. The look touches the volume, and only that: its console
// lines are written afterwards, by the caller, from what it found.
struct RootLook {
  enum class Candidate { missing, unopenable, not_an_image, unprintable, image };
  bool opened = false;  // the root was opened
  std::vector<std::pair<std::string, Candidate>> entries;  // each root entry's path and its candidate
  platform::UniqueDescriptor image;  // the last entry's image, when it is one
};

// A look as bytes, for the answer of a look made by a child process (the image is passed on
// beside them): the opened flag, then per entry its candidate, its path's length and the path.
std::string encoded(const RootLook& look) {
  std::string bytes(1, look.opened ? '\1' : '\0');
  for (const auto& [entry, candidate] : look.entries) {
    const uint32_t length = static_cast<uint32_t>(entry.size());
    bytes.push_back(static_cast<char>(candidate));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(entry);
  }
  return bytes;
}

// The look that `bytes` describe; nothing when they are not whole.
std::optional<RootLook> decoded(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  RootLook look;
  look.opened = bytes[0] != 0;
  for (size_t at = 1; at < bytes.size();) {
    uint32_t length = 0;
    if (bytes.size() - at < 1 + sizeof length) return std::nullopt;
    const auto candidate = static_cast<RootLook::Candidate>(bytes[at]);
    if (candidate > RootLook::Candidate::image) return std::nullopt;
    std::memcpy(&length, bytes.data() + at + 1, sizeof length);
    at += 1 + sizeof length;
    if (bytes.size() - at < length) return std::nullopt;
    look.entries.emplace_back(bytes.substr(at, length), candidate);
    at += length;
  }
  return look;
}

RootLook look_into_root(const std::string& mount_point) {
  RootLook look;
  const platform::UniqueDescriptor root(platform::sys::open_root(mount_point));
  if (root.get() < 0) return look;
  look.opened = true;
  for (const std::string& name : root_names(root.get())) {
    if (cancel_pending()) break;
    const std::string entry = path_in(mount_point, name);
    const std::string candidate = path_in(entry, kImageName);
    // Reached from the volume's root: a link on the volume leads nowhere else, and only a regular
    // file is opened (a pipe in the image's place would keep the search waiting for ever).
    platform::UniqueDescriptor fd(
        platform::sys::open_checked(root.get(), name + "/" + kImageName, O_RDONLY, platform::sys::Wanted::file));
    if (fd.get() < 0) {
      look.entries.emplace_back(entry, errno == ENOENT || errno == ENOTDIR ? RootLook::Candidate::missing
                                                                           : RootLook::Candidate::unopenable);
      continue;
    }
    // find_dmg prints the path for its caller to open: one that would come out escaped names no
    // file there.
    if (KV::needs_escaping(candidate)) {
      look.entries.emplace_back(entry, RootLook::Candidate::unprintable);
      continue;
    }
    auto file = std::make_shared<KV::ByteStreamFile>(korvane::u8string(candidate), fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!file->open(KV::ByteStream::kRead)) {
      look.entries.emplace_back(entry, RootLook::Candidate::unopenable);
      continue;
    }
    try {
      KV::DiskImageUDIF image(file);
    } catch (...) {
      look.entries.emplace_back(entry, RootLook::Candidate::not_an_image);
      continue;
    }
    look.entries.emplace_back(entry, RootLook::Candidate::image);
    look.image = std::move(fd);
    break;
  }
  return look;
}

// The console lines of a look, and its answer.
bool report_look(RootLook& look, std::string& image_path, platform::UniqueDescriptor* image_file) {
  for (const auto& [entry, candidate] : look.entries) {
    KV::log::write(3, "  item: %s", entry);
    switch (candidate) {
      case RootLook::Candidate::missing:
        KV::log::write(3, "    file doesn't exist");
        break;
      case RootLook::Candidate::unopenable:
        KV::log::write(3, "    can't open file");
        break;
      case RootLook::Candidate::not_an_image:
        KV::log::write(3, "    can't open dmg");
        break;
      case RootLook::Candidate::unprintable:
        KV::log::write(3, "    path can't be printed as it is: %s", path_in(entry, kImageName));
        break;
      case RootLook::Candidate::image:
        image_path = path_in(entry, kImageName);
        if (image_file != nullptr) *image_file = std::move(look.image);
        return true;
    }
  }
  return false;
}

}  // namespace

bool is_recovery_hd(const std::string& mount_point, std::string& image_path, platform::UniqueDescriptor* image_file) {
  KV::log::write(3, "isrecoveryhd");
  KV::log::write(3, "mountpoint: %s", mount_point);
  RootLook look = look_into_root(mount_point);
  return report_look(look, image_path, image_file);
}

std::optional<bool> is_recovery_hd_within_bound(const std::string& mount_point, std::string& image_path,
                                                platform::UniqueDescriptor* image_file) {
  KV::log::write(3, "isrecoveryhd");
  KV::log::write(3, "mountpoint: %s", mount_point);
  platform::sys::child_answer answer;
  const int err = platform::sys::look_in_child(
      [&mount_point](int to_parent) {
        // The child's lines are the caller's to write, and the console's lock may be held by a
        // thread that the child does not have.
        KV::log::log_level = 0;
        try {
          const RootLook look = look_into_root(mount_point);
          return platform::sys::send_answer(to_parent, encoded(look), look.image.get());
        } catch (...) {
          return false;
        }
      },
      answer, kOthersVolumeLookLimit);
  if (err == ETIMEDOUT) return std::nullopt;
  std::optional<RootLook> look;
  if (err == 0) look = decoded(answer.bytes);
  if (!look) return false;
  look->image = std::move(answer.passed);
  return report_look(*look, image_path, image_file);
}

bool is_recovery_media(const std::shared_ptr<KVMedia>& media) {
  const std::string bsd_name = media->bsdName();
  const std::string volume_name = media->volumeName().value_or("");
  KV::log::write(3, "%s test bsdName=%s, volumeName=%s", kMediaPassTag, bsd_name, volume_name);
  return volume_name == "Recovery" || volume_name == "Recovery HD";
}
