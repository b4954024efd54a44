// The firmware's NVRAM service: the platform's firmware variables, read from efivarfs. The service
// exists where efivarfs does; each of its properties is the variable of that name under the
// platform's own vendor GUID, whose file holds four bytes of variable attributes before the value.
//
// The service reads below one root folder: the live efivarfs, or a hand-made folder of variable
// files in tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::nvram {

inline constexpr const char* default_efivarfs_root = "/sys/firmware/efi/efivars";
// The vendor GUID of the platform's own variables, in the lower-case form that efivarfs lists
// (efivarfs itself matches the GUID of a name without regard to case).
inline constexpr const char* platform_variable_guid = "7c436110-ab2a-4bbb-a880-fe41995c9f82";
// Firmware variable stores hold some tens of kilobytes in all; a larger value is no variable.
inline constexpr size_t max_property_size = 64 * 1024;

class Service {
 public:
  // The service over the efivarfs folder at root. Nothing with ec clear when there is none (no
  // such folder: a machine without the firmware interface); nothing with ec set when the folder
  // cannot be examined.
  static std::optional<Service> find(std::error_code& ec, std::string root = default_efivarfs_root);

  // The value of property `name` without the attribute prefix. Nothing with ec clear when the
  // variable is missing; nothing with ec set when its file cannot be read, holds less than the
  // prefix (EINVAL), or more than max_property_size bytes of value (EFBIG).
  std::optional<std::string> property(std::string_view name, std::error_code& ec) const;

  const std::string& root() const { return root_; }

 private:
  explicit Service(std::string root) : root_(std::move(root)) {}

  std::string root_;
};

}  // namespace platform::nvram
