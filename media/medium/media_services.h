// What a medium asks of the registry that keeps it, beyond the provider's lookups: the mount
// table it reads, the disk service's descriptions, the device registry's entries, the probe
// program, the boot medium, the SMART query and the posting of notices. The registry (KVMediaController) implements it
// and stands for the process's services; the medium reaches the registry only through here and
// never includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media/medium/media_notifications.h"
#include "media/medium/media_provider.h"
#include "media/medium/volume_attributes.h"
#include "platform/iokit/registry_entry.h"
#include "platform/value.h"

class KVMediaServices : public KVMediaProvider {
 public:
  // The mount table the registry reads.
  virtual const std::string& mountinfo() const = 0;
  // The registered medium whose file system is mounted exactly at `path`; null when none.
  virtual std::shared_ptr<KVMedia> mediaMountedAtPath(const std::string& path) const = 0;
  // The disk service's description of medium `bsdName`; nothing when it cannot be described.
  virtual std::optional<platform::Dictionary> copyDiskDescription(const std::string& bsdName) const = 0;
  // Where the attributes of a mounted volume are read.
  virtual KVVolumeAttributeSources volumeAttributeSources() const = 0;
  // The device registry's entry of medium `bsdName`, with its parents; null when there is none.
  virtual platform::iokit::Entry ioServiceForBSDName(const std::string& bsdName) const = 0;
  // The probe program's path (empty when there is none) and how long it may run.
  virtual const std::string& probeProgramPath() const = 0;
  virtual std::chrono::milliseconds probeTimeLimit() const = 0;
  // The folder of the firmware's variables.
  virtual const std::string& efivarfsRoot() const = 0;
  // The boot medium of the running system, worked out once; null when none was found.
  virtual std::shared_ptr<KVMedia> possbileBootMediaForRootMedia() = 0;
  // Asks for the SMART status of the disk of `media` now; KVMediaSMARTNotAsked when a query for
  // it runs already.
  virtual int32_t SMARTStatusForMedia(const std::shared_ptr<KVMedia>& media) = 0;
  // Posts the notice on the main thread without waiting (KVPostMediaNotification).
  virtual void postMediaNotification(KVMediaNotice notice) = 0;
  // Posts the notice on the main thread and waits until it has been posted
  // (KVPostMediaNotificationAndWait); whether it was.
  virtual bool postMediaNotificationAndWait(KVMediaNotice notice) = 0;
};

// The process's services, defined by the registry: made on first use, null when the registry's
// set-up failed (the next call tries again).
std::shared_ptr<KVMediaServices> KVMediaProcessServices();
// The process's services when they have been made; never makes them.
std::shared_ptr<KVMediaServices> KVMediaExistingServices();

// SMART status values that the medium and the registry's query share.
inline constexpr int32_t KVMediaSMARTNotAsked = -8999;
inline constexpr int32_t KVMediaSMARTNoService = -2;
inline constexpr int32_t KVMediaSMARTQueryFailed = -1;

// How long a medium's stored SMART status counts as fresh, in seconds: 300, or the interval of
// the registry's SMART monitor once it runs.
uint32_t KVMediaSMARTStalenessPeriod();
void KVSetMediaSMARTStalenessPeriod(uint32_t seconds);
