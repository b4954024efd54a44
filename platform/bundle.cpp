#include "platform/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <plist/plist.h>

#include "platform/bounded_file.h"

namespace platform::bundle {
namespace {

std::string& test_folder() {
  static std::string folder;
  return folder;
}

// Info.plist is a few hundred bytes; anything far larger is not ours.
constexpr size_t max_info_plist_size = 1 << 20;

}  // namespace

std::string resource_dir() {
  if (!test_folder().empty()) return test_folder();
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  std::string path(exe, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1) + "quillmore.resources";
}

std::string resource_path(const std::string& name, const std::string& type) {
  std::string dir = resource_dir();
  if (dir.empty() || name.empty()) return std::string();
  std::string path = dir + "/" + name + (type.empty() ? "" : "." + type);
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::optional<std::string> info_string(const std::string& key) {
  std::string path = resource_path("Info", "plist");
  if (path.empty()) return std::nullopt;
  std::string data;
  if (!read_bounded_file(path, max_info_plist_size, data)) return std::nullopt;

  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> value;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, key.c_str());
    if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(item, &text);
      if (text != nullptr) value = text;
      std::free(text);
    }
  }
  plist_free(root);
  return value;
}

void set_resource_dir_for_testing(const std::string& folder) { test_folder() = folder; }

}  // namespace platform::bundle
