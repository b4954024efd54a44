/*
 * Exercises a log file writer on real files in temporary folders: line layout, hour headers, level
 * tags, rotation of numbered older files, refusal of links and the banner line. The fixture puts
 * the log on a fake clock in a chosen time zone and undoes both afterwards. A test either builds a
 * log directly on an open descriptor, to see lines without banner or rotation, or goes through the
 * full open, then closes the log and compares what is on disk. The zone has to be chosen before
 * the clock is set, because the clock is given as local time.
 */
#include "foundation/kvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_version.h"
#include "platform/unique_descriptor.h"
#include "tests/support/resource_dir_override.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The UTF-8 byte order mark, expected once at the start of a log file that the open created.
const std::string bom = "\xEF\xBB\xBF";

// Lays the generations out so that no step of the rotation can succeed, even for root: non-empty
// folders (which neither unlink nor a rename of a file may replace) alternate with files (onto
// which no folder may be renamed). The log file itself stays where it is.
void block_rotation(const std::string& path) {
  // Generations 0, 2 and 4 become folders, 1 and 3 files, so each neighbouring pair differs in
  // kind and the rename between them fails. The oldest, 4, is a folder because unlink refuses
  // folders.
  for (int n = 0; n <= 4; ++n) {
    const std::string name = kvlog_numbered_path(path, n);
    if (n % 2 == 0) {
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
      qmtest::write_file(name + "/occupied", "");
    } else {
      qmtest::write_file(name, "");
    }
  }
}
// The largest unsigned value marks a line without a level: it gets no tag and passes a threshold
// of 4, although 5 is dropped there.
constexpr unsigned untagged = static_cast<unsigned>(-1);

// Shared by all tests and not reset between them, so a test that compares times must call
// set_clock before it writes.
timeval fake_now{};
timeval fake_clock() { return fake_now; }

// The log's clock stands at a local time of the zone in effect.
void set_clock(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out from the zone whether daylight saving time applies.
  local.tm_isdst = -1;
  fake_now.tv_sec = mktime(&local);
  // For 5 ms this stores 5999 microseconds, which must still be logged as 5; rounding up would
  // show 6.
  fake_now.tv_usec = millisecond * 1000 + 999;  // the microseconds below a millisecond are dropped
}

