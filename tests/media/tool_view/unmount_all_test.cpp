// Unmounting every volume under a medium: the order (deepest first, the root last), the delegate
// that stops a run, failures that end it and those that do not concern it, a list rebuilt when
// the root's children change, exactly one end, and whether the unmounts are forced. On the fake
// clock, over the USB stick's fixture tree, with a disk service of the test's own.
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "media/tool_view/unmount_all_controller.h"
#include "platform/dispatch/semaphore.h"
#include "platform/sys/file_stat.h"
#include "tests/media/media_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace KVMediaAttributes;

class RecordingDelegate final : public KVUnmountAllControllerDelegate {
 public:
  bool unmountAllShouldContinueFor(const std::shared_ptr<KVMedia>& root) override {
    asked.push_back(root->bsdName());
    return answer;
  }
  void unmountAllDidCompleteFor(const std::shared_ptr<KVMedia>& root, bool failure) override {
    completions.push_back(root->bsdName() + (failure ? " failed" : " done"));
  }
  bool answer = true;
  std::vector<std::string> asked;
  std::vector<std::string> completions;
};

// Where the force decision looks: a process without root rights (no force), or one running from
// a recovery volume of the maker (force).
KVForceUnmountSources forceSources(bool force) {
  KVForceUnmountSources sources;
  sources.effectiveUser = [] { return 1000u; };
  sources.isRecoveryVolume = [force](const std::string&) { return force; };
  return sources;
}

class UnmountAllTest : public ScriptedRegistryTest {
 protected:
  UnmountAllTest() { KVUnmountAllController::setForceUnmountSourcesForTesting(forceSources(false)); }
  ~UnmountAllTest() override { KVUnmountAllController::setForceUnmountSourcesForTesting(std::nullopt); }

