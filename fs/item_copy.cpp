/*
 * Runs the platform's recursive copy and does the work around it. Copy and CopyAt both go through
 * run_copy, which turns the option word into flags, registers copy_status_callback with the
 * options' address and builds the error record on failure. Copy then writes the source's dates if
 * the copy succeeded and they were asked for; CopyAt has no such step, so the two date bits do
 * nothing there. Both drop the destination's entry from the property cache whether or not the copy
 * succeeded, and report the error last.
 */
#include "fs/item_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "fs/item_operations.h"
#include "fs/properties.h"
#include "fs/property_cache.h"
#include "fs/property_errors.h"
#include "platform/cancellation.h"
#include "platform/sys/copy_file.h"

namespace KV::FS {

namespace sys = platform::sys;

namespace detail {

const property_set& date_properties() {
  static const property_set ids = {property_id::creation_date, property_id::content_access_date,
                                   property_id::content_modification_date, property_id::metadata_modification_date};
  return ids;
}

// 0x3F selects data, status, both attribute flags and recursion. Its other two bits, 0x02 and
// 0x10, have no flag here: Copy acts on the first after the copy, copy_status_callback on the
// second during it.
uint32_t copyfile_flags_of(CopyOptions options) {
  uint32_t flags = sys::copyfile_nofollow_src | sys::copyfile_nofollow_dst;
  if (options & CopyOption::data) flags |= sys::copyfile_data;
  if (options & CopyOption::status) flags |= sys::copyfile_stat;
  if (options & CopyOption::attributes) flags |= sys::copyfile_xattr | sys::copyfile_acl;
  if (options & CopyOption::recursive) flags |= sys::copyfile_recursive;
  return flags;
}

}  // namespace detail

namespace {

// Frees the state on every way out of run_copy, also when building the error record throws.
struct state_deleter {
  void operator()(sys::copyfile_state* state) const { sys::copyfile_state_free(state); }
};

// The item types whose failure always ends a copy: what the copy is for.
bool is_essential(property_id type) {
  return type == property_id::is_directory || type == property_id::is_file || type == property_id::is_link;
}

// The path sub-error of the entry that ended the copy; nothing for a name that is not UTF-8.
void attach_failed_entry(Error& error, const std::string& entry) {
  if (entry.empty()) return;
  try {
    error.add_user_info(detail::make_path_error(detail::path_type::from_file_system(entry)), error_key_suberr);
  } catch (const std::exception&) {
  }
}

// Runs the platform copy; on failure the code (28 for a full destination) and its record, which
// names the two paths and the source entry that failed.
int run_copy(const sys::copy_place& from, const sys::copy_place& to, const detail::path_type& source_path,
             const detail::path_type& destination_path, CopyOptions& options, std::shared_ptr<Error>& error) {
  std::unique_ptr<sys::copyfile_state, state_deleter> state(sys::copyfile_state_alloc());
  // The callback reads the options through their address for the whole copy.
  if (state) sys::copyfile_state_set_status_callback(state.get(), &copy_status_callback, &options);
  if (sys::copyfile_at(from, to, state.get(), detail::copyfile_flags_of(options)) == 0) return 0;
  // Saved at once, because the calls below may overwrite errno.
  const int err = errno;
  int code;
  // ERANGE is folded into ENOSPC, so callers see 28 for both.
  if (err == ERANGE || err == ENOSPC) {
    code = ENOSPC;
    error = make_copy_error(code, localize("An item could not be copied because the destination is full."),
                            source_path, destination_path);
  } else {
    // A failure that left errno at 0 becomes EINVAL, since callers read a returned 0 as success.
    code = err != 0 ? err : EINVAL;
    error = make_copy_error(code, localize("An item could not be copied due to a system error."), source_path,
                            destination_path);
  }
  // The failed entry's name comes from the state, so it is read before the state is freed on
  // return.
  if (state) attach_failed_entry(*error, sys::copyfile_state_source(state.get()));
  return code;
}

}  // namespace

std::shared_ptr<Error> make_copy_error(int64_t code, const korvane::u8string& message,
                                       const korvane::filesystem::v1::path& source,
                                       const korvane::filesystem::v1::path& destination) {
  auto error = std::make_shared<Error>(error_domain_system, message, code);
  error->add_user_info(source, error_key_copy_source);
  error->add_user_info(destination, error_key_copy_dest);
  return error;
}

int copy_status_callback(int what, int stage, sys::copyfile_state*, const char* source, const char*, void* context) {
  // A canceled run stops the copy at the next entry.
  if (platform::cancellation::pending()) return sys::copyfile_quit;
  // Reports other than errors need no decision; from here on, something has failed.
  if (stage != sys::copyfile_err) return sys::copyfile_continue;
  const CopyOptions options = *static_cast<const CopyOptions*>(context);
  if (what != sys::copyfile_recurse_file || !(options & CopyOption::pass_over_special_files)) return sys::copyfile_quit;
  try {
    Item entry = make_item(detail::path_type::from_file_system(source), false);
    boost::any type = get_item_property(entry, property_id::item_type, nullptr, true);
    if (type.empty()) return sys::copyfile_continue;
    return is_essential(boost::any_cast<property_id>(type)) ? sys::copyfile_quit : sys::copyfile_continue;
  } catch (...) {
    // An exception ends the copy here instead of unwinding through the platform copy that made the
    // call.
    return sys::copyfile_quit;
  }
}

void copy_dates(const Item& from, const Item& to) {
  try {
    from->clear_cache();
    property_values dates = from->get_properties(detail::date_properties(), nullptr);
    // Dates are microseconds; a copy that already carries a date to the nanosecond keeps it.
    property_values present = to->get_properties(detail::date_properties(), nullptr);
    // Drops each date that the copy already has. A date that could not be read from the copy
    // counts as different and stays in the set to be written. erase returns the next element, so
    // the loop header does not advance.
    for (auto it = dates.begin(); it != dates.end();) {
      auto there = present.find(it->first);
      bool same = there != present.end() && boost::any_cast<item_date>(there->second) == boost::any_cast<item_date>(it->second);
      it = same ? dates.erase(it) : std::next(it);
    }
    if (!dates.empty()) set_item_properties(to, dates, nullptr);
  } catch (...) {
    // A copy whose dates could not follow is still a copy.
  }
}

int Copy(const Item& source, const Item& destination, CopyOptions options, ErrorSlot slot) {
  if (!source || !destination) throw std::invalid_argument("FS::Copy source or target item is invalid.");
  const std::string from = source->path().c_str();
  const std::string to = destination->path().c_str();
  std::shared_ptr<Error> error;
  // With AT_FDCWD the names resolve like ordinary paths, so the same string serves as both name
  // and path.
  const int code = run_copy({AT_FDCWD, from, from}, {AT_FDCWD, to, to}, source->path(), destination->path(), options, error);
  // Dates come after the copy because writing contents would change the modification time again.
  if (code == 0 && (options & CopyOption::dates)) {
    source->clear_cache(property_id::is_link);
    bool link = detail::property_object<is_link>().from_any(source->get_property(property_id::is_link, nullptr));
    // For a link without the extra bit, the else branch gives the link's own dates to the copied
    // link.
    if (link && (options & CopyOption::dates_through_links))
      copy_dates(canonical_item(source), canonical_item(destination));
    else
      copy_dates(source, destination);
  }

  // Also runs after a failure, as part of the copy may have been made. It follows the dates, which
  // change the destination too.
  try {
    destination->clear_cache();
    detail::PropertyCache::instance().invalidate(destination->identity());
  } catch (...) {
    // Nothing was made at the destination: there is no entry to drop.
  }

  if (code != 0) detail::report(slot, error);
  return code;
}

int CopyAt(const sys::copy_place& source, const sys::copy_place& destination, CopyOptions options, ErrorSlot slot) {
  std::shared_ptr<Error> error;
  const int code =
      run_copy(source, destination, detail::record_path(source.path), detail::record_path(destination.path), options, error);
  struct stat made {};
  // Looks the entry up through the folder's descriptor, not its recorded path, and without
  // following a link, because the cache key is the identity of the link itself.
  if (fstatat(destination.dir, destination.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
    try {
      detail::PropertyCache::instance().invalidate({static_cast<int32_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)});
    } catch (...) {
    }
  }
  if (code != 0) detail::report(slot, error);
  return code;
}

}  // namespace KV::FS
