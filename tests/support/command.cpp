/*
 * Starts a child with its standard streams on three pipes, serves them in one poll loop and turns
 * the wait status into a number. The other runners only build an argument list for run or judge
 * its result. The parent waits for the child only after the loop has closed its pipe ends, since a
 * child blocked on a full pipe would not exit.
 */
#include "tests/support/command.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace qmtest {
namespace {

// An end still at -1 was not opened, so this works after any of the three pipe2 calls has failed.
void close_pipe(int p[2]) {
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  if (argv.empty()) return result;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec drops the original ends in the child, while the dup2 copies stay. Otherwise the
  // child would hold the write end of its own stdin and wait for an end of input that cannot come.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close_pipe(in);
    close_pipe(out);
    close_pipe(err);
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
    // Groups go before the user: once setuid has given up root, changing them would be refused.
    if (options.gid && (setgroups(0, nullptr) != 0 || setgid(*options.gid) != 0)) _exit(126);
    if (options.uid && setuid(*options.uid) != 0) _exit(126);
    execvp(args[0], args.data());
    // As in a shell, 127 tells that the program could not be started. _exit leaves alone the stdio
    // buffers copied from the parent.
    _exit(127);
  }
  // If the parent kept these ends, its reads would not reach end of file after the child has gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // Feed stdin and drain both outputs together so that no pipe fills up and blocks the child.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Poll promises only some room, and a blocking write of a large input could hang while the
    // child waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Closed pipes take no slot in p, so this maps each slot back to its stream: 0 stdout, 1
    // stderr, 2 stdin.
    int which[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) { p[n] = {fds[i], POLLIN, 0}; which[n++] = i; }
    if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; which[n++] = 2; }
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (which[k] == 2) {
        ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno == EAGAIN) continue;
        // With SIGPIPE ignored, a child that stopped reading shows as a failed write: the input is
        // given up and the output still collected.
        if (w <= 0 || written == options.input.size()) { close(in_fd); in_fd = -1; }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[which[k]], buf, sizeof buf);
      if (r > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) result.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) result.status = 128 + WTERMSIG(st);
  return result;
}

CommandResult sh(const std::string& script, const CommandOptions& options) {
  return run({"/bin/sh", "-c", script}, options);
}

std::string check_output(const std::vector<std::string>& argv) {
  CommandResult r = run(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_EQ(r.status, 0) << line << "\nstdout: " << r.out << "\nstderr: " << r.err;
  return r.out;
}

std::string check_output_trimmed(const std::vector<std::string>& argv) {
  std::string out = check_output(argv);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::multiset<std::string> line_set(const std::string& text) {
  std::multiset<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline counts too, and a final newline adds no empty line: "a\n\nb\n"
    // gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

unsigned nobody_uid() {
  const passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

unsigned nobody_gid() {
  const group* gr = getgrnam("nogroup");
  return gr ? gr->gr_gid : 65534;
}

CommandResult run_quillmore(const std::vector<std::string>& arguments, const CommandOptions& options) {
  std::vector<std::string> argv = {bin_dir() + "/quillmore"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, options);
}

}  // namespace qmtest
