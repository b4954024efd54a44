// Probing media with the probe program: how its end is told (exit statuses, signals, the time and
// output limits), when a probe may start, what its answer changes in the medium, and what a failed
// probe leaves. The program is a shell script of each test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "media/medium/probe_program.h"
#include "platform/diskarb/claim_table.h"
#include "platform/runtime/distributed_notification_center.h"
#include "platform/runtime/run_loop.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using namespace KVMediaAttributes;
using State = KVMediaTesting::State;

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// A script that prints `text` (a here-document) and exits 0.
std::string printing(const std::string& text) { return "cat <<'EOF'\n" + text + "EOF\n"; }

// The execute bit matters: KVRunProbeProgram throws for a file that cannot be started. A failed
// chmod ends only this helper, since ASSERT_EQ returns from the function it stands in; the calling
// test goes on.
void writeScript(const std::string& path, const std::string& body) {
  qmtest::write_file(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// A program killed by a signal gets 128 plus the signal's number as its status. The offset keeps
// two signals apart from the exit statuses 1 and 13 that mark a medium restricted: SIGHUP is 1 and
// reads as 129, SIGPIPE is 13 and reads as 141. A program that has to be stopped reads as 128 + 9
// = 137.
TEST(ProbeProgram, ItsEndIsAnExitStatusOrASignalThatNeverReadsAsOneOrThirteen) {
  qmtest::TempDir dir;
  const std::string program = dir.file("probe");
  const std::string answer = plist("<key>fstype</key><integer>3</integer>");
  // An answer larger than a pipe holds, written at once.
  const std::string large = plist("<key>name</key><string>" + std::string(300000, 'n') + "</string>");
  // Programs that end by themselves get a limit that no loaded machine reaches; those that must be
  // stopped get a short one.
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string output;
    std::chrono::milliseconds limit = 10s;
  } cases[] = {
      {"an answer", printing(answer), 0, answer},
      {"an answer larger than a pipe", printing(large), 0, large},
      {"restricted", "exit 13", 13, ""},
      {"restricted too", "exit 1", 1, ""},
      {"a failure", "echo trouble >&2; exit 3", 3, ""},
      {"hung up", "kill -HUP $$", 128 + SIGHUP, ""},
      {"a broken pipe", "kill -PIPE $$", 128 + SIGPIPE, ""},
      {"a crash", "kill -SEGV $$", 128 + SIGSEGV, ""},
      {"hangs", "echo partial; exec sleep 60", 128 + SIGKILL, "partial\n", 300ms},
      {"hangs with its output closed", "exec >&- 2>&-; exec sleep 60", 128 + SIGKILL, "", 300ms},
      {"writes without end", "exec yes", 128 + SIGKILL, "(limit)", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeScript(program, c.script);
    const auto begin = std::chrono::steady_clock::now();
    const KVProbeRun run = KVRunProbeProgram(program, "sdb1", c.limit);
    // The bound separates stopping from waiting: a script that sleeps for 60 seconds under a limit
    // of 300 ms must be over in less than 10.3 s. The sleeper that closed its output shows that
    // the end of the output is not taken for the end of the program: it still runs into the limit
    // and reads as 137.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, c.limit + 10s);
    EXPECT_EQ(run.status, c.status);
    if (c.output == "(limit)") {
      EXPECT_EQ(run.output.size(), KVProbeOutputLimit);
    } else {
      EXPECT_EQ(run.output, c.output);
    }
  }
  // The script prints its argument count and its first argument, so "[1] sdb1" proves that the
  // device name is passed alone and without a /dev/ prefix.
  writeScript(program, "echo \"[$#] $1\"");
  EXPECT_EQ(KVRunProbeProgram(program, "sdb1", 10s).output, "[1] sdb1\n");
  qmtest::write_file(dir.file("not-executable"), "");
  EXPECT_THROW(KVRunProbeProgram(dir.file("not-executable"), "sdb1", 10s), std::runtime_error);
}

// A controller whose bundle holds a probe program that tests write. Its time limit is one that a
// probe which ends by itself never reaches, also on a loaded machine; the tests of probes that must
// be stopped have a short one.
class MediaProbingTest : public MediaControllerTest {
 protected:
  // Members are initialised before the constructor's body runs, so probeTimeLimit_ and resources_
  // are ready when probingEnvironment() reads them. The environment is thus in place before a test
  // registers its first medium; a test that needs more installs its own over it.
  explicit MediaProbingTest(std::chrono::milliseconds probeTimeLimit = 10s) : probeTimeLimit_(probeTimeLimit) {
    KVMediaController::setEnvironmentForTesting(probingEnvironment());
  }

  KVMediaControllerEnvironment probingEnvironment() {
    KVMediaControllerEnvironment env = environment();
    env.bundle = KVMediaBundle{"org.example.media", resources_.path()};
    env.probeTimeLimit = probeTimeLimit_;
    return env;
  }

  void probeProgram(const std::string& body) { writeScript(resources_.file("dmprobe"), body); }

  // The records of one probe of `media`, its sequence number replaced by "N".
  static std::vector<std::string> withoutSequence(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    // The pattern takes only digits in brackets at the very end of a record: "probe (12)" becomes
    // "probe (N)", while "probe failed with '13'" stays as it is, so statuses can still be
    // compared.
    for (const std::string& t : texts) out.push_back(std::regex_replace(t, std::regex("\\(\\d+\\)$"), "(N)"));
    return out;
  }

  std::chrono::milliseconds probeTimeLimit_;
  qmtest::TempDir resources_;
};

TEST_F(MediaProbingTest, AProbeStartsUnlessTheMediumIsBarredPrivateClaimedOrHoldsNothingToMount) {
  probeProgram(printing(plist("<key>fstype</key><integer>3</integer>")));
  // The disk service knows every medium; its claim table files claims of another program.
  auto claims = std::make_shared<platform::diskarb::ClaimTable>(
      [](const std::string& name) -> std::optional<std::string> { return name.substr(0, 3); });
  KVMediaControllerEnvironment env = probingEnvironment();
  env.diskOperations = std::make_shared<ScriptedDiskOperations>();
  env.claims = claims;
  KVMediaController::setEnvironmentForTesting(env);
  ASSERT_TRUE(controller()->openDiskArbSession(platform::runtime::RunLoop::main()));
  struct Case {
    const char* what;
    uint64_t flags;
    // Whether probe() is called with force. Force overrides privacy, claims and the lack of a file
    // system, but neither the barred bit nor a restriction, as the pairs of rows below show.
    bool force;
    bool parentClaimed;
    std::string claimedByAnother;  // the medium that another program claimed through the disk service
    const char* outcome;           // "completed", "abandoned" or "ignored"
  } cases[] = {
      {"plain", 0, false, false, "", "completed"},
      {"private", Private, false, false, "", "abandoned"},
      {"private, forced", Private, true, false, "", "completed"},
      {"barred", ProbeBarred, false, false, "", "abandoned"},
      {"barred, forced", ProbeBarred, true, false, "", "abandoned"},
      {"nothing to mount", NoFileSystem, false, false, "", "abandoned"},
      {"nothing to mount, forced", NoFileSystem, true, false, "", "completed"},
      {"nothing to mount on a whole disk", NoFileSystem | WholeDisk, false, false, "", "completed"},
      {"nothing to mount, maybe a RAID member", NoFileSystem | RAIDMember, false, false, "", "completed"},
      {"claimed", ClaimedExclusive, false, false, "", "abandoned"},
      {"claimed, forced", ClaimedExclusive, true, false, "", "completed"},
      {"its disk claimed", 0, false, true, "", "abandoned"},
      {"claimed by another program", 0, false, false, "sdb1", "abandoned"},
      {"claimed by another program, forced", 0, true, false, "sdb1", "completed"},
      {"its disk claimed by another program", 0, false, false, "sdb", "abandoned"},
      {"another disk claimed by another program", 0, false, false, "sdc", "completed"},
      {"restricted", Restricted, false, false, "", "ignored"},
      {"restricted, forced", Restricted, true, false, "", "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = registered("sdb");
    auto media = registered("sdb1");
    TreeLinks tree;
    tree.link(disk, media);
    KVMediaTesting::setAttributes(*media, c.flags);
    if (c.parentClaimed) KVMediaTesting::setAttributes(*disk, ClaimedExclusive);
    // The claim table's lookup takes the first three letters of a name as its disk, so "sdb1"
    // belongs to "sdb". A claim on "sdb1" or on "sdb" therefore holds back an unforced probe of
    // "sdb1", and a claim on "sdc" does not.
    if (!c.claimedByAnother.empty()) {
      ASSERT_EQ(claims->claim(c.claimedByAnother, "another program"), 0);
    }
    qmtest::RecordCapture records;
    media->probe(c.force);
    // The claim has to last through the probe and end before the next case, which would otherwise
    // run under a claim it does not mention.
    if (!c.claimedByAnother.empty()) {
      ASSERT_EQ(claims->release(c.claimedByAnother, "another program"), 0);
    }
    const std::string d = media->description();
    const std::string outcome = c.outcome;
    const std::vector<std::string> expected =
        outcome == "ignored" ? std::vector<std::string>{d + " probe (N)", d + " probe ignored restricted device"}
                             : std::vector<std::string>{d + " probe (N)", d + " probe " + outcome + " (N)"};
    EXPECT_EQ(withoutSequence(records.texts()), expected);
    const State s = KVMediaTesting::snapshot(*media);
    EXPECT_EQ(s.e_probedAttributes.has_value(), outcome == "completed");
    // The barred bit is left as it was: set only while this probe ran.
    EXPECT_EQ(s.e_attributeFlags & ProbeBarred, c.flags & ProbeBarred);
  }
}

TEST_F(MediaProbingTest, TheAnswerChangesTheMediumAndIsAnnounced) {
  struct Case {
    const char* what;
    std::string answer;  // the dictionary's body
    uint64_t flags;      // before the probe
    // The answer 32768 is the exception here: it keeps the type at 3 and sets flags instead. With
    // the other answers the type follows the answer, and one that is out of range, not an integer
    // or missing ends as 0x7fff.
    int32_t fsType;      // after
    uint64_t setFlags, clearFlags;
    // Volume capability bits after the probe, which starts with 0x108. An answer with a true
    // journaled key adds 0x10 and gives 0x118. Where the key is false or missing, the journal bit
    // 0x8 goes too and 0x100 remains; the case-sensitive bit stays either way.
    uint32_t volCaps;
  } cases[] = {
      {"a journaled HFS+ volume",
       "<key>fstype</key><integer>4</integer><key>journaled</key><true/>", 0, 4, 0, 0, 0x118},
      {"no file system found", "<key>fstype</key><integer>32768</integer>", 0, 3, NoFileSystem | RAIDMember, 0, 0x100},
      {"HFS+ where the registry said nothing", "<key>fstype</key><integer>3</integer>",
       NoContentInformation | NoFileSystem, 3, 0, NoFileSystem, 0x100},
      {"nothing known where the registry said nothing", "", NoContentInformation, 0x7fff, NoFileSystem, 0, 0x100},
      {"no journal any more", "<key>fstype</key><integer>3</integer><key>journaled</key><false/>", 0, 3, 0, 0, 0x100},
      {"a type code out of range", "<key>fstype</key><integer>99999</integer>", 0, 0x7fff, 0, 0, 0x100},
      {"a type code that is no number", "<key>fstype</key><string>4</string>", 0, 0x7fff, 0, 0, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probeProgram(printing(plist(c.answer)));
    NotificationRecorder recorder;
    auto media = registered("sdb1");
    // The type is set to a known 3 first, so a change to 4 or 0x7fff shows. The cases without
    // content information start from 0x7fff, so a 3 afterwards can only have come from the answer.
    KVMediaTesting::edit(*media, [&](State& s) {
      s.e_fsType = 3;
      s.e_volCaps = 0x108;  // case-sensitive, with a journal that is not active
      s.e_attributeFlags |= c.flags;
      if (c.flags & NoContentInformation) s.e_fsType = 0x7fff;
    });
    // Forced, because one case carries NoFileSystem and an unforced probe of such a partition
    // would be abandoned before the program ran.
    media->forceProbe();
    const State s = KVMediaTesting::snapshot(*media);
    EXPECT_EQ(s.e_fsType, c.fsType);
    EXPECT_EQ(s.e_attributeFlags & c.setFlags, c.setFlags);
    EXPECT_EQ(s.e_attributeFlags & c.clearFlags, 0u);
    EXPECT_EQ(s.e_volCaps, c.volCaps);
    EXPECT_EQ(s.e_attributeFlags & ProbeBarred, 0u);
    // Notices are delivered from the main loop, so it has to run before the recorder is read. One
    // probe gives one notice of each kind, in this order, even where the answer left the type as
    // it was.
    runMainLoop(1);
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"KVMediaNotificationProbed sdb1",
                                                            "KVMediaNotificationUpdatedInfo sdb1"}));
  }
}

TEST_F(MediaProbingTest, TheAnswersNameUUIDAndFlagsAreKept) {
  probeProgram(printing(plist("<key>fstype</key><integer>3</integer><key>uuid</key><string>0A1B-2C3D</string>"
                              "<key>name</key><string>Probed Name</string><key>embedded</key><true/>"
                              "<key>hLocked</key><true/><key>sLocked</key><false/><key>blessed</key><true/>"
                              "<key>fsBlockSize</key><integer>4096</integer>")));
  auto media = registered("sdb1");
  EXPECT_FALSE(media->isBlessed() || media->lockedByHardware() || media->isEmbeddedHFSPlus());
  media->forceProbe();
  EXPECT_EQ(KVMediaTesting::snapshot(*media).e_uuid, "0A1B-2C3D");
  EXPECT_EQ(media->volumeName(), "Probed Name");
  EXPECT_TRUE(media->isEmbeddedHFSPlus());
  EXPECT_TRUE(media->lockedByHardware());
  EXPECT_FALSE(media->lockedBySoftware());
  EXPECT_TRUE(media->isBlessed());
  EXPECT_EQ(media->fsBlockSize(), 4096u);
  // Wrapped, but no HFS+ volume: not an embedded one.
  KVMediaTesting::edit(*media, [](State& s) { s.e_fsType = 10; });
  // isEmbeddedHFSPlus() needs both the answer's embedded key and an HFS+ type. The stored answer
  // is untouched by the edit, so the type alone turns the result to false.
  EXPECT_FALSE(media->isEmbeddedHFSPlus());
}

// A probe that fails in any way leaves the medium as it was; only the statuses 1 and 13 mark it
// restricted.
struct FailedProbe {
  const char* what;
  std::string script;
  std::vector<std::string> failure;  // the records between "probe (N)" and "completed"
  bool restricted;
};

class FailedProbeTest : public MediaProbingTest {
 protected:
  using MediaProbingTest::MediaProbingTest;

  void expectMediumUnchanged(const FailedProbe& c) {
    SCOPED_TRACE(c.what);
    probeProgram(c.script);
    NotificationRecorder recorder;
    auto media = registered("sdb1");
    KVMediaTesting::edit(*media, [](State& s) { s.e_fsType = 4; });
    qmtest::RecordCapture records;
    const auto begin = std::chrono::steady_clock::now();
    media->forceProbe();
    // A hanging script sleeps for 60 seconds, so ending within 10 shows that the program was
    // stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    const std::string d = media->description();
    // A failed probe still counts as completed, so the failure records go between the usual two.
    // "exit 13" gives four records in all; a malformed list, which comes with status 0, gives just
    // the two.
    std::vector<std::string> expected{d + " probe (N)"};
    expected.insert(expected.end(), c.failure.begin(), c.failure.end());
    expected.push_back(d + " probe completed (N)");
    EXPECT_EQ(withoutSequence(records.texts()), expected);
    const State s = KVMediaTesting::snapshot(*media);
    EXPECT_EQ(s.e_fsType, 4);
    EXPECT_FALSE(s.e_probedAttributes);
    EXPECT_EQ(s.e_attributeFlags & ProbeBarred, 0u) << "the medium stays open to the next probe";
    EXPECT_EQ((s.e_attributeFlags & Restricted) != 0, c.restricted);
    // The loop runs before the check, since a notice still waiting for delivery would otherwise go
    // unseen.
    runMainLoop(1);
    EXPECT_TRUE(recorder.names().empty());
  }
};

// Probes that the time limit stops.
class StoppedProbeTest : public FailedProbeTest {
 protected:
  StoppedProbeTest() : FailedProbeTest(300ms) {}
};

TEST_F(FailedProbeTest, AFailedProbeLeavesTheMediumAsItWasAndOnlyOneOrThirteenRestrictIt) {
  // The signal cases are the near misses: SIGHUP and SIGPIPE have the numbers 1 and 13, yet are
  // recorded as 129 and 141 and must not restrict the medium. The last three exit with 0 but give
  // no dictionary, so they leave no failure record.
  const FailedProbe cases[] = {
      {"exit 13", "exit 13", {"sdb1 probe failed with '13'", "sdb1 probe set assumed restricted device"}, true},
      {"exit 1", "exit 1", {"sdb1 probe failed with '1'", "sdb1 probe set assumed restricted device"}, true},
      {"exit 3", "exit 3", {"sdb1 probe failed with '3'"}, false},
      {"hung up", "kill -HUP $$", {"sdb1 probe failed with '129'"}, false},
      {"a broken pipe", "kill -PIPE $$", {"sdb1 probe failed with '141'"}, false},
      {"a malformed list", printing("<plist><dict><key>fstype</key>"), {}, false},
      {"a list that is no dictionary", printing("<plist><array><integer>3</integer></array></plist>"), {}, false},
      {"nothing at all", "exit 0", {}, false},
  };
  for (const FailedProbe& c : cases) expectMediumUnchanged(c);
}

TEST_F(StoppedProbeTest, AProbeStoppedAtItsTimeLimitLeavesTheMediumAsItWas) {
  const FailedProbe cases[] = {
      {"hangs", "exec sleep 60", {"sdb1 probe failed with '137'"}, false},
      {"writes without end", "exec yes", {"sdb1 probe failed with '137'"}, false},
  };
  for (const FailedProbe& c : cases) expectMediumUnchanged(c);
}

TEST_F(MediaProbingTest, ExceptionsAreRecordedAndTheProbeStillEnds) {
  qmtest::write_file(resources_.file("dmprobe"), "not a program");  // present, but cannot be started
  auto media = registered("sdb1");
  auto unnamed = registered("");
  for (const auto& m : {media, unnamed}) {
    qmtest::RecordCapture records;
    m->forceProbe();
    const auto written = records.records();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].level, 1);
    EXPECT_TRUE(std::regex_match(written[1].text, std::regex("-\\[KVMedia probe:\\]::\\d+ Exception: .+")))
        << written[1].text;
    EXPECT_EQ(withoutSequence({written[2].text}), std::vector<std::string>{m->description() + " probe completed (N)"});
    // The bar set for the run has to be lifted on the exception's path too; left behind, it would
    // have later probes abandoned, even forced ones.
    EXPECT_EQ(KVMediaTesting::attributes(*m) & ProbeBarred, 0u);
  }
}

