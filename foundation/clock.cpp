#include "foundation/clock.h"

#include "foundation/log.h"
#include "platform/clock.h"

// A nanosecond until KVClockInit has asked: the tick of the monotonic clock behind the stand-in.
double KVClockSecondsPerTick = 1e-9;

void KVClockInit() {
  platform::Timebase timebase;
  int status = platform::timebase_info(&timebase);
  if (status != 0 || timebase.denominator == 0) {
    KV::log::write(7, "%s: mach_timebase_info failed: %d", "KVClockInit", status);
    return;
  }
  KVClockSecondsPerTick = static_cast<double>(timebase.numerator) / timebase.denominator * 1e-9;
}

namespace {
const bool clock_initialised = (KVClockInit(), true);
}  // namespace
