// Memory-pressure events: a source that tells a handler when the system's memory pressure
// changes between normal, warning and critical.
//
// The system source watches the kernel's pressure-stall information for memory
// (/proc/pressure/memory) with two triggers over 2-second windows: tasks stalled on memory for
// part of the window ("some") is the warning level, all non-idle tasks stalled at once ("full")
// the critical level. A whole window without a trigger is normal again. Kernels without
// pressure-stall information have no source.
#pragma once

#include <functional>
#include <memory>

namespace platform::dispatch {

// Pressure levels; a handler receives exactly one of them per event.
enum memory_pressure_level : unsigned {
  memory_pressure_normal = 1,
  memory_pressure_warning = 2,
  memory_pressure_critical = 4,
};

class MemoryPressureSource {
 public:
  using Handler = std::function<void(unsigned level)>;

  virtual ~MemoryPressureSource();
  // Starts delivering events to handler; called at most once. Events are delivered one at a
  // time, on a thread of the source's choosing.
  virtual void resume(Handler handler) = 0;
};

// The source backed by the kernel's pressure-stall triggers, watched by a thread of its own;
// null when the kernel offers none (no /proc/pressure/memory, or it refuses triggers).
std::unique_ptr<MemoryPressureSource> create_system_memory_pressure_source();

// A source driven by hand, for tests: post delivers on the caller's thread.
class ManualMemoryPressureSource final : public MemoryPressureSource {
 public:
  void resume(Handler handler) override { handler_ = std::move(handler); }
  // Calls the handler with the level; does nothing before resume.
  void post(unsigned level) const {
    if (handler_) handler_(level);
  }

 private:
  Handler handler_;
};

}  // namespace platform::dispatch
