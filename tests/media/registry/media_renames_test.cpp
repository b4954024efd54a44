// Renames that another program makes: Linux sends no event for a new label, so the registry looks
// at a medium's name whenever an event reports on the medium, and announces a name other than the
// one its clients were shown. On the fake clock, over the USB stick's fixture tree, with labels
// from a prober of the test's own.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "platform/sys/file_stat.h"
#include "tests/media/media_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

// Labels that the test changes while the registry's queue may be reading them.
class LabelProber final : public platform::BlockProber {
 public:
  void setLabel(const std::string& path, std::optional<std::string> label) {
    std::lock_guard guard(lock_);
    labels_[path] = std::move(label);
  }
  bool probe(const std::string& path, platform::BlockProbeResult& out, std::error_code& ec) const override {
    std::lock_guard guard(lock_);
    out = platform::BlockProbeResult{};
    ec.clear();
    auto found = labels_.find(path);
    if (found == labels_.end()) return true;
    out.found = true;
    out.tags = {{"TYPE", "ext4"}, {"USAGE", "filesystem"}};
    if (found->second) out.tags["LABEL"] = *found->second;
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::optional<std::string>> labels_;
};

class MediaRenamesTest : public ScriptedRegistryTest {
 protected:
  // The USB stick's media handed over as `steps` say, sdb1 labelled "OLD" by the test's prober,
  // with the test's mount table; `adjust` changes the rest of the environment.
  void scriptLabelled(std::vector<ScriptedEventSource::Step> steps,
                      const std::function<void(KVMediaControllerEnvironment&)>& adjust = {}) {
    script("usb_stick", std::move(steps), [&](KVMediaControllerEnvironment& env) {
      env.blockProber = prober_;
      env.mountinfo = mountinfo_;
      env.deviceNumber = [](const std::string& path) -> std::optional<uint64_t> {
        return path == "/dev/sdb1" ? 0x811 : 0x812;
      };
      if (adjust) adjust(env);
    });
    prober_->setLabel("/dev/sdb1", "OLD");
  }

  qmtest::TempDir tmp_;
  const std::string mountinfo_ = tmp_.file("mountinfo");
  std::shared_ptr<LabelProber> prober_ = std::make_shared<LabelProber>();
};

TEST_F(MediaRenamesTest, AnEventAboutAMediumWhoseLabelChangedAnnouncesTheNewName) {
  // Each second from 1 s on, the kernel reports on the first partition again (a change event: a
  // new label, a new size, or nothing a registry can see). Before each, the label is set anew.
  struct Case {
    const char* what;
    std::optional<std::string> label;  // the label when the event comes
    std::vector<std::string> renamed;  // the Renamed notices of the event
    std::optional<std::string> known;  // the name clients see afterwards, without reading
  } cases[] = {
      {"relabelled", "NEW", {"KVMediaNotificationRenamed sdb1"}, "NEW"},
      {"the same label", "NEW", {}, "NEW"},
      {"label removed", std::nullopt, {"KVMediaNotificationRenamed sdb1"}, std::nullopt},
      // Nobody has been shown a name now: the name is read, but nothing is announced.
      {"labelled while no name is known", "LATER", {}, "LATER"},
  };
  std::vector<ScriptedEventSource::Step> steps{{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}};
  for (size_t i = 0; i < std::size(cases); ++i) steps.push_back({1.0 + static_cast<double>(i), {"sdb1"}});
  qmtest::write_file(mountinfo_, "");  // nothing mounted
  scriptLabelled(steps);
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(0.5);
  std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->volumeName(), "OLD");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    prober_->setLabel("/dev/sdb1", k.label);
    NotificationRecorder recorder;
    runMainLoop(1.0);
    std::vector<std::string> renamed;
    for (const std::string& line : recorder.summary())
      if (line.find("Renamed") != std::string::npos) renamed.push_back(line);
    EXPECT_EQ(renamed, k.renamed);
    EXPECT_EQ(volume->knownVolumeName(), k.known);
  }
}

