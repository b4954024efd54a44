// Volume information of media: the five-second refresh, the fall-backs of a mounted volume that
// cannot be read, names of volumes that are not mounted, the size figures, the UUID and the
// one-second I/O statistics cache.
#include <sys/statvfs.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "platform/dispatch/semaphore.h"
#include "platform/sys/volume_read.h"
#include "tests/media/media_fakes.h"
#include "tests/support/canned_block_prober.h"
#include "tests/support/record_capture.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

using KVMediaAttributes::Mounted;
using State = KVMediaTesting::State;

constexpr double start = 1000;  // the fake clock's first date, in seconds since 1970

class MediaVolumeInfoTest : public MediaControllerTest {
 protected:
  MediaVolumeInfoTest() {
    // What the disk service sees: three partitions of a disk sdq.
    prober_->set("/dev/sdq1", {{"TYPE", "hfsplus"}, {"USAGE", "filesystem"}, {"LABEL", "Recovery HD"},
                               {"UUID", "5A4F3C2B-1D0E-4F6A-8B9C-0D1E2F3A4B5C"}});
    prober_->set("/dev/sdq2", {{"TYPE", "vfat"}, {"USAGE", "filesystem"}});
    prober_->set("/dev/sdq3", {});
    env_ = environment();
    env_.blockProber = prober_;
    env_.deviceNumber = [](const std::string& path) -> std::optional<uint64_t> {
      if (path == "/dev/sdq1" || path == "/dev/sdq2" || path == "/dev/sdq3") return 0x800 + (path.back() - '0');
      errno = ENOENT;
      return std::nullopt;
    };
    KVMediaController::setEnvironmentForTesting(env_);
  }

  // A registered medium that the mount table has at `where`.
  std::shared_ptr<KVMedia> mountedAt(const std::string& name, const std::string& where, uint32_t fsBlockSize = 4096) {
    auto media = registered(name);
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_where = where;
      s.e_fsBlockSize = fsBlockSize;
      s.e_attributeFlags |= Mounted;
    });
    return media;
  }

  void useEnvironment(const std::function<void(KVMediaControllerEnvironment&)>& change) {
    change(env_);
    KVMediaController::setEnvironmentForTesting(env_);
  }

  // The UpdatedInfo notices the main thread delivers within the next second of virtual time.
  std::vector<std::string> deliveredNotices(NotificationRecorder& recorder) {
    runMainLoop(1);
    return recorder.summary();
  }

  std::shared_ptr<qmtest::CannedBlockProber> prober_ = std::make_shared<qmtest::CannedBlockProber>();
  KVMediaControllerEnvironment env_;
};

TEST_F(MediaVolumeInfoTest, AMountedVolumeIsReadAtMostEveryFiveSecondsUnlessAskedAfresh) {
  qmtest::TempDir dir;
  auto media = mountedAt("sdq1", dir.path());
  ASSERT_EQ(media->fsInfo(), 0);
  EXPECT_EQ(KVMediaTesting::snapshot(*media).e_lastFSUpdate, static_cast<int64_t>(start));
  // A folder count that no read of this volume gives (Linux counts none) shows whether it was read.
  const auto mark = [&] { KVMediaTesting::edit(*media, [](State& s) { s.e_dirCount = 77; }); };
  const auto wasRead = [&] { return KVMediaTesting::snapshot(*media).e_dirCount != 77; };

  mark();
  runMainLoop(4.9);
  EXPECT_EQ(media->fsInfo(), 0);
  EXPECT_FALSE(wasRead()) << "read again within five seconds";
  EXPECT_EQ(media->dirCount(), 77u);
  runMainLoop(0.1);
  EXPECT_EQ(media->fsInfo(), 0);
  EXPECT_TRUE(wasRead()) << "five seconds after the last read";

  mark();
  EXPECT_EQ(media->fsInfoUsingCache(false), 0);
  EXPECT_TRUE(wasRead()) << "a refresh without the cache reads";
}

