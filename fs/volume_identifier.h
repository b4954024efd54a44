// The value of volume_identifier: which volume holds an item. The value holds one of three
// forms: none (the shared null instance, the default), the platform's opaque identifier object,
// or the file-system id and device number read with POSIX calls. Identifiers of different forms
// never equal each other, whatever volume they name.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::cf {
class VolumeIdentifier;
}

namespace KV::FS {

namespace detail {

class PlatformVolumeIdentifier {
 public:
  virtual ~PlatformVolumeIdentifier();
  // Whether the identifier names a volume at all.
  virtual bool valid() const = 0;
  // Whether both name the same volume; false for a null, invalid or differently formed other.
  virtual bool equals(const PlatformVolumeIdentifier* other) const = 0;
};

// Never valid; equals nothing, not even itself.
class NullVolumeIdentifier final : public PlatformVolumeIdentifier {
 public:
  bool valid() const override { return false; }
  bool equals(const PlatformVolumeIdentifier*) const override { return false; }
};

// The one null instance shared by every empty value.
const std::shared_ptr<PlatformVolumeIdentifier>& null_volume_identifier();

}  // namespace detail

class CFVolumeIdentifier final : public detail::PlatformVolumeIdentifier {
 public:
  // Keeps a reference of its own to `object` (which may be null).
  explicit CFVolumeIdentifier(platform::cf::VolumeIdentifier* object);
  // Releases the object when one is held.
  ~CFVolumeIdentifier() override;
  CFVolumeIdentifier(const CFVolumeIdentifier&) = delete;
  CFVolumeIdentifier& operator=(const CFVolumeIdentifier&) = delete;

  // True when an object is held.
  bool valid() const override { return object_ != nullptr; }
  // True when the other is a valid CFVolumeIdentifier whose object is equal to this one's.
  bool equals(const PlatformVolumeIdentifier* other) const override;

  // Borrowed; valid while this lives.
  platform::cf::VolumeIdentifier* object() const { return object_; }

 private:
  platform::cf::VolumeIdentifier* object_;
};

class POSIXVolumeIdentifier final : public detail::PlatformVolumeIdentifier {
 public:
  POSIXVolumeIdentifier(uint64_t filesystem_id, int32_t device_number)
      : fsid(filesystem_id), device(device_number) {}

  // True when the file-system id is not 0 or the device number is positive.
  bool valid() const override { return fsid != 0 || device > 0; }
  // Against a valid POSIXVolumeIdentifier: equal file-system ids when both are non-zero, else
  // equal device numbers.
  bool equals(const PlatformVolumeIdentifier* other) const override;

  uint64_t fsid;
  int32_t device;
};

class VolumeIdentifier {
 public:
  // Holds the shared null instance.
  VolumeIdentifier();
  // A null pointer is taken as the null instance.
  explicit VolumeIdentifier(std::shared_ptr<detail::PlatformVolumeIdentifier> identifier);

  const std::shared_ptr<detail::PlatformVolumeIdentifier>& platform() const { return identifier_; }
  bool valid() const { return identifier_->valid(); }
  bool equals(const VolumeIdentifier& other) const { return identifier_->equals(other.identifier_.get()); }
  // The held form when it is a T, else null.
  template <typename T>
  const T* as() const {
    return dynamic_cast<const T*>(identifier_.get());
  }

 private:
  std::shared_ptr<detail::PlatformVolumeIdentifier> identifier_;
};

}  // namespace KV::FS
