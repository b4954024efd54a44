// The one writer of standard output, on a pipe as the calling application reads it.
#include "foundation/stdout_writer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/forked_child.h"

namespace {

// Lines far longer than what a pipe takes in one piece, from threads at once, with the reader
// reading meanwhile: each arrives whole.
TEST(StdoutWriter, LinesOfThreadsNeverSplitEachOtherOnAPipe) {
  // Runs in a child process because descriptor 1 is replaced and later closed, which would cost
  // the test runner its own output.
  EXPECT_TRUE(qmtest::run_in_child([] {
    constexpr int kThreads = 6, kLines = 20;
    constexpr size_t kLength = 3 * 65536;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string received;
    // The reader starts before any writer; without it the pipe would fill and the writers would
    // block for good.
    std::thread reader([&] {
      char bytes[8192];
      for (ssize_t n; (n = read(ends[0], bytes, sizeof bytes)) > 0;) received.append(bytes, static_cast<size_t>(n));
    });
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    // Leaves descriptor 1 as the only write end, so that closing it later gives the reader its end
    // of file.
    close(ends[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
          EXPECT_EQ(KV::write_stdout_line(head + std::string(kLength, static_cast<char>('a' + t))), 0);
        }
      });
    }
    // The order matters: writers finish, the last write end closes, read() returns 0 and the
    // reader ends. Only then is `received` used without a lock.
    for (std::thread& writer : writers) writer.join();
    close(STDOUT_FILENO);
    reader.join();

    std::istringstream lines(received);
    std::set<std::string> heads;
    for (std::string line; std::getline(lines, line);) {
      // Finds the second colon: in "2:13:ccc" it is at 4, so the head is "2:13", and stoi stops at
      // the first colon and gives 2.
      const size_t colon = line.find(':', line.find(':') + 1);
      ASSERT_NE(colon, std::string::npos) << line.substr(0, 40);
      const int t = std::stoi(line);
      ASSERT_EQ(line.substr(colon + 1), std::string(kLength, static_cast<char>('a' + t))) << line.substr(0, 40);
      heads.insert(line.substr(0, colon));
    }
    // Heads are unique, so 6 * 20 = 120 distinct ones mean that no line was lost.
    EXPECT_EQ(heads.size(), static_cast<size_t>(kThreads * kLines));
  }));
}

TEST(StdoutWriter, AnswersEpipeWhenTheReaderHasGone) {
  EXPECT_TRUE(qmtest::run_in_child([] {
    // By default SIGPIPE would end the process before write could report EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    EXPECT_EQ(KV::write_stdout_line("PROGRESS,10.0"), 0);
    close(ends[0]);
    EXPECT_EQ(KV::write_stdout_line("PROGRESS,20.0"), EPIPE);
  }));
}

}  // namespace
