// A medium's SMART status: asked of the registry's query, kept for a staleness period that the
// registry's SMART monitor may set.
#include <atomic>

#include "media/medium/media.h"
#include "media/medium/media_services.h"
#include "platform/clock.h"

namespace {

constexpr int32_t notAsked = KVMediaSMARTNotAsked;
constexpr int32_t noService = KVMediaSMARTNoService;
constexpr int32_t queryFailed = KVMediaSMARTQueryFailed;
constexpr int32_t testInProgress = 1;

std::atomic<uint32_t> stalenessPeriod{300};

int64_t wholeSecondsNow() { return static_cast<int64_t>(platform::seconds_since_1970()); }

}  // namespace

uint32_t KVMediaSMARTStalenessPeriod() { return stalenessPeriod.load(std::memory_order_relaxed); }

void KVSetMediaSMARTStalenessPeriod(uint32_t seconds) { stalenessPeriod.store(seconds, std::memory_order_relaxed); }

// Asks whatever the age of the stored status is. No lock is held during the query.
int32_t KVMedia::SMART() {
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  if (!services) return queryFailed;
  const int32_t status = services->SMARTStatusForMedia(self());
  // A query that runs already stores nothing here, so the old status and its time stay as they
  // were.
  if (status == notAsked) return testInProgress;
  const int64_t now = wholeSecondsNow();
  WriteLock guard = writeLock();
  state_.e_smartStatus = status;
  // Two threads may take the lock in another order than they read the clock; the later time is
  // kept.
  if (now > state_.e_lastSMARTUpdate) state_.e_lastSMARTUpdate = now;
  return status;
}

int32_t KVMedia::conditionalSMART() {
  int64_t last = 0;
  {
    ReadLock guard = readLock();
    last = state_.e_lastSMARTUpdate;
  }
  // With a last update at 1000 and a period of 300, nothing is asked before 1300.
  if (wholeSecondsNow() < last + int64_t{KVMediaSMARTStalenessPeriod()}) return notAsked;
  return SMART();
}

int32_t KVMedia::SMARTStatus() {
  // The call repeats this climb from the disk it finds, so the topmost whole disk answers, from
  // its own stored status.
  for (std::shared_ptr<KVMedia> up = parent(); up; up = up->parent())
    if (up->isWholeDisk()) return up->SMARTStatus();
  int32_t status = 0;
  int64_t last = 0;
  {
    ReadLock guard = readLock();
    status = state_.e_smartStatus;
    last = state_.e_lastSMARTUpdate;
  }
  // A stored noService is final here, while a stored failure is asked again once it is stale.
  if (status != noService && wholeSecondsNow() >= last + int64_t{KVMediaSMARTStalenessPeriod()})
    return SMART();
  return status;
}
