#include "platform/sys/volume_read.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/runtime/thread.h"

namespace platform::sys {
namespace {

// One read on its way. Its end is a token in `done` that every waiter takes and puts back.
struct Outstanding {
  std::string mount_point;
  Clock::time_point started;
  dispatch::Semaphore done{0};
  // Under the table's lock:
  bool returned = false;
  bool given_up = false;        // a caller went on without its answer
  bool stall_watched = false;   // the stall limit's check is on its way
};

struct Reads {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Outstanding>> running;  // by mount point
  VolumeReadPolicy policy;
};

// Never destroyed: reads that nothing joins may return while the process exits.
Reads& reads() {
  static Reads* table = new Reads;
  return *table;
}

// On the read's thread once it has returned: the volume is free for the next read.
void read_returned(const std::shared_ptr<Outstanding>& read) {
  Reads& table = reads();
  std::function<void(const std::string&)> answered_again;
  {
    std::lock_guard guard(table.lock);
    read->returned = true;
    auto found = table.running.find(read->mount_point);
    if (found != table.running.end() && found->second == read) table.running.erase(found);
    if (read->given_up) answered_again = table.policy.answered_again;
  }
  read->done.signal();
  if (answered_again) answered_again(read->mount_point);
}

// A caller goes on without the answer of `read`. False when it returned meanwhile after all.
bool give_up(const std::shared_ptr<Outstanding>& read) {
  Reads& table = reads();
  std::lock_guard guard(table.lock);
  if (read->returned) return false;
  read->given_up = true;
  if (read->stall_watched || !table.policy.stalled) return true;
  read->stall_watched = true;
  const Clock::duration left = std::max(Clock::duration::zero(), read->started + table.policy.stall_limit - Clock::now());
  dispatch::global_queue()->after(left, [read, stalled = table.policy.stalled] {
    bool still = false;
    {
      std::lock_guard guard(reads().lock);
      still = !read->returned;
    }
    if (still) stalled(read->mount_point);
  });
  return true;
}

// Waits for the end of `read` until `deadline`; true when it returned.
bool wait_for(const std::shared_ptr<Outstanding>& read, Clock::time_point deadline) {
  if (read->done.wait(deadline)) {
    read->done.signal();  // for whoever waits for it next
    return true;
  }
  return !give_up(read);
}

}  // namespace

void set_volume_read_policy(VolumeReadPolicy policy) {
  Reads& table = reads();
  std::lock_guard guard(table.lock);
  table.policy = std::move(policy);
}

namespace detail {

bool run_volume_read(const std::string& mount_point, std::function<void()> read) {
  Reads& table = reads();
  std::shared_ptr<Outstanding> mine;
  Clock::duration bound;
  {
    std::lock_guard guard(table.lock);
    bound = table.policy.bound;
  }
  const Clock::time_point deadline = deadline_after(bound);
  while (!mine) {
    std::shared_ptr<Outstanding> other;
    {
      std::lock_guard guard(table.lock);
      auto found = table.running.find(mount_point);
      if (found == table.running.end()) {
        mine = std::make_shared<Outstanding>();
        mine->mount_point = mount_point;
        mine->started = Clock::now();
        table.running.emplace(mount_point, mine);
        break;
      }
      other = found->second;
    }
    // Another read of the volume runs: its answer decides, within its own bound.
    if (!wait_for(other, std::min(deadline, other->started + bound))) return false;
  }
  const bool started = runtime::start_unjoined_thread("kv.volume.read", [mine, read = std::move(read)] {
    struct Returned {
      std::shared_ptr<Outstanding> read;
      ~Returned() { read_returned(read); }
    } returned{mine};
    read();
  });
  if (!started) {
    read_returned(mine);
    return false;
  }
  return wait_for(mine, deadline);
}

}  // namespace detail
}  // namespace platform::sys
