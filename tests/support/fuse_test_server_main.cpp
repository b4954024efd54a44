// fuse-test-server [OPTION...] MOUNT-POINT SOURCE: mounts an empty read-only folder at
// MOUNT-POINT through the kernel's FUSE device, named as the tool's guestmount names an HFS+
// volume it serves (SOURCE as the mounted-from text, subtype "hfsplus", made by root), says
// "mounted" on standard output and serves it until the connection ends. Its figures are fixed:
// 1000 blocks of 4096 bytes, 500 free, 400 available, 100 file nodes of which 50 are free.
//
// fuse-test-server [OPTION...] --file BACKING MOUNT-POINT: serves instead a folder that holds one
// file, "disk", whose bytes are BACKING's: a loop device over it is a drive whose writes the test
// controls. The file is opened for direct I/O, so that every read and write reaches the server
// rather than the kernel's cache; from the moment the server gets SIGUSR1 every write fails with
// EIO, as a drive's that has gone bad.
//
// It speaks the kernel's protocol itself (linux/fuse.h), so that tests need no FUSE library. A
// test that stops the process (SIGSTOP) has a server that hangs: every call on the volume waits.
//
// Options:
//   --unanswered-reads  the folder holds a file "unanswered" of 4096 bytes, opened for direct I/O
//                       so that every read of it reaches the server, which takes the read and
//                       never answers it, and says "unanswered read by PID" (the reader). The
//                       reader waits for ever: once killed it stays in the kernel (state D)
//                       until the connection ends.
//   --stop-at-request-of PROGRAM[:ARGUMENT]
//                       at the first request of a process named PROGRAM (its /proc comm), whose
//                       command line has ARGUMENT when one is given, the server says "stopped at
//                       a request of PROGRAM[:ARGUMENT] PID" and stops itself
//                       (SIGSTOP) without answering it: the server hangs just when that program
//                       looks at the volume.
//   --stop-at-folder-open
//                       the same at the first request to open a folder, whoever makes it: the
//                       server says "stopped at a folder open by PID" and hangs just when a
//                       listing of the volume begins. The request was taken: its caller waits
//                       in the kernel until the connection ends, whatever signal it gets.
//
// It says "connection ended" when the volume has been unmounted (or its connection aborted).
//
// Options of a drive: a loop device over its file is a drive that keeps what the options say.
//   --drive=BACKING       the folder, mounted read-write (subtype "testdrive"), holds the file
//                         "drive", opened for direct I/O so that every read and write of it
//                         reaches the server; its bytes are kept in the file BACKING, whose size
//                         is the drive's real size
//   --drive-claims=BYTES  the size the file claims (default: the real size)
//   --drive-wraps         a write past the real size lands at its offset modulo the real size,
//                         and a read there reads from that place
//   --drive-drops         a write past the real size is dropped, and a read there gives zeros
//   --drive-drop-writes=OFFSET:COUNT  drops the first COUNT writes that cover byte OFFSET
//   --drive-hold=read|write:OFFSET:FIFO  holds the first read (or write) that covers byte OFFSET,
//                         answering nothing, until a byte comes through the FIFO FIFO
//   --drive-log=PATH      a line for each write and each hold: "write OFFSET LENGTH", "landed
//                         OFFSET LENGTH at PLACE" (a wrapped piece), "dropped OFFSET LENGTH", "held
//                         read|write OFFSET LENGTH"
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fuse_fd = -1;
// The served file's backing (the file mode), else -1.
int backing_fd = -1;
constexpr uint64_t file_id = 2;
constexpr const char* file_name = "disk";
volatile sig_atomic_t writes_fail = 0;

// The write size the file mode takes, and what the read buffer must hold besides a request.
constexpr uint32_t max_write = 128 * 1024;

void reply(uint64_t unique, int error, const void* payload = nullptr, size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
  // A request that was interrupted meanwhile is answered into nothing (ENOENT): no matter.
  [[maybe_unused]] ssize_t written = writev(fuse_fd, parts, size != 0 ? 2 : 1);
}

