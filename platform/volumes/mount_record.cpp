#include "platform/volumes/mount_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bounded_file.h"
#include "platform/crypto/digest.h"

namespace platform::volumes {
namespace {

constexpr const char* kernel_boot_id_file = "/proc/sys/kernel/random/boot_id";
constexpr const char* created_folder_line = "created-folder\n";
// A record holds a path, a boot id and one flag.
constexpr size_t max_record_size = 8192;

// Mount points are paths of any length and any bytes: a digest of one is a file name.
std::string file_name_for(const std::string& mount_point) {
  platform::crypto::Sha256 digest;
  digest.update(mount_point.data(), mount_point.size());
  static const char hex[] = "0123456789abcdef";
  std::string name;
  for (uint8_t b : digest.finish()) {
    name.push_back(hex[b >> 4]);
    name.push_back(hex[b & 15]);
  }
  return name;
}

// Creates `path` and, one level up, its parent, both private to root.
bool make_private_folder(const std::string& path) {
  auto make = [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 || errno == EEXIST; };
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make(path.substr(0, slash))) return false;
  return make(path);
}

}  // namespace

std::string kernel_boot_id() {
  std::string id;
  if (!read_bounded_file(kernel_boot_id_file, 64, id)) return "";
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

mount_record::mount_record(std::string record_dir, std::string mount_point, boot_id_source boot_id)
    : record_dir_(std::move(record_dir)),
      mount_point_(std::move(mount_point)),
      boot_id_(std::move(boot_id)),
      stem_(record_dir_ + "/" + file_name_for(mount_point_)) {}

std::string mount_record::content(const std::string& boot, bool created_folder) const {
  return mount_point_ + "\nboot " + boot + "\n" + (created_folder ? created_folder_line : "");
}

bool mount_record::save(bool created_folder, volume_error& error) const {
  const std::string boot = boot_id_();
  if (boot.empty()) return fail(error, ENOENT, std::string("cannot tell which boot this is: ") + kernel_boot_id_file);
  if (!make_private_folder(record_dir_))
    return fail(error, errno, "cannot create " + record_dir_ + ": " + std::strerror(errno));
  // What an earlier mount on this place left behind (it went without us) is not this mount's.
  forget();
  if (!write_file_atomically(stem_, content(boot, created_folder)))
    return fail(error, errno, "cannot write the record of " + mount_point_ + ": " + std::strerror(errno));
  return true;
}

bool mount_record::current() const {
  std::string saved;
  const std::string boot = boot_id_();
  if (boot.empty() || !read_bounded_file(stem_, max_record_size, saved)) return false;
  return saved == content(boot, false) || saved == content(boot, true);
}

bool mount_record::created_folder() const {
  std::string saved;
  const std::string boot = boot_id_();
  return !boot.empty() && read_bounded_file(stem_, max_record_size, saved) && saved == content(boot, true);
}

bool mount_record::has_server() const { return current() && access(server_pid_file().c_str(), F_OK) == 0; }

void mount_record::forget() const {
  for (const std::string& file :
       {stem_, server_pid_file(), server_keeper_file(), server_status_file(), deferred_finder_info_file()})
    unlink(file.c_str());
}

}  // namespace platform::volumes
