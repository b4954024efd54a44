// What a bundle's Info.plist says about it (names, versions, build) and where its helpers are.
// Versions are packed into numbers that compare in release order: "1.2.3" is 0x010203FF as a
// marketing version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace KV {

struct BundleInfo {
  std::string path;        // the bundle's folder
  platform::Dictionary info;  // its Info.plist
};

// The tool's own bundle: its resource folder and the Info.plist in it (empty when there is none
// or it is no dictionary).
BundleInfo main_bundle_info();

// "SUBundleName", else the display name ("CFBundleDisplayName"), else "CFBundleName", else the
// folder's name without its extension.
std::string human_readable_name(const BundleInfo& bundle);
// "KVBuildIdentifier", "KVBuildTimestamp", "CFBundleVersion", "CFBundleShortVersionString".
std::optional<std::string> build_identifier(const BundleInfo& bundle);
std::optional<std::string> build_timestamp(const BundleInfo& bundle);
std::optional<std::string> version_string(const BundleInfo& bundle);
std::optional<std::string> marketing_version_string(const BundleInfo& bundle);

// The packed forms of version_string, marketing_version_string and of "LSMinimumSystemVersion"
// (its lowest byte cleared); 0 when the string is missing.
uint64_t version(const BundleInfo& bundle);
uint32_t marketing_version(const BundleInfo& bundle);
uint32_t minimum_system_version(const BundleInfo& bundle);

// The bundle path plus "Contents/Helpers", that plus a helper's name, and the bundle path plus
// "Contents/Library/LoginItems/" and a login item's name.
std::string helpers_path(const BundleInfo& bundle);
std::string path_for_helper(const BundleInfo& bundle, const std::string& name);
std::string url_for_login_item(const BundleInfo& bundle, const std::string& name);

// The numeric components of a version text: runs of the letters a, b and d separate components
// (a run at the very start is dropped), other characters that are neither digits nor "." are
// removed, and an empty component reads as 0. "1.2b3" is 1, 2, 3.
std::vector<uint64_t> version_components(std::string_view text);
// The first component's low 20 bits at bits 24 to 43, the second's and third's low bytes at bits
// 16 and 8, and 0xFF in the low byte when anything is set.
uint64_t packed_version(std::string_view text);
// The first four components' low bytes from the top down; with fewer than four, 0xFF in the low
// byte when anything is set.
uint32_t packed_marketing_version(std::string_view text);

}  // namespace KV
