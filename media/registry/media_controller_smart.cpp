// The SMART health of whole disks: each query asks the disk-manager service, or without one the
// drive itself; a monitor thread asks every SMART-capable whole disk at an interval and reports
// what it hears. Media keep the last answer (media/medium/media_smart.cpp).
#include <cstring>
#include <mutex>

#include "media/medium/ata_smart_status.h"
#include "media/extensions/localized_string.h"
#include "media/medium/media.h"
#include "media/medium/media_services.h"
#include "media/registry/media_controller.h"
#include "media/medium/media_log.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/application.h"
#include "platform/runtime/thread.h"

namespace {

// The monitor passes over notAsked and noService in silence, while queryFailed is reported like a
// disk status.
constexpr int32_t notAsked = KVMediaSMARTNotAsked;
constexpr int32_t noService = KVMediaSMARTNoService;
constexpr int32_t queryFailed = KVMediaSMARTQueryFailed;
// The service's reply: a 32-bit status in the machine's byte order, then a byte that is non-zero
// when a working SMART service gave it.
constexpr size_t replyLength = 5;

// What a query waits for; shared with the reply, which may come after the waiter gave up.
struct PendingReply {
  std::mutex lock;
  // Starts as a failure, so a reply of the wrong length or a broken connection needs no handling
  // of its own.
  int32_t status = queryFailed;
  bool valid = false;
  platform::dispatch::Semaphore answered;
};

struct StatusText {
  int32_t status;
  uint32_t severity;
  const char* text;
};
// The severity is used as an index into severityTexts, so a new row must keep it between 0 and 2.
constexpr StatusText statusTexts[] = {
    {-2, 0, "The S.M.A.R.T. service is not supported by this disk."},
    {-1, 1, "The status query failed due to an OS error."},
    {0, 0, "Disk verified."},
    {1, 0, "The disk test is currently in progress."},
    {2, 1, "Test aborted."},
    {3, 0, "Test interrupted."},
    {20, 2, "A fatal disk error was detected! The disk should be immediately replaced after copying all data."},
    {21, 2, "An unknown disk error was detected! The disk should be immediately replaced after copying all data."},
    {22, 2, "A disk electrical failure was detected! The disk should be immediately replaced after copying all data."},
    {23, 2, "A disk motor failure was detected! The disk should be immediately replaced after copying all data."},
    {24, 2, "A disk read failure was detected! The disk should be immediately replaced after copying all data."},
};
constexpr const char* severityTexts[] = {"Informational Status", "Warning Status", "!! Critical Error !!"};
// A status without a row of its own, and every failure, is critical.
constexpr uint32_t unknownSeverity = 2;

}  // namespace

uint32_t KVMediaController::SMARTStalenessPeriod() { return KVMediaSMARTStalenessPeriod(); }

// Hands out one shared connection, made on first use and kept until it is invalidated. A failed
// attempt stores nothing, so the next call tries again.
std::shared_ptr<platform::diskmanager::Connection> KVMediaController::serviceConnection() {
  std::lock_guard guard(serviceConnectionLock_);
  if (serviceConnection_) return serviceConnection_;
  const platform::diskmanager::Connector& connector = environment_.connectDiskManagerService;
  serviceConnection_ = connector ? connector(platform::diskmanager::service_name)
                                 : platform::diskmanager::connect(platform::diskmanager::service_name);
  if (serviceConnection_) {
    const std::weak_ptr<KVMediaController> weakSelf = weak_from_this();
    const std::weak_ptr<platform::diskmanager::Connection> weakConnection = serviceConnection_;
    // The handler holds weak pointers only: the controller owns the connection, and strong ones
    // would keep both alive in a cycle.
    serviceConnection_->setInvalidationHandler([weakSelf, weakConnection] {
      const std::shared_ptr<KVMediaController> self = weakSelf.lock();
      if (!self) return;
      std::shared_ptr<platform::diskmanager::Connection> dropped;  // released after the lock
      {
        std::lock_guard guard(self->serviceConnectionLock_);
        // Only the broken connection is forgotten, never one made since.
        if (self->serviceConnection_ == weakConnection.lock()) dropped = std::move(self->serviceConnection_);
      }
      KVMediaLog(5, "XPC service connection invalidated");
    });
  }
  return serviceConnection_;
}