TEST_F(MediaVolumeInfoTest, AMountedVolumeThatCannotBeReadFallsBackOnItsStatistics) {
  qmtest::TempDir dir;
  // A mount table that lacks every mount: the volume's attributes cannot be read.
  qmtest::write_file(dir.file("mountinfo"), "");
  useEnvironment([&](KVMediaControllerEnvironment& env) { env.mountinfo = dir.file("mountinfo"); });
  struct Case {
    const char* what;
    std::string where;
    int32_t status;
    int64_t lastUpdate;
    std::vector<std::string> notices;
  } cases[] = {
      // /proc has statistics (all zero), but no entry in this table and so no name.
      {"statistics readable", "/proc", 0, static_cast<int64_t>(start), {"KVMediaNotificationUpdatedInfo sdq1"}},
      {"nothing readable", dir.file("gone"), -1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationRecorder recorder;
    auto media = mountedAt("sdq1", c.where);
    KVMediaTesting::edit(*media, [](State& s) {
      s.e_volName = "Old Name";
      s.e_blockAvail = s.e_blockFree = 99;
      s.e_fileCount = 99;
      s.e_lastFSUpdate = 1;
    });
    EXPECT_EQ(media->fsInfoUsingCache(false), c.status);
    const State s = KVMediaTesting::snapshot(*media);
    EXPECT_EQ(s.e_lastFSUpdate, c.lastUpdate);
    EXPECT_EQ(s.e_volName, std::nullopt);
    if (c.status == 0) {
      EXPECT_EQ(s.e_blockAvail, 0u);
      EXPECT_EQ(s.e_blockFree, 0u);
      EXPECT_EQ(s.e_fileCount, 0u);
    }
    EXPECT_EQ(deliveredNotices(recorder), c.notices);
    controller()->removeMediaWithBSDName("sdq1");
  }
}

TEST_F(MediaVolumeInfoTest, AMountedVolumeThatDoesNotAnswerKeepsWhatItHadUntilItAnswers) {
  qmtest::TempDir dir;
  auto media = mountedAt("sdq1", dir.path());
  KVMediaTesting::edit(*media, [](State& s) {
    s.e_volName = "Data";
    s.e_blockCount = 100;
    s.e_blockAvail = 10;
    s.e_blockFree = 20;
    s.e_fileCount = 30;
    s.e_dirCount = 40;
    s.e_lastFSUpdate = 1;
  });
  // A read of the volume that waits for its server, as one waits for a server that stopped
  // answering: given up after the bound of 3 s, and outstanding until the test lets it go.
  auto release = std::make_shared<platform::dispatch::Semaphore>(0);
  EXPECT_EQ(platform::sys::read_volume(dir.path(), [release] {
              release->wait();
              release->signal();
              return 0;
            }),
            std::nullopt);
  NotificationRecorder recorder;
  const platform::Clock::time_point asked = platform::Clock::now();
  EXPECT_EQ(media->fsInfoUsingCache(false), -1);
  EXPECT_EQ(media->availableSize(), 10u * 4096);
  EXPECT_EQ(media->fileCount(), 30u);
  EXPECT_EQ(media->dirCount(), 40u);
  const KVMediaSpaceInfo space = media->space();
  EXPECT_EQ(space.totalBytes, 100u * 4096);
  EXPECT_EQ(space.availableBytes, 10u * 4096);
  EXPECT_EQ(space.usedBytes, 80u * 4096);
  EXPECT_EQ(platform::Clock::now(), asked) << "every question answered at once";
  const State s = KVMediaTesting::snapshot(*media);
  EXPECT_EQ(s.e_volName, "Data");
  EXPECT_EQ(s.e_lastFSUpdate, 1);
  EXPECT_EQ(deliveredNotices(recorder), std::vector<std::string>{});

  // Once it answers, it is read again (Linux counts no folders).
  release->signal();
  runMainLoop(0.1);
  EXPECT_EQ(media->fsInfoUsingCache(false), 0);
  EXPECT_EQ(media->dirCount(), 0u);
}

TEST_F(MediaVolumeInfoTest, AVolumeNotMountedIsNamedByTheDiskServiceOnEveryAsk) {
  struct Case {
    const char* name;
    int32_t status;
    std::optional<std::string> volumeName;
    int notices;  // UpdatedInfo notices after two asks, a second apart
  } cases[] = {
      {"sdq1", 0, "Recovery HD", 1},  // named: the second ask needs no read
      {"sdq2", 0, std::nullopt, 2},   // a volume without a name is read on every ask
      {"sdq3", 0, std::nullopt, 2},   // nothing on it: still described
      {"sdq9", 22, std::nullopt, 0},  // no such device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationRecorder recorder;
    auto media = registered(c.name);
    EXPECT_EQ(media->volumeName(), c.volumeName);
    runMainLoop(1);
    EXPECT_EQ(media->volumeName(), c.volumeName);
    runMainLoop(1);
    EXPECT_EQ(static_cast<int>(recorder.names().size()), c.notices);
    EXPECT_EQ(media->fsInfoUsingCache(false), c.status);
    runMainLoop(1);
  }
}

TEST_F(MediaVolumeInfoTest, WithoutTheDiskServiceNothingIsRead) {
  // No controller: no disk service to describe the medium.
  auto media = KVMediaTesting::make("sdq1");
  EXPECT_EQ(media->fsInfoUsingCache(false), 22);
  EXPECT_EQ(media->volumeName(), std::nullopt);
  EXPECT_EQ(media->copyUUID(), std::nullopt);
}

TEST_F(MediaVolumeInfoTest, AKnownNameIsNotReadAgainAndTheProbedNameStandsIn) {
  auto media = registered("sdq1");
  media->setValueForUndefinedKey(platform::Value("Probed"), KVMediaProbedNameKey);
  EXPECT_EQ(media->volumeName(), "Probed");
  KVMediaTesting::edit(*media, [](State& s) { s.e_volName = "Mounted Name"; });
  EXPECT_EQ(media->volumeName(), "Mounted Name");
  // Neither known: read from the description.
  media->setValueForUndefinedKey(std::nullopt, KVMediaProbedNameKey);
  KVMediaTesting::edit(*media, [](State& s) { s.e_volName.reset(); });
  EXPECT_EQ(media->volumeName(), "Recovery HD");
}

TEST_F(MediaVolumeInfoTest, TheUUIDComesFromTheDescriptionOnceAndIsKept) {
  auto media = registered("sdq1");
  EXPECT_EQ(media->copyUUID(), "5A4F3C2B-1D0E-4F6A-8B9C-0D1E2F3A4B5C");
  EXPECT_EQ(media->uuidString(), "5A4F3C2B-1D0E-4F6A-8B9C-0D1E2F3A4B5C");
  EXPECT_EQ(KVMediaTesting::snapshot(*media).e_uuid, "5A4F3C2B-1D0E-4F6A-8B9C-0D1E2F3A4B5C");
  KVMediaTesting::edit(*media, [](State& s) { s.e_uuid = "KNOWN"; });
  EXPECT_EQ(media->uuidString(), "KNOWN");
  EXPECT_EQ(registered("sdq2")->uuidString(), std::nullopt);  // a FAT serial is no volume UUID
}

TEST(MediaSizes, DeviceAndFileSystemFiguresAndWhatIsInUse) {
  const platform::Dictionary probed{{"fsBlockCount", 200}, {"fsFreeBlockCount", 40}, {"fsBlockSize", 4096}};
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t devBlockSize;
    bool mounted;
    std::optional<platform::Dictionary> answer;
    uint64_t devBlockCount, fsBlockCount, fsFreeBlockCount;
    uint32_t fsBlockSize;
    uint64_t deviceUsedSize;
  } cases[] = {
      {"probed, not mounted", 1000000, 512, false, probed, 1953, 200, 40, 4096, 1000000 - 163840},
      {"mounted, not probed", 1000000, 512, true, std::nullopt, 1953, 50, 0, 2048, 1000000},
      {"neither", 1000000, 512, false, std::nullopt, 1953, 0, 0, 0, 1000000},
      {"no device block size", 1000000, 0, false, std::nullopt, 0, 0, 0, 0, 1000000},
      // A size not known yet leaves nothing in use, not nearly 2^64 bytes.
      {"free space beyond the size", 0, 512, false, probed, 0, 200, 40, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = KVMediaTesting::make("sdq1");
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_media["Size"] = c.size;
      s.e_size = c.size;
      s.e_devBlockSize = c.devBlockSize;
      s.e_blockCount = 50;
      s.e_fsBlockSize = 2048;
      if (c.mounted) s.e_attributeFlags |= Mounted;
      s.e_probedAttributes = c.answer;
    });
    EXPECT_EQ(media->deviceSize(), c.size);
    EXPECT_EQ(media->devBlockSize(), c.devBlockSize);
    EXPECT_EQ(media->devBlockCount(), c.devBlockCount);
    EXPECT_EQ(media->fsBlockCount(), c.fsBlockCount);
    EXPECT_EQ(media->fsFreeBlockCount(), c.fsFreeBlockCount);
    EXPECT_EQ(media->fsBlockSize(), c.fsBlockSize);
    EXPECT_EQ(media->deviceUsedSize(), c.deviceUsedSize);
  }
}