fuse_attr root_attributes() {
  fuse_attr attr{};
  attr.ino = FUSE_ROOT_ID;
  attr.mode = S_IFDIR | 0755;
  attr.nlink = 2;
  attr.blksize = 4096;
  return attr;
}

// A regular file's attributes; `blocks` counts 512-byte units, as stat's do.
fuse_attr regular_file_attributes(uint64_t node, uint32_t permissions, uint64_t size, uint64_t blocks) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = S_IFREG | permissions;
  attr.nlink = 1;
  attr.size = size;
  attr.blocks = blocks;
  attr.blksize = 4096;
  return attr;
}

// --unanswered-reads
bool unanswered_reads = false;
constexpr uint64_t unanswered_node = file_id + 1;

fuse_attr unanswered_attributes() { return regular_file_attributes(unanswered_node, 0444, 4096, 8); }

// The requests about the file "unanswered"; false for any other.
bool serve_unanswered_file(const fuse_in_header& in, const char* body) {
  if (in.opcode == FUSE_LOOKUP && in.nodeid == FUSE_ROOT_ID && std::strcmp(body, "unanswered") == 0) {
    fuse_entry_out out{};  // valid for no time, as the root's attributes
    out.nodeid = unanswered_node;
    out.generation = 1;
    out.attr = unanswered_attributes();
    reply(in.unique, 0, &out, sizeof out);
    return true;
  }
  if (in.nodeid != unanswered_node) return false;
  switch (in.opcode) {
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = unanswered_attributes();
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.fh = unanswered_node;
      out.open_flags = FOPEN_DIRECT_IO;  // no page cache: the read itself comes here
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_READ:
      std::printf("unanswered read by %u\n", in.pid);
      std::fflush(stdout);
      return true;
    case FUSE_RELEASE:
      reply(in.unique, 0);
      return true;
    default:
      return false;
  }
}

fuse_attr file_attributes() {
  struct stat st {};
  fstat(backing_fd, &st);
  return regular_file_attributes(file_id, 0644, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks));
}

void reply_attributes(uint64_t unique, uint64_t node) {
  fuse_attr_out out{};  // valid for no time: every question reaches the server
  out.attr = node == file_id && backing_fd >= 0 ? file_attributes() : root_attributes();
  reply(unique, 0, &out, sizeof out);
}

