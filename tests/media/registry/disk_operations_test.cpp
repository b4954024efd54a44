// The registry's operations through the disk service: what each answers at once (started, in
// progress, nothing to unmount, no disk service), what it asks of the disk service (the eject of
// a partition's whole disk, read-only mounts), how its outcome is reported (the mount time-out,
// the delegate's refusal, a rename and its completion), and exclusive claims. On the fake clock,
// over the USB stick's fixture tree, with a disk service of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "media/registry/media_failure_report.h"
#include "platform/diskarb/claim_table.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/distributed_notification_center.h"
#include "tests/media/media_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace KVMediaAttributes;

// "NAME OBJECT" of each notice but the information ones, which say nothing here.
std::vector<std::string> notices(const NotificationRecorder& recorder) {
  std::vector<std::string> out;
  for (const std::string& line : recorder.summary())
    if (line.find("UpdatedInfo") == std::string::npos) out.push_back(line);
  return out;
}

// "failed OPERATION STATUS NAME" of each failure report: the operation by the notice that its
// success would have posted.
std::vector<std::string> failures(const NotificationRecorder& recorder) {
  std::vector<std::string> out;
  for (const NotificationRecorder::Delivery& d : recorder.deliveries()) {
    if (d.notification.name != KVMediaNotificationOpFailure) continue;
    const platform::Dictionary& info = d.notification.user_info;
    const platform::Value* id = platform::find(info, KVMediaKeyOpFailureID);
    const platform::Value* status = platform::find(info, KVMediaKeyOpFailureError);
    const platform::Value* name = platform::find(info, KVMediaKeyOpFailureBSDName);
    out.push_back("failed " + (id ? id->string_or("?") : "?") + " " + std::to_string(status ? status->int_or(-1) : -1) +
                  " " + (name ? name->string_or("?") : "?"));
  }
  return out;
}

class DelegateSaying final : public KVMediaControllerDelegate {
 public:
  explicit DelegateSaying(bool allow) : allow_(allow) {}
  bool allowMediaToMount(const std::shared_ptr<KVMedia>& media) override {
    asked.push_back(media->bsdName());
    return allow_;
  }
  std::vector<std::string> asked;

 private:
  bool allow_;
};

class DiskOperationsTest : public ScriptedRegistryTest {
 protected:
  // The stick's media registered (sdb, sdb1, sdb2), with the disk service or without it; the
  // mount table is the test's own, and sdb1's device number is the kernel's 8:17.
  std::shared_ptr<KVMediaController> stick(bool diskService = true) {
    qmtest::write_file(mountinfo_, "");
    // The claims of the machine, whose disks are the tree's.
    claims_ = std::make_shared<platform::diskarb::ClaimTable>(
        [](const std::string& name) -> std::optional<std::string> { return name.substr(0, 3); });
    script("usb_stick", {{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}}, [this, diskService](KVMediaControllerEnvironment& env) {
      env.diskArbitration = diskService;
      env.mountinfo = mountinfo_;
      env.sysfsRoot = tree_->dir.path();
      std::filesystem::create_directories(tree_->dir.path() + "/dev/block");
      EXPECT_EQ(symlink("../../class/block/sdb1", (tree_->dir.path() + "/dev/block/8:17").c_str()), 0);
    });
    std::shared_ptr<KVMediaController> c = controller();
    runMainLoop(0.5);
    return c;
  }
  std::shared_ptr<KVMedia> medium(const std::string& name) { return controller()->mediaWithBSDName(name); }
  void setMounted(const std::string& name) {
    KVMediaTesting::edit(*medium(name), [&](KVMediaTesting::State& s) {
      s.e_attributeFlags |= Mounted;
      s.e_where = "/media/" + name;
    });
  }
  // The mount table lists sdb1 mounted (as the disk service's mount would leave it).
  void listFirstPartitionMounted() { qmtest::write_file(mountinfo_, "100 1 8:17 / /media/STICK rw - ext4 /dev/sdb1 rw\n"); }

  qmtest::TempDir tmp_;
  const std::string mountinfo_ = tmp_.file("mountinfo");
};

