// Writing every writable property with POSIX calls on the item's path. A symbolic link is
// changed itself, never its target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs/properties.h"
#include "platform/sys/file_flags.h"
#include "platform/sys/link_mode.h"

namespace KV::FS::detail {
namespace {

void access_failure(ErrorSlot slot) { report(slot, access_error(errno)); }

bool running_as_root() { return getuid() == 0 || geteuid() == 0; }

void write_flag_word(const path_type& path, uint32_t word, ErrorSlot slot) {
  if (!running_as_root()) word &= owner_flags_mask;
  std::error_code ec;
  if (!platform::sys::set_file_flags(path.c_str(), word, ec)) report(slot, access_error(ec.value()));
}

void update_flag(const path_type& path, const boost::any& value, uint32_t bit, ErrorSlot slot) {
  bool wanted = boost::any_cast<const bool&>(value);
  std::error_code ec;
  uint32_t word = platform::sys::file_flags(path.c_str(), ec);
  if (ec) return report(slot, access_error(ec.value()));
  // The owner's immutable flag has no equivalent here: the platform refuses to set it
  // (EOPNOTSUPP), so asking for it fails instead of seeming done.
  word = wanted ? (word | bit) : (word & ~bit);
  std::shared_ptr<Error> error;
  write_flag_word(path, word, &error);
  if (error) return report(slot, error);
  if (bit != flag_system_immutable) return;
  uint32_t after = platform::sys::file_flags(path.c_str(), ec);
  bool done = !ec ? ((after & bit) != 0) == wanted : !wanted;
  if (!done) report(slot, access_error(EPERM));
}

// Dates that this system cannot set: a missing item reports ENOENT, whatever the real cause.
void unsettable_date(const path_type& path, ErrorSlot slot) {
  if (slot == nullptr) return;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    *slot = error_from_errno(ENOENT);
  else
    *slot = not_implemented_error();
}

struct timespec timespec_of(int64_t microseconds) {
  // Floor division keeps the nanoseconds in range for dates before 1970.
  int64_t seconds = microseconds / 1000000;
  int64_t rest = microseconds % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 1000)};
}

// Sets one time and keeps the other; the link itself gets the time, never its target.
void update_time(const path_type& path, const boost::any& value, bool access, ErrorSlot slot) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return access_failure(slot);
  struct timespec own = timespec_of(microseconds_of(boost::any_cast<const item_date&>(value)));
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  times[access ? 0 : 1] = own;
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) access_failure(slot);
}

void update_ownership(const path_type& path, const boost::any& value, ErrorSlot slot) {
  const SecurityInformation& information = boost::any_cast<const SecurityInformation&>(value);
  auto* posix = information.as<POSIXSecurityInformation>();
  if (posix == nullptr) return report(slot, empty_value_error());
  auto set_group_and_mode = [&] {
    lchown(path.c_str(), static_cast<uid_t>(-1), posix->group);
    return platform::sys::set_mode_nofollow(path.c_str(), posix->mode);
  };
  int result = lchown(path.c_str(), posix->owner, posix->group);
  if (result == 0) {
    result = set_group_and_mode();
  } else if (!running_as_root() && getuid() != posix->owner && geteuid() != posix->owner) {
    // Not ours to give away: keep what can be kept.
    result = set_group_and_mode();
  }
  if (result != 0) access_failure(slot);
}

}  // namespace

void posix_set_property(property_id id, const path_type& path, const boost::any& value, ErrorSlot slot) {
  switch (id) {
    case property_id::is_immutable: return update_flag(path, value, flag_user_immutable, slot);
    case property_id::is_system_immutable: return update_flag(path, value, flag_system_immutable, slot);
    case property_id::is_hidden: return update_flag(path, value, flag_hidden, slot);
    case property_id::is_excluded_from_backup: return update_flag(path, value, flag_no_dump, slot);
    case property_id::attribute_flags:
      return write_flag_word(path, boost::any_cast<const AttributeFlags&>(value).word, slot);
    case property_id::content_access_date: return update_time(path, value, true, slot);
    case property_id::content_modification_date: return update_time(path, value, false, slot);
    case property_id::security_info: return update_ownership(path, value, slot);
    case property_id::creation_date:
    case property_id::metadata_modification_date:
      return unsettable_date(path, slot);
    case property_id::is_extension_hidden:
    case property_id::volume_is_casesensitive:
    case property_id::is_package:
    case property_id::localized_name:
    case property_id::uniform_type_identifier:
    case property_id::localized_type_description:
    case property_id::is_mount_trigger:
    case property_id::null_property:
      return report(slot, not_implemented_error());
    case property_id::item_size:
    case property_id::item_name:
    case property_id::total_size:
    case property_id::is_directory:
    case property_id::is_file:
    case property_id::is_link:
    case property_id::is_char_device:
    case property_id::is_block_device:
    case property_id::is_pipe:
    case property_id::is_socket:
    case property_id::is_volume:
    case property_id::hardlink_count:
    case property_id::item_type:
    case property_id::parent_directory_path:
    case property_id::volume_path:
    case property_id::volume_size:
    case property_id::volume_size_free:
    case property_id::volume_identifier:
    case property_id::volume_is_readonly:
      return;  // read-only: nothing to do, the value is not looked at
  }
}

}  // namespace KV::FS::detail
