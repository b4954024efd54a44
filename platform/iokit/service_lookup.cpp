/*
 * Resolves kernel names to registry entries and climbs parent links to find an ancestor by class
 * or by property. The overloads without a registry forward to the machine's own.
 */
#include "platform/iokit/service_lookup.h"

#include <stdexcept>

namespace platform::iokit {

Entry io_service_for_bsd_name(const char* name) { return io_service_for_bsd_name(Registry::system(), name); }

Entry io_service_for_bsd_name(const Registry& registry, const char* name) {
  if (!name) throw std::runtime_error("NULL @ 15!");
  return registry.media_entry(name);
}

bool for_each_io_service_with_bsd_name(const char* name, const std::function<void(const Entry&)>& block) {
  return for_each_io_service_with_bsd_name(Registry::system(), name, block);
}

bool for_each_io_service_with_bsd_name(const Registry& registry, const char* name,
                                       const std::function<void(const Entry&)>& block) {
  if (!name || !block) throw std::invalid_argument("NULL!");
  if (!registry.readable()) return false;
  // A device that is missing, or could not be read, leaves block uncalled and the result still
  // true.
  if (Entry entry = registry.media_entry(name)) block(entry);
  return true;
}

Entry parent_of_class(const Entry& service, std::string_view class_name) {
  // Starting at the parent means that a partition asked for class_media yields its whole disk, not
  // itself.
  for (Entry e = service ? service->parent() : nullptr; e; e = e->parent())
    if (e->conforms_to(class_name)) return e;
  return nullptr;
}

Entry smart_capable_parent(const Entry& service) {
  for (Entry e = service ? service->parent() : nullptr; e; e = e->parent())
    if (!e->property("SMART Capable").is_null()) return e;
  return nullptr;
}

}  // namespace platform::iokit
