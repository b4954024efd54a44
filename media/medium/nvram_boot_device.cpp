#include "media/medium/nvram_boot_device.h"

#include <cctype>
#include <cerrno>
#include <system_error>

#include "media/medium/media_log.h"
#include "platform/value.h"

namespace KV {
namespace {

// The 8-4-4-4-12 hexadecimal form, in upper case; nothing for any other text.
std::optional<std::string> canonical_guid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string upper = text;
  for (size_t i = 0; i < upper.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(upper[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    upper[i] = static_cast<char>(std::toupper(c));
  }
  return upper;
}

// The partition GUID that a matching dictionary asks for; nothing when it asks for something
// other than a medium, or not by partition GUID.
std::optional<std::string> matched_partition(const platform::Dictionary& matching) {
  if (const platform::Value* provider = platform::find(matching, "IOProviderClass");
      provider != nullptr && provider->string_or("") != "IOMedia")
    return std::nullopt;
  const platform::Value* property_match = platform::find(matching, "IOPropertyMatch");
  if (property_match == nullptr) return std::nullopt;
  const platform::Value& guid = (*property_match)["UUID"];
  if (!guid.is_string()) return std::nullopt;
  return canonical_guid(*guid.as_string());
}

}  // namespace

void log_boot_media_fallback(BootDeviceProblem problem) {
  const char* reason = problem == BootDeviceProblem::missing   ? "efi-boot-device is missing"
                       : problem == BootDeviceProblem::invalid ? "efi-boot-device is invalid"
                                                               : "efi-boot-device names no medium here";
  KVLogWarning("Could not find local OS X NVRAM boot media -- a Startup disk may not be set or set to "
               "Network boot: %s",
               reason);
}

std::optional<std::string> boot_partition_guid(std::string_view value, BootDeviceProblem& problem) {
  const std::optional<platform::Value> list = platform::parse_property_list(value, platform::nvram::max_property_size);
  if (!list || !list->is_array()) {
    problem = BootDeviceProblem::invalid;
    return std::nullopt;
  }
  for (const platform::Value& element : *list->as_array()) {
    if (!element.is_dictionary()) continue;
    if (const platform::Dictionary* matching = element["IOMatch"].as_dictionary()) {
      // The first matching dictionary decides, whether or not it names a partition.
      std::optional<std::string> guid = matched_partition(*matching);
      if (!guid) problem = BootDeviceProblem::no_medium;
      return guid;
    }
    if (element["IOEFIDevicePathType"].string_or("") == "MediaFirmwareVolumeFilePath")
      KVLogWarning("%s", "EFI legacy mode detected, NVRAM boot detection may fail.");
  }
  problem = BootDeviceProblem::no_medium;
  return std::nullopt;
}

NvramBootDevice nvram_boot_device(const std::string& efivarfs_root) {
  NvramBootDevice answer;
  std::error_code ec;
  const std::optional<platform::nvram::Service> service = platform::nvram::Service::find(ec, efivarfs_root);
  if (!service) {
    KVLogWarning("%s", ec ? "Could not find AppleEFINVRAM IOService." : "Missing AppleEFINVRAM IOService.");
    return answer;
  }
  const std::optional<std::string> value = service->property("efi-boot-device", ec);
  BootDeviceProblem problem = BootDeviceProblem::missing;
  if (ec) {
    // A value that is no variable value is the variable's fault; a read that failed is the
    // machine's, and gives no answer at all.
    if (ec.value() != EINVAL && ec.value() != EFBIG) {
      answer.outcome = NvramBootDevice::Outcome::unreadable;
      return answer;
    }
    problem = BootDeviceProblem::invalid;
  } else if (value) {
    if (std::optional<std::string> guid = boot_partition_guid(*value, problem)) {
      answer.outcome = NvramBootDevice::Outcome::partition;
      answer.partition_guid = std::move(*guid);
      return answer;
    }
  }
  log_boot_media_fallback(problem);
  answer.outcome = NvramBootDevice::Outcome::fallback;
  return answer;
}

}  // namespace KV