TEST_F(MediaRenamesTest, AMountedVolumeThatCannotBeReadKeepsItsNameUnannounced) {
  // At 1 s the partition is mounted where nothing can be read any more (a volume that is being
  // unmounted while the registry reads it), and the kernel reports on it.
  qmtest::write_file(mountinfo_, "");
  scriptLabelled({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}, {1.0, {"sdb1"}}}, [this](KVMediaControllerEnvironment& env) {
    // The mount table's 8:17 is the tree's sdb1.
    env.sysfsRoot = tree_->dir.path();
    std::filesystem::create_directories(tree_->dir.path() + "/dev/block");
    EXPECT_EQ(symlink("../../class/block/sdb1", (tree_->dir.path() + "/dev/block/8:17").c_str()), 0);
  });
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(0.5);
  std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->volumeName(), "OLD");

  qmtest::write_file(mountinfo_, "36 25 8:17 / " + tmp_.file("gone") + " rw,relatime shared:1 - ext4 /dev/sdb1 rw\n");
  NotificationRecorder recorder;
  runMainLoop(1.0);
  ASSERT_TRUE(volume->isMounted());
  for (const std::string& line : recorder.summary()) EXPECT_EQ(line.find("Renamed"), std::string::npos) << line;
}

TEST_F(MediaRenamesTest, ANameFirstReadThroughTheVolumesFiguresIsAnnouncedOnce) {
  // sdb1 is mounted on a folder of the test's own, served (as the table says) by a FUSE server that
  // root started for /dev/sdb1, as guestmount serves an HFS+ volume: the table's line carries the
  // mount id and device number that the folder has, so that the volume is read there, and its
  // name is its device's label. The kernel reports on sdb1 six seconds into each case.
  const std::string where = tmp_.file("mnt");
  ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
  platform::sys::file_stat folder;
  std::error_code ec;
  platform::sys::stat_file(where.c_str(), platform::sys::links::follow, folder, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(folder.mount_id);
  qmtest::write_file(mountinfo_, std::to_string(*folder.mount_id) + " 1 " + std::to_string(major(folder.device)) + ":" +
                                     std::to_string(minor(folder.device)) + " / " + where +
                                     " rw,relatime shared:1 - fuse.hfsplus /dev/sdb1 rw,user_id=0,group_id=0\n");
  struct Case {
    const char* what;
    std::function<uint64_t(KVMedia&)> read;
    std::string label;
  } cases[] = {
      {"availableSize", [](KVMedia& m) { return m.availableSize(); }, "BY SIZE"},
      {"fileCount", [](KVMedia& m) { return m.fileCount(); }, "BY FILES"},
      {"dirCount", [](KVMedia& m) { return m.dirCount(); }, "BY FOLDERS"},
  };
  std::vector<ScriptedEventSource::Step> steps{{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}};
  for (size_t i = 0; i < std::size(cases); ++i) steps.push_back({1.0 + 8.0 * static_cast<double>(i) + 6.0, {"sdb1"}});
  // The folder's own device number is no device of the tree: the mount is linked by its source.
  scriptLabelled(steps, [this](KVMediaControllerEnvironment& env) { env.sysfsRoot = tree_->dir.path(); });
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(1.0);
  std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->isMounted());
  ASSERT_EQ(volume->volumeName(), "OLD");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NotificationRecorder recorder;
    prober_->setLabel("/dev/sdb1", k.label);
    runMainLoop(5.0);  // what was read is five seconds old: the question reads again
    k.read(*volume);
    runMainLoop(3.0);  // the kernel's report on the medium, which reads the name once more
    std::vector<std::string> renamed;
    for (const std::string& line : recorder.summary())
      if (line.find("Renamed") != std::string::npos) renamed.push_back(line);
    EXPECT_EQ(renamed, std::vector<std::string>{"KVMediaNotificationRenamed sdb1"});
    EXPECT_EQ(volume->knownVolumeName(), k.label);
  }
}

}  // namespace
