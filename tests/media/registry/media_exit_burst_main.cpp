// A program that ends the way the tool does, with the media framework busy: it sets the registry up
// over a machine of its own making (a sysfs tree and a mount table in the folder it is given),
// lets loop devices come and go there without pause, waits until the registry has announced some,
// and returns from main while the kernel's events still pour in. The framework is never stopped,
// so its monitor thread and queues go on working while the process exits; nothing they use may be
// destroyed under them. Its test runs it, under the sanitizers too.
//
// Usage: media-exit-burst FOLDER. Exit status 0; 2 when the registry announced nothing in time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "media/medium/io_service_plane.h"
#include "media/registry/media_controller.h"
#include "media/registry/media_disk_event_source.h"
#include "platform/diskarb/claim_table.h"
#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/block_device_state.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/scripted_block_events.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/thread.h"
#include "tests/support/canned_block_prober.h"
#include "tests/support/fake_block_layer.h"
#include "tests/support/sysfs_fixture_registry.h"
#include "tests/support/temp_dir.h"

namespace {

namespace io = platform::iokit;

constexpr int loops = 6;
constexpr int partitionsPerLoop = 3;
// Enough announced media to be sure that every part of the framework has started.
constexpr int enoughAppeared = 8;
// How long the process lingers after exit has destroyed what it destroys.
constexpr int lingerMilliseconds = 200;

std::string loopName(int i) { return "qmx" + std::to_string(i); }

// The kernel's events, shared between the monitor, which reads them, and the feeder.
class SharedEvents final : public io::BlockEventSource {
 public:
  explicit SharedEvents(std::shared_ptr<io::ScriptedBlockEvents> events) : events_(std::move(events)) {}
  int descriptor() const override { return events_->descriptor(); }
  io::BlockEventBatch read_events() override { return events_->read_events(); }

 private:
  std::shared_ptr<io::ScriptedBlockEvents> events_;
};

// What the disk service does here: it knows every device of the tree and does nothing to any.
class IdleDiskOperations final : public platform::diskarb::DiskOperations {
 public:
  explicit IdleDiskOperations(std::string sysfs) : sysfs_(std::move(sysfs)) {}
  bool has_disk(const std::string& name) const override {
    return io::read_block_device(io::SysfsReader(sysfs_), name).has_value();
  }
  int mount(const std::string&, const std::string&, bool, std::string*) override { return ENOTSUP; }
  int unmount(const std::string&, bool, bool) override { return ENOTSUP; }
  int eject(const std::string&) override { return ENOTSUP; }
  int rename(const std::string&, const std::string&) override { return ENOTSUP; }

 private:
  std::string sysfs_;
};

// Attaches and detaches the loop devices, with partitions, for as long as the process lives.
[[noreturn]] void feed(qmtest::FakeBlockLayer* layer, std::shared_ptr<io::ScriptedBlockEvents> events) {
  using qmtest::FakeBlockLayer;
  using io::BlockAction;
  bool attached[loops] = {};
  uint64_t sequence = 100;
  for (unsigned round = 0;; ++round) {
    const int i = static_cast<int>(round % loops);
    const std::string disk = loopName(i);
    if (!attached[i]) {
      layer->set_disk(disk, 8192 + round % 7, ++sequence);
      events->add(FakeBlockLayer::disk_event(BlockAction::change, disk, sequence));
      for (unsigned n = 1; n <= partitionsPerLoop; ++n)
        events->add(FakeBlockLayer::partition_event(BlockAction::add, layer->add_partition(disk, n, 1024), disk, sequence));
    } else {
      for (unsigned n = 1; n <= partitionsPerLoop; ++n) {
        const std::string partition = disk + "p" + std::to_string(n);
        layer->remove(partition);
        events->add(FakeBlockLayer::partition_event(BlockAction::remove, partition, disk, sequence));
      }
      layer->set_disk(disk, 0, ++sequence);
      events->add(FakeBlockLayer::disk_event(BlockAction::change, disk, sequence - 1));
      events->add(FakeBlockLayer::disk_event(BlockAction::change, disk, sequence - 1, true));
    }
    attached[i] = !attached[i];
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs after exit has run every destructor: the process lingers a moment, as a slow exit would,
// while the framework's threads go on working with whatever exit left them. A use of anything
// destroyed then is what the sanitizers report.
__attribute__((destructor)) void lingerAfterTheDestructors() {
  std::this_thread::sleep_for(std::chrono::milliseconds(lingerMilliseconds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media-exit-burst FOLDER\n");
    return 1;
  }
  platform::runtime::bind_main_thread();
  const std::string folder = argv[1];
  const std::string sysfs = folder + "/sys";
  const std::string mountinfo = folder + "/mountinfo";
  qmtest::write_file(mountinfo, "21 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n");
  // Left to the feeder, which uses it until the process ends.
  auto* layer = new qmtest::FakeBlockLayer(sysfs);
  layer->add_disk("vda", 1 << 20, 1, 254, 0);
  for (int i = 0; i < loops; ++i) layer->add_disk(loopName(i), 0, 2 + static_cast<uint64_t>(i));
  auto events = std::make_shared<io::ScriptedBlockEvents>();

  KVMediaControllerEnvironment environment;
  environment.mountinfo = mountinfo;
  environment.sysfsRoot = sysfs;
  environment.ioServicePlane = std::make_shared<KVRegistryServicePlane>(std::make_shared<io::Registry>(
      io::SysfsReader(sysfs), std::make_shared<qmtest::CannedMediumProbe>(qmtest::CannedProbeValues{})));
  environment.diskOperations = std::make_shared<IdleDiskOperations>(sysfs);
  environment.claims = std::make_shared<platform::diskarb::ClaimTable>(
      [sysfs](const std::string& name) -> std::optional<std::string> {
        auto state = io::read_block_device(io::SysfsReader(sysfs), name);
        if (!state) return std::nullopt;
        return state->disk;
      });
  environment.blockProber = std::make_shared<qmtest::CannedBlockProber>();
  environment.deviceNumber = [](const std::string&) -> std::optional<uint64_t> { return std::nullopt; };
  environment.makeEventSource = [events, mountinfo, sysfs]() -> std::unique_ptr<KVMediaEventSource> {
    KVMediaDiskEventSource::Parts parts;
    parts.openDevices = [events, sysfs] {
      return std::make_unique<io::BlockDeviceMonitor>(std::make_unique<SharedEvents>(events), io::SysfsReader(sysfs));
    };
    parts.mountinfo = mountinfo;
    parts.sysfsRoot = sysfs;
    return std::make_unique<KVMediaDiskEventSource>(std::move(parts));
  };
  KVMediaController::setEnvironmentForTesting(std::move(environment));

  static std::atomic<int> appeared{0};
  platform::runtime::NotificationCenter::default_center().add_observer(
      std::string(KVMediaNotificationAppeared), nullptr, [](const platform::runtime::Notification&) { ++appeared; });
  if (!KVMediaController::mediaController()) {
    std::fprintf(stderr, "media-exit-burst: the registry could not be set up\n");
    return 2;
  }
  std::thread(feed, layer, events).detach();
  const bool busy = platform::runtime::RunLoop::main()->run_until(
      platform::deadline_after(platform::from_seconds(20)), [] { return appeared.load() >= enoughAppeared; });
  if (!busy) {
    std::fprintf(stderr, "media-exit-burst: only %d media announced\n", appeared.load());
    return 2;
  }
  // As the tool does: return while the framework works on.
  return 0;
}
