#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/io_priority.h"
#include "platform/runtime/thread.h"

#include <pthread.h>

namespace platform {
namespace {

// Each case runs on a thread of its own, so the test's own thread keeps its name and priority.
TEST(ThreadSettings, NamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    std::string name;
    std::string kept;
  } cases[] = {
      {"kv.log.flusher", "kv.log.flusher"},
      {"kv.dm.diskeventmonitor", "kv.dm.diskevent"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread([&] {
      runtime::set_current_thread_name(c.name);
      char kernel_name[16] = {};
      EXPECT_EQ(pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name), 0);
      seen = kernel_name;
    }).join();
    EXPECT_EQ(seen, c.kept) << c.name;
  }
}

TEST(ThreadSettings, ThrottledThreadIsInTheIdleIoClass) {
  int before = -1, after = -1;
  std::thread([&] {
    before = thread_io_priority_class();
    EXPECT_EQ(set_thread_io_throttled(), 0);
    after = thread_io_priority_class();
  }).join();
  EXPECT_NE(before, 3);
  EXPECT_EQ(after, 3);
  EXPECT_NE(thread_io_priority_class(), 3) << "only the thread that asked";
}

}  // namespace
}  // namespace platform
