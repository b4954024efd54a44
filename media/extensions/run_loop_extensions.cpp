#include "media/extensions/run_loop_extensions.h"

namespace KV {

platform::runtime::RunResult wait_for_event_with_timeout(platform::runtime::RunLoop& loop, double seconds) {
  // Longer than any real wait is a wait without end, rather than a deadline that overflows; no
  // time at all (or no number) is one look.
  if (seconds >= 1e9) return loop.run_once(platform::no_deadline);
  return loop.run_once(platform::deadline_after(platform::from_seconds(seconds > 0 ? seconds : 0.0)));
}

}  // namespace KV
