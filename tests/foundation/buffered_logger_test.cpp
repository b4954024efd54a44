/*
 * Tests the logger from the bytes of a single record up to its behaviour at process exit. Many
 * tests log into a MemoryLogger, whose string stream is decoded back to texts after an explicit
 * flush, with wake-ups and pauses counted by global seams in place of a real flusher or sleep.
 * Others install a RecordCapture and log through the process-wide log_record(). The last ones run
 * in a child process and report by its exit code.
 */
#include "foundation/buffered_logger.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log_flusher.h"
#include "foundation/scope_trace.h"
#include "platform/io_priority.h"
#include "tests/support/log_records.h"
#include "tests/support/record_capture.h"
#include "tests/support/temp_dir.h"

namespace KV::log {
namespace {

using namespace std::chrono_literals;

// A medium as the media framework passes it for "%@": it describes itself.
struct Described {
  std::string name;
  std::string description() const { return name; }
};

int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts what the logger's seams see; a pause may run a step of a test in the middle of a wait.
std::atomic<int> wakes{0};
std::atomic<int> pauses{0};
// Not guarded by a lock: it is set and cleared on the test's own thread while no other thread
// logs. The test that gives it a step also flushes on that same thread.
std::function<void()> on_pause;

buffered_logger_settings counting_settings(size_t capacity, size_t high_water) {
  buffered_logger_settings settings;
  settings.capacity = capacity;
  settings.high_water = high_water;
  settings.wake = [] { ++wakes; };
  settings.pause = [](std::chrono::microseconds) {
    // The requested time is ignored: waits run through their retries at once, and tests check how
    // many there were instead of how long they took.
    ++pauses;
    if (on_pause) on_pause();
  };
  return settings;
}

// A logger over a string stream that the test can look at.
struct MemoryLogger {
  explicit MemoryLogger(const buffered_logger_settings& settings = counting_settings(64 << 10, 48 << 10)) {
    wakes = 0;
    pauses = 0;
    on_pause = nullptr;
    auto owned = std::make_unique<std::stringstream>();
    stream = owned.get();
    logger = std::make_shared<buffered_logger>(std::move(owned), settings);
  }
  // A step set by a test captures that test's local variables by reference, so it must not outlive
  // the test.
  ~MemoryLogger() { on_pause = nullptr; }
  // What the stream holds after a flush.
  std::string flushed(bool all) {
    logger->flush(all);
    // str() gives everything written since the logger was made, not just what this flush added.
    // Successive expectations in one test therefore repeat the earlier texts.
    return stream->str();
  }
  std::vector<std::string> texts(bool all) {
    std::vector<std::string> out;
    for (const qmtest::LogRecord& record : qmtest::decode_log_records(flushed(all))) out.push_back(record.text);
    return out;
  }

