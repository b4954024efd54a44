// Stand-ins for guestmount that behave the ways a real one can, so that the mount's handling of
// each is seen without a virtual machine. Each one that starts at all starts a child standing for
// its virtual machine, in a session of its own (libguestfs may put its machine into a process
// group of its own), and writes its own process id and that child's into its folder, so that a
// test can tell whether either is left. Like guestmount run in the foreground (--no-fork), one
// that comes up says so on the descriptor that "--fd=N" names and serves until its mount goes,
// then stops its machine and ends.
//
// What a fake serves is the device itself, made a fresh ext4 volume (with the files of a folder
// the test gives) and mounted through the kernel: whoever looks finds the device's volume
// mounted, and a run of the whole tool writes to it as to the served volume. Whatever the device
// held is lost.
//
//   FakeGuestmount fake(dir.file("fake"), FakeGuestmount::Kind::never_comes_up);
//   places.guestmount = fake.program();
//   ... the mount fails ...
//   EXPECT_EQ(fake.left_running(), "");
//
// A test of the whole tool, which takes no such place from anyone, binds the fake over
// guestmount's fixed path in a mount namespace of its own (run_quillmore_with_guestmount), with a
// media folder of its own: the mount folders that the tool makes there ("/media/Ondavia") are
// the run's, whatever other programs of the machine mount meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// Where the volume operations run guestmount.
inline constexpr const char* kGuestmountPath = "/usr/bin/guestmount";

// Shell lines that cover the tool's record folder (platform/volumes/mount_record.h) with an empty
// tmpfs of a namespace's own: a volume that a run leaves mounted there goes with the namespace, and
// its record must not stay in the machine's folder. The folder is made first where it is missing,
// as the tool makes it.
inline constexpr const char* kCoverRecordFolder =
    "[ -d /run/quillmore ] || mkdir -m 0700 /run/quillmore || exit 125\n"
    "[ -d /run/quillmore/mounts ] || mkdir -m 0700 /run/quillmore/mounts || exit 125\n"
    "mount -t tmpfs -o size=1m,mode=0700 quillmore-test-records /run/quillmore/mounts || exit 125\n";
// A shell line that writes what is in that folder to the file "$records": each file's path and
// first line.
inline constexpr const char* kListRecords =
    "find /run/quillmore/mounts -type f | sort | while read -r f; do echo \"$f: $(head -n 1 \"$f\")\"; done "
    "> \"$records\"\n";

class FakeGuestmount {
 public:
  enum class Kind {
    comes_up,            // serves the device's volume; exits 0 at the end
    never_comes_up,      // starts its machine, then sleeps for ever
    mounts_then_stalls,  // mounts the volume, starts its machine, then sleeps for ever
    dies_while_starting, // starts its machine, says "appliance failed to start" and exits 1
    fails_at_end,        // comes up; at the end says kEndFailure and exits 1
    // These two serve the device's volume through the tests' FUSE server (fuse_test_mount.h: an
    // empty, read-only folder) as guestmount serves it; the FUSE server counts as the machine.
    // The first exits 0 once the volume is mounted, and its FUSE server stops (SIGSTOP) at the
    // first request of a diskutil unmount, unanswered.
    stops_at_diskutils_look,
    // The second stays in the foreground as the volume's server, as guestmount does under its
    // keeper, and never ends, not even after the unmount (one that never finishes writing).
    outlives_its_unmount,
    // Serves an empty read-only volume as guestmount serves one (fuse-test-server, with the
    // device as the mount's source), from a child that stands for its machine and ends with the
    // unmount, as a real server does; exits 0 once the volume is mounted.
    serves_empty_volume,
  };
  // The last words of a server that fails at its end.
  static constexpr const char* kEndFailure = "libguestfs: error: sync: the last writes did not reach the disk";

  // Writes the program into the folder `dir` (created). The volume it serves holds a copy of
  // the folder `contents` (none: empty).
  FakeGuestmount(const std::string& dir, Kind kind, const std::string& contents = "");

  // The program's path.
  std::string program() const;
  // Its arguments of the last run, one a line, and the libguestfs settings it was given
  // ("LIBGUESTFS_BACKEND=... LIBGUESTFS_BACKEND_SETTINGS=...").
  std::string arguments() const;
  std::string appliance_environment() const;
  // How often it was run.
  size_t runs() const;
  // The process ids of its last run (-1 when it wrote none).
  pid_t server() const;
  pid_t machine() const;
  // Names the processes of all its runs that are still running ("server 123, machine 124"):
  // empty when none is.
  std::string left_running() const;
  // Ends them (for the success case, where the server stays).
  void end() const;
  // What the FUSE server of the last run has said so far ("mounted", "stopped at a request of
  // diskutil PID", "connection ended"), one notice a line.
  std::string notices() const;
  // What the last run_quillmore_with_guestmount left in its media folder (names, in order).
  std::vector<std::string> left_in_media() const;
  // The mount table (mountinfo lines) of that run's namespace just before the tool started, and
  // once it had ended.
  std::string mounts_before_run() const;
  std::string mounts_after_run() const;

 private:
  friend CommandResult run_quillmore_with_guestmount(const FakeGuestmount&, const std::vector<std::string>&,
                                                     const std::vector<std::string>&);
  // Where that run lists what it left in its media folder.
  std::string media_listing() const;

  std::string dir_;
};

// Whether this machine's kernel mounts HFS+ itself (a module loads at the first mount): the tool
// then never starts guestmount. Needs root. Throws std::runtime_error when it cannot tell.
bool kernel_mounts_hfs_plus();

// What a run of the whole tool with a fake guestmount needs: unshare(1), guestmount's path to
// bind the fake over, and a kernel that sends HFS+ to the server.
#define QM_REQUIRE_FAKE_GUESTMOUNT()                                                              \
  do {                                                                                            \
    QM_REQUIRE_PROGRAM("unshare");                                                                \
    QM_REQUIRE_PROGRAM("mkfs.ext4");                                                              \
    QM_REQUIRE(::qmtest::path_exists(::qmtest::kGuestmountPath), ::qmtest::program_need("guestmount")); \
    QM_REQUIRE(!::qmtest::kernel_mounts_hfs_plus(),                                               \
               "a kernel without an HFS+ driver (the tool then starts no server)");               \
  } while (false)

// Runs the built tool with `arguments` in a private mount namespace in which `fake` is bound
// over guestmount's path (which must exist) and an empty file system over /media and over the
// tool's record folder (kCoverRecordFolder); the namespace,
// and whatever was mounted in it, goes with the tool (a fake still serving a volume ends), and
// what the tool left in /media is kept for fake.left_in_media(), the namespace's mount table before
// and after the tool for fake.mounts_before_run() and mounts_after_run(); `environment` adds
// NAME=value entries to the tool's. Needs root and unshare(1).
CommandResult run_quillmore_with_guestmount(const FakeGuestmount& fake, const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment = {});

}  // namespace qmtest
