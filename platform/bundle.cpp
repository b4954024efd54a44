/*
 * Builds the paths of the tool's resources from the location of the running executable, or from a
 * test folder while one is set. Each lookup works the folder out afresh, then appends the name. An
 * empty string carries failure up through the steps, and info_string turns it into no value.
 */
#include "platform/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "platform/property_list_dictionary.h"

namespace platform::bundle {
namespace {

std::string& test_folder() {
  // Never destroyed: the media framework's threads find their programs here until the process ends.
  static std::string* folder = new std::string;
  return *folder;
}

// Info.plist is a few hundred bytes; anything far larger is not ours.
constexpr size_t max_info_plist_size = 1 << 20;

}  // namespace

std::string bundle_path() {
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string below takes its length from n.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  std::string path(exe, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // An executable at /opt/q/tool gives /opt/q; one at /tool gives / rather than an empty string,
  // which would mean failure.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resource_dir() {
  if (!test_folder().empty()) return test_folder();
  const std::string bundle = bundle_path();
  if (bundle.empty()) return std::string();
  // Drops the root's slash so that the result does not start with two.
  return (bundle == "/" ? "" : bundle) + "/quillmore.resources";
}

std::string resource_path(const std::string& name, const std::string& type) {
  std::string dir = resource_dir();
  if (dir.empty() || name.empty()) return std::string();
  std::string path = dir + "/" + name + (type.empty() ? "" : "." + type);
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::string program_path(const std::string& name) {
  std::string dir = resource_dir();
  if (dir.empty() || name.empty()) return std::string();
  return dir + "/" + name;
}

std::optional<std::string> info_string(const std::string& key) {
  std::string path = resource_path("Info", "plist");
  if (path.empty()) return std::nullopt;
  std::unique_ptr<MutableDictionary> info = MutableDictionary::with_contents_of_file(path, max_info_plist_size);
  return info ? info->string_for_key(key) : std::nullopt;
}

void set_resource_dir_for_testing(const std::string& folder) { test_folder() = folder; }

}  // namespace platform::bundle