  std::stringstream* stream;
  std::shared_ptr<buffered_logger> logger;
};

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and up: 0xfe
  // gives digits 15 and 14, "fe".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Checks the layout byte by byte: a 16-byte header, the format of 14 characters with its NUL
// padded to 16, the name padded to 8 and the number in 8, which makes 48. The payload length in
// the header is 32 because it leaves the header out.
TEST(RecordFormat, ProbeRecordOfAMediumIsFortyEightBytes) {
  MemoryLogger memory;
  const Described medium{"disk2"};
  const int64_t before = now_microseconds();
  memory.logger->log(101, 0, 5, "%@ probe (%ld)", medium, 7L);
  const int64_t after = now_microseconds();
  const std::string bytes = memory.flushed(true);
  ASSERT_EQ(bytes.size(), 48u);

  int64_t time = 0;
  for (int i = 7; i >= 0; --i) time = time << 8 | static_cast<unsigned char>(bytes[i]);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(hex(bytes.substr(8)),
            "6500"                              // facility 101
            "0000"                              // event 0
            "2000"                              // 32 payload bytes
            "05"                                // level 5
            "55"                                // 'U'
            "25402070726f62652028256c64290000"  // "%@ probe (%ld)", NUL, padding to 16
            "6469736b32000000"                  // "disk2", NUL, padding to 8
            "0700000000000000");                // 7
}

TEST(RecordFormat, ArgumentsAreEncodedByTheirKind) {
  const Described named{"sdb1"};
  const Described* no_object = nullptr;
  const char* no_text = nullptr;
  const std::string with_nul("ab\0cd", 5);
  const auto shared = std::make_shared<Described>(Described{"volume"});
  const std::string eight = "12345678";
  struct Case {
    const char* what;
    record_item item;
    std::string expected;  // hex of the encoded field
  } cases[] = {
      {"signed 32-bit is sign-extended", make_record_item(-2), "feffffffffffffff"},
      {"unsigned 32-bit is zero-extended", make_record_item(0xFFFFFFFEu), "feffffff00000000"},
      {"64-bit integer", make_record_item(int64_t{-1}), "ffffffffffffffff"},
      {"16-bit integer is widened with its sign", make_record_item(int16_t{-3}), "fdffffffffffffff"},
      {"enumeration is its value", make_record_item(std::byte{0x7f}), "7f00000000000000"},
      {"pointer is its address", make_record_item(reinterpret_cast<const void*>(0x1234)), "3412000000000000"},
      {"C string", make_record_item("disk2s1"), "6469736b32733100"},
      {"text of eight bytes takes sixteen", make_record_item(eight),
       "31323334353637380000000000000000"},
      {"null C string is empty", make_record_item(no_text), "0000000000000000"},
      {"text ends at its first NUL", make_record_item(with_nul), "6162000000000000"},
      {"object is its description", make_record_item(named), "7364623100000000"},
      {"object pointer is its description", make_record_item(&named), "7364623100000000"},
      {"null object is empty", make_record_item(no_object), "0000000000000000"},
      {"shared object is its description", make_record_item(shared), "766f6c756d650000"},
  };
  for (const Case& c : cases) {
    // The field alone: a record with the empty format and this one argument, minus header and format.
    const size_t size = record_header_size + 8 + c.item.encoded_size();
    // Bytes that the encoder fails to write stay EE and break the comparison, so padding must
    // really be written as zeros.
    std::string record(size, '\xEE');
    encode_record(reinterpret_cast<uint8_t*>(record.data()), size, {}, "", 0, &c.item, 1);
    EXPECT_EQ(hex(record.substr(record_header_size + 8)), c.expected) << c.what;
  }
}

// A %% pair is consumed as a whole and counts as no directive, so %%%d has one. A lone % at the
// end counts as one.
TEST(RecordFormat, DirectiveCountMustMatchTheArguments) {
  struct Case {
    const char* format;
    size_t specifiers;
  } cases[] = {
      {"", 0},
      {"100%% sure", 0},
      {"%s at 100%%", 1},
      {"%@ and %@", 2},
      {"ends in %", 1},
      {"%%%d", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_format(c.format).specifiers, c.specifiers) << c.format;

  MemoryLogger memory;
  memory.logger->log(1, 0, 5, "only %% here");
  memory.logger->log(1, 0, 5, "%d of 100%%", 3);
  EXPECT_THROW(memory.logger->log(1, 0, 5, "%d and %d", 3), std::invalid_argument);
  EXPECT_THROW(memory.logger->log(1, 0, 5, "", 3), std::invalid_argument);
  try {
    memory.logger->log(1, 0, 5, "%@ and %@", "one");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "arg count does not match format specifier count");
  }
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"only % here", "3 of 100%"}))
      << "a refused call reserves nothing";
}


// Lower levels weigh more and the threshold is included: at 5, level 6 is left out while 5 and 0
// are kept.
TEST(RecordLogger, LevelAboveTheThresholdIsNotRecorded) {
  qmtest::RecordCapture capture(5);
  log_record(101, 0, 6, "%s detail", "sdb");
  log_record(101, 0, 5, "%s notable", "sdb");
  log_record(101, 0, 0, "g::%s", "kvmedia.updateMedia");
  const std::vector<qmtest::LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "sdb notable");
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[1].text, "g::kvmedia.updateMedia");
  EXPECT_EQ(records[1].level, 0);
}

