// Shared by the custom-icon tests: the state of a volume's icon as the tests see it, read with
// the system's own calls rather than through the code under test.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace icontest {

inline constexpr const char* kFinderInfo = "user.com.apple.FinderInfo";
inline constexpr uint16_t kCustomIcon = 0x0400;

// The flags word of the item's file-manager information; nothing without the attribute.
inline std::optional<uint16_t> flags_of(const std::string& path) {
  uint8_t info[32] = {};
  if (lgetxattr(path.c_str(), kFinderInfo, info, sizeof info) < 10) return std::nullopt;
  return static_cast<uint16_t>((info[8] << 8) | info[9]);
}

inline void set_flags(const std::string& path, uint16_t flags) {
  uint8_t info[32] = {};
  info[0] = 'T';  // bytes beside the flags word, which must survive
  info[8] = static_cast<uint8_t>(flags >> 8);
  info[9] = static_cast<uint8_t>(flags);
  ASSERT_EQ(lsetxattr(path.c_str(), kFinderInfo, info, sizeof info, 0), 0) << path;
}

struct IconState {
  std::optional<std::string> icon;  // the bytes of ".VolumeIcon.icns"; nothing when there is none
  bool flag = false;

  bool operator==(const IconState&) const = default;
};

inline IconState icon_state(const std::string& volume) {
  IconState state;
  const std::string icon = volume + "/.VolumeIcon.icns";
  struct stat status {};
  if (lstat(icon.c_str(), &status) == 0 && S_ISREG(status.st_mode)) state.icon = qmtest::read_file(icon);
  state.flag = (flags_of(volume).value_or(0) & kCustomIcon) != 0;
  return state;
}

inline std::ostream& operator<<(std::ostream& out, const IconState& s) {
  return out << (s.icon ? "icon of " + std::to_string(s.icon->size()) + " bytes" : std::string("no icon"))
             << (s.flag ? " with the flag" : " without the flag");
}

// The names at the volume's root, apart from the icon, the filler and the file system's own.
inline std::vector<std::string> stray_entries(const std::string& volume) {
  std::vector<std::string> names;
  DIR* dir = opendir(volume.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != ".VolumeIcon.icns" && name != "filler" && name != "lost+found" &&
        name != "icons")
      names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace icontest
