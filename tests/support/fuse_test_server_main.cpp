// fuse-test-server [OPTION...] MOUNT-POINT SOURCE: mounts an empty read-only folder at
// MOUNT-POINT through the kernel's FUSE device, named as the tool's guestmount names an HFS+
// volume it serves (SOURCE as the mounted-from text, subtype "hfsplus", made by root), says
// "mounted" on standard output and serves it until the connection ends. Its figures are fixed:
// 1000 blocks of 4096 bytes, 500 free, 400 available, 100 file nodes of which 50 are free.
//
// It speaks the kernel's protocol itself (linux/fuse.h), so that tests need no FUSE library. A
// test that stops the process (SIGSTOP) has a server that hangs: every call on the volume waits.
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
#include <sys/mount.h>
#include <sys/stat.h>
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

void reply(uint64_t unique, int error, const void* payload = nullptr, size_t size = 0) {
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(sizeof header + size);
  header.error = -error;
  header.unique = unique;
  std::vector<char> message(sizeof header + size);
  std::memcpy(message.data(), &header, sizeof header);
  if (size != 0) std::memcpy(message.data() + sizeof header, payload, size);
  // A request that was interrupted meanwhile is answered into nothing (ENOENT): no matter.
  [[maybe_unused]] ssize_t written = write(fuse_fd, message.data(), message.size());
}

fuse_attr root_attributes() {
  fuse_attr attr{};
  attr.ino = FUSE_ROOT_ID;
  attr.mode = S_IFDIR | 0755;
  attr.nlink = 2;
  attr.blksize = 4096;
  return attr;
}


// --drive and its options: a drive that keeps less than it claims.
namespace drive {

constexpr uint64_t node = FUSE_ROOT_ID + 2;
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

fuse_attr attributes() {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = S_IFREG | 0644;
  attr.nlink = 1;
  attr.size = claims;
  attr.blocks = claims / 512;
  attr.blksize = 4096;
  return attr;
}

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
  switch (in.opcode) {
    case FUSE_INIT: {
      const auto* asked = reinterpret_cast<const fuse_init_in*>(body);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<uint32_t>(asked->minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = asked->max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = drive::on ? drive::kMaxWrite : 4096;
      out.time_gran = 1;
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};  // valid for no time: every question reaches the server
      out.attr = root_attributes();
      reply(in.unique, 0, &out, sizeof out);
      return;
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
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      out.fh = 1;
      reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READDIR:  // an empty folder
    case FUSE_RELEASEDIR:
    case FUSE_ACCESS:
    case FUSE_FLUSH:
    case FUSE_DESTROY:
      reply(in.unique, 0);
      return;
    case FUSE_LOOKUP:
      reply(in.unique, ENOENT);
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

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    if (!drive::take_option(argv[first])) first = argc;
  }
  if (argc - first != 2 || (drive::on && drive::real == 0)) {
    std::fprintf(stderr, "usage: fuse-test-server [OPTION...] MOUNT-POINT SOURCE\n");
    return 2;
  }
  const char* mount_point = argv[first];
  const char* source = argv[first + 1];
  fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    std::perror("/dev/fuse");
    return 1;
  }
  const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  const unsigned long flags = MS_NOSUID | MS_NODEV | (drive::on ? 0 : MS_RDONLY);
  if (mount(source, mount_point, drive::on ? "fuse.testdrive" : "fuse.hfsplus", flags, options.c_str()) != 0) {
    std::perror("mount");
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 128 * 1024);
  for (;;) {
    const ssize_t n = read(fuse_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (n < 0) return errno == ENODEV ? 0 : 1;  // ENODEV: unmounted, or the connection was aborted
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    if (drive::on && drive::serve(in, buffer.data() + sizeof in)) continue;
    serve(in, buffer.data() + sizeof in);
  }
}
