#include "foundation/kvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/escaped_text.h"
#include "foundation/format.h"
#include "foundation/path_string.h"
#include "foundation/stdout_writer.h"
#include "platform/bundle.h"
#include "platform/cancellation.h"
#include "platform/system_version.h"

namespace {

using korvane::path_style;
namespace ps = korvane::path_string;

constexpr unsigned untagged_level = static_cast<unsigned>(-1);

timeval (*clock_for_testing)() = nullptr;

timeval now() {
  if (clock_for_testing != nullptr) return clock_for_testing();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

const char* level_tag(unsigned level) {
  static const char* const tags[17] = {"[C]", "[E]", "[W]", "[I]", "[U]", "", "", "", "",
                                       "",    "[V]", "",    "",    "",    "",  "[D]", "[T]"};
  if (level == untagged_level) return "";
  return level > 16 ? "[T]" : tags[level];
}

// The hour of the local time together with what can change it without the clock passing an
// hour: the day, the month and the UTC offset (the year is not part of it). Never -1.
int64_t hour_key(const tm& local) {
  int64_t offset_minutes = local.tm_gmtoff / 60;
  return ((offset_minutes * 16 + local.tm_mon) * 32 + local.tm_mday) * 32 + local.tm_hour;
}

// A line under construction in a buffer of fixed size; each piece is cut to the room left.
class LineBuffer {
 public:
  explicit LineBuffer(size_t capacity) : capacity_(capacity) { text_.reserve(capacity); }
  void add(const char* piece, size_t length) {
    size_t room = capacity_ - text_.size();
    text_.append(piece, length < room ? length : room);
  }
  void add(const std::string& piece) { add(piece.data(), piece.size()); }
  const std::string& text() const { return text_; }

 private:
  size_t capacity_;
  std::string text_;
};

void write_all_once(int fd, const std::string& bytes) {
  // One write, repeated only when interrupted (and not while the run is being canceled): the log
  // is a local file, where a short write means the disk is full and the rest of the line is lost
  // anyway.
  while (write(fd, bytes.data(), bytes.size()) < 0 && platform::cancellation::retry_after_interrupt(errno)) {
  }
}

// Run by root on behalf of another user (a set-user-ID start), the log belongs to that user.
void give_to_real_user(int fd) {
  if (geteuid() != 0 || getuid() == 0) return;
  if (fchown(fd, getuid(), getgid()) != 0) KV::write_stdout_line("kvlog_open: Can't chown file");
}

// Opens the log `name` in `folder` for writing; *created tells whether this call made the file.
// The folder lies on a volume that its user controls, so the name must not lead root elsewhere: a
// symbolic link is not followed and only a regular file is taken.
int open_log_file(int folder, const std::string& name, bool* created) {
  *created = true;
  int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0 || errno != EEXIST) return fd;
  *created = false;
  // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the tool.
  fd = openat(folder, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string info_value(const char* key) { return platform::bundle::info_string(key).value_or(""); }

bool exists(int folder, const std::string& name) {
  struct stat st;
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder that holds the file `path`: "." for a bare name.
std::string folder_of(const std::string& path) {
  std::string folder = path;
  ps::remove_last_component(folder, path_style::posix);
  return folder.empty() ? "." : folder;
}

// The absolute form of the path, as the rotation's messages name the generations. Only the
// folder is resolved: the file's own name may be a link, which the rotation moves as it is.
std::string absolute_path(const std::string& path) {
  std::string absolute = ps::absolute(folder_of(path));
  ps::append(absolute, ps::last_component(path, path_style::posix), path_style::posix);
  return absolute;
}

// Generation n of the log: its name in the folder, and its path for messages.
struct Generation {
  std::string name;
  std::string shown;
};

Generation generation(const std::string& path, int n) {
  return {kvlog_numbered_path(ps::last_component(path, path_style::posix), n), kvlog_numbered_path(path, n)};
}

}  // namespace

std::string kvlog_numbered_path(const std::string& path, int n) {
  if (n < 0) return path;
  std::string numbered = path;
  ps::remove_last_component(numbered, path_style::posix);
  std::string name = ps::filename(path, false, path_style::posix) + std::to_string(n);
  std::string extension = ps::extension(path, path_style::posix);
  if (!extension.empty()) name += "." + extension;
  ps::append(numbered, name, path_style::posix);
  return numbered;
}

void kvlog_rotate(int folder, const std::string& path, int n) {
  const Generation current = generation(path, n);
  if (exists(folder, current.name)) {
    if (n > 3) {
      if (unlinkat(folder, current.name.c_str(), 0) != 0 &&
          (!platform::cancellation::retry_after_interrupt(errno) || unlinkat(folder, current.name.c_str(), 0) != 0))
        std::fprintf(stderr, "Can't unlink %s\n", current.shown.c_str());
      kvlog_rotate(folder, path, n - 1);
      return;
    }
    const Generation next = generation(path, n + 1);
    const auto move = [&] { return renameat(folder, current.name.c_str(), folder, next.name.c_str()); };
    if (move() != 0 && (!platform::cancellation::retry_after_interrupt(errno) || move() != 0))
      std::fprintf(stderr, "Can't rename %s to %s\n", current.shown.c_str(), next.shown.c_str());
  }
  if (n >= 0) kvlog_rotate(folder, path, n - 1);
}

std::string kvlog_banner(const std::string& short_version, const std::string& version,
                         const std::string& build_identifier, const std::string& system_version,
                         const std::string& system_build) {
  std::string application;
  if (!short_version.empty() && !version.empty())
    application = short_version + "/" + version;
  else
    application = short_version.empty() ? version : short_version;
  if (!application.empty() && !build_identifier.empty()) application += "/" + build_identifier;
  if (application.empty())
    return format_str("**** OS X Version %s (Build %s) (%s) ****", system_version.c_str(), system_build.c_str(),
                      "Intel 64-bit");
  return format_str("**** %s - OS X Version %s (Build %s) (%s) ****", application.c_str(), system_version.c_str(),
                    system_build.c_str(), "Intel 64-bit");
}

kvlog* kvlog_open(int folder, const std::string& path) {
  // Every step acts on names in the folder's descriptor: whatever its path names meanwhile (a
  // link put in its place), the rotation and the new file stay in that folder.
  kvlog_rotate(folder, absolute_path(path), 4);

  bool created = false;
  const int fd = open_log_file(folder, ps::last_component(path, path_style::posix), &created);
  if (fd < 0) {
    int err = errno;
    KV::write_stdout_line("Can't open log " + KV::escaped_text(path) + ": " + KV::escaped_text(std::strerror(err)));
    errno = err;
    return nullptr;
  }
  // The log goes through the page cache: Linux has no per-descriptor switch to bypass it short of
  // O_DIRECT with its alignment rules, and the log is small.
  give_to_real_user(fd);

  kvlog* log = new (std::nothrow) kvlog{-1, fd, 4, 7, path, std::string()};
  if (log == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  if (!created) {
    lseek(fd, 0, SEEK_END);
  } else {
    write_all_once(fd, korvane::byte_order_mark.str());
  }

  log->banner = kvlog_banner(info_value("CFBundleShortVersionString"), info_value("CFBundleVersion"),
                             info_value("KVBuildIdentifier"), platform::product_version(),
                             platform::build_version());
  if (log->flags & 1) kvlog_write(log, untagged_level, "%s", log->banner.c_str());
  return log;
}

void kvlog_write(kvlog* log, unsigned level, const char* format, ...) {
  if (log == nullptr) return;
  const timeval moment = now();
  if (level != untagged_level && static_cast<unsigned>(log->level) < level) return;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_str(format, args);
  va_end(args);
  if (text.empty()) return;

  try {
    LineBuffer line(text.size() + 70);
    tm local{};
    const time_t seconds = moment.tv_sec;
    localtime_r(&seconds, &local);
    const int64_t key = hour_key(local);
    if (key != log->hourKey) {
      log->hourKey = key;
      const long offset_minutes = local.tm_gmtoff / 60;
      line.add(format_str("%d-%02d-%02d %02d:00:00 %+02ld%02d\n", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, offset_minutes / 60, static_cast<int>(labs(offset_minutes % 60))));
    }
    line.add(format_str(":%02d:%02d.%-3ld: ", local.tm_min, local.tm_sec, static_cast<long>(moment.tv_usec / 1000)));
    const char* tag = level_tag(level);
    if (*tag != '\0') {
      line.add(tag, std::strlen(tag));
      line.add(" ", 1);
    }
    line.add(text);
    if (text.back() != '\n') line.add("\n", 1);
    write_all_once(log->fd, line.text());
  } catch (const std::bad_alloc&) {
    // The line is lost, as the log promises; the step goes on.
  }
}

void kvlog_close(kvlog* log) {
  if (log == nullptr) return;
  close(log->fd);
  delete log;
}

void kvlog_set_clock_for_testing(timeval (*clock)()) { clock_for_testing = clock; }