  // The stick's media registered (sdb, its partitions sdb1 and sdb2), with "sdb1s1", a volume
  // inside the first partition, below it.
  std::shared_ptr<KVMediaController> stick() {
    script("usb_stick", {{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
    std::shared_ptr<KVMediaController> c = controller();
    runMainLoop(0.5);
    std::shared_ptr<KVMedia> inner = KVMediaTesting::makeVolume("sdb1s1", c);
    c->insertMedia(inner);
    links_.link(c->mediaWithBSDName("sdb1"), inner);
    return c;
  }
  void setMounted(const std::string& name, bool mounted) {
    std::shared_ptr<KVMedia> volume = controller()->mediaWithBSDName(name);
    ASSERT_TRUE(volume) << name;
    KVMediaTesting::edit(*volume, [&](KVMediaTesting::State& s) {
      s.e_attributeFlags = mounted ? s.e_attributeFlags | Mounted : s.e_attributeFlags & ~Mounted;
      if (mounted) s.e_where = "/media/" + name;
    });
  }

 public:
  std::shared_ptr<KVMedia> medium(const std::string& name) { return controller()->mediaWithBSDName(name); }

 protected:
  // The disk service's calls from index `from` on.
  std::vector<std::string> callsFrom(size_t from) {
    std::vector<std::string> all = operations_->calls();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  // Holds every unmount from now on, on the disk service's queue, until release() (or a long
  // while). Set while the disk service is idle.
  void holdUnmounts() {
    held_ = std::make_shared<platform::dispatch::Semaphore>(0);
    operations_->hold = [held = held_](const std::string&) { held->wait(platform::deadline_after(1000s)); };
  }
  void release() {
    for (int i = 0; i < 8; ++i) held_->signal();
  }

  TreeLinks links_;
  std::shared_ptr<platform::dispatch::Semaphore> held_;
};

TEST_F(UnmountAllTest, VolumesGoDeepestFirstAndTheRootLast) {
  std::shared_ptr<KVMediaController> c = stick();
  struct Case {
    const char* what;
    std::vector<std::string> mounted;
    bool force;
    std::vector<std::string> calls;
  } cases[] = {
      {"everything", {"sdb", "sdb1", "sdb1s1", "sdb2"}, false,
       {"unmount sdb1s1", "unmount sdb1", "unmount sdb2", "unmount sdb"}},
      {"the inner volume and the second partition", {"sdb1s1", "sdb2"}, false, {"unmount sdb1s1", "unmount sdb2"}},
      {"the partitions, forced", {"sdb1", "sdb2"}, true, {"unmount sdb1 force", "unmount sdb2 force"}},
      {"nothing", {}, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KVUnmountAllController::setForceUnmountSourcesForTesting(forceSources(k.force));
    for (const std::string& name : k.mounted) setMounted(name, true);
    const size_t before = operations_->calls().size();
    EXPECT_TRUE(KVUnmountAllController::unmountAllWithMedia(medium("sdb")));
    EXPECT_EQ(callsFrom(before), k.calls);
    for (const char* name : {"sdb", "sdb1", "sdb1s1", "sdb2"}) EXPECT_FALSE(medium(name)->isMounted()) << name;
  }
}

TEST_F(UnmountAllTest, ADelegateThatSaysNoStopsTheRunWithoutFailure) {
  std::shared_ptr<KVMediaController> c = stick();
  setMounted("sdb1", true);
  setMounted("sdb2", true);
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->answer = false;
  KVUnmountAllController::unmountAllWithMedia(medium("sdb"), delegate);
  runMainLoop(1);
  EXPECT_EQ(delegate->asked, std::vector<std::string>{"sdb"});
  EXPECT_EQ(delegate->completions, std::vector<std::string>{"sdb done"});
  EXPECT_TRUE(operations_->calls().empty());
  EXPECT_TRUE(medium("sdb1")->isMounted());
}

TEST_F(UnmountAllTest, OnlyAFailureOfAListedVolumeEndsTheRun) {
  std::shared_ptr<KVMediaController> c = stick();
  struct Case {
    const char* what;
    std::vector<std::string> mounted;
    // What happens while the first unmount is under way.
    std::function<void(UnmountAllTest&)> meanwhile;
    std::vector<std::string> completions;
    std::vector<std::string> calls;
  } cases[] = {
      {"a failure of a volume that is not listed", {"sdb1"},
       [](UnmountAllTest& t) { KVPostMediaNotification(KVMediaNotificationOpFailure, t.medium("sdb2")); },
       {"sdb done"}, {"unmount sdb1"}},
      {"a disappearance of a volume that is not listed", {"sdb1"},
       [](UnmountAllTest& t) { KVPostMediaNotification(KVMediaNotificationDisappeared, t.medium("sdb1s1")); },
       {"sdb done"}, {"unmount sdb1"}},
      {"a failure of the volume being unmounted", {"sdb1", "sdb2"},
       [](UnmountAllTest& t) { KVPostMediaNotification(KVMediaNotificationOpFailure, t.medium("sdb1")); },
       {"sdb failed"}, {"unmount sdb1"}},
      {"a listed volume that disappears", {"sdb1", "sdb2"},
       [](UnmountAllTest& t) { KVPostMediaNotification(KVMediaNotificationDisappeared, t.medium("sdb2")); },
       {"sdb failed"}, {"unmount sdb1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string& name : k.mounted) setMounted(name, true);
    holdUnmounts();
    const size_t before = operations_->calls().size();
    auto delegate = std::make_shared<RecordingDelegate>();
    KVUnmountAllController::unmountAllWithMedia(medium("sdb"), delegate);
    runMainLoop(0.5);
    k.meanwhile(*this);
    runMainLoop(0.5);
    release();
    runMainLoop(1);
    EXPECT_EQ(delegate->completions, k.completions);
    EXPECT_EQ(callsFrom(before), k.calls) << "the volumes after a failure are not tried";
    operations_->hold = nullptr;
    for (const std::string& name : k.mounted) setMounted(name, false);
  }
}

TEST_F(UnmountAllTest, AnUnmountThatCannotStartEndsTheRunWithFailure) {
  std::shared_ptr<KVMediaController> c = stick();
  setMounted("sdb1", true);
  setMounted("sdb2", true);
  ASSERT_TRUE(c->addPending(KVMediaPendingOperation::mount, medium("sdb1")));
  EXPECT_FALSE(KVUnmountAllController::unmountAllWithMedia(medium("sdb")));
  EXPECT_TRUE(operations_->calls().empty());
  EXPECT_TRUE(medium("sdb2")->isMounted());
}

TEST_F(UnmountAllTest, AChildChangeOfTheRootRebuildsTheList) {
  std::shared_ptr<KVMediaController> c = stick();
  struct Case {
    const char* what;
    std::string changed;  // the object of the child-change notice
    std::vector<std::string> calls;
  } cases[] = {
      {"the root", "sdb", {"unmount sdb1", "unmount sdb3"}},
      {"another medium", "sdb2", {"unmount sdb1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    setMounted("sdb1", true);
    holdUnmounts();
    const size_t before = operations_->calls().size();
    auto delegate = std::make_shared<RecordingDelegate>();
    KVUnmountAllController::unmountAllWithMedia(medium("sdb"), delegate);
    runMainLoop(0.5);
    // A third partition, mounted at once, comes while the first is being unmounted; the
    // notice of the change is the test's own.
    std::shared_ptr<KVMedia> third = KVMediaTesting::makeVolume("sdb3", c);
    c->insertMedia(third);
    KVMediaTesting::setParent(*third, medium("sdb"));
    KVMediaTesting::edit(*medium("sdb"), [&](KVMediaTesting::State& s) { s.e_children->push_back(third); });
    setMounted("sdb3", true);
    KVPostMediaNotification(KVMediaNotificationChildChange, medium(k.changed));
    runMainLoop(0.5);
    release();
    runMainLoop(1);
    EXPECT_EQ(callsFrom(before), k.calls);
    EXPECT_EQ(delegate->completions, std::vector<std::string>{"sdb done"});
    operations_->hold = nullptr;
    medium("sdb")->remChild(third);
    KVMediaTesting::setParent(*third, nullptr);
    c->removeMediaWithBSDName("sdb3");
  }
}

TEST_F(UnmountAllTest, TheRunEndsOnceWhateverComesLate) {
  std::shared_ptr<KVMediaController> c = stick();
  setMounted("sdb1", true);
  setMounted("sdb2", true);
  holdUnmounts();
  auto delegate = std::make_shared<RecordingDelegate>();
  KVUnmountAllController::unmountAllWithMedia(medium("sdb"), delegate);
  runMainLoop(0.5);
  // A failure and the volume's unmount in one pass: two ends are scheduled, one is told.
  KVPostMediaNotification(KVMediaNotificationOpFailure, medium("sdb1"));
  KVPostMediaNotification(KVMediaNotificationUnmounted, medium("sdb1"));
  runMainLoop(0.5);
  EXPECT_EQ(delegate->completions, std::vector<std::string>{"sdb failed"});
  // The unmount that was under way finishes after the end; later notices change nothing.
  release();
  runMainLoop(1);
  KVPostMediaNotification(KVMediaNotificationOpFailure, medium("sdb2"));
  KVPostMediaNotification(KVMediaNotificationUnmounted, medium("sdb2"));
  runMainLoop(1);
  EXPECT_EQ(delegate->completions, std::vector<std::string>{"sdb failed"});
  EXPECT_EQ(operations_->calls(), std::vector<std::string>{"unmount sdb1"});
}

// The decision itself, over a mount table that names this machine's "/" by its mount id.
TEST(ShouldForceUnmount, ForcedOnARecoveryVolumeOrAReadOnlyRootUnlessTheSystemsFileManagerIsThere) {
  qmtest::TempDir dir;
  std::error_code ec;
  platform::sys::file_stat root;
  platform::sys::stat_file("/", platform::sys::links::follow, root, ec);
  ASSERT_TRUE(root.mount_id) << "the kernel names mounts by id";
  const std::string id = std::to_string(*root.mount_id);
  struct Case {
    const char* what;
    bool recovery;
    unsigned user;
    std::string table;  // the row of "/", or "-" for no table at all
    std::vector<std::string> finder;
    bool force;
  } cases[] = {
      {"a recovery volume, without root rights", true, 1000, " 1 8:1 / / rw - ext4 /dev/sda1 rw", {}, true},
      {"without root rights", false, 1000, " 1 8:1 / / ro - ext4 /dev/sda1 ro", {}, false},
      {"a writable root with the system's file manager", false, 0, " 1 8:1 / / rw - ext4 /dev/sda1 rw",
       {"/System/Library/CoreServices/Files.app"}, false},
      {"a writable root without it", false, 0, " 1 8:1 / / rw - ext4 /dev/sda1 rw", {}, true},
      {"a writable root with a file manager elsewhere", false, 0, " 1 8:1 / / rw - ext4 /dev/sda1 rw",
       {"/Applications/Files.app", "/System/Library/CoreServices/Files.app"}, true},
      {"a read-only root", false, 0, " 1 8:1 / / ro - ext4 /dev/sda1 ro",
       {"/System/Library/CoreServices/Files.app"}, true},
      {"a root that is no local volume", false, 0, " 1 0:30 / / ro - overlay overlay ro", {}, false},
      {"a root of a FUSE server of a user's", false, 0,
       " 1 0:40 / / ro - fuse.hfsplus /dev/sda1 ro,user_id=1000,group_id=1000", {}, false},
      {"no mount table", false, 0, "-", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KVForceUnmountSources sources;
    sources.effectiveUser = [&] { return k.user; };
    sources.isRecoveryVolume = [&](const std::string& path) { return k.recovery && path == "/"; };
    sources.applications = [&](const std::string& bundle) {
      return bundle == "com.apple.finder" ? k.finder : std::vector<std::string>{};
    };
    sources.isBlockDevice = [](const std::string& path) { return path == "/dev/sda1"; };
    sources.mountinfo = dir.file("mountinfo");
    std::remove(sources.mountinfo.c_str());
    if (k.table != "-") std::ofstream(sources.mountinfo) << id << k.table << "\n";
    EXPECT_EQ(kv_should_force_unmount(sources), k.force);
  }
}

}  // namespace
