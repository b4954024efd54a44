// The device tracker against generated histories of loop devices: attached, given partitions by
// hand, resized, detached with and without their partitions, their size reading 0 or failing to
// read for a moment (the same medium before and after), while the kernel's events reach the
// tracker late, in other orders, twice, or not at all (a receive buffer that ran over, which the
// kernel reports). Whatever the stream, the media the tracker announces must always form a sound
// registry, and once every event is in and every scan that a failed read asked for is done, agree
// with a fresh discovery of the same machine.
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/block_device_monitor.h"
#include "platform/iokit/block_device_tracker.h"
#include "platform/iokit/scripted_block_events.h"
#include "tests/support/fake_block_layer.h"

namespace {

using platform::iokit::BlockAction;
using platform::iokit::BlockDeviceMonitor;
using platform::iokit::BlockDeviceTracker;
using platform::iokit::BlockEvent;
using platform::iokit::DeviceNotice;
using platform::iokit::ScriptedBlockEvents;
using qmtest::FakeBlockLayer;
using Kind = DeviceNotice::Kind;

// The machine as the generator changes it: which medium each loop device holds, and under which
// medium each partition node was made (a node outlives the medium it was made for on this
// kernel).
struct LoopModel {
  bool attached = false;
  uint64_t diskseq = 0;
  uint64_t sectors = 0;
  std::map<unsigned, uint64_t> partitions;  // number -> the medium it was made for
};

// The registry that the notices build, checked as they come.
class NoticedRegistry {
 public:
  // Applies the notices; a notice that a registry could not take fails the test with `where`.
  void apply(const std::vector<DeviceNotice>& notices, const std::string& where) {
    for (const DeviceNotice& n : notices) {
      const std::string disk = disk_of(n.name);
      switch (n.kind) {
        case Kind::matched:
          EXPECT_EQ(present_.count(n.name), 0u) << where << ": matched twice: " << n.name;
          if (disk != n.name) {
            EXPECT_EQ(present_.count(disk), 1u) << where << ": partition before its disk: " << n.name;
          }
          present_.insert(n.name);
          stale_.erase(n.name);
          break;
        case Kind::refreshed:
          EXPECT_EQ(present_.count(n.name), 1u) << where << ": refresh of an unknown medium: " << n.name;
          stale_.erase(n.name);
          break;
        case Kind::terminated:
          EXPECT_EQ(present_.count(n.name), 1u) << where << ": termination of an unknown medium: " << n.name;
          present_.erase(n.name);
          stale_.erase(n.name);
          if (disk == n.name) {
            for (const std::string& other : present_) {
              EXPECT_NE(disk_of(other), n.name) << where << ": disk " << n.name << " went before its " << other;
            }
          }
          break;
        case Kind::discovery_completed:
          break;
      }
    }
  }
  // A medium changed on the machine: the registry must look at it again (match or refresh it)
  // unless it leaves the registry.
  void changed(const std::string& name) { stale_.insert(name); }

  const std::set<std::string>& present() const { return present_; }
  // The media in the registry that changed since it last looked at them.
  std::set<std::string> stale() const {
    std::set<std::string> both;
    std::set_intersection(stale_.begin(), stale_.end(), present_.begin(), present_.end(), std::inserter(both, both.end()));
    return both;
  }

  static std::string disk_of(const std::string& name) {
    const size_t p = name.rfind('p');
    return p != std::string::npos && p > 0 && name.compare(0, 4, "loop") == 0 && p > 4 ? name.substr(0, p) : name;
  }

 private:
  std::set<std::string> present_;
  std::set<std::string> stale_;
};

std::set<std::string> matched_names(const std::vector<DeviceNotice>& notices) {
  std::set<std::string> names;
  for (const DeviceNotice& n : notices)
    if (n.kind == Kind::matched) names.insert(n.name);
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

// One generated history, replayed through a monitor whose event source the test feeds.
class Stream {
 public:
  // `losses`: whether the kernel's buffer runs over now and then.
  Stream(uint32_t seed, bool losses) : random_(seed), losses_(losses) {
    layer_.add_disk("vda", 4096, 1, 254, 0);
    for (int i = 0; i < loops; ++i) layer_.add_disk(loop_name(i), 0, ++sequence_);
    auto owned = std::make_unique<ScriptedBlockEvents>();
    source_ = owned.get();
    monitor_.emplace(std::move(owned), layer_.sysfs());
    registry_.apply(monitor_->discover(), "discovery");
  }

  // Runs `steps` changes of the machine, delivering what waits now and then, then everything.
  // Whenever every event sent so far has been handed over, and the scan that a failed read asks
  // for has run, the registry must be the machine's: no later scan is needed to mend it.
  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      change_machine();
      if (retry_due_ && chance(2)) retry();
      if (!chance(3)) continue;
      deliver(false);
      if (pending_.empty()) check_at_quiet_point();
    }
    if (!pending_.empty()) deliver(true);
    check_at_quiet_point();
  }

