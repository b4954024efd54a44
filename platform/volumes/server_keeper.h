// The keeper of a file-system server that serves in the foreground (guestmount --no-fork): a
// small process, the server's parent, that outlives the program that mounts and tells the
// program that unmounts how the server ended. A server that daemonises leaves no one who can
// read its exit status or what it said last; and a write-back that failed inside its machine may
// end it with status 0 all the same.
//
// The keeper opens the device before the server starts, so that a write-back error met while the
// server runs is reported to that descriptor; keeps the server's standard error and its last
// line; once the server has ended, syncs the device through that descriptor; writes how it went
// into its status file (whole, in one rename); and ends. It ignores the termination signals: only
// its server's end ends it, or SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_wait.h"
#include "platform/process_identity.h"
#include "platform/unique_descriptor.h"
#include "platform/volumes/volume_error.h"

namespace platform::volumes {

// The descriptor on which the server finds the write end of its readiness pipe (guestmount's
// "--fd=3" writes a byte there once its mount is ready).
inline constexpr int server_ready_descriptor = 3;

struct server_keeper_request {
  std::string program;
  std::vector<std::string> arguments;    // argument 0 is the program itself
  std::vector<std::string> environment;  // "NAME=value" entries added to or replacing the caller's
  std::string device;                    // opened first, synced once the server has ended
  std::string status_file;               // where the keeper writes how the server ended
};

// How a kept server ended, as its keeper wrote it down.
struct server_end {
  int status = -1;         // the server's exit status; -1 when it did not start or was killed
  int signal = 0;          // the signal that killed it
  int start_error = 0;     // errno of a server that could not be started
  int sync_error = 0;      // errno of the device's sync after it: a write that did not reach it
  std::string last_line;   // the last line it wrote to its standard error

  // The server ended by itself with status 0, and everything written reached the device.
  bool ok() const { return status == 0 && sync_error == 0; }
  // Why it is not ok, for people: names `program` and `device`.
  std::string problem(const std::string& program, const std::string& device) const;

  std::string text() const;
  static std::optional<server_end> parse(const std::string& text);
};

// How the server of `status_file` ended; nothing when its keeper has not written it (yet).
std::optional<server_end> read_server_end(const std::string& status_file);

// A started keeper, as the program that started it sees it.
class server_keeper {
 public:
  // Starts a keeper, which starts the server. False with an errno value and a message when the
  // device cannot be opened or no process can be made; a server that fails to start is told by
  // the keeper's end and its status file.
  static std::optional<server_keeper> start(const server_keeper_request& request, volume_error& error);

  // Readable once the server has said that it is ready (one byte) or has ended (end of file).
  int ready_descriptor() const { return ready_.get(); }
  // A process descriptor of the keeper: readable once it has ended.
  int process_descriptor() const { return process_.get(); }
  const process_identity& identity() const { return identity_; }

  // Waits until the keeper has ended, at most `timeout`, and reaps it; past that, kills it. True
  // when it ended by itself.
  bool finish(std::chrono::milliseconds timeout);

 private:
  server_keeper() = default;

  UniqueDescriptor ready_;
  UniqueDescriptor process_;
  process_identity identity_;
};

// The keeper that `keeper_file` names (a process_identity), followed through a process
// descriptor; holds nothing when the file names none or that process has ended.
class kept_server {
 public:
  explicit kept_server(const std::string& keeper_file);

  bool found() const { return process_.get() >= 0; }
  // Waits until the keeper has ended (exited, also when there is none), at most `timeout`, or
  // until a cancel of the process's run (platform/child_wait.h): the program that unmounts must
  // not outlast its caller's request to stop.
  child_wait wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  UniqueDescriptor process_;
};

}  // namespace platform::volumes