// The root folder's entries from `offset` on, as much as fits `size`.
void reply_listing(uint64_t unique, uint64_t offset, uint32_t size) {
  struct entry {
    uint64_t ino;
    const char* name;
    uint32_t type;
  };
  std::vector<entry> entries = {{FUSE_ROOT_ID, ".", S_IFDIR >> 12}, {FUSE_ROOT_ID, "..", S_IFDIR >> 12}};
  if (backing_fd >= 0) entries.push_back({file_id, file_name, S_IFREG >> 12});
  std::vector<char> out;
  for (uint64_t i = offset; i < entries.size(); ++i) {
    const size_t length = std::strlen(entries[i].name);
    const size_t record = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
    if (out.size() + record > size) break;
    std::vector<char> bytes(record, 0);
    fuse_dirent d{entries[i].ino, i + 1, static_cast<uint32_t>(length), entries[i].type};
    std::memcpy(bytes.data(), &d, FUSE_NAME_OFFSET);
    std::memcpy(bytes.data() + FUSE_NAME_OFFSET, entries[i].name, length);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  reply(unique, 0, out.data(), out.size());
}

void serve_read(const fuse_in_header& in, const fuse_read_in& asked) {
  std::vector<char> data(asked.size);
  const ssize_t n = pread(backing_fd, data.data(), data.size(), static_cast<off_t>(asked.offset));
  if (n < 0) return reply(in.unique, errno);
  reply(in.unique, 0, data.data(), static_cast<size_t>(n));
}

void serve_write(const fuse_in_header& in, const fuse_write_in& asked, const char* data) {
  if (writes_fail) return reply(in.unique, EIO);
  const ssize_t n = pwrite(backing_fd, data, asked.size, static_cast<off_t>(asked.offset));
  if (n < 0) return reply(in.unique, errno);
  fuse_write_out out{};
  out.size = static_cast<uint32_t>(n);
  reply(in.unique, 0, &out, sizeof out);
}

// --stop-at-request-of
const char* stop_for = nullptr;
// --stop-at-folder-open
bool stop_at_folder_open = false;

// Says `notice` and stops, leaving the request just taken unanswered.
void stop_unanswered(const std::string& notice) {
  std::printf("%s\n", notice.c_str());
  std::fflush(stdout);
  raise(SIGSTOP);
}

bool made_by(uint32_t pid, const char* wanted) {
  const std::string spec = wanted;
  const size_t colon = spec.find(':');
  const std::string program = spec.substr(0, colon);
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
  return arguments.find(std::string(1, '\0') + spec.substr(colon + 1) + std::string(1, '\0')) != std::string::npos;
}

// --drive and its options: a drive that keeps less than it claims.
namespace drive {

constexpr uint64_t node = FUSE_ROOT_ID + 3;
constexpr uint32_t kMaxWrite = 128 * 1024;

bool on = false;
int backing = -1;
uint64_t real = 0;
uint64_t claims = 0;
enum class Past { nothing, wraps, drops } past = Past::nothing;
uint64_t drop_at = 0, drops_left = 0;
bool hold_read = false;
uint64_t hold_at = UINT64_MAX;
std::string hold_fifo;
int log = -1;

void note(const char* format, unsigned long long a, unsigned long long b, unsigned long long c = 0) {
  if (log < 0) return;
  char line[128];
  const int n = std::snprintf(line, sizeof line, format, a, b, c);
  [[maybe_unused]] ssize_t written = write(log, line, static_cast<size_t>(n));
}

// Takes an option of the drive; false for any other.
bool take_option(const char* option) {
  const std::string text = option;
  const auto value = [&text](const char* name) { return text.substr(std::strlen(name)); };
  if (text.rfind("--drive=", 0) == 0) {
    on = true;
    backing = open(value("--drive=").c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (backing >= 0 && fstat(backing, &st) == 0) real = claims = static_cast<uint64_t>(st.st_size);
  } else if (text.rfind("--drive-claims=", 0) == 0) {
    claims = std::strtoull(value("--drive-claims=").c_str(), nullptr, 10);
  } else if (text == "--drive-wraps") {
    past = Past::wraps;
  } else if (text == "--drive-drops") {
    past = Past::drops;
  } else if (text.rfind("--drive-drop-writes=", 0) == 0) {
    std::sscanf(value("--drive-drop-writes=").c_str(), "%llu:%llu", reinterpret_cast<unsigned long long*>(&drop_at),
                reinterpret_cast<unsigned long long*>(&drops_left));
  } else if (text.rfind("--drive-hold=", 0) == 0) {
    const std::string spec = value("--drive-hold=");
    const size_t first = spec.find(':'), second = spec.find(':', first + 1);
    hold_read = spec.substr(0, first) == "read";
    hold_at = std::strtoull(spec.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
    hold_fifo = spec.substr(second + 1);
  } else if (text.rfind("--drive-log=", 0) == 0) {
    log = open(value("--drive-log=").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } else {
    return false;
  }
  return true;
}

fuse_attr attributes() { return regular_file_attributes(node, 0644, claims, claims / 512); }

// Where byte `at` of the drive lives in the backing file, and how many bytes from there on do;
// nothing for a byte past the real size that is dropped.
bool place(uint64_t at, uint64_t& where, uint64_t& run) {
  run = real - at % real;
  if (at < real || past == Past::wraps) {
    where = at % real;
    return true;
  }
  return false;
}

// The first read or write of its kind that covers the held byte waits for the test's word.
void hold_if_asked(bool reading, uint64_t offset, uint64_t size) {
  if (reading != hold_read || hold_at < offset || hold_at >= offset + size) return;
  hold_at = UINT64_MAX;
  note(reading ? "held read %llu %llu\n" : "held write %llu %llu\n", offset, size);
  const int fifo = open(hold_fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char word;
  if (fifo >= 0) {
    [[maybe_unused]] ssize_t got = read(fifo, &word, 1);
    close(fifo);
  }
}

void serve_read(const fuse_in_header& in, const fuse_read_in& asked) {
  hold_if_asked(true, asked.offset, asked.size);
  const uint64_t size = asked.offset >= claims ? 0 : std::min<uint64_t>(asked.size, claims - asked.offset);
  std::vector<char> data(size, 0);
  for (uint64_t done = 0; done < size;) {
    uint64_t where = 0, run = 0;
    const bool kept = place(asked.offset + done, where, run);
    run = std::min(run, size - done);
    if (kept && pread(backing, data.data() + done, run, static_cast<off_t>(where)) != static_cast<ssize_t>(run)) {
      reply(in.unique, EIO);
      return;
    }
    done += run;
  }
  reply(in.unique, 0, data.data(), data.size());
}

void serve_write(const fuse_in_header& in, const fuse_write_in& asked, const char* data) {
  hold_if_asked(false, asked.offset, asked.size);
  note("write %llu %llu\n", asked.offset, asked.size);
  fuse_write_out out{};
  out.size = asked.size;
  if (drops_left > 0 && drop_at >= asked.offset && drop_at < asked.offset + asked.size) {
    --drops_left;
    note("dropped %llu %llu\n", asked.offset, asked.size);
    reply(in.unique, 0, &out, sizeof out);
    return;
  }
  for (uint64_t done = 0; done < asked.size;) {
    uint64_t where = 0, run = 0;
    const bool kept = place(asked.offset + done, where, run);
    run = std::min<uint64_t>(run, asked.size - done);
    if (!kept) {
      note("dropped %llu %llu\n", asked.offset + done, run);
    } else {
      if (where != asked.offset + done) note("landed %llu %llu at %llu\n", asked.offset + done, run, where);
      if (pwrite(backing, data + done, run, static_cast<off_t>(where)) != static_cast<ssize_t>(run)) {
        reply(in.unique, EIO);
        return;
      }
    }
    done += run;
  }
  reply(in.unique, 0, &out, sizeof out);
}

// The requests about the file "drive"; false for any other.
bool serve(const fuse_in_header& in, const char* body) {
  if (in.opcode == FUSE_LOOKUP && in.nodeid == FUSE_ROOT_ID && std::strcmp(body, "drive") == 0) {
    fuse_entry_out out{};  // valid for no time, as the root's attributes
    out.nodeid = node;
    out.generation = 1;
    out.attr = attributes();
    reply(in.unique, 0, &out, sizeof out);
    return true;
  }
  if (in.nodeid != node) return false;
  switch (in.opcode) {
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
      fuse_attr_out out{};
      out.attr = attributes();
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.fh = node;
      out.open_flags = FOPEN_DIRECT_IO;  // no page cache: every read and write comes here
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_READ:
      serve_read(in, *reinterpret_cast<const fuse_read_in*>(body));
      return true;
    case FUSE_WRITE:
      serve_write(in, *reinterpret_cast<const fuse_write_in*>(body), body + sizeof(fuse_write_in));
      return true;
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_RELEASE:
      reply(in.unique, 0);
      return true;
    default:
      return false;
  }
}

}  // namespace drive

void serve(const fuse_in_header& in, const char* body) {
  const bool file_mode = backing_fd >= 0;
  switch (in.opcode) {
    case FUSE_INIT: {
      const auto* asked = reinterpret_cast<const fuse_init_in*>(body);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<uint32_t>(asked->minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = asked->max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = file_mode || drive::on ? max_write : 4096;
      out.time_gran = 1;
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_GETATTR:
      reply_attributes(in.unique, in.nodeid);
      return;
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
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_LOOKUP: {
      if (!file_mode || in.nodeid != FUSE_ROOT_ID || std::strcmp(body, file_name) != 0) return reply(in.unique, ENOENT);
      fuse_entry_out out{};
      out.nodeid = file_id;
      out.attr = file_attributes();
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_OPENDIR:
    case FUSE_OPEN: {
      if (in.opcode == FUSE_OPEN && !(file_mode && in.nodeid == file_id)) return reply(in.unique, EISDIR);
      fuse_open_out out{};
      out.fh = 1;
      if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READDIR: {
      const auto* asked = reinterpret_cast<const fuse_read_in*>(body);
      if (!file_mode) return reply(in.unique, 0);  // an empty folder
      reply_listing(in.unique, asked->offset, asked->size);
      return;
    }
    case FUSE_READ:
      if (!file_mode) return reply(in.unique, ENOSYS);
      serve_read(in, *reinterpret_cast<const fuse_read_in*>(body));
      return;
    case FUSE_WRITE:
      if (!file_mode) return reply(in.unique, ENOSYS);
      serve_write(in, *reinterpret_cast<const fuse_write_in*>(body), body + sizeof(fuse_write_in));
      return;
    case FUSE_FSYNC:
      if (!file_mode) return reply(in.unique, ENOSYS);
      reply(in.unique, fdatasync(backing_fd) == 0 ? 0 : errno);
      return;
    case FUSE_RELEASEDIR:
    case FUSE_RELEASE:
    case FUSE_ACCESS:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
      reply(in.unique, 0);
      return;
    case FUSE_GETXATTR:
    case FUSE_LISTXATTR:
      reply(in.unique, ENODATA);
      return;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // never answered
    default:
      reply(in.unique, ENOSYS);
  }
}

void fail_writes_from_now(int) { writes_fail = 1; }

int usage() {
  std::fprintf(stderr, "usage: fuse-test-server [OPTION...] MOUNT-POINT SOURCE\n"
               "       fuse-test-server [OPTION...] --file BACKING MOUNT-POINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--unanswered-reads") == 0) {
      unanswered_reads = true;
    } else if (std::strcmp(argv[first], "--stop-at-folder-open") == 0) {
      stop_at_folder_open = true;
    } else if (std::strcmp(argv[first], "--stop-at-request-of") == 0 && first + 1 < argc) {
      stop_for = argv[++first];
    } else if (!drive::take_option(argv[first])) {
      break;
    }
  }
  const int rest = argc - first;
  const bool file_mode = rest == 3 && std::strcmp(argv[first], "--file") == 0;
  if ((!file_mode && (rest != 2 || std::strncmp(argv[first], "--", 2) == 0)) || (drive::on && drive::real == 0))
    return usage();
  const char* mount_point = file_mode ? argv[first + 2] : argv[first];
  const char* source = argv[first + 1];
  if (file_mode) {
    backing_fd = open(source, O_RDWR | O_CLOEXEC);
    if (backing_fd < 0) {
      std::perror(source);
      return 1;
    }
    struct sigaction switch_on {};
    switch_on.sa_handler = fail_writes_from_now;
    sigaction(SIGUSR1, &switch_on, nullptr);
  }
  fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    std::perror("/dev/fuse");
    return 1;
  }
  const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  // The served file is no volume of a device: it is named so that nothing takes it for one.
  const int mounted =
      file_mode  ? mount("fuse-test-file", mount_point, "fuse.quillmore-test", MS_NOSUID | MS_NODEV, options.c_str())
      : drive::on ? mount(source, mount_point, "fuse.testdrive", MS_NOSUID | MS_NODEV, options.c_str())
                  : mount(source, mount_point, "fuse.hfsplus", MS_NOSUID | MS_NODEV | MS_RDONLY, options.c_str());
  if (mounted != 0) {
    std::perror("mount");
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + max_write);
  for (;;) {
    const ssize_t n = read(fuse_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n < 0 && errno == ENODEV) {  // unmounted, or the connection was aborted
      std::printf("connection ended\n");
      std::fflush(stdout);
      return 0;
    }
    if (n < 0) return 1;
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    if (stop_for != nullptr && made_by(in.pid, stop_for)) {
      stop_unanswered("stopped at a request of " + std::string(stop_for) + " " + std::to_string(in.pid));
      continue;
    }
    if (stop_at_folder_open && in.opcode == FUSE_OPENDIR) {
      stop_unanswered("stopped at a folder open by " + std::to_string(in.pid));
      continue;
    }
    if (unanswered_reads && serve_unanswered_file(in, buffer.data() + sizeof in)) continue;
    if (drive::on && drive::serve(in, buffer.data() + sizeof in)) continue;
    serve(in, buffer.data() + sizeof in);
  }
}