 private:
  // The notices, to the registry; a disk whose size cannot be read right now is not gone.
  void apply(const std::vector<DeviceNotice>& notices) {
    for (const DeviceNotice& n : notices)
      EXPECT_FALSE(n.kind == Kind::terminated && n.name == unreadable_) << "taken for gone: " << n.name << "\n"
                                                                         << history_.str();
    registry_.apply(notices, history_.str());
  }

  // The scan that the monitor's thread runs shortly after a read failed.
  void retry() {
    history_ << "scan after a failed read\n";
    apply(monitor_->rescan());
    retry_due_ = static_cast<bool>(monitor_->read_failure());
  }

  void check_at_quiet_point() {
    while (retry_due_ && !::testing::Test::HasFailure()) retry();
    check_against_fresh_discovery();
  }

  // What the tracker holds, against a fresh tracker's discovery of the same tree.
  void check_against_fresh_discovery() {
    std::set<std::string> fresh = matched_names(BlockDeviceTracker(layer_.sysfs()).discover());
    std::set<std::string> leftovers;
    for (int i = 0; i < loops; ++i)
      for (const auto& [number, medium] : loops_[i].partitions)
        if (!loops_[i].attached || medium != loops_[i].diskseq) leftovers.insert(partition_name(i, number));
    std::set<std::string> must;
    std::set_difference(fresh.begin(), fresh.end(), leftovers.begin(), leftovers.end(), std::inserter(must, must.end()));

    const std::set<std::string>& have = registry_.present();
    std::set<std::string> missing, extra;
    std::set_difference(must.begin(), must.end(), have.begin(), have.end(), std::inserter(missing, missing.end()));
    std::set_difference(have.begin(), have.end(), fresh.begin(), fresh.end(), std::inserter(extra, extra.end()));
    EXPECT_EQ(joined(missing), "") << "media the registry lost\n" << history_.str();
    EXPECT_EQ(joined(extra), "") << "media the registry keeps that are gone\n" << history_.str();
    EXPECT_EQ(joined(registry_.stale()), "") << "media left with an old size\n" << history_.str();
  }

  static constexpr int loops = 2;
  static std::string loop_name(int i) { return "loop" + std::to_string(i); }
  static std::string partition_name(int i, unsigned number) { return loop_name(i) + "p" + std::to_string(number); }

  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  void event(BlockEvent e) { pending_.push_back(std::move(e)); }

