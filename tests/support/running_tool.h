// The built tool run in the background, as the calling application runs it: its standard output
// on a pipe that the test reads line by line, signals sent to it, a reader that goes away, and
// the moment its run ends. It can run in a mount namespace of its own in which a fake is bound
// over guestmount's path and its record folder is covered (kCoverRecordFolder; the namespace's
// mount table and records after the run are kept), and in a block-I/O group that slows it on one
// device.
//
//   RunningTool tool({"auto_clone_inject", "--app", app, device}, {.throttle = &slow});
//   ASSERT_TRUE(tool.wait_for_line(is_progress_line, 60s)) << tool.output();
//   tool.signal(SIGTERM);
//   RunningTool::End end = tool.wait_for_end(60s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_guestmount.h"
#include "tests/support/io_throttle.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

class RunningTool {
 public:
  struct Options {
    std::string executable{};                    // empty: the built tool
    const FakeGuestmount* guestmount = nullptr;  // run in a namespace with it over guestmount
    const IoThrottle* throttle = nullptr;        // run in its group
  };
  struct End {
    bool ended = false;  // false: still running at the limit, and killed then
    int status = -1;     // exit status; 128 + the signal's number when a signal ended it
    std::chrono::steady_clock::time_point at{};
  };

  // Starts the tool with `arguments` after the program name. Throws std::runtime_error.
  RunningTool(const std::vector<std::string>& arguments, const Options& options);
  // Kills a run that is still going.
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  // The tool's process (in a namespace: the tool's own, not the namespace's shell); -1 when it
  // cannot be told.
  pid_t pid() const;
  // Reads the output until a line (without its line end) for which `wanted` answers true, the
  // output's end, or `limit`: true in the first case.
  bool wait_for_line(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds limit);
  void signal(int signal_number) const;
  // The reader goes away: the pipe's reading end is closed.
  void close_output();
  // Reads the output to its end and waits for the run to end, at most `limit` from now.
  End wait_for_end(std::chrono::milliseconds limit);

  // What was read of the standard output so far.
  const std::string& output() const { return output_; }
  // In a namespace: its mount table (mountinfo lines) once the tool had ended.
  std::string namespace_mounts() const;
  // In a namespace: the files in its record folder once the tool had ended, one a line with its
  // first line ("PATH: LINE"); empty when there were none.
  std::string namespace_records() const;

 private:
  void read_some(int timeout_ms);

  TempDir dir_;
  bool in_namespace_ = false;
  pid_t wrapper_ = -1;
  int reading_ = -1;
  std::string output_;
  size_t scanned_ = 0;  // bytes of output_ already offered to wait_for_line
  End end_;
};

// Whether process `pid` has `path` (a device node, a file) open for writing, read from /proc
// (a process that only reads it, as the media framework's probes do, has not).
bool process_writes(pid_t pid, const std::string& path);

}  // namespace qmtest