TEST_F(MediaProbingTest, NoProgramNoImagesNoDiscsAndNoMediaThatWent) {
  probeProgram(printing(plist("<key>fstype</key><integer>3</integer>")));
  auto image = registered("loop3");
  KVMediaTesting::setTransport(*image, 0x2004);
  auto disc = registered("sr0");
  KVMediaTesting::setAttributes(*disc, OpticalDVD);
  // runProbe() is called directly as well, past shouldProbe_(), and still gives nothing for the
  // image and the disc, although the bundle holds a program that answers.
  EXPECT_FALSE(image->shouldProbe_());
  EXPECT_EQ(image->runProbe(), std::nullopt);
  EXPECT_EQ(disc->runProbe(), std::nullopt);

  // Gone from the registry: probe() and forceProbe() do nothing; a probe under way drops its answer.
  auto gone = registered("sdb1");
  controller()->removeMediaWithBSDName("sdb1");
  qmtest::RecordCapture records;
  gone->probe();
  gone->forceProbe();
  EXPECT_TRUE(records.texts().empty());
  // Calling runProbe() past those checks stands for the probe already under way. Its result is
  // nothing, and the failure record carries the status 0.
  EXPECT_EQ(gone->runProbe(), std::nullopt);
  EXPECT_EQ(records.texts(), std::vector<std::string>{"sdb1 probe failed with '0'"});
}