TEST_F(DiskOperationsTest, AnOperationInProgressRefusesASecond) {
  std::shared_ptr<KVMediaController> c = stick();
  auto held = std::make_shared<platform::dispatch::Semaphore>(0);
  operations_->hold = [held](const std::string&) { held->wait(platform::deadline_after(1000s)); };
  setMounted("sdb2");
  struct Case {
    const char* what;
    std::string name;
    std::function<int32_t(KVMediaController&, const std::shared_ptr<KVMedia>&)> first, second;
  } cases[] = {
      {"a mount, then a mount", "sdb1", [](auto& k, auto& m) { return k.mount(m, std::nullopt, 0); },
       [](auto& k, auto& m) { return k.mount(m, std::nullopt, 0); }},
      {"an unmount, then a mount", "sdb2", [](auto& k, auto& m) { return k.unmount(m, false, false); },
       [](auto& k, auto& m) { return k.mount(m, std::nullopt, 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::shared_ptr<KVMedia> m = medium(k.name);
    ASSERT_EQ(k.first(*c, m), 0);
    EXPECT_EQ(k.second(*c, m), EINPROGRESS);
    EXPECT_EQ(k.second(*c, m), EINPROGRESS);
    // The first stays pending, in its own list.
    EXPECT_TRUE(c->isPending(KVMediaPendingOperation::mount, *m) || c->isPending(KVMediaPendingOperation::unmount, *m));
  }
  EXPECT_EQ(c->unmount(medium("sdb2"), true, false), EINPROGRESS);
  held->signal();
  held->signal();
  runMainLoop(1);
  // Each asked once (a mount waits for its approval on the monitor thread: the order may vary).
  std::vector<std::string> calls = operations_->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"mount sdb1", "unmount sdb2"}));
}

TEST_F(DiskOperationsTest, UnmountsAndEjectsGoToTheirTargetsWithTheirOptions) {
  std::shared_ptr<KVMediaController> c = stick();
  ASSERT_TRUE(medium("sdb")->isEjectable()) << "a USB stick";
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> mounted;
    bool force, eject;
    int32_t status;
    std::vector<std::string> calls;
  } cases[] = {
      {"a volume", "sdb1", {"sdb1"}, false, false, 0, {"unmount sdb1"}},
      {"a volume, forced", "sdb1", {"sdb1"}, true, false, 0, {"unmount sdb1 force"}},
      {"nothing mounted", "sdb1", {}, false, false, EINVAL, {}},
      {"nothing mounted, ejected", "sdb1", {}, false, true, 0, {"eject sdb"}},
      // A partition's eject unmounts every volume of its whole disk, then ejects the disk.
      {"a partition ejected", "sdb1", {"sdb1"}, false, true, 0, {"unmount sdb whole", "eject sdb"}},
      {"a partition ejected, forced", "sdb2", {"sdb2"}, true, true, 0, {"unmount sdb force whole", "eject sdb"}},
      {"the disk, a partition of it mounted", "sdb", {"sdb2"}, false, false, 0, {"unmount sdb"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string& name : k.mounted) setMounted(name);
    const size_t before = operations_->calls().size();
    EXPECT_EQ(c->unmount(medium(k.name), k.force, k.eject), k.status);
    runMainLoop(1);
    const std::vector<std::string> all = operations_->calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), k.calls);
    // A disk ejected while nothing of it was mounted stays pending until it goes: its media leave
    // the registry when the kernel removes them, which this disk service does not make happen.
    const bool ejectedAlone = k.eject && k.mounted.empty();
    for (const char* name : {"sdb", "sdb1", "sdb2"}) {
      EXPECT_EQ(c->isPending(KVMediaPendingOperation::unmount, *medium(name)), ejectedAlone && name == std::string("sdb"))
          << name;
      KVMediaTesting::setAttributes(*medium(name), 0, Mounted);
    }
    c->removePending(medium("sdb"));
  }
}

TEST_F(DiskOperationsTest, WithoutTheDiskServiceNothingIsStartedAndClaimsAreGrantedAtOnce) {
  std::shared_ptr<KVMediaController> c = stick(false);
  ASSERT_FALSE(c->hasDiskArbSession());
  setMounted("sdb1");
  NotificationRecorder recorder;
  EXPECT_EQ(c->mount(medium("sdb2"), std::nullopt, 0), ENOTSUP);
  EXPECT_EQ(c->unmount(medium("sdb1"), false, false), ENOTSUP);
  EXPECT_EQ(c->unmount(medium("sdb1"), false, true), ENOTSUP);
  EXPECT_FALSE(c->renameMedia(medium("sdb1"), "NEW"));
  for (const char* name : {"sdb", "sdb1", "sdb2"}) {
    EXPECT_FALSE(c->isPending(KVMediaPendingOperation::mount, *medium(name))) << name;
    EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *medium(name))) << name;
  }
  c->claimMedia(medium("sdb2"));
  EXPECT_TRUE(medium("sdb2")->claimedExclusive());
  c->releaseClaimOnMedia(medium("sdb2"));
  EXPECT_FALSE(medium("sdb2")->claimedExclusive());
  runMainLoop(31);
  EXPECT_TRUE(operations_->calls().empty());
  EXPECT_EQ(notices(recorder), std::vector<std::string>{"KVMediaNotificationClaimRequestDidComplete sdb2"});
  EXPECT_TRUE(failures(recorder).empty());
}

