/*
 * Answers property reads of file items from one process-wide table, trusting an entry only while
 * its stored metadata date equals the item's. get_item_property passes to get, which replies from
 * a current entry under the shared lock or goes on to fetch; fetch reads the item without the
 * lock, checks its date and identity again and stores under the exclusive lock.
 * set_item_properties writes through the item and then drops the entry. Code that holds lock_ also
 * counts itself in busy_, which the out-of-memory handler consults before it tries the lock.
 */
#include "fs/property_cache.h"

#include <new>
#include <shared_mutex>
#include <stdexcept>

#include "fs/item_date.h"
#include "fs/item_operations.h"
#include "platform/dispatch/memory_pressure.h"

namespace KV::FS {

namespace detail {

// Constant-initialised, so it already holds true when the handler is installed during start-up.
std::atomic<bool> caching_enabled{true};

namespace {

// Counts a thread inside the cache lock from right after it took the lock until right before it
// lets go (declared after the lock guard, so destroyed before it).
class busy_scope {
 public:
  // The count covers the holder's own allocations: when an insert under the lock runs out of
  // memory, the handler sees a count above 0 and leaves the table alone instead of swapping it
  // away beneath that insert.
  explicit busy_scope(std::atomic<uint64_t>& busy) : busy_(busy) { busy_.fetch_add(1); }
  ~busy_scope() { busy_.fetch_sub(1); }
  busy_scope(const busy_scope&) = delete;
  busy_scope& operator=(const busy_scope&) = delete;

