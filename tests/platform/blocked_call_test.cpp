// Which mount a blocked thread waits on, read from its current system call: by a path, a folder
// descriptor and a name (absolute, for an open confined below the folder), or a descriptor of the
// file; and no mount for a thread that waits for nothing on a file system. Each thread is looked
// at once it sleeps in the call that blocks it.
#include "platform/sys/blocked_call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sys/confined_path.h"
#include "platform/sys/mount_table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_call.h"
#include "tests/support/wait_for.h"

namespace {

struct Mount {
  uint64_t id = 0;
  std::string point;
};

// The mount that holds `path`.
Mount mount_of(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return {};
  std::error_code ec;
  for (const platform::sys::mount_entry& entry : platform::sys::read_mount_table(ec)) {
    if (entry.id == info.stx_mnt_id) return {entry.id, entry.target};
  }
  return {};
}

TEST(BlockedCall, TheMountAThreadWaitsOnIsTheOneItsCallNames) {
  qmtest::TempDir dir;
  // In a folder named as /proc: a confined open's absolute path begins as the other mount's does.
  ASSERT_EQ(mkdir(dir.file("proc").c_str(), 0700), 0);
  const std::string fifo = dir.file("proc/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Mount here = mount_of(dir.path());
  ASSERT_NE(here.id, 0u);
  const Mount proc = mount_of("/proc/self");
  ASSERT_NE(proc.id, here.id);
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);

  std::atomic<bool> woken = false;
  struct Case {
    const char* name;
    std::function<void()> blocked;  // blocks until the FIFO gets a writer or a byte, or it is woken
    long call;                      // the system call it blocks in
    bool on_the_folders_mount;
  } cases[] = {
      {"an open by its path", [&] { close(open(fifo.c_str(), O_RDONLY | O_CLOEXEC)); }, SYS_openat, true},
      {"an open by a folder descriptor and a name",
       [&] { close(static_cast<int>(syscall(SYS_openat, folder, "proc/fifo", O_RDONLY | O_CLOEXEC))); }, SYS_openat,
       true},
      // As a volume's files are reached: the absolute path starts at the folder, not at "/".
      {"an open confined below a folder, by an absolute path",
       [&] { close(platform::sys::resolve(folder, "/proc/fifo", O_RDONLY)); }, SYS_openat2, true},
      {"a read of a descriptor",
       [&] {
         const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
         char byte;
         [[maybe_unused]] ssize_t n = read(fd, &byte, 1);
         close(fd);
       },
       SYS_read, true},
      {"a wait for another thread", [&] { woken.wait(false); }, SYS_futex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    woken = false;
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
      tid = gettid();
      c.blocked();
    });
    // Looked at once it sleeps in the call that blocks it (the read's open comes before it).
    const bool blocked = qmtest::wait_for([&] { return tid != 0 && qmtest::thread_waits_in(tid, {c.call}); });
    EXPECT_TRUE(blocked) << "the thread never blocked in its call";
    if (blocked) {
      EXPECT_EQ(platform::sys::thread_blocked_on_mount(tid, here.id, here.point), c.on_the_folders_mount);
      EXPECT_FALSE(platform::sys::thread_blocked_on_mount(tid, proc.id, proc.point));
    }
    // A writer for the opens, a byte for the read, a wake-up for the wait.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    [[maybe_unused]] ssize_t n = write(writer, "x", 1);
    woken = true;
    woken.notify_all();
    waiter.join();
    close(writer);
  }
  close(folder);
  EXPECT_FALSE(platform::sys::thread_blocked_on_mount(gettid(), here.id, here.point)) << "a running thread";
}

}  // namespace
