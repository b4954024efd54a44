// The registry's mount pass and the volumes it reads: a volume that does not answer holds the
// serial queue for its bound at most, once, keeps its figures and is read again once it answers;
// a volume of the tool's own FUSE server (as the volume operations' record of the mount, of this
// boot, says) that stays silent has its connection aborted, another program's is left alone (one
// that a record of an earlier boot names is another program's); a mount table that cannot be read
// is read again. On the fake clock, over the USB stick's fixture tree, with a
// mount table file whose volumes are folders of the test's own, and reads of a volume that wait
// in the runtime as a real one waits for its server.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/sys/volume_read.h"
#include "platform/volumes/mount_record.h"
#include "tests/media/media_fakes.h"
#include "tests/media/tool_mount_record.h"
#include "tests/support/record_capture.h"
#include "tests/media/registry/mount_table_registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using State = KVMediaTesting::State;

class MediaMountStatusTest : public MountTableRegistryTest {
 protected:
  ~MediaMountStatusTest() override { release_->signal(); }

  // A read of the volume on `folder` that waits until the test releases it, started now from a
  // global queue: from here on the volume does not answer.
  void stopAnswering(const std::string& folder) {
    platform::dispatch::global_queue()->async([where = dir_.file(folder), release = release_] {
      platform::sys::read_volume(where, [release] {
        release->wait();
        release->signal();
        return 0;
      });
    });
  }
  void answerAgain() { release_->signal(); }

  // Virtual seconds until the registry's queue has run everything queued so far.
  double queueLag() {
    const platform::Clock::time_point asked = platform::Clock::now();
    controller()->diskEventProcessor()->sync([] {});
    return std::chrono::duration<double>(platform::Clock::now() - asked).count();
  }

  std::shared_ptr<platform::dispatch::Semaphore> release_ = std::make_shared<platform::dispatch::Semaphore>(0);
};

TEST_F(MediaMountStatusTest, AVolumeThatDoesNotAnswerHoldsTheQueueForItsBoundOnceAndKeepsItsFigures) {
  // Both partitions mounted; the kernel reports on sdb1 at 5 s and at 10 s (each a mount pass).
  scriptWithTable({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}, {5.0, {"sdb1"}}, {10.0, {"sdb1"}}});
  setMountTable(ext4Line(9040, "8:17", "sdb1", "a") + ext4Line(9041, "8:18", "sdb2", "b"));
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(1.0);
  std::shared_ptr<KVMedia> answering = c->mediaWithBSDName("sdb1"), silent = c->mediaWithBSDName("sdb2");
  ASSERT_TRUE(answering && silent);
  ASSERT_TRUE(answering->isMounted() && silent->isMounted());
  ASSERT_NE(KVMediaTesting::snapshot(*silent).e_blockCount, 0u);
  // Figures that no read of these folders gives show which volume was read again.
  const auto mark = [](KVMedia& media) {
    KVMediaTesting::edit(media, [](State& s) {
      s.e_blockAvail = 7;
      s.e_volName = "Marked";
    });
  };
  mark(*answering);
  mark(*silent);
  const State before = KVMediaTesting::snapshot(*silent);

  runMainLoop(3.0);  // 4 s
  stopAnswering("b");
  NotificationRecorder recorder;
  runMainLoop(1.5);  // 5.5 s: the pass of 5 s waits for sdb2's read, begun at 4 s
  EXPECT_DOUBLE_EQ(queueLag(), 1.5) << "held until the read's bound of 3 s, not before, not after";
  State s = KVMediaTesting::snapshot(*silent);
  EXPECT_EQ(s.e_blockAvail, 7u);
  EXPECT_EQ(s.e_blockCount, before.e_blockCount);
  EXPECT_EQ(s.e_fsBlockSize, before.e_fsBlockSize);
  EXPECT_EQ(s.e_volName, "Marked");
  EXPECT_TRUE(silent->isMounted());
  EXPECT_NE(KVMediaTesting::snapshot(*answering).e_blockAvail, 7u) << "the other volume was read";

  // The next pass does not wait for a volume known not to answer.
  runMainLoop(4.55);  // 10.05 s
  EXPECT_DOUBLE_EQ(queueLag(), 0.0);
  EXPECT_EQ(KVMediaTesting::snapshot(*silent).e_blockAvail, 7u);

  // Once its read returns, the volume is read again.
  answerAgain();
  runMainLoop(1.0);
  EXPECT_NE(KVMediaTesting::snapshot(*silent).e_blockAvail, 7u);
  for (const std::string& line : recorder.summary()) {
    EXPECT_EQ(line.find("Unmounted"), std::string::npos) << line;
    EXPECT_EQ(line.find("Renamed"), std::string::npos) << line;
  }
}

