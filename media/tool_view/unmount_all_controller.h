// Unmounting every mounted volume under one medium (typically a whole disk), one at a time and
// deepest first: each through the registry's unmount, the next once the media notifications say
// the last is gone. The end is reported once, to the delegate. The synchronous form runs the
// calling thread's run loop until then.
//
// Everything runs on the main thread: the media notifications arrive there, and the controller's
// delayed steps are scheduled on the run loop of the thread that started it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/medium/media.h"
#include "platform/clock.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/sys/mount_table.h"

// Told about a run. Both have defaults, as a delegate may answer to either or neither.
class KVUnmountAllControllerDelegate {
 public:
  virtual ~KVUnmountAllControllerDelegate() = default;
  // Asked before each volume's unmount; false stops the run, which then ends without failure.
  virtual bool unmountAllShouldContinueFor(const std::shared_ptr<KVMedia>& /*root*/) { return true; }
  // Told once, at the end.
  virtual void unmountAllDidCompleteFor(const std::shared_ptr<KVMedia>& /*root*/, bool /*failure*/) {}
};

// Where kv_should_force_unmount looks; the machine's by default.
struct KVForceUnmountSources {
  std::function<unsigned()> effectiveUser;
  std::string mountinfo = platform::sys::default_mountinfo;
  // Whether an absolute path is a block device (stat when empty).
  std::function<bool(const std::string& path)> isBlockDevice;
  // Whether the volume mounted at a path is a recovery volume of the maker.
  std::function<bool(const std::string& mountPoint)> isRecoveryVolume;
  // The application folders registered under a bundle identifier.
  std::function<std::vector<std::string>(const std::string& bundleIdentifier)> applications;
};

class KVUnmountAllController final : public std::enable_shared_from_this<KVUnmountAllController> {
  struct Passkey {};

 public:
  // Starts unmounting the volumes under `root`; the controller keeps itself alive until it ends.
  static void unmountAllWithMedia(const std::shared_ptr<KVMedia>& root,
                                  std::shared_ptr<KVUnmountAllControllerDelegate> delegate);
  // Unmounts them and returns when all are done: true when every volume was unmounted. Runs the
  // calling thread's run loop meanwhile, in 0.25-second slices, for at most syncTimeout; a run
  // that has not ended by then is ended with failure.
  static bool unmountAllWithMedia(const std::shared_ptr<KVMedia>& root);
  // Room for a FUSE server to finish writing after each of several volumes.
  static constexpr double syncTimeoutSeconds = 120.0;
  // Where the runs of this process ask kv_should_force_unmount from now on (nothing: the
  // machine). For tests.
  static void setForceUnmountSourcesForTesting(std::optional<KVForceUnmountSources> sources);

  KVUnmountAllController(Passkey, std::shared_ptr<KVMedia> root, std::shared_ptr<KVUnmountAllControllerDelegate> delegate);
  ~KVUnmountAllController();
  KVUnmountAllController(const KVUnmountAllController&) = delete;
  KVUnmountAllController& operator=(const KVUnmountAllController&) = delete;

  // The mounted volumes still to unmount, in order; the first is the one being unmounted.
  KVMediaList mounts() const { return mounts_; }
  // Ends the run now, with failure, unless it has ended.
  void abandon();

 private:
  void start();
  void setMountedVolumesUsingMedia(const std::shared_ptr<KVMedia>& media);
  void addChildren(const std::shared_ptr<KVMedia>& media);
  void beginUnmountAll();
  void unmountMedia(const std::shared_ptr<KVMedia>& media);
  void unmountAllDidComplete();
  void volUnmount(const platform::runtime::Notification& notification);
  void childChanged(const platform::runtime::Notification& notification);
  void mediaError(const platform::runtime::Notification& notification);
  // Runs `step` on the next pass of the starting thread's run loop.
  void schedule(std::function<void(KVUnmountAllController&)> step);
  bool listed(const platform::runtime::NotificationObject& object) const;

  std::shared_ptr<KVUnmountAllController> _strongSelf;
  std::shared_ptr<KVUnmountAllControllerDelegate> delegate_;
  std::shared_ptr<KVMedia> root_;
  KVMediaList mounts_;
  bool failed_ = false;
  bool completed_ = false;
  std::shared_ptr<platform::runtime::RunLoop> loop_;
};

// Whether the unmounts of a run are forced: yes when the system runs from a recovery volume of
// the maker; no without root rights; no unless "/" is a local volume that root mounted; yes when
// it is read-only; no when the system's file manager is installed with the system; else yes.
bool kv_should_force_unmount(const KVForceUnmountSources& sources = {});
