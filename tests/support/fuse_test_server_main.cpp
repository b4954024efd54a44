// fuse-test-server [OPTION...] MOUNT-POINT SOURCE: mounts a folder at MOUNT-POINT through the
// kernel's FUSE device, with SOURCE as its mounted-from text, made by root, says "mounted" on
// standard output and serves it until the connection ends; then it says "connection ended" (the
// volume was unmounted, or its connection aborted). Its figures are fixed: 1000 blocks of 4096
// bytes, 500 free, 400 available, 100 file nodes of which 50 are free.
//
// Without --file the folder is empty and read-only, named as the tool's guestmount names an HFS+
// volume it serves (subtype "hfsplus"). With --file it is read-write, of subtype
// "quillmore-test" (no volume of a device, so that nothing takes it for one), and holds the file
// "disk": a loop device over it is a drive whose reads and writes all reach the server, which
// keeps what the options say.
//
// It speaks the kernel's protocol itself (linux/fuse.h), so that tests need no FUSE library. A
// test that stops the process (SIGSTOP) has a server that hangs: every call on the volume waits.
//
// Options of the file "disk", opened for direct I/O so that no read or write stops at the
// kernel's cache:
//   --file=BACKING        its bytes are kept in the file BACKING (not empty), whose size is what
//                         the drive really keeps; from the moment the server gets SIGUSR1 every
//                         write fails with EIO, as a drive's that has gone bad
//   --claims=BYTES        the size it claims (default: what it keeps); a write past what it keeps
//                         is dropped, and a read there gives zeros
//   --wraps               a write past what it keeps lands at its offset modulo that size instead,
//                         and a read there reads from that place
//   --drop-writes=OFFSET:COUNT  drops the first COUNT writes that cover byte OFFSET
//   --hold=read|write:OFFSET  holds the first read (or write) that covers byte OFFSET, answering
//                         nothing, and says "held read|write OFFSET LENGTH"; SIGUSR2 lets it go
//                         (also when it comes first)
//   --log=PATH            a line for each write: "write OFFSET LENGTH", "landed OFFSET LENGTH at
//                         PLACE" (a wrapped piece), "dropped OFFSET LENGTH"
// Other options:
//   --unanswered-reads    the folder holds a file "unanswered" of 4096 bytes, opened for direct
//                         I/O, whose reads the server takes and never answers; it says
//                         "unanswered read by PID" (the reader). The reader waits for ever: once
//                         killed it stays in the kernel (state D) until the connection ends.
//   --stop-at-request-of PROGRAM[:ARGUMENT]
//                         at the first request of a process named PROGRAM (its /proc comm), whose
//                         command line has ARGUMENT when one is given, the server says "stopped at
//                         a request of PROGRAM[:ARGUMENT] PID" and stops itself (SIGSTOP) without
//                         answering it: the server hangs just when that program looks at the
//                         volume.
//   --stop-at-folder-open the same at the first request to open a folder, whoever makes it: the
//                         server says "stopped at a folder open by PID" and hangs just when a
//                         listing of the volume begins. The request was taken: its caller waits
//                         in the kernel until the connection ends, whatever signal it gets.
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fuse_fd = -1;

// The write size the server takes, and what the read buffer must hold besides a request.
constexpr uint32_t max_write = 128 * 1024;

constexpr uint64_t disk_node = FUSE_ROOT_ID + 1;
constexpr uint64_t unanswered_node = FUSE_ROOT_ID + 2;

void say(const std::string& notice) {
  std::printf("%s\n", notice.c_str());
  std::fflush(stdout);
}

void reply(uint64_t unique, int error, const void* payload = nullptr, size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
  // A request that was interrupted meanwhile is answered into nothing (ENOENT): no matter.
  [[maybe_unused]] ssize_t written = writev(fuse_fd, parts, size != 0 ? 2 : 1);
}