// A record of 65528 bytes loses 16 to the header and 8 to the format "%s", which leaves 65504 for
// the text and its NUL, so 65503 bytes of text. The accented text has two bytes per character;
// 65503 is odd and would split one, so the cut falls at 65502. With two texts and a number, the
// format takes 16, the first text 40008 and the number 8, which leaves 25480 for the second text.
TEST(RecordLogger, OversizedTextsAreCutSoTheRecordFits) {
  const std::string huge(70000, 'x');
  const std::string half(40000, 'y');
  std::string accents;
  while (accents.size() < 70000) accents += "\u00e9";
  const std::string long_format = "%s" + std::string(65600, '.');
  struct Case {
    const char* what;
    std::function<void(buffered_logger&)> write;
    size_t record_size;    // 0: dropped
    size_t first_text;     // bytes kept of the first text argument
  } cases[] = {
      {"a text past its field is cut to the record's room",
       [&](buffered_logger& l) { l.log(101, 0, 5, "%s", huge); }, 65528, 65503},
      {"a later text gets what the earlier ones leave",
       [&](buffered_logger& l) { l.log(101, 0, 5, "%s|%s|%d", half, huge, 1); }, 65528, 40000},
      {"a cut never splits a character",
       [&](buffered_logger& l) { l.log(101, 0, 5, "%s", accents); }, 65528, 65502},
      {"a format with no room left for its arguments drops the record",
       [&](buffered_logger& l) { l.log(101, 0, 5, long_format.c_str(), "a"); }, 0, 0},
  };
  for (const Case& c : cases) {
    // The buffer is larger than the biggest record and its high water is its full size, so the
    // sizes seen come from the record limit and not from the buffer.
    MemoryLogger memory(counting_settings(128 << 10, 128 << 10));
    c.write(*memory.logger);
    const std::vector<qmtest::LogRecord> records = qmtest::decode_log_records(memory.flushed(true));
    if (c.record_size == 0) {
      EXPECT_TRUE(records.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].size, c.record_size) << c.what;
    EXPECT_LE(records[0].size, max_record_size) << c.what;
    EXPECT_EQ(records[0].text.find_first_of("|") == std::string::npos ? records[0].text.size()
                                                                         : records[0].text.find('|'),
              c.first_text)
        << c.what;
  }
}

// A medium renamed on another thread while its record is written: the description is read once,
// so the record is written with the size it was reserved with.
TEST(RecordLogger, ObjectIsDescribedOnceForItsRecord) {
  // Each call returns a longer text, 20 characters and then 40, so a second read would show both
  // in the record and in the counter. The counter is mutable because description() is const.
  struct Growing {
    mutable int calls = 0;
    std::string description() const { return std::string(static_cast<size_t>(++calls) * 20, 'n'); }
  };
  MemoryLogger memory;
  const Growing medium;
  memory.logger->log(101, 0, 5, "%@ probe (%ld)", medium, 7L);
  memory.logger->log(101, 0, 5, "%s", "next");
  EXPECT_EQ(medium.calls, 1);
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{std::string(20, 'n') + std::string(" probe (7)"), "next"}));
}

