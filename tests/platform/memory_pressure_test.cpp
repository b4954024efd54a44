#include "platform/dispatch/memory_pressure.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"
#include "tests/support/environment.h"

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

TEST(MemoryPressureTest, TheSystemSourceExistsWhereTheKernelOffersTriggers) {
  struct stat status {};
  bool have_pressure_file = stat("/proc/pressure/memory", &status) == 0;
  const int descriptors = qmtest::open_descriptor_count();
  const size_t threads = thread_count();
  std::unique_ptr<MemoryPressureSource> source = create_system_memory_pressure_source();
  if (!have_pressure_file) {
    EXPECT_EQ(source, nullptr);
    return;
  }
  // Kernels before 6.5 take triggers from privileged processes only.
  QM_REQUIRE(source != nullptr, "memory pressure triggers that the kernel accepts from this process");
  EXPECT_EQ(thread_count(), threads) << "nothing runs before resume";
  source->resume([](unsigned) {});
  EXPECT_EQ(thread_count(), threads + 1) << "the watcher";
  // Stopped again without an event: the watcher is joined and its triggers closed.
  source.reset();
  EXPECT_EQ(qmtest::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace platform::dispatch
