#include "platform/dispatch/memory_pressure.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

namespace platform::dispatch {
namespace {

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
  std::unique_ptr<MemoryPressureSource> source = create_system_memory_pressure_source();
  if (!have_pressure_file) {
    EXPECT_EQ(source, nullptr);
    return;
  }
  if (!source) GTEST_SKIP() << "the kernel refuses pressure triggers to this process";
  // Started and stopped again without an event: the watcher ends with its source.
  source->resume([](unsigned) {});
  source.reset();
}

}  // namespace
}  // namespace platform::dispatch