// Records of the format "%d" take 32 bytes: two fill a buffer of 64.
TEST(RecordLogger, BuffersTakeRecordsInTurnAndDropWhenBothAreInUse) {
  // The 32 bytes are 16 of header, 8 of format and 8 of number, so a single record already reaches
  // the high water.
  MemoryLogger memory(counting_settings(64, 32));
  // The counts add up over the steps. The last record adds ten wake-ups and nine pauses: ten
  // attempts, with a wake-up at each and a pause between them.
  struct Step {
    int level;
    int wakes;   // wake-ups so far
    int pauses;  // retry pauses so far
  } steps[] = {
      {5, 0, 0},  // 1 into A
      {5, 0, 0},  // 2 fills A; B is empty, so the flusher has nothing to do yet
      {5, 1, 0},  // 3: A is full, B takes over and the flusher is woken for A
      {5, 2, 0},  // 4: B past its high water while A waits: woken again
      {6, 3, 0},  // 5: both in use: dropped at once
      {0, 13, 9}, // 6: level 0 retries nine times before it is dropped
  };
  for (int i = 0; i < 6; ++i) {
    memory.logger->log(101, 0, static_cast<uint8_t>(steps[i].level), "%d", i + 1);
    EXPECT_EQ(wakes, steps[i].wakes) << "record " << i + 1;
    EXPECT_EQ(pauses, steps[i].pauses) << "record " << i + 1;
  }
  EXPECT_EQ(memory.texts(false), (std::vector<std::string>{"1", "2"})) << "the inactive buffer only";
  // Records 3 and 4 sit in the buffer still being filled, so only a flush of everything brings
  // them out; 5 and 6 were dropped and never appear.
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"1", "2", "3", "4"}));
  memory.logger->log(101, 0, 5, "%d", 7);
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"1", "2", "3", "4", "7"})) << "room again after the flush";
}

TEST(RecordLogger, BufferThatWaitedThirtySecondsIsHandedOver) {
  for (const bool stale : {false, true}) {
    // Each record here takes 32 bytes, so neither a full buffer nor the high water can cause the
    // wake-up; only the age is left.
    buffered_logger_settings settings = counting_settings(4096, 4096);
    // Moves the last flush into the past in place of waiting. The margin of one second below 30
    // keeps the fresh case fresh as long as it runs in less than that.
    settings.last_flush = std::chrono::steady_clock::now() - (stale ? 31s : 29s);
    MemoryLogger memory(settings);
    memory.logger->log(101, 0, 5, "%s", "first");
    memory.logger->log(101, 0, 5, "%s", "second");
    EXPECT_EQ(wakes, stale ? 1 : 0) << "stale " << stale;
    // In the stale case the first record stays in the old buffer and the second opens the other,
    // so a flush of the inactive buffer yields the first alone.
    EXPECT_EQ(memory.texts(false), stale ? std::vector<std::string>{"first"} : std::vector<std::string>{})
        << "stale " << stale;
    EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"first", "second"})) << "stale " << stale;
    // The flush that wrote restarted the age: no more rotations.
    memory.logger->log(101, 0, 5, "%s", "third");
    memory.logger->log(101, 0, 5, "%s", "fourth");
    EXPECT_EQ(memory.texts(false), (std::vector<std::string>{"first", "second"})) << "stale " << stale;
  }
}

// Writes a finished "%d" record into a reservation and marks it complete.
void finish_record(const buffered_logger::reservation& room, int value) {
  record_item item = make_record_item(value);
  encode_record(room.record, 32, {0, 101, 0, 5}, "%d", 2, &item, 1);
  // Comes after the encoding and with release order, so a flush that sees the lower count through
  // an acquiring read also sees the bytes of the record.
  room.outstanding->fetch_sub(1, std::memory_order_release);
}

TEST(RecordLogger, FlushWaitsForUnfinishedRecordsThenLeavesThemForLater) {
  MemoryLogger memory;
  memory.logger->log(101, 0, 5, "%d", 1);
  const buffered_logger::reservation room = memory.logger->reserve(32, 0);
  ASSERT_NE(room.record, nullptr);
  EXPECT_EQ(memory.flushed(true), "") << "a buffer with a record being written is skipped";
  // Record 1 is complete but shares its buffer with the unfinished one, so it has to wait too. The
  // flush gives up after these pauses instead of blocking for as long as the writer takes.
  EXPECT_EQ(pauses, 102);

  // The writer finishes while the flush waits for it.
  pauses = 0;
  // Runs inside the pause seam, on the thread that flushes: the fifth pause finishes the record
  // and the flush goes on without a sixth.
  on_pause = [&] {
    if (pauses == 5) finish_record(room, 2);
  };
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(pauses, 5);
}