TEST_F(DiskOperationsTest, MountsAreReadOnlyWhenAskedAndTimeOutAfterThirtySeconds) {
  std::shared_ptr<KVMediaController> c = stick();
  struct Case {
    const char* what;
    uint64_t options;
    bool answers;  // the disk service's mount returns (and the table lists the volume)
    std::vector<std::string> calls;
    std::vector<std::string> failures;
  } cases[] = {
      {"plain", 0, true, {"mount sdb1"}, {}},
      {"read-only", KVMediaController::mountReadOnly, true, {"mount sdb1 ro"}, {}},
      // Linux has no mark that hides a volume from browsing.
      {"read-only, not browsable", KVMediaController::mountReadOnly | KVMediaController::mountNoBrowse, true,
       {"mount sdb1 ro"}, {}},
      {"not browsable", KVMediaController::mountNoBrowse, true, {"mount sdb1"}, {}},
      // The disk service's answer comes after the report: the mount itself is not stopped.
      {"no answer", 0, false, {"mount sdb1"}, {"failed KVMediaNotificationMounted 60 sdb1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qmtest::write_file(mountinfo_, "");
    ASSERT_TRUE(c->volumeDidUnmount("sdb1") || !medium("sdb1")->isMounted());
    auto held = std::make_shared<platform::dispatch::Semaphore>(0);
    const bool answers = k.answers;
    operations_->hold = [this, held, answers](const std::string&) {
      if (answers) {
        listFirstPartitionMounted();
      } else {
        held->wait(platform::deadline_after(1000s));
      }
    };
    const size_t before = operations_->calls().size();
    NotificationRecorder recorder;
    ASSERT_EQ(c->mount(medium("sdb1"), std::nullopt, k.options), 0);
    runMainLoop(29);
    EXPECT_EQ(failures(recorder), std::vector<std::string>{}) << "not yet";
    EXPECT_EQ(c->isPending(KVMediaPendingOperation::mount, *medium("sdb1")), !k.answers);
    EXPECT_EQ(medium("sdb1")->isMounted(), k.answers);
    runMainLoop(2);
    EXPECT_EQ(failures(recorder), k.failures);
    EXPECT_FALSE(c->isPending(KVMediaPendingOperation::mount, *medium("sdb1")));
    held->signal();
    runMainLoop(1);
    const std::vector<std::string> all = operations_->calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), k.calls);
    operations_->hold = nullptr;
  }
}

TEST_F(DiskOperationsTest, TheDelegateRefusesAMountBeforeTheDiskServiceIsAsked) {
  std::shared_ptr<KVMediaController> c = stick();
  auto delegate = std::make_shared<DelegateSaying>(false);
  c->setDelegate(delegate);
  NotificationRecorder recorder;
  ASSERT_EQ(c->mount(medium("sdb1"), std::nullopt, 0), 0);
  runMainLoop(1);
  EXPECT_EQ(delegate->asked, std::vector<std::string>{"sdb1"});
  EXPECT_TRUE(operations_->calls().empty());
  EXPECT_EQ(failures(recorder), std::vector<std::string>{"failed KVMediaNotificationMounted " +
                                                         std::to_string(KVMediaController::diskArbExclusiveAccess) + " sdb1"});
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::mount, *medium("sdb1")));
  // Allowed, it goes on to the disk service.
  c->setDelegate(std::make_shared<DelegateSaying>(true));
  ASSERT_EQ(c->mount(medium("sdb1"), std::nullopt, 0), 0);
  runMainLoop(1);
  EXPECT_EQ(operations_->calls(), std::vector<std::string>{"mount sdb1"});
}

