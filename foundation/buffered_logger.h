// The buffered record logger: the media framework's diagnostics as compact binary records
// (log_record.h) instead of text lines. Writers on any thread take a short spin lock to reserve
// room in the active one of two buffers, then fill their record without any lock; a flush (by
// the flusher thread of log_flusher.h, or at process exit) writes whole buffers to the stream,
// one write per buffer, so that writers never wait for the disk.
//
// One process-wide holder keeps the installed logger. Nothing in the tool installs one: every
// call site finds the holder empty and returns at once, and the flusher thread never starts.
// Tests install one (tests/support/record_capture.h) to see the records.
//
// A record that finds no room (both buffers in use) is dropped; records of levels 0 and 1 first
// retry nine times, 100 microseconds apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/log_record.h"
#include "foundation/spin_flag.h"

namespace KV::log {

// Storage for records back to back, in the order of their reservation.
struct record_buffer {
  explicit record_buffer(size_t capacity);
  ~record_buffer();
  record_buffer(const record_buffer&) = delete;
  record_buffer& operator=(const record_buffer&) = delete;

  size_t used() const { return static_cast<size_t>(cursor - start); }
  bool empty() const { return cursor == start; }
  // Empty and without writers: the only state in which it may change roles.
  bool idle() const { return empty() && outstanding.load(std::memory_order_acquire) == 0; }

  uint8_t* storage;  // malloc'd, capacity bytes
  uint8_t* start;    // first byte of storage
  uint8_t* cursor;   // end of the reserved records
  // Records reserved and not yet completely written; the flusher adds its own mark while it
  // waits for them.
  std::atomic<uint64_t> outstanding{0};
};

struct buffered_logger_settings {
  size_t capacity = 256 * 1024;    // bytes of each of the three buffers
  size_t high_water = 192 * 1024;  // fill level of the active buffer from which the flusher is woken
  uint8_t threshold = 7;           // highest level recorded
  // When the last flush happened, for the rotation of a buffer that has waited more than 30 s;
  // nothing means the logger's creation.
  std::optional<std::chrono::steady_clock::time_point> last_flush;
  // Seams for tests: who is woken when the inactive buffer wants writing (null: the process's
  // flusher thread) and how a retry waits (null: sleeping).
  void (*wake)() = nullptr;
  void (*pause)(std::chrono::microseconds) = nullptr;
};

class buffered_logger {
 public:
  // Records go to `stream`, which the logger owns; the settings are fixed for its life.
  explicit buffered_logger(std::unique_ptr<std::iostream> stream, const buffered_logger_settings& settings = {});
  ~buffered_logger();
  buffered_logger(const buffered_logger&) = delete;
  buffered_logger& operator=(const buffered_logger&) = delete;

  // Writes one record, or nothing when the level is above the threshold or no room is left.
  // Raises std::invalid_argument "arg count does not match format specifier count" when the
  // format's directives and the arguments differ in number (nothing is reserved then).
  template <typename... Args>
  void log(int16_t facility, int16_t event, uint8_t level, const char* format, const Args&... args) {
    if (level > threshold_) return;
    const int64_t time = system_time_microseconds();
    const format_scan scan = scan_format(format);
    if (scan.specifiers != sizeof...(Args)) {
      throw std::invalid_argument("arg count does not match format specifier count");
    }
    // Each argument's text (an object's description above all) is taken once, so the record is
    // written with exactly the sizes it was reserved with.
    record_item items[sizeof...(Args) + 1] = {make_record_item(args)..., record_item()};
    write_record(record_fields{time, facility, event, level}, format, scan.length, items, sizeof...(Args));
  }

  struct reservation {
    uint8_t* record = nullptr;
    std::atomic<uint64_t>* outstanding = nullptr;  // decrease it once the record is written
  };
  // Room for a record of `size` bytes; {null, null} when there is none. `attempt` 1 to 9 retries
  // after 100 microseconds up to the tenth try; 0 never retries.
  reservation reserve(uint16_t size, uint32_t attempt);

  // Writes the inactive buffer to the stream, and with `all` also the buffer that was active when
  // the flush began; then flushes the stream. One flush at a time; a stream in a failed state is
  // left alone (the records wait). Never raises.
  void flush(bool all);

  // Flushes every buffer and hands the stream to `reader` while no other flush can write to it.
  void flush_and_read(const std::function<void(std::iostream&)>& reader);

  uint8_t threshold() const { return threshold_; }

 private:
  static int64_t system_time_microseconds();
  void write_record(const record_fields& fields, const char* format, size_t format_length, record_item* items,
                    size_t count);
  void wake_flusher() const;
  void pause(std::chrono::microseconds duration) const;
  void lock_flush();
  void unlock_flush();
  // flush() under the flush lock: false when the stream is not in a good state.
  void flush_buffers(bool all);
  // Writes one buffer out through the scratch buffer; false when it wrote nothing.
  bool flush_buffer(record_buffer& buffer, std::unique_lock<spin_flag>& reserve_lock);
  // False when reserves were still outstanding after about 10 ms.
  bool wait_for_reserves(record_buffer& buffer, std::unique_lock<spin_flag>& reserve_lock);
  void swap_with_scratch(record_buffer& buffer);
  record_buffer& other_than(record_buffer* buffer) { return buffer == &buffer_a_ ? buffer_b_ : buffer_a_; }

  std::unique_ptr<std::iostream> stream_;
  spin_flag reserve_lock_;
  record_buffer buffer_a_;
  record_buffer buffer_b_;
  record_buffer scratch_;
  record_buffer* active_;
  const uint64_t capacity_;
  const uint64_t high_water_;
  int64_t last_flush_;  // steady clock, nanoseconds
  std::atomic<uint32_t> flush_lock_{0};
  const uint8_t threshold_;
  void (*const wake_)();
  void (*const pause_)(std::chrono::microseconds);
};

// The process-wide slot of the installed logger, made on first use. At process exit every
// buffer is flushed first, then the slot is emptied.
class buffered_logger_holder {
 public:
  static buffered_logger_holder& instance();

  // The installed logger without taking a reference; null when there is none.
  buffered_logger* get() {
    std::lock_guard guard(lock_);
    return logger_.get();
  }
  // The installed logger with a reference held by the caller.
  std::shared_ptr<buffered_logger> copy() {
    std::lock_guard guard(lock_);
    return logger_;
  }
  // Installs `logger` (null: none) and returns the one installed before.
  std::shared_ptr<buffered_logger> exchange(std::shared_ptr<buffered_logger> logger) {
    std::lock_guard guard(lock_);
    logger_.swap(logger);
    return logger;
  }

 private:
  buffered_logger_holder() = default;
  spin_flag lock_;
  std::shared_ptr<buffered_logger> logger_;
};

// The installed logger, or null. Call sites write only through a non-null one, and the logger
// must outlive every record that may still be written through the pointer.
inline buffered_logger* current_buffered_logger() { return buffered_logger_holder::instance().get(); }

// Installs `logger` (null: none) and returns the previous one.
std::shared_ptr<buffered_logger> install_buffered_logger(std::shared_ptr<buffered_logger> logger);

// Flushes the installed logger, if any (see buffered_logger::flush).
void flush_buffered_logger(bool all);
// Flushes every buffer of the installed logger; runs at process exit.
void flush_at_exit();

// A record through the installed logger; nothing at all when none is installed.
template <typename... Args>
void log_record(int16_t facility, int16_t event, uint8_t level, const char* format, const Args&... args) {
  if (buffered_logger* logger = current_buffered_logger()) logger->log(facility, event, level, format, args...);
}

}  // namespace KV::log