TEST(MediaSizes, SpaceOfAVolumeWithoutFiguresOfItsOwnComesFromItsDevice) {
  struct Case {
    const char* what;
    std::optional<std::string> where;  // mounted there
    uint64_t used;
  } cases[] = {
      {"not mounted", std::nullopt, 1000000 - 163840},
      // /proc reports no capacity: the device's figures stand in, as for a medium not mounted.
      {"mounted without capacity", "/proc", 1000000 - 163840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto media = KVMediaTesting::make("sdq1");
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_size = 1000000;
      s.e_probedAttributes = platform::Dictionary{{"fsFreeBlockCount", 40}, {"fsBlockSize", 4096}};
      s.e_where = c.where;
      if (c.where) s.e_attributeFlags |= Mounted;
    });
    const KVMediaSpaceInfo space = media->space();
    EXPECT_EQ(space.totalBytes, 1000000u);
    EXPECT_EQ(space.usedBytes, c.used);
    EXPECT_EQ(space.availableBytes, 1000000u - c.used);
    EXPECT_EQ(space.purgeableBytes, 0u);
    EXPECT_EQ(media->usedSize(), c.used);
  }
}

// The boot time in /proc/stat, read here apart from the code under test.
double bootTimeFromProcStat() {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long seconds = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "btime %llu", &seconds) == 1) break;
  std::fclose(f);
  return static_cast<double>(seconds);
}

