/*
 * Looks up what the system knows of a disk by its BSD name and runs the probes of media.
 * Descriptions and lookups read from the sources set in the controller's environment, and the
 * volume name given to media comes from the same disk description.
 */
#include <algorithm>

#include "media/registry/media_controller.h"
#include "platform/diskarb/description_keys.h"
#include "platform/diskarb/volume_description.h"
#include "platform/dispatch/queue.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/service_lookup.h"

std::optional<platform::Dictionary> KVMediaController::copyDiskDescription(const std::string& bsdName) const {
  platform::diskarb::DescriptionSources sources;
  // The prober and the mountinfo path are borrowed from the environment, so sources must not
  // outlive this call.
  sources.prober = environment_.blockProber.get();
  sources.mountinfo = environment_.mountinfo.c_str();
  sources.device_number = environment_.deviceNumber;
  std::error_code ec;
  return platform::diskarb::copy_description(bsdName, ec, sources);
}

KVVolumeAttributeSources KVMediaController::volumeAttributeSources() const {
  KVVolumeAttributeSources sources;
  sources.mountinfo = environment_.mountinfo;
  sources.sysfsRoot = environment_.sysfsRoot;
  // The controller outlives every medium: it is kept for the life of the process.
  sources.volumeName = [self = shared_from_this()](const std::string& device) -> std::optional<std::string> {
    std::optional<platform::Dictionary> description = self->copyDiskDescription(device);
    const platform::Value* name =
        description ? platform::find(*description, platform::diskarb::kDADiskDescriptionVolumeNameKey) : nullptr;
    // No description, no name key and a name that is not a string all come out as no volume name.
    if (!name || !name->as_string()) return std::nullopt;
    return *name->as_string();
  };
  return sources;
}

platform::iokit::Entry KVMediaController::ioServiceForBSDName(const std::string& bsdName) const {
  // A registry keeps nothing between lookups, so one made for this lookup reads what a kept one would.
  const platform::iokit::Registry registry(platform::iokit::SysfsReader(environment_.sysfsRoot),
                                           std::make_shared<platform::iokit::BlkidProbe>());
  return platform::iokit::io_service_for_bsd_name(registry, bsdName.c_str());
}

const std::string& KVMediaController::probeProgramPath() const {
  // Looked up once for the controller; a miss is remembered too and not tried again.
  std::call_once(probeProgramLookup_, [this] { probeProgramPath_ = pathForResource("dmprobe").value_or(""); });
  return probeProgramPath_;
}

void KVMediaController::probeMedia(KVMediaList media) const {
  // The order is by text, not by number: disk0, disk0s1, disk10, disk2. A whole disk therefore
  // comes before its own partitions.
  std::sort(media.begin(), media.end(), [](const auto& a, const auto& b) { return a->bsdName() < b->bsdName(); });
  for (const std::shared_ptr<KVMedia>& medium : media) medium->probe();
}

void KVMediaController::probeMediaInBackground(KVMediaList media) const {
  // The task owns its list and holds the controller, so the caller may return and let go of both
  // at once.
  platform::dispatch::global_queue(platform::dispatch::Priority::background)
      ->async([self = shared_from_this(), media = std::move(media)]() mutable { self->probeMedia(std::move(media)); });
}
