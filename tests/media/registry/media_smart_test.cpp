// SMART status of whole disks through a disk-manager service of the test's own (answers, silence,
// failures, a broken connection), through the drive itself when there is no service, the cached
// answer's freshness, and the monitor thread, all on the fake clock.
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "platform/dispatch/semaphore.h"
#include "platform/iokit/ata_pass_through.h"
#include "platform/runtime/application.h"
#include "tests/media/media_fakes.h"

namespace {

using namespace KVMediaAttributes;
namespace rt = platform::runtime;
using platform::diskmanager::Connection;

// The service's 5-byte reply.
std::string replyRecord(int32_t status, bool valid) {
  // Bytes 0 to 3 hold the status in the host's byte order and byte 4 the valid flag, so status 23
  // on a little-endian machine is 17 00 00 00 01 in hex. Tests get a malformed reply by appending
  // to this record or by leaving it out.
  std::string record(5, '\0');
  std::memcpy(record.data(), &status, 4);
  record[4] = valid ? 1 : 0;
  return record;
}

// A disk-manager service of the test's own. Per disk it answers a record, fails, stays silent, or
// holds the reply until the test releases it.
class FakeService : public Connection {
 public:
  // Both answer and fail run their callback inside the request itself, so no virtual time passes.
  // With silent neither callback is run, which leaves the controller to its own time limit.
  enum class Mode { answer, fail, silent, hold };
  struct Behaviour {
    Mode mode = Mode::answer;
    // A disk that no test has configured gets this record, status 0 and valid, because looking it
    // up creates a default Behaviour. Several tests rely on that and call set only for the disks
    // that should differ.
    std::string record = replyRecord(0, true);
  };

  void set(const std::string& disk, Behaviour behaviour) {
    std::lock_guard guard(lock_);
    behaviours_[disk] = std::move(behaviour);
  }
  int calls(const std::string& disk) const {
    std::lock_guard guard(lock_);
    // A lookup without insertion, so a disk that was not asked counts as 0 and the const method
    // leaves the map alone.
    auto found = calls_.find(disk);
    return found == calls_.end() ? 0 : found->second;
  }
  // Whether a held request has arrived within ten virtual minutes, long after every time limit.
  bool waitForHeldRequest() { return held_.wait_for(std::chrono::minutes(10)); }
  // Answers the held request.
  void releaseHeld(const std::string& record) {
    // Call this after waitForHeldRequest has returned true: only a request in hold mode fills
    // heldReply_. The callback is moved out under the lock and run after the lock is released, so
    // it may call back into this service without deadlocking on the non-recursive mutex.
    Reply reply;
    {
      std::lock_guard guard(lock_);
      reply = std::move(heldReply_);
    }
    reply(record);
  }
  // Breaks the connection, as a service that quit would.
  void invalidate() {
    std::function<void()> handler;
    {
      std::lock_guard guard(lock_);
      handler = invalidation_;
    }
    // The handler is run on a copy, outside the lock, so it can install a new handler. Without one
    // installed, nothing happens.
    if (handler) handler();
  }

  void SMARTStatusForDevice(const std::string& bsdName, Reply reply, ErrorHandler error) override {
    Behaviour behaviour;
    {
      std::lock_guard guard(lock_);
      // Counted before the mode is looked at, so requests that fail, stay silent or are held count
      // as well.
      ++calls_[bsdName];
      behaviour = behaviours_[bsdName];
      // Stored before held_ is signalled below, so a test woken by the semaphore finds the reply
      // in place. The error handler is not kept: a held request can be answered but not failed.
      if (behaviour.mode == Mode::hold) heldReply_ = reply;
    }
    switch (behaviour.mode) {
      case Mode::answer: reply(behaviour.record); break;
      case Mode::fail: error(); break;
      case Mode::silent: break;
      case Mode::hold: held_.signal(); break;
    }
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    std::lock_guard guard(lock_);
    invalidation_ = std::move(handler);
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, int> calls_;
  Reply heldReply_;
  platform::dispatch::Semaphore held_;
  std::function<void()> invalidation_;
};

// Connects the controller to one shared FakeService and counts how often it asks for a connection,
// which lets tests tell a reused connection from a new one. Queries may run on a second thread or
// on the monitor's, so the counter has a lock.
class SMARTTest : public MediaControllerTest {
 protected:
  SMARTTest() {
    KVMediaControllerEnvironment env = environment();
    env.connectDiskManagerService = [this](const std::string& name) -> std::shared_ptr<Connection> {
      EXPECT_EQ(name, "com.korvanelabs.dmservice");
      std::lock_guard guard(lock_);
      ++connections_;
      return withService_ ? service_ : nullptr;
    };
    KVMediaController::setEnvironmentForTesting(env);
  }
  ~SMARTTest() override {
    // The monitor works on its own thread and would go on asking a service that goes away with the
    // fixture. The delegate's answer on the next line is set through a free function, not held by
    // the fixture, so it is cleared here for the tests that follow.
    if (auto c = KVMediaController::existingController()) c->monitorSMARTStatusStop();
    rt::set_application_should_probe_smart_status(std::nullopt);
  }