TEST_F(MediaMountStatusTest, ASilentVolumeOfTheToolsOwnServerHasItsConnectionAbortedAtTheStallLimit) {
  enum class Record { withServer, withoutServer, none };
  struct Case {
    const char* what;
    Record record;           // what the volume operations keep of the mount
    const char* recordBoot;  // the boot the record was made in
    std::string abortFile;   // what the connection's abort file holds at the end
  } cases[] = {
      {"a server the tool started", Record::withServer, "this boot", "1"},
      {"another program's server on a place the tool mounted", Record::withoutServer, "this boot", ""},
      {"another program's server", Record::none, "this boot", ""},
      // The records outlive a restart of the system; another program mounted on the same place.
      {"a server recorded in an earlier boot", Record::withServer, "an earlier boot", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    qmtest::TempDir connections, records;
    ASSERT_EQ(mkdir(connections.file("99").c_str(), 0755), 0);
    qmtest::write_file(connections.file("99/abort"), "");
    const std::string served = dir_.file("b");
    if (k.record != Record::none) {
      ASSERT_NO_FATAL_FAILURE(recordToolMount(records.file("mounts"), served,
                                              k.record == Record::withServer ? std::optional(getpid()) : std::nullopt,
                                              [&k] { return std::string(k.recordBoot); }));
    }
    scriptWithTable({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}}, [&](KVMediaControllerEnvironment& env) {
      env.mountRecords = records.file("mounts");
      env.bootId = [] { return std::string("this boot"); };
      env.fuseConnections = connections.path();
      env.ownServerStallLimit = 60s;
    });
    // sdb2's volume is served by a FUSE server that root started, as guestmount serves HFS+.
    setMountTable("9041 25 0:99 / " + served + " rw,nosuid,nodev,relatime shared:2 - fuse.hfsplus /dev/sdb2 rw,user_id=0,group_id=0\n");
    ASSERT_TRUE(controller());
    runMainLoop(1.0);
    ASSERT_TRUE(controller()->mediaWithBSDName("sdb2")->isMounted());

    qmtest::RecordCapture log;
    stopAnswering("b");
    runMainLoop(59.9);  // 60.9 s: the read began at 1 s
    EXPECT_EQ(qmtest::read_file(connections.file("99/abort")), "") << "before the limit";
    runMainLoop(0.2);  // 61.1 s
    EXPECT_EQ(qmtest::read_file(connections.file("99/abort")), k.abortFile);
    const std::vector<std::string> texts = log.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "The server of " + served + " stopped answering; it is not the tool's own and is left alone"),
              k.abortFile.empty() ? 1 : 0);
    answerAgain();
    runMainLoop(1.0);

    // A fresh registry for the next case.
    for (const std::shared_ptr<KVMedia>& media : controller()->media())
      if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
    runtime_.reset();
    KVMediaController::resetForTesting();
    runtime_.emplace(platform::runtime::testing::ClockMode::fake);
    release_ = std::make_shared<platform::dispatch::Semaphore>(0);
  }
}

TEST_F(MediaMountStatusTest, APassWhoseTableCannotBeReadIsMadeAgainUntilItCan) {
  // The media arrive while the table refuses to be read (a line it does not take, as a read cut
  // short would give): their mount pass fails, and nothing else would make one.
  scriptWithTable({{0.0, {"sdb", "sdb1", "sdb2"}}, {0.1, {}}});
  setMountTable("this is no mountinfo line\n" + ext4Line(9040, "8:17", "sdb1", "a"));
  NotificationRecorder recorder;
  std::shared_ptr<KVMediaController> c = controller();
  runMainLoop(0.05);
  std::shared_ptr<KVMedia> volume = c->mediaWithBSDName("sdb1");
  ASSERT_TRUE(volume);
  EXPECT_FALSE(volume->isMounted());
  // Attempts at 0.1 s, 0.3 s, 0.7 s and 1.5 s after the first, each wait twice the last.
  runMainLoop(0.5);  // 0.55 s
  EXPECT_FALSE(volume->isMounted());
  setMountTable(ext4Line(9040, "8:17", "sdb1", "a"));
  runMainLoop(0.1);  // 0.65 s
  EXPECT_FALSE(volume->isMounted()) << "before the next attempt";
  runMainLoop(0.1);  // 0.75 s
  EXPECT_TRUE(volume->isMounted());
  runMainLoop(1.0);
  size_t mounted = 0;
  for (const std::string& line : recorder.summary()) mounted += line == "KVMediaNotificationMounted sdb1";
  EXPECT_EQ(mounted, 1u);
}

}  // namespace
