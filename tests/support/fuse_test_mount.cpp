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

// Reads what the server says until it closes its output or `timeout` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || text.find('\n') != std::string::npos) return text;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

FuseTestMount::FuseTestMount(const std::string& mount_point, const std::string& source,
                             const std::vector<std::string>& options)
    : mount_point_(mount_point) {
  if (mkdir(mount_point.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "cannot create " + mount_point + ": " + std::strerror(errno);
    return;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string program = bin_dir() + "/fuse-test-server";
  std::vector<const char*> argv = {program.c_str()};
  for (const std::string& option : options) argv.push_back(option.c_str());
  argv.insert(argv.end(), {mount_point.c_str(), source.c_str(), nullptr});
  server_ = fork();
  if (server_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  const std::string said = server_ > 0 ? read_until_closed(out[0], std::chrono::seconds(10)) : "";
  close(out[0]);
  struct stat st {};
  if (said != "mounted\n" || stat(mount_point.c_str(), &st) != 0) {
    error_ = program + " did not mount " + mount_point + " (it said \"" + said + "\")";
    return;
  }
  device_ = st.st_dev;
}

FuseTestMount::~FuseTestMount() {
  if (server_ > 0) {
    // Its end ends the connection: whatever waits for the volume fails now.
    kill(server_, SIGKILL);
    int status = 0;
    while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (device_ == 0) return;
  // Callers that the connection's end let go may take a moment to leave the volume.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FuseTestMount::stop_serving() {
  if (server_ > 0) kill(server_, SIGSTOP);
}

bool in_private_mount_namespace() { return std::getenv(kInsideVariable) != nullptr; }

bool run_test_in_private_mount_namespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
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
  return result.status == 0 && result.out.find("[  SKIPPED ] 1 test") != std::string::npos;
}

}  // namespace qmtest