// Runs a test in the time zone `tz` (a POSIX TZ string) on the fake clock, with the bundle
// pointed at an empty folder so that the banner carries no application part.
class KvlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // The value is copied because the setenv in use_zone may invalidate the pointer that getenv
    // returned.
    if (had_tz_) old_tz_ = old;
    use_zone("UTC0");
    kvlog_set_clock_for_testing(&fake_clock);
  }
  // An unset TZ and an empty one are different states, so the variable is removed again if it was
  // not there before.
  void TearDown() override {
    kvlog_set_clock_for_testing(nullptr);
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Changing the variable alone does not oblige the C library to reread it; tzset makes the new
  // zone take effect at once.
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // A sink on a fresh file as kvlog_open leaves it, without the banner.
  kvlog* sink(int level = 4) {
    // O_TRUNC empties the file each time, so a test may call sink() repeatedly in a loop and see
    // just the latest log's lines.
    int fd = open(dir_.file("direct.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // Level 4 and flags 7 are the values that a log from kvlog_open is expected to carry in the
    // rotation test below. The caller ends the log with kvlog_close.
    return new kvlog{-1, fd, level, 7, dir_.file("direct.log"), ""};
  }
  std::string written() { return qmtest::read_file(dir_.file("direct.log")); }

  // kvlog_open of the log at `path` in the folder that `path` names.
  static kvlog* open_log(const std::string& path) {
    // The descriptor object lives until this function returns, so the log is written to and closed
    // without it.
    platform::UniqueDescriptor folder(open_folder_of(path));
    return kvlog_open(folder.get(), path);
  }
  static int open_folder_of(const std::string& path) {
    // The path must contain a slash: "/tmp/x/prepare.log" opens "/tmp/x". O_PATH yields a
    // descriptor that serves as a starting point for lookups, not for reading the folder.
    return open(path.substr(0, path.rfind('/')).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  std::string plain_banner() const {
    return "**** OS X Version " + platform::product_version() + " (Build " + platform::build_version() +
           ") (Intel 64-bit) ****";
  }

  qmtest::TempDir dir_;
  qmtest::TempDir bundle_;
  // Declared after bundle_ because it is initialised from that folder's path; being destroyed
  // first, it also ends before the folder object does.
  qmtest::ResourceDirOverride resources_{bundle_.path()};

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(KvlogTest, WritesTheExactLineFormatUnderAnHourHeader) {
  kvlog* log = sink();
  set_clock(2024, 3, 5, 10, 7, 9, 5);
  // Milliseconds are a plain number padded on the right to three places, not a decimal fraction: 5
  // ms is ".5  " and 50 ms is ".50 ".
  kvlog_write(log, 3, "copied %d of %s", 5, "blocks");
  set_clock(2024, 3, 5, 10, 7, 9, 123);
  // A newline already at the end of the text is not doubled.
  kvlog_write(log, 1, "%s", "already ends\n");
  set_clock(2024, 3, 5, 10, 59, 59, 50);
  kvlog_write(log, 2, "%s", "");  // nothing at all
  kvlog_write(log, 2, "last of the hour");
  kvlog_close(log);
  EXPECT_EQ(written(),
            "2024-03-05 10:00:00 +000\n"
            ":07:09.5  : [I] copied 5 of blocks\n"
            ":07:09.123: [E] already ends\n"
            ":59:59.50 : [W] last of the hour\n");
}

// The header depends on date, hour and UTC offset together. Each step changes one of them while
// the local hour may stay the same, so comparing the hour alone would miss the last two headers.
TEST_F(KvlogTest, StartsANewHeaderWhenTheHourDayOrOffsetChanges) {
  kvlog* log = sink();
  set_clock(2024, 3, 5, 10, 59, 59, 999);
  kvlog_write(log, 3, "a");
  set_clock(2024, 3, 5, 11, 0, 0, 0);
  kvlog_write(log, 3, "b");
  set_clock(2024, 3, 6, 11, 30, 0, 0);  // the same hour of the next day
  kvlog_write(log, 3, "c");
  // POSIX zone strings count hours west of Greenwich, so "-1" means one hour ahead of UTC and
  // gives "+100".
  use_zone("<+01>-1");
  set_clock(2024, 3, 6, 11, 31, 0, 0);  // the same local hour in another zone
  kvlog_write(log, 3, "d");
  kvlog_close(log);
  EXPECT_EQ(written(),
            "2024-03-05 10:00:00 +000\n:59:59.999: [I] a\n"
            "2024-03-05 11:00:00 +000\n:00:00.0  : [I] b\n"
            "2024-03-06 11:00:00 +000\n:30:00.0  : [I] c\n"
            "2024-03-06 11:00:00 +100\n:31:00.0  : [I] d\n");
}

TEST_F(KvlogTest, HeaderCarriesTheUtcOffset) {
  struct ZoneCase {
    const char* tz;
    const char* ending;
  };
  // The offset is hours followed by two digits of minutes, with at least three digits in all: 5:45
  // ahead is "+545", ten hours behind is "-1000" and UTC is "+000".
  const ZoneCase cases[] = {
      {"UTC0", "+000"}, {"<+01>-1", "+100"}, {"<-0330>3:30", "-330"}, {"<+0545>-5:45", "+545"}, {"<-10>10", "-1000"},
  };
  for (const ZoneCase& c : cases) {
    use_zone(c.tz);
    kvlog* log = sink();
    set_clock(2023, 12, 31, 23, 0, 1, 0);
    kvlog_write(log, 3, "x");
    kvlog_close(log);
    EXPECT_EQ(written(), std::string("2023-12-31 23:00:00 ") + c.ending + "\n:00:01.0  : [I] x\n") << c.tz;
  }
}

TEST_F(KvlogTest, TagsLevelsAndDropsThoseAboveTheThreshold) {
  struct LevelCase {
    unsigned level;
    const char* prefix;  // what comes between the time and the text
  };
  // Not every number has a tag: 5, 9 and 11 are written bare, while 16 and the larger levels tried
  // here share "[T] ".
  const LevelCase cases[] = {
      {0, "[C] "}, {1, "[E] "}, {2, "[W] "}, {3, "[I] "}, {4, "[U] "}, {5, ""},      {9, ""},
      {10, "[V] "}, {11, ""},   {15, "[D] "}, {16, "[T] "}, {17, "[T] "}, {1000, "[T] "}, {untagged, ""},
  };
  set_clock(2024, 1, 1, 0, 0, 0, 0);
  for (const LevelCase& c : cases) {
    // The threshold of 2000 lets the largest ordinary level, 1000, through, so this loop tests
    // tags alone.
    kvlog* log = sink(2000);
    kvlog_write(log, c.level, "m");
    kvlog_close(log);
    EXPECT_EQ(written(), std::string("2024-01-01 00:00:00 +000\n:00:00.0  : ") + c.prefix + "m\n") << c.level;
  }

  // A level equal to the threshold is kept and the next one up is dropped without leaving a line.
  kvlog* log = sink(4);
  kvlog_write(log, 5, "dropped");
  kvlog_write(log, untagged, "kept");
  kvlog_write(log, 4, "kept too");
  kvlog_close(log);
  EXPECT_EQ(written(), "2024-01-01 00:00:00 +000\n:00:00.0  : kept\n:00:00.0  : [U] kept too\n");
  // Writing to and closing a null log must simply do nothing, so callers can go on when no log was
  // opened.
  kvlog_write(nullptr, 1, "no sink");
  kvlog_close(nullptr);
}

TEST(KvlogNumberedPath, PutsTheNumberBetweenStemAndExtension) {
  struct NumberCase {
    const char* path;
    int n;
    const char* expected;
  };
  // The number goes before the last dot, or at the end if there is no extension. -1 stands for the
  // current log, whose name stays unchanged, which lets loops treat it as the generation before 0.
  const NumberCase cases[] = {
      {"logs/prepare.log", 2, "logs/prepare2.log"},
      {"logs/prepare.log", -1, "logs/prepare.log"},
      {"/Volumes/x/logs/prepare.log", 0, "/Volumes/x/logs/prepare0.log"},
      {"prepare.log", 4, "prepare4.log"},
      {"/prepare.log", 1, "/prepare1.log"},
      {"logs/noext", 3, "logs/noext3"},
      {"/x.y/log.txt.gz", 1, "/x.y/log.txt1.gz"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(kvlog_numbered_path(c.path, c.n), c.expected) << c.path << " " << c.n;
}

TEST_F(KvlogTest, OpeningRotatesFiveGenerationsAndDropsTheOldest) {
  const std::string path = dir_.file("prepare.log");
  qmtest::write_file(path, "current");
  // Each file's text records its old number, so the contents show afterwards which file went
  // where.
  for (int n = 0; n <= 4; ++n) qmtest::write_file(kvlog_numbered_path(path, n), "generation " + std::to_string(n));
  set_clock(2024, 6, 1, 8, 15, 30, 250);

  kvlog* log = open_log(path);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->level, 4);
  EXPECT_EQ(log->flags, 7);
  EXPECT_EQ(log->path, path);
  EXPECT_EQ(log->banner, plain_banner());
  kvlog_write(log, 3, "auto started");
  kvlog_close(log);

  // The banner is the first line under the hour header and carries no level tag.
  EXPECT_EQ(qmtest::read_file(path),
            bom + "2024-06-01 08:00:00 +000\n:15:30.250: " + plain_banner() + "\n:15:30.250: [I] auto started\n");
  EXPECT_EQ(qmtest::read_file(kvlog_numbered_path(path, 0)), "current");
  // Every file moved up by one: generation 1 now holds "generation 0" and 4 holds "generation 3",
  // while the old generation 4 is gone.
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(qmtest::read_file(kvlog_numbered_path(path, n)), "generation " + std::to_string(n - 1));
  EXPECT_NE(access(kvlog_numbered_path(path, 5).c_str(), F_OK), 0);
}

TEST_F(KvlogTest, RotationSkipsMissingGenerations) {
  const std::string path = dir_.file("prepare.log");
  qmtest::write_file(path, "current");
  qmtest::write_file(kvlog_numbered_path(path, 2), "two");
  platform::UniqueDescriptor folder(open_folder_of(path));
  kvlog_rotate(folder.get(), path, 4);
  EXPECT_EQ(qmtest::read_file(kvlog_numbered_path(path, 0)), "current");
  EXPECT_EQ(qmtest::read_file(kvlog_numbered_path(path, 3)), "two");
  // The current log and generation 2 have moved away, and the gaps at 1 and 4 stay gaps.
  for (int n : {-1, 1, 2, 4}) EXPECT_NE(access(kvlog_numbered_path(path, n).c_str(), F_OK), 0) << n;
}

TEST_F(KvlogTest, AnExistingFileIsAppendedToWithoutASecondByteOrderMark) {
  const std::string path = dir_.file("prepare.log");
  qmtest::write_file(path, bom + "earlier\n");
  // With every move blocked, the old log is still in place when it is opened, which is the way to
  // reach the append case.
  block_rotation(path);
  set_clock(2024, 6, 1, 8, 0, 0, 0);

  qmtest::StderrCapture err;
  kvlog* log = open_log(path);
  ASSERT_NE(log, nullptr);
  kvlog_close(log);
  const std::string messages = err.finish();
  EXPECT_NE(messages.find("Can't unlink " + kvlog_numbered_path(path, 4) + "\n"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Can't rename " + path + " to " + kvlog_numbered_path(path, 0) + "\n"), std::string::npos)
      << messages;
  // The new text starts with its own hour header even though the file already had content.
  EXPECT_EQ(qmtest::read_file(path), bom + "earlier\n2024-06-01 08:00:00 +000\n:00:00.0  : " + plain_banner() + "\n");
}


// The log's folder lies on a drive that anyone may have written: a generation that is a link, to
// a file or a folder elsewhere, is moved (or, the oldest, removed) itself; what it points to is
// never renamed, removed or written.
TEST_F(KvlogTest, AGenerationThatIsALinkIsRotatedItselfNeverItsTarget) {
  const std::string path = dir_.file("logs/prepare.log");
  const std::string file = dir_.file("elsewhere");
  const std::string folder = dir_.file("folder");
  // Covers the current log, the first and last generations that are renamed, and the oldest, which
  // is removed.
  for (int n : {-1, 0, 3, 4}) {
    for (const std::string& target : {file, folder}) {
      SCOPED_TRACE(std::to_string(n) + " " + target);
      qmtest::clear_folder(dir_.path());
      ASSERT_EQ(mkdir(dir_.file("logs").c_str(), 0755), 0);
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      // A file of the log's own name inside the target folder would reveal a rotation that went
      // through the link.
      qmtest::write_file(folder + "/prepare.log", "precious in a folder");
      qmtest::write_file(file, "precious");
      ASSERT_EQ(symlink(target.c_str(), kvlog_numbered_path(path, n).c_str()), 0);

      kvlog* log = open_log(path);
      ASSERT_NE(log, nullptr);
      kvlog_close(log);
      EXPECT_EQ(qmtest::read_file(file), "precious");
      EXPECT_EQ(qmtest::read_file(folder + "/prepare.log"), "precious in a folder");
      EXPECT_FALSE(qmtest::path_exists(folder + "/prepare0.log"));
      struct stat st;
      // lstat does not follow links, so this shows that the log is a new regular file and not the
      // old link.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (n == 4) {
        EXPECT_FALSE(qmtest::path_exists(kvlog_numbered_path(path, 4)));
        continue;
      }
      // readlink adds no terminator; the zeroed buffer and the length one short of its size
      // provide it.
      char link_target[256] = {};
      ASSERT_GT(readlink(kvlog_numbered_path(path, n + 1).c_str(), link_target, sizeof link_target - 1), 0);
      EXPECT_EQ(link_target, target);  // the link itself moved
    }
  }
}

TEST_F(KvlogTest, ASymbolicLinkThatStaysInPlaceIsRefused) {
  const std::string path = dir_.file("prepare.log");
  const std::string target = dir_.file("elsewhere");
  qmtest::write_file(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  // Rotation would move the link away; keep it in place as a racing user could.
  block_rotation(path);

  // Captured to keep the expected rotation messages out of the test output; their text is not
  // checked here.
  qmtest::StderrCapture err;
  qmtest::StdoutCapture out;
  EXPECT_EQ(open_log(path), nullptr);
  // This is the system's text for ELOOP, the error an open with O_NOFOLLOW gives when the last
  // part of the path is a link.
  EXPECT_EQ(out.finish(), "Can't open log " + path + ": Too many levels of symbolic links\n");
  err.finish();
  EXPECT_EQ(qmtest::read_file(target), "precious");
}

// A log that cannot be opened fails with a console line: here its folder was removed after the
// caller opened it.
TEST_F(KvlogTest, AFileThatCannotBeCreatedFailsWithAConsoleLine) {
  const std::string path = dir_.file("logs/prepare.log");
  ASSERT_EQ(mkdir(dir_.file("logs").c_str(), 0755), 0);
  platform::UniqueDescriptor folder(open_folder_of(path));
  // The descriptor still refers to the removed folder, but no file can be created there, so the
  // open fails even for root.
  ASSERT_EQ(rmdir(dir_.file("logs").c_str()), 0);
  qmtest::StdoutCapture out;
  // Cleared so that the ENOENT below must come from this call; it also has to survive the printing
  // of the console line.
  errno = 0;
  EXPECT_EQ(kvlog_open(folder.get(), path), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(out.finish(), "Can't open log " + path + ": No such file or directory\n");
}

TEST(KvlogBanner, NamesTheToolWhenItHasAVersion) {
  struct BannerCase {
    const char* short_version;
    const char* version;
    const char* build;
    const char* expected;
  };
  // Non-empty parts are joined with slashes, but a build alone does not name the tool: "b7"
  // without either version gives the plain banner.
  const BannerCase cases[] = {
      {"2.5", "250", "b7", "**** 2.5/250/b7 - OS X Version 12 (Build 6.1) (Intel 64-bit) ****"},
      {"2.5", "", "b7", "**** 2.5/b7 - OS X Version 12 (Build 6.1) (Intel 64-bit) ****"},
      {"", "250", "", "**** 250 - OS X Version 12 (Build 6.1) (Intel 64-bit) ****"},
      {"", "", "b7", "**** OS X Version 12 (Build 6.1) (Intel 64-bit) ****"},
      {"", "", "", "**** OS X Version 12 (Build 6.1) (Intel 64-bit) ****"},
  };
  for (const BannerCase& c : cases)
    EXPECT_EQ(kvlog_banner(c.short_version, c.version, c.build, "12", "6.1"), c.expected) << c.expected;
}

TEST_F(KvlogTest, BannerTakesOnlyStringValuesOfTheBundle) {
  // The integer 250 is skipped rather than converted to text, so the tool part is "2.5/b7". The
  // file must exist before the log is opened, since the banner is made then.
  qmtest::write_file(bundle_.file("Info.plist"),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleShortVersionString</key><string>2.5</string>"
                     "<key>CFBundleVersion</key><integer>250</integer>"
                     "<key>KVBuildIdentifier</key><string>b7</string>"
                     "</dict></plist>\n");
  kvlog* log = open_log(dir_.file("prepare.log"));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->banner, "**** 2.5/b7 - OS X Version " + platform::product_version() + " (Build " +
                             platform::build_version() + ") (Intel 64-bit) ****");
  kvlog_close(log);
}

}  // namespace
