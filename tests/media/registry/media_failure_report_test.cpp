// The report of a failed disk operation: which status reads as which text, what each kind of
// operation adds, and when nothing is reported.
#include "media/registry/media_failure_report.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_attributes.h"
#include "platform/dispatch/semaphore.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_capture.h"
#include "tests/media/media_fakes.h"
#include "tests/support/test_name.h"

namespace {

using KVMediaAttributes::bit;

// Calls KVReportMediaOperationFailure for registered media and checks the user information of the
// notice that reaches the main run loop. Most tests pass the call to reported(), which records,
// serves the loop briefly and hands back the one notice as a value; tests that expect silence or a
// blocked main thread keep a recorder of their own. A medium has to be registered before the call,
// since an unknown name gives no notice. The last two tests report from a second thread, where the
// outcome depends on whether the main thread runs its loop meanwhile.
class MediaFailureReportTest : public MediaControllerTest {
 protected:
  // gtest builds a new fixture for each test, so the reset runs before every test, but not between
  // the rounds of a loop inside one.
  MediaFailureReportTest() { KVMediaFailureReportResetForTesting(); }

  // The user information of the one OpFailure notice that `report` posts, as a dictionary value
  // (reading a key that is absent does not add it).
  platform::Value reported(const std::function<void()>& report) {
    // The recorder has to exist before the report runs, and the loop has to run after it, because
    // the notice is delivered from the main loop and not by the call itself.
    NotificationRecorder recorder;
    report();
    runMainLoop(0.01);
    auto deliveries = recorder.deliveries();
    EXPECT_EQ(deliveries.size(), 1u);
    // EXPECT_EQ does not leave the function, so this return keeps deliveries[0] from being read
    // when there is none. The empty dictionary then makes the caller's lookups fall back to their
    // defaults.
    if (deliveries.size() != 1) return platform::Value(platform::Dictionary{});
    EXPECT_EQ(deliveries[0].notification.name, "KVMediaNotificationOpFailure");
    return platform::Value(deliveries[0].notification.user_info);
  }
};

struct StatusCase {
  const char* what;
  int32_t status;
  // Empty for the two statuses that carry no error, 0 and 0xC000.
  const char* text;
};

// Adds the parameter to the fixture, which TEST_P needs; reported() is inherited unchanged.
class MediaFailureStatusText : public MediaFailureReportTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(MediaFailureStatusText, NamesTheStatus) {
  registered("sdb1");
  auto info = reported([] { KVReportMediaOperationFailure("sdb1", 6, GetParam().status); });
  // The fallback "?" tells a missing key from an empty text, which is the right answer for some
  // statuses.
  EXPECT_EQ(info["KVMediaKeyOpFailureErrorString"].string_or("?"), GetParam().text);
  EXPECT_EQ(info["KVMediaKeyOpFailureError"].int_or(-1), GetParam().status);
}

// Three forms of status go in: service codes under 0xF8DA0000, errno values combined with 0xC000,
// and plain numbers. EBUSY is 16, so 0xC010 and plain 16 both read "Device is busy". The casts are
// needed because 0xF8DA0002 does not fit a signed 32-bit integer and braces refuse the narrowing.
// The last argument makes the test names from `what`, whose spaces gtest would not accept.
INSTANTIATE_TEST_SUITE_P(
    Statuses, MediaFailureStatusText,
    ::testing::Values(StatusCase{"zero", 0, ""},
                      StatusCase{"service busy", static_cast<int32_t>(0xF8DA0002), "Device is busy"},
                      StatusCase{"service not found", static_cast<int32_t>(0xF8DA0006), "Device not found"},
                      StatusCase{"service unsupported", static_cast<int32_t>(0xF8DA000C), "Unsupported request"},
                      StatusCase{"service code 13", static_cast<int32_t>(0xF8DA000D), "Unknown Error"},
                      StatusCase{"wrapped EPERM", 0xC000 | EPERM, "Operation not permitted"},
                      StatusCase{"wrapped ENOENT", 0xC000 | ENOENT, "Device not found"},
                      StatusCase{"wrapped ENXIO", 0xC000 | ENXIO, "Device not ready"},
                      StatusCase{"wrapped EBUSY", 0xC000 | EBUSY, "Device is busy"},
                      StatusCase{"wrapped EINVAL", 0xC000 | EINVAL, "Bad argument"},
                      StatusCase{"wrapped EIO", 0xC000 | EIO, "Unknown Error"},
                      StatusCase{"wrapped 30", 0xC000 | 30, "Unknown Error"},
                      StatusCase{"wrapped zero", 0xC000, ""},
                      StatusCase{"mount time out", 60, "Device not ready"},
                      StatusCase{"plain 16", 16, "Device is busy"},
                      StatusCase{"plain 13", 13, "Unknown Error"}),
    [](const auto& info) { return qmtest::test_name_of(info.param.what); });

TEST_F(MediaFailureReportTest, EachKindOfOperationNamesItselfAndWhatSuccessWouldHavePosted) {
  struct Case {
    int32_t kind;
    const char* id;
    const char* title;
    const char* advice;  // null: none
  };
  // Kinds 3 and -1 stand for values without a meaning of their own: they are still reported, as
  // "Unknown" with an empty ID. Kind 4 has a title but no success notice to name, so its ID is
  // empty too.
  const Case cases[] = {
      {1, "KVMediaNotificationUnmounted", "Eject", nullptr},
      {2, "KVMediaNotificationUnmounted", "Unmount", "The drive may be in use by an application."},
      {4, "", "Change Request", nullptr},
      {5, "KVMediaNotificationMounted", "Mount", "Please verify the drive, it may need to be repaired."},
      {6, "KVMediaNotificationRenamed", "Rename", nullptr},
      {3, "", "Unknown", nullptr},
      {-1, "", "Unknown", nullptr},
  };
  registered("sdb1");
  for (const Case& c : cases) {
    auto info = reported([&] { KVReportMediaOperationFailure("sdb1", c.kind, 0xC000 | EBUSY); });
    EXPECT_EQ(info["KVMediaKeyOpFailureID"].string_or("?"), c.id) << c.kind;
    EXPECT_EQ(info["KVMediaKeyOpFailureType"].string_or("?"), c.title) << c.kind;
    EXPECT_EQ(info["KVMediaKeyOpFailureBSDName"].string_or("?"), "sdb1") << c.kind;
    if (c.advice) {
      EXPECT_EQ(info["KVMediaKeyOpFailureMsgString"].string_or("?"), c.advice) << c.kind;
    } else {
      EXPECT_TRUE(info["KVMediaKeyOpFailureMsgString"].is_null()) << c.kind;
    }
    // Five entries are there for every kind: ID, type, BSD name, error string and error number.
    // Advice makes the sixth, so a kind without advice must leave the key out, not store an empty
    // text.
    EXPECT_EQ(info.as_dictionary()->size(), c.advice ? 6u : 5u) << c.kind;
  }
}

TEST_F(MediaFailureReportTest, TheMediumLeavesThePendingListsAndTheFailureIsRecorded) {
  auto c = controller();
  auto media = registered("sdb1");
  c->addPending(KVMediaPendingOperation::unmount, media);
  // Capturing starts after registration and addPending, so that exactly the two records of the
  // report itself are counted.
  qmtest::RecordCapture records;
  // The returned value is not needed, but reported() still checks that one notice was posted.
  reported([] { KVReportMediaOperationFailure("sdb1", 2, static_cast<int32_t>(0xF8DA0002)); });
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *media));
  auto written = records.records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].text, "Attempting to remove " + media->description() + " from pending states");
  EXPECT_EQ(written[1].text, "DiskArb failure for device 'sdb1', with type 2 and status 0xF8DA0002");
  EXPECT_EQ(written[1].level, 2);
}