  std::shared_ptr<KVMedia> wholeDisk(const std::string& name) {
    auto disk = registered(name);
    KVMediaTesting::setAttributes(*disk, WholeDisk);
    return disk;
  }
  int connections() {
    std::lock_guard guard(lock_);
    return connections_;
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  bool withService_ = true;
  std::mutex lock_;
  int connections_ = 0;
};

TEST(SMARTStatusDescription, SeverityAndTexts) {
  struct Case {
    int32_t status;
    int64_t severity;
    const char* severityText;
    const char* text;  // null: no status text
  };
  // Severity does not follow the sign or size of the status: -1 and 2 are warnings, while 3 is
  // informational like 0 and -2. Codes without a text, such as 4 and 25, still rank as critical,
  // and so does -8999, the answer for a disk that is already being asked.
  const Case cases[] = {
      {-2, 0, "Informational Status", "The S.M.A.R.T. service is not supported by this disk."},
      {-1, 1, "Warning Status", "The status query failed due to an OS error."},
      {0, 0, "Informational Status", "Disk verified."},
      {2, 1, "Warning Status", "Test aborted."},
      {3, 0, "Informational Status", "Test interrupted."},
      {4, 2, "!! Critical Error !!", nullptr},
      {23, 2, "!! Critical Error !!", "A disk motor failure was detected! The disk should be immediately replaced after copying all data."},
      {25, 2, "!! Critical Error !!", nullptr},
      {-8999, 2, "!! Critical Error !!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const platform::Dictionary info = KVMediaController::SMARTStatusDescription(c.status).values;
    EXPECT_EQ(info.at("KVMediaKeySMARTStatus").int_or(0), c.status);
    // The fallback of -1 is none of the expected severities, so a value that is not a number
    // cannot pass as 0.
    EXPECT_EQ(info.at("KVMediaKeySMARTStatusSeverity").int_or(-1), c.severity);
    EXPECT_EQ(info.at("KVMediaKeySMARTStatusSeverityDescription").string_or(""), c.severityText);
    const platform::Value* text = platform::find(info, "KVMediaKeySMARTStatusDescription");
    if (c.text) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->string_or(""), c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
}

TEST_F(SMARTTest, ServiceRepliesFailuresAndSilence) {
  struct Case {
    const char* name;
    FakeService::Behaviour behaviour;
    int32_t expected;
    bool timesOut;
  };
  // Whatever is not a well-formed record ends as -1: six bytes, no bytes, an error or silence. The
  // caller cannot tell these apart by the status, only by the time the last one takes.
  const Case cases[] = {
      {"a failing motor", {FakeService::Mode::answer, replyRecord(23, true)}, 23, false},
      {"verified", {FakeService::Mode::answer, replyRecord(0, true)}, 0, false},
      {"a reply of the wrong length", {FakeService::Mode::answer, replyRecord(23, true) + "x"}, -1, false},
      {"an empty reply", {FakeService::Mode::answer, ""}, -1, false},
      {"the request fails", {FakeService::Mode::fail, ""}, -1, false},
      {"the service never answers", {FakeService::Mode::silent, ""}, -1, true},
  };
  auto controller = this->controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = wholeDisk("sdq");
    service_->set("sdq", c.behaviour);
    const int before = service_->calls("sdq");
    const platform::Clock::time_point start = platform::Clock::now();
    EXPECT_EQ(controller->SMARTStatusForMedia(disk), c.expected);
    const platform::Clock::duration waited = platform::Clock::now() - start;
    if (c.timesOut) {
      // Exact equality works because the clock is virtual: it moves by the whole time limit when
      // the service is silent, and not at all when a callback comes within the request.
      EXPECT_EQ(waited, platform::from_seconds(KVMediaController::SMARTReplyTimeLimitSeconds));
    } else {
      EXPECT_EQ(waited, platform::Clock::duration::zero());
    }
    // The disk is not left marked in flight: the next query asks the service again.
    EXPECT_EQ(controller->SMARTStatusForMedia(disk), c.expected);
    // Two calls for two queries also shows that SMARTStatusForMedia does not answer from a stored
    // status; that is left to the media's own methods.
    EXPECT_EQ(service_->calls("sdq"), before + 2);
  }
  // Twelve queries, with failures, bad replies and time-outs among them, and still one connection:
  // none of these makes the controller drop it.
  EXPECT_EQ(connections(), 1) << "one connection serves every query";
}

// The first query runs out of time before its reply is released, so status 23 arrives with nobody
// waiting. The second query must then return its own 3, which shows that the late reply neither
// leaks into it nor leaves the disk marked as in flight.
TEST_F(SMARTTest, LateReplyAfterTheTimeLimitIsHarmless) {
  auto controller = this->controller();
  auto disk = wholeDisk("sdq");
  service_->set("sdq", {FakeService::Mode::hold, ""});
  // The query blocks its caller until the reply or the time limit, so it needs a thread of its
  // own. That thread uses the test's locals by reference and has to finish before they go.
  std::shared_ptr<rt::Thread> asker = rt::start_thread("asker", [&] {
    EXPECT_EQ(controller->SMARTStatusForMedia(disk), -1);
  });
  ASSERT_TRUE(service_->waitForHeldRequest());
  asker->wait_until_finished();
  service_->releaseHeld(replyRecord(23, true));
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(3, true)});
  EXPECT_EQ(controller->SMARTStatusForMedia(disk), 3);
}

TEST_F(SMARTTest, OneQueryPerDiskAtATime) {
  auto controller = this->controller();
  auto disk = wholeDisk("sdq");
  auto other = wholeDisk("sdr");
  service_->set("sdq", {FakeService::Mode::hold, ""});
  service_->set("sdr", {FakeService::Mode::answer, replyRecord(0, true)});
  std::shared_ptr<rt::Thread> asker = rt::start_thread("asker", [&] {
    EXPECT_EQ(controller->SMARTStatusForMedia(disk), 22);
  });
  ASSERT_TRUE(service_->waitForHeldRequest());
  // The second query for the same disk is turned away at once and does not reach the service: the
  // count of 2 at the end is the held request and the last one.
  EXPECT_EQ(controller->SMARTStatusForMedia(disk), -8999);
  EXPECT_EQ(disk->SMART(), 1) << "a query is running";
  EXPECT_EQ(KVMediaTesting::snapshot(*disk).e_lastSMARTUpdate, 0) << "and nothing is stored";
  EXPECT_EQ(controller->SMARTStatusForMedia(other), 0) << "other disks are asked meanwhile";
  // Released while the asker is still within its time limit, so it returns 22 and not the -1 of a
  // time-out.
  service_->releaseHeld(replyRecord(22, true));
  asker->wait_until_finished();
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(0, true)});
  EXPECT_EQ(controller->SMARTStatusForMedia(disk), 0) << "asked again once the first query ended";
  EXPECT_EQ(service_->calls("sdq"), 2);
}

