// Ejecting loop devices with partitions added by hand: what goes, what stays, and what keeps a
// disk from being ejected; the machine's disks of a kind that has no eject.
#include "platform/diskarb/eject.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_descriptor.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_call.h"
#include "tests/support/wait_for.h"

namespace {

namespace da = platform::diskarb;

std::string sysfs_text(const std::string& name, const std::string& attribute) {
  const std::string path = "/sys/class/block/" + name + "/" + attribute;
  return qmtest::path_exists(path) ? qmtest::read_file(path) : "(none)";
}

// A loop device over a fresh image with two partitions, whose nodes partx adds.
class PartitionedLoop {
 public:
  explicit PartitionedLoop(const qmtest::TempDir& dir, const std::string& file) {
    qmtest::make_gpt_image(dir.file(file), 64 << 20, {16, 16});
    loop_ = std::make_unique<qmtest::LoopDevice>(dir.file(file));
    if (loop_->ok()) {
      EXPECT_EQ(qmtest::run({"partx", "-a", loop_->device()}).status, 0);
    }
    name_ = loop_->name();
  }
  qmtest::LoopDevice& loop() { return *loop_; }
  // The name stays known after the device was ejected.
  const std::string& name() const { return name_; }
  std::string partition(int n) const { return name_ + "p" + std::to_string(n); }
  bool attached() const {
    const std::string size = sysfs_text(name_, "size");
    return size != "0\n" && size != "(none)";
  }
  bool has_partition(int n) const { return qmtest::path_exists("/sys/class/block/" + partition(n)); }

 private:
  std::unique_ptr<qmtest::LoopDevice> loop_;
  std::string name_;
};

class EjectDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    target_ = std::make_unique<PartitionedLoop>(dir_, "target.img");
    bystander_ = std::make_unique<PartitionedLoop>(dir_, "bystander.img");
    ASSERT_TRUE(target_->loop().ok() && bystander_->loop().ok());
    ASSERT_TRUE(target_->has_partition(1) && target_->has_partition(2));
  }

  // After a refused eject everything is as it was.
  void expect_untouched(PartitionedLoop& disk) {
    EXPECT_TRUE(disk.attached()) << disk.name();
    EXPECT_TRUE(disk.has_partition(1) && disk.has_partition(2)) << disk.name();
    EXPECT_EQ(sysfs_text(disk.name(), "loop/autoclear"), "0\n") << disk.name();
  }

  qmtest::TempDir dir_;
  std::unique_ptr<PartitionedLoop> target_, bystander_;
};

TEST_F(EjectDevice, DeletesThePartitionsAndDetachesTheLoopDeviceAlone) {
  const std::string bystander_image = sysfs_text(bystander_->name(), "loop/backing_file");
  ASSERT_EQ(da::eject_disk(target_->name()), 0);
  target_->loop().disown();

  EXPECT_FALSE(target_->has_partition(1));
  EXPECT_FALSE(target_->has_partition(2));
  EXPECT_EQ(sysfs_text(target_->name(), "size"), "0\n");
  EXPECT_EQ(sysfs_text(target_->name(), "loop/backing_file"), "(none)");
  expect_untouched(*bystander_);
  EXPECT_EQ(sysfs_text(bystander_->name(), "loop/backing_file"), bystander_image);
}

TEST_F(EjectDevice, APartitionsNameEjectsItsDisk) {
  ASSERT_EQ(da::eject_disk(target_->partition(2)), 0);
  target_->loop().disown();
  EXPECT_FALSE(target_->attached());
  EXPECT_FALSE(target_->has_partition(1));
}

TEST_F(EjectDevice, AMountedVolumeKeepsTheDiskInPlace) {
  QM_REQUIRE_PROGRAM("mkfs.ext4");
  const std::string volume = "/dev/" + target_->partition(2);
  ASSERT_EQ(qmtest::run({"mkfs.ext4", "-q", volume}).status, 0);
  qmtest::TempDir mount_point;
  qmtest::Mount mount(volume, mount_point.path(), "ext4");
  ASSERT_TRUE(mount.ok());
  EXPECT_EQ(da::eject_disk(target_->name()), EBUSY);
  expect_untouched(*target_);
}

