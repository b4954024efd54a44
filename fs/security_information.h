// The value of security_info: who owns an item and what its permission bits are. The value
// holds one of three forms: none at all (the shared null instance, the default), the platform's
// file-security object, or the owner, group and mode read with POSIX calls.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::cf {
class FileSecurity;
}

namespace KV::FS {

namespace detail {

class PlatformSecurityInformation {
 public:
  virtual ~PlatformSecurityInformation();
};

// Stands for no security information.
class NullSecurityInformation final : public PlatformSecurityInformation {};

// The one null instance shared by every empty value.
const std::shared_ptr<PlatformSecurityInformation>& null_security_information();

}  // namespace detail

class CFSecurityInformation final : public detail::PlatformSecurityInformation {
 public:
  // Keeps a reference of its own to `object` (which may be null).
  explicit CFSecurityInformation(platform::cf::FileSecurity* object);
  // Releases the object when one is held.
  ~CFSecurityInformation() override;
  CFSecurityInformation(const CFSecurityInformation&) = delete;
  CFSecurityInformation& operator=(const CFSecurityInformation&) = delete;

  // Borrowed; valid while this lives.
  platform::cf::FileSecurity* object() const { return object_; }

 private:
  platform::cf::FileSecurity* object_;
};

class POSIXSecurityInformation final : public detail::PlatformSecurityInformation {
 public:
  POSIXSecurityInformation(uint32_t owner_id, uint32_t group_id, uint16_t permissions)
      : owner(owner_id), group(group_id), mode(static_cast<uint16_t>(permissions & 0xFFF)) {}

  uint32_t owner;
  uint32_t group;
  uint16_t mode;  // permission bits, mode & 0xFFF
};

class SecurityInformation {
 public:
  // Holds the shared null instance.
  SecurityInformation();
  // A null pointer is taken as the null instance.
  explicit SecurityInformation(std::shared_ptr<detail::PlatformSecurityInformation> information);

  const std::shared_ptr<detail::PlatformSecurityInformation>& platform() const { return information_; }
  // The held form when it is a T, else null.
  template <typename T>
  const T* as() const {
    return dynamic_cast<const T*>(information_.get());
  }

 private:
  std::shared_ptr<detail::PlatformSecurityInformation> information_;
};

}  // namespace KV::FS