// Invalidating runs the handler that the controller installed on the connection. The next query
// then succeeds over a second connection, with no error shown to the caller.
TEST_F(SMARTTest, BrokenConnectionIsMadeAgain) {
  auto controller = this->controller();
  auto disk = wholeDisk("sdq");
  EXPECT_EQ(controller->SMARTStatusForMedia(disk), 0);
  service_->invalidate();
  EXPECT_EQ(controller->SMARTStatusForMedia(disk), 0);
  EXPECT_EQ(connections(), 2);
}

// A drive that answers the SMART status query with its registers and nothing else.
class StatusOnlyDrive : public platform::iokit::AtaPassThrough {
 public:
  explicit StatusOnlyDrive(bool healthy) : healthy_(healthy) {}
  bool run(const platform::iokit::AtaCommand& c, platform::iokit::AtaRegisters* answer) override {
    // RETURN STATUS (SMART feature 0xDA); every other command is refused.
    if (c.command != 0xb0 || c.features != 0xda) return false;
    // A drive that is not healthy refuses the query instead of reporting a failure, so the
    // controller has no valid answer and returns -1.
    if (!healthy_) return false;
    if (answer) {
      // In ATA, these two values coming back unchanged mean that no threshold was exceeded; a
      // failing drive would return 0xf4 and 0x2c in their place.
      answer->lba_mid = 0x4f;
      answer->lba_high = 0xc2;
      answer->status = 0x50;
    }
    return true;
  }
  // Data reads are refused, so a status can only come from the registers that run fills in.
  bool read(const platform::iokit::AtaCommand&, uint8_t (&)[platform::iokit::ata_block_size]) override { return false; }

