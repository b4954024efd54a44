/*
 * Starts a FUSE server as a child process and talks to it over two channels: lines on its standard
 * output come back through a pipe, and signals go out to it. Both constructors only build a
 * command line and hand it to start(), which forks, waits for the mount and sets device_; that
 * staying 0 is what marks a failure. Later notices are read in order through the shared unread_
 * buffer, so each is seen once. The closing functions rerun the current test under unshare.
 */
#include "tests/support/fuse_test_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"

namespace qmtest {
namespace {

constexpr const char* kInsideVariable = "QUILLMORE_TEST_PRIVATE_MOUNTS";

// The first line of `unread` and what `fd` gives within `timeout` (without its newline); empty
// when none came. The rest stays in `unread`.
std::string read_line(int fd, std::string& unread, std::chrono::milliseconds timeout) {
  // One deadline covers all rounds of the loop, so output that arrives in pieces cannot extend the
  // wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked for before the clock is, so a line already buffered is returned even with a timeout
    // of 0.
    if (const size_t newline = unread.find('\n'); newline != std::string::npos) {
      std::string line = unread.substr(0, newline);
      unread.erase(0, newline + 1);
      return line;
    }
    // Rounded up: with 0.3 ms left, rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // At the end of the pipe this returns at once instead of using up the timeout; an unfinished
    // line stays in `unread`.
    if (n <= 0) return std::string();
    unread.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

FuseTestMount::FuseTestMount(const std::string& mount_point, const std::string& source,
                             const std::vector<std::string>& options)
    : mount_point_(mount_point) {
  std::vector<std::string> arguments = options;
  // The server takes options only up to the first argument without "--" and then wants exactly two
  // more, so these go last.
  arguments.insert(arguments.end(), {mount_point, source});
  start(arguments);
}

FuseTestMount::FuseTestMount(const std::string& mount_point, const ServedFile& file) : mount_point_(mount_point) {
  std::vector<std::string> arguments = {"--file=" + file.backing};
  if (file.claims != 0) arguments.push_back("--claims=" + std::to_string(file.claims));
  if (file.past == ServedFile::Past::wraps) arguments.push_back("--wraps");
  // For example, offset 4096 and count 2 become "--drop-writes=4096:2".
  if (file.drop_writes) {
    arguments.push_back("--drop-writes=" + std::to_string(file.drop_writes->offset) + ":" +
                        std::to_string(file.drop_writes->count));
  }
  if (file.hold) {
    arguments.push_back(std::string("--hold=") + (file.hold->read ? "read" : "write") + ":" +
                        std::to_string(file.hold->offset));
  }
  if (!file.log.empty()) arguments.push_back("--log=" + file.log);
  // No device's path: nothing takes the volume for a device's.
  arguments.insert(arguments.end(), {mount_point, "quillmore-test-file"});
  start(arguments);
}

void FuseTestMount::start(const std::vector<std::string>& arguments) {
  if (mkdir(mount_point_.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "cannot create " + mount_point_ + ": " + std::strerror(errno);
    return;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string program = bin_dir() + "/fuse-test-server";
  std::vector<const char*> argv = {program.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  server_ = fork();
  if (server_ == 0) {
    // The copy on standard output lacks the close-on-exec flag, so it survives execv while both
    // original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // With this copy open, a server that died early would never give end of file, and read_line
  // would wait its full 10 seconds.
  close(out[1]);
  // Kept open for the server's notices: it would die of a write without a reader.
  notices_ = out[0];
  const std::string said = server_ > 0 ? read_line(notices_, unread_, std::chrono::seconds(10)) : "";
  struct stat st {};
  // The stat must follow "mounted", or it could give the device of the folder underneath. It is
  // also answered by the server, so success shows that requests are being served.
  if (said != "mounted" || stat(mount_point_.c_str(), &st) != 0) {
    error_ = program + " did not mount " + mount_point_ + " (it said \"" + said + "\")";
    return;
  }
  device_ = st.st_dev;
}

FuseTestMount::~FuseTestMount() {
  // The check matters: after a failed fork server_ is -1, and kill(-1, ...) signals every process
  // the caller may signal.
  if (server_ > 0) {
    // Its end ends the connection: whatever waits for the volume fails now.
    kill(server_, SIGKILL);
    int status = 0;
    while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (notices_ >= 0) close(notices_);
  if (device_ == 0) return;
  // Callers that the connection's end let go may take a moment to leave the volume.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Only EBUSY is tried again, every 20 ms; another error ends the loop at once.
  while (umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FuseTestMount::stop_serving() {
  if (server_ > 0) kill(server_, SIGSTOP);
}

std::string FuseTestMount::next_notice(std::chrono::milliseconds bound) { return read_line(notices_, unread_, bound); }

// Meant for a volume made from a ServedFile: without --file the server installs no handler, and
// SIGUSR1 would end it.
void FuseTestMount::fail_writes() {
  // A signal is taken before the process next leaves the kernel, so before it reads the next
  // request.
  if (server_ > 0) kill(server_, SIGUSR1);
}

// Takes one line whatever it says, so a different notice arriving first is used up and gives
// false.
bool FuseTestMount::wait_for_hold(std::chrono::milliseconds bound) { return next_notice(bound).starts_with("held "); }

void FuseTestMount::release_hold() {
  if (server_ > 0) kill(server_, SIGUSR2);
}

bool in_private_mount_namespace() { return std::getenv(kInsideVariable) != nullptr; }

// The caller must check in_private_mount_namespace() first: this function does not, and the copy
// would otherwise start another copy of itself, and so on.
bool run_test_in_private_mount_namespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find this test program: " << std::strerror(errno);
    return false;
  }
  self[length] = '\0';
  CommandOptions options;
  options.env = {std::string(kInsideVariable) + "=1"};
  const CommandResult result =
      run({"unshare", "--mount", "--propagation", "private", self,
           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
          options);
  EXPECT_EQ(result.status, 0) << "in a mount namespace of its own:\n" << result.out << result.err;
  // A skipped test also exits with 0, so the skip is recognised from the summary in the output.
  // False therefore means either passed or failed.
  return result.status == 0 && result.out.find("[  SKIPPED ] 1 test") != std::string::npos;
}

}  // namespace qmtest
