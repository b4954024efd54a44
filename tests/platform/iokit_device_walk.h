// How the media framework reads a whole disk's registry ancestry: upwards from the disk's parent,
// the first interconnect and location words set the transport word (a location word that names
// bus and attachment together replaces it), device characteristics give vendor, model and serial,
// and a USB disk without a serial of its own takes its USB device's. Tests check the registry
// against this reading: it is what the transport and identity of a medium become.
#pragma once

#include <string>

#include "platform/iokit/registry_entry.h"
#include "platform/iokit/transport.h"

namespace qmtest {

struct DeviceWalk {
  uint32_t transport = platform::iokit::bus_unknown;
  std::string vendor, model, serial;
  std::string image;  // the image file of a disk image
};

inline DeviceWalk walk_device(const platform::iokit::Entry& whole_disk) {
  namespace io = platform::iokit;
  DeviceWalk walk;
  uint32_t& t = walk.transport;
  auto bus_unknown = [&] { return (t & ~io::transport_type_mask) == io::bus_unknown; };
  for (io::Entry e = whole_disk ? whole_disk->parent() : nullptr;
       e && (bus_unknown() || (t & io::transport_type_mask) == 0); e = e->parent()) {
    const platform::Value& pc = e->property("Protocol Characteristics");
    if (auto bits = io::interconnect_bits(pc["Physical Interconnect"].string_or("")); bits && bus_unknown())
      t = (t & io::transport_type_mask) | *bits;
    const std::string location = pc["Physical Interconnect Location"].string_or("");
    if (auto bits = io::interconnect_bits(location); bits && (t & io::transport_type_mask) == 0)
      t = *bits < 8 ? t | *bits : *bits;
    if ((t & io::transport_type_mask) == io::transport_virtual && location == "File") {
      if (const platform::Data* path = pc["Virtual Interface Location Path"].as_data())
        walk.image.assign(path->begin(), path->end());
    }
    const platform::Value& dc = e->property("Device Characteristics");
    if (dc.is_dictionary()) {
      walk.vendor = dc["Vendor Name"].string_or("");
      walk.model = dc["Product Name"].string_or("");
      walk.serial = dc["Serial Number"].string_or("");
      if (walk.serial.empty() && (t & ~io::transport_type_mask) == io::bus_usb) {
        for (io::Entry u = e->parent(); u; u = u->parent()) {
          if (u->conforms_to(io::class_usb_device)) {
            walk.serial = u->property("USB Serial Number").string_or("");
            break;
          }
        }
      }
    }
  }
  if ((t & io::transport_type_mask) == 0) t |= io::transport_internal;
  return walk;
}

}  // namespace qmtest
