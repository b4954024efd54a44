#include "platform/system_version.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <vector>

namespace platform {
namespace {

// The value of an os-release assignment: shell-style quotes removed, backslash escapes taken.
std::string unquote(const std::string& raw) {
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) return raw;
  const char quote = raw.front();
  std::string value;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
    value += raw[i];
  }
  return value;
}

std::map<std::string, std::string> read_os_release(const std::string& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  // os-release is a few short lines; stop long before an odd file could cost much.
  for (int count = 0; count < 1000 && std::getline(in, line); ++count) {
    if (line.empty() || line[0] == '#' || line.size() > 4096) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(0, equals)] = unquote(line.substr(equals + 1));
  }
  return values;
}

}  // namespace

std::string product_version(const std::string& os_release_file) {
  const std::vector<std::string> files =
      os_release_file.empty() ? std::vector<std::string>{"/etc/os-release", "/usr/lib/os-release"}
                              : std::vector<std::string>{os_release_file};
  for (const std::string& file : files) {
    std::map<std::string, std::string> values = read_os_release(file);
    if (values.empty()) continue;
    for (const char* key : {"VERSION_ID", "VERSION"}) {
      auto found = values.find(key);
      if (found != values.end() && !found->second.empty()) return found->second;
    }
    break;  // the file exists but names no version
  }
  return "unknown";
}

std::string build_version() {
  utsname names;
  if (uname(&names) != 0 || names.release[0] == '\0') return "unknown";
  return names.release;
}

}  // namespace platform
