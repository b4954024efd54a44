/*
 * Loads a bundle's Info.plist into a BundleInfo and derives names, versions and helper paths from
 * it. A missing key and a value that is not a string both count as absent, and an absent version
 * becomes empty text, which packs to 0. Version texts are split by version_components before their
 * parts are masked and shifted into one number. Paths are joined as text, with no look at the
 * disk.
 */
#include "media/extensions/bundle_extensions.h"

#include <cstdlib>

#include "media/extensions/string_extensions.h"
#include "platform/bounded_file.h"
#include "platform/bundle.h"

namespace KV {
namespace {

// Info.plist is a few kilobytes; anything far larger is not a bundle's.
constexpr size_t max_info_plist_size = 1 << 20;

std::optional<std::string> info_string(const BundleInfo& bundle, std::string_view key) {
  const platform::Value* value = platform::find(bundle.info, key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

}  // namespace

BundleInfo main_bundle_info() {
  BundleInfo bundle;
  bundle.path = platform::bundle::resource_dir();
  std::string contents;
  // On failure the path found so far is still returned, so the folder-name fallback and the helper
  // paths keep working with an empty dictionary.
  if (bundle.path.empty() || !platform::read_bounded_file(bundle.path + "/Info.plist", max_info_plist_size, contents)) {
    return bundle;
  }
  if (std::optional<platform::Value> info = platform::parse_property_list(contents)) {
    if (const platform::Dictionary* dictionary = info->as_dictionary()) bundle.info = *dictionary;
  }
  return bundle;
}

std::string human_readable_name(const BundleInfo& bundle) {
  // The first key that holds a string wins, even when that string is empty.
  for (const char* key : {"SUBundleName", "CFBundleDisplayName", "CFBundleName"}) {
    if (std::optional<std::string> name = info_string(bundle, key)) return *name;
  }
  std::string name = bundle.path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // "/Applications/Foo.app/" has lost its final slash by now and gives "Foo.app". Without a slash,
  // npos + 1 is 0 and the whole text stays.
  name = name.substr(name.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A dot at the very start is no extension, so ".app" is kept whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::optional<std::string> build_identifier(const BundleInfo& bundle) { return info_string(bundle, "KVBuildIdentifier"); }
std::optional<std::string> build_timestamp(const BundleInfo& bundle) { return info_string(bundle, "KVBuildTimestamp"); }
std::optional<std::string> version_string(const BundleInfo& bundle) { return info_string(bundle, "CFBundleVersion"); }
std::optional<std::string> marketing_version_string(const BundleInfo& bundle) {
  return info_string(bundle, "CFBundleShortVersionString");
}

uint64_t version(const BundleInfo& bundle) { return packed_version(version_string(bundle).value_or("")); }

uint32_t marketing_version(const BundleInfo& bundle) {
  return packed_marketing_version(marketing_version_string(bundle).value_or(""));
}

uint32_t minimum_system_version(const BundleInfo& bundle) {
  // Drops the 0xFF filler or a fourth component: "10.15" packs to 0x0A0F00FF and becomes
  // 0x0A0F0000.
  return packed_marketing_version(info_string(bundle, "LSMinimumSystemVersion").value_or("")) & ~uint32_t{0xFF};
}

std::string helpers_path(const BundleInfo& bundle) { return bundle.path + "/Contents/Helpers"; }

std::string path_for_helper(const BundleInfo& bundle, const std::string& name) {
  return helpers_path(bundle) + "/" + name;
}

std::string url_for_login_item(const BundleInfo& bundle, const std::string& name) {
  return bundle.path + "/Contents/Library/LoginItems/" + name;
}

std::vector<uint64_t> version_components(std::string_view text) {
  const std::string separated = string_by_replacing_characters_in_set(text, CharacterSet::characters_in("abd"), ".");
  std::string kept;
  for (char c : separated) {
    if ((c >= '0' && c <= '9') || c == '.') kept += c;
  }
  std::vector<uint64_t> components;
  size_t start = 0;
  // The piece after the last dot is added too, so "1." gives 1, 0 and empty text gives a single 0.
  // The packing functions rely on this when they read c[0] without a size check.
  for (;;) {
    const size_t dot = kept.find('.', start);
    const std::string piece = kept.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Only low bits are kept, so an absurdly long run of digits may saturate harmlessly.
    components.push_back(piece.empty() ? 0 : std::strtoull(piece.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return components;
}

uint64_t packed_version(std::string_view text) {
  const std::vector<uint64_t> c = version_components(text);
  // "8209.1.2" gives 0x20110102FF, as 8209 is 0x2011. Later components must stay below 256 to keep
  // their order, and a fourth one is ignored.
  uint64_t packed = (c[0] & 0xFFFFF) << 24;
  if (c.size() > 1) packed |= (c[1] & 0xFF) << 16;
  if (c.size() > 2) packed |= (c[2] & 0xFF) << 8;
  return packed != 0 ? packed | 0xFF : 0;
}

uint32_t packed_marketing_version(std::string_view text) {
  const std::vector<uint64_t> c = version_components(text);
  uint32_t packed = 0;
  for (size_t i = 0; i < 4 && i < c.size(); ++i) packed |= static_cast<uint32_t>(c[i] & 0xFF) << (24 - 8 * i);
  if (c.size() < 4 && packed != 0) packed |= 0xFF;
  return packed;
}

}  // namespace KV
