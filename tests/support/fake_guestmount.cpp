/*
 * Writes a shell script that plays guestmount, with a body chosen by the kind of behaviour a test
 * wants, and runs quillmore against it. The script and the wrapper around the tool leave their
 * records as files in one folder: arguments, process ids, notices, mount tables. The accessors
 * read those files afresh at each call, so they are of use once a run has got far enough to write
 * them. Process ids pile up over runs, whereas the other records hold the latest run only.
 */
#include "tests/support/fake_guestmount.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/environment.h"
#include "tests/support/hfs_volume_sources.h"
#include "tests/support/loop_device.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// The arguments are guestmount's: "-a DEVICE", "--pid-file FILE", the mount point last.
const char kPrologue[] =
    "printf '%s\\n' \"$@\" > \"$dir/arguments\"\n"
    "echo \"LIBGUESTFS_BACKEND=$LIBGUESTFS_BACKEND LIBGUESTFS_BACKEND_SETTINGS=$LIBGUESTFS_BACKEND_SETTINGS\" "
    "> \"$dir/environment\"\n"
    "echo $$ >> \"$dir/server.pid\"\n"
    "while [ $# -gt 1 ]; do\n"
    "  case $1 in\n"
    "    -a) device=$2 ;;\n"
    "    --pid-file) pid_file=$2 ;;\n"
    "    --fd=*) ready_fd=${1#--fd=} ;;\n"
    "  esac\n"
    "  shift\n"
    "done\n"
    "mount_point=$1\n";
// A child in a session of its own, standing for the virtual machine.
const char kMachine[] =
    "setsid sleep 100000 </dev/null >/dev/null 2>&1 &\nmachine=$!\necho $machine >> \"$dir/machine.pid\"\n";
// The device, as a fresh volume, with the test's files.
const char kMount[] =
    "mkfs.ext4 -q -F -E nodiscard \"$device\" >/dev/null || exit 1\n"
    "mount -t ext4 \"$device\" \"$mount_point\" || exit 1\n"
    "[ -z \"$contents\" ] || cp -a \"$contents/.\" \"$mount_point/\" || exit 1\n";
const char kStall[] = "sleep 100000\n";
// The tests' FUSE server ($server, with its options in $server_options) serves the device's
// volume; the run ends once it is mounted, as guestmount's does.
const char kFuseServer[] =
    ": > \"$dir/notices\"\n"
    "\"$server\" $server_options \"$mount_point\" \"$device\" </dev/null >\"$dir/notices\" 2>&1 3>&- &\n"
    "echo $! >> \"$dir/machine.pid\"\n"
    "tries=0\n"
    "until grep -qx mounted \"$dir/notices\"; do\n"
    "  tries=$((tries + 1)); [ $tries -le 500 ] || exit 1\n"
    "  sleep 0.02\n"
    "done\n"
    // Ready, as guestmount says it through --fd.
    "[ -z \"$ready_fd\" ] || printf x >&$ready_fd\n";
// Up, it names itself in its process-id file, says so, and serves until its mount goes; then it
// stops its machine.
std::string serve_until_unmounted() {
  // The process-id file is written only after the mount and the copy have succeeded, so its
  // presence means that the volume is ready. The text stops short of an exit, which lets the
  // callers choose how the server ends after its unmount.
  return std::string(kMount) + kMachine + "echo $$ > \"$pid_file\"\n\"" + bin_dir() +
         "/wait-for-unmount\" \"$mount_point\" \"$ready_fd\" || exit 1\nkill $machine\n";
}
std::string body(FakeGuestmount::Kind kind) {
  using Kind = FakeGuestmount::Kind;
  switch (kind) {
    case Kind::comes_up:
      return serve_until_unmounted() + "exit 0\n";
    case Kind::never_comes_up:
      // Neither a mount nor a process-id file ever appears, though the machine runs.
      return std::string(kMachine) + kStall;
    case Kind::mounts_then_stalls:
      // The volume is mounted, but the process-id file that would announce it is never written.
      return std::string(kMount) + kMachine + kStall;
    case Kind::dies_while_starting:
      // The machine is left running when the script exits, so a test can see whether anything
      // cleans up after a failed start.
      return std::string(kMachine) + "echo 'appliance failed to start' >&2\nexit 1\n";
    case Kind::fails_at_end:
      return serve_until_unmounted() + "echo 'syncing' >&2\necho '" + FakeGuestmount::kEndFailure + "' >&2\nexit 1\n";
    case Kind::stops_at_diskutils_look:
      // Here $! is still the FUSE server, so the process-id file names that and not the script,
      // which exits at once.
      return "server_options='--stop-at-request-of diskutil:unmount'\n" + std::string(kFuseServer) +
             "echo $! > \"$pid_file\"\nexit 0\n";
    case Kind::outlives_its_unmount:
      // In the foreground, as guestmount under its keeper: it names itself the server, waits for
      // the volume's server to end with the unmount, and then for ever (on a FIFO that nobody
      // opens), its writes never finished.
      return "server_options=\n" + std::string(kFuseServer) +
             "echo $$ > \"$pid_file\"\nwait $!\n[ -p \"$dir/never\" ] || mkfifo \"$dir/never\"\nread never < \"$dir/never\"\nexit 0\n";
    case Kind::serves_empty_volume:
      // The script stays as the named server and passes on the FUSE server's own exit status.
      return "server_options=\n" + std::string(kFuseServer) + "echo $$ > \"$pid_file\"\nwait $!\nexit $?\n";
  }
  return "";
}

