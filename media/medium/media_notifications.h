// The notifications through which the media framework tells the rest of the program about media.
// They are delivered on the main thread, in posting order, while the main thread runs its run
// loop. A notice about a medium that is no longer registered is dropped (all but
// KVMediaNotificationDisappeared), and KVMediaNotificationUpdatedInfo is coalesced per medium:
// a burst of them reaches observers once, 0.2 seconds after the last.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/notification_center.h"
#include "platform/value.h"

// Notification names; each one's text is its own name.
inline constexpr std::string_view KVMediaNotificationAppeared = "KVMediaNotificationAppeared";
inline constexpr std::string_view KVMediaNotificationDisappeared = "KVMediaNotificationDisappeared";
inline constexpr std::string_view KVMediaNotificationInitialDiscoveryCompleted =
    "KVMediaNotificationInitialDiscoveryCompleted";
inline constexpr std::string_view KVMediaNotificationUpdatedInfo = "KVMediaNotificationUpdatedInfo";
inline constexpr std::string_view KVMediaNotificationChildChange = "KVMediaNotificationChildChange";
inline constexpr std::string_view KVMediaNotificationProbed = "KVMediaNotificationProbed";
inline constexpr std::string_view KVMediaNotificationMounted = "KVMediaNotificationMounted";
inline constexpr std::string_view KVMediaNotificationUnmounted = "KVMediaNotificationUnmounted";
inline constexpr std::string_view KVMediaNotificationRenamed = "KVMediaNotificationRenamed";
inline constexpr std::string_view KVMediaNotificationCreationFailed = "KVMediaNotificationCreationFailed";
inline constexpr std::string_view KVMediaNotificationOpFailure = "KVMediaNotificationOpFailure";
inline constexpr std::string_view KVMediaNotificationClaimRequestDidComplete =
    "KVMediaNotificationClaimRequestDidComplete";
inline constexpr std::string_view KVMediaNotificationDidReleaseClaim = "KVMediaNotificationDidReleaseClaim";
inline constexpr std::string_view KVMediaNotificationApplicationWillMount = "KVMediaNotificationApplicationWillMount";
inline constexpr std::string_view KVMediaNotificationApplicationWillUnmount =
    "KVMediaNotificationApplicationWillUnmount";
inline constexpr std::string_view KVMediaNotificationSMARTStatus = "KVMediaNotificationSMARTStatus";

// User-info keys of KVMediaNotificationOpFailure, in the order they are filled, and of the
// claim outcome (KVMediaKeyOpFailureError).
inline constexpr std::string_view KVMediaKeyOpFailureID = "KVMediaKeyOpFailureID";
inline constexpr std::string_view KVMediaKeyOpFailureType = "KVMediaKeyOpFailureType";
inline constexpr std::string_view KVMediaKeyOpFailureBSDName = "KVMediaKeyOpFailureBSDName";
inline constexpr std::string_view KVMediaKeyOpFailureError = "KVMediaKeyOpFailureError";
inline constexpr std::string_view KVMediaKeyOpFailureErrorString = "KVMediaKeyOpFailureErrorString";
inline constexpr std::string_view KVMediaKeyOpFailureMsgString = "KVMediaKeyOpFailureMsgString";

// User-info keys of KVMediaNotificationChildChange: the child that came or went.
inline constexpr std::string_view KVMediaChildAddedKey = "add";
inline constexpr std::string_view KVMediaChildRemovedKey = "remove";

// User-info keys of KVMediaNotificationSMARTStatus: the status and its severity (numbers) and
// their texts (the status text only for a status that has one).
inline constexpr std::string_view KVMediaKeySMARTStatus = "KVMediaKeySMARTStatus";
inline constexpr std::string_view KVMediaKeySMARTStatusSeverity = "KVMediaKeySMARTStatusSeverity";
inline constexpr std::string_view KVMediaKeySMARTStatusSeverityDescription = "KVMediaKeySMARTStatusSeverityDescription";
inline constexpr std::string_view KVMediaKeySMARTStatusDescription = "KVMediaKeySMARTStatusDescription";

// User information of a media notification: property values, and objects (a child medium).
struct KVMediaUserInfo {
  platform::Dictionary values;
  std::map<std::string, platform::runtime::NotificationObject, std::less<>> objects;
};

// One notice on its way to the main thread: a name, an object (a medium, the controller, a BSD
// name as a string, or none) and user information (or none).
struct KVMediaNotice {
  std::string name;
  platform::runtime::NotificationObject object;
  std::optional<KVMediaUserInfo> userInfo;
};

// Whether two objects of notices are the same: media by BSD name, strings by text, anything else
// by identity.
bool KVMediaNoticeObjectsEqual(const platform::runtime::NotificationObject& a,
                               const platform::runtime::NotificationObject& b);
// Whether two notices are the same notice: same name, same object, equal user information.
bool KVMediaNoticesEqual(const KVMediaNotice& a, const KVMediaNotice& b);

// The notice for these parts: without an object there is no user information either.
KVMediaNotice KVMakeMediaNotice(std::string_view name, platform::runtime::NotificationObject object,
                                std::optional<KVMediaUserInfo> userInfo);

// Any thread. Has the registry (the process's KVMediaServices) post the notice on the main
// thread, without waiting; nothing happens when there is no registry.
void KVPostMediaNotification(std::string_view name, platform::runtime::NotificationObject object = {},
                             std::optional<KVMediaUserInfo> userInfo = std::nullopt);

// The same, but waits until the main thread has posted it; on the main thread it posts at once.
// A main thread that does not take it within 10 seconds is written to the console (level 1) and
// the notice is withdrawn; the answer says whether it was posted.
bool KVPostMediaNotificationAndWait(std::string_view name, platform::runtime::NotificationObject object = {},
                                    std::optional<KVMediaUserInfo> userInfo = std::nullopt);
