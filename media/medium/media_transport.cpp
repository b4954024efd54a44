/*
 * Works out from the device registry how a medium is attached and what kind of device it is. The
 * parent medium is found first; a medium that has one copies its transport and kind, while one
 * without is read by walking up the registry from its own service. The findings are gathered in
 * local values and then stored together under one write lock. Serial numbers and the parents'
 * child lists follow after that lock is released, since the latter means locking other media.
 */
#include <strings.h>
#include <utf8.h>

#include <utility>

#include "media/medium/ata_smart_status.h"
#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_log.h"
#include "media/medium/media_name_tables.h"
#include "platform/iokit/transport.h"

using namespace KVMediaAttributes;
using platform::Value;

namespace {

// A longer way up to the nearest service of a class means the registry is not what it should be.
constexpr int maxParentLevels = 10;

enum class OpticalKind { none, cd, dvd, bluRay };

// The interconnect and location words of the registry, as the controller's table reads them.
std::optional<uint32_t> transportBits(const std::string& word) {
  // Never destroyed: the framework's threads read it until the process ends.
  static const KVMediaNameToNumber& table = *new const KVMediaNameToNumber(KVMediaMakeTransportsByName());
  auto found = table.find(word);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

uint32_t opticalTypeForName(const std::string& name) {
  static const KVMediaNameToNumber& table = *new const KVMediaNameToNumber(KVMediaMakeOpticalTypesByName());
  auto found = table.find(name);
  return found != table.end() ? found->second : 0;
}

// The bounds follow the numbering of the optical types: 2 gives cd, 3 gives dvd, 9 gives bluRay
// and 12 gives none. A change to that numbering has to be repeated here.
OpticalKind opticalKindOfType(uint32_t type) {
  if (type <= 2) return OpticalKind::cd;
  if (type <= 8) return OpticalKind::dvd;
  if (type <= 11) return OpticalKind::bluRay;
  return OpticalKind::none;
}

OpticalKind opticalKindOfClass(const std::string& className) {
  if (className == "IOBDMedia") return OpticalKind::bluRay;
  if (className == "IODVDMedia") return OpticalKind::dvd;
  if (className == "IOCDMedia") return OpticalKind::cd;
  return OpticalKind::none;
}

// A transport packs two parts into one number: the bits of TypeMask say how the device is
// attached, the other bits name the bus. The two helpers test them separately because the walk may
// learn them at different levels.
bool busUnknown(uint32_t transport) { return (transport & ~KVMediaTransport::TypeMask) == KVMediaTransport::UnknownBus; }
uint32_t attachment(uint32_t transport) { return transport & KVMediaTransport::TypeMask; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
bool equalsIgnoringCase(const std::string& text, const char* other) { return strcasecmp(text.c_str(), other) == 0; }

// Keeps an empty string apart from a value that is missing or is no text; the latter gives
// nothing.
std::optional<std::string> stringValue(const Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return std::nullopt;
}

// `key` of the protocol characteristics, else of the entry itself.
std::string interconnectWord(const KVIOService& entry, const Value& characteristics, std::string_view key) {
  // Text in the characteristics wins even when it is empty; the entry's own property is read when
  // they hold no text under the key.
  if (const std::string* word = characteristics[key].as_string()) return *word;
  return entry->property(key).string_or("");
}

// The image file of a disk image, as the kernel recorded its path; nothing when that is no text.
std::optional<std::string> imagePath(const Value& characteristics) {
  const platform::Data* path = characteristics["Virtual Interface Location Path"].as_data();
  // The path is raw bytes, so it has to prove to be UTF-8 before it may become a string.
  if (!path || path->empty() || !utf8::is_valid(path->begin(), path->end())) return std::nullopt;
  return std::string(path->begin(), path->end());
}

// Images the user does not see (a file name that begins with "."), and the scratch images of
// backups, are nothing to show.
bool isHiddenImage(const std::string& path) {
  // Trailing slashes go first, so that "/a/.b/" yields the name ".b" and not an empty one. In a
  // path without a slash, rfind gives npos, and npos + 1 is 0, which takes the whole text as the
  // name.
  std::string_view trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string_view name = trimmed.substr(trimmed.rfind('/') + 1);
  return (!name.empty() && name.front() == '.') || contains(path, "backupTargetTmp");
}

// What the walk up from a whole disk learns.
struct DeviceReading {
  uint32_t transport = KVMediaTransport::UnknownBus;
  std::optional<std::string> preferredName, vendor, model, virtualLocation;
  std::optional<std::string> serial, deviceSerial;
  bool solidState = false;
  bool mediumTypeSeen = false;
  uint64_t bits = 0;  // private, sparse backing store, target disk mode
};

// The "USB Serial Number" of the nearest USB device above `entry`.
std::optional<std::string> usbSerialAbove(const KVIOService& entry) {
  // The search ends at the nearest USB device even when that has no serial number; one further up,
  // such as a hub, would give the number of another device.
  for (KVIOService up = entry->parent(); up; up = up->parent())
    if (up->conforms_to(platform::iokit::class_usb_device)) return stringValue(up->property("USB Serial Number"));
  return std::nullopt;
}

// Runs once for each level of the walk that has the dictionary. What a higher level says replaces
// the vendor, model, serials and solid state found below it, even with nothing; mediumTypeSeen
// alone is kept once it is true.
void readDeviceCharacteristics(const KVIOService& entry, const Value& dc, DeviceReading& r) {
  const std::optional<std::string> mediumType = stringValue(dc["Medium Type"]);
  r.mediumTypeSeen = r.mediumTypeSeen || mediumType.has_value();
  r.solidState = mediumType == "Solid State";
  r.vendor = stringValue(dc["Vendor Name"]);
  // The two bits follow from the vendor, so those set for a lower level's vendor are dropped
  // together with it.
  r.bits &= ~(SparseBackingStore | PossibleTargetDiskMode);
  if (r.vendor && equalsIgnoringCase(*r.vendor, "drobo")) {
    r.bits |= SparseBackingStore;
  } else if (r.vendor && (*r.vendor == "AAPL" || equalsIgnoringCase(*r.vendor, "apple"))) {
    r.bits |= PossibleTargetDiskMode;
  }
  r.model = stringValue(dc["Product Name"]);
  r.deviceSerial = stringValue(dc["Serial Number"]);
  // The walk sets the transport before it calls this, so a bus named at this same level already
  // counts.
  if (!r.deviceSerial && (r.transport & ~KVMediaTransport::TypeMask) == platform::iokit::bus_usb)
    r.deviceSerial = usbSerialAbove(entry);
  r.serial.reset();
  // There is no combined serial without a device serial. A missing vendor or model counts as
  // empty: vendor "V", model "M1" and serial "77" give "VM177", and without the vendor "M177".
  if (r.deviceSerial) r.serial = r.vendor.value_or("") + r.model.value_or("") + *r.deviceSerial;
}

// Up from the whole disk's service, until the bus and the attachment are known.
DeviceReading walkDevice(const KVIOService& service) {
  DeviceReading r;
  // Starts at the parent, not at the service itself, and runs out at the top of the registry when
  // one of the two parts stays unknown.
  for (KVIOService entry = service->parent(); entry && (busUnknown(r.transport) || attachment(r.transport) == 0);
       entry = entry->parent()) {
    const Value& pc = entry->property("Protocol Characteristics");
    r.preferredName = stringValue(pc["Preferred Name"]);

    const std::optional<uint32_t> bus = transportBits(interconnectWord(entry, pc, "Physical Interconnect"));
    // Fills in the bus and keeps an attachment learned lower down; once a bus is known, later
    // interconnect words are ignored.
    if (bus && busUnknown(r.transport)) r.transport = attachment(r.transport) | *bus;
    // A location word below 8 is an attachment alone; a larger one names bus and attachment.
    const std::optional<uint32_t> location = transportBits(interconnectWord(entry, pc, "Physical Interconnect Location"));
    // Applies while no attachment is known. A location of 2 is added to the bus found so far,
    // whereas one of 8 or more replaces the whole transport, bus included.
    if (location && attachment(r.transport) == 0) r.transport = *location < 8 ? r.transport | *location : *location;

    if (attachment(r.transport) == KVMediaTransport::Virtual && pc["Physical Interconnect Location"].string_or("") == "File") {
      r.virtualLocation = imagePath(pc);
      if (r.virtualLocation && isHiddenImage(*r.virtualLocation)) r.bits |= Private;
    }
    const Value& dc = entry->property("Device Characteristics");
    if (dc.is_dictionary()) readDeviceCharacteristics(entry, dc, r);
  }
  return r;
}

// The nearest icon description on the service or above it.
std::optional<platform::Dictionary> iconDescriptionAbove(const KVIOService& service) {
  // Begins with the service itself, unlike walkDevice, so its own icon wins over one further up.
  for (KVIOService entry = service; entry; entry = entry->parent())
    if (const platform::Dictionary* icon = entry->property("IOMediaIcon").as_dictionary()) return *icon;
  return std::nullopt;
}

}  // namespace

// Returns the first parent that conforms to the class; the service itself is not tested. A null
// result has two meanings that `error` tells apart: KVIOReturnNoDevice when the registry ended,
// KVIOReturnSuccess when ten levels held no match. For a null service `error` is left untouched,
// so callers set it beforehand.
KVIOService KVMedia::copyParentForIOService(const KVIOService& service, std::string_view className,
                                            uint32_t* error) const {
  if (!service) return nullptr;
  uint32_t code = KVIOReturnSuccess;
  KVIOService current = service;
  for (int level = 0; level < maxParentLevels; ++level) {
    KVIOService up = current->parent();
    if (!up) {
      code = KVIOReturnNoDevice;
      break;
    }
    if (up->conforms_to(className)) {
      if (error) *error = code;
      return up;
    }
    current = std::move(up);
  }
  if (error) *error = code;
  if (code != KVIOReturnSuccess) {
    KVMediaLog(2, "KVMedia: IORegistryEntryGetParentEntry (%@) error: 0x%X", self(), code);
  } else {
    KVMediaLog(2, "KVMedia: IORegistryEntryGetParentEntry (%@) error: max iterations exceeded", self());
  }
  return nullptr;
}

KVIOService KVMedia::copyIOService() const {
  if (e_bsdName.empty()) return nullptr;
  return KVIOServicePlaneOf(*this)->serviceForBSDName(e_bsdName);
}

KVIOService KVMedia::copyIOStatisticsProvider() const {
  return copyParentForIOService(copyIOService(), platform::iokit::class_storage_driver);
}

KVIOService KVMedia::copySMARTIOService() const { return KV::smart_capable_parent(copyIOService()); }

// Returns false before anything is stored, either without a service or when a medium that is no
// whole disk has no medium above it.
bool KVMedia::updateAttributesFromIOService(const KVIOService& service) {
  if (!service) {
    KVMediaLog(2, "IORegistryEntryGetNameInPlane (%@) error: 0x%X", self(), KVIOReturnNoDevice);
    return false;
  }
  const std::string name = service->name().empty() ? std::string("UNKNOWN") : service->name();
  // Copies the flags and lets the lock go at once, because the steps below call the provider and
  // other media.
  const uint64_t flags = [&] {
    ReadLock guard = readLock();
    return state_.e_attributeFlags;
  }();

  // The parent medium: the nearest medium above, registered by the provider first when it is new.
  std::shared_ptr<KVMedia> parentMedia;
  if (!(flags & WholeDisk)) {
    uint32_t error = KVIOReturnSuccess;
    const KVIOService above = copyParentForIOService(service, platform::iokit::class_media, &error);
    // Reaching the level limit does not end the update: `error` is then still success, and the
    // work goes on without a parent.
    if (error == KVIOReturnNoDevice) return false;
    const std::string parentName = above ? above->property(KVMediaBSDNameProperty).string_or("") : std::string();
    if (std::shared_ptr<KVMediaProvider> registry = parentName.empty() ? nullptr : provider()) {
      parentMedia = registry->mediaWithBSDName(parentName);
      // Made from the entry just found, so that the parent exists by the time this medium joins
      // its children at the end.
      if (!parentMedia) parentMedia = registry->createMediaWithIOService(above, above->properties());
    }
  }

  DeviceReading r;
  OpticalKind optical = OpticalKind::none;
  std::optional<platform::Dictionary> iconDesc;
  uint32_t parentOpticalType = KVMediaOpticalTypeNone;
  if (flags & RAIDSet) {
    r.transport = platform::iokit::bus_raid | KVMediaTransport::Virtual;
  } else if (parentMedia) {
    // A partition is attached as its disk is, and shares its disk's kind and privacy.
    r.transport = parentMedia->transportBus() | parentMedia->transportType();
    parentOpticalType = parentMedia->opticalMediaType();
    optical = opticalKindOfType(parentOpticalType);
    r.solidState = parentMedia->isSolidState();
    // Comes before the test of Private, so that a change it makes to the parent is inherited here.
    parentMedia->setPrivateUsingDiskArb();
    if (parentMedia->anyAttribute(Private)) r.bits |= Private;
    if (parentMedia->anyAttribute(SparseBackingStore)) r.bits |= SparseBackingStore;
    iconDesc = parentMedia->iconDescription();
  } else {
    r = walkDevice(service);
    optical = opticalKindOfClass(service->class_name());
    // The name is weaker evidence than the registry: "Fast SSD 500" counts as solid state when no
    // level stated a medium type, with an exception for one product name.
    if (!r.solidState && (!r.mediumTypeSeen || contains(name, "OWC")) && contains(name, "SSD")) r.solidState = true;
    setPrivateUsingDiskArb();
    if (contains(name, "[write once]")) r.bits |= Private;
    // An attachment that the walk could not find counts as internal.
    if (attachment(r.transport) == 0) r.transport |= KVMediaTransport::Internal;
  }
  if (!iconDesc) iconDesc = iconDescriptionAbove(service);
  if (equalsIgnoringCase(name, "AAPL FireWire Target Media")) r.bits |= TargetDiskMode;

  const std::optional<std::string> opticalName = stringValue(service->property("Type"));
  uint32_t opticalType = parentMedia ? parentOpticalType : KVMediaOpticalTypeNone;
  // Without a "Type" text the parent's type stays, or none when there is no parent.
  if (optical != OpticalKind::none && opticalName) opticalType = opticalTypeForName(*opticalName);

  std::shared_ptr<KVMedia> oldParent;  // released after the lock
  bool parentChanged = false;
  WriteLock guard = writeLock();
  State& s = state_;
  e_ioTransport.store(r.transport, std::memory_order_relaxed);
  s.e_ioregName = r.preferredName && !r.preferredName->empty() ? *r.preferredName : name;
  s.e_preferredName = r.preferredName;
  // Compares addresses, not names: a newer object for the same parent counts as a change, and this
  // medium moves to its list.
  if (parentMedia != s.e_parent) {
    oldParent = std::exchange(s.e_parent, parentMedia);
    parentChanged = true;
  }
  // A missing icon keeps the one stored before, whereas vendor, model and image path are replaced
  // even by nothing.
  if (iconDesc) s.e_iconDesc = std::move(iconDesc);
  s.e_vendor = r.vendor;
  s.e_model = r.model;
  s.e_virtualLocation = r.virtualLocation;
  uint64_t bits = s.e_attributeFlags;
  if (optical == OpticalKind::dvd || optical == OpticalKind::bluRay) bits |= OpticalDVD;
  if (optical == OpticalKind::cd) bits |= OpticalCD;
  // A disc is written by burning, never through the device as a disk is.
  if (optical != OpticalKind::none) bits &= ~MediaWritable;
  e_opticalType.store(opticalType, std::memory_order_relaxed);
  bits = r.solidState ? bits | SolidState : bits & ~SolidState;
  if (attachment(r.transport) == KVMediaTransport::Virtual || attachment(r.transport) == KVMediaTransport::External)
    bits |= Ejectable;
  // Has to follow the optical step: a disc has just lost MediaWritable and therefore becomes
  // ProbeBarred here.
  bits = (bits & MediaWritable) ? bits & ~ProbeBarred : bits | ProbeBarred;
  // These bits are added and not cleared, so a Private stored earlier outlasts a reading that
  // lacks it.
  bits |= r.bits;
  if (r.bits & Private) s.e_values[std::string(KVMediaSuppressGUIKey)] = Value(true);
  s.e_attributeFlags = bits;
  // Released here so that this medium is not locked while its parents lock themselves to change
  // their lists.
  guard.unlock();

  if (r.serial) setValueForUndefinedKey(KVMediaStoreValue(Value(*r.serial)), KVMediaSerialNumberKey);
  if (r.deviceSerial) setValueForUndefinedKey(KVMediaStoreValue(Value(*r.deviceSerial)), KVMediaDeviceSerialNumberKey);
  if (parentChanged) {
    if (oldParent) {
      KVMediaLog(6, "'%@' removing self from parent '%@'", self(), oldParent);
      // The old parent goes first, so the notice of removal is queued before the notice of
      // addition.
      oldParent->remChild(self());
    }
    if (parentMedia) parentMedia->addChild(self());
  }
  return true;
}
