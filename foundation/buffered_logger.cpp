#include "foundation/buffered_logger.h"

#include <cstdlib>
#include <iostream>
#include <new>
#include <thread>
#include <utility>

#include "foundation/log_flusher.h"

namespace KV::log {
namespace {

constexpr auto retry_pause = std::chrono::microseconds(100);
// A buffer that waited this long since the last flush is handed over even when it is not full.
constexpr int64_t rotation_age_ns = 30'000'000'000;
// Reserves still outstanding after this many pauses leave the buffer to the next flush.
constexpr int max_reserve_waits = 102;

int64_t steady_nanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t steady_now() { return steady_nanoseconds(std::chrono::steady_clock::now()); }

}  // namespace

record_buffer::record_buffer(size_t capacity) {
  storage = static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
  if (storage == nullptr) throw std::bad_alloc();
  start = storage;
  cursor = storage;
}

record_buffer::~record_buffer() { std::free(storage); }

buffered_logger::buffered_logger(std::unique_ptr<std::iostream> stream, const buffered_logger_settings& settings)
    : stream_(std::move(stream)),
      buffer_a_(settings.capacity),
      buffer_b_(settings.capacity),
      scratch_(settings.capacity),
      active_(&buffer_a_),
      capacity_(settings.capacity),
      high_water_(settings.high_water),
      last_flush_(steady_nanoseconds(settings.last_flush.value_or(std::chrono::steady_clock::now()))),
      threshold_(settings.threshold),
      wake_(settings.wake),
      pause_(settings.pause) {}

buffered_logger::~buffered_logger() = default;

int64_t buffered_logger::system_time_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void buffered_logger::write_record(const record_fields& fields, const char* format, size_t format_length,
                                   record_item* items, size_t count) {
  const size_t size = lay_out_record(format_length, items, count);
  if (size == 0) return;
  const uint32_t attempt = fields.level <= 1 ? 1 : 0;
  const reservation room = reserve(static_cast<uint16_t>(size), attempt);
  if (room.record != nullptr) encode_record(room.record, size, fields, format, format_length, items, count);
  // The decrease publishes the record's bytes to the flush that waits for it.
  if (room.outstanding != nullptr) room.outstanding->fetch_sub(1, std::memory_order_release);
}

void buffered_logger::wake_flusher() const {
  if (wake_ != nullptr) {
    wake_();
  } else {
    flusher::instance().wake();
  }
}

void buffered_logger::pause(std::chrono::microseconds duration) const {
  if (pause_ != nullptr) {
    pause_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

buffered_logger::reservation buffered_logger::reserve(uint16_t size, uint32_t attempt) {
  for (;;) {
    const int64_t now = steady_now();
    std::unique_lock lock(reserve_lock_);
    record_buffer* other = &other_than(active_);
    bool wake = false;
    if (now - last_flush_ > rotation_age_ns && !active_->empty() && active_->outstanding.load() == 0 &&
        other->idle()) {
      // The active buffer has waited long enough: hand it to the flusher as it is.
      std::swap(active_, other);
      wake = true;
    } else {
      wake = active_->used() >= high_water_ && !other->empty();
    }

    record_buffer* target = nullptr;
    if (active_->used() + size <= capacity_) {
      target = active_;
    } else if (other->idle()) {
      active_ = other;
      wake = true;
      if (size <= capacity_) target = active_;
    }
    if (target != nullptr) {
      uint8_t* record = target->cursor;
      target->cursor += size;
      target->outstanding.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      if (wake) wake_flusher();
      return {record, &target->outstanding};
    }
    lock.unlock();
    if (wake) wake_flusher();
    if (attempt < 1 || attempt > 9) return {};
    pause(retry_pause);
    ++attempt;
  }
}

void buffered_logger::lock_flush() {
  while (flush_lock_.exchange(1, std::memory_order_acquire) == 1) pause(retry_pause);
}

void buffered_logger::unlock_flush() { flush_lock_.store(0, std::memory_order_release); }

void buffered_logger::flush(bool all) {
  lock_flush();
  try {
    flush_buffers(all);
  } catch (...) {
    // A buffer that could not be swapped keeps its records for the next flush.
  }
  unlock_flush();
}

void buffered_logger::flush_and_read(const std::function<void(std::iostream&)>& reader) {
  lock_flush();
  try {
    flush_buffers(true);
    reader(*stream_);
  } catch (...) {
    unlock_flush();
    throw;
  }
  unlock_flush();
}

void buffered_logger::flush_buffers(bool all) {
  // Only the flush that holds the flush lock touches the stream, so its state is read here.
  if (!stream_->good()) return;
  std::unique_lock lock(reserve_lock_);
  record_buffer* const noted = active_;
  bool wrote = flush_buffer(other_than(noted), lock);
  if (all) wrote = flush_buffer(*noted, lock) || wrote;
  if (wrote) last_flush_ = steady_now();
  lock.unlock();
  if (wrote) stream_->flush();
}

bool buffered_logger::flush_buffer(record_buffer& buffer, std::unique_lock<spin_flag>& reserve_lock) {
  if (buffer.empty()) return false;
  if (!wait_for_reserves(buffer, reserve_lock)) return false;
  scratch_.cursor = scratch_.start;
  scratch_.outstanding.store(0, std::memory_order_relaxed);
  swap_with_scratch(buffer);
  reserve_lock.unlock();
  stream_->write(reinterpret_cast<const char*>(scratch_.start), static_cast<std::streamsize>(scratch_.used()));
  reserve_lock.lock();
  return true;
}

bool buffered_logger::wait_for_reserves(record_buffer& buffer, std::unique_lock<spin_flag>& reserve_lock) {
  // The flusher's own mark keeps the buffer from being made active while the lock is let go.
  const uint64_t before = buffer.outstanding.fetch_add(1, std::memory_order_acq_rel);
  bool complete = true;
  if (before != 0) {
    for (int waits = 0; buffer.outstanding.load(std::memory_order_acquire) >= 2; ++waits) {
      if (waits == max_reserve_waits) {
        complete = false;
        break;
      }
      reserve_lock.unlock();
      pause(retry_pause);
      reserve_lock.lock();
    }
  }
  buffer.outstanding.fetch_sub(1, std::memory_order_acq_rel);
  return complete;
}

void buffered_logger::swap_with_scratch(record_buffer& buffer) {
  if (buffer.outstanding.load(std::memory_order_acquire) != 0 ||
      scratch_.outstanding.load(std::memory_order_acquire) != 0) {
    throw std::invalid_argument("A reserve is potentially outstanding!");
  }
  std::swap(buffer.storage, scratch_.storage);
  std::swap(buffer.start, scratch_.start);
  std::swap(buffer.cursor, scratch_.cursor);
}

namespace {

void empty_holder_at_exit() { buffered_logger_holder::instance().exchange(nullptr); }

}  // namespace

buffered_logger_holder& buffered_logger_holder::instance() {
  // Never destroyed: the flusher thread may still look at it while the process exits. The exit
  // handlers run in reverse order, so the final flush comes before the holder is emptied.
  static buffered_logger_holder* const holder = [] {
    auto* made = new buffered_logger_holder;
    std::atexit(empty_holder_at_exit);
    std::atexit(flush_at_exit);
    return made;
  }();
  return *holder;
}

std::shared_ptr<buffered_logger> install_buffered_logger(std::shared_ptr<buffered_logger> logger) {
  return buffered_logger_holder::instance().exchange(std::move(logger));
}

void flush_buffered_logger(bool all) {
  if (const std::shared_ptr<buffered_logger> logger = buffered_logger_holder::instance().copy()) {
    logger->flush(all);
  }
}

void flush_at_exit() { flush_buffered_logger(true); }

}  // namespace KV::log
