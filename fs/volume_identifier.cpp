/*
 * Compares volume identifiers and supplies the null instance used when there is none.
 * VolumeIdentifier forwards to the form it holds; the CF and POSIX forms first cast the other side
 * to their own type, so a mixed pair ends in false.
 */
#include "fs/volume_identifier.h"

#include "platform/cf/equal.h"
#include "platform/cf/volume_identifier.h"

namespace KV::FS {

namespace detail {

PlatformVolumeIdentifier::~PlatformVolumeIdentifier() = default;

const std::shared_ptr<PlatformVolumeIdentifier>& null_volume_identifier() {
  static const std::shared_ptr<PlatformVolumeIdentifier> instance = std::make_shared<NullVolumeIdentifier>();
  return instance;
}

}  // namespace detail

CFVolumeIdentifier::CFVolumeIdentifier(platform::cf::VolumeIdentifier* object)
    : object_(platform::cf::retain(object)) {}

CFVolumeIdentifier::~CFVolumeIdentifier() { platform::cf::release(object_); }

bool CFVolumeIdentifier::equals(const PlatformVolumeIdentifier* other) const {
  auto* cf_other = dynamic_cast<const CFVolumeIdentifier*>(other);
  // Checking both sides keeps null objects away from the platform's comparison; two empty
  // identifiers are therefore unequal.
  if (cf_other == nullptr || !cf_other->valid() || !valid()) return false;
  return platform::cf::equal(object_, cf_other->object_);
}

bool POSIXVolumeIdentifier::equals(const PlatformVolumeIdentifier* other) const {
  auto* posix_other = dynamic_cast<const POSIXVolumeIdentifier*>(other);
  // An invalid identifier names no volume, so it equals nothing from either side.
  if (posix_other == nullptr || !posix_other->valid() || !valid()) return false;
  // The file-system id decides only when both sides have one. Fsid 7, device 3 differs from fsid
  // 9, device 3, but equals fsid 0, device 3.
  if (fsid != 0 && posix_other->fsid != 0) return fsid == posix_other->fsid;
  return device == posix_other->device;
}

VolumeIdentifier::VolumeIdentifier() : identifier_(detail::null_volume_identifier()) {}

VolumeIdentifier::VolumeIdentifier(std::shared_ptr<detail::PlatformVolumeIdentifier> identifier)
    : identifier_(identifier ? std::move(identifier) : detail::null_volume_identifier()) {}

}  // namespace KV::FS
