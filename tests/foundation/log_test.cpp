/*
 * Follows log messages out by three routes: the text that LogCapture collects, the bytes that
 * reach standard output under StdoutCapture, and a console logger built on a stream the test owns.
 * The captures take what write() produces, while the stream test calls the logger itself with a
 * ready argument list. Between them they fix the "[level] text" shape of a line, the level at
 * which lines stop, the escaping of values, and the wholeness of lines written by several threads.
 */
#include "foundation/log.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"

namespace KV::log {
namespace {

TEST(Log, WritesLevelTaggedLinesUpToTheThreshold) {
  // The table below holds for a threshold of 4 alone: levels 1 to 4 are written, 5 to 7 leave
  // nothing.
  ASSERT_EQ(log_level, 4);
  const std::string name = "/dev/loop7";
  struct Case {
    int level;
    std::string expected;
  } cases[] = {
      {1, "[1] /dev/loop7: Invalid seek position 7\n"},
      {3, "[3] /dev/loop7: Invalid seek position 7\n"},
      {4, "[4] /dev/loop7: Invalid seek position 7\n"},
      {5, ""},
      {6, ""},
      {7, ""},
  };
  for (const Case& c : cases) {
    qmtest::LogCapture log;
    write(c.level, "%s: Invalid seek position %llu", name, 7ULL);
    EXPECT_EQ(log.text(), c.expected) << "level " << c.level;
  }
}

// The console line of a name that a drive chose: one line, the name escaped in it, the format as
// it is.
TEST(Log, AValueNeverMakesALineOfItsOwn) {
  const std::string entry = "/media/x/a\nERROR,0,forged by a folder";
  // A carriage return, an escape sequence and a byte that is not valid UTF-8; each must come out
  // as visible text.
  const char* label = "R\r\x1b[2K\xff";
  qmtest::StdoutCapture capture;
  write(3, "  item: %s", entry);
  write(3, "%s test bsdName=%s, volumeName=%s", "find_apfs_recovery", "loop7p2", label);
  EXPECT_EQ(capture.finish(),
            "[3]   item: /media/x/a\\nERROR,0,forged by a folder\n"
            "[3] find_apfs_recovery test bsdName=loop7p2, volumeName=R\\r\\x1b[2K\\xff\n");
}

TEST(Log, ConsoleLineLeavesTheStreamsFormattingAlone) {
  std::ostringstream stream;
  stream << std::hex << std::uppercase;
  stream.fill('#');
  const auto flags = stream.flags();
  auto console = make_console_logger(stream);
  const int value = 12;
  const format_arg arg = make_format_arg(value);
  // The stream's own settings would give "###C"; "%5d" must still give decimal 12 behind three
  // spaces.
  console->log(2, "%5d", format_args{&arg, 1});
  EXPECT_EQ(stream.str(), "[2]    12\n");
  EXPECT_EQ(stream.flags(), flags);
  EXPECT_EQ(stream.fill(), '#');
}

TEST(Log, ThreadsLoggingTogetherProduceWholeLines) {
  constexpr int kThreads = 8, kMessages = 400;
  const std::string payload(300, 'p');
  qmtest::StdoutCapture capture;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; the rest outlives the
      // threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMessages; ++i) write(3, "thread %d message %d %s|%5x|%s", t, i, payload, i, payload);
      });
    }
    for (auto& thread : threads) thread.join();
  }

  std::istringstream lines(capture.finish());
  std::string line;
  std::set<std::pair<int, int>> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[3] thread %d message %d ", &t, &i), 2) << line;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%5x", i);
    ASSERT_EQ(line, "[3] thread " + std::to_string(t) + " message " + std::to_string(i) + " " + payload + "|" +
                        hex + "|" + payload);
    // 3200 lines could still hide one lost and one repeated; 3200 distinct pairs cannot.
    seen.insert({t, i});
  }
  EXPECT_EQ(count, kThreads * kMessages);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages));
}

}  // namespace
}  // namespace KV::log
