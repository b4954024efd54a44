/*
 * Builds media notices, compares them, and hands them to the process's KVMediaServices, which does
 * the actual posting. Both posting functions go through KVMakeMediaNotice, so its rule on user
 * information holds for either way.
 */
#include "media/medium/media_notifications.h"

#include "media/medium/media.h"
#include "media/medium/media_services.h"

using platform::runtime::NotificationObject;

namespace {

bool userInfosEqual(const KVMediaUserInfo& a, const KVMediaUserInfo& b) {
  // The size test must come first: the loop below watches only the end of `a`.
  if (a.values != b.values || a.objects.size() != b.objects.size()) return false;
  // Both maps are sorted by key, so walking them in step pairs equal keys.
  for (auto i = a.objects.begin(), j = b.objects.begin(); i != a.objects.end(); ++i, ++j)
    if (i->first != j->first || !KVMediaNoticeObjectsEqual(i->second, j->second)) return false;
  return true;
}

}  // namespace

bool KVMediaNoticeObjectsEqual(const NotificationObject& a, const NotificationObject& b) {
  if (a.identity() == b.identity()) return true;
  // The kind of `a` decides: once it is a medium, the text comparison is never reached.
  if (auto media = a.get<KVMedia>()) return media->isEqual(b.get<KVMedia>().get());
  auto text = a.get<std::string>(), other = b.get<std::string>();
  return text && other && *text == *other;
}

bool KVMediaNoticesEqual(const KVMediaNotice& a, const KVMediaNotice& b) {
  if (a.name != b.name || !KVMediaNoticeObjectsEqual(a.object, b.object)) return false;
  // Missing user information differs from an empty one; past this test, `b` has some whenever `a`
  // does.
  if (a.userInfo.has_value() != b.userInfo.has_value()) return false;
  return !a.userInfo || userInfosEqual(*a.userInfo, *b.userInfo);
}

KVMediaNotice KVMakeMediaNotice(std::string_view name, NotificationObject object, std::optional<KVMediaUserInfo> userInfo) {
  KVMediaNotice notice{std::string(name), std::move(object), std::nullopt};
  // Tests the notice's object because the parameter has already been moved from.
  if (notice.object) notice.userInfo = std::move(userInfo);
  return notice;
}

void KVPostMediaNotification(std::string_view name, NotificationObject object, std::optional<KVMediaUserInfo> userInfo) {
  if (std::shared_ptr<KVMediaServices> services = KVMediaExistingServices())
    services->postMediaNotification(KVMakeMediaNotice(name, std::move(object), std::move(userInfo)));
}

bool KVPostMediaNotificationAndWait(std::string_view name, NotificationObject object,
                                    std::optional<KVMediaUserInfo> userInfo) {
  // The shared pointer keeps the registry alive throughout the wait.
  std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
  return services && services->postMediaNotificationAndWait(KVMakeMediaNotice(name, std::move(object), std::move(userInfo)));
}
