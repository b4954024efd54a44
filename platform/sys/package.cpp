/*
 * Decides from a path's file type and name whether it is a package: only a folder qualifies, and
 * then its last component's extension is compared with a fixed list.
 */
#include "platform/sys/package.h"

#include <sys/stat.h>

#include <cstring>
#include <strings.h>

#include "platform/sys/file_stat.h"

namespace platform::sys {
namespace {

constexpr const char* kPackageExtensions[] = {
    "app", "appex", "bundle", "component", "framework", "kext", "plugin", "xpc",
};

}  // namespace

bool is_package_extension(std::string_view extension) {
  for (const char* known : kPackageExtensions) {
    // The lengths must agree first: strncasecmp compares just the given count, so "app" would
    // otherwise match "appex".
    if (extension.size() == std::strlen(known) &&
        strncasecmp(extension.data(), known, extension.size()) == 0)
      return true;
  }
  return false;
}

bool is_package(const char* path, std::error_code& ec) {
  file_stat st;
  stat_file(path, links::no_follow, st, ec);
  if (ec || !S_ISDIR(st.mode)) return false;
  // From here on only the text counts: "/a/Foo.app/" loses its final slash, then its parent, and
  // "Foo.app" leaves "app".
  std::string_view name(path);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  // A name that is only an extension (".app") is a hidden folder, not a package.
  if (dot == std::string_view::npos || dot == 0) return false;
  return is_package_extension(name.substr(dot + 1));
}

}  // namespace platform::sys
