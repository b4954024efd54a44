// Kernel uevents read into block events, and the scripted source that tests hand events through.
#include "platform/iokit/block_event.h"

#include <poll.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "platform/iokit/scripted_block_events.h"

namespace {

using platform::iokit::BlockAction;
using platform::iokit::BlockDeviceType;
using platform::iokit::BlockEvent;
using platform::iokit::parse_block_event;
using platform::iokit::ScriptedBlockEvents;
using platform::iokit::UeventEnvironment;

// What the kernel sent when partx added the first partition of loop0 (as udevadm monitor shows).
UeventEnvironment partition_added() {
  return {{"ACTION", "add"},         {"DEVPATH", "/devices/virtual/block/loop0/loop0p1"},
          {"SUBSYSTEM", "block"},    {"DEVNAME", "/dev/loop0p1"},
          {"DEVTYPE", "partition"},  {"DISKSEQ", "1627"},
          {"PARTN", "1"},            {"SEQNUM", "3970"},
          {"MAJOR", "259"},          {"MINOR", "0"}};
}

// The map comes in by value, so a case changes one key of its own copy and the other fields stay
// as the kernel sent them. A key that is already there is overwritten, a new one is added.
UeventEnvironment with(UeventEnvironment environment, const std::string& key, const std::string& value) {
  environment[key] = value;
  return environment;
}

// Erasing a key that is not in the map does nothing, so a misspelled key would leave the event
// whole and test nothing.
UeventEnvironment without(UeventEnvironment environment, const std::string& key) {
  environment.erase(key);
  return environment;
}

TEST(BlockEventTest, ReadsWhatTheKernelSaysOfAPartition) {
  auto event = parse_block_event(partition_added());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, BlockAction::add);
  EXPECT_EQ(event->subsystem, "block");
  // The name is the last part of DEVPATH and the disk is the folder above it:
  // "/devices/virtual/block/loop0/loop0p1" gives "loop0p1" on "loop0".
  EXPECT_EQ(event->name, "loop0p1");
  EXPECT_EQ(event->type, BlockDeviceType::partition);
  EXPECT_EQ(event->disk, "loop0");
  EXPECT_EQ(event->diskseq, 1627u);
  EXPECT_EQ(event->partition_number, 1u);
  EXPECT_EQ(event->device, makedev(259, 0));
  EXPECT_FALSE(event->media_change);
}

TEST(BlockEventTest, ReadsTheSecondEventOfADetach) {
  // There is no DEVNAME here, so the name "loop0" can come only from DEVPATH.
  auto event = parse_block_event({{"ACTION", "change"},
                                  {"DEVPATH", "/devices/virtual/block/loop0"},
                                  {"SUBSYSTEM", "block"},
                                  {"DISK_MEDIA_CHANGE", "1"},
                                  {"DEVTYPE", "disk"},
                                  {"DISKSEQ", "1627"}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, BlockAction::change);
  EXPECT_EQ(event->type, BlockDeviceType::disk);
  EXPECT_EQ(event->name, "loop0");
  // Only a partition names the disk it lies on; for a whole disk the field stays empty.
  EXPECT_EQ(event->disk, "");
  EXPECT_TRUE(event->media_change);
  EXPECT_FALSE(event->device) << "no MAJOR and MINOR";
}

TEST(BlockEventTest, MalformedFieldsAreLeftOutAndUnnamedDevicesDropped) {
  struct Case {
    const char* what;
    UeventEnvironment environment;
    bool parsed;
  };
  // One character past the longest value accepted. An overlong DEVPATH costs the whole event,
  // since nothing else names the device, while an overlong DISKSEQ costs only that field.
  const std::string huge(platform::iokit::max_uevent_value + 1, 'a');
  const Case cases[] = {
      {"no action", without(partition_added(), "ACTION"), false},
      {"no device path", without(partition_added(), "DEVPATH"), false},
      {"a path that ends in ..", with(partition_added(), "DEVPATH", "/devices/virtual/block/.."), false},
      {"a path that ends in /", with(partition_added(), "DEVPATH", "/devices/virtual/block/loop0/"), true},
      {"an overlong path", with(partition_added(), "DEVPATH", "/devices/" + huge), false},
      {"an overlong DISKSEQ", with(partition_added(), "DISKSEQ", huge), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_block_event(c.environment).has_value(), c.parsed) << c.what;

  // Each value breaks number parsing in its own way: text after the digits, a sign, more than 64
  // bits hold, nothing at all, 2^32 (one past the largest 32-bit number), and a fraction.
  const struct {
    const char* key;
    const char* value;
  } numbers[] = {{"DISKSEQ", "12x"}, {"DISKSEQ", "-1"}, {"DISKSEQ", "99999999999999999999999"},
                 {"PARTN", ""},      {"PARTN", "4294967296"}, {"MAJOR", "2.5"}};
  for (const auto& n : numbers) {
    auto event = parse_block_event(with(partition_added(), n.key, n.value));
    ASSERT_TRUE(event) << n.key << "=" << n.value;
    // Device needs both halves: with MAJOR "2.5" it is left out although MINOR is still a valid 0.
    const bool kept = std::string(n.key) == "DISKSEQ" ? event->diskseq.has_value()
                      : std::string(n.key) == "PARTN" ? event->partition_number.has_value()
                                                      : event->device.has_value();
    EXPECT_FALSE(kept) << n.key << "=" << n.value;
  }
  // An action or device type outside the known ones still yields an event, marked as other, so an
  // unfamiliar word does not hide the device.
  EXPECT_EQ(parse_block_event(with(partition_added(), "ACTION", "move"))->action, BlockAction::other);
  EXPECT_EQ(parse_block_event(with(partition_added(), "DEVTYPE", "usb_device"))->type, BlockDeviceType::other);
}

bool readable(int fd) {
  // The zero timeout makes poll answer at once, so a descriptor with nothing to read gives false
  // instead of hanging the test.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(ScriptedBlockEventsTest, HandsOutEventsInOrderThroughAPollableDescriptor) {
  ScriptedBlockEvents source;
  EXPECT_FALSE(readable(source.descriptor()));
  // Reading with nothing queued returns an empty batch and does not wait.
  EXPECT_TRUE(source.read_events().events.empty());

  // Two more than one read hands out, so the queue takes exactly two reads: a full batch, then the
  // last two.
  const size_t count = ScriptedBlockEvents::max_batch + 2;
  for (size_t i = 0; i < count; ++i) {
    BlockEvent e;
    e.name = "loop" + std::to_string(i);
    source.add(e);
  }
  ASSERT_TRUE(readable(source.descriptor()));
  auto first = source.read_events();
  ASSERT_EQ(first.events.size(), ScriptedBlockEvents::max_batch);
  EXPECT_EQ(first.events.front().name, "loop0");
  EXPECT_FALSE(first.lost);
  // The descriptor has to stay readable while events are left; a caller that polls before each
  // read would otherwise sleep with two still queued.
  ASSERT_TRUE(readable(source.descriptor())) << "more wait";
  auto rest = source.read_events();
  ASSERT_EQ(rest.events.size(), 2u);
  EXPECT_EQ(rest.events.back().name, "loop" + std::to_string(count - 1));
  EXPECT_FALSE(readable(source.descriptor()));

  // A loss wakes the reader even with no event queued, and the first read that reports it also
  // clears it.
  source.lose_events();
  ASSERT_TRUE(readable(source.descriptor()));
  EXPECT_TRUE(source.read_events().lost);
  EXPECT_FALSE(source.read_events().lost);
}

}  // namespace
