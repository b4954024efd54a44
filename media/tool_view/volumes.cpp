/*
 * Turns the mount table into a list of volumes. The facts of an entry decide first whether it is
 * kept; the name and figures, which the file system itself has to supply, are then fetched inside
 * read_volume's bounded call, and volumeOf joins both with the device paths. An entry that gives
 * no answer is dropped without ending the loop. The functions in KV work on their own and keep no
 * state between calls.
 */
#include "media/tool_view/volumes.h"

#include <array>
#include <string_view>
#include <utility>

#include "foundation/log.h"
#include "platform/device_names.h"
#include "platform/filesystem_kind.h"
#include "platform/sys/mount_facts.h"
#include "platform/sys/mount_point.h"
#include "platform/sys/volume_read.h"
#include "platform/sys/volume_name.h"

namespace KV {

IconImage copyIconImage(const std::shared_ptr<KVMediaImage>& image) {
  if (!image) return nullptr;
  return IconImage(new KVMediaImage(*image), IconDeleter());
}

int32_t volumeFSCode(const std::string& kind) {
  static constexpr std::array<std::pair<std::string_view, int32_t>, 6> codes = {{
      {"hfs", 5}, {"msdos", 2}, {"ntfs", 1}, {"exfat", 4}, {"apfs", 11}, {"cd9660", 6},
  }};
  for (const auto& [name, code] : codes)
    if (kind == name) return code;
  return 0;
}

std::string mount_point_for_path(const std::string& path) {
  std::error_code ec;
  std::string mountPoint = platform::sys::mount_point_of(path.c_str(), ec);
  return ec ? std::string() : mountPoint;
}

}  // namespace KV

namespace {

// The part after the last slash: "/media/usb" gives "usb". A path ending in a slash, such as "/",
// comes back whole, so a non-empty path never gives an empty name.
std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// What only the volume itself tells: its name and its figures.
struct VolumeAnswers {
  std::optional<std::string> name;
  bool read = false;  // the figures were read
  platform::sys::volume_statistics figures;
};

// Runs inside the bounded call on copies of the mount point and the sources, and hands its answers
// back by value, so it shares no locals with the loop in VolumesPlatform_.
VolumeAnswers askVolume(const std::string& mountPoint, const KV::VolumeSources& sources) {
  VolumeAnswers answers;
  if (sources.displayName) {
    answers.name = sources.displayName(mountPoint);
  } else {
    platform::sys::VolumeNameSources nameSources;
    nameSources.mountinfo = sources.mountinfo.c_str();
    answers.name = platform::sys::volume_name(mountPoint.c_str(), nameSources);
  }
  answers.read = sources.statistics ? sources.statistics(mountPoint, answers.figures)
                                    : platform::sys::volume_statistics_of(mountPoint.c_str(), answers.figures);
  return answers;
}

KV::Volume volumeOf(const platform::sys::mount_entry& entry, const platform::sys::MountFacts& facts,
                    const KV::VolumeSources& sources, const VolumeAnswers& answers) {
  KV::Volume volume;
  volume.mountPoint = entry.target;
  const std::optional<std::string>& name = answers.name;
  volume.displayName = name && !name->empty() ? *name : lastComponent(entry.target);

  const std::string device = platform::sys::mounted_device_name(entry, sources.sysfsRoot);
  // Without a device name both raw paths stay empty.
  if (!device.empty()) {
    volume.wholeDiskRawPath = platform::whole_disk_raw_path(device, sources.sysfsRoot);
    volume.rawDevicePath = platform::raw_device_path(device);
  }
  volume.fsCode = KV::volumeFSCode(platform::filesystem_kind(entry));
  volume.readOnly = facts.read_only;

  const platform::sys::volume_statistics& figures = answers.figures;
  if (answers.read) {
    // Figures the kernel reports beyond what a signed 64-bit count holds are treated as none.
    const unsigned __int128 total = static_cast<unsigned __int128>(figures.fragment_size) * figures.total_blocks;
    // Two 64-bit factors cannot overflow 128 bits, whereas 4096 times 2^52 would wrap to 0 in 64.
    const unsigned __int128 unused = static_cast<unsigned __int128>(figures.fragment_size) * figures.free_blocks;
    if (total > 0 && total <= static_cast<unsigned __int128>(INT64_MAX)) {
      volume.totalBytes = static_cast<int64_t>(total);
      // With fragments of 4096 bytes, 1000 in total and 250 free give 3072000 bytes used. A free
      // count at or above the total gives 0, never a negative figure.
      volume.usedBytes = unused < total ? static_cast<int64_t>(total - unused) : 0;
    }
  }
  return volume;
}

}  // namespace

std::vector<KV::Volume> VolumesPlatform_(const KV::VolumeSources& sources) {
  std::error_code ec;
  const std::vector<platform::sys::mount_entry> table = platform::sys::read_mount_table(ec, sources.mountinfo.c_str());
  std::vector<KV::Volume> volumes;
  if (ec) return volumes;
  for (const platform::sys::mount_entry& entry : table) {
    const platform::sys::MountFacts facts = platform::sys::mount_facts(entry, sources.isBlockDevice);
    const bool browsable = entry.root == "/";
    if (!facts.local || facts.network || !browsable || entry.target == "/dev") continue;
    // Another program's file-system server may never answer: such a volume is passed over.
    const std::optional<VolumeAnswers> answers =
        platform::sys::read_volume(entry.target, [mountPoint = entry.target, sources] { return askVolume(mountPoint, sources); });
    // No value means no answer at all. A volume whose figures alone were unreadable gets past here
    // and is listed with both sizes 0.
    if (!answers) {
      KV::log::write(2, "%s: %s does not answer: passed over", "VolumesPlatform_", entry.target);
      continue;
    }
    volumes.push_back(volumeOf(entry, facts, sources, *answers));
  }
  return volumes;
}
