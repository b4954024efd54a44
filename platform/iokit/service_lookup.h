// Finding registry entries the way the media code asks for them: the entry of a kernel name, and
// the ancestor that speaks for a drive's SMART state.
#pragma once

#include <functional>

#include "platform/iokit/registry.h"
#include "platform/iokit/registry_entry.h"

namespace platform::iokit {

// The entry of the medium with that kernel name in `registry` (the machine's by default); null
// when there is none. A null name throws std::runtime_error("NULL @ 15!").
Entry io_service_for_bsd_name(const char* name);
Entry io_service_for_bsd_name(const Registry& registry, const char* name);

// Calls `block` once for every entry of that kernel name (one at most on Linux, where a name
// belongs to one medium); true when the lookup ran, false when the registry cannot be read. A
// null name or an empty block throws std::invalid_argument("NULL!").
bool for_each_io_service_with_bsd_name(const char* name, const std::function<void(const Entry&)>& block);
bool for_each_io_service_with_bsd_name(const Registry& registry, const char* name,
                                       const std::function<void(const Entry&)>& block);

// The nearest ancestor of `service` (not the service itself) that is of class `class_name`
// (class_storage_driver: the driver that keeps a disk's I/O statistics); null when none is.
Entry parent_of_class(const Entry& service, std::string_view class_name);

// The nearest ancestor of `service` (not the service itself) that has a "SMART Capable"
// property, whatever its value; null when none has.
Entry smart_capable_parent(const Entry& service);

}  // namespace platform::iokit
