// Reads of a mounted volume that may never answer. A FUSE server that stopped serving leaves every
// call on its volume (statvfs, stat, open) waiting for ever, and no signal ends the wait. Such a
// call runs here on a thread of its own ("kv.volume.read"), which nothing ever joins, and its
// caller waits for it only so long: a volume that does not answer within the bound counts as not
// answering, and the caller goes on with what it knew.
//
// At most one read of a volume (by its mount point) runs at a time. A caller who finds one
// running waits for that one, within the bound counted from that read's start, and then starts
// its own; a read that outlived its bound makes the volume not answering for every caller at once
// until it returns. When a read that a caller gave up on returns, the policy hears that the
// volume answers again; when it has not returned after the stall limit, the policy hears that it
// stalled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace platform::sys {

struct VolumeReadPolicy {
  // How long a read may take before its volume counts as not answering.
  Clock::duration bound = std::chrono::seconds(3);
  // Runs on the read's own thread when a read that a caller gave up on has returned: the volume
  // answers again, and what it would have told may be read now.
  std::function<void(const std::string& mount_point)> answered_again;
  // How long a read may go unanswered before `stalled` runs for it, once, on a global queue.
  Clock::duration stall_limit = std::chrono::seconds(60);
  std::function<void(const std::string& mount_point)> stalled;
};

// The policy of the reads from now on; the default one until it is set.
void set_volume_read_policy(VolumeReadPolicy policy);

namespace detail {
// Runs `read` as the file comment says; true when it returned in time.
bool run_volume_read(const std::string& mount_point, std::function<void()> read);
}  // namespace detail

// Runs `read` (which touches the volume mounted at `mount_point`) on a thread of its own and
// answers what it returned; nothing when the volume did not answer in time. `read` may still run
// after this returns, or start later: it must own everything it uses (capture by value).
template <class Read>
std::optional<std::invoke_result_t<Read&>> read_volume(const std::string& mount_point, Read read) {
  using Answer = std::invoke_result_t<Read&>;
  auto answer = std::make_shared<std::optional<Answer>>();
  if (!detail::run_volume_read(mount_point, [answer, read = std::move(read)]() mutable { *answer = read(); }))
    return std::nullopt;
  return std::move(*answer);
}

}  // namespace platform::sys