  // One thing a user or a program does to a loop device, and the events the kernel sends for it.
  // Media come and go under known names often, since that is where events that come late, in
  // another order or not at all can mislead.
  void change_machine() {
    const int i = pick(loops);
    const unsigned number = 1 + static_cast<unsigned>(pick(3));
    switch (pick(9)) {
      case 0:
      case 1:  // another image takes the number at once
        if (loops_[i].attached) detach(i);
        attach(i);
        return;
      case 2:
      case 3:  // partx -a
        if (!loops_[i].attached) attach(i);
        if (!loops_[i].partitions.count(number)) add_partition(i, number);
        return;
      case 4:  // partx -d, of a partition of this medium or one left over from another
        if (loops_[i].partitions.count(number)) delete_partition(i, number);
        return;
      case 5:
        if (loops_[i].attached) detach(i);
        return;
      case 6:  // losetup -c after the backing file grew
        if (loops_[i].attached) grow(i);
        return;
      case 7:
        if (loops_[i].attached) blip(i);
        return;
      default:  // a program that only looks: a change event of the disk as it is
        if (loops_[i].attached) {
          event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), loops_[i].diskseq));
          history_ << "change " << loop_name(i) << "\n";
        }
        return;
    }
  }

  // losetup: a new medium.
  void attach(int i) {
    LoopModel& loop = loops_[i];
    loop.attached = true;
    loop.diskseq = ++sequence_;
    loop.sectors = 2048 * (1 + static_cast<uint64_t>(pick(4)));
    layer_.set_disk(loop_name(i), loop.sectors, loop.diskseq);
    registry_.changed(loop_name(i));
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), loop.diskseq));
    history_ << "attach " << loop_name(i) << " seq " << loop.diskseq << "\n";
  }

  // losetup -d, the partitions deleted first (as an eject does) or left behind.
  void detach(int i) {
    LoopModel& loop = loops_[i];
    if (chance(2))
      while (!loop.partitions.empty()) delete_partition(i, loop.partitions.begin()->first);
    const uint64_t old = loop.diskseq;
    loop.attached = false;
    loop.diskseq = ++sequence_;
    loop.sectors = 0;
    layer_.set_disk(loop_name(i), 0, loop.diskseq);
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), old));
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), old, true));
    history_ << "detach " << loop_name(i) << " keeping " << loop.partitions.size() << " partitions\n";
  }

  void add_partition(int i, unsigned number) {
    LoopModel& loop = loops_[i];
    const std::string part = partition_name(i, number);
    loop.partitions[number] = loop.diskseq;
    layer_.add_partition(loop_name(i), number, 512);
    registry_.changed(part);
    event(FakeBlockLayer::partition_event(BlockAction::add, part, loop_name(i), loop.diskseq));
    history_ << "add " << part << " seq " << loop.diskseq << "\n";
  }

  void delete_partition(int i, unsigned number) {
    LoopModel& loop = loops_[i];
    const std::string part = partition_name(i, number);
    loop.partitions.erase(number);
    layer_.remove(part);
    event(FakeBlockLayer::partition_event(BlockAction::remove, part, loop_name(i), loop.diskseq));
    history_ << "delete " << part << "\n";
  }

  void grow(int i) {
    LoopModel& loop = loops_[i];
    loop.sectors += 2048;
    layer_.set_disk(loop_name(i), loop.sectors, loop.diskseq);
    registry_.changed(loop_name(i));
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), loop.diskseq, false, true));
    history_ << "grow " << loop_name(i) << "\n";
  }

  // The disk's size reads 0, or cannot be read, while the events that wait (its own among them)
  // are handled, and perhaps a scan; then it reads its old value again, the medium the same.
  void blip(int i) {
    LoopModel& loop = loops_[i];
    const bool unreadable = chance(2);
    if (unreadable) {
      layer_.make_unreadable(loop_name(i), "size");
      unreadable_ = loop_name(i);
    } else {
      layer_.set_disk(loop_name(i), 0, loop.diskseq);
    }
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), loop.diskseq));
    history_ << "size of " << loop_name(i) << (unreadable ? " unreadable" : " 0") << "\n";
    deliver(true);
    if (retry_due_ && chance(2)) retry();
    unreadable_.clear();
    if (unreadable)
      layer_.make_readable(loop_name(i), "size");
    else
      layer_.set_disk(loop_name(i), loop.sectors, loop.diskseq);
    event(FakeBlockLayer::disk_event(BlockAction::change, loop_name(i), loop.diskseq));
    history_ << "size of " << loop_name(i) << " back\n";
  }

  // Hands some of the events that wait (all of them with `all`) to the monitor, some of those
  // out of order, twice or lost.
  void deliver(bool all) {
    const size_t count = all ? pending_.size() : 1 + static_cast<size_t>(pick(static_cast<int>(pending_.size()) + 1));
    std::vector<BlockEvent> batch(pending_.begin(), pending_.begin() + std::min(count, pending_.size()));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(batch.size()));
    bool lost = false;
    std::vector<BlockEvent> sent;
    for (size_t k = 0; k < batch.size(); ++k) {
      if (losses_ && chance(5)) {
        lost = true;
        history_ << "  (lost " << batch[k].name << ")\n";
        continue;
      }
      sent.push_back(batch[k]);
      if (chance(8)) {
        sent.push_back(batch[k]);
        history_ << "  (twice " << batch[k].name << ")\n";
      }
    }
    for (size_t k = 1; k < sent.size(); ++k) {
      if (chance(3)) {
        std::swap(sent[k - 1], sent[k]);
        history_ << "  (swapped " << sent[k - 1].name << " " << sent[k].name << ")\n";
      }
    }
    for (BlockEvent& e : sent) source_->add(std::move(e));
    if (lost) source_->lose_events();
    history_ << "deliver " << sent.size() << (lost ? " after a loss" : "") << "\n";
    // A batch of the source holds at most max_batch events: read until none waits.
    pollfd waiting{monitor_->descriptor(), POLLIN, 0};
    do apply(monitor_->read_events());
    while (poll(&waiting, 1, 0) == 1);
    if (monitor_->read_failure()) retry_due_ = true;
  }

  std::mt19937 random_;
  const bool losses_;
  bool retry_due_ = false;  // a read failed: the monitor's thread scans again shortly
  std::string unreadable_;  // the disk whose size cannot be read at the moment
  FakeBlockLayer layer_;
  ScriptedBlockEvents* source_ = nullptr;
  std::optional<BlockDeviceMonitor> monitor_;
  LoopModel loops_[loops];
  uint64_t sequence_ = 1;
  std::vector<BlockEvent> pending_;
  NoticedRegistry registry_;
  std::ostringstream history_;
};

TEST(BlockDeviceTrackerStreams, AnyStreamOfEventsLeavesTheRegistryAsAFreshDiscoverySeesTheMachine) {
  // Fixed seeds, printed: a failure names its seed and its history, and comes back the same every
  // run. A tracker that takes a size of 0 for good loses partitions in about one stream in five,
  // with lost events and without; one that takes a failed read for a medium's end announces a
  // false end in about half of them.
  constexpr uint32_t streams = 200;
  std::cout << "streams of seeds 1 to " << streams << ", with and without lost events\n";
  for (bool losses : {true, false}) {
    for (uint32_t seed = 1; seed <= streams && !::testing::Test::HasFailure(); ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (losses ? " with lost events" : " without lost events"));
      Stream(seed, losses).run(24);
    }
  }
}

}  // namespace