// --file and its options.
namespace disk {

int backing = -1;
uint64_t kept = 0;
uint64_t claims = 0;
bool wraps = false;
uint64_t drop_at = 0, drops_left = 0;
bool hold_read = false;
uint64_t hold_at = UINT64_MAX;
int log = -1;
volatile sig_atomic_t writes_fail = 0;

void note(const char* format, unsigned long long a, unsigned long long b, unsigned long long c = 0) {
  if (log < 0) return;
  char line[128];
  const int n = std::snprintf(line, sizeof line, format, a, b, c);
  [[maybe_unused]] ssize_t written = write(log, line, static_cast<size_t>(n));
}

// Where byte `at` of the file lives in the backing file, and how many bytes from there on do;
// false for a byte past what the drive keeps, which is dropped.
bool place(uint64_t at, uint64_t& where, uint64_t& run) {
  run = kept - at % kept;
  if (at >= kept && !wraps) return false;
  where = at % kept;
  return true;
}

// The first read or write of its kind that covers the held byte waits for the test's word.
void hold_if_asked(bool reading, uint64_t offset, uint64_t size) {
  if (reading != hold_read || hold_at < offset || hold_at >= offset + size) return;
  hold_at = UINT64_MAX;
  say(std::string("held ") + (reading ? "read " : "write ") + std::to_string(offset) + " " + std::to_string(size));
  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR2);
  while (sigwaitinfo(&release, nullptr) < 0 && errno == EINTR) {
  }
}

void serve_read(const fuse_in_header& in, const fuse_read_in& asked) {
  hold_if_asked(true, asked.offset, asked.size);
  const uint64_t size = asked.offset >= claims ? 0 : std::min<uint64_t>(asked.size, claims - asked.offset);
  std::vector<char> data(size, 0);
  for (uint64_t done = 0; done < size;) {
    uint64_t where = 0, run = 0;
    const bool placed = place(asked.offset + done, where, run);
    run = std::min(run, size - done);
    if (placed && pread(backing, data.data() + done, run, static_cast<off_t>(where)) != static_cast<ssize_t>(run))
      return reply(in.unique, EIO);
    done += run;
  }
  reply(in.unique, 0, data.data(), data.size());
}

void serve_write(const fuse_in_header& in, const fuse_write_in& asked, const char* data) {
  hold_if_asked(false, asked.offset, asked.size);
  if (writes_fail) return reply(in.unique, EIO);
  note("write %llu %llu\n", asked.offset, asked.size);
  fuse_write_out out{};
  out.size = asked.size;
  if (drops_left > 0 && drop_at >= asked.offset && drop_at < asked.offset + asked.size) {
    --drops_left;
    note("dropped %llu %llu\n", asked.offset, asked.size);
    return reply(in.unique, 0, &out, sizeof out);
  }
  for (uint64_t done = 0; done < asked.size;) {
    uint64_t where = 0, run = 0;
    const bool placed = place(asked.offset + done, where, run);
    run = std::min<uint64_t>(run, asked.size - done);
    if (!placed) {
      note("dropped %llu %llu\n", asked.offset + done, run);
    } else {
      if (where != asked.offset + done) note("landed %llu %llu at %llu\n", asked.offset + done, run, where);
      if (pwrite(backing, data + done, run, static_cast<off_t>(where)) != static_cast<ssize_t>(run))
        return reply(in.unique, EIO);
    }
    done += run;
  }
  reply(in.unique, 0, &out, sizeof out);
}

void fail_writes_from_now(int) { writes_fail = 1; }

}  // namespace disk

// --unanswered-reads
bool unanswered_reads = false;

// --stop-at-request-of
const char* stop_for = nullptr;
// --stop-at-folder-open
bool stop_at_folder_open = false;

bool made_by(uint32_t pid, const char* wanted) {
  const std::string asked = wanted;
  const size_t colon = asked.find(':');
  const std::string program = asked.substr(0, colon);
  const std::string proc = "/proc/" + std::to_string(pid);
  FILE* file = std::fopen((proc + "/comm").c_str(), "re");
  if (file == nullptr) return false;
  char comm[64] = "";
  const bool read = std::fgets(comm, sizeof comm, file) != nullptr;
  std::fclose(file);
  comm[std::strcspn(comm, "\n")] = '\0';
  if (!read || program != comm) return false;
  if (colon == std::string::npos) return true;
  // The arguments, each ended by a NUL.
  file = std::fopen((proc + "/cmdline").c_str(), "re");
  if (file == nullptr) return false;
  std::string arguments;
  for (int c; (c = std::fgetc(file)) != EOF;) arguments.push_back(static_cast<char>(c));
  std::fclose(file);
  return arguments.find(std::string(1, '\0') + asked.substr(colon + 1) + std::string(1, '\0')) != std::string::npos;
}

// The folder's files.
struct Entry {
  uint64_t node;
  const char* name;
};
std::vector<Entry> entries;

bool is_file(uint64_t node) {
  return std::any_of(entries.begin(), entries.end(), [node](const Entry& e) { return e.node == node; });
}