TEST_F(MediaVolumeInfoTest, IOStatisticsOfTheDisksDriverAreCachedForOneSecond) {
  qmtest::TempDir sys;
  qmtest::build_sysfs_tree(qmtest::sysfs_fixture("sata_disk"), sys.path());
  useEnvironment([&](KVMediaControllerEnvironment& env) { env.sysfsRoot = sys.path(); });
  auto partition = registered("sda5");
  auto disk = registered("sda");
  KVMediaTesting::setAttributes(*disk, KVMediaAttributes::Ejectable);
  qmtest::RecordCapture records;

  const std::optional<platform::Dictionary> first = partition->ioStatistics();
  ASSERT_TRUE(first);
  // The disk's counters, the sectors counted in bytes and the milliseconds in nanoseconds.
  EXPECT_EQ(first->at("Operations (Read)"), platform::Value(5120));
  EXPECT_EQ(first->at("Bytes (Read)"), platform::Value(uint64_t{902144} * 512));
  EXPECT_EQ(first->at("Total Time (Write)"), platform::Value(uint64_t{2204} * 1000000));
  EXPECT_EQ(first->at("KVMediaTimeAttached"), platform::Value(platform::Date{bootTimeFromProcStat()}));
  EXPECT_EQ(first->at("__cdate"), platform::Value(platform::Date{start + 1}));

  runMainLoop(0.9);
  EXPECT_EQ(partition->ioStatistics(), first);
  runMainLoop(0.1);
  const std::optional<platform::Dictionary> second = partition->ioStatistics();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("__cdate"), platform::Value(platform::Date{start + 2}));

  // A disk that can be ejected was attached some time after the system started: no such time.
  const std::optional<platform::Dictionary> ejectable = disk->ioStatistics();
  ASSERT_TRUE(ejectable);
  EXPECT_FALSE(ejectable->count("KVMediaTimeAttached"));
  auto unknown = registered("sdz");
  EXPECT_EQ(unknown->ioStatistics(), std::nullopt);

  const std::string p = partition->description(), d = disk->description(), z = unknown->description();
  EXPECT_EQ(records.texts(), (std::vector<std::string>{p + " iostats cache miss", p + " iostats cache hit",
                                                       p + " iostats cache miss", d + " iostats cache miss",
                                                       z + " iostats cache miss"}));
}

}  // namespace