 private:
  bool healthy_;
};

TEST_F(SMARTTest, WithoutServiceTheDriveItselfIsAsked) {
  withService_ = false;
  auto plane = std::make_shared<FakePlane>();
  // sdq's drive answers; sdr's says it is SMART capable but refuses the query; sds has no SMART.
  const KVIOService answering = plane->add("IOBlockStorageDevice", "Drive", {{"SMART Capable", true}}, nullptr, "/dev/sdq");
  const KVIOService refusing = plane->add("IOBlockStorageDevice", "Drive", {{"SMART Capable", true}}, nullptr, "/dev/sdr");
  plane->add("IOMedia", "Drive Media", {{"BSD Name", "sdq"}, {"Whole", true}}, answering);
  plane->add("IOMedia", "Drive Media", {{"BSD Name", "sdr"}, {"Whole", true}}, refusing);
  // Added without a drive above it, unlike the other two. The controller finds nothing to ask,
  // returns -2 and opens no device.
  plane->add("IOMedia", "Stick Media", {{"BSD Name", "sds"}, {"Whole", true}});
  std::vector<std::string> opened;
  KVMediaControllerEnvironment env = environment();
  env.ioServicePlane = plane;
  env.connectDiskManagerService = [](const std::string&) { return nullptr; };
  env.ataPassThroughOpener = [&opened](const std::string& node) -> std::unique_ptr<platform::iokit::AtaPassThrough> {
    opened.push_back(node);
    return std::make_unique<StatusOnlyDrive>(node == "/dev/sdq");
  };
  KVMediaController::setEnvironmentForTesting(env);

  auto healthy = wholeDisk("sdq");
  auto refusing_ = wholeDisk("sdr");
  auto stick = wholeDisk("sds");
  EXPECT_EQ(controller()->SMARTStatusForMedia(healthy), 0);
  EXPECT_EQ(healthy->SMARTService(), answering) << "a service that answered is kept";
  EXPECT_EQ(controller()->SMARTStatusForMedia(refusing_), -1);
  EXPECT_TRUE(refusing_->isSMART());
  EXPECT_EQ(refusing_->SMARTService(), nullptr) << "one that gave no valid answer is not";
  EXPECT_EQ(controller()->SMARTStatusForMedia(stick), -2);
  EXPECT_FALSE(stick->isSMART()) << "never asked again";
  // Each drive was opened once, by the node of its own service, and /dev/sds was not opened at
  // all.
  EXPECT_EQ(opened, (std::vector<std::string>{"/dev/sdq", "/dev/sdr"}));
}

TEST_F(SMARTTest, StoredAnswerIsFreshForTheStalenessPeriod) {
  auto controller = this->controller();
  auto disk = wholeDisk("sdq");
  auto partition = registered("sdq1");
  TreeLinks links;
  links.link(disk, partition);
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(24, true)});
  EXPECT_EQ(disk->SMART(), 24);
  // While the stored answer is fresh, conditionalSMART returns -8999 and not the stored 24, so a
  // caller can tell that there is nothing new.
  EXPECT_EQ(disk->conditionalSMART(), -8999);
  EXPECT_EQ(partition->SMARTStatus(), 24) << "a partition answers for its disk, from the stored answer";
  EXPECT_EQ(service_->calls("sdq"), 1);

  // Moves the clock by exactly the period: an answer whose age equals it already counts as stale.
  rt::testing::advance_fake_clock(std::chrono::seconds(KVMediaController::SMARTStalenessPeriod()));
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(0, true)});
  EXPECT_EQ(partition->SMARTStatus(), 0) << "stale: asked again";
  EXPECT_EQ(service_->calls("sdq"), 2);
}

class SMARTMonitorTest : public SMARTTest {
 protected:
  // Keeps only the SMART status notices, in order of delivery, as name and status, for example
  // "sdr 21". A dash stands in when the notice yields no media.
  std::vector<std::string> reports(const NotificationRecorder& recorder) {
    std::vector<std::string> out;
    for (const auto& d : recorder.deliveries()) {
      if (d.notification.name != "KVMediaNotificationSMARTStatus") continue;
      auto media = d.notification.object.get<KVMedia>();
      out.push_back((media ? media->bsdName() : "-") + " " +
                    std::to_string(d.notification.user_info.at("KVMediaKeySMARTStatus").int_or(0)));
    }
    return out;
  }
};

