/*
 * Runs a program as a child behind a shell wrapper, with its standard output on a pipe. The
 * constructor forks; wait_for_line and wait_for_end then both read through read_some, which
 * gathers the bytes in output_. In a mount namespace the wrapper leaves the tool's process id, the
 * mount table and the record list in files under dir_, from which pid, namespace_mounts and
 * namespace_records answer. Once wait_for_end has reaped the wrapper, end_ holds the result and
 * the destructor has nothing left to kill.
 */
#include "tests/support/running_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/processes.h"

namespace qmtest {
namespace {

using Clock = std::chrono::steady_clock;

// $1: the control group's process file or "", $2: the fake guestmount or "", $3: where the
// namespace's shell writes the tool's process id, $4 and $5: where it writes the namespace's
// mount table and what is in its record folder after the run; then the tool and its arguments.
// Outside a namespace the tool is this process itself. (The tool runs in the background there:
// SIGTERM is the signal to send it, as a shell's background job ignores SIGINT and SIGQUIT.)
const std::string kWrapper = std::string(
    "group=$1 fake=$2 pid_file=$3 mounts=$4 records=$5; shift 5\n"
    "[ -z \"$group\" ] || echo $$ > \"$group\" || exit 125\n"
    "[ -n \"$fake\" ] || exec \"$@\"\n"
    "exec unshare --mount --propagation private /bin/sh -c '\n"
    "  mount --bind \"$1\" ") + kGuestmountPath + " || exit 125\n" + kCoverRecordFolder +
    "  pid_file=$2 mounts=$3 records=$4; shift 4\n"
    "  \"$@\" & echo $! > \"$pid_file\"\n"
    "  wait $!; status=$?\n"
    "  cat /proc/self/mountinfo > \"$mounts\"\n" + kListRecords +
    "  exit $status' sh \"$fake\" \"$pid_file\" \"$mounts\" \"$records\" \"$@\"\n";

}  // namespace

RunningTool::RunningTool(const std::vector<std::string>& arguments, const Options& options) {
  in_namespace_ = options.guestmount != nullptr;
  // The "sh" after the script becomes $0, so the group file is $1 and the following words line up
  // with the wrapper's numbered parameters. Empty strings keep the places of options that are not
  // used.
  std::vector<std::string> words = {"/bin/sh",
                                    "-c",
                                    kWrapper,
                                    "sh",
                                    options.throttle != nullptr ? options.throttle->procs_file() : "",
                                    in_namespace_ ? options.guestmount->program() : "",
                                    dir_.file("tool.pid"),
                                    dir_.file("mounts"),
                                    dir_.file("records"),
                                    options.executable.empty() ? bin_dir() + "/quillmore" : options.executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of words, so they are taken only after the last insert; a
  // later growth of the vector could leave them dangling.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int ends[2];
  // Close-on-exec keeps both ends out of the started program. The copy that dup2 puts on standard
  // output does not inherit the flag and is the one that survives.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  wrapper_ = fork();
  if (wrapper_ == 0) {
    dup2(ends[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a writing end of its own, reading would never reach the end of the
  // output.
  close(ends[1]);
  reading_ = ends[0];
  if (wrapper_ < 0) {
    // The destructor does not run for an object whose constructor throws, so the pipe is closed
    // here.
    close(reading_);
    throw std::runtime_error("cannot start the tool");
  }
}

RunningTool::~RunningTool() {
  if (!end_.ended && wrapper_ > 0) {
    // In a namespace the tool is a child of the shell and would outlive it, so it is killed first,
    // while the file with its id is still there.
    if (pid_t tool = pid(); tool > 0 && tool != wrapper_) kill(tool, SIGKILL);
    kill(wrapper_, SIGKILL);
    while (waitpid(wrapper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (reading_ >= 0) close(reading_);
}

pid_t RunningTool::pid() const {
  // Without a namespace the shell replaces itself with the tool by exec, which keeps the process
  // id.
  if (!in_namespace_) return wrapper_;
  const std::vector<pid_t> pids = read_pids(dir_.file("tool.pid"));
  return pids.empty() ? -1 : pids.back();
}

void RunningTool::read_some(int timeout_ms) {
  if (reading_ < 0) {
    // Sleeping for the timeout keeps a caller's loop from spinning once the pipe is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  pollfd p{reading_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char bytes[4096];
  const ssize_t n = read(reading_, bytes, sizeof bytes);
  // End of file and read errors close the pipe; an interrupted read leaves it open for the next
  // call.
  if (n > 0) {
    output_.append(bytes, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close_output();
  }
}

bool RunningTool::wait_for_line(const std::function<bool(const std::string&)>& wanted,
                                std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    // Only finished lines are offered. With "one\ntwo\npa" read, scanned_ goes from 0 to 4 to 8,
    // and "pa" waits for its line end; a last line without one is never offered.
    for (size_t end; (end = output_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::string line = output_.substr(scanned_, end - scanned_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (wanted(line)) {
        // Returning skips the loop's own step, so the matched line is passed here; otherwise the
        // next call would match it again.
        scanned_ = end + 1;
        return true;
      }
    }
    // Checked after the scan, so lines already read are offered even when the limit is zero.
    if (reading_ < 0 || Clock::now() >= until) return false;
    read_some(20);
  }
}

void RunningTool::signal(int signal_number) const {
  pid_t tool = pid();
  // In a namespace the shell writes the tool's id a moment after starting it.
  for (int tries = 0; tool <= 0 && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tool = pid();
  }
  // The test for a positive id matters: kill with -1 would signal every process that the caller
  // may signal.
  if (tool > 0) kill(tool, signal_number);
}

void RunningTool::close_output() {
  if (reading_ >= 0) close(reading_);
  reading_ = -1;
}

// At the limit the run is left going and ended stays false, so a later call can wait on; a run
// that is already reaped gives the same result again.
RunningTool::End RunningTool::wait_for_end(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!end_.ended && Clock::now() < until) {
    int status = 0;
    const pid_t done = waitpid(wrapper_, &status, WNOHANG);
    if (done == wrapper_) {
      end_.ended = true;
      end_.at = Clock::now();
      // A wrapper ended by SIGTERM (15) gives 143, as a shell would report it.
      end_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Reading while waiting keeps the pipe from filling up, which would block the tool in a write
    // and stop it from ending.
    read_some(10);
  }
  // Whatever the run printed last (a process that it left behind may hold the pipe open).
  const Clock::time_point drained_by = Clock::now() + std::chrono::seconds(2);
  while (end_.ended && reading_ >= 0 && Clock::now() < drained_by) read_some(100);
  return end_;
}

// The shell writes this file after the tool has ended, so it can be missing when the shell itself
// was killed.
std::string RunningTool::namespace_mounts() const {
  return in_namespace_ && path_exists(dir_.file("mounts")) ? read_file(dir_.file("mounts")) : std::string();
}

std::string RunningTool::namespace_records() const {
  return in_namespace_ && path_exists(dir_.file("records")) ? read_file(dir_.file("records")) : std::string();
}

bool process_writes(pid_t pid, const std::string& path) {
  char wanted[PATH_MAX];
  // The links under /proc show resolved paths, so the wanted path is resolved before the
  // comparison.
  if (realpath(path.c_str(), wanted) == nullptr) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = opendir((proc + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = proc + "/fd/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != wanted) continue;
    // "flags:\t<octal>" in the descriptor's information.
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      // The number starts after the six characters of "flags:", and strtol skips the tab.
      // O_ACCMODE leaves the access mode: octal 0100002 gives 2, O_RDWR, which counts as writing.
      if (line.rfind("flags:", 0) == 0) found = found || (std::strtol(line.c_str() + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace qmtest
