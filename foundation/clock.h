// The process's tick clock: platform::absolute_time() counts ticks, KVClockSecondsPerTick says
// how long one lasts. Set by KVClockInit during static initialisation, before main runs.
#pragma once

// Seconds per tick of platform::absolute_time(); read-only once main has started.
extern double KVClockSecondsPerTick;

// Sets KVClockSecondsPerTick from the clock's timebase; a timebase that cannot be read is logged
// at level 7 and leaves the nanosecond tick in place.
void KVClockInit();
