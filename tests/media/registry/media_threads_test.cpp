// Readers and writers of media and of the registry on many threads at once, as the event queue,
// the global queues and clients use them. Under ThreadSanitizer this shows the locking sound;
// anywhere it shows that the lock order (registry, then child, then parent) cannot deadlock.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_icon.h"
#include "platform/diskarb/claim_table.h"
#include "platform/dispatch/semaphore.h"
#include "tests/media/media_fakes.h"

namespace {

using KVMediaAttributes::bit;
namespace rt = platform::runtime;

constexpr int rounds = 400;

class AnyIcon : public KVMediaIconLoader {
 public:
  std::shared_ptr<KVMediaImage> loadIcon(const std::string&, const std::string&) override {
    return std::make_shared<KVMediaImage>();
  }
};

class MediaThreadsTest : public MediaControllerTest {
 protected:
  ~MediaThreadsTest() override {
    KVMediaSetIconLoaderForTesting(nullptr);
    KVMediaIconCacheResetForTesting();
  }
  // Starts `work` on `count` threads and serves the main run loop until all have finished.
  void runTogether(const std::vector<std::function<void(int)>>& work) {
    std::atomic<size_t> finished{0};
    for (size_t i = 0; i < work.size(); ++i)
      rt::start_thread("worker", [&, i] {
        work[i](static_cast<int>(i));
        ++finished;
      });
    rt::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(600)),
                                   [&] { return finished == work.size(); });
    ASSERT_EQ(finished, work.size());
  }
};

TEST_F(MediaThreadsTest, ReadersAndWritersOfMediaTreesAndTheRegistry) {
  KVMediaSetIconLoaderForTesting(std::make_shared<AnyIcon>());
  NotificationRecorder recorder;
  auto c = controller();
  auto disk = registered("sdb");
  auto partition = registered("sdb1");
  auto volume = registered("dm-0");
  TreeLinks tree;
  tree.link(disk, partition);
  KVMediaTesting::edit(*disk, [](KVMediaTesting::State& s) {
    s.e_iconDesc = platform::Dictionary{{"CFBundleIdentifier", "org.example"}, {"IOBundleResourceFile", "Disk.icns"}};
  });
  KVMediaTesting::setAttributes(*volume, bit(19));
  volume->setValueForUndefinedKey(KVMediaSet{partition}, "e_backingStore_");

  std::vector<std::function<void(int)>> work;
  // The event queue's side: registry changes, attribute and store writes, child churn, notices.
  work.push_back([&](int) {
    for (int i = 0; i < rounds; ++i) {
      auto extra = KVMediaTesting::make("sdb" + std::to_string(2 + i % 5), c);
      c->insertMedia(extra);
      disk->addChild(extra);
      KVMediaTesting::setAttributes(*partition, bit(1) | bit(16), i % 2 ? bit(1) : 0);
      KVMediaTesting::setTransport(*partition, i % 2 ? 0x802 : 0x4001);
      KVPostMediaNotification(KVMediaNotificationUpdatedInfo, partition);
      disk->remChild(extra);
      c->removeMediaWithBSDName(extra->bsdName());
    }
  });
  work.push_back([&](int) {
    for (int i = 0; i < rounds; ++i) {
      partition->setValueForUndefinedKey(platform::Value(i), "counter");
      partition->setRepresentedObject(std::make_shared<int>(i));
      c->addPending(KVMediaPendingOperation::mount, partition);
      c->removePending(partition);
      if (i % 50 == 0) KVMediaTesting::edit(*partition, [](KVMediaTesting::State& s) { s.e_icon.reset(); });
    }
  });
  // Clients on any thread: lookups, filters that read media, walks of the tree, icons.
  for (int reader = 0; reader < 4; ++reader) {
    work.push_back([&](int) {
      for (int i = 0; i < rounds; ++i) {
        c->mediaPassingTest([](const std::shared_ptr<KVMedia>& m) { return m->isMounted() || m->fsType() == 4; });
        c->rootMedia();
        if (auto m = c->mediaWithBSDName("sdb1")) m->description();
        partition->isWritable();
        partition->transportName();
        partition->internalState();
        partition->representedObject();
        disk->children();
        disk->descendants();
        partition->logicalVolumes();
        volume->physicalBackingStore();
        partition->progenitor();
        partition->icon();
        disk->icon();
      }
    });
  }
  runTogether(work);
  runMainLoop(1);
  EXPECT_EQ(c->mediaCount(), 3u);
  EXPECT_EQ(disk->childCount(), 1u);
  EXPECT_NE(partition->icon(), nullptr);
  EXPECT_FALSE(recorder.deliveries().empty());
}

using MediaClaimsThreadsTest = ScriptedRegistryTest;

// The disk service's claims are made by its first use, on whatever thread asks first; the event
// queue drops the claims of a medium that goes. The two meet here unordered, as a client's first
// question about a claim and a removal do: the queue must reach the claims through that one
// making, never read them on its own (ThreadSanitizer reports such a read).
TEST_F(MediaClaimsThreadsTest, AClientsFirstQuestionAndARemovalOnTheQueueMeetSafely) {
  claims_ = std::make_shared<platform::diskarb::ClaimTable>(
      [](const std::string& name) -> std::optional<std::string> { return name.substr(0, 3); });
  ASSERT_EQ(claims_->claim("sdb", "another owner"), 0);
  // The disk service opens; the disk is registered without asking it anything.
  script("usb_stick", {{0.0, {}}});
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(0.5);
  registered("sdb");
  ASSERT_TRUE(c->hasDiskArbSession());
  ASSERT_EQ(operations_->asked(), 0) << "the disk service was used already: nothing would meet";

  // Nothing orders the two: the test waits for each on its own, the removal first, and the client
  // asks through the registry without touching anything the queue touches. When the queue comes
  // first, the claim of the disk that went must still be dropped.
  std::thread client([&] { c->diskArbitrationDisk("sdc1"); });
  c->queueRemovalBatch({{{std::string(KVMediaBSDNameProperty), "sdb"}}});
  auto removed = std::make_shared<platform::dispatch::Semaphore>(0);
  c->diskEventProcessor()->async([removed] { removed->signal(); });
  EXPECT_TRUE(removed->wait(platform::deadline_after(platform::from_seconds(10))));
  client.join();
  runMainLoop(1);
  EXPECT_EQ(c->mediaWithBSDName("sdb"), nullptr);
  EXPECT_EQ(claims_->holder("sdb"), std::nullopt) << "the claim of the disk that went is dropped";
}

}  // namespace
