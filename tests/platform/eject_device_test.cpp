// Ejecting loop devices with partitions added by hand: what goes, what stays, and what keeps a
// disk from being ejected; a disk of a kind that has no eject.
#include "platform/diskarb/eject.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
// device right after its unmount) lets go at once: an eject meanwhile waits for it.
TEST_F(EjectDevice, AnOpenerThatOnlyGlancesAtTheDiskDoesNotKeepItInPlace) {
  platform::UniqueDescriptor glance(open(("/dev/" + target_->partition(1)).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(glance.get(), 0);
  std::atomic<pid_t> ejecting{0};
  int result = -1;
  std::thread eject([&] {
    ejecting = gettid();
    result = da::eject_disk(target_->name());
  });
  // The glance ends once the eject has met it and waits to try again.
  EXPECT_TRUE(qmtest::wait_for(
      [&] { return ejecting != 0 && qmtest::thread_waits_in(ejecting, {SYS_nanosleep, SYS_clock_nanosleep}); }))
      << "the eject never waited for the glance";
  glance = platform::UniqueDescriptor();
  eject.join();
  ASSERT_EQ(result, 0);
  target_->loop().disown();
  EXPECT_FALSE(target_->attached());
  EXPECT_FALSE(target_->has_partition(1));
  expect_untouched(*bystander_);
}

// A compressed-memory disk that the kernel makes on request (zram), removed again on the way out:
// a disk that is neither a loop device nor an optical drive nor a SCSI disk, like the paravirtual
// disks of virtual machines, NVMe disks and memory cards, which have no eject.
class MemoryDisk {
 public:
  MemoryDisk() {
    if (!qmtest::path_exists(control("hot_add"))) return;
    const std::string number = qmtest::read_file(control("hot_add"));
    if (number.empty() || number.find_first_not_of("0123456789\n") != std::string::npos) return;
    number_ = number.substr(0, number.find('\n'));
  }
  ~MemoryDisk() {
    if (!number_.empty()) qmtest::write_file(control("hot_remove"), number_);
  }
  MemoryDisk(const MemoryDisk&) = delete;
  MemoryDisk& operator=(const MemoryDisk&) = delete;

  bool ok() const { return !number_.empty(); }
  std::string name() const { return "zram" + number_; }

  static std::string control(const std::string& file) { return "/sys/class/zram-control/" + file; }

 private:
  std::string number_;
};

TEST(EjectDeviceNames, DisksThatCannotBeEjected) {
  EXPECT_EQ(da::eject_disk("no-such-disk"), ENOENT);
  EXPECT_EQ(da::eject_disk("../sda"), ENOENT);

  QM_REQUIRE_ROOT();
  QM_REQUIRE(qmtest::path_exists(MemoryDisk::control("hot_add")), "the kernel's zram devices");
  MemoryDisk disk;
  ASSERT_TRUE(disk.ok());
  // Nothing is opened to find out that the disk has no eject: a program holding the disk
  // exclusively does not turn the answer into EBUSY.
  platform::UniqueDescriptor holder(open(("/dev/" + disk.name()).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_GE(holder.get(), 0) << disk.name();
  EXPECT_EQ(da::eject_disk(disk.name()), ENOTSUP);
  EXPECT_TRUE(qmtest::path_exists("/sys/class/block/" + disk.name()));
}

}  // namespace
