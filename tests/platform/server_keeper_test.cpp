// The keeper of a file-system server: it starts the server, hands it the readiness pipe, keeps its
// last line, writes down how it ended once it has, and holds nothing of its caller's. Servers here
// are shell scripts; their "device" is a file, whose sync cannot fail.
#include "platform/volumes/server_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace volumes = platform::volumes;
using namespace std::chrono_literals;

// Far beyond what a script of a few lines takes: only a keeper that does not end reaches it.
constexpr auto kEnds = 30s;

class ServerKeeper : public testing::Test {
 protected:
  // A server that runs `script`.
  volumes::server_keeper_request server(const std::string& script) {
    const std::string program = dir_.file("server");
    qmtest::write_file(program, "#!/bin/sh\n" + script);
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    return {program, {program}, {}, device_, dir_.file("status")};
  }

  // Starts the keeper and waits for its end; how the server ended.
  std::optional<volumes::server_end> run_to_end(const volumes::server_keeper_request& request) {
    volumes::volume_error error;
    std::optional<volumes::server_keeper> keeper = volumes::server_keeper::start(request, error);
    EXPECT_TRUE(keeper) << error.message;
    if (!keeper) return std::nullopt;
    EXPECT_TRUE(keeper->finish(kEnds)) << "the keeper did not end with its server";
    return volumes::read_server_end(request.status_file);
  }

  void SetUp() override { qmtest::write_file(device_, "the device\n"); }

  qmtest::TempDir dir_;
  const std::string device_ = dir_.file("device");
};

TEST_F(ServerKeeper, WritesDownHowTheServerEndedAndItsLastLine) {
  struct Case {
    const char* what;
    std::string script;
    int status, signal;
    std::string last_line;
  } cases[] = {
      {"ends well without a word", "exit 0\n", 0, 0, ""},
      {"says its last words and fails", "echo starting >&2\necho 'sync: I/O error' >&2\necho >&2\nexit 3\n", 3, 0,
       "sync: I/O error"},
      {"a last line without its line end", "printf 'cut short' >&2\nexit 1\n", 1, 0, "cut short"},
      {"what it prints on its standard output is not its word", "echo out\nexit 0\n", 0, 0, ""},
      {"killed", "echo dying >&2\nkill -KILL $$\n", -1, SIGKILL, "dying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<volumes::server_end> end = run_to_end(server(c.script));
    ASSERT_TRUE(end) << "no status was written";
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->signal, c.signal);
    EXPECT_EQ(end->start_error, 0);
    EXPECT_EQ(end->sync_error, 0);
    EXPECT_EQ(end->last_line, c.last_line);
    EXPECT_EQ(end->ok(), c.status == 0);
  }
}

TEST_F(ServerKeeper, TellsAServerThatCannotStart) {
  volumes::server_keeper_request request = server("exit 0\n");
  request.program = dir_.file("missing");
  const std::optional<volumes::server_end> end = run_to_end(request);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->start_error, ENOENT);
  EXPECT_FALSE(end->ok());
  EXPECT_NE(end->problem(request.program, device_).find("cannot start"), std::string::npos);
}

TEST_F(ServerKeeper, ADeviceThatCannotBeOpenedStartsNothing) {
  volumes::server_keeper_request request = server("touch '" + dir_.file("started") + "'\n");
  request.device = dir_.file("no-device");
  volumes::volume_error error;
  EXPECT_FALSE(volumes::server_keeper::start(request, error));
  EXPECT_EQ(error.code, ENOENT) << error.message;
  EXPECT_FALSE(qmtest::has_children());
  EXPECT_FALSE(qmtest::path_exists(dir_.file("started")));
}

// The server finds the readiness pipe on descriptor 3 and its environment entries; it outlives
// the termination signals sent to its keeper, which ends only with it.
TEST_F(ServerKeeper, TheServerSaysWhenItIsReadyAndTheKeeperEndsOnlyWithIt) {
  const std::string stop = dir_.file("stop");
  ASSERT_EQ(mkfifo(stop.c_str(), 0600), 0);
  volumes::server_keeper_request request =
      server("echo \"$SERVED_AS\" >&2\nprintf r >&3\nread line < '" + stop + "'\nexit 0\n");
  request.environment = {"SERVED_AS=kept"};
  volumes::volume_error error;
  std::optional<volumes::server_keeper> keeper = volumes::server_keeper::start(request, error);
  ASSERT_TRUE(keeper) << error.message;
  pollfd ready{keeper->ready_descriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, std::chrono::milliseconds(kEnds).count()), 1) << "the server never said it is ready";
  char byte = 0;
  EXPECT_EQ(read(keeper->ready_descriptor(), &byte, 1), 1);

  EXPECT_EQ(volumes::read_server_end(request.status_file), std::nullopt) << "a status before the end";
  // Taken before the server can end: a keeper that they ended would write no status.
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) kill(keeper->identity().pid, signal_number);

  qmtest::write_file(stop, "\n");
  EXPECT_TRUE(keeper->finish(kEnds));
  const std::optional<volumes::server_end> end = volumes::read_server_end(request.status_file);
  ASSERT_TRUE(end) << "the keeper wrote no status";
  EXPECT_TRUE(end->ok());
  EXPECT_EQ(end->last_line, "kept");
}

// The keeper lives as long as the mount: a descriptor of its caller's that it kept would hold a
// pipe open (a reader would wait for its end until the volume is unmounted) or a device in use.
TEST_F(ServerKeeper, HoldsNoneOfItsCallersDescriptors) {
  const std::string stop = dir_.file("stop");
  ASSERT_EQ(mkfifo(stop.c_str(), 0600), 0);
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec, as a caller's standard output is
  volumes::volume_error error;
  std::optional<volumes::server_keeper> keeper =
      volumes::server_keeper::start(server("read line < '" + stop + "'\nexit 0\n"), error);
  ASSERT_TRUE(keeper) << error.message;
  close(inherited[1]);
  pollfd end_of_pipe{inherited[0], POLLIN, 0};
  EXPECT_EQ(poll(&end_of_pipe, 1, std::chrono::milliseconds(kEnds).count()), 1);
  char byte = 0;
  EXPECT_EQ(read(inherited[0], &byte, 1), 0) << "someone still holds the pipe's writing end";
  close(inherited[0]);
  qmtest::write_file(stop, "\n");
  EXPECT_TRUE(keeper->finish(kEnds));
}

}  // namespace