TEST_F(EjectDevice, AnotherProgramsOpenDeviceKeepsTheDiskInPlace) {
  for (const std::string& node : {target_->name(), target_->partition(1)}) {
    platform::UniqueDescriptor user(open(("/dev/" + node).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(user.get(), 0) << node;
    EXPECT_EQ(da::eject_disk(target_->name()), EBUSY) << node;
    expect_untouched(*target_);
  }
}

// A program that only glances at the disk (a probe of every disk, the registry reading a volume's
// device right after its unmount) lets go at once: an eject meanwhile waits for it, and is done
// once it has let go.
TEST_F(EjectDevice, AnOpenerThatOnlyGlancesAtTheDiskDoesNotKeepItInPlace) {
  using Clock = std::chrono::steady_clock;
  platform::UniqueDescriptor glance(open(("/dev/" + target_->partition(1)).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(glance.get(), 0);
  std::atomic<pid_t> ejecting{0};
  std::atomic<bool> done{false};
  int result = -1;
  Clock::time_point returned;
  std::thread eject([&] {
    ejecting = gettid();
    result = da::eject_disk(target_->name());
    returned = Clock::now();
    done = true;
  });
  // The eject sleeps only between two tries, so a sleep shows that it has met the opener. It gives
  // up by itself after its limit: that ends this wait too.
  bool waiting = false;
  while (!done && !waiting) {
    const pid_t tid = ejecting;
    waiting = tid != 0 && qmtest::thread_waits_in(tid, {SYS_nanosleep, SYS_clock_nanosleep});
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::time_point released = Clock::now();
  glance = platform::UniqueDescriptor();
  eject.join();
  ASSERT_TRUE(waiting) << "the eject ended without waiting for the opener: " << std::strerror(result);
  ASSERT_EQ(result, 0) << std::strerror(result);
  target_->loop().disown();
  EXPECT_GE(returned, released) << "done while the opener still had the disk";
  EXPECT_LT(returned - released, std::chrono::seconds(3)) << "the glance limit";
  EXPECT_FALSE(target_->attached());
  EXPECT_FALSE(target_->has_partition(1));
  expect_untouched(*bystander_);
}

// The machine's compressed-memory disks (zram; machines of this kind have zram0 from boot):
// disks that are neither loop devices nor optical drives nor SCSI disks, like the paravirtual
// disks of virtual machines, NVMe disks and memory cards, which have no eject.
std::vector<std::string> memory_disks() {
  std::vector<std::string> disks;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/block")) {
    const std::string name = entry.path().filename();
    if (std::regex_match(name, std::regex("zram[0-9]+"))) disks.push_back(name);
  }
  return disks;
}

TEST(EjectDeviceNames, DisksThatCannotBeEjected) {
  EXPECT_EQ(da::eject_disk("no-such-disk"), ENOENT);
  EXPECT_EQ(da::eject_disk("../sda"), ENOENT);

  QM_REQUIRE_ROOT();
  const std::vector<std::string> disks = memory_disks();
  QM_REQUIRE(!disks.empty(), "a zram disk");
  for (const std::string& disk : disks) {
    SCOPED_TRACE(disk);
    // Nothing is opened to find out that the disk has no eject: a program holding the disk
    // exclusively does not turn the answer into EBUSY. Where the disk is a swap area or holds a
    // mounted volume, the kernel's claim is that holder.
    platform::UniqueDescriptor holder(open(("/dev/" + disk).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    const int open_error = holder.get() < 0 ? errno : 0;
    ASSERT_TRUE(open_error == 0 || open_error == EBUSY) << std::strerror(open_error);
    const std::string size = sysfs_text(disk, "size");
    EXPECT_EQ(da::eject_disk(disk), ENOTSUP);
    EXPECT_EQ(sysfs_text(disk, "size"), size);
  }
}

}  // namespace