// Valid for no time, as every entry's: every question reaches the server.
fuse_attr attributes(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.blksize = 4096;
  if (!is_file(node)) {
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    return attr;
  }
  attr.nlink = 1;
  attr.mode = S_IFREG | (node == disk_node ? 0644 : 0444);
  attr.size = node == disk_node ? disk::claims : 4096;
  attr.blocks = (attr.size + 511) / 512;  // as stat's, in 512-byte units
  return attr;
}

void reply_attributes(uint64_t unique, uint64_t node) {
  fuse_attr_out out{};
  out.attr = attributes(node);
  reply(unique, 0, &out, sizeof out);
}

void reply_lookup(uint64_t unique, uint64_t parent, const char* name) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [name](const Entry& e) { return std::strcmp(e.name, name) == 0; });
  if (parent != FUSE_ROOT_ID || found == entries.end()) return reply(unique, ENOENT);
  fuse_entry_out out{};
  out.nodeid = found->node;
  out.generation = 1;
  out.attr = attributes(found->node);
  reply(unique, 0, &out, sizeof out);
}

// The root folder's entries from `offset` on, as much as fits `size`.
void reply_listing(uint64_t unique, uint64_t offset, uint32_t size) {
  std::vector<Entry> listed = {{FUSE_ROOT_ID, "."}, {FUSE_ROOT_ID, ".."}};
  listed.insert(listed.end(), entries.begin(), entries.end());
  std::vector<char> out;
  for (uint64_t i = offset; i < listed.size(); ++i) {
    const size_t length = std::strlen(listed[i].name);
    const size_t record = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
    if (out.size() + record > size) break;
    const uint32_t type = (is_file(listed[i].node) ? S_IFREG : S_IFDIR) >> 12;
    std::vector<char> bytes(record, 0);
    fuse_dirent d{listed[i].node, i + 1, static_cast<uint32_t>(length), type};
    std::memcpy(bytes.data(), &d, FUSE_NAME_OFFSET);
    std::memcpy(bytes.data() + FUSE_NAME_OFFSET, listed[i].name, length);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  reply(unique, 0, out.data(), out.size());
}

void serve(const fuse_in_header& in, const char* body) {
  switch (in.opcode) {
    case FUSE_INIT: {
      const auto* asked = reinterpret_cast<const fuse_init_in*>(body);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<uint32_t>(asked->minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = asked->max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = max_write;
      out.time_gran = 1;
      return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.blocks = 1000;
      out.st.bfree = 500;
      out.st.bavail = 400;
      out.st.files = 100;
      out.st.ffree = 50;
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.namelen = 255;
      return reply(in.unique, 0, &out, sizeof out);
    }
    // The file's size is fixed: a change of it is answered with what it is.
    case FUSE_GETATTR:
    case FUSE_SETATTR:
      return reply_attributes(in.unique, in.nodeid);
    case FUSE_LOOKUP:
      return reply_lookup(in.unique, in.nodeid, body);
    case FUSE_OPENDIR:
    case FUSE_OPEN: {
      if (in.opcode == FUSE_OPEN && !is_file(in.nodeid)) return reply(in.unique, EISDIR);
      fuse_open_out out{};
      out.fh = in.nodeid;
      // No page cache: every read and write of a file comes here.
      if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
      return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READDIR: {
      const auto* asked = reinterpret_cast<const fuse_read_in*>(body);
      return reply_listing(in.unique, asked->offset, asked->size);
    }
    case FUSE_READ:
      if (in.nodeid == unanswered_node) return say("unanswered read by " + std::to_string(in.pid));
      if (in.nodeid != disk_node) return reply(in.unique, ENOSYS);
      return disk::serve_read(in, *reinterpret_cast<const fuse_read_in*>(body));
    case FUSE_WRITE:
      if (in.nodeid != disk_node) return reply(in.unique, ENOSYS);
      return disk::serve_write(in, *reinterpret_cast<const fuse_write_in*>(body), body + sizeof(fuse_write_in));
    case FUSE_FSYNC:
      if (in.nodeid != disk_node) return reply(in.unique, ENOSYS);
      return reply(in.unique, fdatasync(disk::backing) == 0 ? 0 : errno);
    case FUSE_RELEASEDIR:
    case FUSE_RELEASE:
    case FUSE_ACCESS:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
      return reply(in.unique, 0);
    case FUSE_GETXATTR:
    case FUSE_LISTXATTR:
      return reply(in.unique, ENODATA);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // never answered
    default:
      return reply(in.unique, ENOSYS);
  }
}

// The text of `argument` after `name`, when it starts with it.
bool value_of(const char* argument, const char* name, std::string& value) {
  if (std::strncmp(argument, name, std::strlen(name)) != 0) return false;
  value = argument + std::strlen(name);
  return true;
}

// Takes the options before the mount point; false at one it does not know.
bool take_options(int argc, char** argv, int& first) {
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const char* option = argv[first];
    std::string value;
    if (value_of(option, "--file=", value)) {
      disk::backing = open(value.c_str(), O_RDWR | O_CLOEXEC);
      struct stat st {};
      if (disk::backing < 0 || fstat(disk::backing, &st) != 0) {
        std::perror(value.c_str());
        return false;
      }
      disk::kept = static_cast<uint64_t>(st.st_size);
      if (disk::claims == 0) disk::claims = disk::kept;
    } else if (value_of(option, "--claims=", value)) {
      disk::claims = std::strtoull(value.c_str(), nullptr, 10);
    } else if (std::strcmp(option, "--wraps") == 0) {
      disk::wraps = true;
    } else if (value_of(option, "--drop-writes=", value)) {
      if (std::sscanf(value.c_str(), "%" SCNu64 ":%" SCNu64, &disk::drop_at, &disk::drops_left) != 2) return false;
    } else if (value_of(option, "--hold=", value)) {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) return false;
      disk::hold_read = value.substr(0, colon) == "read";
      disk::hold_at = std::strtoull(value.c_str() + colon + 1, nullptr, 10);
    } else if (value_of(option, "--log=", value)) {
      disk::log = open(value.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else if (std::strcmp(option, "--unanswered-reads") == 0) {
      unanswered_reads = true;
    } else if (std::strcmp(option, "--stop-at-folder-open") == 0) {
      stop_at_folder_open = true;
    } else if (std::strcmp(option, "--stop-at-request-of") == 0 && first + 1 < argc) {
      stop_for = argv[++first];
    } else {
      return false;
    }
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: fuse-test-server [--file=BACKING [--claims=BYTES] [--wraps] [--drop-writes=OFFSET:COUNT]\n"
               "                         [--hold=read|write:OFFSET] [--log=PATH]] [--unanswered-reads]\n"
               "                         [--stop-at-request-of PROGRAM[:ARGUMENT]] MOUNT-POINT SOURCE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (!take_options(argc, argv, first) || argc - first != 2) return usage();
  const bool serves_disk = disk::backing >= 0;
  if (serves_disk && disk::kept == 0) return usage();
  if (serves_disk) {
    entries.push_back({disk_node, "disk"});
    struct sigaction switch_on {};
    switch_on.sa_handler = disk::fail_writes_from_now;
    sigaction(SIGUSR1, &switch_on, nullptr);
    // Kept for the hold's sigwaitinfo, also when it comes before the hold.
    sigset_t release;
    sigemptyset(&release);
    sigaddset(&release, SIGUSR2);
    sigprocmask(SIG_BLOCK, &release, nullptr);
  }
  if (unanswered_reads) entries.push_back({unanswered_node, "unanswered"});
  const char* mount_point = argv[first];
  const char* source = argv[first + 1];
  fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    std::perror("/dev/fuse");
    return 1;
  }
  const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  const int mounted = serves_disk
                          ? mount(source, mount_point, "fuse.quillmore-test", MS_NOSUID | MS_NODEV, options.c_str())
                          : mount(source, mount_point, "fuse.hfsplus", MS_NOSUID | MS_NODEV | MS_RDONLY, options.c_str());
  if (mounted != 0) {
    std::perror("mount");
    return 1;
  }
  say("mounted");
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + max_write);
  for (;;) {
    const ssize_t n = read(fuse_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n < 0 && errno == ENODEV) {  // unmounted, or the connection was aborted
      say("connection ended");
      return 0;
    }
    if (n < 0) return 1;
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    // Stops without answering the request just taken.
    std::string stop_notice;
    if (stop_for != nullptr && made_by(in.pid, stop_for)) {
      stop_notice = std::string("stopped at a request of ") + stop_for + " " + std::to_string(in.pid);
    } else if (stop_at_folder_open && in.opcode == FUSE_OPENDIR) {
      stop_notice = "stopped at a folder open by " + std::to_string(in.pid);
    }
    if (!stop_notice.empty()) {
      say(stop_notice);
      raise(SIGSTOP);
      continue;
    }
    serve(in, buffer.data() + sizeof in);
  }
}