TEST_F(MediaFailureReportTest, NothingIsReportedForAnUnknownNameOrAMountThatHappenedAnyway) {
  // One recorder spans all four reports, so the single line at the end shows that the other three
  // posted nothing.
  NotificationRecorder recorder;
  auto c = controller();
  auto media = registered("sdb1");
  c->addPending(KVMediaPendingOperation::mount, media);
  KVReportMediaOperationFailure("sdz9", 5, 60);
  KVReportMediaOperationFailure(nullptr, 5, 60);

  KVMediaTesting::setAttributes(*media, bit(1));  // mounted by now
  // Kind 5 is a mount. The medium is mounted already, so no notice goes out, yet the pending entry
  // is removed; the two steps do not depend on each other.
  KVReportMediaOperationFailure("sdb1", 5, KVMediaStatusMountTimedOut);
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::mount, *media)) << "the pending entry goes all the same";
  KVReportMediaOperationFailure("sdb1", 2, 0xC000 | EBUSY);  // an unmount failure is still reported
  runMainLoop(0.01);
  EXPECT_EQ(recorder.summary(), std::vector<std::string>{"KVMediaNotificationOpFailure sdb1"});
}

TEST_F(MediaFailureReportTest, AReportFromAnotherThreadBuildsTheTextsOnTheMainThread) {
  qmtest::LogCapture log;
  registered("sdb1");
  auto info = reported([&] {
    std::atomic<bool> done{false};
    platform::runtime::start_thread("reporter", [&] {
      KVReportMediaOperationFailure("sdb1", 6, static_cast<int32_t>(0xF8DA0002));
      done = true;
    });
    // Serving the loop here lets the reporter get its texts from the main thread. Simply blocking
    // until `done` would lead to the time-out of the next test.
    platform::runtime::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(5)),
                                                  [&] { return done.load(); });
  });
  EXPECT_EQ(info["KVMediaKeyOpFailureErrorString"].string_or("?"), "Device is busy");
  EXPECT_EQ(log.text(), "") << "the main thread answered";
}

TEST_F(MediaFailureReportTest, AMainThreadThatNeverAnswersDelaysTheReportButDoesNotLoseIt) {
  qmtest::LogCapture log;
  NotificationRecorder recorder;
  auto c = controller();
  auto media = registered("sdb1");
  c->addPending(KVMediaPendingOperation::unmount, media);
  platform::dispatch::Semaphore done;
  platform::runtime::start_thread("reporter", [&] {
    KVReportMediaOperationFailure("sdb1", 2, 0xC000 | EBUSY);
    done.signal();
  });
  // The main thread blocks on the semaphore without running its loop, so the reporter waits out
  // its 10 seconds. The limit of 60 leaves room for that.
  ASSERT_TRUE(done.wait(platform::deadline_after(platform::from_seconds(60))));
  EXPECT_EQ(log.text(), "[1] KVReportMediaOperationFailure: the main thread did not build the error strings within 10 seconds\n");
  // Checked before the loop runs: the pending entry goes without the main thread's help, while the
  // notice still needs the loop.
  EXPECT_FALSE(c->isPending(KVMediaPendingOperation::unmount, *media));
  runMainLoop(0.01);
  auto deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // The text is right even though the main thread did not build it.
  EXPECT_EQ(deliveries[0].notification.user_info.at("KVMediaKeyOpFailureErrorString").string_or("?"), "Device is busy");
}

}  // namespace
