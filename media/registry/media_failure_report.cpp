/*
 * Turns a failed disk operation into a KVMediaNotificationOpFailure notification with localized
 * texts, and a log line. A report first obtains the strings table, then finds the medium by name
 * and takes it off the pending operations, and only then picks its texts: one by status number,
 * the title and advice by kind of operation. The table is the only state kept here; reports on
 * different threads share it through an atomic pointer and never change it once built.
 */
#include "media/registry/media_failure_report.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "media/extensions/localized_string.h"
#include "media/registry/media_controller.h"
#include "media/medium/media_log.h"
#include "platform/dispatch/queue.h"

namespace {

// Keys of the error-strings table.
constexpr std::string_view stringsTableKey = "DAStringsTableKey";
constexpr std::string_view ejectStringsKey = "DAEjectStringsKey";
constexpr std::string_view changeRequestStringsKey = "DAChangeRequestStringsKey";
constexpr std::string_view unknownStringsKey = "DAUnknownStringsKey";
constexpr std::string_view titleKey = "DAOpTitleKey";
constexpr std::string_view messageKey = "DAOpMessageKey";

constexpr std::chrono::seconds mainThreadWait(10);

// The texts of the statuses, of the operations' titles and of their advice.
platform::Dictionary makeErrorStrings() {
  // The position in this array is the number statusStringIndex returns: 0 is the empty text for no
  // error, 1 "Unknown Error", 12 "Unsupported request". Reordering the texts means changing the
  // numbers there as well.
  platform::Array statuses{std::string()};
  for (const char* text : {"Unknown Error", "Device is busy", "Bad argument", "Device is locked", "Resource shortage",
                           "Device not found", "Device not mounted", "Operation not permitted", "Not authorized",
                           "Device not ready", "Device is read only", "Unsupported request"})
    statuses.emplace_back(KVMediaLocalizedString(text));
  // Without advice the entry has no messageKey, and the report then leaves
  // KVMediaKeyOpFailureMsgString out of its user info.
  auto operation = [](const char* title, const char* advice) {
    platform::Dictionary strings{{std::string(titleKey), KVMediaLocalizedString(title)}};
    if (advice) strings.emplace(std::string(messageKey), KVMediaLocalizedString(advice));
    return platform::Value(std::move(strings));
  };
  // Each tableKey that operationStrings can return needs an entry here, because the report looks
  // it up with at().
  return platform::Dictionary{
      {std::string(stringsTableKey), platform::Value(std::move(statuses))},
      {std::string(KVMediaNotificationMounted), operation("Mount", "Please verify the drive, it may need to be repaired.")},
      {std::string(KVMediaNotificationUnmounted), operation("Unmount", "The drive may be in use by an application.")},
      {std::string(ejectStringsKey), operation("Eject", nullptr)},
      {std::string(KVMediaNotificationRenamed), operation("Rename", nullptr)},
      {std::string(changeRequestStringsKey), operation("Change Request", nullptr)},
      {std::string(unknownStringsKey), operation("Unknown", nullptr)},
  };
}

// Never destroyed: failure reports come on the monitor thread until the process ends.
std::atomic<std::shared_ptr<const platform::Dictionary>>& installedErrorStrings =
    *new std::atomic<std::shared_ptr<const platform::Dictionary>>;

// The table, built on the main thread the first time. Two threads that build it at once both
// install theirs; the later one stays. A main thread that does not answer in time is logged and
// the texts, which need nothing of it here, are made on this thread for this report.
std::shared_ptr<const platform::Dictionary> errorStrings() {
  if (auto table = installedErrorStrings.load()) return table;
  std::shared_ptr<const platform::Dictionary> table;
  if (platform::dispatch::main_queue()->sync([&] { table = std::make_shared<const platform::Dictionary>(makeErrorStrings()); },
                                             platform::deadline_after(mainThreadWait))) {
    installedErrorStrings.store(table);
    return table;
  }
  KV::log::write(1, "%s: the main thread did not build the error strings within %d seconds",
                 "KVReportMediaOperationFailure", static_cast<int>(mainThreadWait.count()));
  // This table is not installed, so the next report tries the main thread again and may wait as
  // long.
  return std::make_shared<const platform::Dictionary>(makeErrorStrings());
}

// The index of a status's text among the thirteen status strings.
size_t statusStringIndex(int32_t status) {
  static constexpr std::array<uint8_t, 23> byErrno = {0, 8, 6, 1, 1, 1, 10, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 3};
  const auto bits = static_cast<uint32_t>(status);
  size_t index;
  // Bits 14 to 25 tell a wrapped errno from the disk service's own codes; the low byte holds the
  // number in both cases. ENOENT wrapped by dissentOf has low byte 2, so byErrno gives 6, "Device
  // not found". An errno past the end of the table gives 1.
  if ((bits & 0x3FFC000) == static_cast<uint32_t>(KVMediaWrappedErrno)) {
    const uint32_t error = bits & 0xFF;
    index = error < byErrno.size() ? byErrno[error] : 1;
  } else {
    index = bits & 0xFF;  // the disk service's own codes end in 1 to 12
  }
  // Keeps the result within the thirteen texts. Only an unwrapped code can exceed 12 here: low
  // byte 16 reads as "Device is busy", the mount time-out as "Device not ready", anything else as
  // "Unknown Error".
  if (index > 12) index = index == 16 ? 2 : index == KVMediaStatusMountTimedOut ? 10 : 1;
  return index;
}

struct OperationStrings {
  std::string_view successNotification;  // what success would have posted
  std::string_view tableKey;
};

OperationStrings operationStrings(int32_t kind) {
  switch (kind) {
    // An eject names the same success notification as an unmount, but has its own title and no
    // advice.
    case KVMediaOperation::Eject: return {KVMediaNotificationUnmounted, ejectStringsKey};
    case KVMediaOperation::Unmount: return {KVMediaNotificationUnmounted, KVMediaNotificationUnmounted};
    case KVMediaOperation::ChangeRequest: return {"", changeRequestStringsKey};
    case KVMediaOperation::Mount: return {KVMediaNotificationMounted, KVMediaNotificationMounted};
    case KVMediaOperation::Rename: return {KVMediaNotificationRenamed, KVMediaNotificationRenamed};
    default: return {"", unknownStringsKey};
  }
}

}  // namespace