TEST_F(MediaProbingTest, ATwinProbeOfOneMediumIsAbandonedWhileTheFirstRuns) {
  // The program waits until the test has seen it start and tried the second probe.
  const std::string fifo = resources_.file("go");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The shell's read waits on the pipe until a line arrives, so the first probe stays under way as
  // long as the test wants, within the time limit of 10 s.
  probeProgram("read line < '" + fifo + "'\n" + printing(plist("<key>fstype</key><integer>3</integer>")));
  auto media = registered("sdb1");
  qmtest::RecordCapture records;
  std::thread first([&] { media->forceProbe(); });
  // The pipe opens for writing once the program has opened its end: the first probe is then
  // under way.
  int go = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, which makes
  // success the sign that the script has reached its read. Without the flag, the open would block
  // for good if the program never started.
  const bool underWay = qmtest::wait_for([&] { return (go = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  EXPECT_TRUE(underWay) << "the first probe never ran its program";
  if (underWay) {
    // The second probe finds the medium barred by the first and returns at once, although forced.
    // It starts no second script, which would wait on the same pipe.
    media->forceProbe();
    EXPECT_EQ(write(go, "go\n", 3), 3);
    close(go);
  }
  // Joined before the early return, because destroying a thread that is still joinable ends the
  // whole program.
  first.join();
  if (!underWay) return;
  std::vector<std::string> outcomes;
  for (const std::string& t : withoutSequence(records.texts()))
    if (t.find("completed") != std::string::npos || t.find("abandoned") != std::string::npos) outcomes.push_back(t);
  const std::string d = media->description();
  EXPECT_EQ(outcomes, (std::vector<std::string>{d + " probe abandoned (N)", d + " probe completed (N)"}));
  EXPECT_EQ(media->fsType(), 3);
}

TEST_F(MediaProbingTest, TheControllerProbesMediaInNameOrderAndTheChildrenOfADisk) {
  probeProgram(printing(plist("<key>fstype</key><integer>3</integer>")));
  auto disk = registered("sdb");
  auto second = registered("sdb2"), tenth = registered("sdb10"), other = registered("sdc");
  // A description puts one character in front of the name, so the name is what lies between that
  // character and the first space: with the space at position 6, substr(1, 5) gives "sdb10".
  const auto probedNames = [](const qmtest::RecordCapture& records) {
    std::vector<std::string> names;
    for (const std::string& t : records.texts())
      if (t.find(" probe completed") != std::string::npos) names.push_back(t.substr(1, t.find(' ') - 1));
    return names;
  };
  {
    qmtest::RecordCapture records;
    controller()->probeMedia({other, second, tenth});
    // The order is that of plain strings and not of numbers: "sdb10" comes before "sdb2", because
    // '1' sorts before '2'. The list is passed in another order, so the sorting shows.
    EXPECT_EQ(probedNames(records), (std::vector<std::string>{"sdb10", "sdb2", "sdc"}));
  }
  // The children are probed even where a probe of their own accord would not be.
  KVMediaTesting::setAttributes(*second, NoFileSystem);
  TreeLinks tree;
  tree.link(disk, second);
  tree.link(disk, tenth);
  {
    qmtest::RecordCapture records;
    disk->forceProbeChildren();
    EXPECT_EQ(probedNames(records), (std::vector<std::string>{"sdb2", "sdb10"}));
  }
  {
    qmtest::RecordCapture records;
    controller()->probeMediaInBackground({other});
    // The call above need not have finished the probe when it returns, so the loop runs until a
    // completed record appears; 60 s is only the ceiling for a loaded machine.
    platform::runtime::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(60)),
                                                  [&] { return !probedNames(records).empty(); });
    EXPECT_EQ(probedNames(records), std::vector<std::string>{"sdc"});
  }
}

TEST_F(MediaProbingTest, AReleasedClaimHasTheMediumAndItsChildrenProbedWithOrWithoutTheDiskService) {
  probeProgram(printing(plist("<key>fstype</key><integer>3</integer>")));
  KVMediaControllerEnvironment env = probingEnvironment();
  env.diskOperations = std::make_shared<ScriptedDiskOperations>();
  KVMediaController::setEnvironmentForTesting(env);
  auto disk = registered("sdb"), first = registered("sdb1"), other = registered("sdc");
  TreeLinks tree;
  tree.link(disk, first);
  // First before the disk service opens (as in single-user mode), then with it.
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "with the disk service" : "without it");
    if (session) {
      ASSERT_TRUE(controller()->openDiskArbSession(platform::runtime::RunLoop::main()));
    }
    qmtest::RecordCapture records;
    platform::runtime::DistributedNotificationCenter::shared().post(
        {std::string(KVMediaNotificationDidReleaseClaim), "sdb"});
    const auto probed = [&] {
      std::vector<std::string> names;
      for (const std::string& t : records.texts())
        if (t.find(" probe completed") != std::string::npos) names.push_back(t.substr(1, t.find(' ') - 1));
      return names;
    };
    // Waits for the two expected probes. The run of the loop after it gives a surplus probe, of
    // sdc or a second one of the same medium, the time to show up.
    platform::runtime::RunLoop::main()->run_until(platform::deadline_after(platform::from_seconds(60)),
                                                  [&] { return probed().size() >= 2; });
    runMainLoop(1);
    EXPECT_EQ(probed(), (std::vector<std::string>{"sdb", "sdb1"}));
  }
}

TEST_F(MediaProbingTest, WithoutABundleNothingIsRun) {
  // The base environment has no bundle and replaces the one that the constructor installed. The
  // script is still on disk and would leave a file behind if anything ran it.
  KVMediaControllerEnvironment env = environment();
  KVMediaController::setEnvironmentForTesting(env);
  probeProgram("touch '" + resources_.file("ran") + "'");
  auto media = registered("sdb1");
  media->forceProbe();
  EXPECT_FALSE(qmtest::path_exists(resources_.file("ran")));
  EXPECT_TRUE(controller()->probeProgramPath().empty());
}

}  // namespace
