// The process-wide property cache: the values of every file-system object that has been asked
// about, keyed by its identity (device and inode), so that two items of one object share an
// entry. An entry is current while the object's metadata_modification_date is the one stored
// with it; a miss reads every cacheable property at once. Memory pressure switches storing off;
// an allocation failure empties the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/any.hpp>

#include "foundation/error.h"
#include "foundation/shared_timed_mutex.h"
#include "fs/item.h"
#include "fs/property_collections.h"

namespace platform::dispatch {
class MemoryPressureSource;
}

namespace KV::FS::detail {

// The ids that are read from the item on every request and never stored: null_property,
// item_name, content_access_date, metadata_modification_date (kept only as an entry's stamp),
// volume_size_free, parent_directory_path, localized_name, uniform_type_identifier and
// localized_type_description.
const property_set& non_cacheable_properties();
// Every id from 0 to 35 outside that set (28 ids).
const property_set& cacheable_properties();

// While false, the cache answers from what it holds but stores nothing new.
extern std::atomic<bool> caching_enabled;

class PropertyCache {
 public:
  // Creates the lock (its failure throws "failed to create shared mutex") and installs the
  // out-of-memory handler. The memory-pressure source starts with the first fetch.
  PropertyCache();
  ~PropertyCache();
  PropertyCache(const PropertyCache&) = delete;
  PropertyCache& operator=(const PropertyCache&) = delete;

  // The one cache of the process.
  static PropertyCache& instance();

  // Drops the entry of id. Throws std::runtime_error for an identity with a 0 field.
  void invalidate(const ItemID& id);
  // Whether the entry of id holds date as its stamp; the caller holds the lock. A stored or given
  // value that is not a date throws boost::bad_any_cast.
  bool is_current(const ItemID& id, const boost::any& date) const;
  // True, with a copy of the value, when the entry of id holds property; the caller holds the lock.
  bool lookup(const ItemID& id, property_id property, boost::any& value) const;
  // The values of ids, from the entry when it is current, else read from the item (every
  // cacheable property with them) and stored when the item did not change during the read.
  // Read errors go to the slot. A lock failure while storing throws.
  property_values fetch(const FS::Item& item, const property_set& ids, ErrorSlot slot);
  // Cached read of one property; see get_item_property.
  boost::any get(const FS::Item& item, property_id id, ErrorSlot slot);

  // The handler of memory-pressure events: normal turns storing on, warning and critical off.
  static void on_memory_pressure(unsigned level);
  // The process's new-handler: switches storing off and, when no thread is inside the cache,
  // frees every entry; it runs at most once and then hands over to the previous handler.
  static void on_out_of_memory();

  // Seams for tests.
  // Replaces the memory-pressure source (the system one is then never started) and resumes it.
  void use_memory_pressure_source(std::unique_ptr<platform::dispatch::MemoryPressureSource> source);
  // Called by fetch between the bulk read and the second look at the item's date and identity.
  void set_after_read_hook(std::function<void()> hook);
  // Number of entries now.
  size_t entry_count();
  // Re-installs the out-of-memory handler (after it has run once).
  void install_out_of_memory_handler();

 private:
  using entry_table = std::unordered_map<ItemID, property_values>;

  // Date and identity of an item at one moment, taken outside the lock.
  struct stamp {
    boost::any date;
    ItemID identity;
  };
  static stamp stamp_of(const FS::Item& item);
  static bool same_stamp(const stamp& a, const stamp& b);

  void start_memory_pressure_source();

  std::atomic<uint64_t> busy_{0};
  mutable korvane::shared_timed_mutex lock_;
  entry_table entries_;
  std::new_handler previous_new_handler_ = nullptr;
  std::mutex source_mutex_;
  std::atomic<bool> source_started_{false};
  std::unique_ptr<platform::dispatch::MemoryPressureSource> memory_pressure_source_;
  std::function<void()> after_read_hook_;
};

}  // namespace KV::FS::detail