TEST_F(SMARTMonitorTest, ReportsFailuresEveryStalePassAndVerifiedDisksOnlyWhenAsked) {
  auto controller = this->controller();
  wholeDisk("sdq");
  wholeDisk("sdr");
  auto noSMART = wholeDisk("sds");
  KVMediaTesting::setAttributes(*noSMART, NotSMART);
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(0, true)});
  service_->set("sdr", {FakeService::Mode::answer, replyRecord(21, true)});

  for (uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    NotificationRecorder recorder;
    // An interval of 0 is refused and starts nothing, as the successful start on the next line
    // shows.
    EXPECT_FALSE(controller->monitorSMARTStatusWithPollInterval(0, flags));
    ASSERT_TRUE(controller->monitorSMARTStatusWithPollInterval(1000, flags));
    // The first pass comes at once and the others a second apart, so 3.5 seconds hold four, at 0,
    // 1, 2 and 3 s. The extra half second keeps the end clear of a pass.
    runMainLoop(3.5);
    EXPECT_TRUE(controller->SMARTMonitorActive());
    EXPECT_FALSE(controller->monitorSMARTStatusWithPollInterval(1000, flags)) << "one monitor at a time";
    std::vector<std::string> expected;
    for (int pass = 0; pass < 4; ++pass) {
      // Bit 0 of the flags adds verified disks to the reports. Failing disks are reported with or
      // without it.
      if (flags & 1) expected.push_back("sdq 0");
      expected.push_back("sdr 21");
    }
    EXPECT_EQ(reports(recorder), expected);
    EXPECT_EQ(service_->calls("sds"), 0);

    controller->monitorSMARTStatusStop();
    // Stopping takes effect when the thread wakes from its wait of up to one second, so 1.5
    // seconds are enough. The next round could not start its monitor while this one was still
    // active.
    runMainLoop(1.5);
    EXPECT_FALSE(controller->SMARTMonitorActive()) << "ends after its current wait";
    // Clears the time of the stored answers, so that the second round's first pass finds no fresh
    // answer left over from this one.
    for (auto& disk : controller->rootMedia())
      KVMediaTesting::edit(*disk, [](KVMediaTesting::State& s) { s.e_lastSMARTUpdate = 0; });
  }
}

TEST_F(SMARTMonitorTest, NewDiskIsAskedAtOnce) {
  auto controller = this->controller();
  wholeDisk("sdq");
  // With ten minutes between passes, no regular pass falls within this test after the first. A
  // report on sdr can therefore only come from the monitor being woken by the Appeared notice.
  ASSERT_TRUE(controller->monitorSMARTStatusWithPollInterval(600000, 0));
  runMainLoop(1);
  EXPECT_EQ(service_->calls("sdq"), 1);
  auto arrived = wholeDisk("sdr");
  service_->set("sdr", {FakeService::Mode::answer, replyRecord(20, true)});
  NotificationRecorder recorder;
  const platform::Clock::time_point start = platform::Clock::now();
  KVPostMediaNotification(KVMediaNotificationAppeared, arrived);
  runMainLoop(1);
  EXPECT_EQ(reports(recorder), std::vector<std::string>{"sdr 20"});
  ASSERT_FALSE(recorder.deliveries().empty());
  EXPECT_LT(recorder.deliveries().back().when - start, std::chrono::seconds(1));
  EXPECT_EQ(service_->calls("sdq"), 1) << "its answer is still fresh";
}

TEST_F(SMARTMonitorTest, ApplicationDelegateCanHoldThePolling) {
  auto controller = this->controller();
  wholeDisk("sdq");
  service_->set("sdq", {FakeService::Mode::answer, replyRecord(21, true)});
  // Set before the monitor starts, because its first pass comes at once and would otherwise ask
  // the disk.
  rt::set_application_should_probe_smart_status(false);
  ASSERT_TRUE(controller->monitorSMARTStatusWithPollInterval(1000, 0));
  runMainLoop(2.5);
  EXPECT_EQ(service_->calls("sdq"), 0);
  rt::set_application_should_probe_smart_status(true);
  // Runs from 2.5 to 3.5 s, which holds the single pass at 3 s, hence one call. The monitor kept
  // running while it was held, so it needs no new start.
  runMainLoop(1);
  EXPECT_EQ(service_->calls("sdq"), 1);
}

}  // namespace