TEST_F(DiskOperationsTest, ARenameIsAnnouncedWhenItCompletesAndReportedWhenItFails) {
  std::shared_ptr<KVMediaController> c = stick();
  struct Case {
    const char* what;
    int result;
    std::vector<std::string> notices;
  } cases[] = {
      {"done", 0, {"KVMediaNotificationRenamed sdb1"}},
      {"refused", EROFS, {"KVMediaNotificationOpFailure sdb1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    operations_->renameResult = k.result;
    NotificationRecorder recorder;
    EXPECT_TRUE(c->renameMedia(medium("sdb1"), "New Name"));
    runMainLoop(1);
    EXPECT_EQ(notices(recorder), k.notices);
    if (k.result != 0) {
      EXPECT_EQ(failures(recorder), std::vector<std::string>{"failed KVMediaNotificationRenamed " +
                                                             std::to_string(KVMediaWrappedErrno | k.result) + " sdb1"});
    }
  }
  EXPECT_EQ(operations_->calls(), (std::vector<std::string>{"rename sdb1 New Name", "rename sdb1 New Name"}));
  // A medium the disk service does not know is not renamed.
  operations_->forget("sdb2");
  EXPECT_FALSE(c->renameMedia(medium("sdb2"), "Other"));
}

TEST_F(DiskOperationsTest, AClaimIsKeptFromOthersUntilItIsReleased) {
  std::shared_ptr<KVMediaController> c = stick();
  NotificationRecorder recorder;
  std::vector<std::string> distributed;
  const platform::runtime::ObserverId observer = platform::runtime::DistributedNotificationCenter::shared().add_observer(
      std::string(KVMediaNotificationDidReleaseClaim), std::nullopt,
      [&](const platform::runtime::DistributedNotification& n) { distributed.push_back(n.object); });
  c->claimMedia(medium("sdb"));
  runMainLoop(1);
  EXPECT_TRUE(medium("sdb")->claimedByApplication());
  EXPECT_TRUE(medium("sdb1")->claimedExclusive()) << "a partition of the claimed disk";

  // Another program asks for a partition of the disk: this process keeps its claim.
  EXPECT_EQ(claims_->claim("sdb1", "another program"), EBUSY);
  EXPECT_TRUE(c->releaseClaimForDevice("sdc")) << "no such medium: nothing to keep";

  c->releaseClaimOnMedia(medium("sdb"));
  runMainLoop(1);
  EXPECT_FALSE(medium("sdb")->claimedByApplication());
  EXPECT_FALSE(claims_->holder("sdb1").has_value());
  EXPECT_TRUE(c->releaseClaimForDevice("sdb"));
  // Now the other program gets it; this process sees the partition claimed.
  EXPECT_EQ(claims_->claim("sdb1", "another program"), 0);
  EXPECT_TRUE(medium("sdb1")->claimedExclusive());
  EXPECT_FALSE(medium("sdb1")->claimedByApplication());
  EXPECT_EQ(claims_->release("sdb1", "another program"), 0);
  EXPECT_EQ(notices(recorder), (std::vector<std::string>{"KVMediaNotificationClaimRequestDidComplete sdb",
                                                         "KVMediaNotificationDidReleaseClaim sdb"}));
  EXPECT_EQ(distributed, std::vector<std::string>{"sdb"});
  platform::runtime::DistributedNotificationCenter::shared().remove_observer(observer);
  // The outcome of the claim carried its status.
  for (const NotificationRecorder::Delivery& d : recorder.deliveries()) {
    if (d.notification.name == KVMediaNotificationClaimRequestDidComplete) {
      EXPECT_EQ(platform::find(d.notification.user_info, KVMediaKeyOpFailureError)->int_or(-1), 0);
    }
  }
  // A medium the disk service does not know cannot be claimed.
  operations_->forget("sdb2");
  NotificationRecorder second;
  c->claimMedia(medium("sdb2"));
  runMainLoop(1);
  EXPECT_FALSE(medium("sdb2")->claimedByApplication());
  bool told = false;
  for (const NotificationRecorder::Delivery& d : second.deliveries()) {
    if (d.notification.name != KVMediaNotificationClaimRequestDidComplete) continue;
    told = true;
    EXPECT_EQ(platform::find(d.notification.user_info, KVMediaKeyOpFailureError)->int_or(0),
              KVMediaController::diskArbNotFound);
  }
  EXPECT_TRUE(told);
}

}  // namespace