TEST(RecordLogger, StreamInAFailedStateKeepsTheRecords) {
  MemoryLogger memory;
  memory.logger->log(101, 0, 5, "%s", "kept");
  // A stream in this state takes no data, so the flush must leave the record in its buffer for it
  // to come out once the state is cleared.
  memory.stream->setstate(std::ios::badbit);
  memory.logger->flush(true);
  memory.stream->clear();
  EXPECT_EQ(memory.texts(true), (std::vector<std::string>{"kept"}));
}

// Eight writers compete for two 16 KB buffers while one thread keeps emptying the inactive one. A
// level 6 record is dropped when both are in use, so the test asks for rising numbers per writer
// and not for all 3000.
TEST(RecordLogger, RecordsFromManyThreadsArriveWholeAndInOrder) {
  constexpr int threads = 8, per_thread = 3000;
  MemoryLogger memory(counting_settings(16 << 10, 8 << 10));
  std::atomic<bool> done{false};
  std::thread flusher_thread([&] {
    while (!done) memory.logger->flush(false);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      const std::string name = "writer" + std::to_string(t);
      for (int i = 0; i < per_thread; ++i) memory.logger->log(101, 0, 6, "%s %d", name, i);
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  flusher_thread.join();

  std::vector<int> last(threads, -1);
  size_t total = 0;
  for (const qmtest::LogRecord& record : qmtest::decode_log_records(memory.flushed(true))) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(record.text.c_str(), "writer%d %d", &t, &i), 2) << record.text;
    ASSERT_TRUE(t >= 0 && t < threads) << record.text;
    EXPECT_GT(i, last[t]) << "records of one thread keep their order";
    last[t] = i;
    ++total;
  }
  // Some may be dropped for lack of room, never more than were written.
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, size_t{threads * per_thread});
}

// With a null logger both records of a scope go to the installed logger. With a logger given, only
// the exit record goes there and the entry record still goes to the installed one. The capture
// therefore holds two records of the first scope, the one logged inside it and the entry of the
// second.
TEST(ScopeTrace, EntryAndExitRecordsNameTheScope) {
  qmtest::RecordCapture capture;
  MemoryLogger exit_target;
  {
    scope_trace scope(nullptr, "kvmedia.updateMountStatus");
    log_record(101, 0, 6, "%s inside", "sdb1");
  }
  { scope_trace scope(exit_target.logger.get(), "kvmedia.removeMedia"); }

  const std::vector<qmtest::LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  struct Expected {
    int facility, event, level;
    const char* text;
  } expected[] = {
      {2, 1, 0, "g::kvmedia.updateMountStatus"},
      {101, 0, 6, "sdb1 inside"},
      {2, 2, 0, "g::kvmedia.updateMountStatus"},
      {2, 1, 0, "g::kvmedia.removeMedia"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].facility, expected[i].facility) << i;
    EXPECT_EQ(records[i].event, expected[i].event) << i;
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].text, expected[i].text) << i;
  }
  EXPECT_EQ(exit_target.texts(true), (std::vector<std::string>{"g::kvmedia.removeMedia"}))
      << "the exit record goes to the logger the scope was given";
}

// Captures nest like a stack: the inner one takes over, and its end brings back the very same
// outer logger. The test needs a process without an installed logger at its start.
TEST(RecordCaptureHook, RestoresWhatWasInstalledBefore) {
  ASSERT_EQ(current_buffered_logger(), nullptr);
  {
    qmtest::RecordCapture outer;
    buffered_logger* const outer_logger = current_buffered_logger();
    {
      qmtest::RecordCapture inner;
      log_record(0, 0, 5, "public: %@", Described{"sdc"});
      EXPECT_EQ(inner.texts(), (std::vector<std::string>{"public: sdc"}));
    }
    EXPECT_EQ(current_buffered_logger(), outer_logger);
    EXPECT_TRUE(outer.texts().empty());
  }
  EXPECT_EQ(current_buffered_logger(), nullptr);
}