// The next report builds the table anew; a report still using the old one keeps it alive through
// its own pointer.
void KVMediaFailureReportResetForTesting() { installedErrorStrings.store(nullptr); }

// Runs on the calling thread: the monitor thread for completions, the mount caller's run loop for
// a time-out. Without a controller or a medium of that name, nothing is posted or logged.
void KVReportMediaOperationFailure(const char* bsdName, int32_t kind, int32_t status) {
  // Fetched before the medium is looked up, so a wait for the main thread cannot leave the lookup
  // out of date.
  const std::shared_ptr<const platform::Dictionary> strings = errorStrings();
  const std::string name = bsdName ? bsdName : "";
  std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
  std::shared_ptr<KVMedia> media = controller ? controller->mediaWithBSDName(name) : nullptr;
  if (!media) return;
  // Comes before the early return below, so that a medium whose report is dropped still leaves the
  // pending operations; otherwise its next mount would be refused with EINPROGRESS.
  controller->removePending(media);

  const platform::Value& statusTexts = (*strings).at(std::string(stringsTableKey));
  const std::string statusText = (*statusTexts.as_array())[statusStringIndex(status)].string_or("");
  const OperationStrings operation = operationStrings(kind);
  const platform::Value& texts = (*strings).at(std::string(operation.tableKey));
  // A mount reported as failed or timed out while the medium is in fact mounted is not announced
  // to observers.
  if (kind == KVMediaOperation::Mount && media->isMounted()) return;

  KVMediaUserInfo info;
  info.values.emplace(KVMediaKeyOpFailureID, std::string(operation.successNotification));
  info.values.emplace(KVMediaKeyOpFailureType, texts[titleKey].string_or(""));
  info.values.emplace(KVMediaKeyOpFailureBSDName, name);
  info.values.emplace(KVMediaKeyOpFailureError, status);
  info.values.emplace(KVMediaKeyOpFailureErrorString, statusText);
  if (const std::string* advice = texts[messageKey].as_string()) info.values.emplace(KVMediaKeyOpFailureMsgString, *advice);
  KVPostMediaNotification(KVMediaNotificationOpFailure, media, std::move(info));
  KVMediaLog(2, "DiskArb failure for device '%s', with type %d and status 0x%X", name, kind, static_cast<uint32_t>(status));
}
