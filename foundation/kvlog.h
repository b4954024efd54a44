// The step log of the tool's main command: a text file of time-stamped, level-tagged lines with
// an hour header whenever the local hour (or the UTC offset) changes. Opening rotates five older
// generations (prepare.log becomes prepare0.log, ..., prepare4.log is dropped), starts a new file
// with the UTF-8 byte-order mark and writes a banner naming the tool's and the system's versions.
//
// Written for one thread; there is no lock. Writing never reports: a line that cannot be
// formatted or written is lost.
//
// A line: ":MM:SS.mmm: [I] text" (minute, second, milliseconds left-aligned in three columns,
// the level's tag); an hour header: "YYYY-MM-DD HH:00:00 +HMM" (the UTC offset's signed hours
// and its minutes).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

struct kvlog {
  int64_t hourKey;     // hour, day, month and UTC offset of the last header; -1 before the first line
  int fd;
  int level;           // lines of a level above it are dropped
  int flags;           // bit 0: write the banner when opened
  std::string path;
  std::string banner;
};

// Rotates the older generations, opens (or creates, mode 0644) the log and writes the banner.
// The log is the file named by the last component of `path` in the open folder `folder` (O_PATH
// will do), and so are its generations: the rotation and the open act on names in that folder
// only, whatever `path`'s folder names by then. `path` is how the sink and the messages name the
// log. A new open sink (level 4, flags 7), or null with errno set after printing
// "Can't open log <path>: <reason>" (both escaped) on standard output; the caller reports its own
// error.
// Run by root for another user (a real user that is not root), the file is given to that user.
// No link in the folder is followed: a generation that is a link is moved or removed itself, and
// a link or anything but a regular file in the log's own place is refused (ELOOP, EINVAL).
kvlog* kvlog_open(int folder, const std::string& path);

// Writes one line of `level` (levels above the sink's are dropped; level -1, written as
// static_cast<unsigned>(-1), always passes and has no tag). An empty text writes nothing.
void kvlog_write(kvlog* log, unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Moves generation n of the log (named as kvlog_open names it) to n + 1 within `folder`, and the
// lower ones up after it; generation 4 and above are deleted. n = -1 names the log itself.
// Failures only print, on standard error, with the generations' names taken from `path`.
void kvlog_rotate(int folder, const std::string& path, int n);

// "logs/prepare2.log" for ("logs/prepare.log", 2): the stem followed by n, then the extension;
// the path itself for a negative n.
std::string kvlog_numbered_path(const std::string& path, int n);

// Closes the file and frees the sink; null is allowed.
void kvlog_close(kvlog* log);

// The banner line from the tool's bundle values (each empty when the Info.plist has no string
// for it) and the system's version and build.
std::string kvlog_banner(const std::string& short_version, const std::string& version,
                         const std::string& build_identifier, const std::string& system_version,
                         const std::string& system_build);

// Tests replace the clock of kvlog_write (null restores gettimeofday); the tool never does.
void kvlog_set_clock_for_testing(timeval (*now)());