// The threads of this process by name, from /proc.
std::vector<std::string> thread_names(std::vector<int>* ids = nullptr) {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that has ended meanwhile yields an empty name but is still listed, so names and ids
    // stay aligned by index.
    names.push_back(name);
    if (ids != nullptr) ids->push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return names;
}

// Process-wide behaviour (the flusher thread, the exit handlers) is checked in a child process.
// "threadsafe" runs a fresh copy of the test program, where nothing has started the flusher or
// installed a logger yet; "fast" forks, so the child shares the test's variables.
TEST(RecordLoggerProcess, WithoutALoggerNothingHappens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the number of threads is unchanged, so logging, tracing and
  // flushing without a logger must not start the flusher.
  EXPECT_EXIT(
      {
        const size_t threads_before = thread_names().size();
        log_record(101, 0, 0, "%@ probe (%ld)", Described{"disk2"}, 7L);
        { scope_trace scope(nullptr, "kvmedia.updateMedia"); }
        flush_buffered_logger(true);
        std::exit(thread_names().size() == threads_before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RecordLoggerProcess, FirstWakeUpStartsAThrottledFlusherThreadThatFlushes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means that nothing was written within about five seconds, 3 that no thread has the
  // flusher's name, 4 that its I/O priority class is not 3; a later check overrides an earlier
  // code. std::exit does not destroy local variables, so the buffer behind the installed logger's
  // stream stays alive while the exit handlers run.
  EXPECT_EXIT(
      {
        // The flusher writes through its own thread: a stream that tells when it was written to.
        struct signalling_buffer : std::stringbuf {
          std::atomic<bool> written{false};
          // A flush of the stream ends up here, while characters put into the buffer do not. The
          // flag is atomic because the flusher thread sets it and the main thread polls it.
          int sync() override {
            written = true;
            return 0;
          }
        };
        auto buffer = std::make_unique<signalling_buffer>();
        signalling_buffer* seen = buffer.get();
        auto stream = std::make_unique<std::iostream>(buffer.get());
        buffered_logger_settings settings;
        settings.capacity = 64;
        settings.high_water = 32;
        install_buffered_logger(std::make_shared<buffered_logger>(std::move(stream), settings));
        for (int i = 1; i <= 3; ++i) log_record(101, 0, 5, "%d", i);  // the third wakes the flusher
        for (int waited = 0; !seen->written && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
        std::vector<int> ids;
        const std::vector<std::string> names = thread_names(&ids);
        int status = seen->written ? 0 : 2;
        bool found = false;
        for (size_t i = 0; i < names.size(); ++i) {
          if (names[i] != flusher::thread_name) continue;
          found = true;
          if (platform::thread_io_priority_class(ids[i]) != 3) status = 4;
        }
        if (!found) status = 3;
        std::exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// The wake-up does nothing and the child never flushes by itself, so what the file holds was
// written by the exit handlers.
TEST(RecordLoggerProcess, ExitWritesEveryBuffer) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The forked child inherits this path, where a freshly started one would make a directory of its
  // own. The child ends in std::exit, which does not run the destructor of this local object, so
  // the parent still finds the file.
  qmtest::TempDir dir;
  const std::string path = dir.file("records");
  EXPECT_EXIT(
      {
        auto stream = std::make_unique<std::fstream>(path, std::ios::out | std::ios::binary);
        buffered_logger_settings settings;
        settings.wake = [] {};
        install_buffered_logger(std::make_shared<buffered_logger>(std::move(stream), settings));
        log_record(101, 0, 5, "Media %@ created with parent %@", Described{"sdb1"}, Described{"sdb"});
        log_record(101, 0, 2, "Mount '%s' %s.", "/media/x", "failed");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> texts;
  for (const qmtest::LogRecord& record : qmtest::decode_log_records(qmtest::read_file(path))) {
    texts.push_back(record.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Media sdb1 created with parent sdb", "Mount '/media/x' failed."}));
}

}  // namespace
}  // namespace KV::log
