#include "platform/dispatch/memory_pressure.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"

namespace platform::dispatch {
namespace {

// The threads of this process, as /proc lists them.
size_t thread_count() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST(MemoryPressureTest, TheManualSourceDeliversOnlyAfterResume) {
  ManualMemoryPressureSource source;
  std::vector<unsigned> seen;
  source.post(memory_pressure_warning);  // nobody listens yet
  source.resume([&](unsigned level) { seen.push_back(level); });
  source.post(memory_pressure_critical);
  source.post(memory_pressure_normal);
  EXPECT_EQ(seen, (std::vector<unsigned>{memory_pressure_critical, memory_pressure_normal}));
}

// Whether the kernel takes a pressure trigger from this process, asked directly: kernels before
// 6.5 take them from privileged processes only (later ones from anybody, for windows of whole
// multiples of 2 s), and a kernel without pressure accounting has no file to write them to.
bool kernel_takes_triggers() {
  const int fd = open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const char trigger[] = "some 150000 2000000";
  const bool taken = write(fd, trigger, sizeof trigger) > 0;
  close(fd);
  return taken;
}

TEST(MemoryPressureTest, TheSystemSourceExistsWhereTheKernelOffersTriggers) {
  const bool offered = kernel_takes_triggers();
  // A sanitizer starts a thread of its own with the first thread of the process: it is there
  // before the count.
  std::thread([] {}).join();
  const int descriptors = qmtest::open_descriptor_count();
  const size_t threads = thread_count();
  std::unique_ptr<MemoryPressureSource> source = create_system_memory_pressure_source();
  if (!offered) {
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(qmtest::open_descriptor_count(), descriptors);
    return;
  }
  ASSERT_NE(source, nullptr) << "the kernel takes triggers from this process";
  EXPECT_EQ(thread_count(), threads) << "nothing runs before resume";
  source->resume([](unsigned) {});
  EXPECT_EQ(thread_count(), threads + 1) << "the watcher";
  // Stopped again without an event: the watcher is joined and its triggers closed.
  source.reset();
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(qmtest::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace platform::dispatch
