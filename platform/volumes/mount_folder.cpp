#include "platform/volumes/mount_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform::volumes {
namespace {

// Room for " 9999" below the 255 bytes a Linux file name may have.
constexpr size_t max_name_bytes = 240;
// Names tried before giving up on a crowded media folder.
constexpr int max_numbered_names = 1000;

bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string folder_name_for_label(const std::string& label) {
  std::string name;
  for (unsigned char c : label) name.push_back(c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
  if (name.size() > max_name_bytes) {
    // Never cut a UTF-8 sequence in two.
    size_t cut = max_name_bytes;
    while (cut > 0 && is_continuation_byte(static_cast<unsigned char>(name[cut]))) --cut;
    name.resize(cut);
  }
  if (name.empty() || name == "." || name == "..") return "Untitled";
  return name;
}

bool create_mount_folder(const std::string& parent, const std::string& label, std::string& folder,
                         volume_error& error) {
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(error, errno, "cannot create " + parent + ": " + std::strerror(errno));
  const std::string name = folder_name_for_label(label);
  for (int n = 0; n < max_numbered_names; ++n) {
    std::string candidate = parent + "/" + name + (n == 0 ? "" : " " + std::to_string(n));
    // mkdir is the test and the claim in one step: a name taken meanwhile fails with EEXIST.
    if (mkdir(candidate.c_str(), 0755) == 0) {
      folder = candidate;
      return true;
    }
    if (errno != EEXIST) return fail(error, errno, "cannot create " + candidate + ": " + std::strerror(errno));
  }
  return fail(error, EEXIST, "no free folder name for \"" + name + "\" in " + parent);
}

}  // namespace platform::volumes
