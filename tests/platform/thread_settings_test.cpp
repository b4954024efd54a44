#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/io_priority.h"
#include "platform/thread_name.h"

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
      EXPECT_EQ(set_current_thread_name(c.name), 0);
      seen = current_thread_name();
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