 private:
  std::atomic<uint64_t>& busy_;
};

bool is_non_cacheable(property_id id) { return non_cacheable_properties().count(id) != 0; }

// Two missing dates count as equal, one missing date does not. The pointer form of any_cast gives
// null for a wrong type, so a value that is not a date compares as different and nothing is
// thrown.
bool dates_equal(const boost::any& a, const boost::any& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  const item_date* x = boost::any_cast<item_date>(&a);
  const item_date* y = boost::any_cast<item_date>(&b);
  return x != nullptr && y != nullptr && *x == *y;
}

// Made at start-up so that the out-of-memory handler is in place before the entry point runs.
[[maybe_unused]] PropertyCache& startup_instance = PropertyCache::instance();

}  // namespace

const property_set& non_cacheable_properties() {
  static const property_set ids = {
      property_id::null_property,         property_id::item_name,
      property_id::content_access_date,   property_id::metadata_modification_date,
      property_id::volume_size_free,      property_id::parent_directory_path,
      property_id::localized_name,        property_id::uniform_type_identifier,
      property_id::localized_type_description,
  };
  return ids;
}

const property_set& cacheable_properties() {
  static const property_set ids = [] {
    property_set result;
    // Runs over 0 to 35, 36 ids. Eight of the nine excluded ids lie in that range (null_property
    // is 36), which leaves 28.
    for (int32_t id = 0; id <= static_cast<int32_t>(property_id::is_mount_trigger); ++id)
      if (!is_non_cacheable(static_cast<property_id>(id))) result.insert(static_cast<property_id>(id));
    return result;
  }();
  return ids;
}

PropertyCache::PropertyCache() {
  entries_.max_load_factor(1.0f);
  install_out_of_memory_handler();
}

// The previous handler is put back only while this one is still installed, so a handler set later
// by other code stays in place.
PropertyCache::~PropertyCache() {
  // The handler refers to this object; a failing allocation during exit must not reach it.
  if (std::get_new_handler() == &on_out_of_memory) std::set_new_handler(previous_new_handler_);
}

PropertyCache& PropertyCache::instance() {
  static PropertyCache cache;
  return cache;
}

void PropertyCache::install_out_of_memory_handler() {
  std::new_handler previous = std::set_new_handler(&on_out_of_memory);
  // When the handler is already installed, the previous one is kept as it was. Storing
  // on_out_of_memory as its own predecessor would make it hand over to itself and run again on
  // each failed retry.
  if (previous != &on_out_of_memory) previous_new_handler_ = previous;
}

PropertyCache::stamp PropertyCache::stamp_of(const FS::Item& item) {
  stamp result;
  result.date = item->get_property(property_id::metadata_modification_date, nullptr);
  result.identity = item->identity();
  return result;
}

bool PropertyCache::same_stamp(const stamp& a, const stamp& b) {
  return a.identity == b.identity && dates_equal(a.date, b.date);
}

// A missing entry or stamp means "not current", but an empty date makes the cast throw, so callers
// test the date first.
bool PropertyCache::is_current(const ItemID& id, const boost::any& date) const {
  if (!id.valid()) return false;
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return false;
  auto stored = entry->second.find(property_id::metadata_modification_date);
  if (stored == entry->second.end() || stored->second.empty()) return false;
  return boost::any_cast<item_date>(stored->second) == boost::any_cast<item_date>(date);
}

// Does not look at the stamp, so get calls is_current first under the same lock. On a miss, value
// keeps what it held.
bool PropertyCache::lookup(const ItemID& id, property_id property, boost::any& value) const {
  auto entry = entries_.find(id);
  if (entry == entries_.end()) return false;
  auto found = entry->second.find(property);
  if (found == entry->second.end()) return false;
  value = found->second;
  return true;
}

void PropertyCache::invalidate(const ItemID& id) {
  if (!id.valid())
    throw std::runtime_error(
        "Item ID is invalid. The item has restrictive permissions or was removed from disk before invalidating.");
  std::unique_lock guard(lock_);
  busy_scope busy(busy_);
  entries_.erase(id);
}

boost::any PropertyCache::get(const FS::Item& item, property_id id, ErrorSlot slot) {
  if (is_non_cacheable(id)) return item->get_property(id, slot);
  try {
    boost::any date = item->get_property(property_id::metadata_modification_date, nullptr);
    if (!date.empty()) {
      ItemID identity = item->identity();
      std::shared_lock guard(lock_);
      busy_scope busy(busy_);
      boost::any value;
      if (is_current(identity, date) && lookup(identity, id, value)) return value;
    }
  } catch (...) {
    // Whatever kept the cache from answering, the item can.
  }
  // Asks for one id, but without a current entry this reads all cacheable ones, so that later
  // requests for the same object can be answered from the table.
  property_values fetched = fetch(item, {id}, slot);
  auto found = fetched.find(id);
  return found != fetched.end() ? found->second : boost::any();
}

property_values PropertyCache::fetch(const FS::Item& item, const property_set& ids, ErrorSlot slot) {
  start_memory_pressure_source();
  // The stamp comes before the read: values are stored only when the item shows the same date
  // and identity after it, so that a change or a rename during the read stores nothing.
  stamp before = stamp_of(item);
  property_values result;
  property_set missing;
  bool current = false;
  if (!before.date.empty()) {
    try {
      std::shared_lock guard(lock_);
      busy_scope busy(busy_);
      if (is_current(before.identity, before.date)) {
        current = true;
        const property_values& entry = entries_.at(before.identity);
        // Splits the request. With a current entry that holds item_size, a request for item_size,
        // item_name and metadata_modification_date takes the first from the entry and the date
        // from the stamp, and only item_name is left to read.
        for (property_id id : ids) {
          auto found = entry.find(id);
          if (id == property_id::metadata_modification_date)
            result.emplace(id, before.date);
          else if (found != entry.end() && !is_non_cacheable(id))
            result.emplace(id, found->second);
          else
            missing.insert(id);
        }
      }
    } catch (...) {
      // The loop may have stopped halfway; this sends the request through the full read below,
      // which discards the partial result.
      current = false;
    }
  }
  if (!current) {
    result.clear();
    missing = ids;
    // A request for item_name alone becomes 29 ids here: the 28 cacheable ones and item_name.
    missing.insert(cacheable_properties().begin(), cacheable_properties().end());
  }
  if (missing.empty()) return result;

  property_values read = item->get_properties(missing, slot);
  if (read.empty()) return result;

  property_values to_store;
  if (caching_enabled.load()) {
    // Copies the values, because the originals are moved to the caller at the end whether or not
    // anything is stored.
    for (const auto& [id, value] : read)
      if (!is_non_cacheable(id)) to_store.emplace(id, value);
  }
  if (!to_store.empty()) {
    if (after_read_hook_) after_read_hook_();
    stamp after = stamp_of(item);
    if (same_stamp(before, after)) {
      std::unique_lock guard(lock_);
      busy_scope busy(busy_);
      bool entry_current = false;
      try {
        entry_current = !after.date.empty() && is_current(after.identity, after.date);
      } catch (const boost::bad_any_cast&) {
      }
      auto entry = entries_.find(after.identity);
      // Old values must go before the new stamp is written, or they would pass as current. An
      // entry that another thread has brought up to date meanwhile is kept and added to.
      if (entry != entries_.end() && !entry_current) entry->second.clear();
      if (entry == entries_.end() && after.identity.valid())
        entry = entries_.emplace(after.identity, property_values{}).first;
      if (entry != entries_.end()) {
        for (auto& [id, value] : to_store) entry->second[id] = std::move(value);
        // Written last: if storing throws midway, a new or cleared entry has no stamp and
        // is_current rejects it. An empty date has the same effect.
        entry->second[property_id::metadata_modification_date] = after.date;
      }
    }
  }
  for (auto& [id, value] : read)
    if (ids.count(id) != 0) result[id] = std::move(value);
  return result;
}

void PropertyCache::on_memory_pressure(unsigned level) {
  // Compared as a whole, while the other two are tested as bits. A normal event also turns storing
  // back on after the out-of-memory handler has switched it off.
  if (level == platform::dispatch::memory_pressure_normal)
    caching_enabled.store(true);
  else if (level & (platform::dispatch::memory_pressure_warning | platform::dispatch::memory_pressure_critical))
    caching_enabled.store(false);
}

void PropertyCache::on_out_of_memory() {
  PropertyCache& cache = instance();
  // Comes first, so that if the retried allocation fails again, the previous handler runs, or
  // std::bad_alloc is thrown when there was none.
  std::set_new_handler(cache.previous_new_handler_);
  caching_enabled.store(false);
  // Runs inside an allocation on any thread, possibly one that holds the lock: it never waits,
  // and it frees only after it has let go of the lock.
  entry_table freed;
  if (cache.busy_.load() == 0 && cache.lock_.try_lock()) {
    {
      busy_scope busy(cache.busy_);
      freed.swap(cache.entries_);
    }
    try {
      cache.lock_.unlock();
    } catch (...) {
    }
  }
}

void PropertyCache::start_memory_pressure_source() {
  if (source_started_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(source_mutex_);
  // Second look under the mutex, since another thread may have started the source while this one
  // waited. The flag is set even when no source could be made, so creation is not tried again.
  if (source_started_.load(std::memory_order_relaxed)) return;
  memory_pressure_source_ = platform::dispatch::create_system_memory_pressure_source();
  if (memory_pressure_source_) memory_pressure_source_->resume(&on_memory_pressure);
  source_started_.store(true, std::memory_order_release);
}

void PropertyCache::use_memory_pressure_source(std::unique_ptr<platform::dispatch::MemoryPressureSource> source) {
  std::lock_guard guard(source_mutex_);
  memory_pressure_source_ = std::move(source);
  if (memory_pressure_source_) memory_pressure_source_->resume(&on_memory_pressure);
  source_started_.store(true, std::memory_order_release);
}

// fetch reads the hook without a lock, so set it only while no fetch is running.
void PropertyCache::set_after_read_hook(std::function<void()> hook) { after_read_hook_ = std::move(hook); }

size_t PropertyCache::entry_count() {
  std::shared_lock guard(lock_);
  busy_scope busy(busy_);
  return entries_.size();
}

}  // namespace detail

boost::any get_item_property(const FS::Item& item, property_id id, ErrorSlot slot, bool use_cache) {
  if (!use_cache) {
    // Clearing comes before the read so that the item does not answer from what it kept. The
    // shared table is neither consulted nor updated on this path.
    item->clear_cache(id);
    return item->get_property(id, slot);
  }
  return detail::PropertyCache::instance().get(item, id, slot);
}

bool set_item_properties(const FS::Item& item, const property_values& values, ErrorSlot slot) {
  std::shared_ptr<Error> error;
  if (item->set_properties(values, &error)) {
    item->clear_cache();
    // Drops the entry even if the write left the date unchanged, in which case the old values
    // would still pass as current. An invalid identity throws here, after the values have been
    // written.
    detail::PropertyCache::instance().invalidate(item->identity());
    return true;
  }
  if (slot != nullptr) *slot = error;
  if (error) {
    auto unset = error->user_info.find(error_key_unset_pids);
    const property_errors* errors =
        unset != error->user_info.end() ? boost::any_cast<property_errors>(&unset->second) : nullptr;
    // Fewer errors than values means that part of the write took effect: with 3 values and 1
    // error, 2 were written and the entry is stale. With 3 errors the entry stays.
    if (errors != nullptr && errors->size() < values.size()) {
      item->clear_cache();
      detail::PropertyCache::instance().invalidate(item->identity());
    }
  }
  return false;
}

}  // namespace KV::FS
