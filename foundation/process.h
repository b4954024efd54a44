// Running system programs and collecting what they print.
//
// KV::Process::run starts a program directly (no shell, no search of PATH) with its standard
// input, output and error on a new pseudo-terminal, so that programs print line by line as they
// would to a user. The terminal turns every "\n" the program prints into "\r\n", and the output
// is handed on exactly as read: callers that use it as text trim it (the disk helpers trim the
// ends with trim_whitespace before they put it into a message or parse it).
//
// A time limit, or a cancel of the run (platform/cancellation.h), ends the wait: the program is
// asked to end (SIGTERM), given ten seconds to end what it started itself, then killed, and
// whatever else it started (each process carries the launch's mark in its environment) is ended
// too; the result is then -1, and the output holds what it printed until it ended (why it stopped).
// Once a cancel is pending, nothing is started (-1), except in a
// cleanup section. Within a cleanup section the cancel does not end the wait at once, but the
// program is asked to end ten seconds after the signal and killed two seconds later. A program
// that not even SIGKILL ends is left behind unreaped and named in the log
// (platform/child_reaper.h): after a cancel the call returns by fifteen seconds after the signal,
// whatever the program does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KV::Process {

// Called with each chunk of output as it is read (false stops the program with SIGTERM), then
// once with (nullptr, 0) when the output has ended.
using OutputCallback = std::function<bool(const char* data, size_t length)>;

// Runs `path` with `arguments` (argument 0 is the path itself) and the process's environment,
// puts everything it prints into `output` (cleared first) and returns its exit status (0 to 255),
// or -1 when it could not be started or did not exit normally (killed by a signal).
int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output);
// The same within `time_limit` (none: until a cancel): a program still running then is ended,
// and the result is -1.
int run(const std::string& path, const std::vector<std::string>& arguments, std::string& output,
        std::optional<std::chrono::milliseconds> time_limit);

// Everything that the shell command line `command` prints on its standard output; empty when the
// shell cannot be started. The command's exit status is not looked at. The shell starts with every
// signal at its default action and none blocked.
std::string read_output(const std::string& command);

}  // namespace KV::Process

// The launcher under KV::Process::run: runs `path` with the null-terminated argument vector
// `argv` on a pseudo-terminal, hands its output to `callback` and returns the exit status, or -1.
// Start-up problems are printed on standard error as "kvlaunch: ...".
int kvlaunch(const char* path, char* const argv[], const KV::Process::OutputCallback& callback,
             std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