// Ids are appended, so the last one belongs to the latest run. Check for -1 before signalling:
// kill with -1 reaches every process the caller may signal.
pid_t last_pid(const std::string& path) {
  const std::vector<pid_t> pids = read_pids(path);
  return pids.empty() ? -1 : pids.back();
}

// A file that cannot be opened reads as empty text, so a record never written looks the same as an
// empty one.
std::string read_if_there(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

FakeGuestmount::FakeGuestmount(const std::string& dir, Kind kind, const std::string& contents) : dir_(dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + dir);
  // The variables come first because the prologue and the body use them. Both paths stand between
  // single quotes in the script, so neither may contain one. With empty contents the copy step is
  // skipped.
  write_file(program(), "#!/bin/sh\ndir='" + dir + "'\ncontents='" + contents + "'\nserver='" + bin_dir() +
                            "/fuse-test-server'\n" + kPrologue + body(kind));
  if (chmod(program().c_str(), 0755) != 0) throw std::runtime_error("cannot make " + program() + " executable");
}

std::string FakeGuestmount::program() const { return dir_ + "/guestmount"; }

std::string FakeGuestmount::arguments() const { return read_if_there(dir_ + "/arguments"); }

std::string FakeGuestmount::appliance_environment() const {
  std::string text = read_if_there(dir_ + "/environment");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The prologue adds one line per start, so two starts give 2, even if both failed later.
size_t FakeGuestmount::runs() const { return read_pids(dir_ + "/server.pid").size(); }

pid_t FakeGuestmount::server() const { return last_pid(dir_ + "/server.pid"); }

// For the kinds that use the FUSE server, this is that server's id, as it is recorded in the same
// file.
pid_t FakeGuestmount::machine() const { return last_pid(dir_ + "/machine.pid"); }

std::string FakeGuestmount::notices() const { return read_if_there(dir_ + "/notices"); }

std::string FakeGuestmount::media_listing() const { return dir_ + "/media-left"; }

// One name per line, dot files included, as listed after the tool ended and before /media was
// unmounted.
std::vector<std::string> FakeGuestmount::left_in_media() const {
  std::vector<std::string> names;
  std::istringstream lines(read_if_there(media_listing()));
  for (std::string name; std::getline(lines, name);) names.push_back(name);
  return names;
}

std::string FakeGuestmount::mounts_before_run() const { return read_if_there(dir_ + "/mounts-before"); }

std::string FakeGuestmount::mounts_after_run() const { return read_if_there(dir_ + "/mounts-after"); }

// Looks at the processes of all recorded runs, not just the latest, and gives text such as "server
// 120, machine 131"; empty means that none is running.
std::string FakeGuestmount::left_running() const {
  std::string left;
  for (const char* name : {"server", "machine"}) {
    for (pid_t pid : read_pids(dir_ + "/" + name + ".pid")) {
      if (process_running(pid)) left += (left.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(pid);
    }
  }
  return left;
}

void FakeGuestmount::end() const {
  for (const char* name : {"server", "machine"}) {
    for (pid_t pid : read_pids(dir_ + "/" + name + ".pid")) {
      if (process_running(pid)) kill(pid, SIGKILL);
    }
  }
}

// Finds out by mounting a fresh 8 MiB volume read-only. A failed mount gives false, while a
// failure to prepare the trial throws, so the two are not confused.
bool kernel_mounts_hfs_plus() {
  TempDir dir;
  format_or_throw({.target = dir.file("hfs.img"), .size = 8 << 20});
  LoopDevice loop(dir.file("hfs.img"));
  if (!loop.ok()) throw std::runtime_error("cannot attach " + dir.file("hfs.img"));
  const std::string folder = dir.file("mounted");
  if (mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + folder);
  const bool mounted = run({"mount", "-t", "hfsplus", "-o", "ro", loop.device(), folder}).status == 0;
  // The unmount has to come before the return, where the loop device and then the folder with its
  // image are destroyed.
  if (mounted) run({"umount", folder});
  return mounted;
}

CommandResult run_quillmore_with_guestmount(const FakeGuestmount& fake, const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment) {
  // The shell gets the fake's program as $0, the listing file as $1 and the record folder as $2;
  // after the shift, "$@" is quillmore with its arguments. Status 125 marks a mount that failed
  // before the tool ran. The tool's status is saved at once, since the next command would
  // overwrite $?, and is returned at the end.
  const std::string script = "left=$1; tables=$2; shift 2\n"
                             "mount --bind \"$0\" " + std::string(kGuestmountPath) + " || exit 125\n"
                             "mount -t tmpfs -o size=1m quillmore-test-media /media || exit 125\n" +
                             kCoverRecordFolder +
                             "cat /proc/self/mountinfo > \"$tables/mounts-before\"\n"
                             "\"$@\"; status=$?\n"
                             "cat /proc/self/mountinfo > \"$tables/mounts-after\"\n"
                             "ls -A /media > \"$left\"\n"
                             // A volume that the tool left mounted goes here, and its server with it.
                             "umount -R /media\n"
                             "exit $status\n";
  // The private mount namespace keeps the fake over guestmount's path and the empty /media out of
  // sight of the rest of the system, and they vanish with its last process.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                   fake.program(), fake.media_listing(), fake.dir_, bin_dir() + "/quillmore"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandOptions options;
  options.env = environment;
  return run(argv, options);
}

}  // namespace qmtest