// Asks for the status now, blocking the caller until there is an answer or the time limit passes.
// With a service connection only the service is asked; the drive is read directly just when there
// is no connection, not when the service fails to answer.
int32_t KVMediaController::SMARTStatusForMedia(const std::shared_ptr<KVMedia>& media) {
  const std::string& name = media->bsdName();
  {
    std::lock_guard guard(smartInFlightLock_);
    // One query per disk at a time: a second caller gets notAsked at once instead of waiting for
    // the first.
    if (!smartInFlight_.insert(name).second) return notAsked;
  }

  int32_t status = queryFailed;
  try {
    if (const std::shared_ptr<platform::diskmanager::Connection> connection = serviceConnection()) {
      auto pending = std::make_shared<PendingReply>();
      connection->SMARTStatusForDevice(
          name,
          [pending](const std::string& record) {
            // Only a record of exactly five bytes counts. On a little-endian machine the bytes 20,
            // 0, 0, 0, 1 give status 20 and a non-zero last byte.
            if (record.size() == replyLength) {
              std::lock_guard guard(pending->lock);
              std::memcpy(&pending->status, record.data(), sizeof pending->status);
              pending->valid = record[4] != 0;
            }
            // Signalled whatever the record's length, so a malformed reply ends the wait at once
            // with queryFailed.
            pending->answered.signal();
          },
          [pending] { pending->answered.signal(); });
      // On a timeout status keeps queryFailed, and a late reply writes into the pending block that
      // its handler still shares.
      if (pending->answered.wait_for(platform::from_seconds(SMARTReplyTimeLimitSeconds))) {
        std::lock_guard guard(pending->lock);
        status = pending->status;
      } else {
        KVMediaLog(3, "%s: the disk service did not answer within %d seconds", name.c_str(),
                   static_cast<int>(SMARTReplyTimeLimitSeconds));
      }
    } else {
      KVIOService service = media->SMARTService();
      // Remembers that the medium had no service stored, so that one found now can be kept below.
      const bool fresh = !service;
      if (!service && media->isSMART()) service = media->copySMARTIOService();
      if (!service) {
        status = noService;
        // Reached when the medium has no stored service and either is not SMART-capable or yields
        // none when asked.
        media->setNotSMART();
      } else {
        const KV::SMARTReading reading = KV::read_ata_smart_status(
            service, environment_.ataPassThroughOpener ? environment_.ataPassThroughOpener : platform::iokit::open_ata_pass_through);
        // A newly found service is stored only after a valid reading; otherwise the next query
        // looks it up again.
        if (fresh && reading.valid) media->setSMARTService(service);
        status = reading.status;
      }
    }
  } catch (...) {
    // The mark goes whatever happened, or the disk would never be asked again.
    std::lock_guard guard(smartInFlightLock_);
    smartInFlight_.erase(name);
    throw;
  }

  std::lock_guard guard(smartInFlightLock_);
  smartInFlight_.erase(name);
  return status;
}

// Builds the user info of a status notice. Status 3 gives severity 0 with its text; status 7,
// which has no row, gives severity 2 and no description entry, so readers must cope with that key
// being absent.
KVMediaUserInfo KVMediaController::SMARTStatusDescription(int32_t status) {
  uint32_t severity = unknownSeverity;
  const char* text = nullptr;
  for (const StatusText& row : statusTexts) {
    if (row.status != status) continue;
    severity = row.severity;
    text = row.text;
  }
  KVMediaUserInfo info;
  info.values[std::string(KVMediaKeySMARTStatus)] = platform::Value(int64_t{status});
  info.values[std::string(KVMediaKeySMARTStatusSeverity)] = platform::Value(severity);
  info.values[std::string(KVMediaKeySMARTStatusSeverityDescription)] =
      platform::Value(KVMediaLocalizedString(severityTexts[severity]));
  if (text) info.values[std::string(KVMediaKeySMARTStatusDescription)] = platform::Value(KVMediaLocalizedString(text));
  return info;
}

