// The registry of this machine's devices in a process that runs out of descriptors just as it
// gives its first delayed work, so that the run loop of the timer thread that the work needs gets
// no descriptor: the console hears it once, the registry keeps running, and once descriptors can
// be had again it finds a loop device attached after. Only the soft limit is lowered (root may
// raise it again up to the hard one), and only while this test's own registry runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "media/registry/media_controller.h"
#include "media/registry/media_disk_event_source.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/run_loop.h"
#include "tests/media/live_registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::runtime::RunLoop;

// The console's lines while it is installed, which the test may read while other threads log.
class ConsoleLines final : public KV::log::logger {
 public:
  void log(int level, const char* format, const KV::log::format_args& args) override {
    std::ostringstream line;
    line << '[' << level << "] ";
    KV::log::format_message(line, format, args);
    std::lock_guard guard(lock_);
    lines_.push_back(line.str());
  }
  // How many lines begin with `start`.
  size_t count(const std::string& start) const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.rfind(start, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// The machine's event source, which tells the test the run loop of the monitor thread that
// serves it.
class MonitorLoopSource final : public KVMediaEventSource {
 public:
  struct Loop {
    std::mutex lock;
    std::shared_ptr<RunLoop> loop;
  };
  MonitorLoopSource(std::unique_ptr<KVMediaEventSource> source, std::shared_ptr<Loop> loop)
      : source_(std::move(source)), loop_(std::move(loop)) {}
  bool open() override { return source_->open(); }
  void attach(RunLoop& loop) override {
    source_->attach(loop);
    std::lock_guard guard(loop_->lock);
    loop_->loop = RunLoop::current();
  }
  void refreshMounts() override { source_->refreshMounts(); }
  void readAgain(const std::string& bsdName) override { source_->readAgain(bsdName); }

 private:
  std::unique_ptr<KVMediaEventSource> source_;
  std::shared_ptr<Loop> loop_;
};

// The soft limit of descriptors, lowered to 0 on request: no thread of the process then gets a
// new descriptor, whichever it closes meanwhile. Once the limit is restored (at the latest when
// this goes) it is never lowered again.
class DescriptorLimit {
 public:
  DescriptorLimit() = default;
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // Any thread.
  void lower() {
    std::lock_guard guard(lock_);
    if (restored_ || lowered_ || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit none = saved_;
    none.rlim_cur = 0;
    lowered_ = setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  void restore() {
    std::lock_guard guard(lock_);
    restored_ = true;
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Whether it was lowered.
  bool lowered() const {
    std::lock_guard guard(lock_);
    return lowered_;
  }

 private:
  mutable std::mutex lock_;
  rlimit saved_{};
  bool lowered_ = false;
  bool restored_ = false;
};

class DescriptorShortageTest : public LiveRegistryTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    KV::log::current_logger = console_;  // before any thread of the registry logs
    LiveRegistryTest::SetUp();
    KVMediaControllerEnvironment env = KVMediaDefaultEnvironment();
    env.makeEventSource = [loop = monitor_]() -> std::unique_ptr<KVMediaEventSource> {
      return std::make_unique<MonitorLoopSource>(
          KVMediaDiskEventSource::system(platform::sys::default_mountinfo, platform::sys::default_sysfs_root), loop);
    };
    KVMediaController::setEnvironmentForTesting(env);
  }
  void TearDown() override {
    LiveRegistryTest::TearDown();
    KV::log::current_logger.reset();  // the registry's threads have ended
  }

  std::shared_ptr<RunLoop> monitorLoop() {
    std::lock_guard guard(monitor_->lock);
    return monitor_->loop;
  }
  // Attaches a loop device over a blank image of its own to `loop`; whether it could.
  bool attachBlank(std::optional<qmtest::LoopDevice>& loop, const std::string& name) {
    const std::string image = dir_.file(name);
    qmtest::make_sparse_file(image, 8 << 20);
    loop.emplace(image);
    return loop->ok();
  }

  std::shared_ptr<ConsoleLines> console_ = std::make_shared<ConsoleLines>();
  std::shared_ptr<MonitorLoopSource::Loop> monitor_ = std::make_shared<MonitorLoopSource::Loop>();
  qmtest::TempDir dir_;
  std::optional<qmtest::LoopDevice> known_, later_;
  // Declared after the devices: the limit is restored before they are detached.
  DescriptorLimit limit_;
};

TEST_F(DescriptorShortageTest, TheTimerThreadsMissingDescriptorIsReportedOnceAndTheRegistryGoesOn) {
  ASSERT_TRUE(attachBlank(known_, "known.img"));
  const std::shared_ptr<KVMedia> medium = registeredMedium(known_->name());
  ASSERT_TRUE(medium);
  ASSERT_TRUE(runUntil([&] { return monitorLoop() != nullptr; }));
  const std::shared_ptr<RunLoop> monitor = monitorLoop();
  // The kernel's change event of the known device, written while descriptors can still be had.
  const int uevent = open(("/sys/class/block/" + known_->name() + "/uevent").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(uevent, 0);
  NotificationRecorder recorder;

  // The registry's queue waits while the monitor thread reads the event and queues the medium's
  // refresh; then the descriptors run out, and the queue goes on to the refresh, whose mount pass
  // cannot read the table and is to be made again shortly: the first delayed work, whose timer
  // thread's run loop then gets no descriptor.
  auto lowered = std::make_shared<platform::dispatch::Semaphore>(0);
  controller_->diskEventProcessor()->async([lowered] { EXPECT_TRUE(lowered->wait_for(60s)) << "never lowered"; });
  const bool written = write(uevent, "change\n", 7) == 7;
  close(uevent);
  ASSERT_TRUE(written);
  // Work posted to the monitor's loop runs before the sources of its pass: the second post runs
  // after the pass that read the event.
  monitor->post([this, monitor, lowered] {
    monitor->post([this, lowered] {
      limit_.lower();
      lowered->signal();
    });
  });
  const std::string report = "[1] KVMediaController: Cannot start the thread dispatch.timers (" +
                             std::make_error_code(std::errc::too_many_files_open).message() + ")";
  EXPECT_TRUE(runUntil([&] { return console_->count(report) > 0; }, 30s));
  EXPECT_TRUE(limit_.lowered());
  // Short for a while longer: the attempts to start the thread again fail in silence.
  runUntil([] { return false; }, 2s);
  limit_.restore();

  ASSERT_TRUE(attachBlank(later_, "later.img"));
  EXPECT_TRUE(runUntil([&] { return count(noticesOf(recorder, later_->name()), "KVMediaNotificationAppeared") == 1; }, 30s));
  EXPECT_NE(controller_->mediaWithBSDName(later_->name()), nullptr);
  EXPECT_EQ(controller_->mediaWithBSDName(known_->name()), medium);
  EXPECT_EQ(console_->count(report), 1u);
}

}  // namespace