// Starts the monitor thread and returns true once it is launched. False means a zero interval, a
// monitor already active or a thread that could not start.
bool KVMediaController::monitorSMARTStatusWithPollInterval(uint64_t milliseconds, uint32_t flags) {
  // Zero is refused because a stored interval of 0 is what tells the thread to end.
  if (milliseconds == 0 || e_smonActive.load(std::memory_order_acquire)) return false;
  // Made before the observer is added, as SMARTMediaDidAppear and the thread both use it; later
  // starts reuse it.
  std::call_once(smonConditionMade_, [this] { smonCondition_ = std::make_unique<platform::runtime::ConditionLock>(0); });
  const std::weak_ptr<KVMediaController> weakSelf = weak_from_this();
  const platform::runtime::ObserverId observer = platform::runtime::NotificationCenter::default_center().add_observer(
      std::string(KVMediaNotificationAppeared), nullptr,
      [weakSelf](const platform::runtime::Notification& notification) {
        if (const std::shared_ptr<KVMediaController> self = weakSelf.lock()) self->SMARTMediaDidAppear(notification);
      },
      this);
  // Swaps in the new observer and removes one left from an earlier start, so an appearance is not
  // handled twice.
  if (platform::runtime::ObserverId previous = smonAppearedObserver_.exchange(observer))
    platform::runtime::NotificationCenter::default_center().remove_observer(previous);
  e_smonPollInterval.store(milliseconds, std::memory_order_release);
  // The staleness period is in whole seconds, rounded down: 90500 ms becomes 90.
  KVSetMediaSMARTStalenessPeriod(static_cast<uint32_t>(milliseconds / 1000));
  constexpr const char* name = "kv.dm.SMARTmonitor";
  std::error_code error;
  // The thread holds a strong pointer, which keeps the controller alive until the loop ends.
  if (!platform::runtime::start_thread(name, [self = shared_from_this(), flags] { self->monitorSMARTStatusThread(flags); },
                                       error)) {
    KVLogError("%s: Cannot start the thread %s (%s); no SMART monitor", "KVMediaController", name, error.message());
    // Undoes the observer and the interval set above, so a failed start leaves no monitor half set
    // up.
    monitorSMARTStatusStop();
    return false;
  }
  return true;
}

// Asks the monitor to end without waiting for it. The thread looks at the interval only after its
// pause, so it can stay active for up to one more interval.
void KVMediaController::monitorSMARTStatusStop() {
  if (platform::runtime::ObserverId observer = smonAppearedObserver_.exchange(0))
    platform::runtime::NotificationCenter::default_center().remove_observer(observer);
  e_smonPollInterval.store(0, std::memory_order_release);
}

void KVMediaController::SMARTMediaDidAppear(const platform::runtime::Notification& notification) {
  if (!e_smonActive.load(std::memory_order_acquire) || !smonCondition_) return;
  const std::shared_ptr<KVMedia> media = notification.object.get<KVMedia>();
  if (!media || !media->isWholeDisk() || !media->isSMART()) return;
  smonCondition_->lock();
  // Condition 1 wakes the thread early for a new disk. It stays set if a pass is running, so the
  // next pause ends at once; several appearances in that time lead to one extra pass.
  smonCondition_->unlock_with_condition(1);
}

void KVMediaController::monitorSMARTStatusThread(uint32_t flags) {
  e_smonActive.store(true, std::memory_order_release);
  const bool reportVerified = (flags & 1) != 0;
  // Read once, so the pause length is fixed for the life of the thread; later reads only check for
  // zero.
  const uint64_t interval = e_smonPollInterval.load(std::memory_order_acquire);
  // Whether the application's delegate has a say is settled once; its answer is asked each pass.
  const bool delegateAnswers = platform::runtime::application_should_probe_smart_status().has_value();
  try {
    do {
      const bool allowed = !delegateAnswers || platform::runtime::application_should_probe_smart_status().value_or(true);
      // When the delegate says no, the pass runs over an empty list, and the thread still pauses
      // and asks again next time.
      for (const std::shared_ptr<KVMedia>& media : allowed ? rootMedia() : KVMediaList()) {
        if (!media->isWholeDisk() || !media->isSMART()) continue;
        const int32_t status = media->conditionalSMART();
        // A verified disk is reported only when bit 0 of flags is set: flags 1 sends a notice for
        // status 0, flags 0 does not.
        if (status == notAsked || status == noService || (status == 0 && !reportVerified)) continue;
        KVPostMediaNotification(KVMediaNotificationSMARTStatus, media, SMARTStatusDescription(status));
      }
      const platform::Clock::time_point wake = platform::deadline_after(platform::from_seconds(double(interval) / 1000.0));
      // Sleeps until the deadline or until a disk appears. Setting the condition back to 0 makes
      // the next pause a real one instead of returning immediately.
      if (smonCondition_->lock_when_condition(1, wake)) smonCondition_->unlock_with_condition(0);
    } while (e_smonPollInterval.load(std::memory_order_acquire) != 0);
  } catch (...) {
    // Cleared on an exception too, or every later start would be refused as already active.
    e_smonActive.store(false, std::memory_order_release);
    throw;
  }
  e_smonActive.store(false, std::memory_order_release);
}
